// Echo traffic for whole-session tests: ICMP echo requests to the test
// server's gateway with a payload that names its sequence number, so a reply
// shows whether every byte came back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varnel::testing {

inline constexpr std::uint32_t kTestGateway = 0x0A4D0001;  // 10.77.0.1, the server's default

inline std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void putBe16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

inline void putBe32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// An ICMP echo request from `source` to `target` with `payload`; the
// identifier and the sequence number are the ICMP header's.
inline std::vector<std::uint8_t> echoRequest(std::uint32_t source, std::uint16_t sequence,
                                             const std::vector<std::uint8_t>& payload,
                                             std::uint32_t target = kTestGateway, std::uint16_t identifier = 0x7661) {
  std::vector<std::uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  putBe16(p, 2, static_cast<std::uint16_t>(p.size()));
  putBe16(p, 4, sequence);
  p[8] = 64;
  p[9] = 1;
  putBe32(p, 12, source);
  putBe32(p, 16, target);
  putBe16(p, 10, internetChecksum(p.data(), 20));
  p[20] = 8;
  putBe16(p, 24, identifier);
  putBe16(p, 26, sequence);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  putBe16(p, 22, internetChecksum(p.data() + 20, p.size() - 20));
  return p;
}

// The payload of request `sequence`; `salt` tells sessions apart.
inline std::vector<std::uint8_t> echoPayload(std::uint16_t sequence, std::size_t length, std::uint32_t salt = 0) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(sequence * 131 + i * 17 + salt * 29);
  }
  return out;
}

struct EchoReply {
  std::uint32_t source;
  std::uint16_t identifier;
  std::uint16_t sequence;
  std::vector<std::uint8_t> payload;
};

// The echo reply in an IPv4 packet, or nothing for any other packet.
inline std::optional<EchoReply> readEchoReply(std::span<const std::uint8_t> packet) {
  if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 1 || packet[20] != 0) return std::nullopt;
  EchoReply reply;
  reply.source = static_cast<std::uint32_t>(packet[12]) << 24 | static_cast<std::uint32_t>(packet[13]) << 16 |
                 static_cast<std::uint32_t>(packet[14]) << 8 | packet[15];
  reply.identifier = static_cast<std::uint16_t>(packet[24] << 8 | packet[25]);
  reply.sequence = static_cast<std::uint16_t>(packet[26] << 8 | packet[27]);
  reply.payload.assign(packet.begin() + 28, packet.end());
  return reply;
}

}  // namespace varnel::testing

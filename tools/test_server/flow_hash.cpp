#include "flow_hash.h"

namespace varnel::testserver {

namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;

// FNV-1a over the key's bytes; `value` mixes the result so that its low
// bits, which pick the connection, depend on every byte.
struct FlowKeyHash {
  std::uint64_t state = 14695981039346656037ull;
  void add(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      state ^= b;
      state *= 1099511628211ull;
    }
  }
  std::uint64_t value() const {
    std::uint64_t v = state;
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDull;
    v ^= v >> 33;
    v *= 0xC4CEB9FE1A85EC53ull;
    v ^= v >> 33;
    return v;
  }
};

bool hasPorts(std::uint8_t protocol) { return protocol == 6 || protocol == 17 || protocol == 132 || protocol == 136; }

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::uint64_t flowHash(std::span<const std::uint8_t> frame) {
  FlowKeyHash hash;
  if (frame.size() < kEthernetHeader) {
    hash.add(frame);
    return hash.value();
  }
  std::size_t at = 12;
  std::uint16_t type = readU16(frame, at);
  if (type == 0x8100 && frame.size() >= kEthernetHeader + 4) {  // one VLAN tag
    at += 4;
    type = readU16(frame, at);
  }
  std::span<const std::uint8_t> ip = frame.subspan(at + 2);
  if (type == 0x0800 && ip.size() >= kIpv4Header && ip[0] >> 4 == 4) {
    const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    const bool fragment = (readU16(ip, 6) & 0x3FFF) != 0;  // more fragments, or an offset
    hash.add(ip.subspan(9, 1));
    hash.add(ip.subspan(12, 8));
    if (!fragment && hasPorts(ip[9]) && header >= kIpv4Header && ip.size() >= header + 4) {
      hash.add(ip.subspan(header, 4));
    }
    return hash.value();
  }
  if (type == 0x86DD && ip.size() >= kIpv6Header && ip[0] >> 4 == 6) {
    hash.add(ip.subspan(6, 1));
    hash.add(ip.subspan(8, 32));
    if (hasPorts(ip[6]) && ip.size() >= kIpv6Header + 4) hash.add(ip.subspan(kIpv6Header, 4));
    return hash.value();
  }
  hash.add(frame.first(kEthernetHeader));
  return hash.value();
}

}  // namespace varnel::testserver

/*
 * Parses just enough of an IPv4 or IPv6 packet to find its transport header and derive a per-flow
 * hash. findIpTransport picks a walker by the version nibble, and each walker checks header
 * lengths against the bytes given before reading. ipFlowHash feeds addresses into KeyHash, plus
 * protocol and ports when a whole port pair is present; flowKeyHash applies the same hash to
 * arbitrary bytes.
 */
#include "dataplane/ip_packet.h"

#include <algorithm>

namespace varnel {
namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr int kMostExtensionHeaders = 8;
constexpr std::uint8_t kIpv6Fragment = 44;

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// TCP, UDP, SCTP and UDP-Lite by protocol number; each begins with two 16-bit ports.
bool hasPorts(std::uint8_t protocol) { return protocol == 6 || protocol == 17 || protocol == 132 || protocol == 136; }

struct KeyHash {
  // FNV-1a's 64-bit offset basis and prime; value() then applies MurmurHash3's 64-bit finalizer.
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

std::optional<IpTransport> ipv4Transport(std::span<const std::uint8_t> packet) {
  // The IHL nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24.
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const std::size_t total = readU16(packet, 2);
  if (header < kIpv4Header || total > packet.size() || total < header) return std::nullopt;
  // The mask keeps more-fragments and the 13-bit offset but drops don't-fragment, so a DF-only
  // packet counts as whole.
  const bool fragment = (readU16(packet, 6) & 0x3FFF) != 0;  // more fragments, or an offset
  return IpTransport{packet[9], header, total, false, fragment};
}

std::optional<IpTransport> ipv6Transport(std::span<const std::uint8_t> packet) {
  const std::size_t end = kIpv6Header + readU16(packet, 4);
  if (end > packet.size()) return std::nullopt;
  std::uint8_t next = packet[6];
  std::size_t at = kIpv6Header;
  // Hop-by-hop, routing and destination options: their length in 8-byte
  // units after the first 8. A fragment header ends the search.
  for (int i = 0; i < kMostExtensionHeaders && (next == 0 || next == 43 || next == 60); ++i) {
    // The next-header and length bytes, and the header's minimum 8 bytes, must lie within the IP
    // length before they are read.
    if (end < at + 8) return std::nullopt;
    next = packet[at];
    at += (static_cast<std::size_t>(packet[at + 1]) + 1) * 8;
  }
  // The last header can claim more than remains, e.g. a length byte of 1 (16 bytes) with only 8
  // left.
  if (at > end) return std::nullopt;
  return IpTransport{next, at, end, true, next == kIpv6Fragment};
}

}  // namespace

std::optional<IpTransport> findIpTransport(std::span<const std::uint8_t> packet) {
  if (packet.size() >= kIpv4Header && packet[0] >> 4 == 4) return ipv4Transport(packet);
  if (packet.size() >= kIpv6Header && packet[0] >> 4 == 6) return ipv6Transport(packet);
  return std::nullopt;
}

std::uint64_t flowKeyHash(std::span<const std::uint8_t> bytes) {
  KeyHash hash;
  hash.add(bytes);
  return hash.value();
}

std::uint64_t ipFlowHash(std::span<const std::uint8_t> packet) {
  KeyHash hash;
  if (packet.size() >= kIpv4Header && packet[0] >> 4 == 4) {
    hash.add(packet.subspan(12, 8));
  } else if (packet.size() >= kIpv6Header && packet[0] >> 4 == 6) {
    hash.add(packet.subspan(8, 32));
  } else {
    hash.add(packet.first(std::min(packet.size(), kIpv4Header)));
    return hash.value();
  }
  const std::optional<IpTransport> transport = findIpTransport(packet);
  // Protocol is hashed only along with the ports, so ICMP, fragments and packets whose lengths
  // don't add up all hash by their address pair alone.
  if (transport && !transport->fragment && hasPorts(transport->protocol) && transport->end >= transport->offset + 4) {
    hash.add(std::span(&transport->protocol, 1));
    hash.add(packet.subspan(transport->offset, 4));
  }
  return hash.value();
}

}  // namespace varnel

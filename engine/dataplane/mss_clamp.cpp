#include "dataplane/mss_clamp.h"

#include <algorithm>
#include <optional>

namespace varnel {
namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kSyn = 0x02;
constexpr int kMostExtensionHeaders = 8;
constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

struct TcpAt {
  std::size_t offset = 0;  // where the TCP header starts
  std::size_t end = 0;     // where the IP packet ends
  bool ipv6 = false;
};

// Where the TCP header of a whole (unfragmented) IP packet starts, when
// the packet carries TCP and its header fits.
std::optional<TcpAt> findTcp(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  TcpAt found;
  if (packet[0] >> 4 == 4) {
    if (packet.size() < kIpv4Header) return std::nullopt;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    const std::size_t total = readU16(packet, 2);
    if (packet[9] != kTcp || header < kIpv4Header || total > packet.size() || total < header) return std::nullopt;
    if ((readU16(packet, 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment
    found = TcpAt{header, total, false};
  } else if (packet[0] >> 4 == 6) {
    if (packet.size() < kIpv6Header) return std::nullopt;
    const std::size_t end = kIpv6Header + readU16(packet, 4);
    if (end > packet.size()) return std::nullopt;
    std::uint8_t next = packet[6];
    std::size_t at = kIpv6Header;
    for (int i = 0; i < kMostExtensionHeaders && (next == 0 || next == 43 || next == 60); ++i) {
      if (end < at + 8) return std::nullopt;
      next = packet[at];
      at += (static_cast<std::size_t>(packet[at + 1]) + 1) * 8;
    }
    if (next != kTcp) return std::nullopt;
    found = TcpAt{at, end, true};
  } else {
    return std::nullopt;
  }
  if (found.end < found.offset + kTcpHeader) return std::nullopt;
  return found;
}

// The checksum after one 16-bit word of the summed bytes went from `from`
// to `to` (RFC 1624: ~(~sum + ~from + to)).
std::uint16_t mendedChecksum(std::uint16_t checksum, std::uint16_t from, std::uint16_t to) {
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  sum += static_cast<std::uint16_t>(~from);
  sum += to;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t swapped(std::uint16_t value) { return static_cast<std::uint16_t>(value << 8 | value >> 8); }

}  // namespace

bool isTcpSyn(std::span<const std::uint8_t> packet) {
  std::optional<TcpAt> tcp = findTcp(packet);
  return tcp && (packet[tcp->offset + 13] & kSyn) != 0;
}

std::uint16_t mssForPacketSize(std::size_t largest_packet, bool ipv6) {
  const std::size_t headers = (ipv6 ? kIpv6Header : kIpv4Header) + kTcpHeader;
  if (largest_packet <= headers) return 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(largest_packet - headers, 0xFFFF));
}

bool clampTcpMss(std::span<std::uint8_t> packet, std::size_t largest_packet) {
  std::optional<TcpAt> tcp = findTcp(packet);
  if (!tcp) return false;
  const std::span<std::uint8_t> segment = packet.subspan(tcp->offset, tcp->end - tcp->offset);
  if ((segment[13] & kSyn) == 0) return false;
  const std::size_t header = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if (header < kTcpHeader || header > segment.size()) return false;
  const std::uint16_t limit = mssForPacketSize(largest_packet, tcp->ipv6);
  if (limit == 0) return false;
  std::size_t at = kTcpHeader;
  while (at < header) {
    const std::uint8_t kind = segment[at];
    if (kind == kOptionEnd) return false;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= header) return false;
    const std::size_t length = segment[at + 1];
    if (length < 2 || at + length > header) return false;
    if (kind == kOptionMss && length == 4) {
      const std::uint16_t mss = readU16(segment, at + 2);
      if (mss <= limit) return false;
      // The checksum sums 16-bit words from the segment's start: a value at
      // an odd offset lies across two of them, byte for byte swapped.
      const bool odd = (at + 2) % 2 != 0;
      const std::uint16_t checksum = readU16(segment, 16);
      const std::uint16_t mended =
          odd ? mendedChecksum(checksum, swapped(mss), swapped(limit)) : mendedChecksum(checksum, mss, limit);
      segment[at + 2] = static_cast<std::uint8_t>(limit >> 8);
      segment[at + 3] = static_cast<std::uint8_t>(limit);
      segment[16] = static_cast<std::uint8_t>(mended >> 8);
      segment[17] = static_cast<std::uint8_t>(mended);
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace varnel

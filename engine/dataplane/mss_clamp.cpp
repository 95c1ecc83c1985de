/*
 * Lowers the MSS option of TCP SYN and SYN-ACK segments to what fits a given packet size. findTcp
 * uses findIpTransport to locate a whole, unfragmented TCP header within the IP length.
 * clampTcpMss walks the options and, on lowering an MSS, mends the TCP checksum incrementally with
 * mendedChecksum, byte-swapping both values first when the MSS sits at an odd offset.
 */
#include "dataplane/mss_clamp.h"

#include <algorithm>
#include <optional>

#include "dataplane/ip_packet.h"

namespace varnel {
namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::uint8_t kTcp = 6;
// SYN is bit 1 of the flags byte at offset 13 of the TCP header.
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The TCP segment of a whole (unfragmented) IP packet, when the packet
// carries TCP and its header fits.
std::optional<IpTransport> findTcp(std::span<const std::uint8_t> packet) {
  std::optional<IpTransport> found = findIpTransport(packet);
  // Requiring the 20 fixed TCP bytes inside the IP length keeps isTcpSyn's read of byte 13 in
  // bounds.
  if (!found || found->protocol != kTcp || found->fragment || found->end < found->offset + kTcpHeader) {
    return std::nullopt;
  }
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
  std::optional<IpTransport> tcp = findTcp(packet);
  return tcp && (packet[tcp->offset + 13] & kSyn) != 0;
}

// 1400 gives 1360 for IPv4 and 1340 for IPv6; 40 or less for IPv4 gives 0.
std::uint16_t mssForPacketSize(std::size_t largest_packet, bool ipv6) {
  const std::size_t headers = (ipv6 ? kIpv6Header : kIpv4Header) + kTcpHeader;
  if (largest_packet <= headers) return 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(largest_packet - headers, 0xFFFF));
}

bool clampTcpMss(std::span<std::uint8_t> packet, std::size_t largest_packet) {
  std::optional<IpTransport> tcp = findTcp(packet);
  if (!tcp) return false;
  // Cut to the IP length, so bytes after the packet are never read as options.
  const std::span<std::uint8_t> segment = packet.subspan(tcp->offset, tcp->end - tcp->offset);
  if ((segment[13] & kSyn) == 0) return false;
  // Data offset in 32-bit words: 0x60 gives 24 bytes, four of them options.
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
    // A length under 2 would not advance past the option, and each option must end within the
    // header.
    if (length < 2 || at + length > header) return false;
    if (kind == kOptionMss && length == 4) {
      const std::uint16_t mss = readU16(segment, at + 2);
      // Only lowers: an MSS equal to or below the limit stays.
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

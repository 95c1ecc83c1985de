/*
 * Computes Internet one's-complement checksums over byte spans. onesComplementSum adds 16-bit
 * big-endian words and folds the carries. ipv4HeaderChecksum and ipv6UpperLayerChecksum build on
 * it and return the complement. The IPv6 one also folds in the pseudo-header fields first.
 */
#include "vnic/ip_checksum.h"

namespace varnel {
namespace {

// Repeats the fold because one addition can carry again, e.g. 0x1FFFF gives 0xFFFF + 1 = 0x10000,
// then 0x0001.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t start) {
  std::uint64_t sum = start;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  // An odd last byte counts as the high half of a word padded with zero, so {0x01} adds 0x0100.
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  while (sum >> 32) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  return fold(static_cast<std::uint32_t>(sum & 0xFFFF) + static_cast<std::uint32_t>(sum >> 16));
}

std::uint16_t ipv4HeaderChecksum(std::span<const std::uint8_t> header) {
  return static_cast<std::uint16_t>(~onesComplementSum(header) & 0xFFFF);
}

std::uint16_t ipv6UpperLayerChecksum(const std::array<std::uint8_t, 16>& source,
                                     const std::array<std::uint8_t, 16>& destination, std::uint8_t next_header,
                                     std::span<const std::uint8_t> message) {
  std::uint32_t sum = onesComplementSum(source);
  sum = onesComplementSum(destination, sum);
  auto length = static_cast<std::uint32_t>(message.size());
  // The pseudo-header's length is a 32-bit field, so both of its 16-bit halves are added as words.
  sum += (length >> 16) + (length & 0xFFFF);
  sum += next_header;
  sum = onesComplementSum(message, sum);
  auto checksum = static_cast<std::uint16_t>(~fold(sum) & 0xFFFF);
  // A computed 0 is sent as 0xFFFF, the same value in one's complement.
  return checksum == 0 ? 0xFFFF : checksum;
}

}  // namespace varnel

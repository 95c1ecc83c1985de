/*
 * Converts between the byte form of IpAddress and 32-bit values, and parses the accepted text
 * forms. These are strict dotted IPv4, IPv6 through inet_pton, a literal that tries strict IPv4
 * first, and the lenient IPv4 of the static configuration. The strict and lenient parsers scan by
 * hand and differ on leading zeros, empty parts and digit limits.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace varnel {

std::uint32_t IpAddress::ipv4Value() const {
  if (!isIpv4()) return 0;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::uint32_t IpAddress::ipv4NetworkOrderWord() const {
  if (!isIpv4()) return 0;
  std::uint32_t word;
  // memcpy keeps the bytes in memory order instead of assembling them by shifts. The word's
  // numeric value therefore depends on the host byte order, while its bytes stay a.b.c.d.
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

IpAddress IpAddress::fromIpv4Value(std::uint32_t value) {
  // The family stays the default ipv4, and bytes 4..15 stay zero.
  IpAddress address;
  address.bytes[0] = static_cast<std::uint8_t>(value >> 24);
  address.bytes[1] = static_cast<std::uint8_t>(value >> 16);
  address.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  address.bytes[3] = static_cast<std::uint8_t>(value);
  return address;
}

std::optional<IpAddress> parseStrictIpv4(std::string_view text) {
  IpAddress address;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // At most four digits are read, so an overlong run stops early; four digits then fail the
    // three-digit check, as with "0001".
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // A part of more than one digit that starts with 0 is refused: "01" fails, while "0" alone
    // passes.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    address.bytes[part] = static_cast<std::uint8_t>(value);
  }
  // Anything after the fourth part, such as a trailing dot or a fifth part, fails.
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::optional<IpAddress> parseIpv6(std::string_view text) {
  // The length limit keeps the copy plus its terminator within buf's 46 bytes.
  if (text.empty() || text.size() > 45) return std::nullopt;  // INET6_ADDRSTRLEN - 1
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // An embedded NUL would let inet_pton read a shorter text than was given, so such input is
  // refused.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  IpAddress address;
  address.family = IpAddress::Family::ipv6;
  if (::inet_pton(AF_INET6, buf, address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::optional<IpAddress> parseIpLiteral(std::string_view text) {
  if (auto v4 = parseStrictIpv4(text)) return v4;
  return parseIpv6(text);
}

std::optional<std::uint32_t> parseLenientIpv4(std::string_view text) {
  std::uint32_t result = 0;
  int parts = 0;
  std::size_t pos = 0;
  for (;;) {
    std::uint32_t value = 0;
    while (pos < text.size() && text[pos] != '.') {
      char c = text[pos];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // The check after each digit keeps value from overflowing on a long run of digits. An empty
      // part leaves value at 0.
      if (value > 255) return std::nullopt;
      ++pos;
    }
    // "..." yields four empty parts and the value 0. A text with no dots yields one part and fails
    // the count check.
    if (++parts > 4) return std::nullopt;
    result = (result << 8) | value;
    if (pos == text.size()) break;
    ++pos;  // the dot
  }
  if (parts != 4) return std::nullopt;
  return result;
}

}  // namespace varnel

// IP addresses as the control layer records them, and the text forms it
// accepts for the server address and the static configuration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

struct IpAddress {
  enum class Family : std::uint8_t { ipv4, ipv6 };
  Family family = Family::ipv4;
  // ipv4: bytes[0..3] in network order; ipv6: all 16 in network order.
  std::array<std::uint8_t, 16> bytes{};

  bool isIpv4() const { return family == Family::ipv4; }
  // a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d; 0 for IPv6.
  std::uint32_t ipv4Value() const;
  // The four bytes read as one word in memory order (network order), the
  // form the connected event carries; 0 for IPv6.
  std::uint32_t ipv4NetworkOrderWord() const;

  static IpAddress fromIpv4Value(std::uint32_t value);
};

struct IpEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
};

// Four dot-separated parts of one to three digits, each 0..255, no empty
// part, no leading zero before another digit, nothing else.
std::optional<IpAddress> parseStrictIpv4(std::string_view text);
// The standard IPv6 text form (no zone suffix).
std::optional<IpAddress> parseIpv6(std::string_view text);
// Strict IPv4, else IPv6.
std::optional<IpAddress> parseIpLiteral(std::string_view text);

// The static configuration's reading: exactly four dot-separated decimal
// parts 0..255, an empty part counting as 0, no other character. Gives the
// value with the first part in the most significant byte.
std::optional<std::uint32_t> parseLenientIpv4(std::string_view text);

}  // namespace varnel

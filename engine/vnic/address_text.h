// Address texts of the adapter and routing steps: the dotted decimal of a
// uint32 IPv4 value (first dotted part in the most significant byte) and
// the readings of the static address settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

// Dotted decimal in a 16-byte buffer, NUL-terminated.
class Ipv4Text {
 public:
  explicit Ipv4Text(std::uint32_t address);
  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[16];
  std::size_t length_ = 0;
};

// Digits and dots only, exactly four parts, each 0..255, an empty part
// counting as 0.
std::optional<std::uint32_t> parseIpv4Literal(std::string_view text);

// The hexadecimal IPv6 form without an embedded dotted part, zone or
// prefix: eight groups, or groups on both sides of the first "::" (empty
// pieces skipped) with zeros between, each group at most 0xFFFF.
std::optional<std::array<std::uint8_t, 16>> parseIpv6Literal(std::string_view text);

}  // namespace varnel

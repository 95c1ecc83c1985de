/*
 * Converts addresses between text and numbers. Ipv4Text splits the 32-bit value into four bytes,
 * most significant first, and formats them into its own buffer. parseIpv4Literal passes the text
 * to parseLenientIpv4. parseIpv6Literal splits the text at the first "::" and reads each side with
 * hexGroups. It then writes the front groups from the start and the back groups at the end of a
 * zeroed 16-byte array.
 */
#include "vnic/address_text.h"

#include <vector>

#include "base/ip_address.h"
#include "vnic/host_routes.h"

namespace varnel {
namespace {

// Splits at ':' with empty pieces skipped; false when a piece is not a
// hexadecimal number of 16 bits or there are more than max pieces.
bool hexGroups(std::string_view text, std::size_t max, std::vector<std::uint16_t>& out) {
  while (!text.empty()) {
    std::size_t end = text.find(':');
    std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (piece.empty()) continue;
    std::uint32_t value = 0;
    for (char c : piece) {
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + digit;
      // Checked after each digit, so "10000" fails at its fifth digit (0x10000) and value never
      // grows past 20 bits.
      if (value > 0xFFFF) return false;
    }
    // Only non-empty pieces reach this check, so max limits groups, not colons.
    if (out.size() == max) return false;
    out.push_back(static_cast<std::uint16_t>(value));
  }
  return true;
}

}  // namespace

Ipv4Text::Ipv4Text(std::uint32_t address) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                 static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  // The span holds 15 chars, so index 15 stays free for the NUL. A failed format leaves length_ at
  // 0, which gives an empty string.
  Result<std::string_view> text = formatIpv4(std::span<char>(text_, 15), std::span<const std::uint8_t, 4>(bytes));
  length_ = text ? text->size() : 0;
  text_[length_] = '\0';
}

std::optional<std::uint32_t> parseIpv4Literal(std::string_view text) { return parseLenientIpv4(text); }

std::optional<std::array<std::uint8_t, 16>> parseIpv6Literal(std::string_view text) {
  std::vector<std::uint16_t> front;
  std::vector<std::uint16_t> back;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!hexGroups(text, 8, front) || front.size() != 8) return std::nullopt;
  } else {
    if (!hexGroups(text.substr(0, gap), 8, front) || !hexGroups(text.substr(gap + 2), 8, back)) return std::nullopt;
    if (front.size() + back.size() > 8) return std::nullopt;
  }
  std::array<std::uint8_t, 16> address{};
  for (std::size_t i = 0; i < front.size(); ++i) {
    address[2 * i] = static_cast<std::uint8_t>(front[i] >> 8);
    address[2 * i + 1] = static_cast<std::uint8_t>(front[i]);
  }
  // Back groups end at group 7. For "1::2", front is {1}, back is {2} and start is 7, so bytes 14
  // and 15 become 00 02 and the rest stay zero.
  std::size_t start = 8 - back.size();
  for (std::size_t i = 0; i < back.size(); ++i) {
    address[2 * (start + i)] = static_cast<std::uint8_t>(back[i] >> 8);
    address[2 * (start + i) + 1] = static_cast<std::uint8_t>(back[i]);
  }
  return address;
}

}  // namespace varnel

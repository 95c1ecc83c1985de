/*
 * Helpers for tests that turn hex text into byte vectors and back, and append big-endian integers
 * or raw text to a byte vector, for building expected wire bytes.
 */
#pragma once

// Byte strings for tests, written as hex with optional spaces.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Holds the first nibble of a pair, or -1 between pairs; spaces are skipped anywhere, even
  // inside a pair, so "0 a" gives the one byte 0x0a.
  int high = -1;
  for (char c : hex) {
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) {
      if (c == ' ') continue;
      throw std::invalid_argument("bad hex");
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  // A leftover nibble means an odd digit count, as in "abc", which throws instead of dropping the
  // last digit.
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

inline void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Most significant byte first: 0x01020304 appends 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void appendText(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

inline std::vector<std::uint8_t> bytesOfText(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace varnel::testing

/*
 * Escapes peer text for log lines in one pass over the bytes. ASCII bytes are kept or escaped one
 * at a time. At each non-ASCII byte, the code checks for a UTF-8 sequence and keeps it whole if it
 * is well-formed and harmless; otherwise it emits \xHH escapes.
 */
#include "transport/log_text.h"

namespace varnel {

namespace {

// Length of the well-formed UTF-8 sequence at the front of `rest` (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::span<const std::uint8_t> rest) {
  // `rest` must not be empty; the caller always passes a subspan starting at an unread byte.
  const std::uint8_t lead = rest[0];
  std::size_t length = 0;
  // `low` and `high` bound only the second byte. E0 needs A0 or more and F0 needs 90 or more,
  // which refuses overlong forms; ED at most 9F refuses surrogates; F4 at most 8F stops at
  // U+10FFFF. Lead bytes C0, C1 and F5 to FF fall through to the else branch.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (rest.size() < length) return 0;
  if (rest[1] < low || rest[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (rest[i] < 0x80 || rest[i] > 0xBF) return 0;
  }
  return length;
}

bool isUnsafeCharacter(std::span<const std::uint8_t> sequence) {
  // C1 controls U+0080..U+009F.
  if (sequence.size() == 2 && sequence[0] == 0xC2 && sequence[1] <= 0x9F) return true;
  // U+2028 and U+2029 end a line for some viewers.
  if (sequence.size() == 3 && sequence[0] == 0xE2 && sequence[1] == 0x80 && (sequence[2] == 0xA8 || sequence[2] == 0xA9)) {
    return true;
  }
  return false;
}

void appendEscaped(std::string& out, std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

std::string escapeLogText(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t byte = bytes[i];
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F || byte == '\\') {
        appendEscaped(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const auto rest = bytes.subspan(i);
    const std::size_t length = utf8SequenceLength(rest);
    if (length == 0 || isUnsafeCharacter(rest.first(length))) {
      // For a malformed sequence only the lead byte is escaped, and scanning resumes at the next
      // byte. So a trailing "\xE6\x97" becomes two escapes, the second one as a lone continuation
      // byte. A valid but unsafe character has all of its bytes escaped.
      const std::size_t count = length == 0 ? 1 : length;
      for (std::size_t k = 0; k < count; ++k) appendEscaped(out, bytes[i + k]);
      i += count;
      continue;
    }
    out.append(reinterpret_cast<const char*>(rest.data()), length);
    i += length;
  }
  return out;
}

std::string escapeLogText(std::string_view text) {
  return escapeLogText(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace varnel

/*
 * Parses and reads the HTTP/1.x responses of the handshake over a StreamReader. readHttpHeadBytes
 * collects bytes up to and including the first CR LF CR LF. parseHttpResponseHead takes the status
 * and the first Content-Length from those bytes, and readHttpBody then reads the announced number
 * of bytes. The parser works on any byte span and keeps no state between calls.
 */
#include "transport/http_response.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace varnel {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

// Accepts only ASCII digits, at least one, with no sign or spaces, and refuses any value above
// `max` without overflowing. With max 65535, "65536" reaches 6553, and then digit 6 gives (65535 -
// 6) / 10 = 6552, so it fails; "65535" passes because 6553 is not above 6553.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only the space character is trimmed; a tab stays, and the value then fails to parse.
std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<HttpResponseHead> parseHttpResponseHead(std::span<const std::uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only the text before the first blank line is parsed; body bytes after it are ignored.
  const std::size_t blank = all.find(kBlankLine);
  if (blank == std::string_view::npos) return EngineError::InvalidResponse;
  const std::string_view lines = all.substr(0, blank);

  const std::size_t status_end = lines.find(kCrLf);
  if (status_end == std::string_view::npos) return EngineError::InvalidResponse;
  const std::string_view status_line = lines.substr(0, status_end);
  if (status_line.size() < 7 || !startsWith(status_line, "HTTP/1.")) return EngineError::InvalidResponse;

  const std::size_t first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return EngineError::InvalidResponse;
  // The code ends at the next space or at the end of the line; two spaces in a row leave it empty,
  // which parseDecimal refuses.
  std::string_view code_text = status_line.substr(first_space + 1);
  code_text = code_text.substr(0, code_text.find(' '));
  const auto status = parseDecimal(code_text, std::numeric_limits<std::uint16_t>::max());
  if (!status) return EngineError::InvalidResponse;

  HttpResponseHead head;
  // Example: a blank line found at offset 36 gives a head length of 40.
  head.head_length = blank + kBlankLine.size();
  head.status = static_cast<std::uint16_t>(*status);

  // The search starts at the status line itself and stops at the first line of 15 bytes or more
  // beginning with either spelling, so a later duplicate is never looked at.
  std::string_view rest = lines;
  while (true) {
    const std::size_t end = rest.find(kCrLf);
    const std::string_view line = rest.substr(0, end);
    if (line.size() >= 15 && (startsWith(line, "Content-Length:") || startsWith(line, "content-length:"))) {
      // The colon is always at offset 14 here, because the line starts with the 15-byte name.
      const auto length =
          parseDecimal(trimSpaces(line.substr(line.find(':') + 1)), std::numeric_limits<std::uint64_t>::max());
      if (!length) return EngineError::InvalidResponse;
      head.content_length = *length;
      break;
    }
    // With no CR LF left, `line` was the whole remainder, so the last line has already been
    // checked.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kCrLf.size());
  }
  return head;
}

Result<HttpHeadBytes> readHttpHeadBytes(StreamReader reader) {
  HttpHeadBytes head;
  try {
    // Reserving the full limit up front means push_back below never reallocates, so the only
    // allocation failure is caught here.
    head.bytes.reserve(kHttpHeadMaxBytes);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  std::uint8_t byte = 0;
  while (head.bytes.size() < kHttpHeadMaxBytes) {
    // One byte per call leaves any bytes after the blank line in the stream for readHttpBody.
    auto read = reader(std::span<std::uint8_t>(&byte, 1));
    if (!read) return read.error();
    if (*read == 0) {
      head.peer_closed = true;
      break;
    }
    head.bytes.push_back(byte);
    const std::size_t n = head.bytes.size();
    if (n >= 4 && head.bytes[n - 4] == '\r' && head.bytes[n - 3] == '\n' && head.bytes[n - 2] == '\r' &&
        head.bytes[n - 1] == '\n') {
      break;
    }
  }
  return head;
}

Result<HttpBody> readHttpBody(StreamReader reader, std::uint64_t content_length) {
  // This is checked before the resize, so the announced length cannot drive the allocation, and it
  // keeps the cast to size_t in range.
  if (content_length > kHttpMaxBodyBytes) return EngineError::ResponseTooLarge;
  HttpBody body;
  try {
    body.bytes.resize(static_cast<std::size_t>(content_length));
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  while (body.received < body.bytes.size()) {
    auto read = reader(std::span<std::uint8_t>(body.bytes).subspan(body.received));
    if (!read) return read.error();
    if (*read == 0) {
      body.peer_closed = true;
      break;
    }
    // The min clamps a reader that reports more than it had room for, so `received` never passes
    // the buffer size.
    body.received += std::min(*read, body.bytes.size() - body.received);
  }
  return body;
}

}  // namespace varnel

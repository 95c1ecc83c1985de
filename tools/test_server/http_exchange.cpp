/*
 * Reads one HTTP request from a TlsStream under a single deadline and builds keep-alive answers.
 * readRequest fills a fixed head buffer until the blank line, hands that head to parseRequestHead
 * for method, path and Content-Length, copies body bytes already read, gives bytes past the body
 * back to the stream, then reads the rest of the body. buildResponse writes the status line,
 * headers and body; sendPackResponse puts a serialized Pack through it.
 */
#include "http_exchange.h"

#include <charconv>
#include <cstring>

namespace varnel::testserver {
namespace {

// ASCII-only case folding: adding 32 maps 'A'..'Z' to 'a'..'z', and every other byte is compared
// as it is.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A trailing carriage return is stripped along with spaces and tabs, so " 12\r" becomes "12".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Any status not listed gets the reason phrase "Status".
std::string_view reasonPhrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

Result<HttpRequest> parseRequestHead(std::string_view head, std::uint64_t& content_length) {
  HttpRequest request;
  // Reset first, so a head without Content-Length means an empty body.
  content_length = 0;
  std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return EngineError::InvalidResponse;
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  // When there is no first space, npos carries through to sp2 and the check below rejects the
  // line.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Rejects an empty method, a missing version or an empty path; for "GET / HTTP/1.1", sp1 is 3,
  // sp2 is 5 and the path is "/".
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return EngineError::InvalidResponse;
  if (line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) return EngineError::InvalidResponse;
  request.method = std::string(line.substr(0, sp1));
  request.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t at = line_end + 2;
  // Lines without a colon, the blank line included, are skipped; each Content-Length replaces the
  // one before, so the last wins.
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view header = head.substr(at, end - at);
    at = end + 2;
    std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equalsIgnoreCase(trim(header.substr(0, colon)), "content-length")) continue;
    std::string_view value = trim(header.substr(colon + 1));
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole trimmed value must parse as the number, so "12x" or an empty value fails.
    if (ec != std::errc() || p != value.data() + value.size() || value.empty()) return EngineError::InvalidResponse;
    if (n > kMaxRequestBody) return EngineError::ResponseTooLarge;
    content_length = n;
  }
  return request;
}

Result<HttpRequest> readRequest(TlsStream& stream, std::uint32_t timeout_ms) {
  const std::int64_t deadline = steadyMs() + timeout_ms;
  auto left = [&]() -> std::uint32_t {
    std::int64_t l = deadline - steadyMs();
    return l > 0 ? static_cast<std::uint32_t>(l) : 0;
  };
  std::vector<std::uint8_t> buffer(kMaxRequestHead);
  std::size_t filled = 0;
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    // A full buffer with no blank line means the head exceeds kMaxRequestHead.
    if (filled == buffer.size()) return EngineError::InvalidResponse;
    std::uint32_t wait = left();
    if (wait == 0) return EngineError::Timeout;
    auto n = stream.readSome(std::span(buffer).subspan(filled), wait);
    if (!n.ok()) return n.error();
    if (*n == 0) return EngineError::EndOfStream;
    // Only the new bytes and the three before them can complete the blank line.
    std::size_t from = filled >= 3 ? filled - 3 : 0;
    filled += *n;
    std::string_view view(reinterpret_cast<const char*>(buffer.data()), filled);
    std::size_t found = view.find("\r\n\r\n", from);
    if (found != std::string_view::npos) head_end = found + 4;
  }
  std::uint64_t content_length = 0;
  auto request =
      parseRequestHead(std::string_view(reinterpret_cast<const char*>(buffer.data()), head_end), content_length);
  if (!request.ok()) return request.error();
  std::vector<std::uint8_t>& body = request->body;
  body.resize(content_length);
  // Body bytes that arrived with the head: with filled 120, head_end 100 and content_length 10,
  // got is 10 and the other 10 bytes are pushed back.
  std::size_t got = std::min<std::size_t>(filled - head_end, content_length);
  if (got > 0) std::memcpy(body.data(), buffer.data() + head_end, got);
  if (filled - head_end > got) {
    // Bytes past this body belong to the next request on the stream, so they are returned rather
    // than dropped.
    stream.pushBack(std::span(buffer).subspan(head_end + got, filled - head_end - got));
  }
  // The rest of the body is read straight into the request, against the same deadline as the head.
  while (got < content_length) {
    std::uint32_t wait = left();
    if (wait == 0) return EngineError::Timeout;
    auto n = stream.readSome(std::span(body).subspan(got), wait);
    if (!n.ok()) return n.error();
    if (*n == 0) return EngineError::EndOfStream;
    got += *n;
  }
  return request;
}

std::vector<std::uint8_t> buildResponse(std::uint16_t status, std::string_view content_type,
                                        std::span<const std::uint8_t> body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                     "\r\nContent-Type: " + std::string(content_type) +
                     "\r\nConnection: Keep-Alive\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Status sendPackResponse(TlsStream& stream, const Pack& pack, std::uint32_t timeout_ms) {
  auto body = pack.serialize();
  // A serialization failure is returned before anything is written.
  if (!body.ok()) return body.error();
  auto bytes = buildResponse(200, "application/octet-stream", *body);
  return stream.writeAll(bytes, timeout_ms);
}

}  // namespace varnel::testserver

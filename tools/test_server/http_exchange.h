// The HTTP side of the handshake as the server sees it: bounded request
// reading (head and body) and the answers, a Pack in the body of each.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls_stream.h"
#include "transport/pack.h"

namespace varnel::testserver {

inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::size_t kMaxRequestBody = 256 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::uint8_t> body;
};

// Parses a request head (through its blank line). InvalidResponse for a head
// that is not a request line with at least the method, a path and a version,
// or whose Content-Length is not a number; ResponseTooLarge for a body over
// kMaxRequestBody. `content_length` is set on success.
Result<HttpRequest> parseRequestHead(std::string_view head, std::uint64_t& content_length);

// Reads one request within timeout_ms (the whole request, not each read).
// EndOfStream when the peer closed before a request began or inside one.
Result<HttpRequest> readRequest(TlsStream& stream, std::uint32_t timeout_ms);

// "HTTP/1.1 <status> <reason>" with the content type, keep-alive and the
// body's length, then the body.
std::vector<std::uint8_t> buildResponse(std::uint16_t status, std::string_view content_type,
                                        std::span<const std::uint8_t> body);
Status sendPackResponse(TlsStream& stream, const Pack& pack, std::uint32_t timeout_ms);

}  // namespace varnel::testserver

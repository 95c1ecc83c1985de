/*
 * Reads the server's hello from a stream and turns it into a ServerHello. The HTTP head is read
 * and parsed first, and a status other than 200 stops before any body is read. Otherwise exactly
 * Content-Length body bytes are read and parsed as a Pack, whose "error", "random", "version",
 * "build" and "hello" entries decide the result. Each failure is logged and returned as an
 * EngineError, and downloadHello wraps the whole read so that allocation failures come back as
 * OutOfMemory instead of escaping as exceptions.
 */
#include "transport/http_hello.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/log.h"
#include "transport/http_response.h"
#include "transport/log_text.h"
#include "transport/pack.h"

namespace varnel {

namespace {

// Caps on how much peer data a failure log shows: the head text when the peer closes early, and
// the body hex when the Pack does not parse.
constexpr std::size_t kClosedHeadShownBytes = 200;
constexpr std::size_t kBadBodyShownBytes = 64;

// Two lowercase hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff", and an empty
// span gives an empty string.
std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

Result<ServerHello> readHello(StreamReader reader) {
  auto head_bytes = readHttpHeadBytes(reader);
  if (!head_bytes) return head_bytes.error();
  const std::vector<std::uint8_t>& raw = head_bytes->bytes;
  if (head_bytes->peer_closed) {
    // What the peer sent is shown escaped: it must not forge log lines.
    const auto shown = std::span<const std::uint8_t>(raw).first(std::min(raw.size(), kClosedHeadShownBytes));
    logError("Connection closed while reading headers. Got %zu bytes: %s", raw.size(), escapeLogText(shown).c_str());
    return EngineError::EndOfStream;
  }

  auto head = parseHttpResponseHead(raw);
  if (!head) return head.error();
  // The body is read only for a 200, so on any other status it is left unread in the stream.
  if (head->status != 200) {
    logWarning("Hello response status: %u", static_cast<unsigned>(head->status));
    return EngineError::ServerError;
  }

  auto body = readHttpBody(reader, head->content_length);
  if (!body) {
    if (body.error() == EngineError::ResponseTooLarge) {
      logError("Hello body of %llu bytes exceeds the limit of %llu bytes",
               static_cast<unsigned long long>(head->content_length),
               static_cast<unsigned long long>(kHttpMaxBodyBytes));
    }
    return body.error();
  }
  if (body->peer_closed) {
    logError("EOF after reading %zu/%llu bytes of body", body->received,
             static_cast<unsigned long long>(head->content_length));
    return EngineError::EndOfStream;
  }

  auto pack = Pack::parse(body->bytes);
  if (!pack) {
    logError("Pack parsing failed: %s", errorLabel(pack.error()));
    const auto shown =
        std::span<const std::uint8_t>(body->bytes).first(std::min(body->bytes.size(), kBadBodyShownBytes));
    // At most 64 bytes are dumped, so a 70-byte body logs exactly 128 hex digits.
    logError("First 64 bytes of body: %s", lowerHex(shown).c_str());
    return pack.error();
  }

  // A refusal needs an integer "error" that is non-zero. An "error" of 0, or one stored under
  // another type so that firstInt finds no integer, lets the hello through.
  if (const auto refusal = pack->firstInt("error"); refusal && *refusal != 0) {
    logWarning("Server returned error: %u", *refusal);
    return EngineError::ServerError;
  }

  const auto random = pack->firstBytes("random", PackValueType::Data);
  if (!random) {
    logWarning("No 'random' field in hello Pack");
    return EngineError::InvalidHello;
  }
  if (random->size() != kServerRandomSize) {
    logWarning("Invalid random size: %zu, expected 20", random->size());
    return EngineError::InvalidHello;
  }

  ServerHello hello;
  std::copy(random->begin(), random->end(), hello.random.begin());
  // A missing version or build, or one that is not an integer, reads as 0 rather than failing the
  // hello.
  hello.version = pack->firstInt("version").value_or(0);
  hello.build = pack->firstInt("build").value_or(0);
  if (const auto banner = pack->firstBytes("hello", PackValueType::Str)) {
    hello.banner.assign(banner->begin(), banner->end());
  } else {
    hello.banner = "Unknown";
  }
  // Only what can reach the line is escaped (a banner may be megabytes long).
  const std::string banner_text = escapeLogText(std::string_view(hello.banner).substr(0, kLogLineMaxLength));
  logInfo("Server: %s v%u.%u", banner_text.c_str(), hello.version, hello.build);
  return hello;
}

}  // namespace

// Turns std::bad_alloc and std::length_error thrown anywhere in readHello into OutOfMemory. Other
// exceptions still propagate.
Result<ServerHello> downloadHello(StreamReader reader) {
  try {
    return readHello(reader);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
}

}  // namespace varnel

#pragma once

// Responses of the handshake: the head parser with the protocol's own rules,
// and bounded readers for a head and a body over a StreamReader.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "transport/stream_io.h"

namespace varnel {

struct HttpResponseHead {
  std::uint64_t head_length = 0;     // through the blank line, its CR LF CR LF included
  std::uint64_t content_length = 0;  // 0 when the head has none
  std::uint16_t status = 0;
};

// Parses the head at the front of `bytes`, which may run past it. Every
// malformed head fails with InvalidResponse:
// - no CR LF CR LF;
// - the status line (up to the first CR LF before the blank line) missing,
//   shorter than 7 bytes or not starting with "HTTP/1.", so a status line
//   directly followed by the blank line is refused;
// - no decimal status between the first space and the next space or the end
//   of the line, or one above 65535;
// - the first line (status line included) of 15 bytes or more starting with
//   exactly "Content-Length:" or "content-length:" whose value, without
//   surrounding spaces, is not a decimal number. Other spellings of the name
//   are not recognized.
Result<HttpResponseHead> parseHttpResponseHead(std::span<const std::uint8_t> bytes);

// A response head is read one byte per read call, so nothing after the blank
// line leaves the stream, and at most this many bytes.
inline constexpr std::size_t kHttpHeadMaxBytes = 4095;

struct HttpHeadBytes {
  std::vector<std::uint8_t> bytes;  // ends with CR LF CR LF unless cut off or closed
  bool peer_closed = false;         // a read returned 0 before the head ended
};

// Reads until the last four bytes are CR LF CR LF, kHttpHeadMaxBytes bytes
// were read, or the peer closed. A read error is returned unchanged.
Result<HttpHeadBytes> readHttpHeadBytes(StreamReader reader);

// Content-Length is the peer's word; no body above this is accepted, and
// nothing is allocated for one, whatever the head announces.
inline constexpr std::uint64_t kHttpMaxBodyBytes = 16u * 1024 * 1024;

struct HttpBody {
  std::vector<std::uint8_t> bytes;  // `received` bytes are valid
  std::size_t received = 0;
  bool peer_closed = false;  // a read returned 0 before the body was complete
};

// Reads exactly `content_length` bytes in as few calls as the reader allows.
// ResponseTooLarge above kHttpMaxBodyBytes (checked before allocating),
// OutOfMemory, or the reader's error unchanged.
Result<HttpBody> readHttpBody(StreamReader reader, std::uint64_t content_length);

}  // namespace varnel

#pragma once

// The server's hello: the HTTP response that answers the signature upload,
// whose body is a Pack carrying the server random of the login.

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "transport/stream_io.h"

namespace varnel {

inline constexpr std::size_t kServerRandomSize = 20;

struct ServerHello {
  std::string banner;  // the hello's "hello" text, or "Unknown"
  std::uint32_t version = 0;
  std::uint32_t build = 0;
  std::array<std::uint8_t, kServerRandomSize> random{};
};

// Reads the head byte by byte (so the body stays in the stream until its
// length is known), then exactly the body, and checks the Pack in it.
// EndOfStream when the peer closes early, InvalidResponse for a malformed
// head, ServerError for a status other than 200 or a refusal in "error",
// InvalidHello without a 20-byte "random", ResponseTooLarge for a body above
// the framing's limit, the Pack's parse error, or the reader's error.
Result<ServerHello> downloadHello(StreamReader reader);

}  // namespace varnel

// Fuzz helper: the fuzzer's input as a byte stream that ends where the input
// ends (a read then gives 0, as from a peer that closed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "transport/stream_io.h"

namespace varnel::fuzzing {

struct InputStream {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  static Result<std::size_t> read(void* context, std::span<std::uint8_t> buffer) {
    auto* stream = static_cast<InputStream*>(context);
    const std::size_t n = std::min(buffer.size(), stream->bytes.size() - stream->pos);
    std::copy_n(stream->bytes.begin() + static_cast<std::ptrdiff_t>(stream->pos), n, buffer.begin());
    stream->pos += n;
    return n;
  }

  StreamReader reader() { return StreamReader{this, &InputStream::read}; }
};

}  // namespace varnel::fuzzing

#pragma once

// Byte streams of the handshake: a writer and a reader, each a context and a
// function, so the HTTP framing runs over a TLS connection, a proxy tunnel or
// an in-memory peer in tests alike.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace varnel {

// Writes a prefix of `bytes`: how many it took (0 allowed: nothing accepted
// now), or an error.
using StreamWriteFn = Result<std::size_t> (*)(void* context, std::span<const std::uint8_t> bytes);
// Fills a prefix of `buffer`: how many bytes it placed (0: the peer closed),
// or an error.
using StreamReadFn = Result<std::size_t> (*)(void* context, std::span<std::uint8_t> buffer);

struct StreamWriter {
  void* context = nullptr;
  StreamWriteFn write = nullptr;

  Result<std::size_t> operator()(std::span<const std::uint8_t> bytes) const { return write(context, bytes); }
};

struct StreamReader {
  void* context = nullptr;
  StreamReadFn read = nullptr;

  Result<std::size_t> operator()(std::span<std::uint8_t> buffer) const { return read(context, buffer); }
};

}  // namespace varnel

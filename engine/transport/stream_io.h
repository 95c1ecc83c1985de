#pragma once

// Byte streams of the handshake: a writer and a reader, each a context and a
// function, so the HTTP framing runs over a TLS connection, a proxy tunnel or
// an in-memory peer in tests alike.

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/engine_error_bridge.h"

namespace varnel {

// One read or write call: a byte count, or an error. A write may report 0
// bytes (nothing accepted now); a read of 0 bytes means the peer closed.
struct IoResult {
  std::size_t count = 0;
  EngineError error{};

  static constexpr IoResult bytes(std::size_t n) { return IoResult{n, EngineError{}}; }
  static constexpr IoResult failure(EngineError e) { return IoResult{0, e}; }
  constexpr bool ok() const { return error == EngineError{}; }
};

// Writes a prefix of `bytes` and returns how many it took, or an error.
using StreamWriteFn = IoResult (*)(void* context, std::span<const std::uint8_t> bytes);
// Fills a prefix of `buffer` and returns how many it placed, 0 when the peer
// closed, or an error.
using StreamReadFn = IoResult (*)(void* context, std::span<std::uint8_t> buffer);

struct StreamWriter {
  void* context = nullptr;
  StreamWriteFn write = nullptr;

  IoResult operator()(std::span<const std::uint8_t> bytes) const { return write(context, bytes); }
};

struct StreamReader {
  void* context = nullptr;
  StreamReadFn read = nullptr;

  IoResult operator()(std::span<std::uint8_t> buffer) const { return read(context, buffer); }
};

}  // namespace varnel

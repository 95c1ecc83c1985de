// Test helper: an in-memory byte stream for a BlockCodec. Reads hand out the
// scripted bytes in pieces of at most `chunk` bytes, optionally with a
// WouldBlock before every piece; writes collect what they are given.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "dataplane/block_codec.h"

namespace varnel::testing {

struct MemoryStream {
  std::vector<std::uint8_t> input;
  std::size_t read_pos = 0;
  std::size_t chunk = SIZE_MAX;
  bool would_block_between = false;
  bool blocked_last = false;
  bool closed_at_end = false;  // 0 bytes at the end instead of WouldBlock
  std::vector<std::uint8_t> output;
  std::size_t write_limit = SIZE_MAX;  // most bytes one write takes
  std::optional<EngineError> write_error;
  int reads = 0;

  void feed(std::span<const std::uint8_t> bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  static Result<std::size_t> read(void* context, std::span<std::uint8_t> buffer) {
    auto& s = *static_cast<MemoryStream*>(context);
    ++s.reads;
    if (s.read_pos >= s.input.size()) {
      if (s.closed_at_end) return std::size_t{0};
      return EngineError::WouldBlock;
    }
    if (s.would_block_between && !s.blocked_last) {
      s.blocked_last = true;
      return EngineError::WouldBlock;
    }
    s.blocked_last = false;
    std::size_t n = std::min({buffer.size(), s.chunk, s.input.size() - s.read_pos});
    std::memcpy(buffer.data(), s.input.data() + s.read_pos, n);
    s.read_pos += n;
    return n;
  }

  static Result<std::size_t> write(void* context, std::span<const std::uint8_t> bytes) {
    auto& s = *static_cast<MemoryStream*>(context);
    if (s.write_error) return *s.write_error;
    std::size_t n = std::min(bytes.size(), s.write_limit);
    s.output.insert(s.output.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  void attach(BlockCodec& codec, bool compress = false) {
    codec.reset(&MemoryStream::read, &MemoryStream::write, this);
    codec.compress = compress;
    codec.initCompression();
  }
};

inline void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// A block message of the given frames, uncompressed.
inline std::vector<std::uint8_t> blockMessage(const std::vector<std::vector<std::uint8_t>>& blocks) {
  std::vector<std::uint8_t> out;
  appendU32(out, static_cast<std::uint32_t>(blocks.size()));
  for (const auto& b : blocks) {
    appendU32(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

inline std::vector<std::uint8_t> patternFrame(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 7);
  return frame;
}

}  // namespace varnel::testing

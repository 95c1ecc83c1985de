// Feeds arbitrary bytes to the block-stream receive, in pieces whose sizes
// the input chooses and with "no bytes now" between them, uncompressed or
// with per-block inflation. Every frame handed out must lie inside the output
// buffer and within the largest frame; a broken stream must stay broken.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/log.h"
#include "dataplane/block_codec.h"

namespace {

void silence(int32_t, const char*) {}

struct ChunkedStream {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::size_t chunk = 1;
  bool closed_at_end = false;
};

varnel::Result<std::size_t> readChunk(void* context, std::span<std::uint8_t> buffer) {
  auto& s = *static_cast<ChunkedStream*>(context);
  if (s.pos >= s.size) {
    if (s.closed_at_end) return std::size_t{0};
    return varnel::EngineError::WouldBlock;
  }
  const std::size_t n = std::min({buffer.size(), s.chunk, s.size - s.pos});
  std::memcpy(buffer.data(), s.data + s.pos, n);
  s.pos += n;
  return n;
}

varnel::Result<std::size_t> writeNothing(void*, std::span<const std::uint8_t> bytes) { return bytes.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  if (size < 2) return 0;
  const bool compress = data[0] & 0x01;
  ChunkedStream stream;
  stream.closed_at_end = data[0] & 0x02;
  stream.chunk = std::size_t{data[1]} * 16 + 1;
  stream.data = data + 2;
  stream.size = size - 2;

  varnel::BlockCodec codec;
  codec.reset(&readChunk, &writeNothing, &stream);
  codec.compress = compress;
  codec.initCompression();

  static std::array<std::uint8_t, 64 * 1024> out;
  std::array<varnel::ReceivedFrame, 64> frames{};
  bool broken = false;
  // Each call consumes at least one byte or stops; bounded by the input.
  for (std::size_t round = 0; round <= stream.size + 1; ++round) {
    const std::size_t before = stream.pos;
    auto got = varnel::receiveBlocks(codec, frames, out);
    const bool now_broken = codec.recv_state == varnel::BlockRecvState::broken;
    if (broken && (!now_broken || got)) std::abort();  // a stream beyond repair never recovers
    broken = now_broken;
    if (!got) {
      if (stream.pos == before) break;
      continue;
    }
    if (*got > frames.size()) std::abort();
    for (std::size_t i = 0; i < *got; ++i) {
      const auto& f = frames[i];
      if (f.length > varnel::kMaxFrameSize) std::abort();
      if (f.data < out.data() || f.data + f.length > out.data() + out.size()) std::abort();
    }
    if (stream.pos == before && *got == 0) break;
  }
  return 0;
}

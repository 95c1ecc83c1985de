// The tunnel's per-frame work: a frame through the block stream (sent and
// received again, with and without per-block compression), and a frame
// sealed into a UDP datagram and opened again.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "dataplane/block_codec.h"
#include "dataplane/udp_accel.h"
#include "dataplane/udp_accel_packet.h"
#include "platform/random_source.h"

namespace {

// A pipe in memory: what the sender writes, the receiver reads.
struct Loop {
  // Holds what was written and not yet read; pos is where the next read starts.
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;

  // Takes everything it is given and reports the whole length, so the sender never waits.
  static varnel::Result<std::size_t> write(void* context, std::span<const std::uint8_t> data) {
    auto& loop = *static_cast<Loop*>(context);
    loop.bytes.insert(loop.bytes.end(), data.begin(), data.end());
    return data.size();
  }
  static varnel::Result<std::size_t> read(void* context, std::span<std::uint8_t> buffer) {
    auto& loop = *static_cast<Loop*>(context);
    // Once everything has been read, the buffer is emptied and WouldBlock is returned. This stops
    // the codec's read and keeps the vector from growing across iterations.
    if (loop.pos >= loop.bytes.size()) {
      loop.bytes.clear();
      loop.pos = 0;
      return varnel::EngineError::WouldBlock;
    }
    // A read copies at most the caller's buffer, so one frame may take several reads.
    const std::size_t n = std::min(buffer.size(), loop.bytes.size() - loop.pos);
    std::memcpy(buffer.data(), loop.bytes.data() + loop.pos, n);
    loop.pos += n;
    return n;
  }
};

// A frame that looks like traffic: headers, then text that compresses some.
std::vector<std::uint8_t> sampleFrame(std::size_t size) {
  std::vector<std::uint8_t> frame(size);
  // Each byte is kept to 0..127: at i = 16, 16·31 + 1 = 497, and 497 & 0x7F = 113.
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>((i * 31 + (i >> 4)) & 0x7F);
  return frame;
}

void BM_BlockStreamRoundTrip(benchmark::State& state) {
  const auto frame = sampleFrame(static_cast<std::size_t>(state.range(0)));
  Loop loop;
  varnel::BlockCodec sender;
  varnel::BlockCodec receiver;
  // Both codecs share one Loop, so whatever the sender writes is what the receiver reads.
  sender.reset(&Loop::read, &Loop::write, &loop);
  receiver.reset(&Loop::read, &Loop::write, &loop);
  // The second argument, 0 or 1, turns compression on for both ends alike.
  sender.compress = receiver.compress = state.range(1) != 0;
  sender.initCompression();
  receiver.initCompression();
  std::array<varnel::ReceivedFrame, 8> frames{};
  // Static: the 64 KiB receive area stays off the stack and is reused on every iteration.
  static std::array<std::uint8_t, 64 * 1024> out;
  for (auto _ : state) {
    if (!varnel::sendBlocks(sender, frame)) state.SkipWithError("send failed");
    auto got = varnel::receiveBlocks(receiver, frames, out);
    // Each sent frame must come back as exactly one received frame.
    if (!got || *got != 1) state.SkipWithError("receive failed");
    benchmark::DoNotOptimize(frames[0].data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Four runs: 64- and 1514-byte frames, each with compression off and on.
BENCHMARK(BM_BlockStreamRoundTrip)->ArgsProduct({{64, 1514}, {0, 1}})->ArgNames({"frame", "compress"});

void BM_UdpSealOpen(benchmark::State& state) {
  const auto frame = sampleFrame(static_cast<std::size_t>(state.range(0)));
  varnel::UdpAccel accel;
  // The second argument chooses whether datagrams are encrypted.
  accel.use_encryption = state.range(1) != 0;
  accel.tx_key.fill(0x11);
  // The receive keys equal the send keys, so a datagram sealed here opens with the same accel.
  accel.rx_key = accel.tx_key;
  accel.tx_hmac_key.fill(0x22);
  accel.rx_hmac_key = accel.tx_hmac_key;
  auto& random = varnel::systemRandom();
  std::uint32_t counter = 0;
  std::vector<std::uint8_t> datagram;
  for (auto _ : state) {
    // The counter is raised before each build, so the first datagram carries 1 and no two
    // datagrams share a value.
    auto length = varnel::buildDataPacket(accel, ++counter, frame, random);
    if (!length) {
      state.SkipWithError("frame does not fit");
      break;
    }
    // The sealed bytes are copied out of tx_buf, up to the length returned, into the datagram that
    // openDataPacket reads.
    datagram.assign(accel.tx_buf.begin(), accel.tx_buf.begin() + static_cast<std::ptrdiff_t>(*length));
    varnel::UdpDrop why{};
    // If opening fails, the reason is written into `why`.
    auto opened = varnel::openDataPacket(accel, datagram, why);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UdpSealOpen)->ArgsProduct({{64, 1400}, {0, 1}})->ArgNames({"frame", "sealed"});

}  // namespace

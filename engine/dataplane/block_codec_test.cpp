/*
 * Tests the block codec against an in-memory stream. Receive tests feed wire bytes built with
 * blockMessage and its helpers, then check the frames, errors, log lines, byte counters and final
 * state; send tests check the exact bytes written. Receiver pairs a codec and a stream with a
 * 512-entry frame list and an 819200-byte output, and drain copies each frame out before the next
 * call. FixedRandom gives keep-alive bodies that differ from one message to the next, and
 * compressFrame builds zlib streams apart from the codec.
 */
#include "dataplane/block_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "base/log_capture.h"
#include "dataplane/test_stream.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;
using varnel::testing::appendU32;
using varnel::testing::blockMessage;
using varnel::testing::MemoryStream;
using varnel::testing::patternFrame;
using Bytes = std::vector<std::uint8_t>;

// Matches kMaxBlocksPerMessage, so a count of 513 breaks both limits at once.
constexpr std::size_t kListSize = 512;
// Room for 270 blocks of 3028 bytes (270 × 3028 = 817560, while 271 would need 820588), so a full
// message of largest blocks cannot arrive in one call.
constexpr std::size_t kDataSize = 819200;

class FixedRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Bytes count up from 0x10, so the first keep-alive body is 0x10..0x2F and the second
    // 0x30..0x4F.
    for (auto& b : out) b = next_++;
  }
  std::uint8_t next_ = 0x10;
};

// Receives until the stream has nothing more (or an error other than
// WouldBlock); collects every frame and every error seen.
struct Receiver {
  BlockCodec codec;
  MemoryStream stream;
  std::vector<ReceivedFrame> list = std::vector<ReceivedFrame>(kListSize);
  Bytes data = Bytes(kDataSize);
  std::vector<Bytes> frames;
  std::vector<EngineError> errors;
  int calls_with_frames = 0;

  explicit Receiver(bool compress = false) { stream.attach(codec, compress); }

  // A WouldBlock with input left is retried, and once all input is consumed it ends the drain.
  // ProtocolError and ConnectionClosed end it as well; other errors, such as TooManyBlocks, are
  // recorded and reading goes on.
  void drain(int max_calls = 100000) {
    for (int i = 0; i < max_calls; ++i) {
      Result<std::size_t> got = receiveBlocks(codec, list, data);
      if (!got) {
        if (got.error() == EngineError::WouldBlock) {
          if (stream.read_pos >= stream.input.size()) return;
          continue;
        }
        errors.push_back(got.error());
        if (got.error() == EngineError::ProtocolError || got.error() == EngineError::ConnectionClosed) return;
        continue;
      }
      if (*got > 0) ++calls_with_frames;
      // Frames are copied out because the next call may overwrite the output they point into.
      for (std::size_t f = 0; f < *got; ++f) frames.emplace_back(list[f].data, list[f].data + list[f].length);
    }
  }
};

Bytes compressFrame(const Bytes& frame) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  // 1024 spare bytes over the input size leave room for data that deflate cannot shrink.
  Bytes out(frame.size() + 1024);
  z.next_in = const_cast<Bytef*>(frame.data());
  z.avail_in = static_cast<uInt>(frame.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(BlockCodecReceive, LimitsOfOneMessage) {
  struct Case {
    const char* name;
    Bytes wire;
    std::size_t frames;
    std::vector<EngineError> errors;
    std::vector<std::string> log;
  };
  // Builds one message of count blocks, each size bytes, with a pattern seed that differs per
  // block.
  auto blocks = [](std::size_t count, std::size_t size) {
    std::vector<Bytes> b;
    for (std::size_t i = 0; i < count; ++i) b.push_back(patternFrame(size, static_cast<std::uint8_t>(i)));
    return blockMessage(b);
  };
  auto keepalive = [](std::uint32_t size) {
    Bytes out;
    appendU32(out, 0xFFFFFFFF);
    appendU32(out, size);
    out.resize(out.size() + size, 0xAB);
    return out;
  };
  // Every case is followed by this 60-byte message; receiving it intact shows that the case left
  // the stream in step.
  const Bytes next = blockMessage({patternFrame(60, 9)});
  auto then = [&](Bytes wire) {
    wire.insert(wire.end(), next.begin(), next.end());
    return wire;
  };
  // Frame counts include the trailing message, e.g. 512 blocks + 1 = 513, while a rejected
  // 513-block message leaves only the trailing frame.
  std::vector<Case> cases = {
      {"512 blocks", then(blocks(512, 20)), 513, {}, {}},
      {"513 blocks skipped whole", then(blocks(513, 20)), 1, {EngineError::TooManyBlocks},
       {"TooManyBlocks: num_blocks=513, max=512, out_data.len=512"}},
      {"block of 3028", then(blocks(1, 3028)), 2, {}, {}},
      {"block of 3029 skipped", then(blockMessage({patternFrame(3029, 1), patternFrame(70, 2)})), 2,
       {EngineError::PacketTooLarge}, {"PacketTooLarge: block_size=3029"}},
      {"keep-alive 512", then(keepalive(512)), 1, {}, {}},
      {"keep-alive 513 skipped", then(keepalive(513)), 1, {EngineError::InvalidPacket}, {}},
      {"keep-alive 0", then(keepalive(0)), 1, {}, {}},
      {"empty message", then(blocks(0, 0)), 1, {}, {}},
      {"only empty blocks", then(blocks(3, 0)), 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Receiver r;
    r.stream.feed(c.wire);
    r.drain();
    EXPECT_EQ(r.frames.size(), c.frames);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(log.texts(), c.log);
    ASSERT_FALSE(r.frames.empty());
    EXPECT_EQ(r.frames.back(), patternFrame(60, 9)) << "the next message is read in step";
    // bytes_received equals the whole input even for skipped and rejected parts, because skipping
    // counts every byte it reads.
    EXPECT_EQ(r.codec.bytes_received, c.wire.size());
    EXPECT_EQ(r.codec.recv_state, BlockRecvState::await_count);
  }
}

TEST(BlockCodecReceive, KeepAlivesAreCountedAndYieldNoFrames) {
  Receiver r;
  Bytes wire;
  appendU32(wire, 0xFFFFFFFF);
  // A zero-size keep-alive ends the first call and a 32-byte one ends the second, each with no
  // frames: 8 + 8 + 32 = 48 bytes in all.
  appendU32(wire, 0);
  appendU32(wire, 0xFFFFFFFF);
  appendU32(wire, 32);
  wire.resize(wire.size() + 32, 1);
  r.stream.feed(wire);
  Result<std::size_t> first = receiveBlocks(r.codec, r.list, r.data);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  Result<std::size_t> second = receiveBlocks(r.codec, r.list, r.data);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(r.codec.keepalives_received, 2u);
  EXPECT_EQ(r.codec.bytes_received, 48u);
}

TEST(BlockCodecReceive, OneByteReadsWithWouldBlockYieldTheSameFrames) {
  const std::vector<Bytes> sent = {patternFrame(1514, 1), patternFrame(15, 2), patternFrame(700, 3)};
  Bytes wire = blockMessage(sent);
  Bytes more = blockMessage({patternFrame(99, 4)});
  wire.insert(wire.end(), more.begin(), more.end());

  Receiver whole;
  whole.stream.feed(wire);
  whole.drain();

  Receiver bytewise;
  bytewise.stream.feed(wire);
  bytewise.stream.chunk = 1;
  bytewise.stream.would_block_between = true;
  bytewise.drain();

  EXPECT_EQ(whole.frames.size(), 4u);
  // The whole-stream receiver needs one call per message: the three frames of the first message,
  // then the one frame of the second.
  EXPECT_EQ(whole.calls_with_frames, 2);
  // Byte-at-a-time reads must give the same frames across partial headers and bodies.
  EXPECT_EQ(bytewise.frames, whole.frames);
  EXPECT_TRUE(bytewise.errors.empty());
  EXPECT_EQ(bytewise.codec.bytes_received, wire.size());
}

TEST(BlockCodecReceive, FullMessageOfLargestBlocksIsDeliveredInParts) {
  std::vector<Bytes> sent;
  // 512 blocks of 3028 bytes need 1550336 bytes of output, more than kDataSize, so the message has
  // to come in at least two calls.
  for (int i = 0; i < 512; ++i) sent.push_back(patternFrame(3028, static_cast<std::uint8_t>(i)));
  Receiver r;
  r.stream.feed(blockMessage(sent));
  r.drain();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.frames, sent);
  EXPECT_GE(r.calls_with_frames, 2);
}

TEST(BlockCodecReceive, FramesHeldWhenTheStreamRunsDryAreHandedOut) {
  // Pooled connections share one output buffer, so frames must not wait in it
  // while another connection is read.
  Bytes wire = blockMessage({patternFrame(100, 1), patternFrame(100, 2)});
  Receiver r;
  // The count, the first size, the first body and 2 of the 4 bytes of the second size: the first
  // frame is complete and the second size field is not.
  r.stream.feed(std::span(wire).first(4 + 4 + 100 + 2));
  Result<std::size_t> got = receiveBlocks(r.codec, r.list, r.data);
  ASSERT_TRUE(got);
  // The stall in the size field hands out the one frame held.
  EXPECT_EQ(*got, 1u);
  r.stream.feed(std::span(wire).subspan(4 + 4 + 100 + 2));
  got = receiveBlocks(r.codec, r.list, r.data);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 1u);
  EXPECT_EQ(r.list[0].data, r.data.data()) << "a continued message starts at the front again";
  EXPECT_EQ(Bytes(r.list[0].data, r.list[0].data + r.list[0].length), patternFrame(100, 2));
}

TEST(BlockCodecReceive, BadOrOversizedZlibBlocksAreDropped) {
  // 200000 zero bytes deflate to less than kMaxBlockSize yet inflate far beyond kMaxFrameSize.
  Bytes bomb_source(200000, 0);
  // The second block (not zlib) and the third (too large once inflated) are dropped without an
  // error, and the others arrive in order.
  std::vector<Bytes> blocks = {compressFrame(patternFrame(500, 1)), Bytes{1, 2, 3, 4, 5},
                               compressFrame(bomb_source), compressFrame(patternFrame(3028, 3)),
                               compressFrame(patternFrame(60, 4))};
  ASSERT_LE(blocks[2].size(), kMaxBlockSize);
  Receiver r(/*compress=*/true);
  r.stream.feed(blockMessage(blocks));
  r.drain();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_THAT(r.frames, ElementsAre(patternFrame(500, 1), patternFrame(3028, 3), patternFrame(60, 4)));
}

TEST(BlockCodecReceive, GarbageInARejectedMessageBreaksTheStreamForGood) {
  Bytes wire;
  // A count of 600 exceeds the limit, so the message is rejected and its blocks skipped; the first
  // block size, 0x41414141, is beyond kMaxBlockSize and breaks the stream.
  appendU32(wire, 600);
  appendU32(wire, 0x41414141);
  wire.resize(wire.size() + 100, 0x41);
  Receiver r;
  r.stream.feed(wire);
  r.drain();
  EXPECT_THAT(r.errors, ElementsAre(EngineError::TooManyBlocks, EngineError::ProtocolError));
  // Once the stream is broken, later calls fail the same way.
  Result<std::size_t> again = receiveBlocks(r.codec, r.list, r.data);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EngineError::ProtocolError);
}

TEST(BlockCodecReceive, ReadErrorsPassThroughAndEndOfStreamIsClosed) {
  Receiver r;
  // The stream is set to report closure at its end; with no input fed, the first receive fails
  // with ConnectionClosed.
  r.stream.closed_at_end = true;
  Result<std::size_t> got = receiveBlocks(r.codec, r.list, r.data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::ConnectionClosed);

  BlockCodec closed;
  // The keep-alive failure on the closed codec is not WouldBlock, so sendKeepAlive reports it
  // instead of counting it as sent.
  closed.reset(&closedStreamRead, &closedStreamWrite, nullptr);
  got = receiveBlocks(closed, r.list, r.data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::ConnectionClosed);
  Status sent = sendBlocks(closed, patternFrame(10, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), EngineError::ConnectionClosed);
  FixedRandom random;
  EXPECT_FALSE(sendKeepAlive(closed, random));
}

TEST(BlockCodecSend, MessagesOnTheWire) {
  BlockCodec codec;
  MemoryStream stream;
  stream.attach(codec);
  // An empty frame is still a one-block message: count 1, then size 0.
  ASSERT_TRUE(sendBlocks(codec, {}));
  EXPECT_THAT(stream.output, ElementsAre(0, 0, 0, 1, 0, 0, 0, 0));
  stream.output.clear();

  // No size limit on the sending side.
  Bytes big = patternFrame(5000, 3);
  // Writes of at most 7 bytes force writeFully through many partial writes; the wire still holds
  // one whole message of 8 + 5000 bytes.
  stream.write_limit = 7;
  ASSERT_TRUE(sendBlocks(codec, big));
  EXPECT_EQ(stream.output, blockMessage({big}));
  EXPECT_EQ(codec.bytes_sent, 8u + 5008u);

  // A write limit of 0 is expected to end in ConnectionClosed, which writeFully returns for a
  // write that takes nothing.
  stream.write_limit = 0;
  Status zero = sendBlocks(codec, big);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), EngineError::ConnectionClosed);
  stream.write_error = EngineError::BrokenPipe;
  Status failed = sendBlocks(codec, big);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EngineError::BrokenPipe);
  EXPECT_EQ(codec.bytes_sent, 8u + 5008u) << "failures are not counted";
}

TEST(BlockCodecSend, KeepAliveIsFortyBytesWithAFreshBody) {
  BlockCodec codec;
  MemoryStream stream;
  stream.attach(codec);
  FixedRandom random;
  ASSERT_TRUE(sendKeepAlive(codec, random));
  ASSERT_TRUE(sendKeepAlive(codec, random));
  // Two messages, each of 8 header bytes and 32 body bytes.
  ASSERT_EQ(stream.output.size(), 80u);
  EXPECT_THAT(Bytes(stream.output.begin(), stream.output.begin() + 8), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 32));
  EXPECT_NE(Bytes(stream.output.begin() + 8, stream.output.begin() + 40),
            Bytes(stream.output.begin() + 48, stream.output.begin() + 80));
  EXPECT_EQ(codec.keepalives_sent, 2u);
  EXPECT_EQ(codec.bytes_sent, 80u);

  // A connection whose write is parked takes nothing now: the keep-alive is
  // counted as written and discarded. Other failures are failures.
  stream.write_error = EngineError::WouldBlock;
  // WouldBlock is reported as success and counted, giving keepalives_sent 3 and bytes_sent 120,
  // while the output stays at 80 bytes.
  EXPECT_TRUE(sendKeepAlive(codec, random));
  EXPECT_EQ(stream.output.size(), 80u);
  EXPECT_EQ(codec.keepalives_sent, 3u);
  EXPECT_EQ(codec.bytes_sent, 120u);
  stream.write_error = EngineError::BrokenPipe;
  EXPECT_FALSE(sendKeepAlive(codec, random));
  EXPECT_EQ(codec.keepalives_sent, 3u);
}

TEST(BlockCodecSend, CompressedBlocksAreWholeZlibStreamsThatRoundTrip) {
  BlockCodec sender;
  MemoryStream wire;
  wire.attach(sender, /*compress=*/true);
  // After a failed initCompression the codec would send uncompressed blocks, which this check
  // rules out.
  ASSERT_TRUE(sender.zlib_ready);
  std::vector<Bytes> sent = {patternFrame(1514, 1), Bytes(1400, 0), patternFrame(60, 2)};
  for (const Bytes& f : sent) ASSERT_TRUE(sendBlocks(sender, f));

  // Every block inflates alone with a fresh zlib stream.
  std::size_t at = 0;
  for (const Bytes& f : sent) {
    ASSERT_EQ(getU32(wire.output.data() + at), 1u);
    std::uint32_t size = getU32(wire.output.data() + at + 4);
    Bytes plain(f.size() + 10);
    uLongf plain_len = plain.size();
    // uncompress inflates one complete zlib stream, so each block decoding with no state from the
    // others shows that the deflater is reset for each frame.
    ASSERT_EQ(uncompress(plain.data(), &plain_len, wire.output.data() + at + 8, size), Z_OK);
    plain.resize(plain_len);
    EXPECT_EQ(plain, f);
    at += 8 + size;
  }
  // Each message is 8 header bytes plus its block, and nothing follows the last one.
  EXPECT_EQ(at, wire.output.size());

  // The same bytes also round-trip through a compressing receiver.
  Receiver r(/*compress=*/true);
  r.stream.feed(wire.output);
  r.drain();
  EXPECT_EQ(r.frames, sent);
}

TEST(BlockCodecSend, IncompressibleFrameOverTheBlockLimitFails) {
  BlockCodec codec;
  MemoryStream stream;
  stream.attach(codec, /*compress=*/true);
  Bytes noise(4000);
  // A fixed linear congruential sequence gives 4000 bytes that deflate cannot shrink to
  // kMaxBlockSize or less.
  std::uint32_t x = 1;
  for (auto& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  Status sent = sendBlocks(codec, noise);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), EngineError::CompressionFailed);
  // The failure comes before any write, so nothing reaches the stream.
  EXPECT_TRUE(stream.output.empty());
}

}  // namespace
}  // namespace varnel

// BlockCodec: the tunnel's block stream over one data connection. Outbound
// frames become messages of blocks (optionally each deflated alone); the
// inbound byte stream is parsed back into frames, resumable across
// non-blocking reads. The codec knows no sockets: it moves bytes through a
// read and a write function with one context pointer.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/random_source.h"
#include "transport/stream_io.h"

namespace varnel {

inline constexpr std::uint32_t kKeepAliveMarker = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaxBlocksPerMessage = 512;
inline constexpr std::uint32_t kMaxBlockSize = 3028;
inline constexpr std::uint32_t kMaxKeepAliveSize = 512;
// The keep-alive this engine sends: marker, size 32, 32 random bytes.
inline constexpr std::uint32_t kKeepAliveBodySize = 32;
inline constexpr std::size_t kKeepAliveMessageSize = 8 + kKeepAliveBodySize;
// No block may inflate beyond what an uncompressed block can carry.
inline constexpr std::uint32_t kMaxFrameSize = kMaxBlockSize;

enum class BlockRecvState : std::uint8_t {
  await_count = 0,
  await_block_size = 1,
  block_body = 2,
  await_keepalive_size = 3,
  keepalive_body = 4,
  // Not states of a legal stream: the rest of a rejected message is read and
  // thrown away so the stream stays in step, or the stream is beyond repair.
  skip_body = 5,
  broken = 6,
};

struct ReceivedFrame {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

struct BlockCodec {
  std::uint64_t header_fill = 0;
  StreamReadFn read_fn = nullptr;
  StreamWriteFn write_fn = nullptr;
  void* io_context = nullptr;
  std::uint64_t keepalives_sent = 0;
  z_stream deflater{};
  z_stream inflater{};
  std::uint64_t keepalives_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t out_used = 0;
  std::uint64_t frames_out = 0;
  std::uint32_t keepalive_size = 0;
  std::uint32_t block_size = 0;
  std::uint32_t block_index = 0;
  std::uint32_t block_fill = 0;
  std::uint32_t keepalive_fill = 0;
  std::uint32_t block_count = 0;
  std::array<std::uint8_t, kMaxBlockSize> block_buf{};
  std::array<std::uint8_t, 4> header_buf{};
  std::array<std::uint8_t, kMaxKeepAliveSize> keepalive_buf{};
  BlockRecvState recv_state = BlockRecvState::await_count;
  bool zlib_ready = false;
  bool compress = false;

  // Bytes still to throw away in skip_body, and the state to go on in after.
  std::uint64_t skip_left = 0;
  BlockRecvState after_skip = BlockRecvState::await_count;
  // The blocks left of the current message are read and dropped.
  bool discard_message = false;
  // The previous call handed out part of a message; the output buffer starts
  // empty again.
  bool restart_output = false;
  // sendBlocks' message buffer; grows to the largest message and stays.
  std::vector<std::uint8_t> send_scratch;

  BlockCodec() = default;
  BlockCodec(const BlockCodec&) = delete;
  BlockCodec& operator=(const BlockCodec&) = delete;
  ~BlockCodec() { deinitCompression(); }

  // Wires the codec to a stream and resets every counter and the receive
  // state. Compression is switched on separately.
  void reset(StreamReadFn read, StreamWriteFn write, void* context);
  // Sets up both zlib streams when `compress` is set; after a failure (logged)
  // the codec runs uncompressed.
  void initCompression();
  // Ends both zlib streams when they were set up.
  void deinitCompression();
};

// One message of one block carrying the frame, written until every byte
// has been accepted.
Status sendBlocks(BlockCodec& codec, std::span<const std::uint8_t> frame);

// Appends one block (size and body; the body deflated alone when the codec
// compresses) to out at offset `used`; the new used length. BufferTooSmall
// when it does not fit, CompressionFailed when deflating fails or the result
// exceeds the largest block.
Result<std::size_t> appendBlock(BlockCodec& codec, std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                                std::size_t used);

// Writes all of bytes through the codec's write function: the first error
// unchanged, ConnectionClosed for a call that accepts nothing.
Status writeFully(BlockCodec& codec, std::span<const std::uint8_t> bytes);

// Writes the 40-byte keep-alive (fresh random body) and counts it. On a
// connection whose write is parked (WouldBlock) it is counted as written
// and discarded: the next one follows a period later.
Status sendKeepAlive(BlockCodec& codec, RandomSource& random);

// Reads until a message is complete or no more bytes can be read now.
// Returns the number of frames stored in `frames` (slices of `out`). Frames
// are handed out as soon as some are held and the call cannot go on (the
// stream has no bytes now, or the next frame might not fit); the message
// continues on the next call, whose frames start again at the front of
// `out`. A stream that cannot be brought back in step fails every call with
// ProtocolError.
Result<std::size_t> receiveBlocks(BlockCodec& codec, std::span<ReceivedFrame> frames, std::span<std::uint8_t> out);

// The callbacks of the data loop's own codec while the pool carries the
// tunnel: any use fails with ConnectionClosed.
Result<std::size_t> closedStreamRead(void* context, std::span<std::uint8_t> buffer);
Result<std::size_t> closedStreamWrite(void* context, std::span<const std::uint8_t> bytes);

inline void putU32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

inline std::uint32_t getU32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

}  // namespace varnel

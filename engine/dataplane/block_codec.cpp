/*
 * Frames the tunnel's traffic as messages of length-prefixed blocks and parses the inbound byte
 * stream back into frames. On the send side, sendBlocks builds a one-block message in send_scratch
 * through appendBlock, which deflates each frame alone with deflateFrame when compress is set, and
 * pushes it out with writeFully; sendKeepAlive writes the keep-alive message. On the receive side,
 * receiveBlocks runs a state machine kept in the codec (recv_state, the fill counters, skip_left,
 * discard_message, restart_output), so a read that stops midway resumes on the next call where it
 * left off. reset clears compress and ends the zlib streams, so compression is switched on after
 * it by setting compress and calling initCompression.
 */
#include "dataplane/block_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/log.h"

namespace varnel {
namespace {

// Positive 15 window bits select zlib-wrapped streams with the largest window; the test's
// compressFrame uses the same values, so its blocks inflate here.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;

// Deflates one frame alone into out (at most kMaxBlockSize bytes): the
// compressed size, or CompressionFailed.
Result<std::size_t> deflateFrame(BlockCodec& codec, std::span<const std::uint8_t> frame, std::uint8_t* out) {
  // The one deflater is reused: deflateReset makes each frame a complete zlib stream that inflates
  // without any earlier block.
  z_stream& z = codec.deflater;
  if (deflateReset(&z) != Z_OK) return EngineError::CompressionFailed;
  z.next_in = const_cast<Bytef*>(frame.data());
  z.avail_in = static_cast<uInt>(frame.size());
  z.next_out = out;
  // Output is capped at kMaxBlockSize, so a frame whose compressed form is larger never reaches
  // Z_STREAM_END and fails at the next check instead of producing an oversized block.
  z.avail_out = kMaxBlockSize;
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return EngineError::CompressionFailed;
  // Bytes written are the capacity minus what deflate left unused, e.g. 3028 - 2900 = 128.
  return static_cast<std::size_t>(kMaxBlockSize - z.avail_out);
}

// Reads into buffer[fill..want) one read call at a time. A short read that
// leaves the piece incomplete keeps going until the reader has nothing more.
Result<bool> fillFrom(BlockCodec& codec, std::uint8_t* buffer, std::uint64_t want, std::uint64_t& fill) {
  while (fill < want) {
    // fill advances in place, so on an error such as WouldBlock the caller keeps the bytes already
    // read, and the next call asks only for the remaining want - fill.
    Result<std::size_t> got = codec.read_fn(codec.io_context, std::span(buffer + fill, want - fill));
    if (!got) return got.error();
    // A read of zero bytes is end of stream, never a retry.
    if (*got == 0) return EngineError::ConnectionClosed;
    fill += *got;
  }
  return true;
}

// Completes the 4-byte count or size field into header_buf, resuming from header_fill; the field
// counts toward bytes_received only once it is whole.
Result<bool> fillHeader(BlockCodec& codec) {
  Result<bool> got = fillFrom(codec, codec.header_buf.data(), 4, codec.header_fill);
  if (!got) return got;
  // Cleared only on success, so the next field starts at offset 0; after an error the partial
  // field is kept for the retry.
  codec.header_fill = 0;
  codec.bytes_received += 4;
  return true;
}

// Throws away up to skip_left bytes through the codec's block buffer.
Status skipBytes(BlockCodec& codec) {
  while (codec.skip_left > 0) {
    // Each read is at most block_buf's size; e.g. skip_left 5000 takes pieces of 3028 and then
    // 1972 when the stream delivers them whole.
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(codec.skip_left, codec.block_buf.size()));
    Result<std::size_t> got = codec.read_fn(codec.io_context, std::span(codec.block_buf.data(), piece));
    if (!got) return got.error();
    if (*got == 0) return EngineError::ConnectionClosed;
    // Progress is kept in skip_left, so a WouldBlock partway through resumes the skip on a later
    // call.
    codec.skip_left -= *got;
    codec.bytes_received += *got;
  }
  return success();
}

// A zero-length skip goes straight to the follow-on state without passing through skip_body.
void startSkip(BlockCodec& codec, std::uint64_t bytes, BlockRecvState then) {
  codec.skip_left = bytes;
  codec.after_skip = then;
  codec.recv_state = bytes > 0 ? BlockRecvState::skip_body : then;
}

// Stores a complete block body as the next frame, or drops it. Returns false
// when the frame has to wait for the next call's empty output.
bool storeBlock(BlockCodec& codec, std::span<ReceivedFrame> frames, std::span<std::uint8_t> out) {
  const std::uint32_t size = codec.block_size;
  const std::uint64_t room = out.size() - codec.out_used;
  // A compressed body may inflate to anything up to kMaxFrameSize, so that whole limit must be
  // free; an uncompressed body needs exactly its own size.
  const std::uint64_t need = codec.compress ? kMaxFrameSize : size;
  // With frames already held, a frame that might not fit waits, and the caller gets the held
  // frames. With nothing held the code goes on, since waiting would gain no room.
  if (codec.frames_out > 0 && (need > room || codec.frames_out >= frames.size())) return false;

  std::uint8_t* at = out.data() + codec.out_used;
  std::size_t produced = 0;
  if (codec.compress) {
    z_stream& z = codec.inflater;
    // Reset so each block inflates as its own zlib stream, matching deflateFrame on the sending
    // side.
    inflateReset(&z);
    z.next_in = codec.block_buf.data();
    z.avail_in = size;
    z.next_out = at;
    // Output is capped at the room left or kMaxFrameSize. E.g. with 1000 bytes of room, a block
    // inflating to 1400 stops short of Z_STREAM_END and is dropped.
    z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room, kMaxFrameSize));
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
      // Not a zlib stream, or larger than any legal frame: dropped.
      ++codec.block_index;
      return true;
    }
    // total_out restarts at zero with inflateReset, so it is this block's length alone.
    produced = static_cast<std::size_t>(z.total_out);
  } else {
    // With frames held the earlier check has already returned false, so this drops a block that
    // cannot fit even in an otherwise empty output.
    if (codec.out_used + size > out.size()) {
      logWarning("BufferTooSmall: need %llu, have %zu", static_cast<unsigned long long>(codec.out_used + size),
                 out.size());
      ++codec.block_index;
      return true;
    }
    std::memcpy(at, codec.block_buf.data(), size);
    produced = size;
  }
  if (codec.frames_out >= frames.size()) {
    // A caller list with no room at all: nothing can be stored.
    ++codec.block_index;
    return true;
  }
  frames[codec.frames_out] = ReceivedFrame{at, produced};
  codec.out_used += produced;
  ++codec.frames_out;
  ++codec.block_index;
  return true;
}

}  // namespace

// Ends any zlib streams first, so a codec reused for a new connection has none set up; buffer
// contents and send_scratch are left as they are.
void BlockCodec::reset(StreamReadFn read, StreamWriteFn write, void* context) {
  deinitCompression();
  header_fill = 0;
  read_fn = read;
  write_fn = write;
  io_context = context;
  keepalives_sent = keepalives_received = 0;
  bytes_sent = bytes_received = 0;
  out_used = frames_out = 0;
  keepalive_size = block_size = block_index = block_fill = keepalive_fill = block_count = 0;
  recv_state = BlockRecvState::await_count;
  compress = false;
  skip_left = 0;
  after_skip = BlockRecvState::await_count;
  discard_message = false;
  restart_output = false;
}

void BlockCodec::initCompression() {
  // Calls made while zlib is already up, or with compress unset, change nothing.
  if (!compress || zlib_ready) return;
  deflater = z_stream{};
  if (deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    logError("zlib deflateInit failed");
    compress = false;
    return;
  }
  inflater = z_stream{};
  if (inflateInit2(&inflater, kWindowBits) != Z_OK) {
    logError("zlib inflateInit failed");
    // The deflater set up just above is ended, so no half-initialised pair stays behind;
    // zlib_ready remains false.
    deflateEnd(&deflater);
    compress = false;
    return;
  }
  zlib_ready = true;
}

void BlockCodec::deinitCompression() {
  // Guarded by zlib_ready, so the streams are never ended twice, e.g. by reset and then the
  // destructor.
  if (!zlib_ready) return;
  deflateEnd(&deflater);
  inflateEnd(&inflater);
  zlib_ready = false;
}

Result<std::size_t> appendBlock(BlockCodec& codec, std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                                std::size_t used) {
  if (codec.compress) {
    // When the free space after the 4-byte size field is below the largest block, deflate writes
    // to a stack area first and is copied only once its real size is known to fit. sendBlocks
    // always sizes send_scratch for the direct path instead.
    if (out.size() < used + 4 + kMaxBlockSize) {
      // Deflate may need the whole block area; keep the tail safe.
      if (out.size() < used + 4) return EngineError::BufferTooSmall;
      std::array<std::uint8_t, kMaxBlockSize> area;
      Result<std::size_t> size = deflateFrame(codec, frame, area.data());
      if (!size) return size.error();
      // E.g. an out of 100 bytes with used 4: a frame deflating to 60 bytes needs 4 + 4 + 60 = 68
      // and fits; one deflating to 95 needs 103 and fails.
      if (out.size() < used + 4 + *size) return EngineError::BufferTooSmall;
      putU32(out.data() + used, static_cast<std::uint32_t>(*size));
      std::memcpy(out.data() + used + 4, area.data(), *size);
      return used + 4 + *size;
    }
    // There is room for any result, since deflateFrame writes at most kMaxBlockSize bytes after
    // the size slot, which is filled in afterwards.
    Result<std::size_t> size = deflateFrame(codec, frame, out.data() + used + 4);
    if (!size) return size.error();
    putU32(out.data() + used, static_cast<std::uint32_t>(*size));
    return used + 4 + *size;
  }
  // Uncompressed frames have no size limit here: a 5000-byte frame goes out as a 5000-byte block,
  // although a receiver drops blocks above kMaxBlockSize.
  if (out.size() < used + 4 + frame.size()) return EngineError::BufferTooSmall;
  putU32(out.data() + used, static_cast<std::uint32_t>(frame.size()));
  if (!frame.empty()) std::memcpy(out.data() + used + 4, frame.data(), frame.size());
  return used + 4 + frame.size();
}

Status writeFully(BlockCodec& codec, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // subspan(done) offers only the unwritten tail, so partial writes continue where they stopped.
    Result<std::size_t> wrote = codec.write_fn(codec.io_context, bytes.subspan(done));
    if (!wrote) return wrote.error();
    if (*wrote == 0) return EngineError::ConnectionClosed;
    // Clamped so that a write function reporting more than it was offered cannot push done past
    // the end.
    done += std::min(*wrote, bytes.size() - done);
  }
  return success();
}

Status sendBlocks(BlockCodec& codec, std::span<const std::uint8_t> frame) {
  // The 72 spare bytes cover the 4-byte count and the 4-byte size. With compression, a further
  // kMaxBlockSize keeps appendBlock on its direct path, since frame + 72 + 3028 is at least 8 +
  // 3028.
  const std::size_t capacity = frame.size() + 72 + (codec.compress ? kMaxBlockSize : 0);
  if (codec.send_scratch.size() < capacity) {
    try {
      // The buffer only grows, so later messages of this size or smaller allocate nothing.
      codec.send_scratch.resize(capacity);
    } catch (const std::bad_alloc&) {
      return EngineError::OutOfMemory;
    }
  }
  std::span<std::uint8_t> message(codec.send_scratch);
  // Every message this sends carries exactly one block.
  putU32(message.data(), 1);
  Result<std::size_t> total = appendBlock(codec, frame, message, 4);
  if (!total) return total.error();
  Status wrote = writeFully(codec, message.first(*total));
  if (!wrote) return wrote;
  // Counted only once the whole message is written, so a failed send adds nothing.
  codec.bytes_sent += *total;
  return success();
}

Status sendKeepAlive(BlockCodec& codec, RandomSource& random) {
  std::array<std::uint8_t, kKeepAliveMessageSize> message;
  // The marker in the count position tells the receiver to read a keep-alive size next.
  putU32(message.data(), kKeepAliveMarker);
  putU32(message.data() + 4, kKeepAliveBodySize);
  // The 32 body bytes start at offset 8, after the marker and the size.
  random.fill(std::span(message).subspan(8));
  Status wrote = writeFully(codec, message);
  // WouldBlock counts as sent: the counters below advance whatever the stream took.
  if (!wrote && wrote.error() != EngineError::WouldBlock) return wrote;
  ++codec.keepalives_sent;
  codec.bytes_sent += kKeepAliveMessageSize;
  return success();
}

Result<std::size_t> receiveBlocks(BlockCodec& codec, std::span<ReceivedFrame> frames, std::span<std::uint8_t> out) {
  // The previous call handed frames out, and their bytes were the caller's until now, so the
  // output starts from the front again.
  if (codec.restart_output) {
    codec.restart_output = false;
    codec.out_used = 0;
    codec.frames_out = 0;
  }
  // Hands out what is held when the call cannot go on; the message resumes
  // on the next call with an empty output.
  auto stopWith = [&](EngineError error) -> Result<std::size_t> {
    // Held frames are returned in place of the error, and the next call retries the read that
    // failed. A ProtocolError is never turned into frames.
    if (codec.frames_out > 0 && error != EngineError::ProtocolError) {
      codec.restart_output = true;
      return static_cast<std::size_t>(codec.frames_out);
    }
    return error;
  };
  auto brokenStream = [&]() -> Result<std::size_t> {
    // Once a size cannot be trusted the stream cannot be brought back in step. The state sticks,
    // every later call returns ProtocolError, and held frames are dropped.
    codec.recv_state = BlockRecvState::broken;
    codec.frames_out = 0;
    codec.out_used = 0;
    return EngineError::ProtocolError;
  };

  for (;;) {
    switch (codec.recv_state) {
      case BlockRecvState::broken:
        return EngineError::ProtocolError;

      case BlockRecvState::await_count: {
        Result<bool> got = fillHeader(codec);
        // Read errors while waiting for a count go straight back, since the previous message's
        // frames were handed out when it ended.
        if (!got) return got.error();
        const std::uint32_t count = getU32(codec.header_buf.data());
        if (count == kKeepAliveMarker) {
          codec.recv_state = BlockRecvState::await_keepalive_size;
          break;
        }
        // A new message: the output counters and block_index restart.
        codec.out_used = 0;
        codec.frames_out = 0;
        codec.block_index = 0;
        codec.block_count = count;
        codec.discard_message = false;
        // The message is also rejected when the caller's list is shorter than the count, e.g. 513
        // blocks against a 512-entry list; its blocks are skipped rather than the stream being
        // abandoned.
        if (count > kMaxBlocksPerMessage || count > frames.size()) {
          logWarning("TooManyBlocks: num_blocks=%u, max=%u, out_data.len=%zu", count, kMaxBlocksPerMessage,
                     frames.size());
          // Its blocks are still read, so the next message starts in step.
          codec.discard_message = true;
          codec.recv_state = BlockRecvState::await_block_size;
          return EngineError::TooManyBlocks;
        }
        // An empty message yields zero frames and leaves the state at await_count.
        if (count == 0) return std::size_t{0};
        codec.recv_state = BlockRecvState::await_block_size;
        break;
      }

      case BlockRecvState::await_block_size: {
        // All block_count blocks have been seen, so the message ends here.
        if (codec.block_index >= codec.block_count) {
          codec.recv_state = BlockRecvState::await_count;
          const bool discarded = codec.discard_message;
          codec.discard_message = false;
          if (discarded) break;  // the rejected message is behind us: next one
          return static_cast<std::size_t>(codec.frames_out);
        }
        Result<bool> got = fillHeader(codec);
        if (!got) return stopWith(got.error());
        const std::uint32_t size = getU32(codec.header_buf.data());
        if (codec.discard_message) {
          // In a rejected message, a size beyond the block limit means the framing itself cannot
          // be trusted, so the stream is abandoned rather than skipped by that amount.
          if (size > kMaxBlockSize) return brokenStream();
          ++codec.block_index;
          startSkip(codec, size, BlockRecvState::await_block_size);
          break;
        }
        // An empty block produces no frame.
        if (size == 0) {
          ++codec.block_index;
          break;
        }
        if (size > kMaxBlockSize) {
          logWarning("PacketTooLarge: block_size=%u", size);
          // Only this block is dropped; the rest of the message follows.
          codec.frames_out = 0;
          codec.out_used = 0;
          ++codec.block_index;
          startSkip(codec, size, BlockRecvState::await_block_size);
          return EngineError::PacketTooLarge;
        }
        codec.block_size = size;
        codec.block_fill = 0;
        codec.recv_state = BlockRecvState::block_body;
        break;
      }

      case BlockRecvState::block_body: {
        std::uint64_t fill = codec.block_fill;
        // The fast path needs a fresh body with nothing half read into block_buf, a free list
        // slot, and output room for the whole block.
        if (!codec.compress && fill == 0 && codec.frames_out < frames.size() &&
            codec.out_used + codec.block_size <= out.size()) {
          // A body that fits is read straight to its place in the output,
          // the one copy of an uncompressed frame.
          std::uint8_t* at = out.data() + codec.out_used;
          Result<bool> got = fillFrom(codec, at, codec.block_size, fill);
          if (!got) {
            // The output is the caller's until the next call: what came of
            // the body waits in the codec's own buffer.
            if (fill > 0) std::memcpy(codec.block_buf.data(), at, static_cast<std::size_t>(fill));
            // block_fill records the progress, so the next call takes the slow path below and
            // resumes into block_buf.
            codec.block_fill = static_cast<std::uint32_t>(fill);
            return stopWith(got.error());
          }
          frames[codec.frames_out] = ReceivedFrame{at, codec.block_size};
          codec.out_used += codec.block_size;
          ++codec.frames_out;
          ++codec.block_index;
          codec.bytes_received += codec.block_size;
          codec.recv_state = BlockRecvState::await_block_size;
          break;
        }
        // This also resumes a body that went partly through the fast path, and a complete body
        // that storeBlock postponed: with block_fill equal to block_size, fillFrom reads nothing.
        Result<bool> got = fillFrom(codec, codec.block_buf.data(), codec.block_size, fill);
        codec.block_fill = static_cast<std::uint32_t>(fill);
        if (!got) return stopWith(got.error());
        if (!storeBlock(codec, frames, out)) {
          // The body stays complete in block_buf and is stored next call.
          codec.restart_output = true;
          return static_cast<std::size_t>(codec.frames_out);
        }
        // Counted once the block is handled, a dropped block included.
        codec.bytes_received += codec.block_size;
        codec.recv_state = BlockRecvState::await_block_size;
        break;
      }

      case BlockRecvState::await_keepalive_size: {
        Result<bool> got = fillHeader(codec);
        if (!got) return got.error();
        const std::uint32_t size = getU32(codec.header_buf.data());
        // Bodies up to 512 bytes are accepted; a larger size is skipped so that the next message
        // is read in step.
        if (size > kMaxKeepAliveSize) {
          // Its body is skipped so the stream stays in step.
          startSkip(codec, size, BlockRecvState::await_count);
          return EngineError::InvalidPacket;
        }
        if (size == 0) {
          ++codec.keepalives_received;
          codec.recv_state = BlockRecvState::await_count;
          // Each keep-alive ends the call with zero frames.
          return std::size_t{0};
        }
        codec.keepalive_size = size;
        codec.keepalive_fill = 0;
        codec.recv_state = BlockRecvState::keepalive_body;
        break;
      }

      case BlockRecvState::keepalive_body: {
        std::uint64_t fill = codec.keepalive_fill;
        // The body is read into keepalive_buf and not otherwise checked.
        Result<bool> got = fillFrom(codec, codec.keepalive_buf.data(), codec.keepalive_size, fill);
        codec.keepalive_fill = static_cast<std::uint32_t>(fill);
        if (!got) return got.error();
        codec.bytes_received += codec.keepalive_size;
        ++codec.keepalives_received;
        codec.recv_state = BlockRecvState::await_count;
        return std::size_t{0};
      }

      case BlockRecvState::skip_body: {
        Status skipped = skipBytes(codec);
        // A skip that stalls resumes from skip_left on the next call.
        if (!skipped) return stopWith(skipped.error());
        codec.recv_state = codec.after_skip;
        break;
      }
    }
  }
}

// Always ConnectionClosed, whatever the buffer, so a codec wired to these two fails every receive,
// send and keep-alive.
Result<std::size_t> closedStreamRead(void*, std::span<std::uint8_t>) { return EngineError::ConnectionClosed; }

Result<std::size_t> closedStreamWrite(void*, std::span<const std::uint8_t>) { return EngineError::ConnectionClosed; }

}  // namespace varnel

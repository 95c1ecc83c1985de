// Frames on their way from one thread to another without a lock or an
// allocation per frame: producers append whole batches under one lock into
// a buffer that holds the frames back to back, and the consumer swaps that
// buffer for its own emptied one. In a steady stream both buffers keep
// their capacity, so nothing is allocated after the first few batches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace varnel::testserver {

using FrameSpan = std::span<const std::uint8_t>;

// Frames stored back to back; reused, it allocates only to grow.
class FrameList {
 public:
  void clear() {
    bytes_.clear();
    frames_.clear();
  }
  void append(FrameSpan frame);
  // Appends a frame of `size` bytes for the caller to fill in.
  std::span<std::uint8_t> extend(std::size_t size);
  // Drops the last frame appended.
  void dropLast();
  std::size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_.size(); }
  FrameSpan operator[](std::size_t i) const {
    return FrameSpan(bytes_.data() + frames_[i].offset, frames_[i].length);
  }
  void swap(FrameList& other) {
    bytes_.swap(other.bytes_);
    frames_.swap(other.frames_);
  }

 private:
  struct Slot {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Slot> frames_;
};

// A bounded queue of frames for one consumer: push drops a frame that
// would take it past max_frames or max_bytes, as a busy link would drop it;
// pushInOrder leaves that frame and the ones after it to the caller, who
// may wait for the consumer to make room.
class FrameQueue {
 public:
  FrameQueue(std::size_t max_frames, std::size_t max_bytes) : max_frames_(max_frames), max_bytes_(max_bytes) {}

  // Appends the frames in order, each one that fits; how many it took.
  // The others are dropped. `was_empty` tells whether the queue held nothing before,
  // which is when the consumer needs a wake-up.
  std::size_t push(std::span<const FrameSpan> frames, bool& was_empty);
  // Appends the longest run of frames from the first that fits, so that
  // what is left can follow in order; how many it took. `taken` is how
  // often the consumer had taken the queue, for waitForTake.
  std::size_t pushInOrder(std::span<const FrameSpan> frames, bool& was_empty, std::uint64_t& taken);
  // Waits up to `limit` for the consumer to take the queue once more than
  // `taken` times; whether it did.
  bool waitForTake(std::uint64_t taken, std::chrono::milliseconds limit);
  // Hands everything queued to `into` (emptied first), leaving the queue
  // with the storage `into` had.
  void takeAll(FrameList& into);
  // Read without the lock: exact once producers are quiet.
  std::size_t frames() const { return count_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable took_;
  std::uint64_t takes_ = 0;
  FrameList list_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace varnel::testserver

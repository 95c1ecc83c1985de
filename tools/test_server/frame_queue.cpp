/*
 * Keeps each queue's frames in one byte vector plus an offset and length slot per frame, moved
 * between threads under one mutex. Producers append with push or pushInOrder. The consumer's
 * takeAll swaps in its own cleared list, counts the take and wakes producers blocked in
 * waitForTake.
 */
#include "frame_queue.h"

namespace varnel::testserver {

void FrameList::append(FrameSpan frame) {
  const std::size_t at = bytes_.size();
  bytes_.insert(bytes_.end(), frame.begin(), frame.end());
  frames_.push_back(Slot{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(frame.size())});
}

// The returned span points into bytes_, so a later append or extend that grows it invalidates the
// span.
std::span<std::uint8_t> FrameList::extend(std::size_t size) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + size);
  frames_.push_back(Slot{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(size)});
  return std::span(bytes_.data() + at, size);
}

void FrameList::dropLast() {
  if (frames_.empty()) return;
  // The last slot's offset is where its bytes begin, so truncating there removes exactly that
  // frame.
  bytes_.resize(frames_.back().offset);
  frames_.pop_back();
}

std::size_t FrameQueue::push(std::span<const FrameSpan> frames, bool& was_empty) {
  std::lock_guard lock(mutex_);
  was_empty = list_.empty();
  std::size_t taken = 0;
  for (FrameSpan frame : frames) {
    // The frame bound ends the loop, because no later frame can pass it. A frame over the byte
    // bound is skipped, so a smaller one after it may still fit.
    if (list_.size() >= max_frames_) break;
    if (list_.bytes() + frame.size() > max_bytes_) continue;
    list_.append(frame);
    ++taken;
  }
  count_.store(list_.size(), std::memory_order_relaxed);
  return taken;
}

std::size_t FrameQueue::pushInOrder(std::span<const FrameSpan> frames, bool& was_empty, std::uint64_t& taken) {
  std::lock_guard lock(mutex_);
  was_empty = list_.empty();
  // Read under the lock that also guards the push, so any take after this push makes waitForTake
  // return true.
  taken = takes_;
  std::size_t count = 0;
  for (FrameSpan frame : frames) {
    if (list_.size() >= max_frames_ || list_.bytes() + frame.size() > max_bytes_) break;
    list_.append(frame);
    ++count;
  }
  count_.store(list_.size(), std::memory_order_relaxed);
  return count;
}

bool FrameQueue::waitForTake(std::uint64_t taken, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return took_.wait_for(lock, limit, [&] { return takes_ != taken; });
}

void FrameQueue::takeAll(FrameList& into) {
  // Clearing first means the queue takes over empty storage that keeps its capacity.
  into.clear();
  {
    std::lock_guard lock(mutex_);
    list_.swap(into);
    count_.store(0, std::memory_order_relaxed);
    ++takes_;
  }
  // Notified after the lock is released, so woken producers need not wait on it.
  took_.notify_all();
}

}  // namespace varnel::testserver

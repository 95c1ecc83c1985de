/*
 * Tracks the age of the oldest unsent byte through a ring of marks, each a stream position and the
 * time it was queued: noteQueued appends, and waitMs pops the marks the socket has passed. dropNow
 * applies CoDel's rule to that wait. setRoundTrip sets the target and interval, and reset keeps
 * both.
 */
#include "dataplane/send_queue_delay.h"

#include <algorithm>
#include <cmath>

namespace varnel {

void SendQueueDelay::setRoundTrip(std::uint32_t least_rtt_us) {
  // Rounds up to whole milliseconds: 40 us becomes 1, clamped to 5; 80000 us gives target 80 and
  // interval 320.
  const std::int64_t rtt_ms = (static_cast<std::int64_t>(least_rtt_us) + 999) / 1000;
  target_ms_ = std::clamp(rtt_ms, kMinTargetMs, kMaxTargetMs);
  // The flows inside see the link's round trip and the wait on top of it.
  interval_ms_ = std::max(kMinIntervalMs, 4 * target_ms_);
}

void SendQueueDelay::noteQueued(std::uint64_t position, std::int64_t queued_ms) {
  if (count_marks_ > 0) {
    Mark& last = marks_[(first_ + count_marks_ - 1) % kMarks];
    // Positions only grow; an equal or older one adds nothing.
    if (position <= last.position) return;
    // The same millisecond, or a full ring, extends the last mark, so its bytes count as older
    // than they are.
    if (queued_ms <= last.queued_ms || count_marks_ == kMarks) {
      last.position = position;
      return;
    }
  }
  marks_[(first_ + count_marks_) % kMarks] = Mark{position, queued_ms};
  ++count_marks_;
}

std::int64_t SendQueueDelay::waitMs(std::uint64_t head, std::int64_t now_ms) {
  while (count_marks_ > 0 && marks_[first_].position <= head) {
    first_ = (first_ + 1) % kMarks;
    --count_marks_;
  }
  if (count_marks_ == 0) return 0;
  return std::max<std::int64_t>(0, now_ms - marks_[first_].queued_ms);
}

std::int64_t SendQueueDelay::nextDrop(std::int64_t from_ms) const {
  // The spacing is interval / sqrt(count), with count 0 taken as 1: for interval 100, count 2
  // gives 70 and count 3 gives 57.
  const double spacing = static_cast<double>(interval_ms_) / std::sqrt(static_cast<double>(std::max(count_, 1u)));
  return from_ms + std::max<std::int64_t>(1, static_cast<std::int64_t>(spacing));
}

bool SendQueueDelay::dropNow(std::int64_t wait_ms, std::int64_t now_ms) {
  bool above_long_enough = false;
  if (wait_ms < target_ms_) {
    first_above_ms_ = 0;
  } else if (first_above_ms_ == 0) {
    // first_above_ms_ holds the deadline one interval ahead; 0 means the wait is below target.
    first_above_ms_ = now_ms + interval_ms_;
  } else if (now_ms >= first_above_ms_) {
    above_long_enough = true;
  }
  if (dropping_) {
    if (!above_long_enough) {
      dropping_ = false;
      return false;
    }
    if (now_ms < drop_next_ms_) return false;
    ++count_;
    drop_next_ms_ = nextDrop(drop_next_ms_);
    return true;
  }
  if (!above_long_enough) return false;
  dropping_ = true;
  // A wait that comes back soon after the last run starts near the rate
  // that run ended with.
  const std::uint32_t since_last = count_ - last_count_;
  // Example: a run ending at count 4 (last_count_ 1, next drop due 377) whose wait returns at 450
  // resumes with count 3, since 450 - 377 < 1600; the next drop then falls at 450 + 57 = 507.
  count_ = since_last > 1 && now_ms - drop_next_ms_ < 16 * interval_ms_ ? since_last : 1;
  last_count_ = count_;
  drop_next_ms_ = nextDrop(now_ms);
  return true;
}

void SendQueueDelay::reset() {
  const std::int64_t target = target_ms_;
  const std::int64_t interval = interval_ms_;
  *this = SendQueueDelay();
  target_ms_ = target;
  interval_ms_ = interval;
}

}  // namespace varnel

// How long what waits unsent in one connection's socket has waited, and
// the rule that keeps that wait short. A TCP connection inside the tunnel
// never sees the losses of the link outside (the outer connection repairs
// them), so it fills every queue on its way unless something drops its
// packets: this rule does, as CoDel does at a router, once the oldest byte
// has waited longer than the target for a whole interval, then closer and
// closer together until the wait falls below the target again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnel {

class SendQueueDelay {
 public:
  // The least wait that counts, and the least interval it must last.
  static constexpr std::int64_t kMinTargetMs = 5;
  static constexpr std::int64_t kMinIntervalMs = 100;
  // The target follows the connection's own least round trip (a queue of
  // about one round trip keeps its link busy through a flow's slow-down),
  // but no further than this.
  static constexpr std::int64_t kMaxTargetMs = 200;

  // Target and interval for a connection whose least round trip is
  // `least_rtt_us` (0: not measured yet, the minimum then).
  void setRoundTrip(std::uint32_t least_rtt_us);
  std::int64_t targetMs() const { return target_ms_; }
  std::int64_t intervalMs() const { return interval_ms_; }

  // The socket has taken the connection's stream up to `position` (its
  // bytesToSocket), bytes that were queued at queued_ms.
  void noteQueued(std::uint64_t position, std::int64_t queued_ms);
  // How long the oldest byte still unsent has waited at now_ms, given that
  // the socket has sent the stream up to `head`; 0 when nothing waits.
  std::int64_t waitMs(std::uint64_t head, std::int64_t now_ms);

  // Whether the packet about to be queued at now_ms, while the oldest byte
  // has waited wait_ms, is dropped instead.
  bool dropNow(std::int64_t wait_ms, std::int64_t now_ms);
  bool dropping() const { return dropping_; }
  std::uint32_t dropsInARow() const { return count_; }

  // Back to the start (a connection that went away).
  void reset();

 private:
  // Enough marks for a wait far beyond any target at one mark per
  // millisecond; when they run out the newest mark takes on the bytes,
  // which then count as older than they are.
  static constexpr std::size_t kMarks = 256;
  struct Mark {
    std::uint64_t position = 0;  // the stream up to here was queued ...
    std::int64_t queued_ms = 0;  // ... by then
  };
  std::int64_t nextDrop(std::int64_t from_ms) const;

  std::array<Mark, kMarks> marks_{};
  std::size_t first_ = 0;
  std::size_t count_marks_ = 0;

  std::int64_t target_ms_ = kMinTargetMs;
  std::int64_t interval_ms_ = kMinIntervalMs;
  // CoDel's state: when the wait first stayed above the target long enough
  // to drop (0: it is below), whether it is dropping, the drops of this
  // run and of the last, and when the next drop is due.
  std::int64_t first_above_ms_ = 0;
  bool dropping_ = false;
  std::uint32_t count_ = 0;
  std::uint32_t last_count_ = 0;
  std::int64_t drop_next_ms_ = 0;
};

}  // namespace varnel

// The engine's time source: the precise wall clock in milliseconds since the
// Unix epoch (rounded down) for recorded times, a monotonic clock for
// durations. Code that needs time takes a Clock so tests can drive it.
#pragma once

#include <atomic>
#include <cstdint>

namespace varnel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowMs() const = 0;
  // Milliseconds of a clock that never steps back, for durations and
  // deadlines; its zero means nothing.
  virtual std::int64_t monotonicMs() const;
  // The same clock in microseconds, for timing short stretches of work.
  virtual std::int64_t monotonicUs() const;
  // Whole seconds since the epoch, rounded down (also before 1970).
  std::int64_t nowSeconds() const;
};

// The system's wall clock; one instance for the process.
Clock& systemClock();

inline std::int64_t wallClockMs() { return systemClock().nowMs(); }

// A clock that moves only when told; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) : now_ms_(start_ms) {}
  std::int64_t nowMs() const override { return now_ms_.load(std::memory_order_acquire); }
  std::int64_t monotonicMs() const override { return nowMs(); }
  std::int64_t monotonicUs() const override { return nowMs() * 1000; }
  void set(std::int64_t ms) { now_ms_.store(ms, std::memory_order_release); }
  void advance(std::int64_t ms) { now_ms_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<std::int64_t> now_ms_;
};

}  // namespace varnel

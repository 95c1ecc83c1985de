/*
 * Wall time comes from CLOCK_REALTIME and monotonic time from CLOCK_MONOTONIC, each built from a
 * timespec with the sub-unit part cut off. nowSeconds floors the wall milliseconds, so times
 * before 1970 round toward minus infinity, and systemClock hands out one function-local static
 * instance.
 */
#include "platform/clock.h"

#include <time.h>

namespace varnel {
namespace {

// C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -1001 / 1000 gives -1 with remainder -1, and q becomes -2.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  std::int64_t q = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --q;
  return q;
}

class SystemClock final : public Clock {
 public:
  std::int64_t nowMs() const override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // tv_nsec is always in [0, 1e9), so this rounds down also before 1970.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

}  // namespace

std::int64_t Clock::monotonicMs() const {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t Clock::monotonicUs() const {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t Clock::nowSeconds() const { return floorDiv(nowMs(), 1000); }

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace varnel

/*
 * The tests check that the system clock agrees with time(), that whole seconds round down on both
 * sides of the epoch, that ManualClock moves only through set and advance, and that the random
 * source fills large buffers with output that differs.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/random_source.h"

namespace varnel {
namespace {

// time() is read on both sides of nowMs, so the reading, cut to whole seconds, must lie between
// those two values.
TEST(Clock, SystemClockIsTheWallClock) {
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t ms = systemClock().nowMs();
  std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after);
}

struct SecondsRow {
  const char* name;
  std::int64_t ms;
  std::int64_t seconds;
};

TEST(Clock, SecondsRoundDown) {
  // The negative rows check the floor: -1 ms must give -1, not the 0 that plain division would
  // give, and -1001 ms gives -2.
  const SecondsRow rows[] = {
      {"epoch", 0, 0},
      {"just under a second", 999, 0},
      {"one second", 1000, 1},
      {"before the epoch", -1, -1},
      {"a second before", -1000, -1},
      {"just over a second before", -1001, -2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock(row.ms);
    EXPECT_EQ(clock.nowSeconds(), row.seconds);
  }
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.nowMs(), 1000);
  clock.advance(250);
  EXPECT_EQ(clock.nowMs(), 1250);
  clock.set(7);
  EXPECT_EQ(clock.nowMs(), 7);
}

TEST(RandomSource, FillsLargeBuffersAndDiffers) {
  std::uint8_t a[4096] = {};
  std::uint8_t b[4096] = {};
  systemRandom().fill(a);
  systemRandom().fill(b);
  // Both the two 4096-byte fills and the two 64-bit draws must differ.
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  EXPECT_NE(systemRandom().nextU64(), systemRandom().nextU64());
}

}  // namespace
}  // namespace varnel

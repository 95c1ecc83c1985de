#include "dataplane/send_queue_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace varnel {
namespace {

TEST(SendQueueDelay, TheOldestUnsentByteSetsTheWait) {
  SendQueueDelay queue;
  queue.noteQueued(1000, 100);
  queue.noteQueued(1500, 100);  // the same millisecond: one mark
  queue.noteQueued(3000, 130);
  EXPECT_EQ(queue.waitMs(0, 150), 50);
  EXPECT_EQ(queue.waitMs(1499, 150), 50);
  EXPECT_EQ(queue.waitMs(1500, 150), 20) << "the first bytes have left";
  EXPECT_EQ(queue.waitMs(2999, 170), 40);
  EXPECT_EQ(queue.waitMs(3000, 170), 0) << "nothing waits";
  // A stream the socket took wholly before this look (no mark since).
  queue.noteQueued(4000, 200);
  EXPECT_EQ(queue.waitMs(5000, 300), 0);
}

TEST(SendQueueDelay, MarksThatRunOutCountTheNewestBytesAsOlder) {
  SendQueueDelay queue;
  for (std::int64_t ms = 0; ms < 1000; ++ms) queue.noteQueued(static_cast<std::uint64_t>(ms + 1) * 100, ms);
  // Only so many marks are kept: the bytes of the last ones share one.
  EXPECT_EQ(queue.waitMs(0, 1000), 1000);
  EXPECT_GT(queue.waitMs(99900, 1000), 0);
  EXPECT_EQ(queue.waitMs(100000, 1000), 0);
}

struct TargetCase {
  const char* name;
  std::uint32_t least_rtt_us;
  std::int64_t target_ms;
  std::int64_t interval_ms;
};
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class SendQueueTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SendQueueTarget, FollowsTheRoundTrip) {
  SendQueueDelay queue;
  queue.setRoundTrip(GetParam().least_rtt_us);
  EXPECT_EQ(queue.targetMs(), GetParam().target_ms);
  EXPECT_EQ(queue.intervalMs(), GetParam().interval_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, SendQueueTarget,
                         ::testing::Values(TargetCase{"not_measured", 0, 5, 100}, TargetCase{"loopback", 40, 5, 100},
                                           TargetCase{"twenty_ms", 20000, 20, 100},
                                           TargetCase{"eighty_ms", 80000, 80, 320},
                                           TargetCase{"past_the_cap", 900000, 200, 800}),
                         [](const auto& info) { return std::string(info.param.name); });

// One packet offered at `at_ms` while the oldest byte has waited wait_ms.
struct Offer {
  std::int64_t at_ms;
  std::int64_t wait_ms;
  bool dropped;
};

struct DropCase {
  const char* name;
  std::vector<Offer> offers;
};
void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class SendQueueDrops : public ::testing::TestWithParam<DropCase> {};

TEST_P(SendQueueDrops, FollowTheLaw) {
  SendQueueDelay queue;  // target 5 ms, interval 100 ms
  for (std::size_t i = 0; i < GetParam().offers.size(); ++i) {
    const Offer& offer = GetParam().offers[i];
    EXPECT_EQ(queue.dropNow(offer.wait_ms, offer.at_ms), offer.dropped) << "offer " << i << " at " << offer.at_ms;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendQueueDrops,
    ::testing::Values(
        DropCase{"a_short_wait_never", {{0, 4, false}, {500, 4, false}, {5000, 0, false}}},
        // Above the target for less than an interval: a burst that drains.
        DropCase{"a_passing_wait_never", {{0, 50, false}, {99, 50, false}, {100, 3, false}, {150, 50, false}, {249, 9, false}}},
        // Then one drop, the next an interval later, then closer together
        // (interval / square root of the count).
        DropCase{"a_standing_wait",
                 {{0, 10, false},
                  {100, 10, true},
                  {101, 10, false},
                  {199, 10, false},
                  {200, 10, true},
                  {269, 10, false},
                  {270, 10, true},
                  {326, 10, false},
                  {327, 10, true}}},
        // Below the target again: the drops end, and a new standing wait
        // waits a whole interval before its first.
        DropCase{"ends_when_the_wait_falls",
                 {{0, 10, false}, {100, 10, true}, {150, 2, false}, {200, 10, false}, {299, 10, false}, {300, 10, true}}},
        // Back soon after a run, it goes on near the rate that run ended at.
        DropCase{"comes_back_at_the_last_rate",
                 {{0, 10, false},
                  {100, 10, true},
                  {200, 10, true},
                  {270, 10, true},
                  {327, 10, true},
                  {340, 1, false},
                  {350, 10, false},
                  {450, 10, true},
                  {506, 10, false},
                  {507, 10, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel

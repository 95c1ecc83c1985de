/*
 * Checks that each posted piece runs once and is finished when wait returns, that a restarted
 * worker replays nothing, and that stop on an idle or never-started worker returns.
 */
#include "platform/hand_off_worker.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnel {
namespace {

struct Count {
  int runs = 0;
};

void addOne(void* context) { ++static_cast<Count*>(context)->runs; }

TEST(HandOffWorker, EachPostedPieceRunsOnceAndIsDoneWhenTheWaitReturns) {
  HandOffWorker worker;
  ASSERT_TRUE(worker.start("hand-off-test", 256u * 1024u));
  Count count;
  for (int i = 1; i <= 1000; ++i) {
    worker.post(addOne, &count);
    worker.wait();
    ASSERT_EQ(count.runs, i);
  }
  worker.stop();
  EXPECT_FALSE(worker.running());
}

TEST(HandOffWorker, AStartedAgainWorkerRunsNothingOfEarlierPieces) {
  HandOffWorker worker;
  Count count;
  ASSERT_TRUE(worker.start(nullptr, 256u * 1024u));
  worker.post(addOne, &count);
  worker.wait();
  worker.stop();
  // The new thread starts from a seen of 1, equal to posted_, so the earlier piece is not run
  // again.
  ASSERT_TRUE(worker.start(nullptr, 256u * 1024u));
  worker.stop();
  EXPECT_EQ(count.runs, 1);
  // Stopping a worker that sleeps, or one that never ran, returns.
  HandOffWorker never_started;
  never_started.stop();
}

}  // namespace
}  // namespace varnel

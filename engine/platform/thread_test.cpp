/*
 * Tests that Thread::start runs a callable on its own thread with at least kDataLoopStackSize of
 * stack, that the stack takes 8 MiB of locals, that destroying a Thread waits for it, that moving
 * hands the thread over, and that a thread joining itself returns. The AtomicFlag tests check that
 * exchange returns the old value and that waitWhileSet blocks only while the flag is set.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/atomic_flag.h"
#include "platform/sleep.h"

namespace varnel {
namespace {

TEST(Thread, RunsWithTheRequestedStack) {
  std::size_t stack = 0;
  auto thread = Thread::start([&] {
    pthread_attr_t attr;
    // pthread_getattr_np reads the running thread's own attributes, so stack holds the size it
    // really got.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread.ok());
  thread->join();
  EXPECT_GE(stack, Thread::kDataLoopStackSize);
}

TEST(Thread, UsesItsLargeStack) {
  std::atomic<int> sum{0};
  auto thread = Thread::start([&] {
    volatile char big[8 * 1024 * 1024];
    // Writing one byte per 4096 touches every page of the array, so a smaller stack faults instead
    // of passing.
    for (std::size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
    sum = big[4096];
  });
  ASSERT_TRUE(thread.ok());
  thread->join();
  EXPECT_EQ(sum.load(), 1);
}

TEST(Thread, DestructorWaitsAndMoveTransfers) {
  AtomicFlag done;
  {
    auto started = Thread::start([&] {
      sleepMs(20);
      done.set();
    });
    ASSERT_TRUE(started.ok());
    Thread moved = std::move(started.value());
    EXPECT_TRUE(moved.joinable());
    // Leaving this block destroys moved, which must wait out the 20 ms sleep, so done is set
    // below.
    EXPECT_FALSE(started->joinable());
  }
  EXPECT_TRUE(done.isSet());
}

TEST(Thread, JoiningItselfDoesNotHang) {
  Thread self;
  AtomicFlag ran;
  std::atomic<bool> ready{false};
  auto started = Thread::start([&] {
    while (!ready.load()) sleepMs(1);
    EXPECT_TRUE(self.isCurrentThread());
    // Must return instead of waiting for itself; ran proves it did.
    self.join();
    ran.set();
  });
  ASSERT_TRUE(started.ok());
  self = std::move(started.value());
  ready = true;
  while (!ran.isSet()) sleepMs(1);
}

TEST(AtomicFlag, ExchangeReturnsThePreviousValue) {
  AtomicFlag flag;
  EXPECT_FALSE(flag.isSet());
  EXPECT_FALSE(flag.exchange(true));
  EXPECT_TRUE(flag.exchange(true));
  flag.clear();
  EXPECT_FALSE(flag.isSet());
}

TEST(AtomicFlag, AWaitEndsWhenAnotherThreadClearsTheFlag) {
  AtomicFlag flag;
  flag.waitWhileSet();  // clear already: no wait
  flag.set();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    flag.waitWhileSet();
    waited = true;
  });
  // Gives the waiter time to block before the check.
  sleepMs(20);
  EXPECT_FALSE(waited.load()) << "the wait ended while the flag was set";
  flag.clear();
  waiter.join();
  EXPECT_TRUE(waited.load());
}

}  // namespace
}  // namespace varnel

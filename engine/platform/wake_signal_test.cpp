/*
 * Polls a WakeSignal's descriptor to check that signals make it readable, that one drain clears
 * several signals, and that a signal from another thread ends a wait with no timeout.
 */
#include "platform/wake_signal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace varnel::platform {
namespace {

// A wait of -1 blocks until the descriptor is ready.
bool readable(const WakeSignal& wake, int wait_ms) {
  pollfd entry{wake.descriptor(), POLLIN, 0};
  return ::poll(&entry, 1, wait_ms) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(WakeSignal, ASignalMakesItReadableUntilDrained) {
  WakeSignal wake;
  ASSERT_GE(wake.descriptor(), 0);
  EXPECT_FALSE(readable(wake, 0));
  wake.signal();
  wake.signal();
  EXPECT_TRUE(readable(wake, 0));
  wake.drain();  // both signals at once
  EXPECT_FALSE(readable(wake, 0));
  wake.drain();  // nothing to take: no block, no error
  EXPECT_FALSE(readable(wake, 0));
}

TEST(WakeSignal, ASignalFromAnotherThreadEndsAnUnboundedWait) {
  WakeSignal wake;
  std::thread signaller([&] { wake.signal(); });
  // The thread may signal before or after the poll starts; either way the poll sees the descriptor
  // readable.
  EXPECT_TRUE(readable(wake, -1));
  signaller.join();
}

}  // namespace
}  // namespace varnel::platform

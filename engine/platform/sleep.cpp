/*
 * Sleeps the calling thread for ms milliseconds, resuming with the time left after each signal.
 */
#include "platform/sleep.h"

#include <time.h>

#include <cerrno>

namespace varnel {

void sleepMs(std::uint32_t ms) {
  struct timespec left {
    static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace varnel

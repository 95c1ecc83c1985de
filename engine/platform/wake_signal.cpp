#include "platform/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace varnel::platform {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeSignal::signal() {
  if (!fd_.valid()) return;
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is still readable, which is all a signal means.
  (void)!::write(fd_.get(), &one, sizeof(one));
}

void WakeSignal::drain() {
  if (!fd_.valid()) return;
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof(count));
}

}  // namespace varnel::platform

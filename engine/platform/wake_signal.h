// A descriptor another thread can make readable: a poll loop puts it in its
// poll set and sleeps until a timer is due or someone signals it.
#pragma once

#include "platform/unique_fd.h"

namespace varnel::platform {

class WakeSignal {
 public:
  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Makes the descriptor readable until the next drain. Safe from any
  // thread, never blocks; signals before a drain fold into one.
  void signal();
  // Takes back every signal so far.
  void drain();
  // -1 when the descriptor could not be made (the loop then has only its
  // timers to wake it).
  int descriptor() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace varnel::platform

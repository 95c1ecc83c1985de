// A boolean that several threads read and write without a lock (stop
// requests, "loop running").
#pragma once

#include <atomic>

namespace varnel {

class AtomicFlag {
 public:
  void set() { value_.store(true, std::memory_order_release); }
  // Also wakes the threads in waitWhileSet.
  void clear() {
    value_.store(false, std::memory_order_release);
    value_.notify_all();
  }
  bool isSet() const { return value_.load(std::memory_order_acquire); }
  // Sleeps until the flag is clear, without looking at it again and again.
  void waitWhileSet() const {
    while (value_.load(std::memory_order_acquire)) value_.wait(true, std::memory_order_acquire);
  }
  // Stores value and returns what was there before.
  bool exchange(bool value) { return value_.exchange(value, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> value_{false};
};

}  // namespace varnel

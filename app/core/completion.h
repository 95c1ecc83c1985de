#pragma once

// One-shot completion signals and waits of the user-interface thread, for
// coroutines that wait for something with a time limit. Nothing here blocks:
// every wait is a timer or a callback on the event loop.

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/task.h"

namespace app {

class Completion {
 public:
  static std::shared_ptr<Completion> make() { return std::make_shared<Completion>(); }

  bool isCompleted() const { return _completed; }

  // Wakes every waiter; later calls do nothing.
  void complete() {
    if (_completed) return;
    _completed = true;
    auto waiters = std::move(_waiters);
    _waiters.clear();
    for (auto& waiter : waiters) waiter(true);
  }

  // The waits are awaiters, not coroutines of their own, so awaiting one
  // makes no nested frame.
  // Resumes once `completion` has completed.
  static CallbackAwaiter<bool> wait(std::shared_ptr<Completion> completion) {
    return awaitCallback<bool>([completion](std::function<void(bool)> deliver) {
      if (completion->_completed) {
        deliver(true);
        return;
      }
      completion->_waiters.push_back(deliver);
    });
  }

  // True once `completion` has completed, false when `limit` passed first.
  static CallbackAwaiter<bool> wait(std::shared_ptr<Completion> completion, std::chrono::milliseconds limit) {
    return awaitCallback<bool>([completion, limit](std::function<void(bool)> deliver) {
      if (completion->_completed) {
        deliver(true);
        return;
      }
      completion->_waiters.push_back(deliver);
      QTimer::singleShot(limit, [deliver] { deliver(false); });
    });
  }

 private:
  bool _completed = false;
  std::vector<std::function<void(bool)>> _waiters;
};

// Resumes after `delay` on the event loop.
inline CallbackAwaiter<bool> delayFor(std::chrono::milliseconds delay) {
  return awaitCallback<bool>(
      [delay](std::function<void(bool)> deliver) { QTimer::singleShot(delay, [deliver] { deliver(true); }); });
}

}  // namespace app

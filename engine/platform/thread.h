// A joinable thread with a chosen stack size. Destroying a Thread that still
// runs waits for it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace varnel {

class Thread {
 public:
  // The data loop keeps large buffers on its stack.
  static constexpr std::size_t kDataLoopStackSize = 16u * 1024u * 1024u;

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // OutOfMemory when the start record cannot be allocated, Unexpected when
  // the system refuses the thread.
  static Result<Thread> start(std::function<void()> body, std::size_t stack_size = kDataLoopStackSize);

  bool joinable() const { return joinable_; }
  // Waits for the thread without a time limit. Called on the thread itself
  // it detaches instead, since waiting for oneself never ends.
  void join();
  // Lets the thread run on by itself; nothing waits for it any more.
  void detach();
  bool isCurrentThread() const;

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace varnel

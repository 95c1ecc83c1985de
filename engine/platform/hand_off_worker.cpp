/*
 * Runs one posted function at a time on a second thread while the poster does its own share. post
 * stores the function and context under mutex_ and bumps posted_. run spins for up to
 * kLookBeforeSleep waiting for posted_ to pass the count it last saw, and sleeps on wake_ only if
 * it still has not. After each piece, run stores that count in done_, which wait spins on. start
 * and stop bracket the thread; stopping_ lets a sleeping worker leave.
 */
#include "platform/hand_off_worker.h"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace varnel {
namespace {

constexpr auto kLookBeforeSleep = std::chrono::microseconds(100);

}  // namespace

bool HandOffWorker::start(const char* name, std::size_t stack_size) {
  if (running()) return true;
  {
    std::lock_guard lock(mutex_);
    // Cleared so that a worker stopped earlier can start again; otherwise the new thread would
    // return at its first sleep.
    stopping_ = false;
  }
  // What was posted before this start is done; the thread takes what comes
  // after, even a post that comes before the thread is up.
  const std::uint64_t seen = posted_.load(std::memory_order_acquire);
  Result<Thread> thread = Thread::start([this, name, seen] { run(name, seen); }, stack_size);
  if (!thread) return false;
  thread_ = std::move(*thread);
  return true;
}

void HandOffWorker::stop() {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void HandOffWorker::post(Work work, void* context) {
  bool sleeping;
  {
    std::lock_guard lock(mutex_);
    work_ = work;
    context_ = context;
    posted_.fetch_add(1, std::memory_order_release);
    sleeping = sleeping_;
  }
  // Only a sleeping worker needs the notify; a spinning one sees posted_ change on its own.
  if (sleeping) wake_.notify_one();
}

void HandOffWorker::wait() {
  const std::uint64_t target = posted_.load(std::memory_order_relaxed);
  while (done_.load(std::memory_order_acquire) != target) std::this_thread::yield();
}

void HandOffWorker::run(const char* name, std::uint64_t seen) {
  if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
    for (unsigned i = 1; posted_.load(std::memory_order_acquire) == seen; ++i) {
      // The clock is read only every 64th spin, to keep each look cheap.
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    Work work;
    void* context;
    {
      std::unique_lock lock(mutex_);
      while (posted_.load(std::memory_order_acquire) == seen && !stopping_) {
        sleeping_ = true;
        wake_.wait(lock);
        sleeping_ = false;
      }
      // Woken by stop with nothing new posted; a piece posted before stop is still run below.
      if (posted_.load(std::memory_order_acquire) == seen) return;  // stopping
      work = work_;
      context = context_;
      // posted_ is now one past the old seen; done_ later gets this same value, which is the
      // target wait compares with.
      seen = posted_.load(std::memory_order_acquire);
    }
    work(context);
    done_.store(seen, std::memory_order_release);
  }
}

}  // namespace varnel

// HandOffWorker: a second thread that runs one posted piece of work at a
// time beside its caller, who does its own share meanwhile and then waits
// for the worker's. The pieces of a busy path follow each other closely, so
// between them the worker looks for the next one for 100 us before it
// sleeps; an idle worker costs nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/thread.h"

namespace varnel {

class HandOffWorker {
 public:
  using Work = void (*)(void* context);

  HandOffWorker() = default;
  HandOffWorker(const HandOffWorker&) = delete;
  HandOffWorker& operator=(const HandOffWorker&) = delete;
  ~HandOffWorker() { stop(); }

  // Starts the thread (named `name` when not null); false, and nothing
  // running, when the system refuses it. True when it already runs.
  bool start(const char* name, std::size_t stack_size);
  // Ends the thread once the piece it runs is done; harmless when not running.
  void stop();
  bool running() const { return thread_.joinable(); }

  // Runs work(context) on the worker's thread. One piece at a time: the
  // next post comes after wait().
  void post(Work work, void* context);
  // Returns once the last posted piece is done. The piece is the caller's
  // own computation, which is about as long as its own share, so the wait
  // yields instead of sleeping.
  void wait();

 private:
  // Runs the pieces posted after the first `seen`.
  void run(const char* name, std::uint64_t seen);

  Thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Work work_ = nullptr;     // under mutex_
  void* context_ = nullptr;  // under mutex_
  // Pieces posted and pieces done; the worker runs while they differ.
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<std::uint64_t> done_{0};
  bool sleeping_ = false;  // under mutex_
  bool stopping_ = false;  // under mutex_
};

}  // namespace varnel

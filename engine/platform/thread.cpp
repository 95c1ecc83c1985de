/*
 * Starts threads with a chosen stack size and passes each body through a heap record that the new
 * thread takes over and frees when the body ends. Join, detach and the destructor act only while
 * joinable_ is set, and a move hands that flag to the new owner, so each thread is waited for or
 * detached once.
 */
#include "platform/thread.h"

#include <cerrno>
#include <memory>
#include <new>

namespace varnel {
namespace {

void* trampoline(void* arg) {
  // The record freed here is the one start releases only after pthread_create succeeds, so it is
  // freed exactly once.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread this object held before taking over the other's.
    join();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() { join(); }

Result<Thread> Thread::start(std::function<void()> body, std::size_t stack_size) {
  std::unique_ptr<std::function<void()>> record(new (std::nothrow) std::function<void()>());
  if (!record) return EngineError::OutOfMemory;
  try {
    *record = std::move(body);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return EngineError::Unexpected;
  // A refused stack size skips creation and is reported through the same rc as a failed
  // pthread_create.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  Thread thread;
  if (rc == 0) rc = pthread_create(&thread.handle_, &attr, trampoline, record.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc == ENOMEM ? EngineError::OutOfMemory : EngineError::Unexpected;
  record.release();  // owned by the new thread now
  thread.joinable_ = true;
  return thread;
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  if (pthread_equal(handle_, pthread_self())) {
    pthread_detach(handle_);
    return;
  }
  pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(handle_);
}

bool Thread::isCurrentThread() const { return joinable_ && pthread_equal(handle_, pthread_self()); }

}  // namespace varnel

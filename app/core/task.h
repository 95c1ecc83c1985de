#pragma once

// Asynchronous operations of the user-interface thread as C++20 coroutines.
//
// A `Task<T>` is a lazily started coroutine that yields one T; awaiting it
// runs it and resumes the awaiting coroutine when it is done. `startTask`
// runs a task detached and hands its value to a callback. `awaitCallback`
// bridges a callback-style operation (a network reply, a timer) into a
// coroutine. Everything resumes on the thread that delivers the callback;
// the application delivers every callback on the user-interface thread, so
// nothing here locks.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace app {

template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> handle) noexcept {
        if (auto next = handle.promise().continuation) return next;
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    // The application's operations report failures as values; an exception
    // escaping a coroutine is a programming error.
    void unhandled_exception() { std::terminate(); }
  };

  Task(Task&& other) noexcept : _handle(std::exchange(other._handle, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (_handle) _handle.destroy();
      _handle = std::exchange(other._handle, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (_handle) _handle.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    _handle.promise().continuation = awaiting;
    return _handle;
  }
  T await_resume() { return std::move(*_handle.promise().value); }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : _handle(handle) {}
  std::coroutine_handle<promise_type> _handle;
};

namespace detail {

struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

template <typename T, typename Done>
DetachedTask runDetached(Task<T> task, Done done) {
  T value = co_await std::move(task);
  done(std::move(value));
}

}  // namespace detail

// Runs `task` without an awaiting coroutine; `done` gets its value.
template <typename T, typename Done>
void startTask(Task<T> task, Done done) {
  detail::runDetached(std::move(task), std::move(done));
}
template <typename T>
void startTask(Task<T> task) {
  detail::runDetached(std::move(task), [](T) {});
}

// Awaits a callback-style operation: `start` receives a function to call
// once with the value. The value may be delivered at once, from inside
// `start`, or later from the event loop.
template <typename T>
class CallbackAwaiter {
 public:
  using Deliver = std::function<void(T)>;
  explicit CallbackAwaiter(std::function<void(Deliver)> start) : _start(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    // The state outlives this awaiter when the operation completes after the
    // coroutine was destroyed, so the callback never touches a dead frame.
    auto state = _state;
    state->handle = handle;
    _start([state](T value) {
      if (state->value) return;  // delivered twice: the first one counts
      state->value = std::move(value);
      if (state->suspended) {
        state->suspended = false;
        state->handle.resume();
      }
    });
    if (state->value) return false;  // completed synchronously: do not suspend
    state->suspended = true;
    return true;
  }
  T await_resume() { return std::move(*_state->value); }

 private:
  struct State {
    std::coroutine_handle<> handle;
    std::optional<T> value;
    bool suspended = false;
  };
  std::function<void(Deliver)> _start;
  std::shared_ptr<State> _state = std::make_shared<State>();
};

template <typename T>
CallbackAwaiter<T> awaitCallback(std::function<void(typename CallbackAwaiter<T>::Deliver)> start) {
  return CallbackAwaiter<T>(std::move(start));
}

}  // namespace app

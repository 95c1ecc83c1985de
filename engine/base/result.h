// Result<T>: a value or one EngineError. Errors are values in the engine;
// they become ApiResultCode only at the C boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/engine_error.h"

namespace varnel {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(EngineError error) : error_(error) {}   // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  EngineError error() const {
    assert(!ok());
    return error_;
  }
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::optional<T> value_;
  EngineError error_{};
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(EngineError error) : error_(error), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  EngineError error() const {
    assert(failed_);
    return error_;
  }

 private:
  EngineError error_{};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace varnel

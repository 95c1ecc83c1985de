#pragma once

// Outcome of a store operation: a value, or the error text that callers log
// or pass on. Stores report failures as values; nothing here throws.

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace app {

struct StoreError {
  QString message;
  // The store could not be reached now (a key file that cannot be opened, an
  // I/O error): nothing is known about its content, which must be left as
  // it is.
  bool unavailable = false;
};

template <typename T>
class StoreResult {
 public:
  StoreResult(T value) : _state(std::in_place_index<0>, std::move(value)) {}
  StoreResult(StoreError error) : _state(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return _state.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // Only for a result that is ok().
  const T& value() const& { return std::get<0>(_state); }
  T&& value() && { return std::get<0>(std::move(_state)); }
  // Empty for a result that is ok().
  QString error() const { return ok() ? QString() : std::get<1>(_state).message; }
  // See StoreError::unavailable; false for a result that is ok().
  bool unavailable() const { return !ok() && std::get<1>(_state).unavailable; }
  // The error, to pass on whole; only for a result that is not ok().
  const StoreError& failure() const { return std::get<1>(_state); }

 private:
  std::variant<T, StoreError> _state;
};

struct Done {};

// A result without a value.
class StoreStatus {
 public:
  StoreStatus() = default;
  StoreStatus(Done) {}
  StoreStatus(StoreError error) : _error(std::move(error)) {}

  bool ok() const noexcept { return !_error.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  QString error() const { return _error ? _error->message : QString(); }
  bool unavailable() const { return _error && _error->unavailable; }
  // The error, to pass on whole; only for a status that is not ok().
  const StoreError& failure() const { return *_error; }

 private:
  std::optional<StoreError> _error;
};

}  // namespace app

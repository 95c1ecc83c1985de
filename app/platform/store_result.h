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
};

template <typename T>
class StoreResult {
 public:
  StoreResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(StoreError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // Only for a result that is ok().
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // Empty for a result that is ok().
  QString error() const { return ok() ? QString() : std::get<1>(state_).message; }

 private:
  std::variant<T, StoreError> state_;
};

struct Done {};

// A result without a value.
class StoreStatus {
 public:
  StoreStatus() = default;
  StoreStatus(Done) {}
  StoreStatus(StoreError error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  QString error() const { return error_ ? error_->message : QString(); }

 private:
  std::optional<StoreError> error_;
};

}  // namespace app

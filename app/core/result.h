#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace app {

// The error a failed operation carries. The kinds are the failure families
// whose text forms other components match on, so `toString` is part of the
// contract, not a debugging aid.
class Exception {
 public:
  enum class Kind {
    plain,        // "Exception: " + message
    badState,     // "Bad state: " + message
    unsupported,  // "Unsupported operation: " + message
    timeout,      // "TimeoutException after " + waited + ": " + message
    format,       // "FormatException: " + message
    range,        // "RangeError: " + message
  };

  explicit Exception(QString message) : Exception(Kind::plain, std::move(message)) {}
  Exception(Kind kind, QString message) : _kind(kind), _message(std::move(message)) {}

  static Exception badState(QString message) { return {Kind::badState, std::move(message)}; }
  static Exception unsupported(QString message) { return {Kind::unsupported, std::move(message)}; }
  static Exception format(QString message) { return {Kind::format, std::move(message)}; }
  static Exception range(QString message) { return {Kind::range, std::move(message)}; }
  // A wait that gave up; the message is the fixed "Future not completed".
  static Exception timeout(std::chrono::microseconds waited);

  Kind kind() const { return _kind; }
  const QString& message() const { return _message; }
  QString toString() const;

  bool operator==(const Exception&) const = default;

 private:
  Kind _kind;
  QString _message;
  std::chrono::microseconds _waited{0};
};

// A waited duration as the timeout text shows it: hours, then zero-filled
// minutes, seconds and six fraction digits (0:00:30.000000).
QString formatWaitedDuration(std::chrono::microseconds waited);

template <typename T>
struct Success {
  T value;
};

struct Failure {
  Exception error;
};

// The outcome of a fallible operation: exactly one of `Success` or `Failure`.
template <typename T>
class Result {
 public:
  Result(Success<T> success) : _outcome(std::move(success)) {}
  Result(Failure failure) : _outcome(std::move(failure)) {}

  bool isSuccess() const { return std::holds_alternative<Success<T>>(_outcome); }
  bool isFailure() const { return !isSuccess(); }

  std::optional<T> valueOrNull() const {
    if (const auto* s = asSuccess()) return s->value;
    return std::nullopt;
  }
  std::optional<Exception> errorOrNull() const {
    if (const auto* f = asFailure()) return f->error;
    return std::nullopt;
  }

  // Type tests that also give access to the variant, null when it is the other.
  // They point into this result, so a temporary result has none: its
  // pointer would outlive it.
  const Success<T>* asSuccess() const& { return std::get_if<Success<T>>(&_outcome); }
  const Failure* asFailure() const& { return std::get_if<Failure>(&_outcome); }
  Success<T>* asSuccess() & { return std::get_if<Success<T>>(&_outcome); }
  const Success<T>* asSuccess() const&& = delete;
  const Failure* asFailure() const&& = delete;

 private:
  std::variant<Success<T>, Failure> _outcome;
};

// The result of an operation that yields nothing but can fail.
using VoidResult = Result<std::monostate>;
inline VoidResult succeeded() { return Success<std::monostate>{}; }

}  // namespace app

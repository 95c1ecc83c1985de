#pragma once

// Until the engine's error set is in the tree, the transport code names the
// few errors it needs here, with the same values; once api/engine_error.h
// exists this header only forwards to it.

#if __has_include("api/engine_error.h")
#include "api/engine_error.h"
#else
#include <cstdint>

namespace varnel {

enum class EngineError : std::uint16_t {
  ConnectionFailed = 4,
  Timeout = 10,
  ProtocolError = 12,
  InvalidConfiguration = 13,
  OutOfMemory = 15,
  WriteFailed = 63,
  EndOfStream = 65,
  BrokenPipe = 69,
  ConnectionResetByPeer = 70,
  ConnectionTimedOut = 71,
  WouldBlock = 74,
  HandshakeFailed = 140,
  BadCertificate = 148,
  TlsInitializationFailed = 150,
  ConnectionClosed = 151,
  ConnectionRefused = 152,
  NetworkUnreachable = 153,
  InvalidResponse = 157,
  InvalidHello = 176,
  ServerError = 178,
  TooManyElements = 179,
  StringTooLong = 180,
  InvalidStringLength = 181,
  UnexpectedEof = 182,
  InvalidElementType = 183,
  TooManyValues = 184,
  TypeMismatch = 185,
  DataTooLarge = 186,
  InvalidPack = 193,
};

}  // namespace varnel
#endif

#include <utility>
#include <variant>

namespace varnel {

// A value or the error that stopped it from being made.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(EngineError error) : state_(error) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  EngineError error() const { return ok() ? EngineError{} : std::get<EngineError>(state_); }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, EngineError> state_;
};

}  // namespace varnel

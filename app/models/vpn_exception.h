#pragma once

#include <QString>

#include <optional>

#include "models/enumerations.h"

namespace app {

// A failed connection as the service reports it to the screens.
class VpnException {
 public:
  // `advice` replaces the code's user action where the cause calls for
  // another one.
  explicit VpnException(VarnelError code, QString detail = {}, std::optional<QString> advice = std::nullopt)
      : _code(code), _detail(std::move(detail)), _advice(std::move(advice)) {}

  VarnelError code() const { return _code; }
  const QString& detail() const { return _detail; }
  QString message() const { return app::message(_code); }
  // The code's user action, or the advice given in its place.
  QString userAction() const { return _advice.value_or(app::userAction(_code)); }
  // The message, ": " and the detail when there is one, then a line feed and
  // the user action when there is one.
  QString toString() const;

  bool operator==(const VpnException&) const = default;

 private:
  VarnelError _code;
  QString _detail;
  std::optional<QString> _advice;
};

// A non-zero engine result as the engine binding raises it; handlers tell it
// apart from VpnException by type.
class NativeVpnException {
 public:
  explicit NativeVpnException(VarnelError code) : _code(code) {}

  VarnelError code() const { return _code; }
  // "VpnException: Authentication failed (authFailed)"
  QString toString() const;

  bool operator==(const NativeVpnException&) const = default;

 private:
  VarnelError _code;
};

}  // namespace app

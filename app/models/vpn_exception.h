#pragma once

#include <QString>

#include "models/enumerations.h"

namespace app {

// A failed connection as the service reports it to the screens.
class VpnException {
 public:
  explicit VpnException(VarnelError code, QString detail = {})
      : _code(code), _detail(std::move(detail)) {}

  VarnelError code() const { return _code; }
  const QString& detail() const { return _detail; }
  QString message() const { return app::message(_code); }
  // The message, ": " and the detail when there is one, then a line feed and
  // the user action when the code has one.
  QString toString() const;

  bool operator==(const VpnException&) const = default;

 private:
  VarnelError _code;
  QString _detail;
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

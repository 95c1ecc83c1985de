/*
 * Builds the display texts of both exception kinds: the service's message with optional detail and
 * user action, and the engine code's message with its value name.
 */
#include "models/vpn_exception.h"

namespace app {

QString VpnException::toString() const {
  QString text = message();
  if (!_detail.isEmpty()) text += QStringLiteral(": ") + _detail;
  const QString action = userAction();
  if (!action.isEmpty()) text += QLatin1Char('\n') + action;
  return text;
}

QString NativeVpnException::toString() const {
  return QStringLiteral("VpnException: ") + message(_code) + QStringLiteral(" (") +
         valueName(_code) + QLatin1Char(')');
}

}  // namespace app

/*
 * Renders an engine event as text from its type and state.
 */
#include "models/vpn_event.h"

namespace app {

QString VpnEvent::toString() const {
  return QStringLiteral("VpnEvent(") + textForm(type) + QStringLiteral(", ") + textForm(state) +
         QLatin1Char(')');
}

}  // namespace app

/*
 * Pure functions that turn a VpnState, a ConnectionQuality or an available width into what the
 * connection screen shows. They hold no state, so the view model and the tests call them directly
 * and in any order.
 */
#include "view_models/connection_view.h"

#include <algorithm>

namespace app {

bool isInProgress(VpnState state) { return isConnecting(state) || state == VpnState::reconnecting; }

RingKind ringKind(VpnState state) {
  switch (state) {
    case VpnState::connected: return RingKind::connected;
    case VpnState::errorState: return RingKind::error;
    case VpnState::disconnected: return RingKind::idle;
    // The default case covers the connecting states, reconnecting and disconnecting, so
    // disconnecting still gets the progress ring; ringPulses is what keeps it still.
    default: return RingKind::progress;
  }
}

bool ringPulses(VpnState state) { return isInProgress(state); }

ConnectionAction connectionAction(VpnState state, bool hasProfile, bool reconnectPending) {
  if (state == VpnState::connected) return ConnectionAction::disconnect;
  if (state == VpnState::disconnecting) return ConnectionAction::disconnecting;
  // This is checked after disconnecting, so a pending reconnect during the user's disconnect still
  // reads "disconnecting". An error state with nothing pending falls through to connect or
  // noProfile.
  if (isInProgress(state) || reconnectPending) return ConnectionAction::cancel;
  return hasProfile ? ConnectionAction::connect : ConnectionAction::noProfile;
}

// Example: width 1000 gives (1000 - 720) / 2 = 140. Width 760 gives exactly 20, and anything
// narrower stays at that floor.
double contentMargin(double width) { return std::max(20.0, (width - 720.0) / 2.0); }

int gridColumns(double width) { return width >= 300.0 ? 2 : 1; }

double gridTileWidth(double width) {
  const int columns = gridColumns(width);
  // One 8-pixel gap comes off for each extra column. Width 308 gives (308 - 8) / 2 = 150; below
  // 300 the single column takes the whole width.
  return (width - (columns - 1) * 8.0) / columns;
}

int qualityBars(ConnectionQuality quality) {
  switch (quality) {
    case ConnectionQuality::good: return 4;
    case ConnectionQuality::throttled: return 3;
    case ConnectionQuality::degraded: return 2;
  }
  // This is reached only for a value outside the three named ones, and it falls back to the
  // degraded count.
  return 2;
}

QString qualityText(ConnectionQuality quality) {
  switch (quality) {
    case ConnectionQuality::good: return QStringLiteral("Connection quality: good");
    case ConnectionQuality::throttled: return QStringLiteral("Connection may be throttled");
    case ConnectionQuality::degraded: return QStringLiteral("Connection degraded");
  }
  return {};
}

QString encryptionText(bool udpAcceleration) {
  return udpAcceleration ? QStringLiteral("TLS (UDP: server's choice)") : QStringLiteral("TLS");
}

QString orDash(const QString& value) { return value.isEmpty() ? QStringLiteral("\u2014") : value; }

}  // namespace app

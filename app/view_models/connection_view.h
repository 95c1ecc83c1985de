#pragma once

// Display decisions of the connection screen, from the session's state.

#include <QString>

#include "models/enumerations.h"

namespace app {

// The look of the status ring.
enum class RingKind { connected, error, idle, progress };
// What the action area offers.
enum class ConnectionAction { connect, noProfile, cancel, disconnecting, disconnect };

// In progress: one of the five connecting states, or reconnecting.
bool isInProgress(VpnState state);
RingKind ringKind(VpnState state);
// The ring pulses only while in progress; disconnecting stands still.
bool ringPulses(VpnState state);
// While an automatic reconnect waits for its turn the session shows as
// ended, yet the attempt is coming: the action is "cancel" then, so the user
// can call it off.
ConnectionAction connectionAction(VpnState state, bool hasProfile, bool reconnectPending = false);

// Side margin of the centred content column: (width - 720) / 2, at least 20.
double contentMargin(double width);
// Network-grid columns: two from 300 logical pixels of available width.
int gridColumns(double width);
double gridTileWidth(double width);

// The quality indicator: lit bars (of four) and its text.
int qualityBars(ConnectionQuality quality);
QString qualityText(ConnectionQuality quality);

// The session card's "Encryption" value: what is known of the session. The
// engine carries every session in TLS whatever the profile asks (it forces
// encryption on at each connect), and which cipher TLS chose it does not
// tell. With UDP acceleration asked for, packets may also go by the UDP fast
// path, which the server's answer seals or leaves plain.
QString encryptionText(bool udpAcceleration);

// "—" for an empty value.
QString orDash(const QString& value);

}  // namespace app

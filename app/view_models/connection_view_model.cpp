/*
 * Adapts a VpnPort and an optional StartupPort into string, number and flag properties for the
 * connection screen. Every getter reads the ports afresh on each call and hands the display
 * decisions to the free functions of connection_view. That is why one changed signal, forwarded
 * from both ports in the constructor, is enough to refresh all of them. A missing or deleted port
 * is tolerated: getters then answer as if disconnected, with zero stats and dashes. connectVpn and
 * disconnectVpn start asynchronous tasks on the port, and only a failed connect reports back,
 * through the message signal.
 */
#include "view_models/connection_view_model.h"

#include "view_models/connection_view.h"

namespace app {

// Takes both ports from ScreenServices::current() as they are when the model is built; later
// changes to the services are not followed.
ConnectionViewModel::ConnectionViewModel(QObject* parent)
    : ConnectionViewModel(ScreenServices::current().vpn, ScreenServices::current().startup, parent) {}

// Without a startup port, startupNotice always stays empty.
ConnectionViewModel::ConnectionViewModel(VpnPort* vpn, QObject* parent) : ConnectionViewModel(vpn, nullptr, parent) {}

ConnectionViewModel::ConnectionViewModel(VpnPort* vpn, StartupPort* startup, QObject* parent)
    : QObject(parent), _vpn(vpn), _startup(startup) {
  // Forwarding changed is what makes every NOTIFY changed property re-read; without it the screen
  // keeps stale values.
  if (_vpn) connect(_vpn, &VpnPort::changed, this, &ConnectionViewModel::changed);
  if (_startup) connect(_startup, &StartupPort::changed, this, &ConnectionViewModel::changed);
}

VpnState ConnectionViewModel::vpnState() const {
  return _vpn ? _vpn->state() : VpnState::disconnected;
}

ConnectionStats ConnectionViewModel::stats() const {
  return _vpn ? _vpn->stats() : ConnectionStats::zero();
}

bool ConnectionViewModel::otherDeviceEnded() const {
  // This is true only while disconnected, so a new connect attempt brings back the plain state
  // label even if the port still reports the old reason.
  return _vpn && vpnState() == VpnState::disconnected &&
         _vpn->disconnectReason() == DisconnectReason::otherDeviceConnected;
}

QString ConnectionViewModel::stateLabel() const {
  if (otherDeviceEnded()) return QStringLiteral("Disconnected (another device)");
  return label(vpnState());
}

QString ConnectionViewModel::ringKind() const {
  switch (app::ringKind(vpnState())) {
    case RingKind::connected: return QStringLiteral("connected");
    case RingKind::error: return QStringLiteral("error");
    case RingKind::idle: return QStringLiteral("idle");
    case RingKind::progress: return QStringLiteral("progress");
  }
  // Reached only for a value outside RingKind.
  return {};
}

bool ConnectionViewModel::pulsing() const { return ringPulses(vpnState()); }

QString ConnectionViewModel::action() const {
  // Any stored profile counts here; it does not need to be the active one.
  const bool hasProfile = _vpn && !_vpn->profiles().isEmpty();
  switch (connectionAction(vpnState(), hasProfile, _vpn && _vpn->reconnectPending())) {
    case ConnectionAction::connect: return QStringLiteral("connect");
    case ConnectionAction::noProfile: return QStringLiteral("noProfile");
    case ConnectionAction::cancel: return QStringLiteral("cancel");
    case ConnectionAction::disconnecting: return QStringLiteral("disconnecting");
    case ConnectionAction::disconnect: return QStringLiteral("disconnect");
  }
  return {};
}

QString ConnectionViewModel::reconnectStatus() const {
  if (!_vpn) return {};
  // The attempt that is coming.
  if (_vpn->reconnectPending() && vpnState() != VpnState::disconnecting && !isInProgress(vpnState())) {
    // The coming attempt is shown, hence the + 1. For example, attempt 2 of 10 pending after an
    // error reads "attempt 3/10".
    return QStringLiteral("Reconnecting\u2026 attempt %1/%2")
        .arg(_vpn->reconnectAttempt() + 1)
        .arg(_vpn->maxReconnectAttempts());
  }
  // During an attempt the count is shown as the port gives it. With none counted yet, or in a
  // connecting state with a retry pending, the line is empty.
  if (vpnState() != VpnState::reconnecting || _vpn->reconnectAttempt() < 1) return {};
  return QStringLiteral("Reconnecting\u2026 attempt %1/%2")
      .arg(_vpn->reconnectAttempt())
      .arg(_vpn->maxReconnectAttempts());
}

QString ConnectionViewModel::duration() const { return stats().formattedDuration(); }
QString ConnectionViewModel::upload() const { return stats().formattedBytesSent(); }
QString ConnectionViewModel::download() const { return stats().formattedBytesReceived(); }

ConnectionQuality ConnectionViewModel::connectionQuality() const {
  // Any state other than connected reads as degraded, so the indicator shows 2 bars.
  if (!_vpn || vpnState() != VpnState::connected) return ConnectionQuality::degraded;
  const int rtt = _vpn->lastRttMs();
  // The thresholds work like this: 699 ms is good, 700 is throttled, and 1500 or more is degraded.
  if (rtt < 700) return ConnectionQuality::good;
  if (rtt < 1500) return ConnectionQuality::throttled;
  return ConnectionQuality::degraded;
}

int ConnectionViewModel::qualityBars() const { return app::qualityBars(connectionQuality()); }
QString ConnectionViewModel::quality() const { return valueName(connectionQuality()); }
QString ConnectionViewModel::qualityText() const { return app::qualityText(connectionQuality()); }

QString ConnectionViewModel::server() const {
  const std::optional<VpnProfile> profile = _vpn ? _vpn->activeProfile() : std::nullopt;
  if (!profile) return orDash({});
  // The hostname wins over the address; with both empty, the value is a dash.
  return orDash(profile->hostname.isEmpty() ? profile->address : profile->hostname);
}

QString ConnectionViewModel::hub() const {
  const std::optional<VpnProfile> profile = _vpn ? _vpn->activeProfile() : std::nullopt;
  return orDash(profile ? profile->hub : QString());
}

QString ConnectionViewModel::vpnIp() const { return orDash(_vpn ? _vpn->assignedIp() : QString()); }
QString ConnectionViewModel::gateway() const { return orDash(_vpn ? _vpn->gatewayIp() : QString()); }
QString ConnectionViewModel::reconnects() const { return QString::number(stats().reconnectCount); }
QString ConnectionViewModel::encryption() const {
  const std::optional<VpnProfile> profile = _vpn ? _vpn->activeProfile() : std::nullopt;
  // With no port or no active profile, the text is plain "TLS".
  return encryptionText(profile && profile->udpAcceleration);
}

QString ConnectionViewModel::compression() const {
  const std::optional<VpnProfile> profile = _vpn ? _vpn->activeProfile() : std::nullopt;
  // With no active profile this reads "Off", and tunnelMode likewise reads "Split".
  return profile && profile->useCompression ? QStringLiteral("On") : QStringLiteral("Off");
}

QString ConnectionViewModel::tunnelMode() const {
  const std::optional<VpnProfile> profile = _vpn ? _vpn->activeProfile() : std::nullopt;
  return profile && profile->defaultRoute ? QStringLiteral("Full") : QStringLiteral("Split");
}

bool ConnectionViewModel::keychainUnavailable() const { return _vpn && _vpn->keychainUnavailable(); }
bool ConnectionViewModel::hasError() const { return _vpn && _vpn->errorMessage().has_value(); }
QString ConnectionViewModel::errorMessage() const {
  // This gives an empty string when there is no error, so hasError is the flag to test rather than
  // emptiness.
  return _vpn ? _vpn->errorMessage().value_or(QString()) : QString();
}

QString ConnectionViewModel::startupNotice() const {
  // Shown as long as the run reached no backend, also once a manual
  // configuration has been saved: its report and form stay a push away, so
  // a value typed wrong can be mended in the same run.
  if (!_startup || !_startup->lastRunFailed()) return {};
  // A configured service is checked first, so the "could not be reached" text wins over the
  // unusable flag.
  if (_startup->serviceConfigured()) return QStringLiteral("The KelvraVPN servers could not be reached at start-up.");
  return _startup->serviceConfigurationUnusable() ? QStringLiteral("The service configuration cannot be used.")
                                                  : QStringLiteral("No service configuration is present.");
}

void ConnectionViewModel::connectVpn() {
  if (!_vpn) return;
  // The task may finish after this model is deleted; the QPointer turns null then, and the
  // callback stops before emitting.
  QPointer<ConnectionViewModel> self(this);
  startTask(_vpn->connect(), [self](VoidResult result) {
    const Failure* failure = result.asFailure();
    if (!failure || !self) return;
    // A successful connect emits nothing. A failure shows for 4000 milliseconds.
    emit self->message(QStringLiteral("Connection failed: ") + failure->error.message(), 4000);
  });
}

void ConnectionViewModel::disconnectVpn() {
  if (!_vpn) return;
  // The result is ignored, so a failed disconnect is not reported here.
  startTask(_vpn->disconnect(), [](VoidResult) {});
}

// These are invokable wrappers so QML can use the layout rules with the width it has at hand.
double ConnectionViewModel::contentMargin(double width) const { return app::contentMargin(width); }
int ConnectionViewModel::gridColumns(double width) const { return app::gridColumns(width); }
double ConnectionViewModel::gridTileWidth(double width) const { return app::gridTileWidth(width); }

}  // namespace app

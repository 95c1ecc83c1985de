/*
 * Presents one VpnService to the screens: each getter forwards to the bound service, or returns a
 * fixed default while none is bound. The service's `changed` signal is relayed as this object's
 * `changed` through one stored connection, which setVpn replaces and dispose cuts. Quality and
 * reconnect text are derived by static functions, so they can be used on raw inputs. Commands run
 * as coroutine tasks that take the service into a local QPointer before awaiting.
 */
#include "view_models/vpn_view_model.h"

#include "services/vpn_service.h"

namespace app {

VpnViewModel::VpnViewModel(QObject* parent) : VpnPort(parent) {}

VpnViewModel::~VpnViewModel() { dispose(); }

void VpnViewModel::setVpn(VpnService* service) {
  // After dispose, rebinding is refused. Rebinding the same service is a no-op, so no second
  // connection is made and no extra `changed` is emitted.
  if (_disposed || service == _vpn) return;
  // The old listener is dropped first so the previous service's changes stop arriving.
  // Disconnecting a never-made connection does nothing.
  QObject::disconnect(_listener);
  _vpn = service;
  if (_vpn) _listener = QObject::connect(_vpn, &VpnService::changed, this, &VpnViewModel::_onVpnChange);
  // This is emitted even when the service becomes null, so screens re-read the unbound defaults.
  emit changed();
}

void VpnViewModel::_onVpnChange() {
  // This guard keeps dispose's rule that nobody is notified afterwards.
  if (!_disposed) emit changed();
}

void VpnViewModel::dispose() {
  if (_disposed) return;
  QObject::disconnect(_listener);
  // The flag also blocks later setVpn calls, so the model cannot be reattached.
  _disposed = true;
}

VpnState VpnViewModel::state() const { return _vpn ? _vpn->state() : VpnState::disconnected; }
DisconnectReason VpnViewModel::disconnectReason() const {
  return _vpn ? _vpn->disconnectReason() : DisconnectReason::unknown;
}
ConnectionStats VpnViewModel::stats() const { return _vpn ? _vpn->stats() : ConnectionStats::zero(); }
bool VpnViewModel::isConnected() const { return _vpn && state() == VpnState::connected; }
bool VpnViewModel::isConnecting() const { return _vpn && app::isConnecting(state()); }
bool VpnViewModel::isDisconnecting() const { return _vpn && state() == VpnState::disconnecting; }

QString VpnViewModel::stateLabel() const {
  if (!_vpn) return QStringLiteral("Disconnected");
  // The other-device reason overrides the generic label only in the disconnected state. Other
  // reasons fall through to label().
  if (state() == VpnState::disconnected && disconnectReason() == DisconnectReason::otherDeviceConnected) {
    return QStringLiteral("Disconnected (another device)");
  }
  return label(state());
}

int VpnViewModel::reconnectAttempt() const { return _vpn ? _vpn->reconnectAttempt() : 0; }
int VpnViewModel::maxReconnectAttempts() const { return _vpn ? _vpn->maxReconnectAttempts() : 10; }
bool VpnViewModel::reconnectPending() const { return _vpn && _vpn->reconnectPending(); }

std::optional<QString> VpnViewModel::reconnectStatusFor(VpnState state, int attempt, int maxAttempts) {
  // Example: reconnecting with attempt 3 of 10 gives "Reconnecting… attempt 3/10". Attempt 0, or
  // any other state, gives no text.
  if (state != VpnState::reconnecting || attempt < 1) return std::nullopt;
  return QStringLiteral("Reconnecting\u2026 attempt %1/%2").arg(attempt).arg(maxAttempts);
}

std::optional<QString> VpnViewModel::reconnectStatus() const {
  if (!_vpn) return std::nullopt;
  return reconnectStatusFor(state(), reconnectAttempt(), maxReconnectAttempts());
}

int VpnViewModel::lastRttMs() const { return _vpn ? _vpn->lastRttMs() : 0; }

ConnectionQuality VpnViewModel::qualityFor(VpnState state, int rtt) {
  // Any state but connected is degraded, whatever the RTT.
  if (state != VpnState::connected) return ConnectionQuality::degraded;
  // The bounds are exclusive: 699 is good, 700 and 1499 are throttled, and 1500 is degraded.
  if (rtt < 700) return ConnectionQuality::good;
  if (rtt < 1500) return ConnectionQuality::throttled;
  return ConnectionQuality::degraded;
}

// Unbound, the state reads disconnected, so quality is degraded.
ConnectionQuality VpnViewModel::connectionQuality() const { return qualityFor(state(), lastRttMs()); }

std::optional<QString> VpnViewModel::errorMessage() const {
  return _vpn ? _vpn->errorMessage() : std::nullopt;
}
bool VpnViewModel::keychainUnavailable() const { return _vpn && _vpn->keychainUnavailable(); }
QString VpnViewModel::assignedIp() const { return _vpn ? _vpn->assignedIp() : QString(); }
QString VpnViewModel::gatewayIp() const { return _vpn ? _vpn->gatewayIp() : QString(); }
std::optional<VpnProfile> VpnViewModel::activeProfile() const {
  return _vpn ? _vpn->activeProfile() : std::nullopt;
}
QList<VpnProfile> VpnViewModel::profiles() const { return _vpn ? _vpn->profiles() : QList<VpnProfile>{}; }
QList<ConnectionRecord> VpnViewModel::history() const {
  return _vpn ? _vpn->history() : QList<ConnectionRecord>{};
}
QList<LogEntry> VpnViewModel::log() const { return _vpn ? _vpn->log() : QList<LogEntry>{}; }
bool VpnViewModel::verboseLogging() const { return _vpn && _vpn->verboseLogging(); }
QString VpnViewModel::appVersion() const { return _vpn ? _vpn->appVersion() : QString(); }
QString VpnViewModel::libraryVersion() const { return _vpn ? _vpn->libraryVersion() : QString(); }

QVariant VpnViewModel::activeProfileValue() const {
  const auto profile = activeProfile();
  return profile ? QVariant::fromValue(*profile) : QVariant();
}

// Wraps each item for QML in list order. An empty list gives an empty QVariantList.
template <typename T>
static QVariantList toVariants(const QList<T>& items) {
  QVariantList out;
  out.reserve(items.size());
  for (const T& item : items) out.append(QVariant::fromValue(item));
  return out;
}

QVariantList VpnViewModel::profileValues() const { return toVariants(profiles()); }
QVariantList VpnViewModel::historyValues() const { return toVariants(history()); }
QVariantList VpnViewModel::logValues() const { return toVariants(log()); }

Task<VoidResult> VpnViewModel::connect() {
  QPointer<VpnService> vpn = _vpn;
  if (!vpn) co_return succeeded();
  const QList<VpnProfile> all = vpn->profiles();
  if (all.isEmpty()) co_return succeeded();
  // Only the first stored profile is tried; the others are ignored. The service pointer is not
  // touched after this await.
  const auto failure = co_await vpn->connectWith(all.first());
  if (!failure) co_return succeeded();
  // A plain Exception is passed through unchanged. Otherwise the variant must hold a VpnException,
  // whose text becomes a new Exception.
  if (const auto* refused = std::get_if<Exception>(&*failure)) co_return Failure{*refused};
  co_return Failure{Exception(std::get<VpnException>(*failure).toString())};
}

Task<VoidResult> VpnViewModel::disconnect() {
  QPointer<VpnService> vpn = _vpn;
  if (vpn) co_await vpn->disconnect();
  co_return succeeded();
}

VoidResult VpnViewModel::addProfile(const VpnProfile& profile) {
  return _vpn ? _vpn->addProfile(profile) : succeeded();
}
VoidResult VpnViewModel::updateProfile(const VpnProfile& profile) {
  return _vpn ? _vpn->updateProfile(profile) : succeeded();
}
VoidResult VpnViewModel::clearProfiles() { return _vpn ? _vpn->clearProfiles() : succeeded(); }
VoidResult VpnViewModel::clearHistory() { return _vpn ? _vpn->clearHistory() : succeeded(); }

void VpnViewModel::whenStored(QObject* context, std::function<void(const VoidResult&)> done) {
  if (_vpn) {
    _vpn->whenStored(context, std::move(done));
  } else {
    // The callback is queued on the context so it never runs inside the caller, matching the
    // service's later delivery.
    QMetaObject::invokeMethod(context, [done = std::move(done)] { done(succeeded()); }, Qt::QueuedConnection);
  }
}
void VpnViewModel::clearLog() {
  if (_vpn) _vpn->clearLog();
}
void VpnViewModel::setVerboseLogging(bool on) {
  if (_vpn) _vpn->setVerboseLogging(on);
}

void VpnViewModel::requestConnect() {
  // The callback can outlive this object, so emitting is skipped once it is gone.
  QPointer<VpnViewModel> self(this);
  startTask(connect(), [self](VoidResult result) {
    if (self && result.isFailure()) emit self->connectFailed(result.errorOrNull()->message());
  });
}

// The result is discarded, since disconnect() always reports success.
void VpnViewModel::requestDisconnect() { startTask(disconnect()); }

}  // namespace app

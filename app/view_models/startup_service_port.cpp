/*
 * Adapts the program's StartupService and VpnService to the StartupPort interface that the
 * start-up screen reads. Most queries pass straight to StartupService. The VPN's connection state
 * and its profile repository come from VpnService, and placing the account profile goes to the
 * callable given at construction. Both of StartupService's signals are relayed as the port's one
 * `changed` signal. The port holds both services by reference, so they must outlive it.
 */
#include "view_models/startup_service_port.h"

#include "services/provisioning_settings.h"
#include "services/startup_service.h"
#include "services/vpn_service.h"

namespace app {

StartupServicePort::StartupServicePort(StartupService& startup, VpnService& vpn, PlaceProfile placeProfile,
                                       QObject* parent)
    : StartupPort(parent), _startup(startup), _vpn(vpn), _placeProfile(std::move(placeProfile)) {
  // The general change and the diagnostics change both become the same `changed`, so a listener of
  // the port hears either one.
  connect(&_startup, &StartupService::changed, this, &StartupPort::changed);
  connect(&_startup, &StartupService::diagnosticsChanged, this, &StartupPort::changed);
}

StartupStage StartupServicePort::stage() const { return _startup.stage(); }
std::optional<QString> StartupServicePort::errorMessage() const { return _startup.errorMessage(); }
QStringList StartupServicePort::diagnostics() const { return _startup.diagnostics(); }
std::optional<ConnectionInfo> StartupServicePort::connectionInfo() const { return _startup.connectionInfo(); }
bool StartupServicePort::isExistingUser() const { return _startup.isExistingUser(); }

QString StartupServicePort::supportEmail() const {
  // current() can give no settings, and the null check covers that; the support address is then
  // the empty string.
  const std::shared_ptr<const ProvisioningSettings> settings = ProvisioningSettings::current();
  return settings ? settings->supportEmail : QString();
}

// The task is started and not awaited, so run returns before the provisioning run ends.
void StartupServicePort::run() { startTask(_startup.runAsync()); }

Task<bool> StartupServicePort::applyManualConfig(QString address, int port, QString username, QString password) {
  return _startup.applyManualConfigAsync(std::move(address), port, std::move(username), std::move(password));
}

void StartupServicePort::forwardConnectionInfoToVpn() {
  // The callback captures the VpnService pointer and not the port, so it depends only on the
  // VpnService outliving StartupService's hold on the callback.
  VpnService* vpn = &_vpn;
  _startup.setOnConnectionInfo([vpn](const ConnectionInfo& info, const std::optional<ConnectionInfo>& previous) {
    // Each new connection info starts a sync that is not awaited; the previous settings go with it
    // so the merge can tell what changed.
    startTask(vpn->syncFromConnectionInfo(info, previous));
  });
}

// Only the connected state counts; a connect still in progress or an error reports false.
bool StartupServicePort::vpnConnected() const { return _vpn.state() == VpnState::connected; }

void StartupServicePort::propagateResolvedAddress(const QString& address, const QString& hostname,
                                                  const QString& hub) {
  // A failed store only loses the address for the next start.
  (void)_vpn.repository().propagateResolvedAddress(address, hostname, hub);
}

// An empty PlaceProfile would throw std::bad_function_call here, so the program must pass a
// callable.
VoidResult StartupServicePort::placeAccountProfile(const ConnectionInfo& info) { return _placeProfile(info); }

}  // namespace app

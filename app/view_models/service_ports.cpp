/*
 * Adapters that present the start-up service, the credential store and the VPN service as the
 * account and start-up seams the screens use. StartupAccountPort forwards the start-up service's
 * changed signal, maps its backend outcomes to SignInOutcome and RefreshOutcome, and after an
 * accepted sign-in calls the injected PlaceProfile to put the account's profile first.
 * ServiceStartupPort shares ownership of the start-up service, merges three signals into its own
 * changed and mostly passes reads through. The free functions place the account's profile in the
 * repository; the service variant then stores the first profile once more through VpnService.
 */
#include "view_models/service_ports.h"

#include "services/credential_store.h"
#include "services/profile_repository.h"
#include "services/provisioning_settings.h"
#include "services/startup_service.h"
#include "services/vpn_service.h"
#include "view_models/credential_profile.h"

namespace app {

// Builds the new list from the repository's current profiles with placeCredentialProfile and
// replaces the whole list in one call; a failure from replaceProfiles is returned unchanged.
VoidResult placeAccountProfile(ProfileRepository& repository, const ConnectionInfo& info) {
  return repository.replaceProfiles(placeCredentialProfile(repository.profiles(), info).profiles);
}

StartupAccountPort::StartupAccountPort(StartupService& startup, CredentialStore& store,
                                       PlaceProfile placeProfile, QObject* parent)
    : AccountPort(parent), _startup(startup), _store(store), _placeProfile(std::move(placeProfile)) {
  // Every change the start-up service reports reaches the screens as this port's changed.
  QObject::connect(&_startup, &StartupService::changed, this, &AccountPort::changed);
}

std::optional<ConnectionInfo> StartupAccountPort::connectionInfo() const { return _startup.connectionInfo(); }

Task<SignInOutcome> StartupAccountPort::signIn(QString payload) {
  // The awaited flag is false when the payload was not kept; the service's last credential outcome
  // then tells whether a backend answered.
  const bool stored = co_await _startup.saveCredentialsFromQrAsync(std::move(payload));
  if (!stored) {
    // Only an unreachable backend maps to unreachable; any other outcome of a failed save is
    // reported as rejected.
    co_return _startup.lastCredentialOutcome() == StartupService::BackendOutcome::unreachable
        ? SignInOutcome::unreachable
        : SignInOutcome::rejected;
  }
  // The credentials are kept: the account's profile goes first with them,
  // so the next connect uses what was just accepted.
  if (const std::optional<ConnectionInfo> info = _startup.connectionInfo(); info && _placeProfile) {
    // Runs only when the service holds connection info and a placer was given; an empty
    // PlaceProfile skips placement entirely.
    const auto placed = _placeProfile(*info);
    if (const Failure* failure = placed.asFailure()) {
      // A placement failure is only logged: the sign-in is still reported as accepted, because the
      // save above already succeeded.
      qWarning("the account's profile could not be stored: %s", qPrintable(failure->error.message()));
    }
  }
  // Signals the screens directly after placement, besides any changed the start-up service
  // forwards.
  emit changed();
  co_return SignInOutcome::accepted;
}

Task<std::optional<QString>> StartupAccountPort::signupLink() { return _startup.fetchSignupLinkAsync(); }
Task<std::optional<QString>> StartupAccountPort::adminLink() { return _startup.getAdminLinkAsync(); }
Task<std::optional<QString>> StartupAccountPort::extendLink() { return _startup.getExtendLinkAsync(); }

Task<RefreshOutcome> StartupAccountPort::refresh() {
  // The refresh is awaited only for its effect; its outcome is read afterwards from
  // lastRefreshOutcome.
  co_await _startup.refreshConnectionInfoAsync();
  switch (_startup.lastRefreshOutcome()) {
    case StartupService::BackendOutcome::succeeded: co_return RefreshOutcome::refreshed;
    case StartupService::BackendOutcome::noAccount: co_return RefreshOutcome::noAccount;
    case StartupService::BackendOutcome::rejected: co_return RefreshOutcome::rejected;
    case StartupService::BackendOutcome::notStored: co_return RefreshOutcome::storeFailed;
    case StartupService::BackendOutcome::notConfigured: co_return RefreshOutcome::notConfigured;
    // Unreachable breaks out to the final co_return, which also covers any value the switch does
    // not name.
    case StartupService::BackendOutcome::unreachable: break;
  }
  co_return RefreshOutcome::unreachable;
}

VoidResult StartupAccountPort::clearCredentials() {
  // Clears through the credential store alone; a failed status becomes a Failure carrying its
  // error, and profiles are left as they are.
  if (const StoreStatus cleared = _store.clearAll(); !cleared) {
    return Failure{Exception(cleared.error())};
  }
  return succeeded();
}

void StartupAccountPort::reset() { _startup.reset(); }

VoidResult placeAccountProfileWithService(VpnService& vpn, const ConnectionInfo& info,
                                          const std::optional<VpnProfile>& edited) {
  ProfileRepository& repository = vpn.repository();
  // With `edited`, the manual form's profile is placed by placeEditedProfile; without it the path
  // is the same as placeAccountProfile.
  VoidResult placed = edited ? repository.replaceProfiles(placeEditedProfile(repository.profiles(), info, *edited).profiles)
                             : placeAccountProfile(repository, info);
  // On failure nothing is stored through the service, so its listeners hear nothing.
  if (placed.isFailure()) return placed;
  // Stores the first profile once more through the service, which tells the
  // screens that the list changed.
  return vpn.updateProfile(vpn.profiles().first());
}

ServiceStartupPort::ServiceStartupPort(std::shared_ptr<StartupService> startup, VpnService& vpn, QObject* parent)
    : StartupPort(parent), _keep(std::move(startup)), _startup(*_keep), _vpn(vpn) {
  // Three sources feed the one changed signal: the start-up state, its diagnostics, and the VPN
  // state that vpnConnected and storedProfile read.
  QObject::connect(&_startup, &StartupService::changed, this, &StartupPort::changed);
  QObject::connect(&_startup, &StartupService::diagnosticsChanged, this, &StartupPort::changed);
  QObject::connect(&_vpn, &VpnService::changed, this, &StartupPort::changed);
}

StartupStage ServiceStartupPort::stage() const { return _startup.stage(); }
std::optional<QString> ServiceStartupPort::errorMessage() const { return _startup.errorMessage(); }
QStringList ServiceStartupPort::diagnostics() const { return _startup.diagnostics(); }
std::optional<ConnectionInfo> ServiceStartupPort::connectionInfo() const { return _startup.connectionInfo(); }
bool ServiceStartupPort::isExistingUser() const { return _startup.isExistingUser(); }

QString ServiceStartupPort::supportEmail() const {
  const auto settings = ProvisioningSettings::current();
  // Without provisioning settings the address is empty; otherwise surrounding whitespace is
  // trimmed.
  return settings ? settings->supportEmail.trimmed() : QString();
}

bool ServiceStartupPort::serviceConfigured() const { return _startup.serviceConfigured(); }
bool ServiceStartupPort::serviceConfigurationUnusable() const { return _startup.serviceConfigurationUnusable(); }
bool ServiceStartupPort::lastRunFailed() const { return _startup.lastRunFailed(); }

void ServiceStartupPort::run() {
  // The completion callback ignores the result; capturing _keep holds the start-up service alive
  // until the run task finishes, even if this port is destroyed first.
  startTask(_startup.runAsync(), [keep = _keep](std::monostate) {});
}

// Installs an empty handler, so connection info the start-up service produces is no longer passed
// on; forwardConnectionInfoToVpn installs a forwarding one again.
void ServiceStartupPort::stopForwarding() { _startup.setOnConnectionInfo(StartupService::ConnectionInfoHandler{}); }

Task<bool> ServiceStartupPort::applyManualConfig(QString address, int port, QString username, QString password) {
  return _startup.applyManualConfigAsync(std::move(address), port, std::move(username), std::move(password));
}

void ServiceStartupPort::forwardConnectionInfoToVpn() {
  VpnService* vpn = &_vpn;
  // Captures a raw pointer to the VPN service, so stopForwarding has to run before that service
  // goes away; each new info starts a detached sync task given the previous info too.
  _startup.setOnConnectionInfo([vpn](const ConnectionInfo& info, const std::optional<ConnectionInfo>& previous) {
    startTask(vpn->syncFromConnectionInfo(info, previous));
  });
}

// Only the connected state counts; a session still connecting reports false.
bool ServiceStartupPort::vpnConnected() const { return _vpn.state() == VpnState::connected; }

std::optional<VpnProfile> ServiceStartupPort::storedProfile() const {
  const QList<VpnProfile> profiles = _vpn.profiles();
  // Copies the first profile, or nothing when the list is empty.
  return profiles.isEmpty() ? std::nullopt : std::optional<VpnProfile>(profiles.first());
}

void ServiceStartupPort::takeStoredAccount() { _startup.takeStoredAccount(); }

void ServiceStartupPort::propagateResolvedAddress(const QString& address, const QString& hostname,
                                                  const QString& hub) {
  const VoidResult stored = _vpn.repository().propagateResolvedAddress(address, hostname, hub);
  // A failure to store is logged and otherwise dropped; the caller learns nothing of it.
  if (const Failure* failure = stored.asFailure()) {
    qWarning("the resolved address could not be stored: %s", qPrintable(failure->error.message()));
  }
}

VoidResult ServiceStartupPort::placeAccountProfile(const ConnectionInfo& info,
                                                   const std::optional<VpnProfile>& edited) {
  return placeAccountProfileWithService(_vpn, info, edited);
}

}  // namespace app

#include "view_models/service_ports.h"

#include "services/credential_store.h"
#include "services/profile_repository.h"
#include "services/startup_service.h"
#include "view_models/credential_profile.h"

namespace app {

RepositoryVpnPort::RepositoryVpnPort(ProfileRepository& repository, QObject* parent)
    : VpnPort(parent), _repository(repository) {}

QString RepositoryVpnPort::noServiceText() {
  return QStringLiteral("The VPN service is not part of this build yet");
}

bool RepositoryVpnPort::keychainUnavailable() const { return _repository.keychainUnavailable(); }
QList<VpnProfile> RepositoryVpnPort::profiles() const { return _repository.profiles(); }
QList<ConnectionRecord> RepositoryVpnPort::history() const { return _repository.history(); }
QString RepositoryVpnPort::appVersion() const { return StartupService::kAppVersion.toString(); }
QString RepositoryVpnPort::libraryVersion() const { return _repository.libraryVersion(); }

Task<VoidResult> RepositoryVpnPort::connect() {
  co_return Failure{Exception::unsupported(noServiceText())};
}

Task<VoidResult> RepositoryVpnPort::disconnect() { co_return succeeded(); }

VoidResult RepositoryVpnPort::notifyAfter(VoidResult result) {
  emit changed();
  return result;
}

VoidResult RepositoryVpnPort::updateProfile(const VpnProfile& profile) {
  return notifyAfter(_repository.updateProfile(profile));
}

VoidResult RepositoryVpnPort::clearProfiles() { return notifyAfter(_repository.clearAll()); }
VoidResult RepositoryVpnPort::clearHistory() { return notifyAfter(_repository.clearHistory()); }

void RepositoryVpnPort::setVerboseLogging(bool on) {
  _verbose = on;
  emit changed();
}

VoidResult RepositoryVpnPort::placeAccountProfile(const ConnectionInfo& info) {
  return notifyAfter(_repository.replaceProfiles(placeCredentialProfile(_repository.profiles(), info).profiles));
}

StartupAccountPort::StartupAccountPort(StartupService& startup, CredentialStore& store,
                                       PlaceProfile placeProfile, QObject* parent)
    : AccountPort(parent), _startup(startup), _store(store), _placeProfile(std::move(placeProfile)) {
  QObject::connect(&_startup, &StartupService::changed, this, &AccountPort::changed);
}

std::optional<ConnectionInfo> StartupAccountPort::connectionInfo() const { return _startup.connectionInfo(); }

Task<SignInOutcome> StartupAccountPort::signIn(QString payload) {
  const bool stored = co_await _startup.saveCredentialsFromQrAsync(std::move(payload));
  if (!stored) {
    co_return _startup.lastCredentialOutcome() == StartupService::BackendOutcome::unreachable
        ? SignInOutcome::unreachable
        : SignInOutcome::rejected;
  }
  // The credentials are kept: the account's profile goes first with them,
  // so the next connect uses what was just accepted.
  if (const std::optional<ConnectionInfo> info = _startup.connectionInfo(); info && _placeProfile) {
    if (const Failure* failure = _placeProfile(*info).asFailure()) {
      qWarning("the account's profile could not be stored: %s", qPrintable(failure->error.message()));
    }
  }
  emit changed();
  co_return SignInOutcome::accepted;
}

Task<std::optional<QString>> StartupAccountPort::signupLink() { return _startup.fetchSignupLinkAsync(); }
Task<std::optional<QString>> StartupAccountPort::adminLink() { return _startup.getAdminLinkAsync(); }
Task<std::optional<QString>> StartupAccountPort::extendLink() { return _startup.getExtendLinkAsync(); }

Task<RefreshOutcome> StartupAccountPort::refresh() {
  co_await _startup.refreshConnectionInfoAsync();
  switch (_startup.lastRefreshOutcome()) {
    case StartupService::BackendOutcome::succeeded: co_return RefreshOutcome::refreshed;
    case StartupService::BackendOutcome::noAccount: co_return RefreshOutcome::noAccount;
    case StartupService::BackendOutcome::rejected: co_return RefreshOutcome::rejected;
    case StartupService::BackendOutcome::notStored: co_return RefreshOutcome::storeFailed;
    case StartupService::BackendOutcome::unreachable: break;
  }
  co_return RefreshOutcome::unreachable;
}

VoidResult StartupAccountPort::clearCredentials() {
  if (const StoreStatus cleared = _store.clearAll(); !cleared) {
    return Failure{Exception(cleared.error())};
  }
  return succeeded();
}

void StartupAccountPort::reset() { _startup.reset(); }

}  // namespace app

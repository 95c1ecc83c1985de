#include "view_models/service_ports.h"

#include "services/credential_store.h"
#include "services/profile_repository.h"
#include "services/startup_service.h"
#include "view_models/credential_profile.h"

namespace app {

VoidResult placeAccountProfile(ProfileRepository& repository, const ConnectionInfo& info) {
  return repository.replaceProfiles(placeCredentialProfile(repository.profiles(), info).profiles);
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

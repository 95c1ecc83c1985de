#include "view_models/program_services.h"

#include "platform/preference_store.h"
#include "services/credential_store.h"
#include "services/profile_repository.h"
#include "services/startup_service.h"
#include "view_models/service_ports.h"

namespace app {

ProgramServices::ProgramServices(PreferenceStore& preferences, CredentialStore& credentials)
    : _repository(std::make_unique<ProfileRepository>()),
      _startup(std::make_unique<StartupService>(StartupService::Dependencies{.store = &credentials})) {
  if (const Failure* failure = _repository->loadProfiles().asFailure()) {
    qWarning("the profiles could not be read: %s", qPrintable(failure->error.message()));
  }
  _repository->loadHistory();
  _vpn = std::make_unique<RepositoryVpnPort>(*_repository);
  _account = std::make_unique<StartupAccountPort>(
      *_startup, credentials, [vpn = _vpn.get()](const ConnectionInfo& info) { return vpn->placeAccountProfile(info); });
  ScreenServices& services = ScreenServices::current();
  services.vpn = _vpn.get();
  services.account = _account.get();
  services.preferences = &preferences;
}

ProgramServices::~ProgramServices() {
  ScreenServices& services = ScreenServices::current();
  if (services.vpn == _vpn.get()) services.vpn = nullptr;
  if (services.account == _account.get()) services.account = nullptr;
}

}  // namespace app

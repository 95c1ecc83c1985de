#include "view_models/program_services.h"

#include "platform/preference_store.h"
#include "services/credential_store.h"
#include "services/profile_repository.h"
#include "services/startup_service.h"
#include "ffi/native_vpn_client.h"
#include "services/vpn_service.h"
#include "view_models/service_ports.h"
#include "view_models/vpn_view_model.h"

namespace app {

ProgramServices::ProgramServices(PreferenceStore& preferences, CredentialStore& credentials)
    : _vpnService(std::make_unique<VpnService>(VpnService::Dependencies{.preferences = &preferences})),
      _startup(std::make_unique<StartupService>(StartupService::Dependencies{.store = &credentials})) {
  _vpn = std::make_unique<VpnViewModel>();
  _vpn->setVpn(_vpnService.get());
  // Loads the profiles and history, opens the log file, sets up the tray
  // and connects at launch when the preference asks for it.
  startTask(_vpnService->loadProfiles());
  _account = std::make_unique<StartupAccountPort>(
      *_startup, credentials, [vpn = _vpn.get()](const ConnectionInfo& info) { return vpn->placeAccountProfile(info); });
  ScreenServices& services = ScreenServices::current();
  services.vpn = _vpn.get();
  services.account = _account.get();
  services.preferences = &preferences;
}

ProfileRepository& ProgramServices::repository() { return _vpnService->repository(); }

ProgramServices::~ProgramServices() {
  ScreenServices& services = ScreenServices::current();
  if (services.vpn == _vpn.get()) services.vpn = nullptr;
  if (services.account == _account.get()) services.account = nullptr;
  _vpn->dispose();
  _vpnService->dispose();
  if (!NativeVpnClient::waitForReleases(std::chrono::seconds(10))) {
    qWarning("the engine did not finish the session's teardown within 10 s");
  }
}

}  // namespace app

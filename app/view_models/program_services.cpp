#include "view_models/program_services.h"

#include "core/task.h"
#include "ffi/native_vpn_client.h"
#include "platform/preference_store.h"
#include "platform/vpn_host_status.h"
#include "services/credential_store.h"
#include "services/startup_service.h"
#include "services/vpn_service.h"
#include "view_models/service_ports.h"
#include "view_models/vpn_view_model.h"

namespace app {

ProgramServices::ProgramServices(PreferenceStore& preferences, SecureStore& secrets, CredentialStore& credentials)
    : _vpn(std::make_unique<VpnService>(VpnService::Dependencies{.preferences = &preferences, .secrets = &secrets})),
      _vpnViewModel(std::make_unique<VpnViewModel>()),
      _startup(std::make_shared<StartupService>(StartupService::Dependencies{.store = &credentials})) {
  _vpnViewModel->setVpn(_vpn.get());
  // The program is the native host of its screens: its answer to the start's
  // status query is the platform's own.
  VpnPlatformChannel::instance().setSource(&vpnHostStatus);
  startTask(_vpn->loadProfiles());
  _startupPort = std::make_unique<ServiceStartupPort>(_startup, *_vpn);
  VpnService* vpn = _vpn.get();
  _account = std::make_unique<StartupAccountPort>(
      *_startup, credentials, [vpn](const ConnectionInfo& info) { return placeAccountProfileWithService(*vpn, info); });
  ScreenServices& services = ScreenServices::current();
  services.vpn = _vpnViewModel.get();
  services.account = _account.get();
  services.startup = _startupPort.get();
  services.preferences = &preferences;
}

ProgramServices::~ProgramServices() {
  ScreenServices& services = ScreenServices::current();
  if (services.vpn == _vpnViewModel.get()) services.vpn = nullptr;
  if (services.account == _account.get()) services.account = nullptr;
  if (services.startup == _startupPort.get()) services.startup = nullptr;
  _startupPort->stopForwarding();
  _startup->dispose();
  _vpnViewModel->dispose();
  _vpn->dispose();
  // A running session is asked to stop and torn down by the engine off this
  // thread; the program waits for it (bounded) so the host's routes are
  // restored before it ends.
  if (!NativeVpnClient::waitForReleases(std::chrono::seconds(10))) {
    qWarning("the engine did not finish the session's teardown within 10 s");
  }
}

}  // namespace app

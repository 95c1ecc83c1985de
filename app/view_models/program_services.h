#pragma once

// The services behind the screens for the running program: the VPN service
// with its view model, the start-up service and the start-up and account
// seams over them,
// made once and installed as ScreenServices::current() for the whole run.
// Its end waits, for a bounded time, until the engine has torn a running
// session down, so the host's routes are restored.

#include <QObject>

#include <memory>

namespace app {

class CredentialStore;
class PreferenceStore;
class SecureStore;
class ServiceStartupPort;
class StartupAccountPort;
class StartupService;
class VpnService;
class VpnViewModel;

class ProgramServices {
 public:
  // Over the stores given; `credentials` over the same two.
  ProgramServices(PreferenceStore& preferences, SecureStore& secrets, CredentialStore& credentials);
  ~ProgramServices();
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

  VpnService& vpn() { return *_vpn; }
  VpnViewModel& vpnViewModel() { return *_vpnViewModel; }
  StartupService& startup() { return *_startup; }

 private:
  std::unique_ptr<VpnService> _vpn;
  std::unique_ptr<VpnViewModel> _vpnViewModel;
  std::shared_ptr<StartupService> _startup;
  std::unique_ptr<ServiceStartupPort> _startupPort;
  std::unique_ptr<StartupAccountPort> _account;
};

}  // namespace app

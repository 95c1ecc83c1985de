#pragma once

// The services behind the screens for the running program: the VPN service
// (with the profile repository it owns), the start-up service and the seams
// over them, made once and installed as ScreenServices::current() for the
// whole run. Its end stops a running session and waits, for a bounded time,
// until the engine has torn it down, so the host's routes are restored.

#include <QObject>

#include <memory>

namespace app {

class CredentialStore;
class PreferenceStore;
class ProfileRepository;
class StartupAccountPort;
class StartupService;
class VpnService;
class VpnViewModel;

class ProgramServices {
 public:
  ProgramServices(PreferenceStore& preferences, CredentialStore& credentials);
  ~ProgramServices();
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

  ProfileRepository& repository();
  StartupService& startup() { return *_startup; }
  VpnService& vpnService() { return *_vpnService; }

 private:
  std::unique_ptr<VpnService> _vpnService;
  std::unique_ptr<StartupService> _startup;
  std::unique_ptr<VpnViewModel> _vpn;
  std::unique_ptr<StartupAccountPort> _account;
};

}  // namespace app

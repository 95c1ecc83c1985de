#pragma once

// The services behind the screens for the running program: the profile
// repository, the start-up service and the seams over them, made once and
// installed as ScreenServices::current() for the whole run.

#include <QObject>

#include <memory>

namespace app {

class CredentialStore;
class PreferenceStore;
class ProfileRepository;
class RepositoryVpnPort;
class StartupAccountPort;
class StartupService;

class ProgramServices {
 public:
  ProgramServices(PreferenceStore& preferences, CredentialStore& credentials);
  ~ProgramServices();
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

  ProfileRepository& repository() { return *_repository; }
  StartupService& startup() { return *_startup; }

 private:
  std::unique_ptr<ProfileRepository> _repository;
  std::unique_ptr<StartupService> _startup;
  std::unique_ptr<RepositoryVpnPort> _vpn;
  std::unique_ptr<StartupAccountPort> _account;
};

}  // namespace app

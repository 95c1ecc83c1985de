#pragma once

// The account seam of the screens over the program's start-up service and
// credential store (the VPN seam is the VPN view model itself).

#include <functional>

#include "view_models/screen_ports.h"

namespace app {

class CredentialStore;
class ProfileRepository;
class StartupService;

// Puts the account's profile first in the repository: an existing profile of
// the same address and hub takes the account's credentials and moves to the
// front, otherwise a new one stands in front.
VoidResult placeAccountProfile(ProfileRepository& repository, const ConnectionInfo& info);

class StartupAccountPort : public AccountPort {
  Q_OBJECT

 public:
  // Puts the account's profile first in the profile list.
  using PlaceProfile = std::function<VoidResult(const ConnectionInfo&)>;

  StartupAccountPort(StartupService& startup, CredentialStore& store, PlaceProfile placeProfile,
                     QObject* parent = nullptr);

  std::optional<ConnectionInfo> connectionInfo() const override;
  Task<SignInOutcome> signIn(QString payload) override;
  Task<std::optional<QString>> signupLink() override;
  Task<std::optional<QString>> adminLink() override;
  Task<std::optional<QString>> extendLink() override;
  Task<RefreshOutcome> refresh() override;
  VoidResult clearCredentials() override;
  void reset() override;

 private:
  StartupService& _startup;
  CredentialStore& _store;
  PlaceProfile _placeProfile;
};

}  // namespace app

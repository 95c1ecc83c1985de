#pragma once

// The account and start-up seams of the screens over the program's start-up
// service, credential store and VPN service (the VPN seam is the VPN view
// model itself).

#include <functional>
#include <memory>

#include "view_models/screen_ports.h"
#include "view_models/startup_port.h"

namespace app {

class CredentialStore;
class ProfileRepository;
class StartupService;
class VpnService;

// Puts the account's profile first in the repository: an existing profile of
// the same address and hub takes the account's credentials and moves to the
// front, otherwise a new one stands in front.
VoidResult placeAccountProfile(ProfileRepository& repository, const ConnectionInfo& info);
// The same through the VPN service, whose listeners hear of the change;
// with `edited`, the profile the manual form opened with, placed as
// placeEditedProfile places it.
VoidResult placeAccountProfileWithService(VpnService& vpn, const ConnectionInfo& info,
                                          const std::optional<VpnProfile>& edited = std::nullopt);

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

class ServiceStartupPort : public StartupPort {
  Q_OBJECT

 public:
  // A provisioning run keeps `startup` alive until it ends, so that a run
  // still waiting for the network never resumes into a freed service.
  ServiceStartupPort(std::shared_ptr<StartupService> startup, VpnService& vpn, QObject* parent = nullptr);

  StartupStage stage() const override;
  std::optional<QString> errorMessage() const override;
  QStringList diagnostics() const override;
  std::optional<ConnectionInfo> connectionInfo() const override;
  bool isExistingUser() const override;
  QString supportEmail() const override;
  bool serviceConfigured() const override;
  bool serviceConfigurationUnusable() const override;
  bool lastRunFailed() const override;
  void run() override;
  Task<bool> applyManualConfig(QString address, int port, QString username, QString password) override;
  void forwardConnectionInfoToVpn() override;
  bool vpnConnected() const override;
  std::optional<VpnProfile> storedProfile() const override;
  void takeStoredAccount() override;
  void propagateResolvedAddress(const QString& address, const QString& hostname, const QString& hub) override;
  VoidResult placeAccountProfile(const ConnectionInfo& info, const std::optional<VpnProfile>& edited) override;

  // No more settings to the VPN service, which may be going away.
  void stopForwarding();

 private:
  std::shared_ptr<StartupService> _keep;
  StartupService& _startup;
  VpnService& _vpn;
};

}  // namespace app

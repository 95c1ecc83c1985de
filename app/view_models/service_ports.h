#pragma once

// The screens' seams over the program's own services: the account over the
// start-up service and the credential store, and the profiles and history
// over the profile repository. The repository's port reports no session of
// its own: it stands until the VPN service fills the session side.

#include <functional>

#include "view_models/screen_ports.h"

namespace app {

class CredentialStore;
class ProfileRepository;
class StartupService;

class RepositoryVpnPort : public VpnPort {
  Q_OBJECT

 public:
  explicit RepositoryVpnPort(ProfileRepository& repository, QObject* parent = nullptr);

  static QString noServiceText();

  VpnState state() const override { return VpnState::disconnected; }
  DisconnectReason disconnectReason() const override { return DisconnectReason::unknown; }
  ConnectionStats stats() const override { return ConnectionStats::zero(); }
  int reconnectAttempt() const override { return 0; }
  int maxReconnectAttempts() const override { return 10; }
  int lastRttMs() const override { return 0; }
  std::optional<QString> errorMessage() const override { return std::nullopt; }
  bool keychainUnavailable() const override;
  QString assignedIp() const override { return {}; }
  QString gatewayIp() const override { return {}; }
  std::optional<VpnProfile> activeProfile() const override { return std::nullopt; }
  QList<VpnProfile> profiles() const override;
  QList<ConnectionRecord> history() const override;
  QList<LogEntry> log() const override { return {}; }
  bool verboseLogging() const override { return _verbose; }
  QString appVersion() const override;
  QString libraryVersion() const override;

  Task<VoidResult> connect() override;
  Task<VoidResult> disconnect() override;
  VoidResult updateProfile(const VpnProfile& profile) override;
  VoidResult clearProfiles() override;
  VoidResult clearHistory() override;
  void clearLog() override {}
  void setVerboseLogging(bool on) override;

  // Puts the account's profile first: an existing profile of the same
  // address and hub takes the account's credentials and moves to the front,
  // otherwise a new one stands in front.
  VoidResult placeAccountProfile(const ConnectionInfo& info);

 private:
  VoidResult notifyAfter(VoidResult result);

  ProfileRepository& _repository;
  bool _verbose = false;
};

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

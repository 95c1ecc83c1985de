/*
 * Declares the StartupPort that binds the start-up screen to the program's real services. It keeps
 * them by reference and hands profile placement to a callable, which lets the caller decide how
 * the account profile enters the repository.
 */
#pragma once

// The start-up screen's port over the program's StartupService and
// VpnService.

#include <functional>

#include "view_models/startup_port.h"

namespace app {

class StartupService;
class VpnService;

class StartupServicePort : public StartupPort {
  Q_OBJECT

 public:
  using PlaceProfile = std::function<VoidResult(const ConnectionInfo&)>;

  StartupServicePort(StartupService& startup, VpnService& vpn, PlaceProfile placeProfile,
                     QObject* parent = nullptr);

  StartupStage stage() const override;
  std::optional<QString> errorMessage() const override;
  QStringList diagnostics() const override;
  std::optional<ConnectionInfo> connectionInfo() const override;
  bool isExistingUser() const override;
  QString supportEmail() const override;
  void run() override;
  Task<bool> applyManualConfig(QString address, int port, QString username, QString password) override;
  void forwardConnectionInfoToVpn() override;
  bool vpnConnected() const override;
  void propagateResolvedAddress(const QString& address, const QString& hostname,
                                const QString& hub) override;
  VoidResult placeAccountProfile(const ConnectionInfo& info) override;

 private:
  // Not owned: the services must outlive the port, and so must the callback it installs on
  // StartupService.
  StartupService& _startup;
  VpnService& _vpn;
  PlaceProfile _placeProfile;
};

}  // namespace app

#pragma once

// The seam between the start-up screen and the services behind it: the
// provisioning run of `StartupService` and the few things of `VpnService`
// that the screen needs. The program binds it to the two services; tests to
// a fake. It notifies `changed` whenever what it reports may have changed.

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/result.h"
#include "core/task.h"
#include "models/connection_info.h"
#include "models/enumerations.h"
#include "models/vpn_profile.h"

namespace app {

class StartupPort : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual StartupStage stage() const = 0;
  virtual std::optional<QString> errorMessage() const = 0;
  virtual QStringList diagnostics() const = 0;
  virtual std::optional<ConnectionInfo> connectionInfo() const = 0;
  virtual bool isExistingUser() const = 0;
  virtual QString supportEmail() const = 0;
  // False without the deployment's settings: no backend can be looked for.
  virtual bool serviceConfigured() const = 0;
  // Without them because their file is there but cannot be used.
  virtual bool serviceConfigurationUnusable() const = 0;
  // The latest start-up run reached no backend (StartupService::lastRunFailed).
  virtual bool lastRunFailed() const = 0;

  // Starts the provisioning run; its progress arrives through `changed`.
  virtual void run() = 0;
  // Stores a manual server configuration; true on success.
  virtual Task<bool> applyManualConfig(QString address, int port, QString username,
                                       QString password) = 0;
  // From now on, new connection settings (with the ones stored before) go
  // to the VPN service's settings merge.
  virtual void forwardConnectionInfoToVpn() = 0;

  // Whether a VPN session is connected.
  virtual bool vpnConnected() const = 0;
  // The first stored profile, the one Connect uses; none without profiles.
  virtual std::optional<VpnProfile> storedProfile() const = 0;
  // The account as stored, when no run loaded it (see
  // StartupService::takeStoredAccount).
  virtual void takeStoredAccount() = 0;
  // Gives the profiles of this server the resolved address; not awaited.
  virtual void propagateResolvedAddress(const QString& address, const QString& hostname,
                                        const QString& hub) = 0;
  // Puts the profile of these connection settings first in the profile
  // list (a profile of the same server is replaced in place); `edited` is
  // the profile the manual form opened with, which the form saves over
  // while the server typed is still its own (placeEditedProfile).
  virtual VoidResult placeAccountProfile(const ConnectionInfo& info, const std::optional<VpnProfile>& edited) = 0;

 signals:
  void changed();
};

}  // namespace app

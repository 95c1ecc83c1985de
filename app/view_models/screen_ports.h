#pragma once

// The seams between the screens' view models and the long-lived services:
// what the screens read of the VPN session and of the signed-in account, and
// the commands they give. The program binds them to `VpnService` and
// `StartupService`; tests bind them to fakes. Both notify `changed` whenever
// anything they report may have changed.

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

#include "core/result.h"
#include "core/task.h"
#include "models/connection_info.h"
#include "models/connection_record.h"
#include "models/connection_stats.h"
#include "models/enumerations.h"
#include "models/log_entry.h"
#include "models/vpn_profile.h"

namespace app {

class PreferenceStore;
class StartupPort;

class VpnPort : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual VpnState state() const = 0;
  virtual DisconnectReason disconnectReason() const = 0;
  virtual ConnectionStats stats() const = 0;
  virtual int reconnectAttempt() const = 0;
  virtual int maxReconnectAttempts() const = 0;
  // An automatic reconnect is scheduled and has not started yet (the
  // session shows as ended meanwhile).
  virtual bool reconnectPending() const = 0;
  // Milliseconds between the last two statistics ticks.
  virtual int lastRttMs() const = 0;
  virtual std::optional<QString> errorMessage() const = 0;
  virtual bool keychainUnavailable() const = 0;
  virtual QString assignedIp() const = 0;
  virtual QString gatewayIp() const = 0;
  virtual std::optional<VpnProfile> activeProfile() const = 0;
  virtual QList<VpnProfile> profiles() const = 0;
  // Newest first.
  virtual QList<ConnectionRecord> history() const = 0;
  // Oldest first.
  virtual QList<LogEntry> log() const = 0;
  virtual bool verboseLogging() const = 0;
  virtual QString appVersion() const = 0;
  virtual QString libraryVersion() const = 0;

  // Connects the first profile; completes when the session is up or the
  // attempt failed, the failure carrying the text to show.
  virtual Task<VoidResult> connect() = 0;
  virtual Task<VoidResult> disconnect() = 0;
  // Replaces the first profile and stores the list.
  virtual VoidResult updateProfile(const VpnProfile& profile) = 0;
  // Deletes every profile and its secrets.
  virtual VoidResult clearProfiles() = 0;
  virtual VoidResult clearHistory() = 0;
  virtual void clearLog() = 0;
  // For this run only; the preference is the settings screen's.
  virtual void setVerboseLogging(bool on) = 0;

 signals:
  void changed();
};

// How a credential payload fared with the backend.
enum class SignInOutcome {
  accepted,
  // The backend answered and refused the payload.
  rejected,
  // No backend could be asked (none found yet, or it did not answer).
  unreachable,
};

// How a refresh of the account's connection settings fared.
enum class RefreshOutcome {
  refreshed,
  noAccount,
  unreachable,
  // The backend answered and did not take the stored credentials.
  rejected,
  storeFailed,
  // Nothing was asked: without a usable service configuration there is no
  // backend to refresh from.
  notConfigured,
};

class AccountPort : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual std::optional<ConnectionInfo> connectionInfo() const = 0;

  // Validates the payload with the backend; once it is accepted, stores the
  // payload and the account's connection settings and puts the account's
  // profile first in the profile list, in one step, so no path can keep
  // credentials without their profile or the reverse.
  virtual Task<SignInOutcome> signIn(QString payload) = 0;
  virtual Task<std::optional<QString>> signupLink() = 0;
  virtual Task<std::optional<QString>> adminLink() = 0;
  virtual Task<std::optional<QString>> extendLink() = 0;
  virtual Task<RefreshOutcome> refresh() = 0;
  // Removes the stored payload, connection settings and provisioning entries.
  virtual VoidResult clearCredentials() = 0;
  // Back to the beginning: no account, not an existing user.
  virtual void reset() = 0;

 signals:
  void changed();
};

// The services the screens' view models are created over. The program sets
// them once at start-up, tests before they load a screen; a view model made
// while one is missing shows its empty state.
struct ScreenServices {
  VpnPort* vpn = nullptr;
  AccountPort* account = nullptr;
  PreferenceStore* preferences = nullptr;
  // Where log exports go; the user's Documents folder when empty.
  QString documentsFolder;
  // The start-up screen's services.
  StartupPort* startup = nullptr;

  static ScreenServices& current();
};

}  // namespace app

#pragma once

// The application's one long-lived session service. It owns the profile
// repository and the connector and is the only object that starts and stops
// VPN sessions. It keeps the session's state, statistics, addresses and
// error text for the screens, retries a failed connect on a timer, keeps the
// in-app log (with its copy in varnel_vpn.log) and the session snapshot,
// records each finished session in the history, keeps the tray in step,
// runs the tray's actions, merges the account's server settings into the
// first profile, and at start-up either takes note of a session the host
// still reports or connects automatically.
//
// Everything runs on the user-interface thread; waits are timers and
// signals. `changed` tells listeners that anything may have changed.

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPair>
#include <QVariant>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/completion.h"
#include "core/result.h"
#include "core/task.h"
#include "models/connection_info.h"
#include "models/connection_record.h"
#include "models/connection_stats.h"
#include "models/enumerations.h"
#include "models/log_entry.h"
#include "models/vpn_exception.h"
#include "models/vpn_profile.h"
#include "services/profile_repository.h"
#include "services/tray_service.h"
#include "services/vpn_connector.h"

namespace app {

class PreferenceStore;
class SecureStore;

// The session status the native host reports on com.kelvravpn.vpn/vpn.
enum class VpnPlatformStatus { disconnected, connecting, connected, disconnecting, error };

// Asks the native host for its session status through the source
// installed: the program's services install the platform's answer
// (platform/vpn_host_status.h), tests their own. Without a source the query
// fails, as it does where no host serves the channel.
class VpnPlatformChannel {
 public:
  using Source = std::function<Result<QString>()>;
  static VpnPlatformChannel& instance();

  // The answer matched against the status names; an empty or unknown answer
  // is `disconnected`. A host that does not serve the channel fails.
  Task<Result<VpnPlatformStatus>> getStatus();
  void setSource(Source source) { _source = std::move(source); }

 private:
  Source _source;
};

// The clock and the one-shot timers of the service; tests put a manual one
// in its place to drive the reconnect back-off.
class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual QDateTime now() const { return QDateTime::currentDateTime(); }
  // Runs `fire` once after `delay`; the returned function cancels it.
  virtual std::function<void()> startTimer(std::chrono::milliseconds delay, std::function<void()> fire);
};

class VpnService : public QObject {
  Q_OBJECT

 public:
  // A sink of the leveled logger named "VpnService". The logger's records
  // (the engine's lines, the connector's, the repository's, and every line
  // of the in-app log) go to the console at the logger's level, to this
  // sink when one is given, and while Verbose Logging is on to the in-app
  // log and its file as well.
  using Logger = std::function<void(LogLevel level, const QString& message)>;

  static constexpr int kMaxReconnectAttempts = 10;
  static constexpr int kLogLimit = 500;
  static inline const QString kAppVersion = QStringLiteral("1.3.3");
  static constexpr std::chrono::milliseconds kPersistenceInterval{2000};
  static constexpr std::chrono::milliseconds kLogNotifyDelay{100};
  // How long quitting from the tray waits for the disconnect.
  static constexpr std::chrono::milliseconds kQuitDisconnectWait{12000};
  // A session lost after it was up this long begins a new series of
  // retries; one lost sooner goes on with the series that brought it up.
  static constexpr std::chrono::milliseconds kHeldSession{60000};

  struct Dependencies {
    PreferenceStore* preferences = nullptr;  // the process-wide one when null
    SecureStore* secrets = nullptr;          // the process-wide one when null
    // Makes the connector; VpnConnector::create over the engine when empty.
    std::function<std::unique_ptr<VpnConnector>(VpnConnector::Logger)> makeConnector;
    std::shared_ptr<ServiceClock> clock;     // the system's when null
    QString documentsFolder;                 // documentsFolder() when empty
    Logger logger;                           // a further sink of the leveled logger
    std::function<std::optional<QString>()> libraryVersion;  // getLibraryVersion when empty
  };

  explicit VpnService(QObject* parent = nullptr);
  explicit VpnService(Dependencies dependencies, QObject* parent = nullptr);
  ~VpnService() override;

  // Start-up; runs once, before any connect.
  Task<bool> loadProfiles();
  // A connect's failure: the state error of a refused connect ("Already
  // active. Disconnect first."), or the classified VpnException.
  using ConnectError = std::variant<Exception, VpnException>;
  static QString errorText(const ConnectError& error) {
    return std::visit([](const auto& e) { return e.toString(); }, error);
  }
  // One connect of `profile`, the user's own: it cancels a pending automatic
  // retry and begins a new series of them. It waits for the clean-up of a
  // failed connect still under way, so one connect runs at a time. A connect
  // that the user's disconnect cancels ends without error.
  Task<std::optional<ConnectError>> connectWith(VpnProfile profile);
  // The user's disconnect.
  Task<bool> disconnect();
  // Ends the program as the tray's "Quit" does: the user's disconnect
  // (whatever the state), waited for at most kQuitDisconnectWait, then
  // WindowService::quit(). The system's requests to end the program come
  // here too; once it has begun, a later call changes nothing.
  void quit();
  VoidResult addProfile(const VpnProfile& profile);
  VoidResult updateProfile(const VpnProfile& profile);
  VoidResult clearProfiles();
  VoidResult clearHistory();
  // Merges the account's server settings into the first profile.
  Task<VoidResult> syncFromConnectionInfo(ConnectionInfo info, std::optional<ConnectionInfo> previous);
  void setVerboseLogging(bool on);
  void clearLog();
  // Ends the service: timers stopped, the session asked to stop, the log
  // file closed; nobody is notified afterwards.
  void dispose();

  QList<VpnProfile> profiles() const { return _repository.profiles(); }
  QList<ConnectionRecord> history() const { return _repository.history(); }
  QList<LogEntry> log() const { return _log; }
  bool isActive() const { return app::isActive(_state); }
  bool keychainUnavailable() const { return _repository.keychainUnavailable(); }
  QString appVersion() const { return kAppVersion; }
  QString libraryVersion() const { return _repository.libraryVersion(); }

  VpnState state() const { return _state; }
  const ConnectionStats& stats() const { return _stats; }
  const std::optional<VpnProfile>& activeProfile() const { return _activeProfile; }
  const std::optional<QString>& errorMessage() const { return _errorMessage; }
  DisconnectReason disconnectReason() const { return _disconnectReason; }
  const QString& assignedIp() const { return _assignedIp; }
  const QString& gatewayIp() const { return _gatewayIp; }
  bool reattaching() const { return _reattaching; }
  int reconnectAttempt() const { return _reconnectAttempt; }
  int maxReconnectAttempts() const { return kMaxReconnectAttempts; }
  bool reconnectPending() const { return static_cast<bool>(_cancelReconnect); }
  int lastRttMs() const { return _lastRttMs; }
  bool verboseLogging() const { return _verboseLogging; }
  const std::optional<QDateTime>& connectedAt() const { return _connectedAt; }
  ProfileRepository& repository() { return _repository; }

  // The home frame's hook for the tray's settings action (tab index).
  std::function<void(int)> onTrayNavigate;

  // The classifier of connect failures: what the engine said of the
  // failure (its error-level lines, the last of which is its reason, and its
  // result code when it gave one) first, then the rules on the error's text.
  static VpnException _classifyError(const QString& errorText, std::optional<VarnelError> engineCode = {},
                                     const QStringList& engineLines = {});
  // The engine's line says that the server's certificate was refused (not
  // trusted, expired, issued for another name).
  static bool _untrustedCertificate(const QString& engineLine);
  // What the server said when it refused the login (its code, and its own
  // words when it gave any), from the engine's lines; none when the login
  // was not refused by the server.
  static std::optional<QString> _loginRefusal(const QStringList& engineLines);
  // The engine's lines name a failure that trying again cannot mend.
  static bool _retryChangesNothing(const QStringList& engineLines);
  static std::chrono::milliseconds _reconnectBackoffDelay(int attempt);

  // The twelve server-pushed settings under their keys, in order.
  using Projection = QList<QPair<QString, QVariant>>;
  static Projection _projection(const ConnectionInfo& info);
  static Projection _profileProjection(const VpnProfile& profile);
  static bool _sameConnectionConfig(const VpnProfile& a, const VpnProfile& b);
  // The first profile with the server's settings merged in: a setting the
  // user left at the server's earlier value follows the server, one the user
  // changed keeps the user's value. Both timeouts become the merged
  // timeout's seconds.
  static VpnProfile _mergeServerSettings(const VpnProfile& profile, const ConnectionInfo& info,
                                         const std::optional<ConnectionInfo>& previous);
  void _handleTrayAction(const QString& action);
  // One line of the in-app log (and of the file and the logger).
  void _addLog(const QString& message, LogLevel level = LogLevel::info);

 signals:
  void changed();

 private:
  void notify();
  void _initLogFile();
  void _initTray();
  Task<bool> _tryAutoConnect();
  // One connect; an `automatic` one is a retry of the series under way.
  Task<std::optional<ConnectError>> _connect(VpnProfile profile, bool automatic);
  Task<bool> _detectStaleSession();
  std::optional<VpnProfile> _resolveLastProfile() const;
  void _onConnectorState(VpnState state);
  // A session that was up ended without the user's disconnect.
  void _onSessionLost();
  void _onConnectorStats(const ConnectionStats& stats);
  void _scheduleAutoReconnect();
  void _cancelReconnectTimer();
  // The session's history record, with its error (none for a clean one).
  void _recordSession(const std::optional<QString>& error);
  void _updateTray();
  void _startPersistence();
  void _stopPersistence();
  void _saveSessionState();
  void _clearSavedSessionState();
  void _loadSavedSessionState();
  // One record of the leveled logger from outside the in-app log.
  void _writeLogger(LogLevel level, const QString& message);
  // The console's line of a record, and the further sink's.
  void _toLoggerSinks(LogLevel level, const QString& message) const;
  // One entry of the in-app log and its file.
  void _appendLogEntry(LogLevel level, const QString& message);
  Task<bool> _reattach();
  Task<bool> _quit();

  PreferenceStore& _preferences;
  ProfileRepository _repository;
  std::function<std::unique_ptr<VpnConnector>(VpnConnector::Logger)> _makeConnector;
  std::shared_ptr<ServiceClock> _clock;
  QString _documentsFolder;
  Logger _logger;
  std::unique_ptr<VpnConnector> _connector;

  VpnState _state = VpnState::disconnected;
  ConnectionStats _stats;
  std::optional<VpnProfile> _activeProfile;
  std::optional<QString> _errorMessage;
  DisconnectReason _disconnectReason = DisconnectReason::unknown;
  QString _assignedIp;
  QString _gatewayIp;
  bool _reattaching = false;
  int _reconnectAttempt = 0;
  std::function<void()> _cancelReconnect;  // the pending automatic reconnect
  std::optional<QDateTime> _connectedAt;
  int _lastRttMs = 0;
  std::optional<QDateTime> _lastStatsAt;

  // A user's disconnect in progress, and its end (a connect waits for it).
  bool _userDisconnecting = false;
  std::shared_ptr<Completion> _disconnectDone;
  // The user's disconnects so far; a connect that waited sees whether one
  // began meanwhile.
  quint64 _userDisconnects = 0;
  // The connect under way (with its clean-up); the next one waits for it.
  std::shared_ptr<Completion> _connectUnderWay;
  // Set when the user's disconnect cancels the connect that is under way.
  std::shared_ptr<bool> _attemptCancelled;
  // The clean-up of a failed connect is under way: its closing
  // `disconnected` keeps a reconnect that the failure scheduled.
  bool _cleaningUpFailedConnect = false;
  // From the start of a connect (or a takeover) to the first `disconnected`
  // that ends it: one history record per session.
  bool _sessionOpen = false;
  // The session under way has been connected; its end without the user's
  // disconnect is a loss.
  bool _sessionUp = false;
  // The retries of the series that brought the session up.
  int _attemptsBeforeUp = 0;

  QList<LogEntry> _log;
  bool _verboseLogging = false;
  std::unique_ptr<QFile> _logSink;
  QTimer _logNotifyTimer;
  QTimer _persistenceTimer;
  // When the snapshot was last written; the persistence tick skips a write
  // that a statistics tick made within the same interval.
  std::optional<QDateTime> _lastSnapshotAt;
  bool _loaded = false;
  bool _disposed = false;
  bool _quitting = false;
};

}  // namespace app

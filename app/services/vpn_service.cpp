#include "services/vpn_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include <utility>

#include "core/console.h"
#include "ffi/library_loader.h"
#include "platform/app_folders.h"
#include "platform/atomic_file.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"

namespace app {

namespace {

constexpr QStringView kLastConnectedProfile = preferences::lastConnectedProfile.key;

// The session snapshot's entries, in the order they are written and removed.
constexpr QStringView kSnapshotAssignedIp = preferences::lastAssignedIp.key;
constexpr QStringView kSnapshotGatewayIp = preferences::lastGatewayIp.key;
constexpr QStringView kSnapshotIntegers[] = {
    preferences::lastBytesSent.key,     preferences::lastBytesReceived.key, preferences::lastPacketsSent.key,
    preferences::lastPacketsReceived.key, preferences::lastConnectTimeMs.key, preferences::lastReconnectCount.key};

// Ends the awaiting coroutine when its object has gone.
#define GUARD_OR_RETURN(value) \
  if (!self) co_return value

}  // namespace

// ---- platform channel and clock ----

VpnPlatformChannel& VpnPlatformChannel::instance() {
  static VpnPlatformChannel channel;
  return channel;
}

Task<Result<VpnPlatformStatus>> VpnPlatformChannel::getStatus() {
  if (!_source) {
    co_return Failure{Exception(QStringLiteral("No host answers \"getStatus\" on channel com.kelvravpn.vpn/vpn"))};
  }
  const Result<QString> answer = _source();
  if (auto* failure = answer.asFailure()) co_return Failure{failure->error};
  static const std::pair<const char*, VpnPlatformStatus> kNames[] = {
      {"disconnected", VpnPlatformStatus::disconnected}, {"connecting", VpnPlatformStatus::connecting},
      {"connected", VpnPlatformStatus::connected},       {"disconnecting", VpnPlatformStatus::disconnecting},
      {"error", VpnPlatformStatus::error}};
  const QString text = answer.asSuccess()->value;
  for (const auto& [name, status] : kNames) {
    if (text == QLatin1String(name)) co_return Success<VpnPlatformStatus>{status};
  }
  co_return Success<VpnPlatformStatus>{VpnPlatformStatus::disconnected};
}

std::function<void()> ServiceClock::startTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
    timer->deleteLater();
    fire();
  });
  timer->start(delay);
  QPointer<QTimer> guard(timer);
  return [guard] {
    if (guard) {
      guard->stop();
      guard->deleteLater();
    }
  };
}

// ---- construction ----

VpnService::VpnService(QObject* parent) : VpnService(Dependencies{}, parent) {}

VpnService::VpnService(Dependencies d, QObject* parent)
    : QObject(parent),
      _preferences(d.preferences ? *d.preferences : PreferenceStore::shared()),
      _repository([this](LogLevel level, const QString& message) { _writeLogger(level, message); }, _preferences,
                  d.secrets ? *d.secrets : static_cast<SecureStore&>(FileSecureStore::shared())),
      _makeConnector(std::move(d.makeConnector)),
      _clock(d.clock ? std::move(d.clock) : std::make_shared<ServiceClock>()),
      _documentsFolder(std::move(d.documentsFolder)),
      _logger(std::move(d.logger)) {
  _repository.setLibraryVersionSource(d.libraryVersion ? std::move(d.libraryVersion)
                                                       : std::function<std::optional<QString>()>(getLibraryVersion));
  if (!_makeConnector) {
    _makeConnector = [](VpnConnector::Logger logger) { return VpnConnector::create(std::move(logger)); };
  }
  _logNotifyTimer.setSingleShot(true);
  _logNotifyTimer.setInterval(kLogNotifyDelay);
  connect(&_logNotifyTimer, &QTimer::timeout, this, &VpnService::notify);
  _persistenceTimer.setInterval(kPersistenceInterval);
  connect(&_persistenceTimer, &QTimer::timeout, this, [this] {
    // A statistics tick that wrote the snapshot within this interval
    // already covers this one.
    if (_lastSnapshotAt && _lastSnapshotAt->msecsTo(_clock->now()) < kPersistenceInterval.count()) return;
    _saveSessionState();
  });
}

VpnService::~VpnService() { dispose(); }

void VpnService::notify() {
  if (!_disposed) emit changed();
}

void VpnService::_writeLogger(LogLevel level, const QString& message) {
  if (level == LogLevel::debug && !_verboseLogging) return;
  _toLoggerSinks(level, message);
  // With Verbose Logging on, the log shows what the engine, the connector
  // and the background work say too.
  if (_verboseLogging && !_disposed) _appendLogEntry(level, message);
}

void VpnService::_toLoggerSinks(LogLevel level, const QString& message) const {
  consoleLine(LogEntry{_clock->now(), level, QStringLiteral("VpnService: ") + message}.formatted());
  if (_logger) _logger(level, message);
}

// ---- log ----

void VpnService::_initLogFile() {
  const QString folder = _documentsFolder.isEmpty() ? documentsFolder() : _documentsFolder;
  // A fresh user may have no Documents folder yet: it is made as the log
  // export makes it, owner-only like every file the program keeps there.
  if (folder.isEmpty() || !makePrivateFolders(folder)) return;
  _logSink = openPrivateAppendFile(QDir(folder).filePath(QStringLiteral("varnel_vpn.log")));
}

void VpnService::_addLog(const QString& message, LogLevel level) {
  if (level == LogLevel::debug && !_verboseLogging) return;
  _appendLogEntry(level, message);
  _toLoggerSinks(level, message);
}

void VpnService::_appendLogEntry(LogLevel level, const QString& message) {
  LogEntry entry{_clock->now(), level, message};
  if (_log.size() >= kLogLimit) _log.erase(_log.begin(), _log.begin() + (_log.size() - kLogLimit + 1));
  _log.append(entry);
  if (_logSink) {
    _logSink->write((entry.formatted() + QLatin1Char('\n')).toUtf8());
    _logSink->flush();
  }
  _logNotifyTimer.start();
}

void VpnService::setVerboseLogging(bool on) {
  _verboseLogging = on;
  _addLog(QStringLiteral("Verbose logging ") + (on ? QStringLiteral("enabled") : QStringLiteral("disabled")));
}

void VpnService::clearLog() {
  _log.clear();
  notify();
}

// ---- session snapshot ----

void VpnService::_startPersistence() { _persistenceTimer.start(); }

void VpnService::_stopPersistence() { _persistenceTimer.stop(); }

void VpnService::_saveSessionState() {
  if (_state != VpnState::connected) return;
  const qint64 integers[] = {_stats.bytesSent,     _stats.bytesReceived, _stats.packetsSent,
                             _stats.packetsReceived, _stats.connectTimeMs, _stats.reconnectCount};
  // Every write rewrites the whole preference file: the entries that changed
  // go out together in one write, and a snapshot that holds its values
  // already is not written at all.
  QList<QPair<QString, json::Value>> changed;
  if (_preferences.getString(kSnapshotAssignedIp) != _assignedIp) changed.append({kSnapshotAssignedIp.toString(), json::Value(_assignedIp)});
  if (_preferences.getString(kSnapshotGatewayIp) != _gatewayIp) changed.append({kSnapshotGatewayIp.toString(), json::Value(_gatewayIp)});
  for (int i = 0; i < 6; ++i) {
    if (_preferences.getInt(kSnapshotIntegers[i]) != integers[i]) {
      changed.append({kSnapshotIntegers[i].toString(), json::Value(static_cast<long long>(integers[i]))});
    }
  }
  const StoreStatus saved = _preferences.setValues(changed);
  _lastSnapshotAt = _clock->now();
  if (!saved.ok()) _writeLogger(LogLevel::warning, QStringLiteral("Session state persist failed: ") + saved.error());
}

void VpnService::_clearSavedSessionState() {
  QStringList failures;
  auto remove = [&](QStringView key) {
    if (!_preferences.contains(key)) return;
    const StoreStatus status = _preferences.remove(key);
    if (!status.ok()) failures << status.error();
  };
  remove(kSnapshotAssignedIp);
  remove(kSnapshotGatewayIp);
  for (QStringView key : kSnapshotIntegers) remove(key);
  _lastSnapshotAt.reset();
  if (!failures.isEmpty()) {
    _writeLogger(LogLevel::warning, QStringLiteral("Failed to clear saved session state: ") + failures.first());
  }
}

void VpnService::_loadSavedSessionState() {
  // A value of the wrong kind ends the load; what was read before it stays.
  auto wrongKind = [this](QStringView key, const char* kind) {
    _writeLogger(LogLevel::warning, QStringLiteral("Failed to load saved session state: ") + key.toString() +
                                        QStringLiteral(" is not ") + QLatin1String(kind));
  };
  for (const auto& [key, target] :
       {std::pair{kSnapshotAssignedIp, &_assignedIp}, std::pair{kSnapshotGatewayIp, &_gatewayIp}}) {
    const std::optional<QString> text = _preferences.getString(key);
    if (!text && _preferences.contains(key)) return wrongKind(key, "a string");
    *target = text.value_or(QString());
  }
  qint64 values[6] = {};
  for (int i = 0; i < 6; ++i) {
    const std::optional<long long> value = _preferences.getInt(kSnapshotIntegers[i]);
    if (!value && _preferences.contains(kSnapshotIntegers[i])) return wrongKind(kSnapshotIntegers[i], "an integer");
    values[i] = value.value_or(0);
  }
  _stats = ConnectionStats{values[0], values[1], values[2], values[3], values[4], values[5]};
  if (values[4] > 0) _connectedAt = QDateTime::fromMSecsSinceEpoch(values[4]).toLocalTime();
}

// ---- start-up ----

void VpnService::_initTray() {
  QPointer<VpnService> self(this);
  TrayService::init([self](const QString& action) {
    if (self) self->_handleTrayAction(action);
  });
}

Task<bool> VpnService::loadProfiles() {
  QPointer<VpnService> self(this);
  if (_loaded) co_return false;
  _loaded = true;
  _initLogFile();
  _initTray();
  _verboseLogging = _preferences.value(preferences::verboseLogging);
  VpnPlatformChannel::instance();
  _connector = _makeConnector([self](LogLevel level, const QString& message) {
    if (self) self->_writeLogger(level, message);
  });
  connect(_connector.get(), &VpnConnector::stateChanged, this, &VpnService::_onConnectorState);
  connect(_connector.get(), &VpnConnector::statsChanged, this, &VpnService::_onConnectorStats);
  if (auto loaded = _repository.loadProfiles(); loaded.isFailure()) {
    _writeLogger(LogLevel::warning, loaded.errorOrNull()->toString());
  }
  _repository.loadHistory();
  notify();
  const bool stale = co_await _detectStaleSession();
  GUARD_OR_RETURN(false);
  if (stale) {
    _reattaching = true;
    _writeLogger(LogLevel::info, QStringLiteral("Detected stale VpnService session \u2014 reattaching"));
    _loadSavedSessionState();
    _activeProfile = _resolveLastProfile();
    _state = VpnState::reconnecting;
    _sessionOpen = true;
    notify();
    QTimer::singleShot(0, this, [this] { startTask(_reattach()); });
  } else {
    co_await _tryAutoConnect();
  }
  co_return true;
}

Task<bool> VpnService::_detectStaleSession() {
  const Result<VpnPlatformStatus> status = co_await VpnPlatformChannel::instance().getStatus();
  if (auto* failure = status.asFailure()) {
    _writeLogger(LogLevel::warning, QStringLiteral("Failed to check stale VpnService state: ") + failure->error.toString());
    co_return false;
  }
  co_return status.asSuccess()->value == VpnPlatformStatus::connected;
}

Task<bool> VpnService::_reattach() {
  QPointer<VpnService> self(this);
  if (!_connector) co_return false;
  const VpnStatus result = co_await _connector->reattach();
  GUARD_OR_RETURN(false);
  if (result) {
    _writeLogger(LogLevel::warning, QStringLiteral("Stale session recovery failed: ") + app::errorText(*result));
    if (_state != VpnState::connected && _state != VpnState::errorState) {
      _state = VpnState::disconnected;
      _updateTray();
      notify();
    }
  }
  _reattaching = false;
  co_return true;
}

std::optional<VpnProfile> VpnService::_resolveLastProfile() const {
  const QList<VpnProfile> all = _repository.profiles();
  if (all.isEmpty()) return std::nullopt;
  if (const auto name = _preferences.getString(kLastConnectedProfile)) {
    for (const VpnProfile& p : all) {
      if (p.name == *name) return p;
    }
  }
  return all.first();
}

Task<bool> VpnService::_tryAutoConnect() {
  if (_repository.profiles().isEmpty() || !_preferences.value(preferences::autoConnectOnLaunch)) co_return false;
  const std::optional<VpnProfile> profile = _resolveLastProfile();
  if (!profile) co_return false;
  if (profile->authType == VpnAuthType::password && profile->password.isEmpty()) {
    _addLog(QStringLiteral("Auto-connect skipped: stored password unavailable for \"%1\". Tap Connect to enter it "
                           "(will be saved for next time).")
                .arg(profile->name),
            LogLevel::warning);
    co_return false;
  }
  co_await connectWith(*profile);
  co_return true;
}

// ---- connect and disconnect ----

Task<std::optional<VpnService::ConnectError>> VpnService::connectWith(VpnProfile profile) {
  return _connect(std::move(profile), /*automatic=*/false);
}

namespace {

// Marks a connect as under way until its coroutine ends. Those waiting for
// it resume from the event loop, after the connect's own caller has its
// result.
struct ConnectUnderWay {
  std::shared_ptr<Completion> done = Completion::make();
  ~ConnectUnderWay() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done = done] { done->complete(); }, Qt::QueuedConnection);
  }
};

}  // namespace

Task<std::optional<VpnService::ConnectError>> VpnService::_connect(VpnProfile profile, bool automatic) {
  QPointer<VpnService> self(this);
  const auto refused = [] { return Exception::badState(QStringLiteral("Already active. Disconnect first.")); };
  // A user's disconnect that begins while this connect waits ends it, as
  // it would end the connect once under way.
  const quint64 disconnectsBefore = _userDisconnects;
  const auto disconnectedMeanwhile = [this, disconnectsBefore, automatic] {
    return _userDisconnects != disconnectsBefore ||
           (automatic && _disconnectReason == DisconnectReason::userRequested);
  };
  // A connect that arrives while the user's disconnect is still cleaning up
  // waits for it, so the two never share the connector.
  if (_userDisconnecting && _disconnectDone) {
    co_await Completion::wait(_disconnectDone, kQuitDisconnectWait);
    GUARD_OR_RETURN(std::nullopt);
  }
  if (disconnectedMeanwhile()) co_return std::nullopt;
  if (isActive()) co_return refused();
  // One connect at a time: the clean-up of a failed one (in the error
  // state, which allows a connect) still belongs to it.
  if (_connectUnderWay && !_connectUnderWay->isCompleted()) {
    co_await Completion::wait(_connectUnderWay, kQuitDisconnectWait);
    GUARD_OR_RETURN(std::nullopt);
    if (disconnectedMeanwhile()) co_return std::nullopt;
    if (isActive() || !_connectUnderWay->isCompleted()) co_return refused();
  }
  if (!_connector) co_return Exception::badState(QStringLiteral("Profiles are not loaded yet."));
  if (!automatic) {
    // A connect of the user's own begins a new series of automatic retries.
    _cancelReconnectTimer();
    _reconnectAttempt = 0;
    _attemptsBeforeUp = 0;
  }
  const ConnectUnderWay underWay;
  _connectUnderWay = underWay.done;
  CrashReporting::breadcrumb(QStringLiteral("vpn"), QStringLiteral("connect started"));
  _activeProfile = profile;
  _errorMessage.reset();
  // A new connect starts from a clean session: the earlier disconnect's
  // reason and statistics belong to the earlier session.
  _disconnectReason = DisconnectReason::unknown;
  _stats = ConnectionStats::zero();
  _lastStatsAt.reset();
  _state = VpnState::connectingTcp;
  _sessionOpen = true;
  _sessionUp = false;
  auto cancelled = std::make_shared<bool>(false);
  _attemptCancelled = cancelled;
  _addLog(QStringLiteral("Connecting to %1:%2...").arg(profile.address).arg(profile.port));
  _updateTray();
  notify();
  (void)_preferences.setString(kLastConnectedProfile, profile.name);

  const ConnectOutcome outcome = co_await _connector->connect(profile);
  GUARD_OR_RETURN(std::nullopt);
  if (_attemptCancelled == cancelled) _attemptCancelled.reset();
  if (!outcome) co_return std::nullopt;
  // The user's disconnect ended this attempt; it cleans up and records it.
  if (*cancelled) co_return std::nullopt;

  CrashReporting::breadcrumb(QStringLiteral("vpn"), QStringLiteral("connect failed"), QStringLiteral("error"));
  const VpnException e = _classifyError(app::errorText(outcome->error), outcome->engineCode, outcome->engineLines);
  _errorMessage = e.message();
  _state = VpnState::errorState;
  _addLog(e.message() + QStringLiteral(": ") + e.detail(), LogLevel::error);
  _cleaningUpFailedConnect = true;
  const VpnStatus cleanup = co_await _connector->disconnect();
  GUARD_OR_RETURN(std::nullopt);
  _cleaningUpFailedConnect = false;
  if (cleanup) co_return Exception::badState(app::errorText(*cleanup));
  notify();
  co_return e;
}

Task<bool> VpnService::disconnect() {
  QPointer<VpnService> self(this);
  if (_userDisconnecting && _disconnectDone) {
    co_await Completion::wait(_disconnectDone, kQuitDisconnectWait);
    co_return true;
  }
  auto done = Completion::make();
  _userDisconnecting = true;
  ++_userDisconnects;
  _disconnectDone = done;
  if (_attemptCancelled) *_attemptCancelled = true;
  // Set before the clean-up, so an error state it brings schedules nothing.
  _disconnectReason = DisconnectReason::userRequested;
  _cancelReconnectTimer();
  CrashReporting::breadcrumb(QStringLiteral("vpn"), QStringLiteral("user disconnect"));
  _state = VpnState::disconnecting;
  _addLog(QStringLiteral("Disconnecting..."));
  _updateTray();
  notify();
  _stopPersistence();
  if (_connector) {
    co_await _connector->disconnect();
    GUARD_OR_RETURN(false);
  }
  _clearSavedSessionState();
  _activeProfile.reset();
  _state = VpnState::disconnected;
  _disconnectReason = DisconnectReason::userRequested;
  _addLog(QStringLiteral("Disconnected."));
  _updateTray();
  notify();
  _userDisconnecting = false;
  done->complete();
  co_return true;
}

// ---- connector states and statistics ----

void VpnService::_onConnectorState(VpnState state) {
  CrashReporting::breadcrumb(QStringLiteral("vpn"), QStringLiteral("connector state ") + valueName(state));
  _addLog(QStringLiteral("Connector state: ") + label(state));
  // During the user's disconnect only its closing state counts; what the
  // engine reports on the way (the cancelled connect's error) changes nothing.
  if (_userDisconnecting && state != VpnState::disconnected) return;
  _state = state;
  switch (state) {
    case VpnState::connected: {
      _sessionUp = true;
      _attemptsBeforeUp = std::exchange(_reconnectAttempt, 0);
      _cancelReconnectTimer();
      if (!_reattaching) _connectedAt = _clock->now();
      _startPersistence();
      const QString effective = _connector ? _connector->effectiveServerIp() : QString();
      if (!effective.isEmpty()) {
        _addLog(QStringLiteral("Connected to data backend %1 (configured: %2)")
                    .arg(effective, _activeProfile ? _activeProfile->address : QString()));
      }
      break;
    }
    case VpnState::disconnected: {
      // The engine's teardown and the connector's stop each report the end;
      // only the first one closes the session.
      if (!_sessionOpen) break;
      _sessionOpen = false;
      // Only the user ends a session that was up; any other end (the
      // server gone, the link down, the engine's own stop) is a loss.
      const bool wasUp = std::exchange(_sessionUp, false);
      const bool lost = wasUp && !_userDisconnecting && !_reattaching;
      // A connect the user called off before it came up was no session:
      // History keeps it as cancelled, not as one that went well.
      const bool calledOff = !wasUp && _userDisconnecting;
      // A session that a retry brought up and that fell again before it
      // held as long as the longest wait is the same trouble: its series
      // goes on where it was, so a server that drops every session at once
      // is not retried every 2 s without end.
      const bool held = _connectedAt && _connectedAt->msecsTo(_clock->now()) >= kHeldSession.count();
      if (lost) {
        _errorMessage = _connector && !_connector->engineReason().isEmpty()
                            ? QStringLiteral("Connection lost: ") + _connector->engineReason()
                            : QStringLiteral("Connection lost");
        _addLog(*_errorMessage, LogLevel::error);
      }
      if (!_reattaching) {
        _recordSession(!_errorMessage && calledOff ? std::optional<QString>(app::message(VarnelError::operationCancelled))
                                                   : _errorMessage);
      }
      _clearSavedSessionState();
      _stopPersistence();
      // The clean-up of a failed connect keeps the reconnect its error
      // scheduled, with its count, so the back-off really runs.
      if (!_cleaningUpFailedConnect) {
        _reconnectAttempt = 0;
        _cancelReconnectTimer();
      }
      _addLog(QStringLiteral("Session ended."));
      _assignedIp.clear();
      _gatewayIp.clear();
      if (lost && !held) _reconnectAttempt = _attemptsBeforeUp;
      if (lost) _onSessionLost();
      break;
    }
    case VpnState::errorState:
      if (!_errorMessage) _errorMessage = QStringLiteral("VPN connection error");
      // An error that the clean-up of a failed connect brings (the stop of
      // a connect that timed out) is that failure's, not a new one; a
      // server whose certificate is refused refuses every retry alike, a
      // login the server refused is refused again (and retrying it can
      // lock the account), and an address that is no IP address stays one.
      if (!_cleaningUpFailedConnect && !(_connector && _retryChangesNothing(_connector->engineErrors()))) {
        _scheduleAutoReconnect();
      }
      break;
    case VpnState::reconnecting:
      ++_reconnectAttempt;
      _addLog(QStringLiteral("Reconnect attempt %1/%2").arg(_reconnectAttempt).arg(kMaxReconnectAttempts),
              LogLevel::warning);
      break;
    default:
      break;
  }
  _updateTray();
  notify();
}

void VpnService::_onSessionLost() {
  CrashReporting::breadcrumb(QStringLiteral("vpn"), QStringLiteral("session lost"), QStringLiteral("error"));
  // The session shows as failed until the user acts or a retry connects:
  // its routes are gone, so the user's traffic no longer goes through it.
  _state = VpnState::errorState;
  if (_activeProfile && _activeProfile->autoReconnect) _scheduleAutoReconnect();
  // The window says so; while it is out of sight the tray does.
  if (_errorMessage && !WindowService::windowShown()) TrayService::showMessage(QStringLiteral("KelvraVPN"), *_errorMessage);
}

void VpnService::_recordSession(const std::optional<QString>& error) {
  const QDateTime end = _clock->now();
  ConnectionRecord record;
  record.profileName = _activeProfile ? _activeProfile->name : QString();
  record.address = _activeProfile ? _activeProfile->address : QString();
  record.hub = _activeProfile ? _activeProfile->hub : QString();
  record.connectedAt = _connectedAt.value_or(end);
  record.disconnectedAt = end;
  record.bytesSent = _stats.bytesSent;
  record.bytesReceived = _stats.bytesReceived;
  record.error = error;
  _repository.recordSession(record);
  _connectedAt.reset();
  _addLog(QStringLiteral("Session recorded"));
}

void VpnService::_onConnectorStats(const ConnectionStats& stats) {
  _stats = stats;
  if (_connector) {
    _assignedIp = _connector->assignedIp();
    _gatewayIp = _connector->gatewayIp();
  }
  _saveSessionState();
  const QDateTime now = _clock->now();
  _lastRttMs = _lastStatsAt ? static_cast<int>(_lastStatsAt->msecsTo(now)) : 80;
  _lastStatsAt = now;
  _updateTray();
  notify();
}

// ---- automatic reconnect ----

std::chrono::milliseconds VpnService::_reconnectBackoffDelay(int attempt) {
  qint64 delay = 2000;
  for (int i = 0; i < attempt && delay < 60000; ++i) delay *= 2;
  return std::chrono::milliseconds(std::min<qint64>(delay, 60000));
}

void VpnService::_cancelReconnectTimer() {
  if (auto cancel = std::move(_cancelReconnect)) cancel();
  _cancelReconnect = {};
}

void VpnService::_scheduleAutoReconnect() {
  if (_cancelReconnect || _reconnectAttempt >= kMaxReconnectAttempts || !_activeProfile ||
      _disconnectReason == DisconnectReason::userRequested) {
    return;
  }
  const auto delay = _reconnectBackoffDelay(_reconnectAttempt);
  _addLog(QStringLiteral("Auto-reconnect in %1s (attempt %2/%3)")
              .arg(delay.count() / 1000)
              .arg(_reconnectAttempt + 1)
              .arg(kMaxReconnectAttempts));
  QPointer<VpnService> self(this);
  _cancelReconnect = _clock->startTimer(delay, [self] {
    if (!self) return;
    self->_cancelReconnect = {};
    ++self->_reconnectAttempt;
    if (!self->_activeProfile) {
      // Nothing to retry; the screens stop offering to call it off.
      self->notify();
      return;
    }
    self->_addLog(QStringLiteral("Auto-reconnecting (attempt %1/%2)...")
                      .arg(self->_reconnectAttempt)
                      .arg(kMaxReconnectAttempts));
    startTask(self->_connect(*self->_activeProfile, /*automatic=*/true));
  });
}

// ---- classification ----

namespace {

bool containsAny(const QString& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.contains(QLatin1String(w))) return true;
  }
  return false;
}

// The rules on a failure's text form, in their order.
VpnException byTextRules(const QString& original) {
  const auto has = containsAny;
  const QString t = original.toLower();
  if (has(t, {"dns"}) && has(t, {"poison", "spoof"})) {
    return VpnException(VarnelError::dnsFailed,
                        QStringLiteral("DNS appears to be tampered \u2014 try using the VPN with a different DNS"));
  }
  if (has(t, {"reset", "rst", "closed"}) && has(t, {"handshake", "ssl", "tls"})) {
    return VpnException(VarnelError::protocolError,
                        QStringLiteral("Connection was reset during TLS handshake \u2014 your ISP may be blocking "
                                       "VPN traffic. Try port 80 or 53 as an alternative."));
  }
  if (has(t, {"tls"}) && has(t, {"certificate"}) && has(t, {"unknown"})) {
    return VpnException(VarnelError::protocolError,
                        QStringLiteral("TLS fingerprint may be blocked \u2014 try connecting on a different port."));
  }
  if (has(t, {"timeout", "timed out"}) && !has(t, {"dns"})) {
    return VpnException(VarnelError::timeout,
                        QStringLiteral("Connection timed out \u2014 your network may be throttling VPN traffic. Try "
                                       "switching to mobile data or a different Wi-Fi network."));
  }
  if (has(t, {"dns", "resolve", "getaddrinfo"})) {
    return VpnException(VarnelError::dnsFailed,
                        QStringLiteral("Could not resolve the VPN server address. Check your DNS settings."));
  }
  if (has(t, {"auth", "password", "credential"})) return VpnException(VarnelError::authFailed, original);
  if (has(t, {"permission", "tun", "tap", "utun"})) {
    return VpnException(VarnelError::adapterFailed,
                        QStringLiteral("VPN adapter configuration failed. Check system VPN permissions."));
  }
  if (has(t, {"protocol", "handshake", "ssl", "tls"})) {
    return VpnException(VarnelError::protocolError,
                        QStringLiteral("TLS/SSL handshake failed. The server may be using an incompatible protocol "
                                       "version."));
  }
  if (has(t, {"refused", "unreachable", "connect"})) {
    return VpnException(VarnelError::connectionFailed,
                        QStringLiteral("Server refused the connection. The server may be down or blocking your "
                                       "region."));
  }
  if (has(t, {"timeout", "timed out"})) {
    return VpnException(VarnelError::timeout,
                        QStringLiteral("Connection timed out. Check your internet connection and try again."));
  }
  return VpnException(VarnelError::internalError,
                      QStringLiteral("Unexpected connection error. If this persists, contact support with the log "
                                     "details."));
}

// What the engine's own line says of a connect that its code only calls
// failed: the engine's lines name the step and the system's error ("TLS:
// TCP connect to ... failed: ConnectionRefused", "TLS handshake failed:
// timeout waiting for read"), so the step's words ("TLS", "connect") say
// nothing of the cause; only the cause picks the rule whose text is shown.
std::optional<VpnException> byEngineLine(const QString& line) {
  const QString t = line.toLower();
  if (containsAny(t, {"timeout", "timed out", "timedout"})) return byTextRules(QStringLiteral("timed out"));
  if (containsAny(t, {"refused"})) return byTextRules(QStringLiteral("refused"));
  // No route to the server's network (or no answer on the link): the
  // server never saw the attempt, so it refused nothing.
  if (containsAny(t, {"unreachable"})) {
    return VpnException(VarnelError::connectionFailed,
                        QStringLiteral("The server cannot be reached from this network. Check your internet "
                                       "connection."));
  }
  if (containsAny(t, {"dns", "resolv"})) return byTextRules(QStringLiteral("dns"));
  if (containsAny(t, {"reset", "closed"}) && containsAny(t, {"handshake", "ssl"})) {
    return byTextRules(QStringLiteral("reset during the handshake"));
  }
  if (containsAny(t, {"handshake", "ssl routines"})) return byTextRules(QStringLiteral("handshake"));
  return std::nullopt;
}

}  // namespace

bool VpnService::_untrustedCertificate(const QString& engineLine) {
  return engineLine.contains(QLatin1String("certificate verify failed"), Qt::CaseInsensitive) ||
         engineLine.startsWith(QLatin1String("The server's certificate was refused: "));
}

namespace {

// The profile's address is a host name that was never turned into an IP
// address (its lookup failed when the server was set up): the engine takes
// only addresses.
bool addressIsNoIp(const QString& engineLine) {
  return engineLine.startsWith(QLatin1String("server_address is not a valid IP: "));
}

// What the engine's verdict on the server's certificate says, in the
// user's words.
QString certificateProblem(const QString& engineLine) {
  const QString t = engineLine.toLower();
  if (t.contains(QLatin1String("expired"))) return QStringLiteral("The server's certificate has expired");
  if (t.contains(QLatin1String("not yet valid"))) return QStringLiteral("The server's certificate is not valid yet");
  if (t.contains(QLatin1String("mismatch"))) {
    return QStringLiteral("The server's certificate was issued for another name");
  }
  return QStringLiteral("The server's certificate is not trusted");
}

// The engine's lines of a login that did not complete, by the step that
// broke off ("Failed to upload auth: error.ConnectionClosed"): the error
// after the step's words, or the answer's HTTP status.
std::optional<QString> loginBrokenOff(const QStringList& engineLines) {
  static const QLatin1String kSteps[] = {
      QLatin1String("Failed to upload signature: "), QLatin1String("Failed to download hello: "),
      QLatin1String("Failed to upload auth: "), QLatin1String("Failed to upload signature to redirect server: "),
      QLatin1String("Failed to download hello from redirect server: "), QLatin1String("Failed to upload ticket auth: ")};
  const QLatin1String status("Auth response status: ");
  for (const QString& line : engineLines) {
    if (line.startsWith(status)) return QStringLiteral("HTTP status ") + line.mid(status.size());
    for (const QLatin1String step : kSteps) {
      if (line.startsWith(step)) return line.mid(step.size());
    }
  }
  return std::nullopt;
}

// What the engine's error says of a login exchange that broke off: the
// connection went (closed, reset, silent) or the answer made no sense.
VpnException loginNotCompleted(const QString& error) {
  const bool gone =
      containsAny(error, {"ConnectionFailed", "Closed", "Reset", "BrokenPipe", "TimedOut", "EndOfStream",
                          "Unreachable", "Aborted"});
  const QString cause = error.startsWith(QLatin1String("error.")) ? error.mid(6) : error;
  return VpnException(VarnelError::authFailed,
                      (gone ? QStringLiteral("The connection ended during the login, before the server answered it (")
                            : QStringLiteral("The server's answer to the login could not be read (")) +
                          cause + u')',
                      QStringLiteral("This says nothing against your user name or password. Try again in a "
                                     "moment."));
}

}  // namespace

std::optional<QString> VpnService::_loginRefusal(const QStringList& engineLines) {
  // The engine logs a refusal as two lines: the server's code, then its
  // text (empty when it gave none).
  const QLatin1String codeLine("Authentication failed: code ");
  const QLatin1String textLine("Error: ");
  for (qsizetype i = 0; i < engineLines.size(); ++i) {
    if (!engineLines[i].startsWith(codeLine)) continue;
    const QString code = engineLines[i].mid(codeLine.size());
    const QString text = i + 1 < engineLines.size() && engineLines[i + 1].startsWith(textLine)
                             ? engineLines[i + 1].mid(textLine.size()).trimmed()
                             : QString();
    return QStringLiteral("The server refused the user name or password (code ") + code +
           (text.isEmpty() ? QString() : QStringLiteral(": ") + text) + u')';
  }
  return std::nullopt;
}

bool VpnService::_retryChangesNothing(const QStringList& engineLines) {
  const QString reason = engineLines.isEmpty() ? QString() : engineLines.last();
  return _untrustedCertificate(reason) || addressIsNoIp(reason) || _loginRefusal(engineLines).has_value();
}

VpnException VpnService::_classifyError(const QString& errorText, std::optional<VarnelError> engineCode,
                                        const QStringList& engineLines) {
  const QString engineLine = engineLines.isEmpty() ? QString() : engineLines.last();
  // The engine's code says only that the login failed; its lines say
  // whether the server refused it or the exchange broke off first.
  if (std::optional<QString> refusal = _loginRefusal(engineLines)) {
    return VpnException(VarnelError::authFailed, *refusal);
  }
  if (engineCode == VarnelError::authFailed) {
    if (std::optional<QString> error = loginBrokenOff(engineLines)) return loginNotCompleted(*error);
  }
  if (_untrustedCertificate(engineLine)) {
    return VpnException(engineCode.value_or(VarnelError::connectionFailed), certificateProblem(engineLine),
                        QStringLiteral("Check the server address. Turn off \"Verify Server Certificate\" in "
                                       "Settings only for a server you trust."));
  }
  if (addressIsNoIp(engineLine)) return byTextRules(QStringLiteral("dns"));
  // The engine's code says no more than that the connect failed; its line
  // says why.
  if (engineCode == VarnelError::connectionFailed || engineCode == VarnelError::internalError) {
    if (std::optional<VpnException> named = byEngineLine(engineLine)) return *named;
  }
  const VpnException byText = byTextRules(errorText);
  if (!engineCode || *engineCode == byText.code()) return byText;
  // The engine's code decides; the rules give its text where they know it.
  const QString engineText = NativeVpnException(*engineCode).toString();
  const VpnException byCode = byTextRules(engineText);
  if (byCode.code() == *engineCode) return byCode;
  if (*engineCode == VarnelError::adapterFailed) {
    return VpnException(VarnelError::adapterFailed,
                        QStringLiteral("VPN adapter configuration failed. Check system VPN permissions."));
  }
  return VpnException(*engineCode, engineText);
}

// ---- tray ----

void VpnService::_updateTray() {
  TrayService::SyncArgs args;
  switch (_state) {
    case VpnState::connected: args.state = TrayVpnState::connected; break;
    case VpnState::errorState: args.state = TrayVpnState::error; break;
    case VpnState::disconnected: args.state = TrayVpnState::disconnected; break;
    case VpnState::disconnecting: args.state = TrayVpnState::disconnecting; break;
    default: args.state = TrayVpnState::connecting; break;
  }
  if (_activeProfile) {
    args.tooltip = QStringLiteral("KelvraVPN \u2014 ") + label(_state) + QLatin1Char('\n') + _activeProfile->address;
    // An error names itself: "Error" alone does not say that the session
    // is gone, or why; nor does "Disconnected" after a failed retry.
    if ((_state == VpnState::errorState || _state == VpnState::disconnected) && _errorMessage) {
      *args.tooltip += QLatin1Char('\n') + *_errorMessage;
    }
    args.profile = _activeProfile->name;
    args.address = QStringLiteral("%1:%2").arg(_activeProfile->address).arg(_activeProfile->port);
  } else {
    // Cleared as at the start: a tooltip left as it was would still name
    // the server of a session that is over (or of a profile now removed).
    args.tooltip = QString();
  }
  if (_state == VpnState::connected) args.duration = _stats.formattedDuration();
  TrayService::sync(args);
}

void VpnService::_handleTrayAction(const QString& action) {
  if (action == QLatin1String("connect")) {
    const QList<VpnProfile> all = _repository.profiles();
    if (all.isEmpty()) {
      // Nothing to connect: the window comes up on the Connect tab, which
      // says that no connection is configured.
      WindowService::show();
      if (onTrayNavigate) onTrayNavigate(0);
    } else if (!isActive()) {
      startTask(connectWith(all.first()));
    }
  } else if (action == QLatin1String("disconnect")) {
    if (isActive()) startTask(disconnect());
  } else if (action == QLatin1String("showSettings")) {
    if (onTrayNavigate) onTrayNavigate(3);
  } else if (action == QLatin1String("quit")) {
    quit();
  }
}

void VpnService::quit() {
  if (std::exchange(_quitting, true)) return;
  startTask(_quit());
}

Task<bool> VpnService::_quit() {
  // The disconnect restores the host's routes, so quitting waits for it,
  // for a bounded time.
  auto done = Completion::make();
  startTask(disconnect(), [done](bool) { done->complete(); });
  co_await Completion::wait(done, kQuitDisconnectWait);
  // What the end of the session changed (its record, the snapshot's
  // removal) reaches the file before the program ends.
  (void)_preferences.flush();
  WindowService::quit();
  co_return true;
}

// ---- profiles, history and the merge ----

VoidResult VpnService::addProfile(const VpnProfile& profile) {
  VoidResult result = _repository.addProfile(profile);
  notify();
  return result;
}

VoidResult VpnService::updateProfile(const VpnProfile& profile) {
  VoidResult result = _repository.updateProfile(profile);
  notify();
  return result;
}

VoidResult VpnService::clearProfiles() {
  VoidResult result = _repository.clearAll();
  // The profile of a session that ended is gone with the others; the tray
  // no longer names it.
  if (result.isSuccess() && !isActive() && _activeProfile) {
    _activeProfile.reset();
    // Nothing is left to retry, or to show as failed (a logout after a
    // lost session).
    _cancelReconnectTimer();
    if (_state == VpnState::errorState) _state = VpnState::disconnected;
    _errorMessage.reset();
    _updateTray();
  }
  notify();
  return result;
}

VoidResult VpnService::clearHistory() {
  VoidResult result = _repository.clearHistory();
  notify();
  return result;
}

// ---- end ----

void VpnService::dispose() {
  if (_disposed) return;
  _logNotifyTimer.stop();
  _persistenceTimer.stop();
  _cancelReconnectTimer();
  if (_connector) {
    QObject::disconnect(_connector.get(), nullptr, this, nullptr);
    _connector->dispose();
  }
  if (_logSink) _logSink->close();
  _disposed = true;
}

}  // namespace app

#include "services/vpn_connector.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <utility>

#include "core/completion.h"

namespace app {

namespace {

// The end of one client's run, and the engine's result code it ended with.
struct RunRecord {
  std::shared_ptr<Completion> done = Completion::make();
  std::optional<VarnelError> engineCode;
};

// The wait of a connect for the first connected or error state.
struct FirstOutcome {
  std::shared_ptr<Completion> done = Completion::make();
  bool outcomeSeen = false;
  bool eventsEnded = false;
};

// The run of one client followed by its log line; it never fails. It holds
// the client, so a client dropped by the connector lives until its run ends.
Task<bool> runAndLog(std::shared_ptr<NativeVpnClient> client, VpnConnector::Logger logger,
                     std::shared_ptr<RunRecord> record) {
  const VpnStatus status = co_await client->connectAndRun();
  if (!status) {
    if (logger) logger(LogLevel::info, QStringLiteral("Data loop exited."));
  } else {
    record->engineCode = engineCode(*status);
    if (logger) logger(LogLevel::warning, QStringLiteral("Data loop error: ") + errorText(*status));
  }
  record->done->complete();
  co_return true;
}

class DesktopVpnConnector final : public VpnConnector {
 public:
  DesktopVpnConnector(Logger logger, ClientFactory factory, Timings timings)
      : _logger(std::move(logger)), _factory(std::move(factory)), _timings(timings) {}

  ~DesktopVpnConnector() override { dispose(); }

  Task<ConnectOutcome> connect(VpnProfile profile) override;
  Task<VpnStatus> disconnect() override;
  Task<VpnStatus> reattach() override {
    co_return Exception::unsupported(QStringLiteral("reattach() is not supported on desktop platforms"));
  }
  void dispose() override;
  QString engineReason() const override { return _client ? _client->lastEngineError() : QString(); }
  QStringList engineErrors() const override { return _client ? _client->engineErrors() : QStringList(); }

 private:
  void log(LogLevel level, const QString& message) const {
    if (_logger) _logger(level, message);
  }
  void releaseClient();
  void stopListening();
  void onFfiEvent(const VpnEvent& event);
  void startStatsPolling();
  void stopStatsPolling();
  void statsTick();
  void report(VpnState state);

  Logger _logger;
  ClientFactory _factory;
  Timings _timings;
  std::shared_ptr<NativeVpnClient> _client;
  QMetaObject::Connection _eventSubscription;
  QMetaObject::Connection _closedSubscription;
  QTimer* _statsTimer = nullptr;
  std::shared_ptr<RunRecord> _runFuture;
  std::shared_ptr<FirstOutcome> _firstOutcome;
  // The state the receivers were last given in this session.
  std::optional<VpnState> _reported;
  bool _disposed = false;
};

void DesktopVpnConnector::releaseClient() {
  QObject::disconnect(_eventSubscription);
  QObject::disconnect(_closedSubscription);
  if (_client) {
    // Unregisters the callbacks and stops a run still in progress; the
    // handle and its native memory are released once the engine lets go.
    _client->dispose();
    _client.reset();
  }
}

void DesktopVpnConnector::stopListening() {
  QObject::disconnect(_eventSubscription);
  QObject::disconnect(_closedSubscription);
  // A connect still waiting for its first outcome (the user's disconnect
  // came first) would wait in vain now: it ends as one whose events ended.
  if (auto first = std::exchange(_firstOutcome, nullptr); first && !first->outcomeSeen) {
    first->eventsEnded = true;
    first->done->complete();
  }
}

Task<ConnectOutcome> DesktopVpnConnector::connect(VpnProfile profile) {
  QPointer<DesktopVpnConnector> self(this);
  releaseClient();
  _reported.reset();
  auto made = _factory();
  if (auto* failure = made.asFailure()) co_return ConnectFailure{failure->error};
  _client = made.asSuccess()->value;
  _client->setLogger(_logger);
  if (auto created = _client->createFromProfile(profile); created.isFailure()) {
    co_return ConnectFailure{*created.errorOrNull()};
  }

  const QString duplex =
      profile.connectionMode == ConnectionMode::half ? QStringLiteral("Half Duplex") : QStringLiteral("Full Duplex");
  log(LogLevel::info, QStringLiteral("Server: %1:%2").arg(profile.address).arg(profile.port));
  log(LogLevel::info, QStringLiteral("Hub: ") + profile.hub);
  log(LogLevel::info, QStringLiteral("Auth: %1, Encryption: %2, Compression: %3, TCP: %4 (%5)")
                          .arg(valueName(profile.authType), profile.useEncryption ? "on" : "off",
                               profile.useCompression ? "on" : "off")
                          .arg(profile.maxConnections())
                          .arg(duplex));

  // The wait is in place before the worker starts, so no event is missed.
  auto first = std::make_shared<FirstOutcome>();
  _firstOutcome = first;
  _eventSubscription = QObject::connect(_client.get(), &NativeVpnClient::eventRaised, this,
                                        [this](const VpnEvent& event) { onFfiEvent(event); });
  _closedSubscription = QObject::connect(_client.get(), &NativeVpnClient::eventsClosed, this, [first] {
    // An outcome already seen still counts.
    first->eventsEnded = !first->outcomeSeen;
    first->done->complete();
  });

  auto record = std::make_shared<RunRecord>();
  _runFuture = record;
  startTask(runAndLog(_client, _logger, record));

  const bool arrived = co_await Completion::wait(first->done, _timings.firstOutcome);
  if (!self) co_return ConnectFailure{Exception::badState(QStringLiteral("No element"))};
  if (!arrived) {
    co_return ConnectFailure{Exception::timeout(std::chrono::duration_cast<std::chrono::microseconds>(_timings.firstOutcome))};
  }
  if (first->eventsEnded) co_return ConnectFailure{Exception::badState(QStringLiteral("No element"))};
  // The engine's state now, not the event's.
  const VpnState now = _client ? _client->state() : VpnState::disconnected;
  if (now == VpnState::connected) {
    log(LogLevel::info, QStringLiteral("Connected. Starting stats..."));
    startStatsPolling();
    co_return std::nullopt;
  }
  ConnectFailure failure{Exception::badState(QStringLiteral("Connection failed: ") + textForm(now))};
  // An engine that reports its error state ends its run right after with
  // its result code; that code says what went wrong.
  co_await Completion::wait(record->done, _timings.runEnd);
  failure.engineCode = record->engineCode;
  failure.engineLines = engineErrors();
  co_return failure;
}

void DesktopVpnConnector::report(VpnState state) {
  if (_reported == state) return;
  _reported = state;
  emit stateChanged(state);
}

void DesktopVpnConnector::onFfiEvent(const VpnEvent& event) {
  // The address is taken before the state goes out, so the receivers of
  // this connected state already see this session's address (the service
  // logs it).
  if (event.state == VpnState::connected && _reported != VpnState::connected) {
    _effectiveServerIp = _client ? _client->effectiveServerIp() : QString();
  }
  report(event.state);
  if (event.type == VpnEventType::errorOccurred) {
    log(LogLevel::warning, QStringLiteral("Error in state: ") + label(event.state));
  }
  // The waiting connect resumes only after this event and the ones the
  // client raised with it (a poll reports a state and its extra event
  // together) have reached every receiver; otherwise its failure path and
  // clean-up would run before the error state they follow.
  if (auto first = _firstOutcome;
      first && !first->outcomeSeen && (event.state == VpnState::connected || event.state == VpnState::errorState)) {
    first->outcomeSeen = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [first] { first->done->complete(); }, Qt::QueuedConnection);
  }
}

void DesktopVpnConnector::startStatsPolling() {
  stopStatsPolling();
  _statsTimer = new QTimer(this);
  _statsTimer->setInterval(_timings.statsInterval);
  QObject::connect(_statsTimer, &QTimer::timeout, this, [this] { statsTick(); });
  _statsTimer->start();
}

void DesktopVpnConnector::stopStatsPolling() {
  if (!_statsTimer) return;
  _statsTimer->stop();
  _statsTimer->deleteLater();
  _statsTimer = nullptr;
}

void DesktopVpnConnector::statsTick() {
  if (!_client || !_client->isConnected()) return;
  const ConnectionStats stats = _client->getStats();
  const QString assigned = _client->assignedIp();
  const QString gateway = _client->gatewayIp();
  if (!assigned.isEmpty()) _assignedIp = assigned;
  if (!gateway.isEmpty()) _gatewayIp = gateway;
  emit statsChanged(stats);
}

Task<VpnStatus> DesktopVpnConnector::disconnect() {
  QPointer<DesktopVpnConnector> self(this);
  stopStatsPolling();
  if (auto client = _client) {
    // Without a handle (its creation failed) there is nothing to stop; the
    // session still ends as disconnected for the caller.
    if (client->hasHandle()) {
      client->requestStop();
      co_await client->disconnect(_timings.runEnd);
      if (!self) co_return std::nullopt;
    }
  }
  if (auto record = _runFuture) {
    co_await Completion::wait(record->done, _timings.runEnd);
    if (!self) co_return std::nullopt;
  }
  // The session is over for the caller, also when the engine is still
  // stuck where a stop cannot reach it (a name lookup): what the client
  // reports after this belongs to no session.
  stopListening();
  report(VpnState::disconnected);
  co_return std::nullopt;
}

void DesktopVpnConnector::dispose() {
  if (_disposed) return;
  _disposed = true;
  stopStatsPolling();
  _runFuture.reset();
  _firstOutcome.reset();
  releaseClient();
}

}  // namespace

std::unique_ptr<VpnConnector> VpnConnector::create(Logger logger) {
  return create(std::move(logger), [] { return NativeVpnClient::open(); }, Timings{});
}

std::unique_ptr<VpnConnector> VpnConnector::create(Logger logger, ClientFactory factory, Timings timings) {
  return std::make_unique<DesktopVpnConnector>(std::move(logger), std::move(factory), timings);
}

}  // namespace app

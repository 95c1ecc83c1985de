// VpnService over the fake engine library with a manual clock: the lines,
// states and history records of a connect, a failure, a cancel, retries with
// back-off and the start-up takeover; the classifier, the back-off and the
// merge as tables; the log and the session snapshot.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/console.h"
#include "core/gtest_qt_printers.h"
#include "ffi/testing/fake_engine.h"
#include "ffi/testing/test_profiles.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "platform/atomic_file.h"
#include "platform/test_files.h"
#include "platform/tray_facility.h"
#include "platform/window_host.h"
#include "services/vpn_service.h"

namespace app {
namespace {

using test::FakeEngine;
using test::runTask;
using test::spinUntil;

// Time stands still until a test moves it; timers fire when a test says so.
class ManualClock final : public ServiceClock {
 public:
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> fire;
    std::shared_ptr<bool> cancelled;
  };

  QDateTime now() const override { return current; }
  std::function<void()> startTimer(std::chrono::milliseconds delay, std::function<void()> fire) override {
    auto cancelled = std::make_shared<bool>(false);
    pending.push_back({delay, std::move(fire), cancelled});
    return [cancelled] { *cancelled = true; };
  }
  // The timers not cancelled, oldest first.
  std::vector<Pending*> live() {
    std::vector<Pending*> out;
    for (auto& p : pending) {
      if (!*p.cancelled) out.push_back(&p);
    }
    return out;
  }
  void fire(Pending* p) {
    *p->cancelled = true;
    current = current.addMSecs(p->delay.count());
    p->fire();
  }

  QDateTime current = QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0));
  std::deque<Pending> pending;
};

class RecordingWindowHost final : public WindowHost {
 public:
  RecordingWindowHost(int& quits, int& shows, const bool& shown) : _quits(quits), _shows(shows), _shown(shown) {}
  bool show() override {
    ++_shows;
    return true;
  }
  bool quit() override {
    ++_quits;
    return true;
  }
  bool windowShown() const override { return _shown; }

 private:
  int& _quits;
  int& _shows;
  const bool& _shown;
};

// A tray that is there and keeps what it was last given.
class RecordingTray final : public TrayFacility {
 public:
  struct Shown {
    std::optional<QString> tooltip;  // none until one is set
    QStringList menu;
    QStringList messages;  // "title: text"
  };
  explicit RecordingTray(Shown& shown) : _shown(shown) {}
  bool registerListener(std::function<void(Button)>, std::function<void(int)>) override { return true; }
  bool setIcon(const QString&) override { return true; }
  bool setToolTip(const QString& text) override {
    _shown.tooltip = text;
    return true;
  }
  bool setContextMenu(const QList<MenuItem>& items) override {
    _shown.menu.clear();
    for (const MenuItem& item : items) _shown.menu << item.label;
    return true;
  }
  void popUpContextMenu() override {}
  bool isShown() const override { return true; }
  bool showMessage(const QString& title, const QString& text) override {
    _shown.messages << title + QStringLiteral(": ") + text;
    return true;
  }

 private:
  Shown& _shown;
};

// A password the tests look for in every log line.
VpnProfile workProfile() { return test::workProfile(QStringLiteral("s3cret-pw")); }

class VpnServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TrayService::resetForTesting();
    WindowService::setHost(std::make_unique<RecordingWindowHost>(quits, shows, windowShown));
    VpnPlatformChannel::instance().setSource({});
    preferences = std::make_unique<PreferenceStore>(dir.filePath(QStringLiteral("preferences.json")));
  }
  void TearDown() override {
    endService();
    VpnPlatformChannel::instance().setSource({});
    TrayService::resetForTesting();
    WindowService::setHost(makeDesktopWindowHost());
  }

  // Makes the service, stores `profiles` and runs its start-up.
  void start(QList<VpnProfile> profiles = {workProfile()}, const char* library = VARNEL_FAKE_ENGINE,
             VpnConnector::Timings timings = fast()) {
    engine = std::make_unique<FakeEngine>(library);
    VpnService::Dependencies d;
    d.preferences = preferences.get();
    d.secrets = &secrets;
    d.clock = clock;
    d.documentsFolder = documentsFolder.isEmpty() ? dir.path() : documentsFolder;
    d.logger = [this](LogLevel level, const QString& text) {
      loggerLines.emplace_back(level, text);
      if (onLoggerLine) onLoggerLine(text);
    };
    d.libraryVersion = [] { return std::optional<QString>(QStringLiteral("0.0.0-fake")); };
    auto lib = engine->library;
    d.makeConnector = [lib, timings](VpnConnector::Logger logger) {
      return VpnConnector::create(std::move(logger), [lib] { return NativeVpnClient::bind(lib); }, timings);
    };
    {
      ProfileRepository seed({}, *preferences, secrets);
      for (const VpnProfile& p : profiles) ASSERT_TRUE(seed.addProfile(p).isSuccess());
    }
    service = std::make_unique<VpnService>(std::move(d));
    runTask(service->loadProfiles());
  }

  static VpnConnector::Timings fast() {
    VpnConnector::Timings t;
    t.statsInterval = std::chrono::milliseconds(20);
    return t;
  }

  QStringList messages() const {
    QStringList out;
    for (const LogEntry& e : service->log()) out << e.message;
    return out;
  }
  // True when `expected` appear in this order among the log's lines.
  ::testing::AssertionResult logContainsInOrder(const QStringList& expected) const {
    const QStringList all = messages();
    qsizetype at = 0;
    for (const QString& line : expected) {
      const qsizetype found = all.indexOf(line, at);
      if (found < 0) {
        return ::testing::AssertionFailure() << "missing (in order): " << line.toStdString() << "\nlog:\n"
                                             << all.join('\n').toStdString();
      }
      at = found + 1;
    }
    return ::testing::AssertionSuccess();
  }
  // The work profile connected, with addresses and a first statistics tick
  // (1500 bytes sent, 2500 received, 10 and 20 packets). The engine's
  // connected event (with the data backend's address) comes from the
  // engine's thread apart from the statistics ticks of the user-interface
  // thread, so it may arrive after the first tick: the wait is for both.
  // More ticks may run within one turn of the event loop, so the round trip
  // of the first tick is taken when that tick notifies.
  // Ends the service, if one runs, and waits until the engine's handles are
  // released: a test may start a fresh one.
  void endService() {
    if (service) service->dispose();
    service.reset();
    ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
  }

  void connectWorkSession(const VpnProfile& profile = workProfile()) {
    firstTickRttMs.reset();
    start({profile});
    engine->scriptConnect(0, {1, 2, 3, 4, 5, 6});
    engine->setAddresses(0x0A000002u, 0x0A000001u, 0xC000020Au);
    engine->setStats(1500, 2500, 10, 20, 1700000000000ull, 0, 0);
    const QMetaObject::Connection firstTick = QObject::connect(service.get(), &VpnService::changed, [this] {
      if (!firstTickRttMs && service->stats().bytesSent == 1500) firstTickRttMs = service->lastRttMs();
    });
    EXPECT_FALSE(runTask(service->connectWith(profile)).has_value());
    const QString backendLine = QStringLiteral("Connected to data backend 192.0.2.10 (configured: 192.0.2.10)");
    const bool up = spinUntil([&] { return firstTickRttMs.has_value() && messages().contains(backendLine); });
    QObject::disconnect(firstTick);
    ASSERT_TRUE(up) << "log:\n" << messages().join('\n').toStdString();
  }
  void waitIdle() {
    ASSERT_TRUE(spinUntil([&] { return !service->isActive() && service->state() != VpnState::disconnecting; }));
  }

  QTemporaryDir dir;
  QString documentsFolder;  // the temporary folder itself when empty
  std::unique_ptr<PreferenceStore> preferences;
  MemorySecureStore secrets;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<FakeEngine> engine;
  std::unique_ptr<VpnService> service;
  std::vector<std::pair<LogLevel, QString>> loggerLines;
  std::function<void(const QString&)> onLoggerLine;  // called with every logger line
  int quits = 0;
  int shows = 0;
  bool windowShown = true;  // what the window host answers
  std::optional<int> firstTickRttMs;  // set by connectWorkSession
};

// The lines of a connect to 192.0.2.10:443 that the engine fails with its
// error state, in their order.
QStringList failedConnectLines() {
  return {
      "Connecting to 192.0.2.10:443...",
      "Connector state: Connecting...",
      "Connector state: Error",
      "Auto-reconnect in 2s (attempt 1/10)",
      "Connection failed: Server refused the connection. The server may be down or blocking your region.",
      "Connector state: Disconnected",
      "Session recorded",
      "Session ended.",
  };
}

TEST_F(VpnServiceTest, AFailedConnectLogsItsStatesRecordsOneEntryAndKeepsItsRetry) {
  start();
  engine->scriptConnect(-4, {1, 9});
  const auto failure = runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(std::get<VpnException>(*failure).code(), VarnelError::connectionFailed);
  EXPECT_TRUE(logContainsInOrder(failedConnectLines()));
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(service->errorMessage(), std::optional<QString>(QStringLiteral("Connection failed")));
  const QList<ConnectionRecord> history = service->history();
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].error, std::optional<QString>(QStringLiteral("Connection failed")));
  EXPECT_EQ(history[0].connectedAt, history[0].disconnectedAt);
  EXPECT_EQ(history[0].profileName, QStringLiteral("Work"));
  // The clean-up's closing state keeps the retry the error scheduled.
  ASSERT_EQ(clock->live().size(), 1u);
  EXPECT_EQ(clock->live()[0]->delay, std::chrono::milliseconds(2000));
  EXPECT_EQ(preferences->getString(u"last_connected_profile"), std::optional<QString>(QStringLiteral("Work")));
  for (const auto& [level, text] : loggerLines) EXPECT_FALSE(text.contains(QLatin1String("s3cret-pw")));
}

// The retry a failed connect left is pending while the session shows as
// ended, until the user's disconnect calls it off: then no attempt runs.
TEST_F(VpnServiceTest, AUsersDisconnectCallsOffAReconnectWaitingForItsTurn) {
  start();
  engine->scriptConnect(-4, {1, 9});
  QSignalSpy changes(service.get(), &VpnService::changed);
  ASSERT_TRUE(runTask(service->connectWith(workProfile())).has_value());
  ASSERT_EQ(service->state(), VpnState::disconnected);
  ASSERT_EQ(clock->live().size(), 1u);
  EXPECT_TRUE(service->reconnectPending());
  EXPECT_GE(changes.count(), 1);
  runTask(service->disconnect());
  EXPECT_FALSE(service->reconnectPending());
  EXPECT_TRUE(clock->live().empty());
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(engine->journal().count(QStringLiteral("varnel_connect")), 1);
  EXPECT_EQ(messages().count(QStringLiteral("Connecting to 192.0.2.10:443...")), 1);
}

// Without the engine's event export the states come from polling: a poll
// reports the error state and its error event together, and both reach the
// service before the failed connect's own path and clean-up run.
TEST_F(VpnServiceTest, WhilePollingAFailedConnectEndsDisconnectedAfterItsErrorState) {
  start({workProfile()}, VARNEL_FAKE_ENGINE_NO_EVENTS);
  engine->scriptConnect(-4, {1, 9});
  const auto failure = runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(std::get<VpnException>(*failure).code(), VarnelError::connectionFailed);
  // A few more polls bring nothing new.
  test::spinUntil([] { return false; }, 350);
  // The polls, 100 ms apart, see the engine's last state only.
  QStringList expected = failedConnectLines();
  expected.removeOne(QStringLiteral("Connector state: Connecting..."));
  EXPECT_TRUE(logContainsInOrder(expected));
  const QStringList lines = messages();
  EXPECT_LT(lines.lastIndexOf(QStringLiteral("Connector state: Error")),
            lines.indexOf(QStringLiteral("Connector state: Disconnected")));
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(service->history().size(), 1);
  // The one retry is the one the error state announced.
  ASSERT_EQ(clock->live().size(), 1u);
  EXPECT_EQ(clock->live()[0]->delay, std::chrono::milliseconds(2000));
  EXPECT_EQ(lines.filter(QStringLiteral("Auto-reconnect in")).size(), 1);
}

TEST_F(VpnServiceTest, RetriesRunWithBackOffUpToTenAttempts) {
  start();
  engine->scriptConnect(-4, {1, 9});
  runTask(service->connectWith(workProfile()));
  std::vector<long long> delays;
  for (int round = 0; round < 12; ++round) {
    const auto live = clock->live();
    if (live.empty()) break;
    ASSERT_EQ(live.size(), 1u);
    delays.push_back(live[0]->delay.count() / 1000);
    const qsizetype before = service->history().size();
    clock->fire(live[0]);
    ASSERT_TRUE(spinUntil([&] { return service->history().size() > before && !service->isActive(); }));
  }
  EXPECT_EQ(delays, (std::vector<long long>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
  EXPECT_EQ(service->history().size(), 11);
  EXPECT_TRUE(logContainsInOrder({"Auto-reconnecting (attempt 1/10)...", "Auto-reconnect in 4s (attempt 2/10)",
                                  "Auto-reconnecting (attempt 10/10)..."}));
}

// Retries follow the service's own schedule; the profile's reconnect
// settings are the engine's.
TEST_F(VpnServiceTest, TheProfilesOwnReconnectSettingsDoNotStopTheRetries) {
  VpnProfile p = workProfile();
  p.autoReconnect = false;
  p.maxReconnectAttempts = 2;
  start({p});
  engine->scriptConnect(-4, {1, 9});
  runTask(service->connectWith(p));
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(clock->live().size(), 1u) << round;
    const qsizetype before = service->history().size();
    clock->fire(clock->live()[0]);
    ASSERT_TRUE(spinUntil([&] { return service->history().size() > before && !service->isActive(); }));
  }
  EXPECT_EQ(clock->live().size(), 1u);
  EXPECT_TRUE(logContainsInOrder({"Auto-reconnect in 2s (attempt 1/10)", "Auto-reconnecting (attempt 3/10)...",
                                  "Auto-reconnect in 16s (attempt 4/10)"}));
}

// A connect the user starts cancels the retry still pending and begins a
// new series, also after a series that ran out.
TEST_F(VpnServiceTest, AUsersConnectCancelsThePendingRetryAndBeginsANewSeries) {
  start();
  engine->scriptConnect(-4, {1, 9});
  runTask(service->connectWith(workProfile()));
  while (!clock->live().empty()) {
    const qsizetype before = service->history().size();
    clock->fire(clock->live()[0]);
    ASSERT_TRUE(spinUntil([&] { return service->history().size() > before && !service->isActive(); }));
  }
  ASSERT_EQ(service->reconnectAttempt(), 10);

  struct Case {
    const char* name;
  } cases[] = {{"after a series that ran out"}, {"with a retry pending"}};
  for (const Case& c : cases) {
    const std::vector<ManualClock::Pending*> pendingBefore = clock->live();
    runTask(service->connectWith(workProfile()));
    for (ManualClock::Pending* p : pendingBefore) EXPECT_TRUE(*p->cancelled) << c.name;
    const std::vector<ManualClock::Pending*> now = clock->live();
    ASSERT_EQ(now.size(), 1u) << c.name;
    EXPECT_EQ(now[0]->delay, std::chrono::milliseconds(2000)) << c.name;
    EXPECT_EQ(messages().filter(QStringLiteral("Auto-reconnect in")).last(),
              QStringLiteral("Auto-reconnect in 2s (attempt 1/10)"))
        << c.name;
  }
}

// A retry that comes due while the failed connect that scheduled it is
// still cleaning up waits for that clean-up: one connect at a time.
TEST_F(VpnServiceTest, ARetryDueDuringAFailedConnectsCleanUpWaitsForIt) {
  VpnConnector::Timings t = fast();
  t.runEnd = std::chrono::milliseconds(100);
  start({workProfile()}, VARNEL_FAKE_ENGINE, t);
  // The engine reports its error at once and ends its run only when the
  // clean-up stops it.
  engine->scriptConnect(-4, {1, 9}, /*blockUntilStop=*/true);
  bool fired = false;
  onLoggerLine = [&](const QString& line) {
    if (fired || !line.startsWith(QLatin1String("Data loop error: ")) || clock->live().empty()) return;
    fired = true;
    engine->scriptConnect(-4, {1, 9});
    clock->fire(clock->live()[0]);
  };
  runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(fired);
  ASSERT_TRUE(spinUntil([&] { return service->history().size() == 2 && !service->isActive(); }));
  const QStringList lines = messages();
  const qsizetype retried = lines.indexOf(QStringLiteral("Auto-reconnecting (attempt 1/10)..."));
  const qsizetype firstEnded = lines.indexOf(QStringLiteral("Session ended."));
  const qsizetype secondConnect = lines.lastIndexOf(QStringLiteral("Connecting to 192.0.2.10:443..."));
  ASSERT_GE(retried, 0);
  EXPECT_LT(retried, firstEnded);
  EXPECT_LT(firstEnded, secondConnect) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.count(QStringLiteral("Connecting to 192.0.2.10:443...")), 2);
  EXPECT_TRUE(logContainsInOrder({"Auto-reconnect in 4s (attempt 2/10)"}));
}

// A retry that waits for the clean-up of the failed connect before it is
// the user's disconnect: the user disconnecting meanwhile ends it too.
TEST_F(VpnServiceTest, ARetryWaitingForACleanUpDoesNotRunAfterTheUsersDisconnect) {
  VpnConnector::Timings t = fast();
  t.runEnd = std::chrono::milliseconds(100);
  start({workProfile()}, VARNEL_FAKE_ENGINE, t);
  engine->scriptConnect(-4, {1, 9}, /*blockUntilStop=*/true);
  bool fired = false;
  bool disconnected = false;
  onLoggerLine = [&](const QString& line) {
    if (fired || !line.startsWith(QLatin1String("Data loop error: ")) || clock->live().empty()) return;
    fired = true;
    // The retry would come up connected.
    engine->scriptConnect(0, {1, 6});
    clock->fire(clock->live()[0]);
    startTask(service->disconnect(), [&](bool) { disconnected = true; });
  };
  runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(fired);
  ASSERT_TRUE(spinUntil([&] { return disconnected; }));
  test::spinUntil([] { return false; }, 300);
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(engine->journal().count(QStringLiteral("varnel_connect")), 1);
  EXPECT_EQ(messages().count(QStringLiteral("Connecting to 192.0.2.10:443...")), 1);
  EXPECT_TRUE(clock->live().empty());
}

// A server whose certificate the program does not trust refuses every
// retry alike: the failure says so and nothing is retried.
TEST_F(VpnServiceTest, AnUntrustedCertificateIsNamedAndNotRetried) {
  start();
  engine->scriptConnectError("OpenSSL: error:0A000086:SSL routines::certificate verify failed");
  engine->scriptConnect(-4, {1, 2, 9});
  const auto failure = runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(failure.has_value());
  const VpnException& e = std::get<VpnException>(*failure);
  EXPECT_EQ(e.toString(), QStringLiteral("Connection failed: The server's certificate is not trusted\nCheck the server "
                                         "address. Turn off \"Verify Server Certificate\" in Settings only for a "
                                         "server you trust."));
  EXPECT_TRUE(logContainsInOrder({"Connector state: Error", "Connection failed: The server's certificate is not trusted",
                                  "Connector state: Disconnected"}));
  EXPECT_TRUE(messages().filter(QStringLiteral("Auto-reconnect")).isEmpty());
  EXPECT_TRUE(clock->live().empty());
  EXPECT_FALSE(service->reconnectPending());
}

// What no retry can mend is not retried: a certificate the engine refused
// (whatever its verdict), an address that is no IP address, a login the
// server refused (a retry of a wrong password can lock the account). A
// cause a retry may outlast still is, a login that broke off too.
TEST_F(VpnServiceTest, OnlyAFailureARetryMayMendIsRetried) {
  struct Case {
    const char* lines;  // the engine's error lines, one per line
    int result;
    bool retried;
  } cases[] = {
      {"The server's certificate was refused: certificate has expired", -4, false},
      {"The server's certificate was refused: hostname mismatch", -4, false},
      {"server_address is not a valid IP: vpn.example.invalid", -4, false},
      {"Authentication failed: code 9\nError: authentication failed\n"
       "Authentication failed for hub 'VPN': error.AuthenticationFailed",
       -5, false},
      {"Authentication failed: code 8\nError: \nAuthentication failed for hub 'VPN': error.AuthenticationFailed", -5,
       false},
      {"TLS: TCP connect to 203.0.113.5:443 failed: NetworkUnreachable", -4, true},
      {"TLS: TCP connect to 127.0.0.1:1 failed: ConnectionRefused", -4, true},
      {"Failed to upload auth: error.ConnectionResetByPeer\n"
       "Authentication failed for hub 'VPN': error.AuthenticationFailed",
       -5, true},
      {"Failed to download hello: error.ConnectionClosed\n"
       "Authentication failed for hub 'VPN': error.AuthenticationFailed",
       -5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    ASSERT_NO_FATAL_FAILURE(endService());
    clock = std::make_shared<ManualClock>();
    start();
    engine->scriptConnectError(c.lines);
    engine->scriptConnect(c.result, {1, 2, 3, 9});
    ASSERT_TRUE(runTask(service->connectWith(workProfile())).has_value());
    EXPECT_EQ(service->reconnectPending(), c.retried);
    EXPECT_EQ(clock->live().size(), c.retried ? 1u : 0u);
    EXPECT_EQ(messages().filter(QStringLiteral("Auto-reconnect in")).size(), c.retried ? 1 : 0);
  }
}

// A login the server refused says so in the log, the error shown and the
// history, with the server's own code and words, and is tried once.
TEST_F(VpnServiceTest, ALoginTheServerRefusedSaysSoAndIsTriedOnce) {
  start();
  engine->scriptConnectError("Authentication failed: code 9\nError: authentication failed\n"
                             "Authentication failed for hub 'VPN': error.AuthenticationFailed");
  engine->scriptConnect(-5, {1, 2, 3, 9});
  const auto failure = runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(VpnService::errorText(*failure),
            QStringLiteral("Authentication failed: The server refused the user name or password (code 9: "
                           "authentication failed)\nCheck your username, password, and hub name."));
  EXPECT_TRUE(logContainsInOrder({"Connector state: Error",
                                  "Authentication failed: The server refused the user name or password (code 9: "
                                  "authentication failed)",
                                  "Connector state: Disconnected", "Session ended."}));
  EXPECT_EQ(service->errorMessage(), std::optional<QString>(QStringLiteral("Authentication failed")));
  ASSERT_EQ(service->history().size(), 1);
  EXPECT_EQ(service->history()[0].error, std::optional<QString>(QStringLiteral("Authentication failed")));
  EXPECT_FALSE(service->reconnectPending());
  EXPECT_EQ(engine->journal().count(QStringLiteral("varnel_connect")), 1);
}

// A server that takes each retry's session and drops it at once: the
// series goes on with its back-off instead of beginning anew at every
// connect, and ends after ten retries. A session that held a minute, lost
// then, begins a new series.
TEST_F(VpnServiceTest, SessionsLostRightAfterTheirRetriesEndTheSeriesAfterTenRetries) {
  ASSERT_NO_FATAL_FAILURE(connectWorkSession());
  std::vector<long long> delays;
  for (int loss = 0; loss < 12; ++loss) {
    clock->current = clock->current.addSecs(5);  // up for a few seconds only
    engine->endSessionWith("The server closed the connection");
    ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::errorState; }));
    const auto live = clock->live();
    if (live.empty()) break;
    ASSERT_EQ(live.size(), 1u);
    delays.push_back(live[0]->delay.count() / 1000);
    engine->scriptConnect(0, {1, 6});
    clock->fire(live[0]);
    ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::connected; }));
  }
  EXPECT_EQ(delays, (std::vector<long long>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
  EXPECT_FALSE(service->reconnectPending());
  EXPECT_EQ(engine->journal().count(QStringLiteral("varnel_connect")), 11);
  EXPECT_EQ(service->errorMessage(), std::optional<QString>(QStringLiteral("Connection lost: The server closed the connection")));

  // A new series: the user's connect, a loss, a retry whose session holds.
  engine->scriptConnect(0, {1, 6});
  ASSERT_FALSE(runTask(service->connectWith(workProfile())).has_value());
  engine->endSessionWith("The server closed the connection");
  ASSERT_TRUE(spinUntil([&] { return service->reconnectPending(); }));
  engine->scriptConnect(0, {1, 6});
  clock->fire(clock->live()[0]);
  ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::connected; }));
  clock->current = clock->current.addSecs(61);
  engine->endSessionWith("The server closed the connection");
  ASSERT_TRUE(spinUntil([&] { return service->reconnectPending(); }));
  EXPECT_EQ(clock->live()[0]->delay, std::chrono::milliseconds(2000));
}

// While a lost session's retries fail, the tray still names the error: a
// failed retry ends disconnected, which says nothing of why.
TEST_F(VpnServiceTest, TheTrayNamesTheErrorThroughTheRetries) {
  RecordingTray::Shown shown;
  TrayService::setFacility(std::make_unique<RecordingTray>(shown));
  ASSERT_NO_FATAL_FAILURE(connectWorkSession());
  engine->endSessionWith("The server closed the connection");
  ASSERT_TRUE(spinUntil([&] { return service->reconnectPending(); }));
  engine->scriptConnect(-4, {1, 9});
  clock->fire(clock->live()[0]);
  ASSERT_TRUE(spinUntil([&] { return !service->isActive() && clock->live().size() == 1; }));
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(shown.tooltip, std::optional<QString>(QStringLiteral("KelvraVPN \u2014 Disconnected\n192.0.2.10\nConnection failed")));
}

TEST_F(VpnServiceTest, TheEnginesCodeDecidesTheErrorShown) {
  start();
  engine->scriptConnect(-5, {1, 2, 3, 9});
  const auto failure = runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(failure.has_value());
  const VpnException& e = std::get<VpnException>(*failure);
  EXPECT_EQ(e.code(), VarnelError::authFailed);
  EXPECT_EQ(service->errorMessage(), std::optional<QString>(QStringLiteral("Authentication failed")));
  EXPECT_TRUE(logContainsInOrder({"Authentication failed: VpnException: Authentication failed (authFailed)"}));
}

TEST_F(VpnServiceTest, AUserDisconnectOfAConnectedSessionStoresOneCleanRecord) {
  ASSERT_NO_FATAL_FAILURE(connectWorkSession());
  EXPECT_EQ(service->state(), VpnState::connected);
  EXPECT_EQ(service->assignedIp(), QStringLiteral("10.0.0.2"));
  EXPECT_EQ(firstTickRttMs, std::optional<int>(80));
  EXPECT_TRUE(logContainsInOrder({"Connector state: Connected", "Connected to data backend 192.0.2.10 (configured: 192.0.2.10)"}));
  // The snapshot tracks the session.
  EXPECT_EQ(preferences->getString(u"last_assigned_ip"), std::optional<QString>(QStringLiteral("10.0.0.2")));
  EXPECT_EQ(preferences->getInt(u"last_bytes_sent"), std::optional<long long>(1500));
  EXPECT_EQ(preferences->getInt(u"last_connect_time_ms"), std::optional<long long>(1700000000000));
  const QDateTime connectedAt = clock->current;
  clock->current = clock->current.addSecs(90);
  runTask(service->disconnect());
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_FALSE(service->activeProfile().has_value());
  EXPECT_EQ(service->disconnectReason(), DisconnectReason::userRequested);
  const QList<ConnectionRecord> history = service->history();
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].profileName, QStringLiteral("Work"));
  EXPECT_EQ(history[0].address, QStringLiteral("192.0.2.10"));
  EXPECT_EQ(history[0].hub, QStringLiteral("HUB"));
  EXPECT_EQ(history[0].connectedAt, connectedAt);
  EXPECT_EQ(history[0].disconnectedAt, clock->current);
  EXPECT_EQ(history[0].bytesSent, 1500);
  EXPECT_EQ(history[0].bytesReceived, 2500);
  EXPECT_FALSE(history[0].error.has_value());
  for (const char* key : {"last_assigned_ip", "last_gateway_ip", "last_bytes_sent", "last_bytes_recv",
                          "last_packets_sent", "last_packets_recv", "last_connect_time_ms", "last_reconnect_count"}) {
    EXPECT_FALSE(preferences->contains(QString::fromLatin1(key))) << key;
  }
  EXPECT_TRUE(logContainsInOrder({"Disconnecting...", "Connector state: Disconnected", "Session recorded",
                                  "Session ended.", "Disconnected."}));
  // A later connect starts afresh: the reason and the statistics are reset.
  engine->scriptConnect(-4, {1, 9});
  engine->setStats(0, 0, 0, 0, 0, 0, 0);
  runTask(service->connectWith(workProfile()));
  EXPECT_EQ(service->history().first().bytesSent, 0);
  EXPECT_EQ(clock->live().size(), 1u);  // retries are on again
}

// Counts the times a file in a folder is replaced: the preference store
// writes by renaming a finished temporary file over the old one. The kernel
// folds an event into an identical one still unread, so the moves away from
// the temporary names are watched too: they sit between two arrivals.
class FileReplacements {
 public:
  FileReplacements(const QString& folder, QString name) : _name(std::move(name)) {
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0 || inotify_add_watch(_fd, QFile::encodeName(folder).constData(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
      ADD_FAILURE() << "inotify is not available";
    }
  }
  ~FileReplacements() {
    if (_fd >= 0) ::close(_fd);
  }
  // The replacements since the last call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(_fd, buffer, sizeof buffer);
      if (got <= 0) return count;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && QString::fromUtf8(event->name) == _name) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  QString _name;
  int _fd = -1;
};

TEST_F(VpnServiceTest, EachSnapshotIsOneFileWriteAndAnUnchangedOneIsNone) {
  ASSERT_NO_FATAL_FAILURE(connectWorkSession());
  // The snapshot is written in the background: each count waits until the
  // file holds what was queued.
  ASSERT_TRUE(preferences->flush().ok());
  FileReplacements writes(dir.path(), QStringLiteral("preferences.json"));

  // Four of the eight entries change: they reach the file in one write.
  engine->setStats(1600, 2700, 11, 22, 1700000000000ull, 0, 0);
  ASSERT_TRUE(spinUntil([&] { return service->stats().bytesSent == 1600; }));
  ASSERT_TRUE(preferences->flush().ok());
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(preferences->getInt(u"last_bytes_recv"), std::optional<long long>(2700));
  EXPECT_EQ(preferences->getInt(u"last_packets_recv"), std::optional<long long>(22));

  // Further ticks with the same statistics leave the file alone. Every
  // statistics tick notifies; nothing else does while the session is quiet.
  QSignalSpy ticks(service.get(), &VpnService::changed);
  ASSERT_TRUE(spinUntil([&] { return ticks.count() >= 10; }));
  ASSERT_TRUE(preferences->flush().ok());
  EXPECT_EQ(writes.take(), 0);

  // The file holds the whole snapshot as written.
  PreferenceStore reread(preferences->filePath());
  EXPECT_EQ(reread.getString(u"last_gateway_ip"), std::optional<QString>(QStringLiteral("10.0.0.1")));
  EXPECT_EQ(reread.getInt(u"last_bytes_sent"), std::optional<long long>(1600));
  EXPECT_EQ(reread.getInt(u"last_packets_sent"), std::optional<long long>(11));
  runTask(service->disconnect());
}

// A session that was up and ends without the user's disconnect (the server
// gone, the link down, the engine's own end) is lost: an error with the
// engine's reason on the screens, in the log and in the history, retried by
// the back-off series while the profile asks for it, and told by the tray
// while the window is out of sight.
TEST_F(VpnServiceTest, ALostSessionIsAnErrorRecordedAsFailedAndRetried) {
  struct Case {
    const char* name;
    const char* reason;  // the engine's error line; none when empty
    bool autoReconnect;
    bool windowShown;
    QString error;
  } cases[] = {
      {"the engine's reason, the window hidden", "The server closed the connection", true, false,
       QStringLiteral("Connection lost: The server closed the connection")},
      {"no reason, the window shown", "", true, true, QStringLiteral("Connection lost")},
      {"auto-reconnect off", "Nothing was received for 60 s", false, false,
       QStringLiteral("Connection lost: Nothing was received for 60 s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(endService());
    clock = std::make_shared<ManualClock>();
    TrayService::resetForTesting();
    RecordingTray::Shown shown;
    TrayService::setFacility(std::make_unique<RecordingTray>(shown));
    windowShown = c.windowShown;
    VpnProfile profile = workProfile();
    profile.autoReconnect = c.autoReconnect;
    ASSERT_NO_FATAL_FAILURE(connectWorkSession(profile));
    const qsizetype recordsBefore = service->history().size();
    const QDateTime connectedAt = clock->current;
    clock->current = clock->current.addSecs(30);

    if (*c.reason) {
      engine->endSessionWith(c.reason);
    } else {
      engine->endSession();
    }
    ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::errorState; })) << messages().join('\n').toStdString();
    EXPECT_EQ(service->errorMessage(), std::optional<QString>(c.error));
    const QList<ConnectionRecord> history = service->history();
    ASSERT_EQ(history.size(), recordsBefore + 1);
    EXPECT_EQ(history[0].error, std::optional<QString>(c.error));
    EXPECT_EQ(history[0].connectedAt, connectedAt);
    EXPECT_EQ(history[0].bytesReceived, 2500);
    EXPECT_TRUE(logContainsInOrder({"Connector state: Disconnected", c.error, "Session recorded", "Session ended."}));
    for (const LogEntry& e : service->log()) {
      if (e.message == c.error) {
        EXPECT_EQ(e.level, LogLevel::error);
      }
    }
    EXPECT_EQ(service->activeProfile()->name, QStringLiteral("Work"));
    EXPECT_EQ(service->assignedIp(), QString());
    EXPECT_EQ(shown.tooltip, std::optional<QString>(QStringLiteral("KelvraVPN \u2014 Error\n192.0.2.10\n") + c.error));
    ASSERT_FALSE(shown.menu.isEmpty());
    EXPECT_EQ(shown.menu.first(), QStringLiteral("KelvraVPN \u2014 Error"));
    const QStringList toldByTray = c.windowShown ? QStringList() : QStringList{QStringLiteral("KelvraVPN: ") + c.error};
    EXPECT_EQ(shown.messages, toldByTray);
    if (!c.autoReconnect) {
      EXPECT_TRUE(clock->live().empty());
      EXPECT_FALSE(service->reconnectPending());
      continue;
    }
    ASSERT_EQ(clock->live().size(), 1u);
    EXPECT_EQ(clock->live()[0]->delay, std::chrono::milliseconds(2000));
    EXPECT_TRUE(service->reconnectPending());
    EXPECT_TRUE(logContainsInOrder({"Session ended.", "Auto-reconnect in 2s (attempt 1/10)"}));

    // The retry comes up again; the loss was told once.
    engine->scriptConnect(0, {1, 6});
    clock->fire(clock->live()[0]);
    ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::connected; }));
    EXPECT_FALSE(service->errorMessage().has_value());
    EXPECT_TRUE(logContainsInOrder({"Auto-reconnecting (attempt 1/10)...", "Connector state: Connected"}));
    EXPECT_EQ(shown.messages, toldByTray);
    runTask(service->disconnect());
    ASSERT_EQ(service->history().size(), recordsBefore + 2);
    EXPECT_FALSE(service->history().first().error.has_value());
  }
}

// The user's own ends of a session (a disconnect, the tray's "Quit", the
// program's end) are no loss: no error, no retry, no message.
TEST_F(VpnServiceTest, TheUsersEndsOfASessionAreNoLoss) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"the user's disconnect", [this] { runTask(service->disconnect()); }},
      {"the tray's quit",
       [this] {
         const int before = quits;
         service->_handleTrayAction(QStringLiteral("quit"));
         ASSERT_TRUE(spinUntil([&] { return quits > before; }));
       }},
      {"the program's end", [this] { service->dispose(); }},
  };
  windowShown = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(endService());
    TrayService::resetForTesting();
    RecordingTray::Shown shown;
    TrayService::setFacility(std::make_unique<RecordingTray>(shown));
    ASSERT_NO_FATAL_FAILURE(connectWorkSession());
    ASSERT_NO_FATAL_FAILURE(c.end());
    test::spinUntil([] { return false; }, 100);
    EXPECT_NE(service->state(), VpnState::errorState);
    EXPECT_FALSE(service->errorMessage().has_value());
    for (const ConnectionRecord& record : service->history()) EXPECT_FALSE(record.error.has_value());
    EXPECT_TRUE(messages().filter(QStringLiteral("Connection lost")).isEmpty());
    EXPECT_TRUE(clock->live().empty());
    EXPECT_TRUE(shown.messages.isEmpty());
  }
}

// The Cancel of the retry that a loss scheduled ends the series; the error
// it showed stays until the next connect.
TEST_F(VpnServiceTest, TheCancelOfTheRetryAfterALossEndsIt) {
  ASSERT_NO_FATAL_FAILURE(connectWorkSession());
  engine->endSessionWith("The server closed the connection");
  ASSERT_TRUE(spinUntil([&] { return service->reconnectPending(); }));
  runTask(service->disconnect());
  EXPECT_FALSE(service->reconnectPending());
  EXPECT_TRUE(clock->live().empty());
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(service->history().size(), 1);
  EXPECT_EQ(service->errorMessage(), std::optional<QString>(QStringLiteral("Connection lost: The server closed the connection")));
  EXPECT_EQ(engine->journal().count(QStringLiteral("varnel_connect")), 1);
}

// Each engine event is one line: the state the engine reports and the
// event that comes with it are one state, and so is the disconnect's own
// end once the engine reported it; with events and with polling alike.
TEST_F(VpnServiceTest, EachStateOfASessionIsLoggedOnce) {
  for (const char* library : {VARNEL_FAKE_ENGINE, VARNEL_FAKE_ENGINE_NO_EVENTS}) {
    SCOPED_TRACE(library);
    ASSERT_NO_FATAL_FAILURE(endService());
    loggerLines.clear();
    start({workProfile()}, library);
    engine->scriptConnect(0, {1, 6});
    engine->setAddresses(0x0A000002u, 0x0A000001u, 0xC000020Au);
    EXPECT_FALSE(runTask(service->connectWith(workProfile())).has_value());
    ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::connected; }));
    test::spinUntil([] { return false; }, 250);  // a few polls
    runTask(service->disconnect());
    const QStringList lines = messages();
    EXPECT_EQ(lines.count(QStringLiteral("Connector state: Connected")), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count(QStringLiteral("Connector state: Disconnected")), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count(QStringLiteral("Connected to data backend 192.0.2.10 (configured: 192.0.2.10)")), 1);
    int backendLines = 0;
    for (const auto& [level, text] : loggerLines) backendLines += text.startsWith(QLatin1String("Connected to data backend"));
    EXPECT_EQ(backendLines, 1);
  }
}

// The user's disconnect during a connect calls it off: no error to show,
// and History keeps the attempt as cancelled, not as a session that went
// well.
TEST_F(VpnServiceTest, AUserDisconnectDuringAConnectIsACancellation) {
  start();
  engine->scriptConnect(0, {1, 2}, /*blockUntilStop=*/true);
  std::optional<std::optional<VpnService::ConnectError>> result;
  startTask(service->connectWith(workProfile()), [&](auto r) { result = r; });
  ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::sslHandshake; }));
  runTask(service->disconnect());
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_FALSE(service->errorMessage().has_value());
  ASSERT_EQ(service->history().size(), 1);
  EXPECT_EQ(service->history()[0].error, std::optional<QString>(QStringLiteral("Operation cancelled")));
  EXPECT_TRUE(clock->live().empty());
}

// A retry's connect that the user calls off: History keeps it as
// cancelled, of no length, after the failure that scheduled it, also once
// stored; no retry is left.
TEST_F(VpnServiceTest, ARetrysConnectTheUserCallsOffIsKeptAsCancelled) {
  start();
  engine->scriptConnect(-4, {1, 9});
  ASSERT_TRUE(runTask(service->connectWith(workProfile())).has_value());
  ASSERT_EQ(clock->live().size(), 1u);
  engine->scriptConnect(0, {1, 2}, /*blockUntilStop=*/true);
  clock->fire(clock->live()[0]);
  ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::sslHandshake; }));
  runTask(service->disconnect());
  waitIdle();
  const QList<ConnectionRecord> history = service->history();
  ASSERT_EQ(history.size(), 2);
  EXPECT_EQ(history[0].error, std::optional<QString>(QStringLiteral("Operation cancelled")));
  EXPECT_EQ(history[0].connectedAt, history[0].disconnectedAt);
  EXPECT_EQ(history[1].error, std::optional<QString>(QStringLiteral("Connection failed")));
  EXPECT_FALSE(service->errorMessage().has_value());
  EXPECT_TRUE(clock->live().empty());

  // The stored history says the same after a restart.
  ASSERT_NO_FATAL_FAILURE(endService());
  start();
  ASSERT_EQ(service->history().size(), 2);
  EXPECT_EQ(service->history()[0].error, std::optional<QString>(QStringLiteral("Operation cancelled")));
}

TEST_F(VpnServiceTest, AConnectDuringADisconnectWaitsForItsCleanUp) {
  start();
  engine->scriptConnect(0, {1, 6});
  runTask(service->connectWith(workProfile()));
  bool disconnected = false;
  startTask(service->disconnect(), [&](bool) { disconnected = true; });
  EXPECT_EQ(service->state(), VpnState::disconnecting);
  engine->scriptConnect(-4, {1, 9});
  const auto failure = runTask(service->connectWith(workProfile()));
  EXPECT_TRUE(disconnected);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(std::get<VpnException>(*failure).code(), VarnelError::connectionFailed);
  // The new attempt began only after the disconnect had finished.
  const QStringList lines = messages();
  EXPECT_LT(lines.indexOf(QStringLiteral("Disconnected.")), lines.lastIndexOf(QStringLiteral("Connecting to 192.0.2.10:443...")));
  EXPECT_EQ(service->history().size(), 2);
  EXPECT_FALSE(service->history().last().error.has_value());  // the session the user ended
}

TEST_F(VpnServiceTest, AConnectWhileActiveIsRefusedAndChangesNothing) {
  start();
  engine->scriptConnect(0, {1, 6});
  runTask(service->connectWith(workProfile()));
  VpnProfile other = workProfile();
  other.name = QStringLiteral("Other");
  const auto refused = runTask(service->connectWith(other));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(VpnService::errorText(*refused), QStringLiteral("Bad state: Already active. Disconnect first."));
  EXPECT_EQ(service->activeProfile()->name, QStringLiteral("Work"));
  EXPECT_EQ(service->state(), VpnState::connected);
  runTask(service->disconnect());
}

TEST_F(VpnServiceTest, AConnectThatTimesOutIsNotRetried) {
  VpnConnector::Timings t = fast();
  t.firstOutcome = std::chrono::milliseconds(100);
  start({workProfile()}, VARNEL_FAKE_ENGINE, t);
  engine->scriptConnect(0, {1}, /*blockUntilStop=*/true);
  const auto failure = runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(std::get<VpnException>(*failure).code(), VarnelError::timeout);
  EXPECT_EQ(service->errorMessage(), std::optional<QString>(QStringLiteral("Connection timed out")));
  waitIdle();
  EXPECT_TRUE(clock->live().empty());
}

// A connect the application's wait gave up on while the engine was stuck
// where a stop cannot reach it (a name lookup): once its clean-up is over,
// nothing its client reports later reaches the service, and it is not
// retried.
TEST_F(VpnServiceTest, AnAbandonedConnectsLateStatesAreNotHeardAndNotRetried) {
  VpnConnector::Timings t = fast();
  t.firstOutcome = std::chrono::milliseconds(100);
  t.runEnd = std::chrono::milliseconds(50);
  start({workProfile()}, VARNEL_FAKE_ENGINE, t);
  engine->scriptConnectStall(1500);
  engine->scriptConnect(-4, {1, 2, 9});
  bool runEnded = false;
  onLoggerLine = [&](const QString& line) { runEnded |= line.startsWith(QLatin1String("Data loop error: ")); };
  const auto failure = runTask(service->connectWith(workProfile()));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(std::get<VpnException>(*failure).code(), VarnelError::timeout);
  ASSERT_FALSE(runEnded) << "the engine was to stay stuck past the clean-up";
  const QStringList cleanedUp = messages();
  ASSERT_TRUE(logContainsInOrder({"Connector state: Disconnected", "Session ended."}));
  // The engine comes back with its states and its error after the clean-up.
  ASSERT_TRUE(spinUntil([&] { return runEnded; }, 5000));
  test::spinUntil([] { return false; }, 200);
  EXPECT_EQ(messages(), cleanedUp);
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(service->history().size(), 1);
  EXPECT_TRUE(clock->live().empty());
}

// The user's disconnect ends a connect that waits for an engine a stop
// cannot reach once its clean-up is over, not when the application's wait
// runs out; the next connect can start at once.
TEST_F(VpnServiceTest, AUserDisconnectEndsAConnectStuckInTheEngine) {
  VpnConnector::Timings t = fast();
  t.firstOutcome = std::chrono::milliseconds(20000);
  t.runEnd = std::chrono::milliseconds(50);
  start({workProfile()}, VARNEL_FAKE_ENGINE, t);
  engine->scriptConnectStall(2500);
  engine->scriptConnect(-4, {1, 2, 9});
  bool runEnded = false;
  onLoggerLine = [&](const QString& line) { runEnded |= line.startsWith(QLatin1String("Data loop error: ")); };
  std::optional<std::optional<VpnService::ConnectError>> result;
  startTask(service->connectWith(workProfile()), [&](auto r) { result = r; });
  ASSERT_TRUE(spinUntil([&] { return engine->journal().contains(QStringLiteral("varnel_connect")); }));
  runTask(service->disconnect());
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 1000));
  EXPECT_FALSE(runEnded);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(service->history().size(), 1);
  engine->scriptConnectStall(0);
  engine->scriptConnect(0, {1, 6});
  EXPECT_FALSE(runTask(service->connectWith(workProfile())).has_value());
  EXPECT_EQ(service->state(), VpnState::connected);
  // The stuck engine comes back while the new session runs; it changes
  // nothing of it.
  ASSERT_TRUE(spinUntil([&] { return runEnded; }, 5000));
  test::spinUntil([] { return false; }, 200);
  EXPECT_EQ(service->state(), VpnState::connected);
  EXPECT_TRUE(clock->live().empty());
  runTask(service->disconnect());
}

TEST_F(VpnServiceTest, AutoConnectSkipsAPasswordProfileWithoutPassword) {
  VpnProfile p = workProfile();
  p.password.clear();
  preferences->setBool(u"auto_connect_on_launch", true);
  preferences->setString(u"last_connected_profile", QStringLiteral("Work"));
  start({p});
  EXPECT_TRUE(logContainsInOrder({"Auto-connect skipped: stored password unavailable for \"Work\". Tap Connect to "
                                  "enter it (will be saved for next time)."}));
  EXPECT_FALSE(engine->journal().contains(QStringLiteral("varnel_connect")));
}

TEST_F(VpnServiceTest, AutoConnectPicksTheLastConnectedProfile) {
  VpnProfile home = workProfile();
  home.name = QStringLiteral("Home");
  home.address = QStringLiteral("198.51.100.4");
  preferences->setBool(u"auto_connect_on_launch", true);
  preferences->setString(u"last_connected_profile", QStringLiteral("Home"));
  start({workProfile(), home});
  ASSERT_TRUE(spinUntil([&] { return service->history().size() == 1; }));
  EXPECT_TRUE(logContainsInOrder({"Connecting to 198.51.100.4:443..."}));
}

TEST_F(VpnServiceTest, AStaleSessionIsShownAsReconnectingThenDisconnected) {
  VpnPlatformChannel::instance().setSource([] { return Result<QString>(Success<QString>{QStringLiteral("connected")}); });
  preferences->setString(u"last_assigned_ip", QStringLiteral("10.0.0.9"));
  preferences->setInt(u"last_bytes_sent", 777);
  preferences->setInt(u"last_connect_time_ms", 1700000000000);
  preferences->setBool(u"auto_connect_on_launch", true);
  start();
  EXPECT_EQ(service->state(), VpnState::reconnecting);
  EXPECT_TRUE(service->reattaching());
  ASSERT_TRUE(spinUntil([&] { return !service->reattaching(); }));
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_EQ(service->assignedIp(), QStringLiteral("10.0.0.9"));
  EXPECT_EQ(service->stats().bytesSent, 777);
  EXPECT_EQ(service->activeProfile()->name, QStringLiteral("Work"));
  EXPECT_EQ(service->connectedAt(), QDateTime::fromMSecsSinceEpoch(1700000000000).toLocalTime());
  EXPECT_FALSE(engine->journal().contains(QStringLiteral("varnel_connect")));  // no automatic connect
  bool loggedFailure = false;
  for (const auto& [level, text] : loggerLines) {
    loggedFailure |= text == QStringLiteral(
                                 "Stale session recovery failed: Unsupported operation: reattach() is not supported "
                                 "on desktop platforms");
  }
  EXPECT_TRUE(loggedFailure);
}

// The tray's Connect without a profile does not pass without a word: the
// window comes up on the Connect tab, which says that no connection is
// configured.
TEST_F(VpnServiceTest, TheTraysConnectWithoutAProfileShowsTheConnectTab) {
  start({});
  QList<int> tabs;
  service->onTrayNavigate = [&tabs](int tab) { tabs.append(tab); };
  service->_handleTrayAction(QStringLiteral("connect"));
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(tabs, QList<int>{0});
  EXPECT_EQ(service->state(), VpnState::disconnected);
  EXPECT_FALSE(engine->journal().contains(QStringLiteral("varnel_connect")));
}

// On a slow disk the quit waits for the preference writer: what was set
// last is in the file when the program is told to end.
TEST_F(VpnServiceTest, TheLastSettingReachesTheFileBeforeTheQuitEnds) {
  const QString path = preferences->filePath();
  preferences = std::make_unique<PreferenceStore>(path, [](const QString& file, QByteArrayView content) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow disk
    return writeFileAtomically(file, content, 0600);
  });
  start();
  ASSERT_TRUE(preferences->setString(u"theme_mode", QStringLiteral("dark")).ok());
  service->_handleTrayAction(QStringLiteral("quit"));
  ASSERT_TRUE(spinUntil([&] { return quits == 1; }));
  EXPECT_TRUE(test::readFile(path).contains(R"("pref.theme_mode":"dark")")) << test::readFile(path).toStdString();
}

TEST_F(VpnServiceTest, TrayQuitWhileIdleStillDisconnectsThenQuits) {
  start();
  service->_handleTrayAction(QStringLiteral("quit"));
  ASSERT_TRUE(spinUntil([&] { return quits == 1; }));
  EXPECT_EQ(service->disconnectReason(), DisconnectReason::userRequested);
}

// A logout disconnects an active session and then removes the profiles:
// afterwards neither the tray nor the screens name the server, the profile
// or the failure of its session.
TEST_F(VpnServiceTest, AfterALogoutNothingNamesTheServerOrItsFailure) {
  struct Case {
    const char* name;
    std::function<void()> endSession;
  } cases[] = {
      {"the user's disconnect", [this] { runTask(service->disconnect()); }},
      {"a session the engine ended",
       [this] {
         engine->endSession();
         ASSERT_TRUE(spinUntil([&] { return service->state() == VpnState::errorState; }));
         ASSERT_TRUE(service->reconnectPending());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(endService());
    TrayService::resetForTesting();
    RecordingTray::Shown shown;
    TrayService::setFacility(std::make_unique<RecordingTray>(shown));
    ASSERT_NO_FATAL_FAILURE(connectWorkSession());
    ASSERT_TRUE(shown.tooltip.has_value());
    EXPECT_EQ(*shown.tooltip, QStringLiteral("KelvraVPN \u2014 Connected\n192.0.2.10"));

    ASSERT_NO_FATAL_FAILURE(c.endSession());
    ASSERT_TRUE(service->clearProfiles().isSuccess());
    EXPECT_TRUE(service->profiles().isEmpty());
    EXPECT_FALSE(service->activeProfile().has_value());
    EXPECT_EQ(shown.tooltip, std::optional<QString>(QString()));
    EXPECT_EQ(shown.menu, (QStringList{"KelvraVPN \u2014 Disconnected", "", "Connect", "Show Settings", "", "Quit"}));
    // Nothing is left to retry, nor to show as failed: the Connect screen
    // of the next account names no error of a removed profile.
    EXPECT_FALSE(service->reconnectPending());
    EXPECT_EQ(service->errorMessage(), std::nullopt);
  }
}

TEST_F(VpnServiceTest, TheLogKeepsTheNewest500AndTheFileKeepsAll) {
  start();
  service->clearLog();
  for (int i = 1; i <= 600; ++i) service->_addLog(QStringLiteral("line %1").arg(i));
  ASSERT_EQ(service->log().size(), 500);
  EXPECT_EQ(service->log().first().message, QStringLiteral("line 101"));
  const QString file = QString::fromUtf8(test::readFile(dir.filePath(QStringLiteral("varnel_vpn.log"))));
  EXPECT_TRUE(file.contains(QStringLiteral("[10:00:00] [INF] line 1\n")));
  EXPECT_TRUE(file.contains(QStringLiteral("[10:00:00] [INF] line 600\n")));
  // Debug lines only while verbose.
  service->_addLog(QStringLiteral("quiet"), LogLevel::debug);
  EXPECT_NE(service->log().last().message, QStringLiteral("quiet"));
  service->setVerboseLogging(true);
  service->_addLog(QStringLiteral("loud"), LogLevel::debug);
  EXPECT_EQ(service->log().last().message, QStringLiteral("loud"));
  service->setVerboseLogging(false);
  EXPECT_EQ(service->log().last().message, QStringLiteral("Verbose logging disabled"));
  service->clearLog();
  EXPECT_TRUE(service->log().isEmpty());
  EXPECT_TRUE(QString::fromUtf8(test::readFile(dir.filePath(QStringLiteral("varnel_vpn.log")))).contains("[DBG] loud"));
  EXPECT_FALSE(QString::fromUtf8(test::readFile(dir.filePath(QStringLiteral("varnel_vpn.log")))).contains("quiet"));
}

// The log file is the user's alone: created owner-only whatever the umask,
// made so when an earlier run left it open to others, and never written
// through a link put in its place.
TEST_F(VpnServiceTest, TheLogFileIsOwnerOnly) {
  const QString log = dir.filePath(QStringLiteral("varnel_vpn.log"));
  const auto modeOf = [](const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  const auto restart = [&] {
    service->dispose();
    service.reset();
    start();
  };
  const mode_t umask = ::umask(0);
  start();
  service->_addLog(QStringLiteral("first"));
  EXPECT_EQ(modeOf(log), 0600u);

  ASSERT_EQ(::chmod(QFile::encodeName(log).constData(), 0644), 0);
  restart();
  service->_addLog(QStringLiteral("second"));
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_TRUE(test::readFile(log).contains("first") && test::readFile(log).contains("second"));

  const QString target = dir.filePath(QStringLiteral("elsewhere"));
  test::writeFile(target, QByteArray());
  ASSERT_TRUE(QFile::remove(log));
  ASSERT_TRUE(QFile::link(target, log));
  restart();
  ::umask(umask);
  service->_addLog(QStringLiteral("third"));
  EXPECT_EQ(test::readFile(target), QByteArray());
  EXPECT_EQ(service->log().last().message, QStringLiteral("third"));  // the in-app log goes on
}

// A fresh user has no Documents folder yet: the log file's start makes it,
// owner-only as the log export does.
TEST_F(VpnServiceTest, TheLogFileMakesAMissingDocumentsFolder) {
  const QString documents = dir.filePath(QStringLiteral("home/Documents"));
  documentsFolder = documents;
  const mode_t umask = ::umask(0);
  start();
  ::umask(umask);
  service->_addLog(QStringLiteral("first line"));
  EXPECT_TRUE(test::readFile(QDir(documents).filePath(QStringLiteral("varnel_vpn.log"))).contains("first line"));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(documents).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A Documents folder the log file cannot live in: the start goes on at
// once without the file, the in-app log keeps its lines, and nothing is
// written or made in place of the folder or the file.
TEST_F(VpnServiceTest, TheLogFileStartsWithoutAFileWhereNoneCanBe) {
  struct Case {
    const char* name;
    std::function<void(const QString& documents)> prepare;
    std::function<void(const QString& documents)> check;
  };
  const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
  const Case cases[] = {
      {"a file where the folder would be",
       [](const QString& documents) { test::writeFile(documents, QByteArrayLiteral("notes")); },
       [](const QString& documents) { EXPECT_EQ(test::readFile(documents), QByteArrayLiteral("notes")); }},
      {"a link to a folder that is not there",
       [&](const QString& documents) { ASSERT_TRUE(QFile::link(elsewhere, documents)); },
       [&](const QString&) { EXPECT_FALSE(QFileInfo::exists(elsewhere)); }},
      {"a pipe where the log file would be",
       [](const QString& documents) {
         ASSERT_TRUE(QDir().mkpath(documents));
         ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(documents).filePath(QStringLiteral("varnel_vpn.log"))).constData(),
                            0600),
                   0);
       },
       [](const QString&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (service) {
      service->dispose();
      service.reset();
    }
    const QString documents = dir.filePath(QStringLiteral("home-%1/Documents").arg(&c - cases));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(documents).path()));
    c.prepare(documents);
    documentsFolder = documents;
    // A start that waits for a reader of the pipe is let go after 2 s, and
    // fails the case.
    std::atomic<bool> started{false};
    std::atomic<bool> letGo{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (started) return;
      letGo = true;
      const QByteArray pipe = QFile::encodeName(QDir(documents).filePath(QStringLiteral("varnel_vpn.log")));
      const int reader = ::open(pipe.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (reader >= 0) ::close(reader);
    });
    start();
    started = true;
    watchdog.join();
    EXPECT_FALSE(letGo) << "the start waited for the log file";
    service->_addLog(QStringLiteral("a line"));
    EXPECT_EQ(service->log().last().message, QStringLiteral("a line"));
    c.check(documents);
  }
}

TEST_F(VpnServiceTest, ABurstOfLinesGivesOneNotification) {
  start();
  ASSERT_TRUE(spinUntil([&] { return true; }));
  QCoreApplication::processEvents();
  int notified = 0;
  QObject::connect(service.get(), &VpnService::changed, [&] { ++notified; });
  for (int i = 0; i < 10; ++i) service->_addLog(QStringLiteral("burst"));
  EXPECT_EQ(notified, 0);
  ASSERT_TRUE(spinUntil([&] { return notified > 0; }));
  QTest::qWait(150);
  EXPECT_EQ(notified, 1);
}

// The leveled logger's records (the engine's lines, the connector's, the
// service's own) go to the console at the logger's level; with Verbose
// Logging on the in-app log and its file get the engine's and the
// connector's lines too, each with its level, and no line twice.
TEST_F(VpnServiceTest, TheLoggersRecordsReachTheConsoleAndWithVerboseLoggingTheLogAndItsFile) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "not verbose");
    ASSERT_NO_FATAL_FAILURE(endService());
    QStringList console;
    const ConsoleSink previous = setConsoleSink([&](const QString& line) { console << line; });
    documentsFolder = dir.filePath(verbose ? QStringLiteral("verbose") : QStringLiteral("quiet"));
    ASSERT_TRUE(QDir().mkpath(documentsFolder));
    ASSERT_TRUE(preferences->setBool(u"verbose_logging", verbose).ok());
    ASSERT_NO_FATAL_FAILURE(connectWorkSession());
    engine->emitLog(2, "TLS connect: 5ms");
    engine->emitLog(0, "An engine error");
    engine->emitLog(3, "An engine detail");
    ASSERT_TRUE(spinUntil([&] { return console.filter(QStringLiteral("An engine error")).size() == 1; }));
    runTask(service->disconnect());
    setConsoleSink(previous);

    const QString file = QString::fromUtf8(test::readFile(QDir(documentsFolder).filePath(QStringLiteral("varnel_vpn.log"))));
    const QString all = console.join(u'\n');
    // The console: every record at the logger's level, with its level.
    EXPECT_TRUE(all.contains(QStringLiteral("[10:00:00] [INF] VpnService: TLS connect: 5ms"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("[10:00:00] [ERR] VpnService: An engine error")));
    EXPECT_EQ(all.contains(QStringLiteral("[DBG] VpnService: An engine detail")), verbose);
    EXPECT_TRUE(all.contains(QStringLiteral("[INF] VpnService: Server: 192.0.2.10:443")));
    EXPECT_TRUE(all.contains(QStringLiteral("[INF] VpnService: Connecting to 192.0.2.10:443...")));
    // The in-app log and its file: the service's own lines always, the
    // others with Verbose Logging.
    for (const QString& line : {QStringLiteral("[INF] TLS connect: 5ms"), QStringLiteral("[ERR] An engine error"),
                                QStringLiteral("[DBG] An engine detail"), QStringLiteral("[INF] Hub: HUB")}) {
      EXPECT_EQ(file.contains(line), verbose) << line.toStdString() << "\n" << file.toStdString();
    }
    EXPECT_EQ(messages().contains(QStringLiteral("An engine error")), verbose);
    EXPECT_EQ(messages().count(QStringLiteral("Connecting to 192.0.2.10:443...")), 1);
    EXPECT_EQ(file.count(QStringLiteral("] [INF] Disconnecting...\n")), 1);
    for (const QString& text : {file, all}) EXPECT_FALSE(text.contains(QLatin1String("s3cret-pw")));
  }
}

struct ClassifyCase {
  const char* name;
  QString text;
  std::optional<VarnelError> engineCode;
  VarnelError code;
  QString detail;
  QString engineLine{};
  std::optional<QString> userAction{};  // the code's own when none
  QStringList earlierLines{};           // the engine's error lines before engineLine
};

// Test names carry the case's name only.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class VpnServiceClassify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(VpnServiceClassify, GivesTheCodeAndDetail) {
  const ClassifyCase& c = GetParam();
  QStringList lines = c.earlierLines;
  if (!c.engineLine.isEmpty()) lines.append(c.engineLine);
  const VpnException e = VpnService::_classifyError(c.text, c.engineCode, lines);
  EXPECT_EQ(e.code(), c.code);
  EXPECT_EQ(e.detail(), c.detail);
  EXPECT_EQ(e.userAction(), c.userAction.value_or(userAction(c.code)));
}

const QString kRefused = QStringLiteral("Server refused the connection. The server may be down or blocking your region.");
const QString kUnresolved = QStringLiteral("Could not resolve the VPN server address. Check your DNS settings.");
const QString kUnreachable =
    QStringLiteral("The server cannot be reached from this network. Check your internet connection.");
const QString kFailedState = QStringLiteral("Bad state: Connection failed: VpnState.errorState");
const QString kCertificateAdvice = QStringLiteral(
    "Check the server address. Turn off \"Verify Server Certificate\" in Settings only for a server you trust.");
const QString kTimedOut = QStringLiteral("Connection timed out \u2014 your network may be throttling VPN traffic. Try "
                                         "switching to mobile data or a different Wi-Fi network.");
// The engine's summary of every login that failed, after its own lines.
const QString kLoginFailed = QStringLiteral("Authentication failed for hub 'VPN': error.AuthenticationFailed");
const QString kNotTheCredentials =
    QStringLiteral("This says nothing against your user name or password. Try again in a moment.");

INSTANTIATE_TEST_SUITE_P(
    Rules, VpnServiceClassify,
    ::testing::Values(
        ClassifyCase{"DnsPoisoned", "DNS spoofing detected", {}, VarnelError::dnsFailed,
                     QStringLiteral("DNS appears to be tampered \u2014 try using the VPN with a different DNS")},
        ClassifyCase{"ResetDuringTls", "Connection reset by peer during TLS handshake", {}, VarnelError::protocolError,
                     QStringLiteral("Connection was reset during TLS handshake \u2014 your ISP may be blocking VPN "
                                    "traffic. Try port 80 or 53 as an alternative.")},
        ClassifyCase{"UnknownCertificate", "tls: unknown certificate authority", {}, VarnelError::protocolError,
                     QStringLiteral("TLS fingerprint may be blocked \u2014 try connecting on a different port.")},
        ClassifyCase{"TimeoutWithoutDns", "TimeoutException after 0:00:30.000000: Future not completed", {},
                     VarnelError::timeout,
                     QStringLiteral("Connection timed out \u2014 your network may be throttling VPN traffic. Try "
                                    "switching to mobile data or a different Wi-Fi network.")},
        ClassifyCase{"DnsAndTimedOut", "dns lookup timed out", {}, VarnelError::dnsFailed, kUnresolved},
        ClassifyCase{"Auth", "VpnException: Authentication failed (authFailed)", {}, VarnelError::authFailed,
                     QStringLiteral("VpnException: Authentication failed (authFailed)")},
        ClassifyCase{"Tunnel", "could not open tunnel", {}, VarnelError::adapterFailed,
                     QStringLiteral("VPN adapter configuration failed. Check system VPN permissions.")},
        ClassifyCase{"AdapterEngineText", "VpnException: Network adapter error (adapterFailed)", {},
                     VarnelError::internalError,
                     QStringLiteral("Unexpected connection error. If this persists, contact support with the log "
                                    "details.")},
        ClassifyCase{"ErrorStateMatchesRst", "Bad state: Connection failed: VpnState.errorState", {},
                     VarnelError::connectionFailed, kRefused},
        ClassifyCase{"EngineConnectionFailedAgrees", "Bad state: Connection failed: VpnState.errorState",
                     VarnelError::connectionFailed, VarnelError::connectionFailed, kRefused},
        ClassifyCase{"EngineDnsWins", "Bad state: Connection failed: VpnState.errorState", VarnelError::dnsFailed,
                     VarnelError::dnsFailed, kUnresolved},
        ClassifyCase{"EngineAdapterWins", "Bad state: Connection failed: VpnState.errorState",
                     VarnelError::adapterFailed, VarnelError::adapterFailed,
                     QStringLiteral("VPN adapter configuration failed. Check system VPN permissions.")},
        ClassifyCase{"EngineSessionFailed", "Bad state: Connection failed: VpnState.errorState",
                     VarnelError::sessionFailed, VarnelError::sessionFailed,
                     QStringLiteral("VpnException: Session establishment failed (sessionFailed)")},
        ClassifyCase{"Other", "something odd", {}, VarnelError::internalError,
                     QStringLiteral("Unexpected connection error. If this persists, contact support with the log "
                                    "details.")},
        // What the engine's own line says of a connect its code only calls
        // failed.
        ClassifyCase{"EngineLineUntrustedCertificate", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed, QStringLiteral("The server's certificate is not trusted"),
                     QStringLiteral("OpenSSL: error:0A000086:SSL routines::certificate verify failed"),
                     QStringLiteral("Check the server address. Turn off \"Verify Server Certificate\" in Settings "
                                    "only for a server you trust.")},
        // The engine's verdict on the certificate names the cause.
        ClassifyCase{"EngineVerdictExpired", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed, QStringLiteral("The server's certificate has expired"),
                     QStringLiteral("The server's certificate was refused: certificate has expired"), kCertificateAdvice},
        ClassifyCase{"EngineVerdictNotYetValid", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed, QStringLiteral("The server's certificate is not valid yet"),
                     QStringLiteral("The server's certificate was refused: certificate is not yet valid"),
                     kCertificateAdvice},
        ClassifyCase{"EngineVerdictOtherName", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed,
                     QStringLiteral("The server's certificate was issued for another name"),
                     QStringLiteral("The server's certificate was refused: hostname mismatch"), kCertificateAdvice},
        ClassifyCase{"EngineVerdictOtherAddress", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed,
                     QStringLiteral("The server's certificate was issued for another name"),
                     QStringLiteral("The server's certificate was refused: IP address mismatch"), kCertificateAdvice},
        ClassifyCase{"EngineVerdictSelfSigned", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed, QStringLiteral("The server's certificate is not trusted"),
                     QStringLiteral("The server's certificate was refused: self-signed certificate"),
                     kCertificateAdvice},
        // No route to the server's network: nothing was refused.
        ClassifyCase{"EngineLineNetworkUnreachable", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed, kUnreachable,
                     QStringLiteral("TLS: TCP connect to 203.0.113.5:443 failed: NetworkUnreachable")},
        ClassifyCase{"EngineLineHostUnreachable", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed, kUnreachable,
                     QStringLiteral("TLS: TCP connect to 10.56.0.9:443 failed: HostUnreachable")},
        // A host name whose lookup failed when the server was set up.
        ClassifyCase{"EngineLineAddressIsNoIp", kFailedState, VarnelError::connectionFailed, VarnelError::dnsFailed,
                     kUnresolved, QStringLiteral("server_address is not a valid IP: vpn.example.invalid")},
        ClassifyCase{"EngineLineHandshakeTimedOut", kFailedState, VarnelError::connectionFailed, VarnelError::timeout,
                     kTimedOut, QStringLiteral("TLS handshake failed: timeout waiting for read")},
        ClassifyCase{"EngineLineRefused", kFailedState, VarnelError::connectionFailed, VarnelError::connectionFailed,
                     kRefused, QStringLiteral("TLS: TCP connect to 127.0.0.1:1 failed: ConnectionRefused")},
        ClassifyCase{"EngineLineNameLookup", kFailedState, VarnelError::connectionFailed, VarnelError::dnsFailed,
                     kUnresolved, QStringLiteral("TLS: DNS resolution failed: TemporaryNameServerFailure")},
        ClassifyCase{"EngineLineOtherHandshakeFailure", kFailedState, VarnelError::connectionFailed,
                     VarnelError::protocolError,
                     QStringLiteral("TLS/SSL handshake failed. The server may be using an incompatible protocol "
                                    "version."),
                     QStringLiteral("TLS handshake failed: SSL error 1 (ret=-1, errno=0)")},
        ClassifyCase{"EngineLineSaysNothingKnown", kFailedState, VarnelError::connectionFailed,
                     VarnelError::connectionFailed, kRefused, QStringLiteral("Something else went wrong")},
        // A code that names the cause keeps its text.
        ClassifyCase{"EngineLineUnderASpecificCode", kFailedState, VarnelError::authFailed, VarnelError::authFailed,
                     QStringLiteral("VpnException: Authentication failed (authFailed)"),
                     QStringLiteral("Authentication failed for hub 'VPN': error.AuthenticationFailed")},
        // The login's code says only that the login failed: the lines
        // before its summary tell a refusal by the server (its code and
        // its words) from an exchange that broke off first.
        ClassifyCase{"LoginRefusedWithTheServersWords", kFailedState, VarnelError::authFailed, VarnelError::authFailed,
                     QStringLiteral("The server refused the user name or password (code 9: authentication failed)"),
                     kLoginFailed, {}, {"Authentication failed: code 9", "Error: authentication failed"}},
        ClassifyCase{"LoginRefusedWithoutWords", kFailedState, VarnelError::authFailed, VarnelError::authFailed,
                     QStringLiteral("The server refused the user name or password (code 9)"), kLoginFailed, {},
                     {"Authentication failed: code 9", "Error: "}},
        ClassifyCase{"LoginClosedBeforeTheAnswer", kFailedState, VarnelError::authFailed, VarnelError::authFailed,
                     QStringLiteral("The connection ended during the login, before the server answered it "
                                    "(ConnectionClosed)"),
                     kLoginFailed, kNotTheCredentials, {"Failed to upload auth: error.ConnectionClosed"}},
        ClassifyCase{"LoginHelloReset", kFailedState, VarnelError::authFailed, VarnelError::authFailed,
                     QStringLiteral("The connection ended during the login, before the server answered it "
                                    "(ConnectionResetByPeer)"),
                     kLoginFailed, kNotTheCredentials, {"Failed to download hello: error.ConnectionResetByPeer"}},
        ClassifyCase{"LoginAnswerUnreadable", kFailedState, VarnelError::authFailed, VarnelError::authFailed,
                     QStringLiteral("The server's answer to the login could not be read (InvalidPack)"), kLoginFailed,
                     kNotTheCredentials, {"Failed to upload auth: error.InvalidPack"}},
        ClassifyCase{"LoginAnsweredWithAnHttpError", kFailedState, VarnelError::authFailed, VarnelError::authFailed,
                     QStringLiteral("The server's answer to the login could not be read (HTTP status 403)"),
                     kLoginFailed, kNotTheCredentials, {"Auth response status: 403"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VpnServiceBackoff, DoublesFromTwoSecondsUpToOneMinute) {
  const long long expected[] = {2, 4, 8, 16, 32, 60, 60, 60, 60, 60};
  for (int n = 0; n < 10; ++n) EXPECT_EQ(VpnService::_reconnectBackoffDelay(n).count(), expected[n] * 1000) << n;
  EXPECT_EQ(VpnService::_reconnectBackoffDelay(40).count(), 60000);
}

struct MergeCase {
  const char* name;
  std::function<void(VpnProfile&)> profile;
  std::function<void(ConnectionInfo&)> info;
  std::optional<std::function<void(ConnectionInfo&)>> previous;
  std::function<void(const VpnProfile&)> check;
  bool stored;
};

// Test names carry the case's name only.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class VpnServiceMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(VpnServiceMerge, MergesAndStoresOnlyAChange) {
  const MergeCase& c = GetParam();
  VpnProfile p = workProfile();
  c.profile(p);
  ConnectionInfo info;
  c.info(info);
  std::optional<ConnectionInfo> previous;
  if (c.previous) {
    previous = ConnectionInfo{};
    (*c.previous)(*previous);
  }
  const VpnProfile merged = VpnService::_mergeServerSettings(p, info, previous);
  c.check(merged);
  EXPECT_EQ(!VpnService::_sameConnectionConfig(p, merged), c.stored);
}

// A profile whose projection equals a default ConnectionInfo's.
void likeServer(VpnProfile& p) {
  const ConnectionInfo server;
  p.useEncryption = server.useEncrypt;
  p.useCompression = server.useCompress;
  p.verifyCertificate = !server.skipTlsVerify;
  p.mtu = server.mtu;
  p.connectionMode = server.connectionMode;
  p.qos = server.qos;
  p.udpAcceleration = server.udpAccel;
  p.defaultRoute = server.rDefaultRoute;
  p.acceptPushedRoutes = server.rAcceptPushedRoutes;
  p.connectTimeoutMs = server.timeoutSeconds * 1000;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpnServiceMerge,
    ::testing::Values(
        MergeCase{"WithoutPreviousTheServerWins", [](VpnProfile& p) { p.mtu = 1300; },
                  [](ConnectionInfo& i) { i.timeoutSeconds = 20; i.mtu = 1500; }, std::nullopt,
                  [](const VpnProfile& m) {
                    EXPECT_EQ(m.mtu, 1500);
                    EXPECT_EQ(m.connectTimeoutMs, 20000);
                    EXPECT_EQ(m.readTimeoutMs, 20000);
                  },
                  true},
        MergeCase{"TheUsersOwnMtuStays", [](VpnProfile& p) { likeServer(p); p.mtu = 1300; },
                  [](ConnectionInfo& i) { i.mtu = 1500; },
                  std::function<void(ConnectionInfo&)>([](ConnectionInfo& i) { i.mtu = 1400; }),
                  [](const VpnProfile& m) { EXPECT_EQ(m.mtu, 1300); }, false},
        MergeCase{"AnUntouchedMtuFollows", [](VpnProfile& p) { likeServer(p); p.mtu = 1400; },
                  [](ConnectionInfo& i) { i.mtu = 1500; },
                  std::function<void(ConnectionInfo&)>([](ConnectionInfo& i) { i.mtu = 1400; }),
                  [](const VpnProfile& m) { EXPECT_EQ(m.mtu, 1500); }, true},
        MergeCase{"VerificationFollowsTheServer", [](VpnProfile& p) { likeServer(p); p.verifyCertificate = true; },
                  [](ConnectionInfo& i) { i.skipTlsVerify = true; },
                  std::function<void(ConnectionInfo&)>([](ConnectionInfo& i) { i.skipTlsVerify = false; }),
                  [](const VpnProfile& m) { EXPECT_FALSE(m.verifyCertificate); }, true},
        MergeCase{"SubSecondTimeoutAloneIsNotStored", [](VpnProfile& p) { likeServer(p); p.connectTimeoutMs = 30500; },
                  [](ConnectionInfo& i) { i.timeoutSeconds = 30; }, std::nullopt,
                  [](const VpnProfile& m) { EXPECT_EQ(m.connectTimeoutMs, 30000); }, false},
        MergeCase{"AStoredChangeSetsBothTimeoutsToTheMergedSeconds",
                  [](VpnProfile& p) { likeServer(p); p.connectTimeoutMs = 30500; p.readTimeoutMs = 60000; },
                  [](ConnectionInfo& i) { i.qos = true; i.timeoutSeconds = 30; }, std::nullopt,
                  [](const VpnProfile& m) {
                    EXPECT_TRUE(m.qos);
                    EXPECT_EQ(m.connectTimeoutMs, 30000);
                    EXPECT_EQ(m.readTimeoutMs, 30000);
                  },
                  true},
        MergeCase{"AReadTimeoutAloneIsNotStored",
                  [](VpnProfile& p) { likeServer(p); p.readTimeoutMs = 60000; },
                  [](ConnectionInfo& i) { i.timeoutSeconds = 30; }, std::nullopt,
                  [](const VpnProfile& m) { EXPECT_EQ(m.readTimeoutMs, 30000); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VpnServiceTest, ASyncThatChangesSomethingStoresAndLogsOnce) {
  VpnProfile p = workProfile();
  likeServer(p);
  p.verifyCertificate = true;
  start({p});
  ConnectionInfo info;
  info.skipTlsVerify = true;
  const int linesBefore = service->log().size();
  ASSERT_TRUE(runTask(service->syncFromConnectionInfo(info, std::nullopt)).isSuccess());
  EXPECT_FALSE(service->profiles().first().verifyCertificate);
  const QStringList added = messages().mid(linesBefore);
  EXPECT_EQ(added, (QStringList{"Server connection config synced into profile \"Work\"",
                                "Server settings turned certificate verification off for profile \"Work\""}));
  EXPECT_EQ(service->log().last().level, LogLevel::warning);
  // The same settings again change nothing.
  ASSERT_TRUE(runTask(service->syncFromConnectionInfo(info, std::nullopt)).isSuccess());
  EXPECT_EQ(messages().mid(linesBefore).size(), 2);
}

// Timeouts that project to the server's seconds are no change of their own:
// nothing is stored, so the profile keeps them exactly.
TEST_F(VpnServiceTest, ASyncThatChangesNoProjectedSettingKeepsTheExactTimeouts) {
  VpnProfile p = workProfile();
  likeServer(p);
  p.connectTimeoutMs = 30500;
  p.readTimeoutMs = 60000;
  start({p});
  ConnectionInfo info;
  info.timeoutSeconds = 30;
  const int linesBefore = service->log().size();
  ASSERT_TRUE(runTask(service->syncFromConnectionInfo(info, std::nullopt)).isSuccess());
  EXPECT_EQ(service->profiles().first().connectTimeoutMs, 30500);
  EXPECT_EQ(service->profiles().first().readTimeoutMs, 60000);
  EXPECT_EQ(service->log().size(), linesBefore);
  // Any other change stores the merged seconds in both.
  info.qos = !p.qos;
  ASSERT_TRUE(runTask(service->syncFromConnectionInfo(info, std::nullopt)).isSuccess());
  EXPECT_EQ(service->profiles().first().connectTimeoutMs, 30000);
  EXPECT_EQ(service->profiles().first().readTimeoutMs, 30000);
}

struct SnapshotCase {
  const char* name;
  std::function<void(PreferenceStore&)> store;
  QString assignedIp;
  QString gatewayIp;
  long long bytesSent;
  QString logged;  // the logger's line, "" for none
};

// Test names carry the case's name only.
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

class VpnServiceSnapshotLoad : public VpnServiceTest, public ::testing::WithParamInterface<SnapshotCase> {};

// The start-up takeover reads the snapshot; a value of the wrong kind is
// logged and ends the reading, what was read before it stays.
TEST_P(VpnServiceSnapshotLoad, ReadsTheSnapshotUpToAValueOfTheWrongKind) {
  const SnapshotCase& c = GetParam();
  VpnPlatformChannel::instance().setSource([] { return Result<QString>(Success<QString>{QStringLiteral("connected")}); });
  preferences->setString(u"last_assigned_ip", QStringLiteral("10.0.0.9"));
  preferences->setString(u"last_gateway_ip", QStringLiteral("10.0.0.1"));
  preferences->setInt(u"last_bytes_sent", 777);
  c.store(*preferences);
  start();
  EXPECT_EQ(service->assignedIp(), c.assignedIp);
  EXPECT_EQ(service->gatewayIp(), c.gatewayIp);
  EXPECT_EQ(service->stats().bytesSent, c.bytesSent);
  QStringList failures;
  for (const auto& [level, text] : loggerLines) {
    if (text.startsWith(QLatin1String("Failed to load saved session state: "))) failures << text;
  }
  EXPECT_EQ(failures, c.logged.isEmpty() ? QStringList() : QStringList{c.logged});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpnServiceSnapshotLoad,
    ::testing::Values(
        SnapshotCase{"Whole", [](PreferenceStore&) {}, QStringLiteral("10.0.0.9"), QStringLiteral("10.0.0.1"), 777, {}},
        SnapshotCase{"AssignedAddressNotText", [](PreferenceStore& p) { p.setInt(u"last_assigned_ip", 167772169); },
                     QString(), QString(), 0,
                     QStringLiteral("Failed to load saved session state: last_assigned_ip is not a string")},
        SnapshotCase{"GatewayNotText", [](PreferenceStore& p) { p.setBool(u"last_gateway_ip", true); },
                     QStringLiteral("10.0.0.9"), QString(), 0,
                     QStringLiteral("Failed to load saved session state: last_gateway_ip is not a string")},
        SnapshotCase{"CounterNotAnInteger", [](PreferenceStore& p) { p.setString(u"last_bytes_sent", "777"); },
                     QStringLiteral("10.0.0.9"), QStringLiteral("10.0.0.1"), 0,
                     QStringLiteral("Failed to load saved session state: last_bytes_sent is not an integer")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app

// The desktop connector over the fake engine library: a connect that comes
// up and polls statistics, one the engine fails, one that never reports, the
// stop, and the release of the earlier client.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>

#include "ffi/testing/fake_engine.h"
#include "ffi/testing/test_profiles.h"
#include "platform/test_event_loop.h"
#include "services/vpn_connector.h"

namespace app {
namespace {

using test::FakeEngine;
using test::runTask;
using test::spinUntil;

// Builds a connector over the fake engine library, whose clients come from NativeVpnClient::bind
// on that library, and records every log line, state and statistics emission in order, so that
// tests can assert on exact sequences.
struct Harness {
  explicit Harness(const char* library = VARNEL_FAKE_ENGINE, VpnConnector::Timings timings = fastTimings())
      : engine(library) {
    connector = VpnConnector::create(
        [this](LogLevel level, const QString& text) { lines.emplace_back(level, text); },
        [lib = engine.library] { return NativeVpnClient::bind(lib); }, timings);
    QObject::connect(connector.get(), &VpnConnector::stateChanged, [this](VpnState s) { states.push_back(s); });
    QObject::connect(connector.get(), &VpnConnector::statsChanged,
                     [this](const ConnectionStats& s) { stats.push_back(s); });
  }
  // Disposing releases native handles off the user-interface thread, so the destructor then waits
  // up to 10 s for every release; a handle left alive fails the test that owns the harness.
  ~Harness() {
    connector->dispose();
    EXPECT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
  }

  // Only the statistics interval is shortened, to 20 ms, so ticks come quickly; firstOutcome stays
  // 30 s and runEnd 5 s unless a test sets them.
  static VpnConnector::Timings fastTimings() {
    VpnConnector::Timings t;
    t.statsInterval = std::chrono::milliseconds(20);
    return t;
  }
  // Matches level and text exactly; a line that merely starts with the text does not count.
  bool logged(LogLevel level, const QString& text) const {
    return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
  }

  FakeEngine engine;
  std::unique_ptr<VpnConnector> connector;
  std::vector<std::pair<LogLevel, QString>> lines;
  std::vector<VpnState> states;
  std::vector<ConnectionStats> stats;
};

// Half duplex, so the connect's settings line ends with "(Half Duplex)".
VpnProfile profile() {
  VpnProfile p = test::workProfile();
  p.connectionMode = ConnectionMode::half;
  return p;
}

TEST(DesktopConnector, AConnectedSessionReportsStatesStatisticsAndAddresses) {
  Harness h;
  h.engine.scriptConnect(0, {1, 2, 3, 4, 5, 6});
  h.engine.setAddresses(0x0A000002u, 0x0A000001u, 0xC000020Au);
  h.engine.setStats(100, 200, 1, 2, 1700000000000ull, 0, 0);
  const ConnectOutcome outcome = runTask(h.connector->connect(profile()));
  ASSERT_FALSE(outcome.has_value()) << errorText(outcome->error).toStdString();
  // Two ticks, not one, show that polling repeats after the first timer fire.
  ASSERT_TRUE(spinUntil([&] { return h.stats.size() >= 2; }));
  EXPECT_EQ(h.stats.back(), (ConnectionStats{100, 200, 1, 2, 1700000000000, 0}));
  EXPECT_EQ(h.connector->assignedIp(), QStringLiteral("10.0.0.2"));
  EXPECT_EQ(h.connector->gatewayIp(), QStringLiteral("10.0.0.1"));
  EXPECT_EQ(h.connector->effectiveServerIp(), QStringLiteral("192.0.2.10"));
  // A tick whose gateway is empty keeps the last one seen.
  h.engine.setAddresses(0x0A000002u, 0, 0xC000020Au);
  // More than one further tick guarantees that at least one tick has read the addresses with the
  // empty gateway, which statsTick skips rather than copies.
  const size_t seen = h.stats.size();
  ASSERT_TRUE(spinUntil([&] { return h.stats.size() > seen + 1; }));
  EXPECT_EQ(h.connector->gatewayIp(), QStringLiteral("10.0.0.1"));
  for (const char* line : {"Server: 192.0.2.10:443", "Hub: HUB",
                           "Auth: password, Encryption: on, Compression: off, TCP: 2 (Half Duplex)",
                           "Connected. Starting stats..."}) {
    EXPECT_TRUE(h.logged(LogLevel::info, QString::fromUtf8(line))) << line;
  }
  const VpnStatus stopped = runTask(h.connector->disconnect());
  EXPECT_FALSE(stopped.has_value());
  // The run's clean end is logged at info level by runAndLog once the stop lets connectAndRun
  // return.
  EXPECT_TRUE(h.logged(LogLevel::info, QStringLiteral("Data loop exited.")));
  // Each state once: the engine's connected state and its connected event
  // are one, and so are its disconnected state, its event and the stop's
  // own end. The service logs the data backend's address.
  EXPECT_EQ(h.states, (std::vector<VpnState>{VpnState::connectingTcp, VpnState::sslHandshake, VpnState::authenticating,
                                             VpnState::establishingSession, VpnState::configuringAdapter,
                                             VpnState::connected, VpnState::disconnected}));
  // The connector never writes the data-backend line, even with an effective server address set;
  // only the service logs it.
  for (const auto& [level, text] : h.lines) EXPECT_FALSE(text.startsWith(QLatin1String("Connected to data backend")));
}

// What the engine logged at error level last is its reason: for a connect
// that fails, and for a session it ends by itself. A failed connect carries
// the lines before it too, oldest first.
TEST(DesktopConnector, TheEnginesLastErrorLineIsItsReason) {
  Harness h;
  // Three error-level lines for the failing session; connect collects them in order into the
  // failure's engineLines after the run ends.
  h.engine.scriptConnectError("Authentication failed: code 9\nError: authentication failed\n"
                              "Authentication failed for hub 'VPN': error.AuthenticationFailed");
  h.engine.scriptConnect(-5, {1, 2, 3, 9});
  const ConnectOutcome failed = runTask(h.connector->connect(profile()));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->engineLines,
            (QStringList{"Authentication failed: code 9", "Error: authentication failed",
                         "Authentication failed for hub 'VPN': error.AuthenticationFailed"}));
  EXPECT_EQ(h.connector->engineReason(), QStringLiteral("Authentication failed for hub 'VPN': error.AuthenticationFailed"));
  runTask(h.connector->disconnect());

  // The next connect makes a fresh client, so the earlier session's lines and reason do not carry
  // over.
  h.engine.scriptConnectError("");
  h.engine.scriptConnect(0, {1, 6});
  ASSERT_FALSE(runTask(h.connector->connect(profile())).has_value());
  EXPECT_EQ(h.connector->engineReason(), QString());  // a new session, a new reason
  // A line below error level is not collected, so the reason stays the line logged at error level
  // afterwards.
  h.engine.emitLog(1, "A warning is no reason");
  h.engine.endSessionWith("The server closed the connection");
  // The engine ends the session by itself; its disconnected state reaches the receivers through
  // the event subscription, without a disconnect call.
  ASSERT_TRUE(spinUntil([&] { return h.states.back() == VpnState::disconnected; }));
  EXPECT_EQ(h.connector->engineReason(), QStringLiteral("The server closed the connection"));
  runTask(h.connector->disconnect());
  // One disconnected state per session: in the second, the engine's own end and the later
  // disconnect's report are one, because report drops a state equal to the last one given.
  EXPECT_EQ(std::count(h.states.begin(), h.states.end(), VpnState::disconnected), 2);
}

TEST(DesktopConnector, AnEngineErrorFailsTheConnectWithTheEnginesCode) {
  Harness h;
  h.engine.scriptConnect(-5, {1, 2, 3, 9});
  const ConnectOutcome outcome = runTask(h.connector->connect(profile()));
  ASSERT_TRUE(outcome.has_value());
  // The text comes from the client's state when connect resumes, not from the event that woke it.
  EXPECT_EQ(errorText(outcome->error), QStringLiteral("Bad state: Connection failed: VpnState.errorState"));
  // The code is present because connect waits up to runEnd for the run to end after an error state
  // and copies the record's code.
  EXPECT_EQ(outcome->engineCode, VarnelError::authFailed);
  EXPECT_TRUE(h.logged(LogLevel::warning, QStringLiteral("Data loop error: VpnException: Authentication failed (authFailed)")));
  runTask(h.connector->disconnect());
  EXPECT_EQ(h.states.back(), VpnState::disconnected);
}

TEST(DesktopConnector, AnEngineThatNeverReportsTimesOut) {
  VpnConnector::Timings t = Harness::fastTimings();
  t.firstOutcome = std::chrono::milliseconds(150);
  Harness h(VARNEL_FAKE_ENGINE, t);
  // The run blocks without ever reporting connected or an error state, so only the firstOutcome
  // wait can end the connect.
  h.engine.scriptConnect(0, {1}, /*blockUntilStop=*/true);
  const ConnectOutcome outcome = runTask(h.connector->connect(profile()));
  ASSERT_TRUE(outcome.has_value());
  // The timeout carries firstOutcome converted to microseconds: 150 ms prints as 0:00:00.150000.
  EXPECT_EQ(errorText(outcome->error), QStringLiteral("TimeoutException after 0:00:00.150000: Future not completed"));
  // The timeout path returns before waiting on the run record, so no engine code is attached.
  EXPECT_FALSE(outcome->engineCode.has_value());
  // The caller stops the attempt; the stop reaches the engine at once.
  runTask(h.connector->disconnect());
  EXPECT_EQ(h.states.back(), VpnState::disconnected);
}

// An engine stuck where a stop cannot reach it (a name lookup) outlasts the
// clean-up; what it reports when it comes back reaches nobody.
TEST(DesktopConnector, NothingOfAClientReachesTheReceiversAfterItsCleanUp) {
  // The stall outlasts both waits: connect times out after 100 ms, and disconnect gives up after
  // two 50 ms waits, then stops listening before the engine returns.
  VpnConnector::Timings t = Harness::fastTimings();
  t.firstOutcome = std::chrono::milliseconds(100);
  t.runEnd = std::chrono::milliseconds(50);
  Harness h(VARNEL_FAKE_ENGINE, t);
  h.engine.scriptConnectStall(1200);
  h.engine.scriptConnect(-4, {1, 2, 9});
  const ConnectOutcome outcome = runTask(h.connector->connect(profile()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(errorText(outcome->error), QStringLiteral("TimeoutException after 0:00:00.100000: Future not completed"));
  runTask(h.connector->disconnect());
  // The stall keeps the engine from reporting any state before the clean-up, so the receivers get
  // only the disconnect's own closing state.
  EXPECT_EQ(h.states, (std::vector<VpnState>{VpnState::disconnected}));
  const auto runEnded = [&] {
    return std::any_of(h.lines.begin(), h.lines.end(),
                       [](const auto& line) { return line.second.startsWith(QLatin1String("Data loop error: ")); });
  };
  // The run still ends later and logs through runAndLog, which holds the client and logger, but
  // its state events no longer reach the disconnected subscriptions.
  ASSERT_TRUE(spinUntil(runEnded, 5000));
  // A further 200 ms of event loop lets any queued delivery arrive before the final check.
  test::spinUntil([] { return false; }, 200);
  EXPECT_EQ(h.states, (std::vector<VpnState>{VpnState::disconnected}));
}

TEST(DesktopConnector, DisconnectWithoutAnyClientOnlyReportsDisconnected) {
  Harness h;
  // Without a client or run record, disconnect skips both waits and only reports disconnected.
  EXPECT_FALSE(runTask(h.connector->disconnect()).has_value());
  EXPECT_EQ(h.states, (std::vector<VpnState>{VpnState::disconnected}));
  // An empty journal shows that no engine function was called.
  EXPECT_TRUE(h.engine.journal().isEmpty());
}

TEST(DesktopConnector, ACleanUpAfterAFailedCreationStillReportsDisconnected) {
  Harness h;
  // Creation fails, so connect returns before subscribing or starting a run; the later disconnect
  // finds a client with no handle and skips the stop.
  h.engine.failCreate(1);
  const ConnectOutcome outcome = runTask(h.connector->connect(profile()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(errorText(outcome->error), QStringLiteral("Bad state: Failed to create native VPN client"));
  EXPECT_FALSE(runTask(h.connector->disconnect()).has_value());
  EXPECT_EQ(h.states, (std::vector<VpnState>{VpnState::disconnected}));
}

TEST(DesktopConnector, ASecondConnectReleasesTheEarlierClientFirst) {
  Harness h;
  h.engine.scriptConnect(-4, {1, 9});
  // The earlier attempt fails with an engine error; its client stays held until the next connect
  // releases it.
  runTask(h.connector->connect(profile()));
  runTask(h.connector->disconnect());
  // The second connect calls releaseClient before asking the factory for a new client.
  runTask(h.connector->connect(profile()));
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
  EXPECT_EQ(h.engine.liveHandles(), 1);
  const QStringList journal = h.engine.journal();
  // The earlier client let go of the engine's sinks before the next one
  // was made; its handle is released off the user-interface thread.
  const qsizetype unregisteredAt = journal.indexOf(QStringLiteral("varnel_set_log_callback(none)"));
  const qsizetype secondCreateAt = journal.lastIndexOf(QRegularExpression(QStringLiteral("varnel_create.*")));
  EXPECT_GE(unregisteredAt, 0);
  EXPECT_LT(unregisteredAt, secondCreateAt);
  // Exactly one destroy: the earlier handle; the second is still live until the final disconnect
  // and dispose.
  EXPECT_EQ(journal.filter(QStringLiteral("varnel_destroy")).size(), 1);
  runTask(h.connector->disconnect());
}

TEST(DesktopConnector, WithoutTheOptionalExportsTheEffectiveServerIsEmpty) {
  // The minimal library lacks the optional exports, so the client reports no effective server
  // address and the connector stores an empty one on connected.
  Harness h(VARNEL_FAKE_ENGINE_MINIMAL);
  h.engine.scriptConnect(0, {1, 6});
  const ConnectOutcome outcome = runTask(h.connector->connect(profile()));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(h.connector->effectiveServerIp(), QString());
  for (const auto& [level, text] : h.lines) EXPECT_FALSE(text.startsWith(QLatin1String("Connected to data backend")));
  runTask(h.connector->disconnect());
}

TEST(DesktopConnector, ReattachIsAlwaysRefused) {
  Harness h;
  // Two calls show the refusal does not depend on earlier calls.
  for (int i = 0; i < 2; ++i) {
    const VpnStatus result = runTask(h.connector->reattach());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(errorText(*result), QStringLiteral("Unsupported operation: reattach() is not supported on desktop platforms"));
  }
}

}  // namespace
}  // namespace app

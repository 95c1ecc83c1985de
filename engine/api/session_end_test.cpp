// Whole sessions against the project's test VPN server with the in-memory
// adapter: every way a session ends, with the states and events the host
// sees, and the pool of data connections the server grants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/fake_connect_steps.h"
#include "base/log_capture.h"
#include "dataplane/connection_manager.h"
#include "dataplane/udp_accel.h"
#include "platform/memory_wintun.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "test_server_fixture.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kStateChanged = 0;
constexpr int kConnected = 1;
constexpr int kDisconnected = 2;
constexpr int kStateDisconnected = 0;
constexpr int kStateConnected = 6;
constexpr int kStateDisconnecting = 8;

testing::TestServerConfig aliceOnly() {
  testing::TestServerConfig config;
  config.users = {{"alice", "secret"}};
  return config;
}

struct Session {
  explicit Session(testing::TestServerConfig config = aliceOnly()) : server(std::move(config)) {}
  ~Session() {
    if (client != nullptr) varnel_destroy(client);
  }

  // Starts the server and connects; false (with the reason) when either
  // fails.
  ::testing::AssertionResult connect(const std::function<void(VarnelClient*)>& configure = {}) {
    if (!server.start()) return ::testing::AssertionFailure() << server.error();
    client = varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "secret");
    if (client == nullptr) return ::testing::AssertionFailure() << "no client";
    client->adapter->loader = &memory;
    varnel_set_verify_certificate(client, false);
    varnel_set_event_callback(client, &EventRecorder::callback, &events);
    if (configure) configure(client);
    std::int32_t rc = varnel_connect(client);
    if (rc != 0) return ::testing::AssertionFailure() << "connect gave " << rc << "\n" << server.output();
    return ::testing::AssertionSuccess();
  }

  // The events that followed the connected event.
  std::vector<RecordedEvent> afterConnected() const {
    std::vector<RecordedEvent> all = events.events();
    auto at = std::find_if(all.begin(), all.end(), [](const RecordedEvent& e) { return e.type == kConnected; });
    if (at == all.end()) return {};
    return {at + 1, all.end()};
  }

  testing::TestServer server;
  MemoryWintun memory;
  EventRecorder events;
  VarnelClient* client = nullptr;
};

// Waits until cond holds, looking every few milliseconds (10 s at most).
template <typename Pred>
bool eventually(Pred cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) sleepMs(5);
  return cond();
}


const RecordedEvent kToDisconnected{kStateChanged, kStateDisconnected};
const RecordedEvent kDisconnectedEvent{kDisconnected, 0};

TEST(SessionEnd, RequestStopEndsTheLoopWhichTearsDownItself) {
  LogCapture log;
  Session s;
  ASSERT_TRUE(s.connect());
  EXPECT_EQ(varnel_get_state(s.client), kStateConnected);
  varnel_request_stop(s.client);
  EXPECT_EQ(varnel_run_data_loop(s.client), 0);
  EXPECT_EQ(varnel_get_state(s.client), kStateDisconnected);
  ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 2; }));
  EXPECT_THAT(s.afterConnected(), ElementsAre(kToDisconnected, kDisconnectedEvent));
  EXPECT_EQ(s.client->disconnect_reason.load(), kReasonNone);
  EXPECT_TRUE(log.contains("Data channel loop ended"));
  EXPECT_TRUE(log.contains("[udp_accel] UDP accel stopped") || !s.client->config.udp_acceleration);
  EXPECT_FALSE(s.memory.sessionRunning()) << "the adapter is closed by the teardown";
  EXPECT_EQ(varnel_run_data_loop(s.client), -3);
  EXPECT_EQ(varnel_disconnect(s.client), 0);  // nothing left to do
  EXPECT_EQ(s.afterConnected().size(), 2u);
}

// A stop request wakes the loop at once, so the session may be torn down
// before the host comes to wait for it: that first wait still returns 0,
// a second finds no loop.
TEST(SessionEnd, AWaitAfterTheStoppedLoopEndedReturnsZeroOnce) {
  LogCapture log;
  Session s;
  ASSERT_TRUE(s.connect());
  varnel_request_stop(s.client);
  // The thread's events come after its teardown and the end of its record.
  ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 2; }));
  EXPECT_EQ(varnel_get_state(s.client), kStateDisconnected);
  EXPECT_EQ(varnel_run_data_loop(s.client), 0);
  EXPECT_EQ(varnel_run_data_loop(s.client), -3);
  EXPECT_EQ(s.client->disconnect_reason.load(), kReasonNone);
}

TEST(SessionEnd, DisconnectWhileRunningRaisesBothTeardownsEvents) {
  LogCapture log;
  Session s;
  ASSERT_TRUE(s.connect());
  EXPECT_EQ(varnel_disconnect(s.client), 0);
  EXPECT_EQ(varnel_get_state(s.client), kStateDisconnected);
  ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 5; }));
  auto events = s.afterConnected();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (RecordedEvent{kStateChanged, kStateDisconnecting}));
  // Two pairs, one from the loop's thread and one from disconnect, in
  // either order: they are the same pair.
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(events[i], kToDisconnected);
    EXPECT_EQ(events[i + 1], kDisconnectedEvent);
  }
  EXPECT_EQ(s.client->disconnect_reason.load(), kReasonUserRequest);
  EXPECT_FALSE(s.memory.sessionRunning());
}

TEST(SessionEnd, ServerGoingAwayEndsTheSessionWithReasonFive) {
  LogCapture log;
  Session s;
  ASSERT_TRUE(s.connect());
  s.server.stop();
  // The loop may have ended already (then there is no loop to wait for).
  std::int32_t waited = varnel_run_data_loop(s.client);
  EXPECT_TRUE(waited == 0 || waited == -3) << waited;
  ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 2; }));
  EXPECT_THAT(s.afterConnected(), ElementsAre(kToDisconnected, kDisconnectedEvent));
  EXPECT_EQ(s.client->disconnect_reason.load(), kReasonServerUnreachable);
  EXPECT_TRUE(log.contains("Server closed connection: ConnectionClosed") ||
              log.contains("Server closed connection: BrokenPipe"));
  EXPECT_TRUE(log.contains("The server closed the connection"));
  EXPECT_TRUE(log.contains("Data loop thread exited with error: error.ConnectionLost"));
  // The lost session is booked for a reconnect (the thread's last step) and
  // stays disconnected: no refused state move is asked for.
  ASSERT_TRUE(eventually([&] { return s.client->reconnect_count.load() == 1; }));
  for (const std::string& line : log.texts()) EXPECT_THAT(line, Not(HasSubstr("Invalid state transition")));
}

TEST(SessionEnd, ASilentServerIsDetected) {
  LogCapture log;
  testing::TestServerConfig config = aliceOnly();
  config.extra_args = {"--misbehave", "session:go_silent=0"};
  Session s(config);
  ASSERT_TRUE(s.connect([](VarnelClient* c) {
    varnel_set_keepalive_interval(c, 1000);
    c->min_silence_ms = 0;  // four periods of silence, not a minute
  }));
  EXPECT_EQ(varnel_run_data_loop(s.client), 0);
  EXPECT_EQ(s.client->disconnect_reason.load(), kReasonServerUnreachable);
  bool silent = false;
  for (const auto& t : log.texts()) silent = silent || t.rfind("Server silent for ", 0) == 0;
  EXPECT_TRUE(silent);
  // The session's one error line names the silence.
  std::vector<std::string> errors;
  for (const LoggedLine& line : log.lines()) {
    if (line.level == VARNEL_LOG_ERROR) errors.push_back(line.text);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Nothing received from the server for 4 s"});
  ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 2; }));
  EXPECT_THAT(s.afterConnected(), ElementsAre(kToDisconnected, kDisconnectedEvent));
}

// However the server ends a running session, the session's end is one
// error-level line that names why in words a user reads: the host shows the
// last error line of a session as its reason. The read's own failure and
// the loop's end say their part as warnings.
TEST(SessionEnd, EachEndByTheServerIsOneErrorLineThatNamesIt) {
  enum class Ending { kill, terminate, misbehave };
  struct Row {
    const char* name;
    Ending ending;
    std::vector<std::string> server_args;
    const char* line;
  };
  const Row rows[] = {
      {"killed", Ending::kill, {}, "The server closed the connection"},
      {"stopped", Ending::terminate, {}, "The server closed the connection"},
      {"closes the session", Ending::misbehave, {"--misbehave", "session:close=1"}, "The server closed the connection"},
      {"resets the connection", Ending::misbehave, {"--misbehave", "session:reset=1"},
       "The server closed the connection"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    testing::TestServerConfig config = aliceOnly();
    config.extra_args = row.server_args;
    Session s(config);
    ASSERT_TRUE(s.connect([](VarnelClient* c) {
      varnel_set_default_route(c, false);
    }));
    if (row.ending == Ending::kill) s.server.kill();
    if (row.ending == Ending::terminate) s.server.stop();
    ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 2; })) << s.server.output();
    std::vector<std::string> errors;
    for (const LoggedLine& line : log.lines()) {
      // The in-memory adapter has no interface for a lease's address.
      if (line.level == VARNEL_LOG_ERROR && line.text.rfind("Failed to configure interface: ", 0) != 0) {
        errors.push_back(line.text);
      }
    }
    EXPECT_EQ(errors, std::vector<std::string>{row.line}) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(s.client->disconnect_reason.load(), kReasonServerUnreachable);
  }
}

struct PoolCase {
  const char* name;
  int connections;
  bool half;
};

class SessionPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(SessionPool, TheServerGrantsEveryConnectionAndStopEndsThemAll) {
  const PoolCase& c = GetParam();
  LogCapture log;
  Session s;
  ASSERT_TRUE(s.connect([&](VarnelClient* client) {
    varnel_set_max_connections(client, static_cast<std::uint8_t>(c.connections));
    varnel_set_half_connection(client, c.half);
  }));
  std::string established = "Established " + std::to_string(c.connections) + "/" + std::to_string(c.connections) +
                            " TCP connections (half_connection=" + (c.half ? "true" : "false") + ")";
  EXPECT_TRUE(log.contains(established)) << established;
  EXPECT_EQ(s.client->connection_manager->count, c.connections);
  varnel_request_stop(s.client);
  EXPECT_EQ(varnel_run_data_loop(s.client), 0);
  EXPECT_FALSE(s.client->connection_manager->live);
  EXPECT_EQ(s.client->connection_manager->count, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionPool,
                         ::testing::Values(PoolCase{"four", 4, false}, PoolCase{"eight", 8, false},
                                           PoolCase{"half_four", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(SessionUdp, TheFastPathIsEstablishedAndStoppedWithTheSession) {
  LogCapture log;
  Session s;
  ASSERT_TRUE(s.connect([](VarnelClient* c) { varnel_set_udp_acceleration(c, true); }));
  ASSERT_TRUE(eventually([&] { return log.contains("[udp_accel] UDP acceleration established"); }))
      << s.server.output();
  varnel_request_stop(s.client);
  EXPECT_EQ(varnel_run_data_loop(s.client), 0);
  EXPECT_TRUE(log.contains("[udp_accel] UDP accel stopped"));
  EXPECT_FALSE(s.client->udp_accel->live);
}

}  // namespace
}  // namespace varnel

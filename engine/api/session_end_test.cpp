// Whole sessions against the project's test VPN server with the in-memory
// adapter: every way a session ends, with the states and events the host
// sees, and the pool of data connections the server grants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <signal.h>

#include "api/fake_connect_steps.h"
#include "api/test_echo_traffic.h"
#include "api/test_session_reason.h"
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

  // The server as the session's reason names it.
  std::string serverText() const { return "127.0.0.1:" + std::to_string(server.port()); }

  testing::TestServer server;
  MemoryWintun memory;
  EventRecorder events;
  // The session's clock where a case moves time on by hand.
  ManualClock clock{1000000};
  LogCapture* log = nullptr;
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
  EXPECT_TRUE(testing::noErrorLine(log));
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
  EXPECT_TRUE(testing::noErrorLine(log));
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
  EXPECT_TRUE(log.contains("Data loop thread exited with error: error.ConnectionLost"));
  EXPECT_TRUE(testing::endsWithTheReason(log, "The server closed the connection (" + s.serverText() + ")"));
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
  // The session's last error line names the silence.
  EXPECT_TRUE(testing::endsWithTheReason(log, "Nothing received from the server for 4 s (" + s.serverText() + ")"));
  ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 2; }));
  EXPECT_THAT(s.afterConnected(), ElementsAre(kToDisconnected, kDisconnectedEvent));
}

// Every way the server's side ends a session on its own, made real. The
// session's last error line names why, once, with the server's address;
// the host sees connected, then disconnected.
struct EndCause {
  const char* name;
  std::vector<std::string> server_args;
  // Before the connect: the client's settings for the case.
  void (*configure)(Session&);
  // Once the session is connected: what happens to the server.
  void (*cause)(Session&);
  const char* says;
  // The stall ends the loop as a stop does and leaves the reason as it was.
  std::uint8_t disconnect_reason = kReasonServerUnreachable;
};
void PrintTo(const EndCause& c, std::ostream* out) { *out << c.name; }

void oneConnection(Session&) {}
void fourConnections(Session& s) { varnel_set_max_connections(s.client, 4); }
void shortSilence(Session& s) {
  varnel_set_keepalive_interval(s.client, 1000);
  s.client->min_silence_ms = 0;  // four periods of silence, not a minute
}
// Time runs on the case's clock, and the silence that would end the session
// first is stretched far beyond the stall's thirty seconds.
void manualTime(Session& s) {
  s.client->clock = &s.clock;
  s.client->min_silence_ms = 600000;
}

void nothingMore(Session&) {}
// Killed while the session is quiet: with bytes of the client's still
// unread, the kernel would answer with a reset rather than the end of the
// stream.
void killServer(Session& s) {
  ASSERT_TRUE(eventually([&] { return varnel_get_assigned_ip(s.client) != 0; })) << "no lease";
  sleepMs(500);
  s.server.kill();
}
void stopServer(Session& s) { ASSERT_EQ(::kill(s.server.pid(), SIGSTOP), 0); }
// Asked to end (SIGTERM): the server closes its connections on its way out.
void endServer(Session& s) {
  ASSERT_TRUE(eventually([&] { return varnel_get_assigned_ip(s.client) != 0; })) << "no lease";
  s.server.stop();
}

// The server has stopped reading (park): the session's packets fill the
// sockets until its writes park and stand. The clock then moves past the
// stall's warning, once the writes stand, and on to its end.
void stallServer(Session& s) {
  ASSERT_TRUE(eventually([&] { return varnel_get_assigned_ip(s.client) != 0; })) << "no lease";
  const std::uint32_t own = varnel_get_assigned_ip(s.client);
  std::uint16_t sequence = 0;
  // Echo replies count among the frames after which the server parks.
  ASSERT_TRUE(eventually([&] {
    ++sequence;
    s.memory.injectFromHost(testing::echoRequest(own, sequence, testing::echoPayload(sequence, 64)));
    return s.server.waitForEvent("misbehave", {"action=park"}, 20);
  })) << s.server.output();
  LogCapture& log = *s.log;
  const auto warned = [&] { return log.contains("STALLED: needs_pollout=true for 1000 iterations — possible deadlock"); };
  const std::vector<std::uint8_t> payload(1400, 0x5A);
  for (int round = 0; round < 20 && !warned(); ++round) {
    for (int i = 0; i < 100; ++i) s.memory.injectFromHost(testing::echoRequest(own, ++sequence, payload));
    sleepMs(100);
    s.clock.advance(10001);
    s.client->loop_wake.signal();
    for (int i = 0; i < 100 && !warned(); ++i) sleepMs(10);
  }
  ASSERT_TRUE(warned()) << "the session's writes never stood";
  s.clock.advance(20000);
  s.client->loop_wake.signal();
}

class SessionEndReason : public ::testing::TestWithParam<EndCause> {};

TEST_P(SessionEndReason, TheLastErrorLineNamesWhyTheSessionEnded) {
  const EndCause& c = GetParam();
  LogCapture log;
  testing::TestServerConfig config = aliceOnly();
  config.extra_args = c.server_args;
  Session s(config);
  s.log = &log;
  ASSERT_TRUE(s.connect([&](VarnelClient*) { c.configure(s); }));
  c.cause(s);
  ASSERT_TRUE(eventually([&] { return s.afterConnected().size() >= 2; })) << testing::errorLines(log);
  if (s.server.running()) ::kill(s.server.pid(), SIGCONT);  // a stopped server ends at the test's end
  // The session's last events (a DHCPv6 answer may come between).
  const std::vector<RecordedEvent> events = s.afterConnected();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], kToDisconnected);
  EXPECT_EQ(events.back(), kDisconnectedEvent);
  EXPECT_EQ(varnel_get_state(s.client), kStateDisconnected);
  EXPECT_EQ(s.client->disconnect_reason.load(), c.disconnect_reason);
  EXPECT_TRUE(testing::endsWithTheReason(log, std::string(c.says) + " (" + s.serverText() + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEndReason,
    ::testing::Values(
        EndCause{"server_killed", {}, oneConnection, killServer, "The server closed the connection"},
        EndCause{"server_killed_under_a_pool", {}, fourConnections, killServer, "The server closed the connection"},
        EndCause{"server_ended", {}, oneConnection, endServer, "The server closed the connection"},
        EndCause{"server_stopped", {}, shortSilence, stopServer, "Nothing received from the server for 4 s"},
        EndCause{"connection_reset", {"--misbehave", "session:reset=2"}, oneConnection, nothingMore,
                 "The connection to the server was reset"},
        EndCause{"tls_close", {"--misbehave", "session:close=2"}, oneConnection, nothingMore,
                 "The server closed the connection"},
        EndCause{"writes_stall", {"--misbehave", "session:park=20"}, manualTime, stallServer,
                 "Nothing could be sent to the server for 30 s", kReasonNone}),
    [](const auto& info) { return std::string(info.param.name); });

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

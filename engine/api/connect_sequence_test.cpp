// varnel_connect, the data-loop thread and the teardowns, with connect steps
// the test controls.
#include "api/connect_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "api/fake_connect_steps.h"
#include "base/log_capture.h"
#include "platform/memory_wintun.h"
#include "varnel.h"

namespace varnel {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Wires one client to a fake step set and a manual clock; the steps get the same clock, so each
// fake phase can move the time the engine reads. The members are declared before `client`, so
// `varnel_destroy` in the destructor runs while they all still exist.
struct Rig {
  explicit Rig(const char* server) {
    client = varnel_create_anonymous(server, 443, "HUB");
    client->steps = &steps;
    client->clock = &clock;
    steps.clock = &clock;
    varnel_set_event_callback(client, &EventRecorder::callback, &events);
  }
  ~Rig() { varnel_destroy(client); }
  // Starts the wall time at 1700000000000 ms, so a connect that takes 131 ms records
  // 1700000000131.
  ManualClock clock{1700000000000};
  FakeConnectSteps steps;
  EventRecorder events;
  VarnelClient* client = nullptr;
};

class ConnectTest : public ::testing::Test {
 protected:
  // Drops the previous rig first, so its client is destroyed before the next one is created; each
  // call yields a fresh client with default fake steps.
  VarnelClient* make(const char* server = "192.0.2.10") {
    rig_.reset();
    rig_ = std::make_unique<Rig>(server);
    return rig_->client;
  }

  // Declared before `rig_`, so the rig and its client are destroyed while the capture still
  // exists.
  LogCapture log_;
  std::unique_ptr<Rig> rig_;
};

// The events of a successful connect: six type-0 events with values 1 through 6, then a type-1
// event carrying 6. Failure rows below list prefixes of this sequence, ending in (0, 9).
const std::vector<RecordedEvent> kConnectEvents = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 6}};

TEST_F(ConnectTest, SuccessWalksEveryStateAndStartsTheLoop) {
  make();
  // Each fake phase advances the shared clock by its own time, giving 7 + 11 + 13 + 100 = 131 ms
  // in total.
  rig_->steps.tls_ms = 7;
  rig_->steps.auth_ms = 11;
  rig_->steps.session_ms = 13;
  rig_->steps.probe_ms = 100;
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_EQ(rig_->events.events(), kConnectEvents);
  EXPECT_TRUE(varnel_is_connected(rig_->client));
  EXPECT_EQ(varnel_get_effective_server_ip(rig_->client), 0xC000020Au);
  EXPECT_EQ(rig_->steps.route_requests.load(), 1);
  EXPECT_TRUE(log_.contains("TLS connect: 7ms"));
  EXPECT_TRUE(log_.contains("Auth handshake: 11ms"));
  EXPECT_TRUE(log_.contains("Session setup: 13ms"));
  // The total also covers the probe.
  EXPECT_TRUE(log_.contains("Connected in 131ms (tls=7 auth=11 session=13)"));
  CStats stats;
  varnel_get_stats(rig_->client, &stats);
  // The connect time is the start time plus the 131 ms the phases consumed.
  EXPECT_EQ(stats.connected_at_ms, 1700000000131ull);
  // A second connect while the session is up is refused with -2 and raises no event.
  EXPECT_EQ(varnel_connect(rig_->client), -2);

  varnel_request_stop(rig_->client);
  // The stop was requested before the call, so the loop returns 0 at once.
  EXPECT_EQ(varnel_run_data_loop(rig_->client), 0);
  // The loop's end arrives asynchronously as two more events, (0, 0) and (2, 0), so the test waits
  // for nine in total.
  ASSERT_TRUE(rig_->events.waitFor(kConnectEvents.size() + 2));
  auto all = rig_->events.events();
  EXPECT_EQ(all[7], (RecordedEvent{0, 0}));
  EXPECT_EQ(all[8], (RecordedEvent{2, 0}));
  EXPECT_EQ(varnel_get_state(rig_->client), 0);
  // Nothing is left for disconnect, which raises no further event.
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
  EXPECT_EQ(rig_->events.count(), 9u);
}

TEST_F(ConnectTest, ConnectAgainAfterTheLoopEndedByItself) {
  make();
  // The fake loop ends on its own and leaves reason 5, as a lost connection would.
  rig_->steps.loop_returns_at_once = true;
  rig_->steps.loop_sets_reason = 5;
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  ASSERT_TRUE(rig_->events.waitFor(9));
  auto all = rig_->events.events();
  EXPECT_EQ(all[7], (RecordedEvent{0, 0}));
  EXPECT_EQ(all[8], (RecordedEvent{2, 0}));
  // A lost connection is booked as a reconnect, the last thing the thread
  // does; the session stays disconnected, with no refused move logged.
  for (int i = 0; i < 5000 && rig_->client->reconnect_count.load() == 0; ++i) sleepMs(1);
  EXPECT_EQ(rig_->client->reconnect_count.load(), 1u);
  EXPECT_FALSE(log_.contains("Invalid state transition"));
  EXPECT_EQ(rig_->client->reconnect_delay_ms, 2000u);
  EXPECT_EQ(varnel_get_state(rig_->client), 0);
  EXPECT_EQ(varnel_run_data_loop(rig_->client), -3);  // the thread cleared its record
  rig_->steps.loop_returns_at_once = false;
  rig_->steps.loop_sets_reason = 0;
  // The steps are set back to a normal session so that a second connect on the same client can
  // succeed and then be disconnected.
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
}

struct AddressRow {
  const char* name;
  const char* server;
};

// Each row is rejected before any network phase: code -4, reason 5, state 9, and one event.
TEST_F(ConnectTest, ServerAddressMustBeALiteral) {
  const AddressRow rows[] = {
      {"leading zero", "10.01.0.1"},
      {"three parts", "10.0.1"},
      {"empty part", "10..0.1"},
      {"host name", "vpn.example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    make(row.server);
    log_.clear();
    EXPECT_EQ(varnel_connect(rig_->client), -4);
    EXPECT_EQ(rig_->client->disconnect_reason.load(), 5);
    EXPECT_EQ(varnel_get_state(rig_->client), 9);
    EXPECT_TRUE(log_.contains(std::string("server_address is not a valid IP: ") + row.server));
    // Straight from disconnected to error_state.
    EXPECT_EQ(rig_->events.events(), (std::vector<RecordedEvent>{{0, 9}}));
  }
}

// An IPv6 literal passes the address check and connects, but the effective IPv4 server address
// reads 0.
TEST_F(ConnectTest, Ipv6ServerConnectsButHasNoIpv4) {
  make("::1");
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_EQ(varnel_get_effective_server_ip(rig_->client), 0u);
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
}

struct FailureRow {
  const char* name;
  std::function<void(FakeConnectSteps&)> arrange;
  int code;
  int reason;
  const char* line;  // a line the failure must log, or ""
  std::vector<RecordedEvent> events;
};

// Each row breaks or interrupts one phase; the expected events stop at the phase that failed,
// followed by (0, 9). A refused login gives -5 and reason 3, while an unreachable backend gives -4
// and reason 5. A stop request gives -12 and reason 1 wherever it lands, and a session failure
// still yields 0 and the full success sequence.
TEST_F(ConnectTest, EachPhaseFailsWithItsCode) {
  const FailureRow rows[] = {
      {"tls fails", [](FakeConnectSteps& s) { s.tls = EngineError::ConnectionRefused; }, -4, 5, "",
       {{0, 1}, {0, 2}, {0, 9}}},
      {"login cannot reach the backend", [](FakeConnectSteps& s) { s.auth = EngineError::ConnectionFailed; }, -4, 5,
       "Connection failed for hub 'HUB' (redirect backend unreachable): error.ConnectionFailed",
       {{0, 1}, {0, 2}, {0, 3}, {0, 9}}},
      {"login refused", [](FakeConnectSteps& s) { s.auth = EngineError::AccessDenied; }, -5, 3,
       "Authentication failed for hub 'HUB': error.AccessDenied", {{0, 1}, {0, 2}, {0, 3}, {0, 9}}},
      {"session failure does not stop the connect", [](FakeConnectSteps& s) { s.session = EngineError::TooManyConnections; },
       0, 0, "Session setup: 0ms", kConnectEvents},
      {"adapter cannot open", [](FakeConnectSteps& s) { s.adapter = EngineError::OpenFailed; }, -9, 7,
       "Failed to open virtual network adapter: error.OpenFailed", {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 9}}},
      {"stop during tls", [](FakeConnectSteps& s) { s.during_tls = [](VarnelClient& c) { varnel_request_stop(&c); }; },
       -12, 1, "", {{0, 1}, {0, 2}, {0, 9}}},
      {"stop during a login that succeeds",
       [](FakeConnectSteps& s) { s.during_auth = [](VarnelClient& c) { varnel_request_stop(&c); }; }, -12, 1, "",
       {{0, 1}, {0, 2}, {0, 3}, {0, 9}}},
      {"stop during the probe takes effect after tls",
       [](FakeConnectSteps& s) { s.during_probe = [](VarnelClient& c) { varnel_request_stop(&c); }; }, -12, 1,
       "TLS connect: 0ms", {{0, 1}, {0, 2}, {0, 9}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    make();
    row.arrange(rig_->steps);
    log_.clear();
    // `make()` gave a fresh client, so the whole event list belongs to this row alone.
    EXPECT_EQ(varnel_connect(rig_->client), row.code);
    EXPECT_EQ(rig_->client->disconnect_reason.load(), row.reason);
    if (*row.line) {
      EXPECT_THAT(log_.texts(), Contains(std::string(row.line)));
    }
    EXPECT_EQ(rig_->events.events(), row.events);
    // The result is not checked here; the call only ends whatever the row left behind before the
    // next `make()`.
    varnel_disconnect(rig_->client);
  }
}

// An adapter that cannot be created is named in the system's own words:
// the note on privileges and its hint only where the system refused for
// want of them (or said nothing), and for a tunnel interface name that is
// taken the system's text and what it means.
TEST_F(ConnectTest, AnAdapterThatCannotBeCreatedSaysWhyInTheSystemsWords) {
  // Replaces only the adapter step with the engine's own `adapter->open`, so the memory loader's
  // creation failure goes through the engine's logging while the other phases stay fake.
  struct RealAdapterSteps : FakeConnectSteps {
    Status openAdapter(VarnelClient& c) override { return c.adapter->open(c); }
  };
  const std::string note = "Note: Creating a TUN/TAP device requires root privileges.";
  const std::string hint =
      "Hint: run the program as administrator (on Linux as root, or with the CAP_NET_ADMIN capability).";
  struct Row {
    const char* name;
    int error;
    std::vector<std::string> after;  // the lines after the two common failure lines
  };
  const Row rows[] = {
      {"the name is in use",
       EBUSY,
       {"Could not create the tunnel interface varnel-vpn: Device or resource busy (an interface of that name exists "
        "already)"}},
      {"not permitted", EPERM, {note, hint}},
      {"access refused", EACCES, {note, hint}},
      {"no cause given", 0, {note, hint}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The loader fails adapter creation with the row's errno; 0 stands for a failure that gives no
    // cause.
    MemoryWintun::Options options;
    options.create_fails = true;
    options.create_error = row.error;
    MemoryWintun memory(options);
    RealAdapterSteps real;
    make();
    rig_->client->steps = &real;
    rig_->client->adapter->loader = &memory;
    log_.clear();
    ASSERT_EQ(varnel_connect(rig_->client), -9);
    EXPECT_EQ(rig_->client->disconnect_reason.load(), 7);
    std::vector<std::string> lines = log_.texts();
    // Anchors on the shared failure line and compares everything after it exactly, so an extra or
    // missing line fails the row.
    auto common = std::find(lines.begin(), lines.end(), "Failed to open virtual network adapter: error.CreateAdapterFailed");
    ASSERT_NE(common, lines.end());
    EXPECT_EQ(std::vector<std::string>(common + 1, lines.end()), row.after);
    rig_.reset();
  }
}

TEST_F(ConnectTest, AdapterFailureLinesDependOnExternalHandles) {
  make();
  // With the fake adapter step, the failure names the Wintun adapter and adds the privileges note.
  rig_->steps.adapter = EngineError::OpenFailed;
  ASSERT_EQ(varnel_connect(rig_->client), -9);
  EXPECT_THAT(log_.texts(), Contains(std::string("Failed to open Windows TUN adapter (Wintun): error.OpenFailed")));
  EXPECT_THAT(log_.texts(), Contains(std::string("Note: Creating a TUN/TAP device requires root privileges.")));

  // With the engine's own adapter step and external handles the open names
  // them instead.
  struct RealAdapterSteps : FakeConnectSteps {
    Status openAdapter(VarnelClient& c) override { return c.adapter->open(c); }
  } real;
  make();
  rig_->client->steps = &real;
  // The resulting log line names 5 as rx_fd and 4 as tx_fd.
  varnel_set_tunnel_fds(rig_->client, 4, 5);
  log_.clear();
  ASSERT_EQ(varnel_connect(rig_->client), -9);
  EXPECT_EQ(rig_->client->disconnect_reason.load(), 7);
  EXPECT_THAT(log_.texts(),
              Contains(std::string("Failed to open tunnel with external fds rx_fd=5 tx_fd=4: error.UnsupportedPlatform")));
  EXPECT_THAT(log_.texts(), ::testing::Not(Contains(HasSubstr("Wintun"))));
  // Clears the pair and both config fields so that only the single descriptor set next is in
  // effect.
  varnel_set_tunnel_fds(rig_->client, 0, 0);
  rig_->client->config.tunnel_rx_fd.reset();
  rig_->client->config.tunnel_tx_fd.reset();
  varnel_set_tunnel_fd(rig_->client, 9);
  log_.clear();
  rig_->client->state.store(ConnectionState::disconnected);
  ASSERT_EQ(varnel_connect(rig_->client), -9);
  EXPECT_THAT(log_.texts(), Contains(std::string("Failed to open tunnel with external fd=9: error.UnsupportedPlatform")));
  rig_.reset();  // before real goes away
}

TEST_F(ConnectTest, EncryptionIsForcedOn) {
  make();
  varnel_set_encryption(rig_->client, false);
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  // The setting is overwritten in the config itself, not only for this session.
  EXPECT_TRUE(rig_->client->config.use_encrypt);
  EXPECT_TRUE(log_.contains(
      "use_encrypt=false is not supported (raw data channel unimplemented); forcing encryption ON to avoid a broken "
      "tunnel"));
  varnel_disconnect(rig_->client);
}

TEST_F(ConnectTest, EachConnectZeroesTheStatistics) {
  make();
  // Counters left from before are zeroed even though this connect fails at TLS.
  rig_->client->bytes_sent = 10;
  rig_->client->reconnect_count = 3;
  rig_->steps.tls = EngineError::ConnectionRefused;
  varnel_connect(rig_->client);
  CStats stats;
  varnel_get_stats(rig_->client, &stats);
  EXPECT_EQ(stats.bytes_sent, 0u);
  EXPECT_EQ(stats.reconnect_count, 0u);
  // The TLS failure happens before the clock moves, so the recorded connect time is the clock's
  // starting value.
  EXPECT_EQ(stats.connected_at_ms, 1700000000000ull);
}

TEST_F(ConnectTest, StaticAddressing) {
  make();
  varnel_set_static_ipv4(rig_->client, "10.0..5");
  varnel_set_static_ipv4_gateway(rig_->client, "10.0.0.1");
  varnel_set_static_ipv6(rig_->client, "2001:db8::5");
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_EQ(varnel_get_assigned_ip(rig_->client), 0x0A000005u);
  EXPECT_EQ(varnel_get_gateway_ip(rig_->client), 0x0A000001u);
  // No netmask was set, so the adapter gets 0xFFFFFF00, which is 255.255.255.0.
  EXPECT_EQ(rig_->client->adapter->ipv4_netmask, 0xFFFFFF00u);
  EXPECT_TRUE(rig_->client->assigned_ipv6.has_value());
  EXPECT_TRUE(log_.contains("Configured static IPv6 address"));
  varnel_disconnect(rig_->client);

  varnel_set_static_ipv4(rig_->client, "10.0.0.9");
  varnel_set_static_ipv4_netmask(rig_->client, "255.255.0.0");
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_EQ(rig_->client->adapter->ipv4_netmask, 0xFFFF0000u);
  varnel_disconnect(rig_->client);

  // An invalid address is logged and skipped: configuring 0.0.0.0 would
  // take the adapter's address away.
  varnel_set_static_ipv4(rig_->client, "bad");
  varnel_set_static_ipv6(rig_->client, "not-v6");
  // Gives the adapter an address beforehand, to show that an invalid static address leaves it as
  // it was.
  rig_->client->adapter->ipv4_address = 0x01020304u;
  log_.clear();
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_EQ(varnel_get_assigned_ip(rig_->client), 0u);
  EXPECT_EQ(rig_->client->adapter->ipv4_address, 0x01020304u);
  EXPECT_TRUE(log_.contains("Invalid static IPv4 address, not configured: bad"));
  EXPECT_TRUE(log_.contains("Failed to parse static IPv6 address: not-v6"));
  varnel_disconnect(rig_->client);
}

TEST_F(ConnectTest, AddressesOfAnEarlierSessionAreForgotten) {
  make();
  // Values a previous session might have left; the connect clears all of them before any new ones
  // are assigned.
  rig_->client->assigned_ip = 0x0A000005;
  rig_->client->assigned_mask = 0xFFFFFF00;
  rig_->client->gateway_ip = 0x0A000001;
  rig_->client->assigned_dns1 = 0x0A000035;
  rig_->client->assigned_dns2 = 0x0A000036;
  rig_->client->assigned_ipv6 = std::array<std::uint8_t, 16>{0x20, 0x01};
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_EQ(varnel_get_assigned_ip(rig_->client), 0u);
  EXPECT_EQ(varnel_get_assigned_mask(rig_->client), 0u);
  EXPECT_EQ(varnel_get_gateway_ip(rig_->client), 0u);
  EXPECT_EQ(rig_->client->assigned_dns1.load(), 0u);
  EXPECT_EQ(rig_->client->assigned_dns2.load(), 0u);
  EXPECT_FALSE(rig_->client->assigned_ipv6.has_value());
  varnel_disconnect(rig_->client);
}

TEST_F(ConnectTest, ThreadThatCannotStart) {
  make();
  // Starting the data-loop thread fails, but the connect still returns 0 and the client stays
  // connected.
  rig_->steps.fail_thread_start = true;
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_TRUE(log_.contains("Failed to spawn data loop thread: error.Unexpected"));
  EXPECT_TRUE(varnel_is_connected(rig_->client));
  // No thread was started, so there is no loop record and the call returns -3.
  EXPECT_EQ(varnel_run_data_loop(rig_->client), -3);
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
  EXPECT_EQ(varnel_get_state(rig_->client), 0);
}

TEST_F(ConnectTest, DisconnectDuringARunningSession) {
  make();
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  // Stopping a live session raises (0, 8) and then two end pairs, one from the disconnect and one
  // from the data-loop thread; their order is not fixed.
  ASSERT_EQ(varnel_disconnect(rig_->client), 0);
  ASSERT_TRUE(rig_->events.waitFor(kConnectEvents.size() + 5));
  auto all = rig_->events.events();
  std::vector<RecordedEvent> tail(all.begin() + kConnectEvents.size(), all.end());
  // (0, 8) first, then the pair (0, 0), (2, 0) from each of the two threads.
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(tail[0], (RecordedEvent{0, 8}));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), RecordedEvent{0, 0}), 2);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), RecordedEvent{2, 0}), 2);
  EXPECT_EQ(rig_->client->disconnect_reason.load(), 1);
  EXPECT_EQ(varnel_get_state(rig_->client), 0);
}

TEST_F(ConnectTest, DisconnectOutsideASession) {
  make();
  // With no session there is nothing to tear down, so no event is raised, but the stop flag is
  // still set.
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
  EXPECT_EQ(rig_->events.count(), 0u);
  EXPECT_TRUE(rig_->client->stop_requested.isSet());

  rig_->steps.tls = EngineError::ConnectionRefused;
  // The failed connect leaves the client in state 9.
  ASSERT_EQ(varnel_connect(rig_->client), -4);
  log_.clear();
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
  // From error_state the disconnect only logs the refused move and leaves the state at 9.
  EXPECT_TRUE(log_.contains("disconnect: invalid transition from error_state"));
  EXPECT_EQ(varnel_get_state(rig_->client), 9);
}

TEST_F(ConnectTest, RequestStopFromAnotherThreadCancelsTheConnect) {
  make();
  std::atomic<bool> in_login{false};
  // The login step spins until the stop flag is set, so the stop can only come from the other
  // thread.
  rig_->steps.during_auth = [&](VarnelClient& c) {
    in_login = true;
    while (!c.stop_requested.isSet()) sleepMs(1);
  };
  // Requests the stop only after the login has begun, so it lands mid-phase and not before the
  // connect.
  std::thread stopper([&] {
    while (!in_login) sleepMs(1);
    varnel_request_stop(rig_->client);
    (void)varnel_get_state(rig_->client);
  });
  EXPECT_EQ(varnel_connect(rig_->client), -12);
  stopper.join();
  EXPECT_EQ(varnel_get_state(rig_->client), 9);
}

TEST_F(ConnectTest, ConnectAgainAfterAFailure) {
  make();
  rig_->steps.tls = EngineError::ConnectionRefused;
  ASSERT_EQ(varnel_connect(rig_->client), -4);
  int closes_before = rig_->steps.connection_closes.load();
  rig_->steps.tls = success();
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EXPECT_GT(rig_->steps.connection_closes.load(), closes_before);
  auto all = rig_->events.events();
  std::vector<RecordedEvent> second(all.begin() + 3, all.end());
  // The second connect first leaves state 9 with (0, 7) and then walks the normal sequence.
  EXPECT_EQ(second, (std::vector<RecordedEvent>{{0, 7}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 6}}));
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
}

TEST_F(ConnectTest, ReplacingTheCallbackWhileTheLoopDeliversIsSafe) {
  make();
  // The fake loop keeps raising (0, 6) events while the main thread swaps callbacks.
  rig_->steps.loop_raises_events = true;
  ASSERT_EQ(varnel_connect(rig_->client), 0);
  EventRecorder recorders[4];
  auto total = [&] {
    std::size_t n = 0;
    for (auto& r : recorders) n += r.count();
    return n;
  };
  // Runs at least 200 rounds, then continues until 100 deliveries have arrived or 200000 rounds
  // have passed.
  for (int round = 0; round < 200 || (total() < 100 && round < 200000); ++round) {
    // A starved loop thread gets a moment now and then to deliver.
    if (round % 1000 == 999) sleepMs(1);
    EventRecorder& next = recorders[round % 4];
    varnel_set_event_callback(rig_->client, &EventRecorder::callback, &next);
    // Every fiftieth round also clears the callback, so deliveries race with removal too.
    if (round % 50 == 0) varnel_set_event_callback(rig_->client, nullptr, nullptr);
  }
  std::size_t delivered = 0;
  for (auto& r : recorders) {
    for (const auto& e : r.events()) {
      // Every delivery pairs a callback with its own user data: a torn pair
      // would land in a recorder that was never given that callback.
      EXPECT_EQ(e, (RecordedEvent{0, 6}));
      ++delivered;
    }
  }
  EXPECT_GT(delivered, 0u);
  EXPECT_EQ(varnel_disconnect(rig_->client), 0);
}

TEST(DefaultSteps, ConnectToAPortWithoutServerFailsAtTls) {
  LogCapture log;
  VarnelClient* client = varnel_create("127.0.0.1", 443, "HUB", "user", "pw");
  EXPECT_EQ(varnel_connect(client), -4);
  EXPECT_EQ(varnel_get_state(client), 9);
  EXPECT_EQ(client->disconnect_reason.load(), 5);
  EXPECT_EQ(varnel_run_data_loop(client), -3);
  varnel_destroy(client);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// A connect made from the disconnecting event, where disconnect has let go
// of the lock, used to clear the stop flag of the running loop: disconnect
// then waited for that loop for good.
TEST(ConnectDuringTeardown, IsRefusedAndTheDisconnectEnds) {
  LogCapture log;
  FakeConnectSteps steps;
  VarnelClient* client = varnel_create_anonymous("192.0.2.10", 443, "HUB");
  client->steps = &steps;
  struct Context {
    VarnelClient* client;
    std::atomic<int> result{1};
  } context{client};
  varnel_set_event_callback(
      client,
      [](int32_t type, int32_t value, void* data) {
        auto* ctx = static_cast<Context*>(data);
        // Reacts only to (0, 8), the event raised while the disconnect has released the lock.
        if (type == 0 && value == 8) ctx->result = varnel_connect(ctx->client);
      },
      &context);
  ASSERT_EQ(varnel_connect(client), 0);
  // Runs the disconnect on its own thread so the 20-second wait turns a hang into a test failure.
  auto done = std::async(std::launch::async, [client] { return varnel_disconnect(client); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(context.result.load(), -2);
  EXPECT_EQ(varnel_get_state(client), 0);
  varnel_destroy(client);
}

// A connect right after a session ended by itself: the session's thread
// may still be raising its last events and booking the reconnect. They
// read and raise the counters the new connect resets, so the connect waits
// for that thread first.
TEST(ConnectDuringTeardown, WaitsForTheLastThreadBeforeResettingTheCounters) {
  LogCapture log;
  FakeConnectSteps steps;
  steps.loop_returns_at_once = true;
  steps.loop_sets_reason = 5;
  VarnelClient* client = varnel_create_anonymous("192.0.2.10", 443, "HUB");
  client->steps = &steps;
  struct Sink {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<int> first_reason{-1};
  } sink;
  auto on_event = [](const ClientEvent& event, void* context) {
    auto* self = static_cast<Sink*>(context);
    const bool session_end = event.tag == ClientEventTag::state_changed &&
                             event.old_state == ConnectionState::connected &&
                             event.new_state == ConnectionState::disconnected;
    // The exchange lets only the first session end block; later ones, such as the one from the
    // final disconnect, pass straight through.
    if (session_end && !self->held.exchange(true)) {
      while (!self->release.load()) sleepMs(1);
    }
    // Keeps only the first disconnected reason, the one from the session that ended by itself.
    if (event.tag == ClientEventTag::disconnected && self->first_reason.load() < 0) self->first_reason = event.reason;
  };
  {
    // The sink is installed with `client->lock` held, so no engine call on this client can run at
    // the same moment.
    std::lock_guard<std::mutex> hold(client->lock);
    ASSERT_TRUE(installEventSink(*client, on_event, &sink));
  }
  ASSERT_EQ(varnel_connect(client), 0);
  // Polls for up to about 5000 ms until the old session's thread is blocked inside its last event.
  for (int i = 0; i < 5000 && !sink.held.load(); ++i) sleepMs(1);
  ASSERT_TRUE(sink.held.load()) << "the session's thread did not reach its last events";
  steps.loop_returns_at_once = false;
  steps.loop_sets_reason = 0;
  auto second = std::async(std::launch::async, [client] { return varnel_connect(client); });
  // Time for a connect that did not wait to reset the reason under the
  // thread's feet (none is needed when it waits).
  for (int i = 0; i < 200 && client->disconnect_reason.load() != 0; ++i) sleepMs(1);
  sink.release = true;
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(sink.first_reason.load(), 5) << "the ended session reports its own reason";
  // The booked reconnect shows that the old thread finished its work before the counters were
  // reset.
  EXPECT_EQ(client->reconnect_attempts, 1u) << "and books its reconnect";
  EXPECT_EQ(client->reconnect_count.load(), 0u) << "the new session's statistics start at zero";
  EXPECT_EQ(client->disconnect_reason.load(), 0);
  EXPECT_EQ(varnel_disconnect(client), 0);
  varnel_destroy(client);
}

// From another thread while the data loop is still running its teardown.
TEST(ConnectDuringTeardown, WhileTheLoopStillRunsIsRefused) {
  FakeConnectSteps steps;
  VarnelClient* client = varnel_create_anonymous("192.0.2.10", 443, "HUB");
  client->steps = &steps;
  ASSERT_EQ(varnel_connect(client), 0);
  // The state says connected and the loop runs: a session.
  EXPECT_EQ(varnel_connect(client), -2);
  // Only the state is moved; the loop still runs, so the connect is still refused.
  client->state.store(ConnectionState::disconnected);  // as the loop's own teardown does first
  EXPECT_EQ(varnel_connect(client), -2);
  // The refused connect did not clear the running loop's stop flag.
  EXPECT_FALSE(client->stop_requested.isSet());
  // Restores connected so that the disconnect tears down the running loop.
  client->state.store(ConnectionState::connected);
  EXPECT_EQ(varnel_disconnect(client), 0);
  varnel_destroy(client);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// Wall time and monotonic time that the test moves apart.
class SplitClock final : public Clock {
 public:
  // Both values are atomics because the fake steps move them while other threads may read them.
  std::int64_t nowMs() const override { return wall.load(); }
  std::int64_t monotonicMs() const override { return mono.load(); }
  std::atomic<std::int64_t> wall{1700000000000};
  // The monotonic time starts at 5000, unrelated to the wall time, so the two clocks can be moved
  // apart.
  std::atomic<std::int64_t> mono{5000};
};

// A wall clock set back during the connect does not make a phase take a
// negative time: durations come from the monotonic clock; the recorded
// times stay on the wall clock.
TEST(ConnectTiming, DurationsIgnoreAWallClockStep) {
  LogCapture log;
  SplitClock clock;
  FakeConnectSteps steps;
  steps.during_tls = [&](VarnelClient&) {
    // TLS takes 7 ms monotonic while the wall clock is set back one hour, 3600000 ms.
    clock.mono += 7;
    clock.wall -= 3600000;
  };
  steps.during_auth = [&](VarnelClient&) { clock.mono += 11; };
  VarnelClient* client = varnel_create_anonymous("192.0.2.10", 443, "HUB");
  client->steps = &steps;
  client->clock = &clock;
  ASSERT_EQ(varnel_connect(client), 0);
  EXPECT_TRUE(log.contains("TLS connect: 7ms"));
  EXPECT_TRUE(log.contains("Auth handshake: 11ms"));
  // The total, 7 + 11 = 18 ms, uses only monotonic time; the session phase took 0 ms.
  EXPECT_TRUE(log.contains("Connected in 18ms (tls=7 auth=11 session=0)"));
  CStats stats;
  varnel_get_stats(client, &stats);
  // The recorded connect time is the wall clock after the step back: 1700000000000 - 3600000.
  EXPECT_EQ(stats.connected_at_ms, 1700000000000ull - 3600000ull);
  varnel_disconnect(client);
  varnel_destroy(client);
}

}  // namespace
}  // namespace varnel

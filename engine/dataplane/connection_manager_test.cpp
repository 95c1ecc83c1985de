/*
 * Tests the slot bookkeeping of the connection pool, the wire mapping of directions, the choice of
 * send codec as a table, the primary lookup and the half-connection widening. It also runs
 * establishConnections without a key or primary, against a silent in-process TLS server, and
 * against ports where nothing listens, checking the exact log lines of each path.
 */
#include "dataplane/connection_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.h"
#include "session/client.h"
#include "transport/test_peers.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;

// Only the first add is primary, and the i-th add must land in slot i.
TEST(ConnectionManager, FillsLowestFreeSlotAndRefusesTheThirtyThird) {
  LogCapture log;
  ConnectionManager pool;
  for (std::size_t i = 0; i < kMaxDataConnections; ++i) {
    auto slot = pool.addConnection(TlsSocket(), ConnectionDirection::bidirectional, i == 0);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, i);
  }
  EXPECT_EQ(pool.count, 32);
  auto full = pool.addConnection(TlsSocket(), ConnectionDirection::bidirectional, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), EngineError::TooManyConnections);
  // Thirty-two lines, one per accepted add: the refused 33rd add logs nothing.
  EXPECT_EQ(log.lines().size(), 32u) << "a full pool refuses without a line of its own";
  EXPECT_TRUE(log.contains("Added connection 0 (direction=bidirectional, primary=true, total=1)"));
  EXPECT_TRUE(log.contains("Added connection 31 (direction=bidirectional, primary=false, total=32)"));

  // Freeing slot 5 makes it the lowest free slot, so the next add lands there and the total is
  // back at 32.
  pool.removeConnection(5);
  EXPECT_EQ(pool.count, 31);
  EXPECT_FALSE(pool.slots[5].in_use);
  auto again = pool.addConnection(TlsSocket(), ConnectionDirection::server_to_client, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 5u);
  EXPECT_TRUE(log.contains("Added connection 5 (direction=server_to_client, primary=false, total=32)"));
  // reset must free every slot and leave the pool not live.
  pool.reset();
  EXPECT_EQ(pool.count, 0);
  EXPECT_FALSE(pool.live);
  for (const Connection& slot : pool.slots) EXPECT_FALSE(slot.in_use);
}

// The codec takes compress from the pool and gets its zlib streams on add; removal must end them.
TEST(ConnectionManager, CompressingPoolGivesEachCodecItsStreams) {
  ConnectionManager pool;
  pool.compress = true;
  ASSERT_TRUE(pool.addConnection(TlsSocket(), ConnectionDirection::bidirectional, true));
  EXPECT_TRUE(pool.slots[0].codec.compress);
  EXPECT_TRUE(pool.slots[0].codec.zlib_ready);
  pool.removeConnection(0);
  EXPECT_FALSE(pool.slots[0].codec.zlib_ready);
}

// 0, 1 and 2 map to their own names; 3, 7 and the largest 32-bit value all fall to bidirectional.
TEST(ConnectionDirection, WireValuesAndNames) {
  struct Case {
    std::uint32_t wire;
    const char* name;
  };
  for (Case c : {Case{0, "bidirectional"}, Case{1, "server_to_client"}, Case{2, "client_to_server"},
                 Case{3, "bidirectional"}, Case{7, "bidirectional"}, Case{0xffffffff, "bidirectional"}}) {
    EXPECT_EQ(connectionDirectionName(directionFromWire(c.wire)), c.name) << c.wire;
  }
}

// Defaults describe an established, unloaded, non-primary connection; a case lists only what
// differs.
struct SlotSpec {
  ConnectionDirection direction;
  bool primary = false;
  bool established = true;
  std::uint64_t queued = 0;
};

struct PickCase {
  const char* name;
  std::vector<SlotSpec> slots;
  int expected;  // slot number, -1 for the fallback
};

class PickSendConnection : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickSendConnection, ChoosesTheExpectedCodec) {
  LogCapture log;
  const PickCase& c = GetParam();
  ConnectionManager pool;
  pool.live = true;
  for (const SlotSpec& spec : c.slots) {
    // Specs are added in order into an empty pool, so each spec's index is its slot number.
    auto slot = pool.addConnection(TlsSocket(), spec.direction, spec.primary);
    ASSERT_TRUE(slot);
    // addConnection always sets established and zeroes the load, so the spec's values are written
    // afterwards.
    pool.slots[*slot].established = spec.established;
    pool.slots[*slot].queued_bytes = spec.queued;
  }
  BlockCodec fallback;
  // The codec is judged by address: the fallback, or one slot's own codec.
  BlockCodec& chosen = pickSendConnection(&pool, fallback);
  if (c.expected < 0) {
    EXPECT_EQ(&chosen, &fallback);
  } else {
    EXPECT_EQ(&chosen, &pool.slots[static_cast<std::size_t>(c.expected)].codec);
  }
}

constexpr auto kBoth = ConnectionDirection::bidirectional;
constexpr auto kDown = ConnectionDirection::server_to_client;
constexpr auto kUp = ConnectionDirection::client_to_server;

// Worked cases: in least_loaded_wins the client_to_server slot with load 5 beats loads 20000 and
// 10. In receive_only_never_sends the idle server_to_client slot is skipped. In
// only_receive_only_gives_primary no slot sends, so the primary in slot 1 is returned. In
// lost_connections_skipped the unestablished slot 0 loses to the loaded slot 1.
INSTANTIATE_TEST_SUITE_P(
    Table, PickSendConnection,
    ::testing::Values(
        PickCase{"empty_pool_falls_back", {}, -1},
        PickCase{"tie_goes_to_lowest_slot", {{kBoth, true}, {kBoth}}, 0},
        PickCase{"least_loaded_wins", {{kBoth, true, true, 20000}, {kBoth, false, true, 10}, {kUp, false, true, 5}}, 2},
        PickCase{"receive_only_never_sends", {{kDown, true, true, 0}, {kUp, false, true, 500}}, 1},
        PickCase{"only_receive_only_gives_primary", {{kDown}, {kDown, true}}, 1},
        PickCase{"lost_connections_skipped", {{kBoth, true, false}, {kBoth, false, true, 900}}, 1},
        PickCase{"nothing_usable_no_primary_falls_back", {{kDown}, {kBoth, false, false}}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a pool nothing is scanned and the fallback comes back.
TEST(PickSendConnection, WithoutPoolGivesTheFallback) {
  BlockCodec fallback;
  EXPECT_EQ(&pickSendConnection(nullptr, fallback), &fallback);
}

// An empty pool has no primary; with one, the primary is found in slot 1 although slot 0 comes
// first.
TEST(PrimaryConnection, FirstInUsePrimarySlot) {
  ConnectionManager pool;
  EXPECT_EQ(primaryConnection(pool), nullptr);
  ASSERT_TRUE(pool.addConnection(TlsSocket(), kBoth, false));
  ASSERT_TRUE(pool.addConnection(TlsSocket(), kUp, true));
  EXPECT_EQ(primaryConnection(pool), &pool.slots[1]);
  EXPECT_FALSE(anyConnectionNeedsPollout(pool));
}

// Two sending-only connections: only the primary is widened, in both direction fields, and the
// other keeps its direction.
TEST(KeepOneReceiving, HalfConnectionPoolWithoutReceiverWidensThePrimary) {
  LogCapture log;
  ConnectionManager pool;
  pool.live = true;
  ASSERT_TRUE(pool.addConnection(TlsSocket(), kUp, true));
  ASSERT_TRUE(pool.addConnection(TlsSocket(), kUp, false));
  keepOneReceiving(pool);
  EXPECT_EQ(pool.slots[0].direction, kBoth);
  EXPECT_EQ(pool.slots[0].assigned_direction, kBoth);
  EXPECT_EQ(pool.slots[1].direction, kUp);

  // One server_to_client connection already receives, so the primary stays as assigned.
  ConnectionManager served;
  served.live = true;
  ASSERT_TRUE(served.addConnection(TlsSocket(), kUp, true));
  ASSERT_TRUE(served.addConnection(TlsSocket(), kDown, false));
  keepOneReceiving(served);
  EXPECT_EQ(served.slots[0].direction, kUp) << "a receiving connection exists";
}

// A client whose primary connection is a real TLS connection to an
// in-process server that stays silent.
struct PrimaryFixture {
  // The handler holds the accepted connection open and silent until the fixture finishes or 10
  // seconds pass.
  testing::InProcessTlsServer server{[this](SSL*, int) {
    std::unique_lock<std::mutex> hold(mutex);
    done.wait_for(hold, std::chrono::seconds(10), [this] { return finished; });
  }};
  VarnelClient client;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;

  // The session key only has to be present for establishConnections to go past its key check.
  PrimaryFixture() {
    TlsOptions options;
    options.skip_verify = true;
    options.timeout_ms = 5000;
    auto tls = TlsSocket::connect("127.0.0.1", server.port(), options);
    EXPECT_TRUE(tls);
    if (tls) client.primary_socket.emplace(std::move(tls.value()));
    client.config.server_address = "127.0.0.1";
    client.config.verify_certificate = false;
    client.config.connect_timeout = 2000;
    client.session_key = std::array<std::uint8_t, 20>{};
  }
  // The handler is released before the join, which would otherwise wait out its 10-second timeout;
  // the pool reset closes the primary it took over.
  ~PrimaryFixture() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      finished = true;
    }
    done.notify_all();
    client.connection_manager->reset();
    client.primary_socket.reset();
    server.join();
  }
};

// With a single connection configured the pool is left not live and nothing is logged.
TEST(EstablishConnections, OneConnectionLeavesThePoolAloneWithoutALine) {
  LogCapture log;
  VarnelClient client;
  client.config.max_connections = 1;
  establishConnections(client);
  EXPECT_FALSE(client.connection_manager->live);
  EXPECT_TRUE(log.lines().empty());
}

// The key is checked before the primary socket: the first call logs the key line and the second
// the socket line.
TEST(EstablishConnections, NoSessionKeyOrNoPrimaryKeepsThePoolOutOfUse) {
  LogCapture log;
  VarnelClient client;
  client.config.max_connections = 4;
  establishConnections(client);
  EXPECT_FALSE(client.connection_manager->live);
  client.session_key = std::array<std::uint8_t, 20>{};
  establishConnections(client);
  EXPECT_FALSE(client.connection_manager->live);
  EXPECT_THAT(log.texts(), ElementsAre("No session key available, skipping additional connections",
                                       "No primary socket, skipping additional connections"));
}

TEST(EstablishConnections, RefusedAdditionalConnectionsLeaveThePrimary) {
  LogCapture log;
  PrimaryFixture f;
  // Lines logged while the fixture connected are dropped, so only establishConnections' own lines
  // are checked.
  log.clear();
  ASSERT_TRUE(f.client.primary_socket);
  f.client.config.max_connections = 4;
  f.client.config.port = testing::pickFreePort();  // nothing listens there
  f.client.dial_port = f.client.config.port;
  establishConnections(f.client);
  ConnectionManager& pool = *f.client.connection_manager;
  EXPECT_TRUE(pool.live);
  EXPECT_EQ(pool.count, 1);
  EXPECT_TRUE(pool.slots[0].primary);
  // The primary socket was moved into slot 0, leaving the client's optional empty.
  EXPECT_FALSE(f.client.primary_socket);
  auto texts = log.texts();
  EXPECT_EQ(texts.front(), "Added connection 0 (direction=bidirectional, primary=true, total=1)");
  // Connections 1 to 3 each log a failure; only the prefix is matched because an error name
  // follows it.
  for (int i = 1; i <= 3; ++i) {
    std::string prefix = "Additional connection " + std::to_string(i) + " TLS failed: error.";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }))
        << prefix;
  }
  EXPECT_EQ(texts.back(), "Established 1/4 TCP connections (half_connection=false)");
}

// With a stop already requested, only the primary enters the pool. Added as client_to_server, it
// is widened by keepOneReceiving, and IPv4-only is defaulted first.
TEST(EstablishConnections, HalfConnectionDefaultsToIpv4AndStopEndsTheLoop) {
  LogCapture log;
  PrimaryFixture f;
  log.clear();
  f.client.config.max_connections = 8;
  f.client.config.half_connection = true;
  f.client.stop_requested.set();
  establishConnections(f.client);
  EXPECT_EQ(f.client.config.ip_version, std::optional<std::uint8_t>(4));
  EXPECT_THAT(log.texts(),
              ElementsAre("Half-connection mode: defaulting to IPv4-only (set ip_version in config to use dual-stack)",
                          "Added connection 0 (direction=client_to_server, primary=true, total=1)",
                          "No connection receives from the server; connection 0 now carries both directions",
                          "Established 1/8 TCP connections (half_connection=true)"));
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// rfind at position 0 finds the prefix only at the start.
bool hasPrefix(const LogCapture& log, const std::string& prefix) {
  for (const auto& t : log.texts()) {
    if (t.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The server address is an IPv6 literal and only two connections are configured, so one additional
// dial is made.
TEST(EstablishConnections, AnIpv6ServerIsDialledAtItsBareAddress) {
  LogCapture log;
  PrimaryFixture f;
  log.clear();
  f.client.config.max_connections = 2;
  std::uint16_t port = testing::pickFreePort();  // nothing listens there
  f.client.effective_server_address = IpEndpoint{*parseIpLiteral("::1"), port};
  f.client.dial_port = port;
  establishConnections(f.client);
  // A refused connect proves the dial reached ::1; "[::1]" would have gone
  // to the resolver and failed there.
  EXPECT_TRUE(hasPrefix(log, "TLS: TCP connect to ::1:" + std::to_string(port) + " failed: ConnectionRefused"))
      << ::testing::PrintToString(log.texts());
  // With two connections configured, connection 1 is the only additional one.
  EXPECT_TRUE(log.contains("Additional connection 1 TLS failed: error.ConnectionFailed"));
}

}  // namespace
}  // namespace varnel

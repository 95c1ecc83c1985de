#include "dataplane/data_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "base/log_capture.h"
#include "dataplane/connection_manager.h"
#include "dataplane/diag_stats.h"
#include "dataplane/test_block_server.h"
#include "dataplane/test_loop_host.h"
#include "dataplane/test_stream.h"
#include "dataplane/udp_accel.h"
#include "session/client.h"

namespace varnel {
namespace {

using testing::BlockServer;
using testing::ethernetFrame;
using testing::flowPacket;
using testing::mssOfSegment;
using testing::tcpChecksumHolds;
using testing::tcpSegment;
using testing::numberOfFrame;
using testing::portOfFrame;
using testing::ipv4Packet;
using testing::TestLoopHost;

bool hasLine(const LogCapture& log, const std::string& text) { return log.contains(text); }

bool hasLineStarting(const LogCapture& log, const std::string& prefix) {
  for (const auto& t : log.texts()) {
    if (t.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A connected client whose data loop runs on its own thread against block
// servers in this process. A clock given to it must outlive it: the loop
// runs until the rig goes.
class LoopRig {
 public:
  explicit LoopRig(bool configured = true) : host(configured) {
    client.state.store(ConnectionState::connected);
    client.config.keepalive_interval = 60000;
  }
  ~LoopRig() { stop(); }

  // Single-connection mode over `server`.
  void useSingle(BlockServer& server) {
    auto tls = server.connect();
    ASSERT_TRUE(tls);
    client.primary_socket.emplace(std::move(tls.value()));
  }
  // A pooled connection to `server`.
  void addPooled(BlockServer& server, ConnectionDirection direction, bool primary) {
    auto tls = server.connect();
    ASSERT_TRUE(tls);
    ConnectionManager& pool = *client.connection_manager;
    pool.live = true;
    pool.max_connections = 8;
    ASSERT_TRUE(pool.addConnection(std::move(tls.value()), direction, primary));
  }

  void start() {
    thread = std::thread([this] {
      Status r = dataChannelLoop(client, host);
      std::lock_guard<std::mutex> hold(mutex);
      result = r;
      finished = true;
      done.notify_all();
    });
  }
  // Waits for the loop to end by itself (10 s at most).
  bool waitEnded() {
    std::unique_lock<std::mutex> hold(mutex);
    return done.wait_for(hold, std::chrono::seconds(10), [this] { return finished; });
  }
  bool hasFinished() {
    std::lock_guard<std::mutex> hold(mutex);
    return finished;
  }
  void stop() {
    client.requestStop();
    if (thread.joinable()) thread.join();
  }
  // The loop keeps time on `clock`, which the test moves with advance.
  void useClock(ManualClock& clock) {
    manual_clock = &clock;
    client.clock = &clock;
  }
  // Moves the loop's clock on and wakes the loop, as the end of a real
  // timer's wait would: the loop sleeps until its next timer by the clock it
  // was given, and a clock moved by hand ends no real wait.
  void advance(std::int64_t ms) {
    manual_clock->advance(ms);
    client.loop_wake.signal();
  }
  // Waits until the loop has made at least one pass and then none for 50 ms
  // (5 s at most).
  bool settle() {
    std::uint64_t last = host.arpDuties();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::uint64_t now = host.arpDuties();
      if (now > 0 && now == last) return true;
      last = now;
    }
    return false;
  }
  // Waits until more than `count` passes have run since `passes` (a count
  // of ARP duties), waking the loop before each look as a timer's end would:
  // with nothing due the loop would sleep on. 10 s at most.
  bool passesAfter(std::uint64_t passes, std::uint64_t count) {
    return eventually([&] {
      client.loop_wake.signal();
      return host.arpDuties() > passes + count;
    });
  }
  // Feeds the adapter until the loop stops taking packets because the
  // server reads nothing: the loop's writes are parked and it leaves the
  // adapter alone. The loop is woken every round to try its parked write
  // again (it would otherwise sleep until the socket has room), so a round
  // counts as unchanged only when nothing moved. False when the loop kept
  // taking packets.
  bool parkOutput() {
    std::size_t last_pending = 0;
    int unchanged = 0;
    for (int round = 0; round < 2000 && unchanged < 40; ++round) {
      while (host.pending() < 500) host.queuePacket(ipv4Packet(1400, static_cast<std::uint8_t>(round)));
      client.loop_wake.signal();
      std::size_t pending = host.pending();
      unchanged = pending == last_pending ? unchanged + 1 : 0;
      last_pending = pending;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return unchanged >= 40;
  }
  // Waits until cond holds, looking every few milliseconds (10 s at most).
  template <typename Pred>
  static bool eventually(Pred cond) {
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  VarnelClient client;
  TestLoopHost host;
  ManualClock* manual_clock = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Status result;
};

TEST(DataLoop, NotConnectedReturnsAtOnceAndLeavesTheRunningFlag) {
  VarnelClient client;
  TestLoopHost host;
  Status result = dataChannelLoop(client, host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::NotConnected);
  EXPECT_FALSE(client.loop_running.isSet());
  EXPECT_EQ(host.starts(), 0);
}

TEST(DataLoop, ConnectedWithoutAnyConnectionIsNotConnected) {
  VarnelClient client;
  client.state.store(ConnectionState::connected);
  TestLoopHost host;
  Status result = dataChannelLoop(client, host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::NotConnected);
}

TEST(DataLoop, ConnectedWithoutAnAdapterWrapperIsNotConnected) {
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.host.setAdapterWrapper(false);
  rig.client.stop_requested.set();  // a loop that did start would end at once
  Status result = dataChannelLoop(rig.client, rig.host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::NotConnected);
  EXPECT_EQ(rig.host.starts(), 0) << "nothing is sent";
}

TEST(DataLoop, StopBeforeTheFirstPassStillStartsTheHost) {
  LogCapture log;
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.client.stop_requested.set();
  Status result = dataChannelLoop(rig.client, rig.host);
  EXPECT_TRUE(result);
  EXPECT_EQ(rig.host.starts(), 1);
  EXPECT_EQ(rig.host.arpDuties(), 0u) << "no pass ran";
  EXPECT_TRUE(hasLine(log, "Data channel loop ended"));
}

struct TrafficCase {
  const char* name;
  bool compress;
  std::size_t packets;
  std::size_t length;
};

class DataLoopTraffic : public ::testing::TestWithParam<TrafficCase> {};

TEST_P(DataLoopTraffic, CarriesEveryByteBothWays) {
  const TrafficCase& c = GetParam();
  LogCapture log;
  BlockServer server(c.compress);
  LoopRig rig;
  rig.client.config.use_compress = c.compress;
  rig.useSingle(server);
  rig.start();

  // Server to adapter: messages of up to 50 frames each.
  std::vector<std::vector<std::uint8_t>> down;
  for (std::size_t i = 0; i < c.packets; ++i) down.push_back(ipv4Packet(c.length, static_cast<std::uint8_t>(i)));
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < down.size(); ++i) {
    frames.push_back(ethernetFrame(0x0800, down[i]));
    if (frames.size() == 50 || i + 1 == down.size()) {
      if (c.compress) {
        // Blocks each deflated alone, as a compressing peer sends them.
        std::vector<std::uint8_t> message;
        testing::appendU32(message, static_cast<std::uint32_t>(frames.size()));
        for (auto& f : frames) {
          std::vector<std::uint8_t> out(compressBound(f.size()));
          uLongf length = out.size();
          ASSERT_EQ(compress2(out.data(), &length, f.data(), f.size(), Z_DEFAULT_COMPRESSION), Z_OK);
          testing::appendU32(message, static_cast<std::uint32_t>(length));
          message.insert(message.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
        }
        server.send(message);
      } else {
        server.send(testing::blockMessage(frames));
      }
      frames.clear();
    }
  }
  // Adapter to server.
  std::vector<std::vector<std::uint8_t>> up;
  for (std::size_t i = 0; i < c.packets; ++i) {
    up.push_back(ipv4Packet(c.length, static_cast<std::uint8_t>(200 + i)));
    rig.host.queuePacket(up.back());
  }

  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() >= c.packets; }));
  ASSERT_TRUE(server.waitFor([&](const BlockServer& s) { return s.framesLocked() >= c.packets; }));
  EXPECT_EQ(rig.host.written(), down);
  auto got = server.frames();
  ASSERT_EQ(got.size(), up.size());
  for (std::size_t i = 0; i < up.size(); ++i) {
    EXPECT_TRUE(std::equal(got[i].begin(), got[i].begin() + 6, TestLoopHost::kGatewayMac)) << i;
    ASSERT_EQ(got[i].size(), up[i].size() + 14);
    EXPECT_TRUE(std::equal(up[i].begin(), up[i].end(), got[i].begin() + 14)) << i;
  }
  rig.stop();  // the counters are read once the loop has finished with them
  EXPECT_EQ(rig.client.packets_received.load(), c.packets);
  EXPECT_EQ(rig.client.bytes_received.load(), c.packets * (c.length + 14));
  EXPECT_EQ(rig.client.packets_sent.load(), c.packets);
  EXPECT_EQ(rig.client.bytes_sent.load(), c.packets * (c.length + 14));
  EXPECT_TRUE(rig.result);
}

INSTANTIATE_TEST_SUITE_P(Table, DataLoopTraffic,
                         ::testing::Values(TrafficCase{"small_plain", false, 10, 60},
                                           TrafficCase{"full_size_plain", false, 300, 1500},
                                           TrafficCase{"compressed", true, 200, 1400}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataLoop, FramesBeforeConfigurationAndNonIpFramesGoToTheHost) {
  LogCapture log;
  BlockServer server;
  LoopRig rig(false);
  rig.useSingle(server);
  rig.start();
  auto ip_early = ethernetFrame(0x0800, ipv4Packet(40, 1));
  auto configure = ethernetFrame(testing::kConfigureEtherType, {1, 2, 3});
  auto ip_late = ethernetFrame(0x0800, ipv4Packet(40, 2));
  auto arp = ethernetFrame(0x0806, std::vector<std::uint8_t>(28, 0));
  auto tiny = ethernetFrame(0x0800, {});  // 14 bytes: never delivered directly
  auto one_byte = ethernetFrame(0x0800, {0x45});
  server.send(testing::blockMessage({ip_early, configure, ip_late, arp, tiny, one_byte}));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.handled().size() >= 4 && rig.host.written().size() >= 2; }));
  EXPECT_EQ(rig.host.handled(), (std::vector<std::vector<std::uint8_t>>{ip_early, configure, arp, tiny}));
  EXPECT_EQ(rig.host.written(), (std::vector<std::vector<std::uint8_t>>{ipv4Packet(40, 2), {0x45}}));
}

TEST(DataLoop, ARefusedAdapterWriteDropsOnlyThatPassAndIsCounted) {
  LogCapture log;
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.host.refuseWrites(1);
  rig.start();
  server.send(testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(30, 1)), ethernetFrame(0x0800, ipv4Packet(30, 2))}));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.client.ring_drops.load() == 1; }));
  server.send(testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(30, 3))}));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() == 1; }));
  EXPECT_EQ(rig.host.written().front(), ipv4Packet(30, 3));
  rig.stop();
  EXPECT_EQ(rig.client.packets_received.load(), 1u) << "the refused frame is not counted as received";
}

// However the server's side ends the connection, the loop ends the session
// and records why in words for the user (the rig's client has no server
// address to add).
TEST(DataLoop, ServerCloseEndsTheLoopWithConnectionLost) {
  struct Case {
    const char* name;
    void (*end)(BlockServer&);
    const char* line;
    const char* reason;  // the recorded reason, or its beginning
  };
  const Case cases[] = {
      {"tls_close", [](BlockServer& s) { s.closeConnection(); }, "Server closed connection: ConnectionClosed",
       "The server closed the connection"},
      {"reset", [](BlockServer& s) { s.resetConnection(); }, "Server closed connection: BrokenPipe",
       "The connection to the server was reset"},
      {"not_tls", [](BlockServer& s) { s.sendPastTls(std::vector<std::uint8_t>(64, 0x42)); },
       "Server closed connection: BrokenPipe", "The TLS connection to the server failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BlockServer server;
    LoopRig rig;
    rig.useSingle(server);
    rig.start();
    c.end(server);
    ASSERT_TRUE(rig.waitEnded());
    ASSERT_FALSE(rig.result);
    EXPECT_EQ(rig.result.error(), EngineError::ConnectionLost);
    EXPECT_EQ(rig.client.disconnect_reason.load(), kReasonServerUnreachable);
    EXPECT_TRUE(hasLine(log, c.line)) << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(hasLine(log, "Data channel loop ended"));
    EXPECT_EQ(rig.client.session_end_reason.rfind(c.reason, 0), 0u) << rig.client.session_end_reason;
    EXPECT_GT(rig.client.session_end_reason.size(), std::string(c.reason).size() - 1);
  }
}

// A connection that can no longer be written ends the session at the next
// outbound message, naming the error bare. The server reads nothing, so it
// never sees the end of the client's side and the receive path stays quiet.
TEST(DataLoop, AFailedOutboundWriteEndsTheLoopWithConnectionLost) {
  LogCapture log;
  BlockServer server;
  server.pauseReading(true);
  LoopRig rig;
  rig.useSingle(server);
  const platform::SocketHandle fd = rig.client.primary_socket->socket();
  rig.start();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  rig.host.queuePacket(ipv4Packet(64, 1));
  rig.client.loop_wake.signal();
  ASSERT_TRUE(rig.waitEnded());
  server.pauseReading(false);
  ASSERT_FALSE(rig.result);
  EXPECT_EQ(rig.result.error(), EngineError::ConnectionLost);
  EXPECT_EQ(rig.client.disconnect_reason.load(), kReasonServerUnreachable);
  EXPECT_TRUE(hasLine(log, "Outbound send failed, exiting data loop: BrokenPipe"))
      << ::testing::PrintToString(log.texts());
  EXPECT_FALSE(hasLine(log, "Data channel loop ended"));
  EXPECT_EQ(rig.client.session_end_reason, "The server closed the connection");
}

TEST(DataLoop, KeepAlivesFollowTheConfiguredPeriodOnTheLoopClock) {
  LogCapture log;
  BlockServer server;
  ManualClock clock(1000000);
  LoopRig rig;
  rig.useClock(clock);
  rig.client.config.keepalive_interval = 500;  // raised to the 1000 ms minimum
  rig.useSingle(server);
  rig.start();
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.arpDuties() > 2; }));
  rig.advance(999);
  std::uint64_t passes = rig.host.arpDuties();
  ASSERT_TRUE(rig.passesAfter(passes, 2));
  EXPECT_EQ(server.keepAlives(), 0u);
  rig.advance(1);
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.keepAlivesLocked() == 1; }));
  // The server keeps talking, so the session is not silent.
  server.send(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1, 7});
  rig.advance(1000);
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.keepAlivesLocked() == 2; }));
}

// No bytes at all from the server for four keep-alive periods, and never
// less than a minute, end the session: a server may send its keep-alives
// less often than this client does.
TEST(DataLoop, ASilentServerEndsTheSession) {
  struct Case {
    std::uint32_t keepalive_ms;
    std::int64_t allowed_ms;
  };
  for (Case c : {Case{1000, 60000}, Case{20000, 80000}}) {
    SCOPED_TRACE(c.keepalive_ms);
    LogCapture log;
    BlockServer server;
    ManualClock clock(5000000);
    LoopRig rig;
    rig.useClock(clock);
    rig.client.config.keepalive_interval = c.keepalive_ms;
    rig.useSingle(server);
    rig.start();
    ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.arpDuties() > 1; }));
    rig.advance(c.allowed_ms);
    std::uint64_t passes = rig.host.arpDuties();
    ASSERT_TRUE(rig.passesAfter(passes, 1));
    EXPECT_FALSE(rig.hasFinished()) << "this much silence is still allowed";
    rig.advance(1);
    ASSERT_TRUE(rig.waitEnded());
    ASSERT_FALSE(rig.result);
    EXPECT_EQ(rig.result.error(), EngineError::ConnectionLost);
    EXPECT_EQ(rig.client.disconnect_reason.load(), kReasonServerUnreachable);
    EXPECT_TRUE(hasLine(log, "Server silent for " + std::to_string(c.allowed_ms + 1) + "ms, ending the session"));
    EXPECT_EQ(rig.client.session_end_reason,
              "Nothing received from the server for " + std::to_string(c.allowed_ms / 1000) + " s");
  }
}

// A connection whose sent data goes unacknowledged gives up no sooner than
// the session's silence limit: a link that is out for less than that (a
// 20 s outage, say, while the kernel's retransmissions back off) leaves
// the session standing.
TEST(DataLoop, AConnectionOutlivesAnOutageTheSessionOutlives) {
  struct Case {
    std::uint32_t keepalive_ms;
    int allowed_ms;
  };
  for (Case c : {Case{1000, 60000}, Case{30000, 120000}}) {
    SCOPED_TRACE(c.keepalive_ms);
    BlockServer server;
    LoopRig rig;
    rig.client.config.keepalive_interval = c.keepalive_ms;
    rig.useSingle(server);
    const platform::SocketHandle fd = rig.client.primary_socket->socket();
    rig.start();
    ASSERT_TRUE(rig.settle());
    int unacknowledged_ms = 0;
    socklen_t length = sizeof(unacknowledged_ms);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, &length), 0);
    EXPECT_EQ(unacknowledged_ms, c.allowed_ms);
  }
}

// A message the codec rejects ends that drain; what came behind it in the
// same read is already off the socket, which will not poll readable for it
// again. The loop goes on with it at once instead of sleeping until its
// next timer (a minute away here) or the server's next bytes.
TEST(DataLoop, BytesBehindARejectedMessageAreReadWithoutWaiting) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rejected;
    const char* warning;
  };
  std::vector<std::uint8_t> too_many;
  testing::appendU32(too_many, 513);  // more blocks than a message may hold
  for (int i = 0; i < 513; ++i) {
    testing::appendU32(too_many, 1);
    too_many.push_back(0x42);
  }
  std::vector<std::uint8_t> oversized;
  testing::appendU32(oversized, 1);
  testing::appendU32(oversized, kMaxBlockSize + 1);
  oversized.resize(oversized.size() + kMaxBlockSize + 1, 0x42);
  for (const Case& c : {Case{"too_many_blocks", too_many, "TooManyBlocks: num_blocks=513"},
                        Case{"oversized_block", oversized, "PacketTooLarge: block_size=3029"}}) {
    LogCapture log;
    BlockServer server;
    LoopRig rig;
    rig.useSingle(server);
    rig.start();
    std::vector<std::uint8_t> bytes = c.rejected;
    const auto after = testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(60, 1))});
    bytes.insert(bytes.end(), after.begin(), after.end());
    server.send(bytes);  // one write: the bytes arrive together
    EXPECT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() == 1; })) << c.name;
    EXPECT_TRUE(hasLineStarting(log, c.warning)) << c.name;
    EXPECT_FALSE(rig.hasFinished()) << c.name;
  }
}

TEST(DataLoop, HostFramesGoThroughTheSendChoice) {
  LogCapture log;
  BlockServer server;
  LoopRig rig(false);
  rig.useSingle(server);
  rig.start();
  auto garp = ethernetFrame(0x0806, std::vector<std::uint8_t>(28, 9));
  rig.host.sendFromHost(garp);
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  EXPECT_EQ(server.frames().front(), garp);
  EXPECT_EQ(rig.client.packets_sent.load(), 0u) << "the host's own frames are not the user's traffic";
}

TEST(DataLoop, NonIpAdapterPacketsAreDroppedAndOthersStillGo) {
  LogCapture log;
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.start();
  std::vector<std::uint8_t> bad_version = ipv4Packet(40, 1);
  bad_version[0] = 0x50;
  rig.host.queuePacket(bad_version);
  rig.host.queuePacket({});
  rig.host.queuePacket(std::vector<std::uint8_t>(1501, 0x45));
  rig.host.queuePacket(ipv4Packet(1500, 4));
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  EXPECT_EQ(server.frames().front().size(), 1514u);
  // The counters follow the write the server has already seen.
  EXPECT_TRUE(LoopRig::eventually([&] { return rig.client.packets_sent.load() == 1u; }));
}

// An interface MTU above 1500 gives the loop packets that no frame of the
// tunnel carries: each is dropped and counted, the first one said in a
// warning, the count again when the session ends.
TEST(DataLoop, PacketsLargerThanTheTunnelCarriesAreCountedAndSaidOnce) {
  LogCapture log;
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.start();
  for (std::size_t size : {1501u, 2000u, 8960u}) rig.host.queuePacket(ipv4Packet(size, 7));
  rig.host.queuePacket(ipv4Packet(1400, 8));
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  EXPECT_EQ(rig.client.oversize_drops.load(), 3u);
  rig.stop();
  int warnings = 0;
  for (const std::string& line : log.texts()) {
    if (line.rfind("Dropped a packet of ", 0) == 0) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log.contains(
      "Dropped a packet of 1501 bytes from the tunnel interface: the tunnel carries packets of at most 1500 bytes "
      "(is the interface's MTU set above it?); later ones are counted"));
  EXPECT_TRUE(log.contains("Packets dropped as larger than the tunnel carries: 3"));
}

TEST(DataLoop, MultiModeSurvivesALostSecondaryAndEndsWithThePrimary) {
  LogCapture log;
  BlockServer primary_server;
  BlockServer second_server;
  LoopRig rig;
  rig.addPooled(primary_server, ConnectionDirection::bidirectional, true);
  rig.addPooled(second_server, ConnectionDirection::bidirectional, false);
  rig.start();
  second_server.closeConnection();
  ASSERT_TRUE(LoopRig::eventually([&] { return hasLine(log, "Removing connection 1 (primary=false, remaining=1)"); }));
  EXPECT_TRUE(hasLine(log, "Connection lost (multi-conn): ConnectionClosed"));
  EXPECT_FALSE(rig.hasFinished());
  // Traffic still flows over the primary.
  rig.host.queuePacket(ipv4Packet(100, 1));
  primary_server.send(testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(100, 2))}));
  ASSERT_TRUE(primary_server.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() == 1; }));

  primary_server.closeConnection();
  ASSERT_TRUE(rig.waitEnded());
  ASSERT_FALSE(rig.result);
  EXPECT_EQ(rig.result.error(), EngineError::ConnectionLost);
  EXPECT_TRUE(hasLine(log, "Removing connection 0 (primary=true, remaining=0)"));
  EXPECT_TRUE(hasLine(log, "Primary connection died, exiting data loop"));
  EXPECT_EQ(rig.client.disconnect_reason.load(), kReasonServerUnreachable);
  EXPECT_EQ(rig.client.session_end_reason, "The server closed the connection");
}

// The server hands on the frames of each connection as it reads them, so
// the packets of one flow spread over several connections would reach the
// hub out of order; a TCP flow in the tunnel takes that for loss.
TEST(DataLoop, ABusyFlowKeepsItsPacketsInOrderOnOneConnection) {
  LogCapture log;
  std::array<BlockServer, 4> servers;
  LoopRig rig;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    rig.addPooled(servers[i], ConnectionDirection::bidirectional, i == 0);
  }
  rig.start();
  constexpr std::uint16_t kPackets = 1500;
  for (std::uint16_t i = 0; i < kPackets; ++i) rig.host.queuePacket(flowPacket(1400, 4000, i));
  auto total = [&] {
    std::size_t frames = 0;
    for (auto& server : servers) frames += server.frames().size();
    return frames;
  };
  ASSERT_TRUE(LoopRig::eventually([&] { return total() >= kPackets; }));
  EXPECT_EQ(total(), kPackets);
  std::size_t carriers = 0;
  for (BlockServer& server : servers) {
    const std::vector<std::vector<std::uint8_t>> carried = server.frames();
    if (carried.empty()) continue;
    ++carriers;
    ASSERT_EQ(carried.size(), kPackets) << "the flow went over more than one connection";
    for (std::uint16_t i = 0; i < kPackets; ++i) ASSERT_EQ(numberOfFrame(carried[i]), i) << "packet out of order";
  }
  EXPECT_EQ(carriers, 1u);
}

// Flows spread over the connections that send, each flow whole and in
// order on one of them, the fewest flows on each.
struct SpreadCase {
  const char* name;
  std::vector<ConnectionDirection> connections;  // the first is the primary
  std::size_t flows;
  std::vector<std::size_t> flows_per_connection;
};
void PrintTo(const SpreadCase& c, std::ostream* out) { *out << c.name; }

class DataLoopSpread : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(DataLoopSpread, EachFlowGoesWholeOnOneConnection) {
  const SpreadCase& c = GetParam();
  LogCapture log;
  std::vector<std::unique_ptr<BlockServer>> servers;
  LoopRig rig;
  for (std::size_t i = 0; i < c.connections.size(); ++i) {
    servers.push_back(std::make_unique<BlockServer>());
    rig.addPooled(*servers.back(), c.connections[i], i == 0);
  }
  rig.start();
  constexpr std::uint16_t kPerFlow = 200;
  // The flows' packets interleaved, as several uploads at once send them.
  for (std::uint16_t i = 0; i < kPerFlow; ++i) {
    for (std::size_t f = 0; f < c.flows; ++f) rig.host.queuePacket(flowPacket(1000, static_cast<std::uint16_t>(5000 + f), i));
  }
  const std::size_t expected = c.flows * kPerFlow;
  auto total = [&] {
    std::size_t frames = 0;
    for (auto& server : servers) frames += server->frames().size();
    return frames;
  };
  ASSERT_TRUE(LoopRig::eventually([&] { return total() >= expected; }));
  EXPECT_EQ(total(), expected);
  std::vector<std::size_t> flows_on;
  std::set<std::uint16_t> seen;
  for (auto& server : servers) {
    std::map<std::uint16_t, std::uint16_t> next;  // per flow, the number due next
    for (const std::vector<std::uint8_t>& frame : server->frames()) {
      const std::uint16_t port = portOfFrame(frame);
      EXPECT_EQ(numberOfFrame(frame), next[port]++) << "flow " << port << " out of order";
    }
    for (const auto& [port, count] : next) {
      EXPECT_EQ(count, kPerFlow) << "flow " << port << " split over connections";
      EXPECT_TRUE(seen.insert(port).second) << "flow " << port << " on two connections";
    }
    flows_on.push_back(next.size());
  }
  EXPECT_EQ(flows_on, c.flows_per_connection);
}

constexpr auto kBothWays = ConnectionDirection::bidirectional;
constexpr auto kToClient = ConnectionDirection::server_to_client;
constexpr auto kToServer = ConnectionDirection::client_to_server;

INSTANTIATE_TEST_SUITE_P(
    Table, DataLoopSpread,
    ::testing::Values(SpreadCase{"four_flows_four_connections", {kBothWays, kBothWays, kBothWays, kBothWays}, 4, {1, 1, 1, 1}},
                      SpreadCase{"six_flows_three_connections", {kBothWays, kBothWays, kBothWays}, 6, {2, 2, 2}},
                      SpreadCase{"one_flow_leaves_the_rest_idle", {kBothWays, kBothWays, kBothWays}, 1, {1, 0, 0}},
                      SpreadCase{"receive_only_connections_carry_none", {kBothWays, kToClient, kToServer, kToClient}, 4, {2, 0, 2, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two pooled connections, each with one flow (ports 6000 and 7000, the
// first packet of each through), then the first one's server reads no more.
void startTwoFlowsAndPauseTheFirst(LoopRig& rig, BlockServer& slow, BlockServer& fast) {
  rig.addPooled(slow, ConnectionDirection::bidirectional, true);
  rig.addPooled(fast, ConnectionDirection::bidirectional, false);
  rig.start();
  // The first flow takes the first connection, the second the other.
  rig.host.queuePacket(flowPacket(1400, 6000, 0));
  rig.host.queuePacket(flowPacket(1400, 7000, 0));
  ASSERT_TRUE(slow.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  ASSERT_TRUE(fast.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  slow.pauseReading(true);
}

// A flow whose connection cannot take more (its write parked) waits for
// it, in the loop and then in the adapter, and goes on there in order once
// it takes writes again: on another connection its packets would overtake
// the ones still waiting.
TEST(DataLoop, AFlowWaitsForItsParkedConnectionAndKeepsItsOrder) {
  LogCapture log;
  BlockServer slow;
  BlockServer fast;
  LoopRig rig;
  ASSERT_NO_FATAL_FAILURE(startTwoFlowsAndPauseTheFirst(rig, slow, fast));
  // Far more of the first flow than its connection takes: the loop stops
  // reading the adapter once every frame it can keep waits.
  constexpr std::uint16_t kHeavy = 4000;
  for (std::uint16_t i = 1; i < kHeavy; ++i) rig.host.queuePacket(flowPacket(1400, 6000, i));
  std::size_t last = 0;
  int unchanged = 0;
  for (int round = 0; round < 2000 && unchanged < 40; ++round) {
    rig.client.loop_wake.signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t pending = rig.host.pending();
    unchanged = pending == last ? unchanged + 1 : 0;
    last = pending;
  }
  ASSERT_GT(last, 0u) << "the connection took every packet";
  for (std::uint16_t i = 1; i < 20; ++i) rig.host.queuePacket(flowPacket(100, 7000, i));
  slow.pauseReading(false);
  ASSERT_TRUE(fast.waitFor([](const BlockServer& s) { return s.framesLocked() == 20; }));
  ASSERT_TRUE(LoopRig::eventually([&] {
    rig.client.loop_wake.signal();
    return rig.host.pending() == 0;
  }));
  // Where the backlog drains slowly (a loaded machine), the rule against a
  // standing queue may drop some of it: every packet either arrives, in
  // order, or is counted as dropped.
  std::size_t arrived = 0;
  for (int quiet = 0, i = 0; quiet < 10 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = slow.frames().size();
    quiet = now == arrived ? quiet + 1 : 0;
    arrived = now;
  }
  rig.stop();
  std::uint64_t dropped = 0;
  for (const std::string& line : log.texts()) {
    (void)std::sscanf(line.c_str(), "Dropped %" SCNu64 " packets that would have waited", &dropped);
  }
  std::vector<std::vector<std::uint8_t>> heavy = slow.frames();
  EXPECT_EQ(heavy.size() + dropped, kHeavy);
  int previous = -1;
  for (const std::vector<std::uint8_t>& frame : heavy) {
    ASSERT_EQ(portOfFrame(frame), 6000);
    ASSERT_GT(static_cast<int>(numberOfFrame(frame)), previous) << "packet out of order";
    previous = numberOfFrame(frame);
  }
  for (const std::vector<std::uint8_t>& frame : fast.frames()) EXPECT_EQ(portOfFrame(frame), 7000);
}

// A connection that takes nothing for long (a peer that stopped reading, a
// link in its retransmission time-out) holds up its own flows, not the
// others: once a frame has waited for it too long, the loop reads the
// adapter again and drops what of its flows no buffer can keep, in order.
TEST(DataLoop, AConnectionThatStaysParkedHoldsUpOnlyItsOwnFlows) {
  LogCapture log;
  BlockServer slow;
  BlockServer fast;
  LoopRig rig;
  ASSERT_NO_FATAL_FAILURE(startTwoFlowsAndPauseTheFirst(rig, slow, fast));
  constexpr std::uint16_t kHeavy = 4000;
  for (std::uint16_t i = 1; i < kHeavy; ++i) rig.host.queuePacket(flowPacket(1400, 6000, i));
  for (std::uint16_t i = 1; i < 20; ++i) rig.host.queuePacket(flowPacket(100, 7000, i));
  // The other flow gets through while the first connection still takes nothing.
  EXPECT_TRUE(fast.waitFor([](const BlockServer& s) { return s.framesLocked() == 20; }))
      << "the other flow waited for the parked connection";
  slow.pauseReading(false);
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.pending() == 0; }));
  std::uint64_t before = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t now = slow.bytesReceived();
    if (now == before && now > 0) break;
    before = now;
  }
  std::vector<std::vector<std::uint8_t>> heavy = slow.frames();
  ASSERT_GT(heavy.size(), 1u);
  for (std::size_t i = 1; i < heavy.size(); ++i) {
    ASSERT_EQ(portOfFrame(heavy[i]), 6000);
    ASSERT_GT(numberOfFrame(heavy[i]), numberOfFrame(heavy[i - 1])) << "packet out of order";
  }
  std::vector<std::vector<std::uint8_t>> other = fast.frames();
  ASSERT_EQ(other.size(), 20u);
  for (std::uint16_t i = 0; i < 20; ++i) EXPECT_EQ(numberOfFrame(other[i]), i);
}

// A queue that stands in the connection's socket (a slow link behind it)
// loses packets of the flow that fills it, once the oldest byte waited
// too long for long enough; a burst of a flow that had nothing waiting
// arrives whole.
TEST(DataLoop, AStandingQueueLosesPacketsButABurstOfAQuietFlowArrivesWhole) {
  LogCapture log;
  BlockServer server;
  server.limitReading(2 * 1024 * 1024);
  LoopRig rig;
  rig.useSingle(server);
  rig.start();
  constexpr std::uint16_t kBulk = 2500;
  for (std::uint16_t i = 0; i < kBulk; ++i) rig.host.queuePacket(flowPacket(1400, 8000, i));
  // Well into the bulk flow, when its queue has stood for a while.
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.framesLocked() >= 600; }));
  constexpr std::uint16_t kBurst = 64;
  for (std::uint16_t i = 0; i < kBurst; ++i) rig.host.queuePacket(flowPacket(1400, 9000, i));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.pending() == 0; }));
  auto burstArrived = [](const BlockServer& s) {
    return s.framesLocked() > 0;  // looked at below, once the queue drained
  };
  ASSERT_TRUE(server.waitFor(burstArrived));
  // Everything the loop took has gone once the server stops receiving more.
  std::uint64_t before = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t now = server.bytesReceived();
    if (now == before) break;
    before = now;
  }
  std::size_t bulk = 0;
  std::vector<std::uint16_t> burst;
  for (const std::vector<std::uint8_t>& frame : server.frames()) {
    if (portOfFrame(frame) == 8000) ++bulk;
    if (portOfFrame(frame) == 9000) burst.push_back(numberOfFrame(frame));
  }
  std::vector<std::uint16_t> every(kBurst);
  for (std::uint16_t i = 0; i < kBurst; ++i) every[i] = i;
  EXPECT_EQ(burst, every) << "the burst lost packets";
  EXPECT_LT(bulk, kBulk) << "the standing queue lost nothing";
  EXPECT_GT(bulk, kBulk / 2);
  rig.stop();
  EXPECT_TRUE(hasLineStarting(log, "Dropped ")) << "the loop's count of what it dropped";
}

// While the session has the fast path (here still probing a server that
// never answers), the SYN and SYN-ACK of a connection through the tunnel
// announce an MSS whose segments fit one datagram, both ways; without it
// they pass as they are.
struct SynCase {
  const char* name;
  bool fast_path;
  std::uint16_t mss_out;  // the SYN the host sent, as the server got it
  std::uint16_t mss_in;   // the SYN-ACK the server sent, as the adapter got it
};
void PrintTo(const SynCase& c, std::ostream* out) { *out << c.name; }

class DataLoopSyn : public ::testing::TestWithParam<SynCase> {};

TEST_P(DataLoopSyn, AnnouncesAnMssThatFitsOneDatagram) {
  const SynCase& c = GetParam();
  LogCapture log;
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  platform::UniqueSocket silent;
  if (c.fast_path) {
    UdpAccel& accel = *rig.client.udp_accel;
    auto socket = platform::createDatagramSocketV4();
    auto peer = platform::createDatagramSocketV4();
    ASSERT_TRUE(socket && peer);
    accel.socket = std::move(socket.value());
    silent = std::move(peer.value());
    ASSERT_TRUE(platform::bindAnyV4(accel.socket.get(), 0));
    ASSERT_TRUE(platform::bindAnyV4(silent.get(), 0));
    accel.server_addr = *platform::parseIpLiteral("127.0.0.1", platform::boundPort(silent.get()).value());
    accel.server_addr_set = accel.socket_open = accel.live = true;
    accel.use_encryption = true;
    accel.state = UdpAccelState::probing;
  }
  rig.start();
  rig.host.queuePacket(tcpSegment(0x02, 1460));
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  const std::vector<std::uint8_t> sent = server.frames()[0];
  const std::vector<std::uint8_t> syn(sent.begin() + 14, sent.end());
  EXPECT_EQ(mssOfSegment(syn), c.mss_out);
  EXPECT_TRUE(tcpChecksumHolds(syn));
  server.send(testing::blockMessage({ethernetFrame(0x0800, tcpSegment(0x12, 1460))}));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() == 1; }));
  const std::vector<std::uint8_t> answer = rig.host.written()[0];
  EXPECT_EQ(mssOfSegment(answer), c.mss_in);
  EXPECT_TRUE(tcpChecksumHolds(answer));
}

INSTANTIATE_TEST_SUITE_P(Table, DataLoopSyn,
                         ::testing::Values(SynCase{"with_the_fast_path", true, 1365, 1365},
                                           SynCase{"without", false, 1460, 1460}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataLoop, HalfConnectionWidensThePrimaryAndReceivesOnEveryReceiver) {
  LogCapture log;
  BlockServer up_server;
  BlockServer down_server;
  LoopRig rig;
  rig.addPooled(up_server, ConnectionDirection::client_to_server, true);
  rig.addPooled(down_server, ConnectionDirection::server_to_client, false);
  rig.client.connection_manager->half_connection = true;
  rig.start();
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.arpDuties() > 0; }));
  // The widening is the loop's; the virtual host ends it after DHCP.
  down_server.send(testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(64, 5))}));
  up_server.send(testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(64, 6))}));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() == 2; }));
  rig.host.queuePacket(ipv4Packet(64, 7));
  ASSERT_TRUE(up_server.waitFor([](const BlockServer& s) { return s.framesLocked() == 1; }));
  EXPECT_EQ(down_server.frames().size(), 0u) << "a receive-only connection never sends";
  rig.stop();
  EXPECT_TRUE(rig.client.connection_manager->primary_widened);
  EXPECT_EQ(rig.client.connection_manager->slots[0].direction, ConnectionDirection::bidirectional);
  EXPECT_EQ(rig.client.connection_manager->slots[0].assigned_direction, ConnectionDirection::client_to_server);
}

// A single-connection loop on a test clock behind a server that reads
// nothing, so the loop's writes back up until they park.
struct ParkedSession {
  explicit ParkedSession(std::uint32_t keepalive_ms = 60000) {
    server.pauseReading(true);
    rig.useClock(clock);
    rig.client.config.keepalive_interval = keepalive_ms;
    rig.useSingle(server);
    rig.start();
  }
  ~ParkedSession() {
    server.pauseReading(false);
    rig.stop();
  }
  BlockServer server;
  ManualClock clock{1000000};
  LoopRig rig;
};

TEST(DataLoop, OutputThatCannotMoveForThirtySecondsIsAStall) {
  LogCapture log;
  ParkedSession parked;
  LoopRig& rig = parked.rig;
  const auto warned = [&] { return hasLine(log, "STALLED: needs_pollout=true for 1000 iterations — possible deadlock"); };
  // A socket whose peer reads nothing can still take bytes long after it
  // stopped: the peer's kernel makes room in its receive queue and says so
  // at the sender's next window probe, seconds later by the real clock.
  // Output that moved is no stall, and it is timed again from there: a try
  // whose loop took packets from the adapter again is made again.
  std::uint64_t after_warning = 0;
  bool ended = false;
  for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
    log.clear();
    // A loop slowed down by the machine can look parked while its write
    // still moves; it then empties the adapter's queue without filling the
    // socket, and nothing ever stalls. So the queue is topped up and the
    // output seen parked again before each ten seconds: ten seconds after
    // the last progress the warning is due.
    std::size_t queued = 0;
    for (int round = 0; round < 5 && !warned(); ++round) {
      ASSERT_TRUE(rig.parkOutput()) << "the loop kept reading the adapter";
      // The loop takes from the adapter again only once its output moved.
      queued = rig.host.pending();
      rig.advance(10000);
      for (int i = 0; i < 400 && !warned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(warned());
    EXPECT_FALSE(rig.hasFinished());
    // The warning's pass ended an interval with traffic (the packets sent
    // before the write parked): its DIAG line counts the stalled passes so far.
    ASSERT_TRUE(LoopRig::eventually([&] { return hasLineStarting(log, "DIAG "); }));
    ASSERT_TRUE(rig.settle());
    after_warning = rig.host.arpDuties();
    rig.advance(20000);
    ASSERT_TRUE(LoopRig::eventually([&] { return rig.hasFinished() || rig.host.pending() < queued; }))
        << "the loop neither ended nor moved its output";
    ended = rig.hasFinished();
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(rig.waitEnded());
  EXPECT_TRUE(rig.result) << "a stall ends the loop as a stop request";
  EXPECT_TRUE(rig.client.stop_requested.isSet());
  // The count starts again at every interval end: the last line counts the
  // passes since the warning's, the last one included (it ran no ARP duties).
  const std::uint64_t passes = rig.host.arpDuties() - after_warning + 1;
  EXPECT_TRUE(hasLine(log, "STALLED: needs_pollout=true for " + std::to_string(passes) +
                               " iterations — deadlock confirmed, initiating disconnect"))
      << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(hasLine(log, "Data channel loop ended"));
  EXPECT_EQ(rig.client.session_end_reason, "Nothing could be sent to the server for 30 s");
}

// A keep-alive written while the connection's write is parked is taken as
// written and discarded, as any write then is: no failure to report.
TEST(DataLoop, AKeepAliveOnAParkedConnectionIsWrittenAndDiscarded) {
  LogCapture log;
  ParkedSession parked(1000);
  LoopRig& rig = parked.rig;
  ASSERT_TRUE(rig.parkOutput());
  for (int period = 0; period < 3; ++period) {
    std::uint64_t passes = rig.host.arpDuties();
    rig.advance(1000);
    ASSERT_TRUE(rig.passesAfter(passes, 1));
  }
  EXPECT_FALSE(hasLineStarting(log, "Failed to send keepalive")) << ::testing::PrintToString(log.texts());
  EXPECT_FALSE(rig.hasFinished());
}

// A drain that brought only keep-alives still read from the tunnel: the
// pass made progress, so parked output behind a server that talks is no
// stall.
TEST(DataLoop, ADrainOfKeepAlivesIsProgressWhileOutputIsParked) {
  LogCapture log;
  ParkedSession parked;
  LoopRig& rig = parked.rig;
  ASSERT_TRUE(rig.parkOutput());
  ASSERT_TRUE(rig.settle());
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t before = rig.host.arpDuties();
    parked.server.send(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1, 7});
    ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.arpDuties() > before; }));
    ASSERT_TRUE(rig.settle());
    std::uint64_t passes = rig.host.arpDuties();
    // Three rounds of four seconds: without the keep-alives the output
    // would stand for twelve, and one keep-alive that a loaded machine lets
    // the loop read only after the clock moved still leaves less than ten.
    rig.advance(4000);
    ASSERT_TRUE(rig.passesAfter(passes, 1));
  }
  EXPECT_FALSE(hasLineStarting(log, "STALLED: ")) << ::testing::PrintToString(log.texts());
}

// Idle, the loop sleeps until its next timer, here a minute away: it makes
// no pass while the session is quiet, and a stop request ends the sleep at
// once.
TEST(DataLoop, AnIdleLoopSleepsUntilItsNextTimerAndAStopEndsTheSleep) {
  LogCapture log;
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.start();
  ASSERT_TRUE(rig.settle());  // the start's passes
  const std::uint64_t before = rig.host.arpDuties();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.host.arpDuties(), before) << "an idle loop woke without a timer";
  rig.client.requestStop();
  ASSERT_TRUE(rig.waitEnded());
  EXPECT_TRUE(rig.result);
}

// A timer that fired is due again only a period later: the keep-alive sent,
// the loop sleeps on instead of passing again and again.
TEST(DataLoop, ATimerThatFiredLetsTheLoopSleepAgain) {
  LogCapture log;
  BlockServer server;
  ManualClock clock(1000000);
  LoopRig rig;
  rig.useClock(clock);
  rig.useSingle(server);
  rig.start();
  ASSERT_TRUE(rig.settle());
  rig.advance(60000);  // the keep-alive period; the server's silence is still allowed
  ASSERT_TRUE(server.waitFor([](const BlockServer& s) { return s.keepAlivesLocked() == 1; }));
  ASSERT_TRUE(rig.settle());
  const std::uint64_t before = rig.host.arpDuties();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.host.arpDuties(), before) << "the fired timer kept the loop awake";
  EXPECT_EQ(server.keepAlives(), 1u);
}

// An adapter whose descriptor reports an error (its interface deleted) is
// gone for the session: the host is told once and the loop ends as after a
// stop, rather than waking at once, or every millisecond, for the rest of
// the session while traffic leaves outside the tunnel.
TEST(DataLoop, AnAdapterDescriptorThatFailsEndsTheSession) {
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.start();
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.arpDuties() > 0; }));
  rig.host.hangUpDescriptor();
  ASSERT_TRUE(rig.waitEnded());
  EXPECT_TRUE(rig.result);
  EXPECT_EQ(rig.host.adapterFailures(), 1);
}

// The host's watch wakes the idle loop, which has the host look at what
// the session set up; the host's verdict that it cannot be kept ends the
// session. Between changes the loop sleeps.
TEST(DataLoop, TheHostsWatchWakesTheLoopAndItsVerdictEndsTheSession) {
  BlockServer server;
  LoopRig rig;
  rig.useSingle(server);
  rig.start();
  ASSERT_TRUE(rig.settle());
  const std::uint64_t before = rig.host.supervisions();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(rig.host.supervisions() - before, 3u) << "the idle loop kept waking";
  rig.host.signalHostChange();
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.toldSupervisions() == 1; }));
  ASSERT_TRUE(rig.settle());
  EXPECT_FALSE(rig.hasFinished());
  rig.host.failSupervision(EngineError::AdapterNotOpen);
  rig.host.signalHostChange();
  ASSERT_TRUE(rig.waitEnded());
  EXPECT_TRUE(rig.result);
  EXPECT_EQ(rig.host.toldSupervisions(), 2u);
  EXPECT_EQ(rig.host.adapterFailures(), 0);
}

TEST(PollWait, RunsToTheTimerAndNeverBelowZero) {
  struct Case {
    const char* name;
    std::int64_t now, due, wait;
  };
  for (Case c : {Case{"due_long_ago", 5000, 10, 0}, Case{"due_now", 5000, 5000, 0}, Case{"one_ahead", 5000, 5001, 1},
                 Case{"a_minute_ahead", 5000, 65000, 60000},
                 Case{"beyond_what_poll_takes", 0, std::int64_t{1} << 40, INT32_MAX},
                 Case{"no_timer_from_a_negative_clock", -5000, INT64_MAX, INT32_MAX},
                 Case{"past_from_a_negative_clock", -5000, INT64_MIN, 0}}) {
    EXPECT_EQ(pollWaitMs(c.now, c.due), c.wait) << c.name;
  }
}

// ---------------------------------------------------------------- DIAG

TEST(DiagLine, GoldenText) {
  DiagStats d;
  d.dl_bytes = 1250000;
  d.dl_pkts = 900;
  d.ul_bytes = 50000;
  d.ul_pkts = 40;
  d.drain_sum = 1;
  d.drain_max = 1;
  d.drain_caps = 0;
  d.ssl_pend_max = 16384;
  d.buf_avail_max = 4096;
  d.tcp_drop = 2;
  d.iters = 3;
  d.iter_us_sum = 100;
  d.iter_us_max = 70;
  d.slow_10ms = 1;
  d.poll_us_max = 1001;
  d.write_blocked = 5;
  EXPECT_EQ(formatDiagLine(d, 7, 0),
            "DIAG dl=10.0Mbps(900p) ul=0.4Mbps(40p) drain[avg=0.33 max=1 caps=0] ssl_pend_max=16384B "
            "buf_avail_max=4096B nread_max=0B nwrite_max=0B tcp_drop=2p fda_drop=0p tun_eagain=7p iters=3 "
            "iter_us[avg=33 max=70] slow[10ms=1 50ms=0 100ms=0] poll_us[max=1001] sendq[max=0 avg=0] "
            "write_blocked=5 stalled=0");
  d.tun_reads = 40;
  d.tun_bytes = 48000;
  d.tun_attempts = 41;
  d.eth_pkts = 40;
  d.eth_bytes = 48560;
  d.tls_calls = 3;
  d.tls_bytes = 48560;
  d.pkts_small = 1;
  d.pkts_large = 39;
  EXPECT_EQ(formatDiagTxLine(d),
            "DIAG-TX tun[reads=40 bytes=48000B attempts=41] eth[pkts=40 bytes=48560B] tls[calls=3 bytes=48560B] "
            "pkts[small=1 large=39] sendq[max=0B avg=0B] write_blocked=5");
}

TEST(DiagLine, TxLineOnlyWhenDownloadBusyAndUploadQuiet) {
  struct Case {
    const char* name;
    std::uint64_t dl, ul;
    bool due;
  };
  for (Case c : {Case{"busy_down_quiet_up", 187500, 50000, true}, Case{"down_exactly_one", 125000, 0, false},
                 Case{"up_exactly_half", 187500, 62500, false}, Case{"idle", 0, 0, false}}) {
    DiagStats d;
    d.dl_bytes = c.dl;
    d.ul_bytes = c.ul;
    EXPECT_EQ(diagTxLineDue(d), c.due) << c.name;
  }
}

TEST(DiagLine, SlowIterationThresholds) {
  struct Case {
    std::uint64_t us;
    std::uint32_t s10, s50, s100;
  };
  for (Case c : {Case{9999, 0, 0, 0}, Case{10000, 1, 0, 0}, Case{50000, 1, 1, 0}, Case{99999, 1, 1, 0},
                 Case{100000, 1, 1, 1}}) {
    DiagStats d;
    d.noteIteration(c.us);
    EXPECT_EQ(d.slow_10ms, c.s10) << c.us;
    EXPECT_EQ(d.slow_50ms, c.s50) << c.us;
    EXPECT_EQ(d.slow_100ms, c.s100) << c.us;
  }
}

TEST(DataLoop, DiagLineAfterAnIntervalWithTrafficAndNoneWhenIdle) {
  LogCapture log;
  BlockServer server;
  ManualClock clock(1000000);
  LoopRig rig;
  rig.useClock(clock);
  rig.client.ring_drops.store(3);
  rig.useSingle(server);
  rig.start();
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.arpDuties() > 1; }));
  rig.advance(1000);
  std::uint64_t passes = rig.host.arpDuties();
  ASSERT_TRUE(rig.passesAfter(passes, 1));
  EXPECT_FALSE(hasLineStarting(log, "DIAG ")) << "an idle interval logs nothing";
  EXPECT_EQ(rig.client.ring_drops.load(), 3u) << "kept until a line is logged";
  server.send(testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(1000, 1))}));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() == 1; }));
  rig.advance(1000);
  ASSERT_TRUE(LoopRig::eventually([&] { return hasLineStarting(log, "DIAG dl=0.0Mbps(1p) ul=0.0Mbps(0p)"); }));
  EXPECT_TRUE(hasLineStarting(log, "DIAG dl=0.0Mbps(1p) ul=0.0Mbps(0p) drain["));
  bool eagain = false;
  for (const auto& t : log.texts()) eagain = eagain || t.find(" tun_eagain=3p ") != std::string::npos;
  EXPECT_TRUE(eagain);
  EXPECT_EQ(rig.client.ring_drops.load(), 0u);
}

// The loop sleeps through intervals without traffic; the first traffic
// after such a sleep opens a fresh interval instead of closing the idle one
// at once.
TEST(DataLoop, TrafficAfterALongSleepStartsAFreshDiagInterval) {
  LogCapture log;
  BlockServer server;
  ManualClock clock(1000000);
  LoopRig rig;
  rig.useClock(clock);
  rig.useSingle(server);
  rig.start();
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.arpDuties() > 1; }));
  clock.advance(5000);  // while the loop sleeps: none of its timers falls due
  server.send(testing::blockMessage({ethernetFrame(0x0800, ipv4Packet(1000, 1))}));
  ASSERT_TRUE(LoopRig::eventually([&] { return rig.host.written().size() == 1; }));
  ASSERT_TRUE(rig.passesAfter(rig.host.arpDuties(), 1));
  EXPECT_FALSE(hasLineStarting(log, "DIAG ")) << "the interval began with the traffic";
  rig.advance(1000);
  EXPECT_TRUE(LoopRig::eventually([&] { return hasLineStarting(log, "DIAG dl=0.0Mbps(1p) ul=0.0Mbps(0p)"); }));
}

}  // namespace
}  // namespace varnel

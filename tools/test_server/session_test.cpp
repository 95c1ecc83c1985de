// Sessions through the running server: the block stream, the gateway's
// services over it, frames between sessions, keep-alives and additional
// connections with their directions.
#include <gtest/gtest.h>

#include "test_client.h"
#include "test_frames.h"
#include "test_server_fixture.h"

namespace varnel::testserver {
namespace {

using namespace frames;
using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;


// Every server in these tests knows the same two users; `extra` goes straight to the server's
// command line, so a test sets compression, the keep-alive interval or the connection limit there.
TestServerConfig config(std::vector<std::string> extra = {}) {
  TestServerConfig c;
  c.users = {{"alice", "wonder"}, {"bob", "builder"}};
  c.extra_args = std::move(extra);
  return c;
}

// Held by value or through unique_ptr so the TestClient, whose connection carries the session,
// lives as long as its key and welcome.
struct LoggedIn {
  TestClient client;
  std::vector<std::uint8_t> session_key;
  Pack welcome;
};

// Logs in with the hashed password; the welcome and the key stay with it.
void login(LoggedIn& s, const TestServer& server, std::string_view user, std::string_view password,
           std::uint32_t max_connection = 1, bool half = false) {
  // ASSERTs here only leave this function, so callers go on with a half-filled LoggedIn; the later
  // steps then fail on their own.
  ASSERT_TRUE(s.client.connect(server.port()).ok());
  auto hello = s.client.hello();
  ASSERT_TRUE(hello.ok());
  Pack p = TestClient::loginPack("VPN", user, 1);
  (void)p.addData("secure_password", computeSecurePassword(hashPassword(password, user), hello->random));
  (void)p.addInt("max_connection", max_connection);
  (void)p.addInt("half_connection", half ? 1 : 0);
  auto welcome = s.client.exchange(p);
  ASSERT_TRUE(welcome.ok());
  // The key is kept because additional connections join the session by presenting it.
  auto key = welcome->firstBytes("session_key", PackValueType::Data);
  ASSERT_TRUE(key.has_value());
  s.session_key.assign(key->begin(), key->end());
  s.welcome = std::move(*welcome);
  // Block framing starts compressed only when the welcome says so, whatever the login asked for.
  s.client.startBlocks(s.welcome.firstInt("use_compress").value_or(0) != 0);
}

// Ethernet type IPv4 at offset 12, protocol UDP (17) at 23, source port 67 (DHCP server) in its
// low byte at 35, and longer than 282 bytes, which is 14 + 20 + 8 of headers plus the 236-byte
// fixed DHCP part and its 4-byte cookie.
bool isDhcpReply(std::span<const std::uint8_t> f) { return f.size() > 282 && f[12] == 0x08 && f[23] == 17 && f[35] == 67; }

// DISCOVER, OFFER, REQUEST, ACK through the tunnel; the acknowledged address.
std::uint32_t leaseThroughTunnel(TestClient& client, const MacAddress& mac) {
  EXPECT_TRUE(client.sendFrame(discover(mac)).ok());
  auto offer = client.receiveFrame(5000, isDhcpReply);
  // A lost reply yields 0, which the tests treat as "no lease".
  if (!offer) return 0;
  DhcpReply o = readDhcp(*offer);
  EXPECT_EQ(o.type, 2);
  EXPECT_TRUE(client.sendFrame(request(mac, o.yiaddr, o.server)).ok());
  auto ack = client.receiveFrame(5000, isDhcpReply);
  if (!ack) return 0;
  DhcpReply a = readDhcp(*ack);
  EXPECT_EQ(a.type, 5);
  return a.yiaddr;
}

// Run twice so the same exchange is checked with block compression off and on.
TEST(Session, DhcpArpAndPingOfTheGatewayThroughTheTunnel) {
  for (const char* compression : {"off", "on"}) {
    TestServer server(config({"--compression", compression}));
    ASSERT_TRUE(server.start()) << server.error();
    LoggedIn s;
    login(s, server, "alice", "wonder");
    EXPECT_EQ(s.welcome.firstInt("use_compress"), std::string(compression) == "on" ? 1u : 0u);
    const MacAddress mac = {0x02, 1, 2, 3, 4, 5};
    const std::uint32_t address = leaseThroughTunnel(s.client, mac);
    EXPECT_EQ(address, ip(10, 77, 0, 10)) << compression;
    ASSERT_TRUE(s.client.sendFrame(arpRequest(mac, address, ip(10, 77, 0, 1))).ok());
    // An ARP frame (type 0x0806 at offset 12); the sender's hardware address starts at 22, just
    // after the 8 fixed bytes of the ARP header.
    auto arp = s.client.receiveFrame(5000, [](auto f) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06; });
    ASSERT_TRUE(arp) << compression;
    EXPECT_TRUE(std::equal(kGatewayMac.begin(), kGatewayMac.end(), arp->begin() + 22));
    ASSERT_TRUE(s.client.sendFrame(ping(mac, kGatewayMac, address, ip(10, 77, 0, 1))).ok());
    // IP protocol 1 (ICMP) at offset 23 and ICMP type 0 (echo reply) at 34.
    auto echo = s.client.receiveFrame(5000, [](auto f) { return f.size() >= 35 && f[23] == 1 && f[34] == 0; });
    EXPECT_TRUE(echo) << compression;
  }
}

TEST(Session, TwoSessionsReachEachOtherThroughTheGateway) {
  TestServer server(config());
  ASSERT_TRUE(server.start()) << server.error();
  LoggedIn a, b;
  login(a, server, "alice", "wonder");
  login(b, server, "bob", "builder");
  const MacAddress mac_a = {0x02, 0xA, 0xA, 0xA, 0xA, 0xA}, mac_b = {0x02, 0xB, 0xB, 0xB, 0xB, 0xB};
  const std::uint32_t ip_a = leaseThroughTunnel(a.client, mac_a);
  const std::uint32_t ip_b = leaseThroughTunnel(b.client, mac_b);
  ASSERT_NE(ip_a, ip_b);
  // As the engine sends it: to the gateway's MAC address.
  ASSERT_TRUE(a.client.sendFrame(ping(mac_a, kGatewayMac, ip_a, ip_b)).ok());
  // The IPv4 source address sits at offset 26, so the predicate picks a's ping out of anything
  // else b receives.
  auto got = b.client.receiveFrame(5000, [&](auto f) { return f.size() >= 35 && f[23] == 1 && u32({f.begin(), f.end()}, 26) == ip_a; });
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::equal(mac_b.begin(), mac_b.end(), got->begin()));
  // And straight to the other's MAC address, switched by the hub.
  ASSERT_TRUE(b.client.sendFrame(ping(mac_b, mac_a, ip_b, ip_a)).ok());
  EXPECT_TRUE(a.client.receiveFrame(5000, [&](auto f) { return f.size() >= 35 && f[23] == 1 && u32({f.begin(), f.end()}, 26) == ip_b; }));
}

TEST(Session, KeepAlivesFlowBothWays) {
  TestServer server(config({"--keepalive-ms", "50"}));
  ASSERT_TRUE(server.start()) << server.error();
  LoggedIn s;
  login(s, server, "alice", "wonder");
  (void)s.client.receiveFrame(400);
  EXPECT_GE(s.client.codec().keepalives_received, 2u);
  ASSERT_TRUE(s.client.sendKeepAlive().ok());
  ASSERT_TRUE(s.client.sendKeepAlive().ok());
  (void)s.client.receiveFrame(100);
  s.client.tls().close();
  // The server counts keep-alives per connection and reports them when the connection ends.
  EXPECT_TRUE(server.waitForEvent("connection_ended", {"keepalives_in=2"}));
  EXPECT_TRUE(server.waitForEvent("session_ended"));
}

TEST(Session, AdditionalConnectionsJoinWithBalancedDirections) {
  TestServer server(config({"--max-connections", "4"}));
  ASSERT_TRUE(server.start()) << server.error();
  LoggedIn s;
  // The client asks for 8 connections; the welcome must answer with the server's cap of 4.
  login(s, server, "alice", "wonder", 8, true);
  EXPECT_EQ(s.welcome.firstInt("max_connection"), 4u);
  EXPECT_EQ(s.welcome.firstInt("half_connection"), 1u);
  std::vector<std::unique_ptr<TestClient>> extra;
  std::vector<std::uint32_t> directions;
  // Four attempts against a cap of four: the primary already holds one place, so the fourth must
  // be refused.
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<TestClient>();
    ASSERT_TRUE(c->connect(server.port()).ok());
    ASSERT_TRUE(c->hello().ok());
    auto answer = c->additionalConnect(s.session_key);
    ASSERT_TRUE(answer.ok());
    if (answer->firstInt("error").value_or(0) != 0) {
      EXPECT_EQ(i, 3) << "only three join a session of four";
      EXPECT_EQ(answer->firstInt("error"), 12u);
      break;
    }
    directions.push_back(answer->firstInt("direction").value_or(99));
    c->startBlocks(false);
    extra.push_back(std::move(c));
  }
  // Directions alternate as the server assigns them: kServerToClient, kClientToServer,
  // kServerToClient.
  EXPECT_EQ(directions, (std::vector<std::uint32_t>{1, 2, 1}));
  // Server-to-client traffic goes over a connection of direction 1.
  ASSERT_TRUE(s.client.sendFrame(discover({0x02, 9, 9, 9, 9, 9})).ok());
  // The DHCP reply's flow picks one of the two direction-1 connections, and which one is not
  // known, so both are watched; `||` only waits on extra[2] after extra[0] times out.
  EXPECT_TRUE(extra[0]->receiveFrame(5000, isDhcpReply) || extra[2]->receiveFrame(5000, isDhcpReply));
  // A key no session has is refused.
  TestClient stranger;
  ASSERT_TRUE(stranger.connect(server.port()).ok());
  ASSERT_TRUE(stranger.hello().ok());
  std::vector<std::uint8_t> wrong(20, 0x5A);
  auto answer = stranger.additionalConnect(wrong);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->firstInt("error"), 13u);
  // A connection that ends gives its place back: a new one may join.
  ASSERT_TRUE(server.eventsNamed("connection_ended").empty());
  // extra[2] held direction 1, so its released place is the one the next join receives.
  extra[2]->tls().close();
  ASSERT_TRUE(server.waitForEvent("connection_ended"));
  TestClient again;
  ASSERT_TRUE(again.connect(server.port()).ok());
  ASSERT_TRUE(again.hello().ok());
  auto rejoined = again.additionalConnect(s.session_key);
  ASSERT_TRUE(rejoined.ok());
  EXPECT_EQ(rejoined->firstInt("error").value_or(0), 0u);
  EXPECT_EQ(rejoined->firstInt("direction"), 1u);
  // The session ends with its primary connection; the others are closed.
  s.client.tls().close();
  // extra[1] has direction 2; its stream still ends, as closeAll shuts every connection of the
  // session.
  EXPECT_TRUE(extra[1]->streamEndsWithin(5000));
}

TEST(Session, RejectedBlocksAreSkippedAndTheStreamGoesOn) {
  TestServer server(config());
  ASSERT_TRUE(server.start()) << server.error();
  LoggedIn s;
  login(s, server, "alice", "wonder");
  // One message of one block announcing 3029 bytes: over the largest block.
  std::vector<std::uint8_t> hostile = {0, 0, 0, 1, 0, 0, 0x0B, 0xD5};
  hostile.resize(8 + 3029, 0x41);
  ASSERT_TRUE(writeFully(s.client.codec(), hostile).ok());
  // A lease still succeeding proves the server skipped the oversized block and kept reading the
  // same stream.
  EXPECT_NE(leaseThroughTunnel(s.client, {0x02, 5, 5, 5, 5, 5}), 0u);
  EXPECT_TRUE(server.waitForEvent("stream_rejected", {"error=PacketTooLarge"}));
}

TEST(Session, ManySessionsAtOnce) {
  TestServer server(config());
  ASSERT_TRUE(server.start()) << server.error();
  constexpr int kSessions = 24;
  std::vector<std::unique_ptr<LoggedIn>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<LoggedIn>());
    // Sessions alternate between the two users, so both accounts hold many sessions at once.
    login(*sessions.back(), server, i % 2 ? "alice" : "bob", i % 2 ? "wonder" : "builder");
  }
  for (int i = 0; i < kSessions; ++i) {
    // The last byte of each MAC is the session's index, so all 24 leases are for distinct clients.
    const MacAddress mac = {0x02, 0x42, 0, 0, 0, static_cast<std::uint8_t>(i)};
    EXPECT_NE(leaseThroughTunnel(sessions[i]->client, mac), 0u) << i;
  }
  EXPECT_TRUE(server.waitForEventCount("login_accepted", kSessions));
}

}  // namespace
}  // namespace varnel::testserver

// Every scripted misbehaviour, seen from the client's side.
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

#include "test_client.h"
#include "test_frames.h"
#include "test_server_fixture.h"

namespace varnel::testserver {
namespace {

using namespace frames;
using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

TestServerConfig config(std::vector<std::string> extra) {
  // Every server in these tests has the user alice with password wonder, plus the given switches.
  TestServerConfig c;
  c.users = {{"alice", "wonder"}};
  c.extra_args = std::move(extra);
  return c;
}

std::string outcome(EngineError e) { return std::string(errorName(e)); }

// The hello as the client gets it: "ok" or the error.
std::string helloOutcome(const TestServer& server) {
  // Returns "no connection" if connecting fails, before any hello is tried.
  TestClient client;
  if (!client.connect(server.port()).ok()) return "no connection";
  auto hello = client.hello();
  return hello.ok() ? "ok" : outcome(hello.error());
}

// The login answer: "key", "error=N", "no key" or the exchange's error.
std::string loginOutcome(const TestServer& server) {
  // An error field in the answer is reported before the session key is looked at, so a refusal
  // reads as error=N.
  TestClient client;
  if (!client.connect(server.port()).ok()) return "no connection";
  auto hello = client.hello();
  if (!hello.ok()) return "hello " + outcome(hello.error());
  auto answer = client.passwordLogin("VPN", "alice", "wonder", *hello);
  if (!answer.ok()) return outcome(answer.error());
  if (auto error = answer->firstInt("error")) return "error=" + std::to_string(*error);
  return answer->firstBytes("session_key", PackValueType::Data) ? "key" : "no key";
}

TEST(Misbehaviour, HandshakeSteps) {
  // Each case names one --misbehave switch, which of the two outcome functions runs, and the text
  // it must return.
  struct Case {
    std::string switch_text;
    std::string (*run)(const TestServer&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"signature:close", helloOutcome, "EndOfStream"},
      {"signature:http_error", helloOutcome, "ServerError"},
      {"hello:close", helloOutcome, "EndOfStream"},
      {"hello:refuse=3", helloOutcome, "ServerError"},
      {"hello:no_random", helloOutcome, "InvalidHello"},
      {"hello:malformed", helloOutcome, "TooManyElements"},
      {"hello:oversized", helloOutcome, "ResponseTooLarge"},
      {"login:close", loginOutcome, "ConnectionFailed"},
      {"login:refuse=42", loginOutcome, "error=42"},
      {"login:no_session_key", loginOutcome, "no key"},
      {"login:malformed", loginOutcome, "TooManyElements"},
      {"login:http_error", loginOutcome, "ServerError"},
      {"login:oversized", loginOutcome, "ResponseTooLarge"},
  };
  // Each case gets its own server, destroyed at the end of its iteration.
  for (const auto& c : cases) {
    TestServer server(config({"--misbehave", c.switch_text}));
    ASSERT_TRUE(server.start()) << server.error();
    EXPECT_EQ(c.run(server), c.want) << c.switch_text;
    // Every switch must also show in the server's misbehave event.
    EXPECT_TRUE(server.waitForEvent("misbehave")) << c.switch_text;
  }
}

TEST(Misbehaviour, StallHoldsTheConnectionWithoutAnswering) {
  for (const char* step : {"hello:stall", "login:stall"}) {
    TestServer server(config({"--misbehave", step}));
    ASSERT_TRUE(server.start()) << server.error();
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()).ok());
    if (std::string(step) == "hello:stall") {
      // For hello:stall only the signature is uploaded: the server checks the hello switch in its
      // signature handler and holds the connection there instead of answering.
      ASSERT_TRUE(uploadSignature(client.tls().handshakeWriter(), "127.0.0.1", nullptr).ok());
    } else {
      auto hello = client.hello();
      ASSERT_TRUE(hello.ok());
      // The login pack is sent by hand so the test does not block waiting for an answer; authtype
      // 2 with the password field.
      Pack p = TestClient::loginPack("VPN", "alice", 2);
      (void)p.addStr("password", "wonder");
      auto body = p.serialize();
      ASSERT_TRUE(sendPackOverHttp(client.tls().handshakeWriter(), "127.0.0.1", *body).ok());
    }
    // No byte may arrive within 400 ms.
    EXPECT_TRUE(client.quietFor(400)) << step;
    EXPECT_TRUE(server.waitForEvent("misbehave", {"action=stall"})) << step;
    // The server's hold loop checks the stop flag every 200 ms and run shuts every socket on stop,
    // so the stalled connection ends too.
    EXPECT_EQ(server.stop(), 0) << "a stalled connection does not hold up the stop";
  }
}

TEST(Misbehaviour, ProbeAndAdditionalConnection) {
  // probe:http_error turns the probe answer into a 500; additional:refuse=5 refuses the additional
  // connection with code 5.
  TestServer server(config({"--misbehave", "probe:http_error", "--misbehave", "additional:refuse=5",
                            "--max-connections", "2"}));
  ASSERT_TRUE(server.start()) << server.error();
  {
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()).ok());
    // The path starts with the probe prefix, which makes the server treat this GET as a probe.
    auto parsed = client.probe("/api/VPN/dt20260101000000");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->status, 500);
  }
  TestClient primary;
  ASSERT_TRUE(primary.connect(server.port()).ok());
  auto hello = primary.hello();
  ASSERT_TRUE(hello.ok());
  auto welcome = primary.passwordLogin("VPN", "alice", "wonder", *hello, 2);
  ASSERT_TRUE(welcome.ok());
  auto key = welcome->firstBytes("session_key", PackValueType::Data);
  ASSERT_TRUE(key);
  // The key is copied out for the additional connection's request.
  std::vector<std::uint8_t> key_bytes(key->begin(), key->end());
  TestClient extra;
  ASSERT_TRUE(extra.connect(server.port()).ok());
  ASSERT_TRUE(extra.hello().ok());
  auto answer = extra.additionalConnect(key_bytes);
  ASSERT_TRUE(answer.ok());
  // The code comes from the switch, which the server checks after finding the session and before
  // reserving a direction.
  EXPECT_EQ(answer->firstInt("error"), 5u);
}

// A logged-in session of a server with `extra` switches.
struct Live {
  // A server with the given switches and a client logged in as alice; start returns false at the
  // first step that fails.
  TestServer server;
  TestClient client;
  explicit Live(std::vector<std::string> extra) : server(config(std::move(extra))) {}
  bool start() {
    if (!server.start() || !client.connect(server.port()).ok()) return false;
    auto hello = client.hello();
    if (!hello.ok()) return false;
    auto welcome = client.passwordLogin("VPN", "alice", "wonder", *hello);
    if (!welcome.ok()) return false;
    // From here the client speaks the block stream.
    client.startBlocks(false);
    return true;
  }
};

// Assuming a 20-byte IPv4 header: byte 23 is the IP protocol (17, UDP) and byte 35 the low byte of
// the UDP source port (67, the DHCP server port); more than 282 bytes means 14 Ethernet + 20 IP +
// 8 UDP + 240 of fixed DHCP header and cookie, plus at least one option byte.
bool isDhcpReply(std::span<const std::uint8_t> f) { return f.size() > 282 && f[23] == 17 && f[35] == 67; }

TEST(Misbehaviour, DroppedKeepAlives) {
  Live normal({"--keepalive-ms", "30"});
  Live dropping({"--keepalive-ms", "30", "--misbehave", "session:drop_keepalives"});
  // Two servers side by side, both with keep-alives every 30 ms, the second with the switch that
  // drops them.
  ASSERT_TRUE(normal.start() && dropping.start());
  // Every 30 ms a keep-alive; a loaded machine may take longer to send three,
  // so wait for them, and give the dropping server at least as long.
  const auto began = std::chrono::steady_clock::now();
  // Waits up to 10 s for the normal server's third keep-alive, reading 50 ms at a time.
  while (normal.client.codec().keepalives_received < 3 &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
    (void)normal.client.receiveFrame(50);
  }
  // The dropping client then reads for at least 300 ms, or as long as the normal one needed if
  // that was longer.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  (void)dropping.client.receiveFrame(std::max<int>(300, static_cast<int>(waited.count())));
  EXPECT_GE(normal.client.codec().keepalives_received, 3u);
  EXPECT_EQ(dropping.client.codec().keepalives_received, 0u);
  // Frames still flow without keep-alives.
  ASSERT_TRUE(dropping.client.sendFrame(discover({0x02, 1, 1, 1, 1, 1})).ok());
  EXPECT_TRUE(dropping.client.receiveFrame(5000, isDhcpReply));
}

TEST(Misbehaviour, ServerGoesSilentMidSession) {
  // go_silent=1: the server stops sending after one frame to the client.
  Live s({"--keepalive-ms", "30", "--misbehave", "session:go_silent=1"});
  ASSERT_TRUE(s.start()) << s.server.error();
  const MacAddress mac = {0x02, 7, 7, 7, 7, 7};
  ASSERT_TRUE(s.client.sendFrame(discover(mac)).ok());
  auto offer = s.client.receiveFrame(5000, isDhcpReply);
  ASSERT_TRUE(offer) << "the first frame is still delivered";
  DhcpReply o = readDhcp(*offer);
  ASSERT_TRUE(s.client.sendFrame(request(mac, o.yiaddr, o.server)).ok());
  // At most one keep-alive may still arrive after this point.
  const auto keepalives = s.client.codec().keepalives_received;
  EXPECT_FALSE(s.client.receiveFrame(500)) << "nothing after going silent";
  EXPECT_LE(s.client.codec().keepalives_received, keepalives + 1);
  // The server still reads: the connection stays open.
  EXPECT_TRUE(s.client.sendKeepAlive().ok());
  EXPECT_TRUE(s.server.running());
}

}  // namespace
}  // namespace varnel::testserver

namespace varnel::testserver {
namespace {

TEST(Misbehaviour, SessionCloseStallAndBadMessages) {
  const MacAddress mac = {0x02, 8, 8, 8, 8, 8};
  {
    // close=1: once one frame has reached the client and nothing is left to send, the server sends
    // the TLS close.
    Live s({"--misbehave", "session:close=1"});
    ASSERT_TRUE(s.start()) << s.server.error();
    ASSERT_TRUE(s.client.sendFrame(discover(mac)).ok());
    EXPECT_TRUE(s.client.receiveFrame(5000, isDhcpReply)) << "the first frame still arrives";
    EXPECT_TRUE(s.client.streamEndsWithin(5000)) << "then the server closes";
  }
  {
    // The session stall holds the connection: frames are neither read nor answered and no
    // keep-alive is sent.
    Live s({"--keepalive-ms", "30", "--misbehave", "session:stall"});
    ASSERT_TRUE(s.start()) << s.server.error();
    ASSERT_TRUE(s.client.sendFrame(discover(mac)).ok());
    EXPECT_FALSE(s.client.receiveFrame(400)) << "no answer, no keep-alive";
    EXPECT_EQ(s.client.codec().keepalives_received, 0u);
    EXPECT_FALSE(s.client.streamEndsWithin(100)) << "but the connection stays";
  }
  {
    // The server first sends one block of 3029 bytes, more than the client accepts, then carries
    // on normally.
    Live s({"--misbehave", "session:oversized"});
    ASSERT_TRUE(s.start()) << s.server.error();
    ASSERT_TRUE(s.client.sendFrame(discover(mac)).ok());
    EXPECT_TRUE(s.client.receiveFrame(5000, isDhcpReply)) << "the stream goes on after the bad block";
    ASSERT_FALSE(s.client.streamErrors().empty());
    EXPECT_EQ(s.client.streamErrors()[0], EngineError::PacketTooLarge);
  }
  {
    // The server first sends a message claiming 513 blocks; the read only gives the client time to
    // take it in.
    Live s({"--misbehave", "session:malformed"});
    ASSERT_TRUE(s.start()) << s.server.error();
    (void)s.client.receiveFrame(300);
    ASSERT_FALSE(s.client.streamErrors().empty());
    EXPECT_EQ(s.client.streamErrors()[0], EngineError::TooManyBlocks);
  }
}

}  // namespace
}  // namespace varnel::testserver

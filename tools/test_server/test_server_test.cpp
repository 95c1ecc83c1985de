// The server as a client meets it: a real process on a loopback port,
// started through the test fixture, talked to over TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_client.h"
#include "test_server_fixture.h"

namespace varnel::testserver {
namespace {

using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

// A local config that shadows varnel::testing::aliceServer for unqualified calls in this file: the
// user alice with the password "wonder" on the default hub "VPN". Every login below sends
// "wonder", so a server built from the fixture's helper, whose password is "Secret", would refuse
// these logins.
TestServerConfig aliceServer(std::vector<std::string> extra = {}) {
  TestServerConfig c;
  c.users = {{"alice", "wonder"}};
  c.extra_args = std::move(extra);
  return c;
}

// A hashed-password login on a server started with --max-connections 4. The welcome must have no
// error, a 20-byte session key, max_connection equal to 4 and use_encrypt equal to 1, and the
// event log must agree.
TEST(TestServer, HashedPasswordLoginGetsSessionKeyAndPolicy) {
  TestServer server(aliceServer({"--max-connections", "4"}));
  ASSERT_TRUE(server.start()) << server.error();
  TestClient client;
  ASSERT_TRUE(client.connect(server.port()).ok());
  auto hello = client.hello();
  ASSERT_TRUE(hello.ok()) << errorName(hello.error());
  auto welcome = client.passwordLogin("VPN", "alice", "wonder", *hello, 8);
  ASSERT_TRUE(welcome.ok()) << errorName(welcome.error());
  EXPECT_FALSE(welcome->firstInt("error").has_value());
  auto key = welcome->firstBytes("session_key", PackValueType::Data);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 20u);
  EXPECT_EQ(welcome->firstInt("max_connection"), 4u);
  EXPECT_EQ(welcome->firstInt("use_encrypt"), 1u);
  // waitForEvent matches only when all three parts are found on the same login_accepted line, so
  // the user, the auth type and the limit are checked together.
  EXPECT_TRUE(server.waitForEvent("login_accepted", {"user=alice", "authtype=1", "max_connection=4"}));
}

// Two connections are open at the same time, and each sends its own hello. The two randoms must
// differ, and the banner must be the server's fixed text.
TEST(TestServer, EveryHelloHasAFreshRandom) {
  TestServer server(aliceServer());
  ASSERT_TRUE(server.start()) << server.error();
  TestClient a, b;
  ASSERT_TRUE(a.connect(server.port()).ok());
  ASSERT_TRUE(b.connect(server.port()).ok());
  auto ha = a.hello();
  auto hb = b.hello();
  ASSERT_TRUE(ha.ok() && hb.ok());
  EXPECT_NE(ha->random, hb->random);
  EXPECT_EQ(ha->banner, "Varnel Test Server");
}

TEST(TestServer, RefusalsCarryCodeAndText) {
  struct Case {
    std::string name;
    std::string hub, user, password;
    std::uint32_t code;
  };
  // A wrong password and an unknown user are both expected to give code 9; only an unknown hub
  // gives 8. Each case must also carry error_str and must not carry a session key.
  const std::vector<Case> cases = {
      {"wrong_password", "VPN", "alice", "WONDER", 9},
      {"unknown_user", "VPN", "mallory", "wonder", 9},
      {"unknown_hub", "ELSEWHERE", "alice", "wonder", 8},
  };
  TestServer server(aliceServer());
  ASSERT_TRUE(server.start()) << server.error();
  for (const auto& c : cases) {
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()).ok()) << c.name;
    auto hello = client.hello();
    ASSERT_TRUE(hello.ok()) << c.name;
    auto answer = client.passwordLogin(c.hub, c.user, c.password, *hello);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << errorName(answer.error());
    EXPECT_EQ(answer->firstInt("error"), c.code) << c.name;
    EXPECT_TRUE(answer->firstBytes("error_str", PackValueType::Str).has_value()) << c.name;
    EXPECT_FALSE(answer->firstBytes("session_key", PackValueType::Data).has_value()) << c.name;
  }
  // One login_refused line is expected per case, so waiting for at least cases.size() lines, here
  // 3, shows that the server logged each refusal.
  EXPECT_TRUE(server.waitForEventCount("login_refused", cases.size()));
}

// Each block has its own scoped client, so the first connection closes before the second one logs
// in. The auth types in the events tell the two logins apart.
TEST(TestServer, AnonymousAndPlainPasswordLogins) {
  TestServerConfig config = aliceServer();
  config.allow_anonymous = true;
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  {
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()).ok());
    ASSERT_TRUE(client.hello().ok());
    // The third argument of loginPack ends up as authtype in the event line. Here it is 0, and the
    // login sends no password at all.
    auto answer = client.exchange(TestClient::loginPack("VPN", "anonymous", 0));
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->firstBytes("session_key", PackValueType::Data).has_value());
  }
  {
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()).ok());
    ASSERT_TRUE(client.hello().ok());
    // With authtype 2 the password goes into the pack as a plain string instead of a hashed value.
    Pack p = TestClient::loginPack("VPN", "alice", 2);
    (void)p.addStr("password", "wonder");
    auto answer = client.exchange(p);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->firstBytes("session_key", PackValueType::Data).has_value());
  }
  EXPECT_TRUE(server.waitForEvent("login_accepted", {"authtype=0"}));
  EXPECT_TRUE(server.waitForEvent("login_accepted", {"authtype=2"}));
}

// The server is told to answer probes with status 204 and the body "12345". The content_length of
// 5 is the length of that body.
TEST(TestServer, ClusterProbeAnswer) {
  TestServer server(aliceServer({"--probe-status", "204", "--probe-body", "12345"}));
  ASSERT_TRUE(server.start()) << server.error();
  TestClient client;
  ASSERT_TRUE(client.connect(server.port()).ok());
  auto parsed = client.probe("/api/VPN/dt20250131235959");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->status, 204);
  EXPECT_EQ(parsed->content_length, 5u);
  EXPECT_TRUE(server.waitForEvent("probe", {"path=/api/VPN/dt20250131235959"}));
}

TEST(TestServer, HostileRequestsAreRefusedAndTheServerStaysUp) {
  TestServer server(aliceServer());
  ASSERT_TRUE(server.start()) << server.error();
  const std::vector<std::string> hostile = {
      "POST /vpnsvc/connect.cgi HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      "POST /vpnsvc/connect.cgi HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      std::string("POST /vpnsvc/vpn.cgi HTTP/1.1\r\nContent-Length: 4\r\n\r\n") + std::string(4, '\0'),
      std::string(9000, 'A'),
      "garbage\r\n\r\n",
  };
  // Each hostile input goes on a fresh connection. The loop reads until an error or end of stream,
  // so the server has finished with that connection before the next input is sent.
  for (const auto& bytes : hostile) {
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()).ok());
    (void)client.tls().writeAll(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::uint8_t sink[512];
    while (true) {
      auto n = client.tls().readBlocking(sink);
      if (!n.ok() || *n == 0) break;
    }
  }
  // The test requires at least one request_failed event with these fields. The other inputs may
  // fail at other steps without being checked.
  EXPECT_TRUE(server.waitForEvent("request_failed", {"step=tls", "error=ResponseTooLarge"}));
  // Still serving logins afterwards.
  TestClient client;
  ASSERT_TRUE(client.connect(server.port()).ok());
  auto hello = client.hello();
  ASSERT_TRUE(hello.ok());
  auto welcome = client.passwordLogin("VPN", "alice", "wonder", *hello);
  ASSERT_TRUE(welcome.ok());
  EXPECT_TRUE(welcome->firstBytes("session_key", PackValueType::Data).has_value());
  // running() reaps nothing while the process lives; it reports false once waitpid sees that the
  // server has exited.
  EXPECT_TRUE(server.running());
}

// stop() returns 0 only when the server exits by itself with status 0 within 10 s of SIGTERM. Here
// that has to happen with both a logged-in session and an idle TLS connection still open.
TEST(TestServer, StopsCleanlyOnSigtermWithSessionsOpen) {
  TestServer server(aliceServer());
  ASSERT_TRUE(server.start()) << server.error();
  TestClient client;
  ASSERT_TRUE(client.connect(server.port()).ok());
  auto hello = client.hello();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(client.passwordLogin("VPN", "alice", "wonder", *hello).ok());
  TestClient idle;
  ASSERT_TRUE(idle.connect(server.port()).ok());
  EXPECT_EQ(server.stop(), 0);
}

// A plain TCP connection to the server that never says anything.
int idleConnection(std::uint16_t port) {
  // A failed connect is only reported by EXPECT_EQ; the descriptor is still returned, and the
  // caller closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// Connections that never start their handshake cannot lock logins out:
// once the server is full, the one that has waited longest in its handshake
// makes room for a new one. A session that has logged in keeps its place.
TEST(TestServer, IdleConnectionsCannotLockALoginOut) {
  constexpr int kPlaces = 16;
  constexpr int kIdle = 40;
  TestServer server(aliceServer({"--max-sessions", std::to_string(kPlaces)}));
  ASSERT_TRUE(server.start()) << server.error();
  TestClient first;
  ASSERT_TRUE(first.connect(server.port()).ok());
  auto hello = first.hello();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(first.passwordLogin("VPN", "alice", "wonder", *hello).ok());
  // With 16 places and one taken by the session, 15 idle connections fill the server. The other 40
  // - 15 = 25 idle connections each cause one connection_dropped.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(idleConnection(server.port()));
  // The session and 15 idle connections fill the places; each further one
  // replaces the oldest idle one.
  EXPECT_TRUE(server.waitForEventCount("connection_dropped", kIdle - (kPlaces - 1)));

  // The second login can succeed only if another idle connection is dropped to make room for it.
  // No connection_refused event may appear.
  TestClient second;
  ASSERT_TRUE(second.connect(server.port()).ok());
  auto again = second.hello();
  ASSERT_TRUE(again.ok()) << errorName(again.error());
  auto welcome = second.passwordLogin("VPN", "alice", "wonder", *again);
  ASSERT_TRUE(welcome.ok()) << errorName(welcome.error());
  EXPECT_TRUE(welcome->firstBytes("session_key", PackValueType::Data).has_value());
  EXPECT_TRUE(server.waitForEventCount("login_accepted", 2));
  EXPECT_TRUE(server.eventsNamed("connection_refused").empty());
  EXPECT_TRUE(server.eventsNamed("session_ended").empty()) << "the first session lost its place";
  for (int fd : idle) ::close(fd);
}

// The descriptors a process has open.
int openDescriptors(pid_t pid) {
  // This counts the entries under /proc/<pid>/fd. If the directory cannot be read, or iteration
  // fails, the count so far is returned, which is 0 if the directory never opened.
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// Out of descriptors, the server neither spins on a listener it cannot
// accept from nor locks logins out: the connection idle longest in its
// handshake gives its descriptor back, one at a time, and a session that
// has logged in keeps its place.
TEST(TestServer, OutOfDescriptorsItStaysQuietAndALoginStillGetsIn) {
  constexpr int kDescriptors = 64;
  constexpr int kIdle = 100;
  // (A sanitizer build compiles the server without the check of a virtual
  // call's object, which needs a descriptor: tools/test_server/CMakeLists.txt.)
  TestServerConfig config = aliceServer();
  // prlimit caps the server's open descriptors at 64. The tests then read the server's descriptor
  // count through server.pid().
  config.launcher = {"prlimit", "--nofile=" + std::to_string(kDescriptors), "--"};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  TestClient first;
  ASSERT_TRUE(first.connect(server.port()).ok());
  auto hello = first.hello();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(first.passwordLogin("VPN", "alice", "wonder", *hello).ok());
  // Start of the time the server runs short of descriptors. It is the basis of the bound on failed
  // accepts below.
  const auto out_since = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(idleConnection(server.port()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to 5 s until the server holds all 64 descriptors, so the later checks run while
  // it is really out of descriptors.
  while (openDescriptors(server.pid()) < kDescriptors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(openDescriptors(server.pid()), kDescriptors) << "the server did not use up its descriptors: " << server.output();

  // A second out of descriptors, with connections waiting in the backlog.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  TestClient second;
  ASSERT_TRUE(second.connect(server.port()).ok());
  auto again = second.hello();
  ASSERT_TRUE(again.ok()) << errorName(again.error());
  auto welcome = second.passwordLogin("VPN", "alice", "wonder", *again);
  ASSERT_TRUE(welcome.ok()) << errorName(welcome.error());
  EXPECT_TRUE(server.waitForEventCount("login_accepted", 2));
  EXPECT_TRUE(server.waitForEvent("connection_dropped", {"reason=out_of_descriptors"}));
  EXPECT_TRUE(server.eventsNamed("session_ended").empty()) << "the first session lost its place";

  // Each failed accept is followed by a connection given up or a pause of a
  // tenth of a second; a listener polled while no descriptor is free fails
  // thousands of times a second, however busy the machine.
  const std::size_t drops = server.eventsNamed("connection_dropped").size();
  const auto out_for = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - out_since);
  // The server must exit with status 0. The stats line is read only after stop(), and exactly one
  // is expected.
  ASSERT_EQ(server.stop(), 0);
  const std::vector<std::string> stats = server.eventsNamed("stats");
  ASSERT_EQ(stats.size(), 1u) << server.output();
  const std::string counted = " accepts_out_of_descriptors=";
  const std::size_t at = stats[0].find(counted);
  ASSERT_NE(at, std::string::npos) << stats[0];
  // std::stoull reads the digits after the key and stops at the next space.
  const std::uint64_t failed = std::stoull(stats[0].substr(at + counted.size()));
  // The bound allows 2 failed accepts per dropped connection plus 20 per started second. For
  // example, 30 drops over 2500 ms allow 2*30 + 20*(2500/1000 + 1) = 60 + 60 = 120.
  EXPECT_LE(failed, 2 * drops + 20 * (static_cast<std::uint64_t>(out_for.count()) / 1000 + 1))
      << drops << " connections given up in " << out_for.count() << " ms";
  for (int fd : idle) ::close(fd);
}

// The server exits when it gets the bad value. startWith then returns false with "the server
// exited: " followed by the server's output, so error() contains both the message about the bad
// value and the usage text.
TEST(TestServer, BadOptionsPrintUsage) {
  TestServer server;
  EXPECT_FALSE(server.startWith({VARNEL_TEST_SERVER_PATH, "--max-connections", "99"}));
  EXPECT_NE(server.error().find("bad value '99' for --max-connections"), std::string::npos) << server.error();
  EXPECT_NE(server.error().find("Usage: varnel-test-server"), std::string::npos);
}

}  // namespace
}  // namespace varnel::testserver

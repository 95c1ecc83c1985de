// varnel_connect end to end against the project's test VPN server: every
// login kind, a refusal, a redirect with its ticket login and fallback, the
// cluster probe and the UDP fast path's start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/connect_steps.h"
#include "api/loopback_connect_steps.h"
#include "api/fake_connect_steps.h"
#include "auth/test_certificates.h"
#include "base/log_capture.h"
#include "dataplane/connection_manager.h"
#include "dataplane/udp_accel.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "test_server_fixture.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"

namespace varnel {
namespace {

using testing::LoopbackSteps;
using testing::TestServer;
using testing::TestServerConfig;

struct Session {
  explicit Session(VarnelClient* handle) : client(handle) {
    client->steps = &steps;
    varnel_set_verify_certificate(client, false);
    varnel_set_event_callback(client, &EventRecorder::callback, &events);
  }
  ~Session() { varnel_destroy(client); }
  LoopbackSteps steps;
  EventRecorder events;
  VarnelClient* client;
};

const std::vector<RecordedEvent> kConnectEvents = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 6}};

struct KindRow {
  const char* name;
  std::function<VarnelClient*(std::uint16_t port, const std::string& hub)> make;
};

TEST(TestServerConnect, EveryLoginKindReachesTheSessionWithAKey) {
  const testing::TestIdentity id = testing::makeIdentity("RSA", "device-7");
  TestServer server({.users = {{"alice", "Secret"}}, .allow_anonymous = true});
  ASSERT_TRUE(server.start()) << server.error();
  const KindRow rows[] = {
      {"password",
       [](std::uint16_t port, const std::string& hub) {
         return varnel_create("127.0.0.1", port, hub.c_str(), "ALICE", "Secret");
       }},
      {"plain_password",
       [](std::uint16_t port, const std::string& hub) {
         VarnelClient* client = varnel_create("127.0.0.1", port, hub.c_str(), "alice", "Secret");
         varnel_set_plain_password(client);
         return client;
       }},
      {"anonymous",
       [](std::uint16_t port, const std::string& hub) {
         return varnel_create_anonymous("127.0.0.1", port, hub.c_str());
       }},
      {"certificate",
       [&id](std::uint16_t port, const std::string& hub) {
         return varnel_create_certificate(
             "127.0.0.1", port, hub.c_str(), reinterpret_cast<const std::uint8_t*>(id.cert_pem.data()),
             static_cast<std::uint32_t>(id.cert_pem.size()), reinterpret_cast<const std::uint8_t*>(id.key_pem.data()),
             static_cast<std::uint32_t>(id.key_pem.size()));
       }},
  };
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    Session s(row.make(server.port(), server.hub()));
    ASSERT_EQ(varnel_connect(s.client), 0);
    EXPECT_EQ(s.events.events(), kConnectEvents);
    EXPECT_TRUE(s.client->session_key.has_value());
    EXPECT_TRUE(log.contains("Authentication successful!"));
    EXPECT_EQ(varnel_disconnect(s.client), 0);
  }
  EXPECT_EQ(server.eventsNamed("login_accepted").size(), 4u);
}

TEST(TestServerConnect, AWrongPasswordIsRefused) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  LogCapture log;
  Session s(varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "secret"));
  EXPECT_EQ(varnel_connect(s.client), -5);
  EXPECT_EQ(s.client->disconnect_reason.load(), 3);
  EXPECT_EQ(varnel_get_state(s.client), 9);
  EXPECT_TRUE(log.contains("Authentication failed: code 9"));
  EXPECT_TRUE(log.contains("Authentication failed for hub '" + server.hub() + "': error.AuthenticationFailed"));
  EXPECT_FALSE(s.client->session_key.has_value());
  // The next connect on the same handle passes through reconnecting and
  // is refused the same way.
  EXPECT_EQ(varnel_connect(s.client), -5);
}

// A certificate login whose certificate or key cannot be used says why in
// one error line (the TLS library's own lines may follow it), before the
// login's summary when the login phase found it; nothing of it reaches the
// server's login. A certificate without a common name is no such case: it
// logs in as "certificate_user".
TEST(TestServerConnect, ACertificateOrKeyThatCannotBeUsedSaysWhy) {
  const testing::TestIdentity rsa = testing::makeIdentity("RSA", "device-7");
  const testing::TestIdentity other = testing::makeIdentity("EC", "device-8");
  const testing::TestIdentity encrypted = testing::makeIdentity("EC", "device-9", "pass phrase");
  const testing::TestIdentity weak = testing::makeIdentity("RSA-512", "device-10");
  const testing::TestIdentity ed = testing::makeIdentity("ED25519", "device-11");
  const testing::TestIdentity nameless = testing::makeIdentity("EC", "");
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  const std::string summary = "Authentication failed for hub '" + server.hub() + "': error.AuthenticationFailed";
  struct Row {
    const char* name;
    std::string cert, key;
    int code;
    std::vector<std::string> errors;  // the error lines, the TLS library's left out
  };
  const Row rows[] = {
      {"a certificate that is not PEM", "not a certificate", rsa.key_pem, -4,
       {"TLS: Failed to parse client certificate PEM"}},
      {"a key that is not PEM", rsa.cert_pem, "not a key", -4, {"TLS: Failed to parse client private key PEM"}},
      {"the key of another certificate", rsa.cert_pem, other.key_pem, -4,
       {"TLS: Client certificate and private key do not match"}},
      {"an encrypted key", encrypted.cert_pem, encrypted.key_pem, -4, {"TLS: Failed to parse client private key PEM"}},
      {"a key too short for TLS", weak.cert_pem, weak.key_pem, -4, {"TLS: Failed to set client certificate"}},
      {"an Ed25519 key", ed.cert_pem, ed.key_pem, -5,
       {"Certificate login failed: the private key (ED25519) cannot sign with SHA-256", summary}},
      {"a certificate without a common name", nameless.cert_pem, nameless.key_pem, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t hellos = server.eventsNamed("hello").size();
    const std::size_t logins = server.eventsNamed("login_accepted").size() + server.eventsNamed("login_refused").size();
    LogCapture log;
    Session s(varnel_create_certificate("127.0.0.1", server.port(), server.hub().c_str(),
                                        reinterpret_cast<const std::uint8_t*>(row.cert.data()),
                                        static_cast<std::uint32_t>(row.cert.size()),
                                        reinterpret_cast<const std::uint8_t*>(row.key.data()),
                                        static_cast<std::uint32_t>(row.key.size())));
    EXPECT_EQ(varnel_connect(s.client), row.code);
    std::vector<std::string> errors;
    for (const LoggedLine& line : log.lines()) {
      if (line.level == 0 && line.text.rfind("OpenSSL: ", 0) != 0) errors.push_back(line.text);
    }
    EXPECT_EQ(errors, row.errors);
    if (row.code == 0) {
      EXPECT_TRUE(server.waitForEvent("login_accepted", {"authtype=3", "user=certificate_user"}));
      varnel_disconnect(s.client);
      continue;
    }
    EXPECT_EQ(s.client->disconnect_reason.load(), row.code == -5 ? 3 : 5);
    // The login phase found it once the server's hello was in; the TLS
    // phase before any handshake. Neither sent a login.
    if (row.code == -5) {
      EXPECT_TRUE(server.waitForEventCount("hello", hellos + 1));
    } else {
      EXPECT_EQ(server.eventsNamed("hello").size(), hellos);
    }
    EXPECT_EQ(server.eventsNamed("login_accepted").size() + server.eventsNamed("login_refused").size(), logins);
  }
}

TEST(TestServerConnect, AnUnknownHubAndAnonymousWithoutPermissionAreRefused) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  Session anonymous(varnel_create_anonymous("127.0.0.1", server.port(), server.hub().c_str()));
  EXPECT_EQ(varnel_connect(anonymous.client), -5);
  Session wrong_hub(varnel_create("127.0.0.1", server.port(), "NOHUB", "alice", "Secret"));
  EXPECT_EQ(varnel_connect(wrong_hub.client), -5);
}

TEST(TestServerConnect, RedirectWithTicketLogin) {
  TestServer target({.users = {{"alice", "Secret"}}, .extra_args = {"--ticket-secret", "00112233"}});
  ASSERT_TRUE(target.start()) << target.error();
  TestServer first({.users = {{"alice", "Secret"}},
                    .extra_args = {"--ticket-secret", "00112233", "--redirect",
                                   "127.0.0.1:" + std::to_string(target.port())}});
  ASSERT_TRUE(first.start()) << first.error();
  LogCapture log;
  Session s(varnel_create("127.0.0.1", first.port(), first.hub().c_str(), "alice", "Secret"));
  ASSERT_EQ(varnel_connect(s.client), 0);
  EXPECT_TRUE(s.client->session_key.has_value());
  EXPECT_EQ(s.client->dial_port, target.port());
  EXPECT_TRUE(log.contains("Server redirect to: 127.0.0.1:" + std::to_string(target.port())));
  EXPECT_TRUE(first.waitForEvent("login_redirected"));
  EXPECT_TRUE(target.waitForEvent("login_accepted"));
  varnel_disconnect(s.client);
}

TEST(TestServerConnect, RedirectFallbackToTheFirstServer) {
  // The target listens on 127.0.0.1 only; the redirect names 127.0.0.2, so
  // the second attempt goes to the first server's address on that port.
  TestServer target({.users = {{"alice", "Secret"}}, .extra_args = {"--ticket-secret", "00112233"}});
  ASSERT_TRUE(target.start()) << target.error();
  const std::string p = std::to_string(target.port());
  struct Row {
    const char* name;
    std::string secret;
    int code;
  };
  const Row rows[] = {{"ticket_accepted", "00112233", 0}, {"ticket_refused", "44556677", -4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer first({.users = {{"alice", "Secret"}},
                      .extra_args = {"--ticket-secret", row.secret, "--redirect", "127.0.0.2:" + p}});
    ASSERT_TRUE(first.start()) << first.error();
    LogCapture log;
    Session s(varnel_create("127.0.0.1", first.port(), first.hub().c_str(), "alice", "Secret"));
    EXPECT_EQ(varnel_connect(s.client), row.code);
    EXPECT_TRUE(log.contains("Redirect server unreachable, trying original server: 127.0.0.1:" + p));
    if (row.code != 0) {
      EXPECT_EQ(s.client->disconnect_reason.load(), 5);
    }
    varnel_disconnect(s.client);
  }
}

// The server takes the offer: the fast path starts probing the server's
// UDP port before the connect returns; without the offer nothing starts.
TEST(TestServerConnect, UdpAccelerationStartsWhenBothSidesAsk) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    LogCapture log;
    Session s(varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "Secret"));
    varnel_set_udp_acceleration(s.client, offered);
    ASSERT_EQ(varnel_connect(s.client), 0);
    bool started = false;
    for (const std::string& line : log.texts()) {
      started = started || line.rfind("[udp_accel] UDP accel started, probing 127.0.0.1:", 0) == 0;
    }
    EXPECT_EQ(started, offered);
    EXPECT_EQ(s.client->udp_accel_client_keys.has_value(), offered);
    varnel_disconnect(s.client);
    EXPECT_FALSE(s.client->udp_accel->live);
    EXPECT_FALSE(s.client->udp_accel_client_keys.has_value());
  }
}

TEST(TestServerConnect, ClusterProbeAmongSeveralAddresses) {
  // 127.0.0.1 answers the probe with the wrong status, 127.0.0.2 with the
  // service's answer; both listen on one port.
  TestServer wrong({.users = {{"alice", "Secret"}}, .extra_args = {"--probe-status", "404"}});
  ASSERT_TRUE(wrong.start()) << wrong.error();
  TestServer right;
  const std::string port = std::to_string(wrong.port());
  ASSERT_TRUE(right.startWith({VARNEL_TEST_SERVER_PATH, "--listen", "127.0.0.2", "--port", port, "--ready-file",
                               right.path("ready"), "--user", "alice:Secret"}))
      << right.error();
  LogCapture log;
  Session s(varnel_create("127.0.0.1", wrong.port(), wrong.hub().c_str(), "alice", "Secret"));
  varnel_set_hostname(s.client, "cluster.vpn.test");
  s.steps.probe_resolver = [](const std::string&, std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
    std::vector<platform::SocketAddress> out;
    for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) out.push_back(*platform::parseIpLiteral(a, p));
    return out;
  };
  ASSERT_EQ(varnel_connect(s.client), 0) << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(log.contains("Cluster probe OK: 127.0.0.2:" + port));
  // Both servers end their probe answer with a TLS close: the client reads
  // an orderly end, not a failure.
  for (const std::string& line : log.texts()) {
    EXPECT_EQ(line.find("TlsSocket.read"), std::string::npos) << line;
    EXPECT_NE(line.rfind("OpenSSL: ", 0), 0u) << line;
  }
  EXPECT_EQ(varnel_get_effective_server_ip(s.client), 0x7F000002u);
  // The primary connection still went to server_address.
  EXPECT_TRUE(wrong.waitForEvent("login_accepted"));
  varnel_disconnect(s.client);
}

// With a host name of two servers (round-robin DNS) the probe tries the
// primary connection's own address first: the session's additional
// connections and its key belong to the server that holds the session,
// and the other server refuses them (code 13, unknown session).
TEST(TestServerConnect, TheProbeKeepsTheSessionOnThePrimaryConnectionsServer) {
  TestServer primary({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(primary.start()) << primary.error();
  TestServer other;
  const std::string port = std::to_string(primary.port());
  ASSERT_TRUE(other.startWith({VARNEL_TEST_SERVER_PATH, "--listen", "127.0.0.2", "--port", port, "--ready-file",
                               other.path("ready"), "--user", "alice:Secret"}))
      << other.error();
  LogCapture log;
  Session s(varnel_create("127.0.0.1", primary.port(), primary.hub().c_str(), "alice", "Secret"));
  varnel_set_hostname(s.client, "cluster.vpn.test");
  varnel_set_max_connections(s.client, 4);
  s.steps.probe_resolver = [](const std::string&, std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
    std::vector<platform::SocketAddress> out;
    for (const char* a : {"127.0.0.2", "127.0.0.1"}) out.push_back(*platform::parseIpLiteral(a, p));
    return out;
  };
  ASSERT_EQ(varnel_connect(s.client), 0) << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(log.contains("Cluster probe OK: 127.0.0.1:" + port));
  EXPECT_EQ(varnel_get_effective_server_ip(s.client), 0x7F000001u);
  EXPECT_EQ(s.client->connection_manager->count, 4u);
  varnel_disconnect(s.client);
}

// A stop requested from the event callback as the connect enters each
// phase ends it at the next stop check with -12, the adapter phase too:
// the adapter it opened is closed again.
TEST(TestServerConnect, StopFromTheEventCallbackAtEachPhase) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  struct Row {
    const char* name;
    int state;
    int code;
  };
  const Row rows[] = {{"connecting_tcp", 1, -12},       {"ssl_handshake", 2, -12},
                      {"authenticating", 3, -12},       {"establishing_session", 4, -12},
                      {"configuring_adapter", 5, -12}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    VarnelClient* client = varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "Secret");
    LoopbackSteps steps;
    client->steps = &steps;
    varnel_set_verify_certificate(client, false);
    EXPECT_EQ(testing::connectStoppingAt(client, row.state), row.code);
    if (row.code != 0) {
      EXPECT_EQ(client->disconnect_reason.load(), 1);
      EXPECT_EQ(varnel_get_state(client), 9);
    }
    varnel_destroy(client);
  }
}

// The engine's steps with a data loop thread that comes to its start only
// once the host's disconnect has begun, as a disconnect right after the
// connect finds it.
class LateLoopSteps final : public EngineConnectSteps {
 public:
  Status openAdapter(VarnelClient& client) override {
    client.adapter->live = true;
    return success();
  }
  Status runDataLoop(VarnelClient& client) override {
    for (int i = 0; i < 10000 && client.state.load() != ConnectionState::disconnecting; ++i) sleepMs(1);
    return EngineConnectSteps::runDataLoop(client);
  }
};

// A disconnect the host asks for right after the connect is no error: the
// loop that finds the session ending at its start logs none.
TEST(TestServerConnect, ADisconnectRightAfterTheConnectLogsNoError) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  LogCapture log;
  VarnelClient* client = varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "Secret");
  LateLoopSteps steps;
  client->steps = &steps;
  varnel_set_verify_certificate(client, false);
  ASSERT_EQ(varnel_connect(client), 0);
  EXPECT_EQ(varnel_disconnect(client), 0);
  EXPECT_EQ(varnel_get_state(client), 0);
  EXPECT_EQ(client->disconnect_reason.load(), kReasonUserRequest);
  std::vector<std::string> errors;
  for (const LoggedLine& line : log.lines()) {
    if (line.level == VARNEL_LOG_ERROR) errors.push_back(line.text);
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  varnel_destroy(client);
}

}  // namespace
}  // namespace varnel

// varnel_connect with the engine's own TLS and login steps against
// in-process TLS servers that play the VPN server's side.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "api/connect_steps.h"
#include "api/loopback_connect_steps.h"
#include "api/fake_connect_steps.h"
#include "api/test_login_answers.h"
#include "auth/sha0.h"
#include "auth/test_certificates.h"
#include "auth/test_vpn_peer.h"
#include "base/log_capture.h"
#include "session/client.h"
#include "transport/http_signature_image.h"
#include "transport/test_peers.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"

namespace varnel {
namespace {

using testing::LoopbackSteps;
using testing::seq;
using testing::InProcessTlsServer;
using testing::readLoginPack;
using testing::sendPack;
using testing::serveHello;

// Returns a Str-typed Pack field as a std::string. A missing field, or one of another type, gives
// the marker "<absent>", so a failed EXPECT_EQ shows which case happened instead of an empty
// string.
std::string text(const Pack& pack, const char* name) {
  auto value = pack.firstBytes(name, PackValueType::Str);
  return value ? std::string(value->begin(), value->end()) : std::string("<absent>");
}

// The answer every test server sends to accept a login. The session key's first byte is expected
// to equal the 0xC0 given here, as the session_key[0] checks show.
Pack acceptedAnswer() { return testing::welcomePack(0xC0); }

// Owns one client handle for a test. The constructor wires it to the loopback steps, turns off
// certificate checks because the in-process servers use test certificates, and records events. The
// handle keeps the addresses of steps and events. The destructor body runs before those members
// are destroyed, so the handle never outlives them.
struct Client {
  explicit Client(VarnelClient* handle) : client(handle) {
    client->steps = &steps;
    varnel_set_verify_certificate(client, false);
    varnel_set_event_callback(client, &EventRecorder::callback, &events);
  }
  ~Client() { varnel_destroy(client); }
  LoopbackSteps steps;
  EventRecorder events;
  VarnelClient* client;
};

std::string asText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The server plays the hello with seed 0x10, captures the signature request, the login request
// head and the secure_password field, then accepts. The test checks each capture against what the
// client must have derived.
TEST(ConnectLogin, PasswordLoginReachesTheSessionWithAKey) {
  LogCapture log;
  std::string signature_head;
  std::vector<std::uint8_t> signature_body;
  std::vector<std::uint8_t> secure_password;
  std::string login_head;
  // The handler runs on the server's thread. The captured values are read only after
  // server.join(), and that join is what orders the writes before the reads.
  InProcessTlsServer server([&](SSL* ssl, int) {
    auto signature = serveHello(ssl, 0x10);
    // An early return ends the exchange without an answer, so the connect fails and the ASSERT
    // below reports it.
    if (!signature) return;
    signature_head = signature->head;
    signature_body = signature->body;
    auto request = testing::readRequest(ssl);
    if (!request) return;
    login_head = request->head;
    Result<Pack> login = Pack::parse(request->body);
    if (!login) return;
    auto secure = login->firstBytes("secure_password", PackValueType::Data);
    if (secure) secure_password.assign(secure->begin(), secure->end());
    sendPack(ssl, acceptedAnswer());
  });
  Client c(varnel_create("127.0.0.1", server.port(), "HUB", "bob", "Secret"));
  ASSERT_EQ(varnel_connect(c.client), 0);
  server.join();

  EXPECT_EQ(signature_head, "POST /vpnsvc/connect.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                            "Connection: Keep-Alive\r\nContent-Length: 1411\r\n\r\n");
  EXPECT_EQ(signature_body, std::vector<std::uint8_t>(signatureImage().begin(), signatureImage().end()));
  // rfind with position 0 is a prefix test. Only the part before the Date value is fixed, because
  // the date changes on every run.
  EXPECT_EQ(login_head.rfind("POST /vpnsvc/vpn.cgi HTTP/1.1\r\nDate: ", 0), 0u);
  // The same seed as serveHello(ssl, 0x10), so this is the 20-byte random the client hashed. The
  // expected proof combines it with hashPassword("Secret", "bob").
  const std::vector<std::uint8_t> random = seq(0x10, 20);
  const Sha0Digest expected = computeSecurePassword(hashPassword("Secret", "bob"),
                                                    std::span<const std::uint8_t, 20>(random.data(), 20));
  EXPECT_EQ(secure_password, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  ASSERT_TRUE(c.client->session_key.has_value());
  EXPECT_EQ((*c.client->session_key)[0], 0xC0);
  EXPECT_TRUE(log.contains("Server: Test Server v1.2"));
  EXPECT_TRUE(log.contains("Authentication successful!"));
  // The sequence is compared whole and in order, so an extra, missing or reordered event fails the
  // test.
  const std::vector<RecordedEvent> events = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 6}};
  EXPECT_EQ(c.events.events(), events);
  EXPECT_EQ(varnel_disconnect(c.client), 0);
  // Teardown wipes the session's secrets.
  EXPECT_FALSE(c.client->session_key.has_value());
}

TEST(ConnectLogin, RefusalFailsWithAuthenticationFailed) {
  LogCapture log;
  InProcessTlsServer server([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x10) || !readLoginPack(ssl)) return;
    sendPack(ssl, testing::refusalPack(9));
  });
  // The server refuses whatever it reads. The password "wrong" only makes the test easier to read.
  Client c(varnel_create("127.0.0.1", server.port(), "HUB", "bob", "wrong"));
  EXPECT_EQ(varnel_connect(c.client), -5);
  server.join();
  // Reason and state are read after join, once the connect has returned and the server has
  // finished.
  EXPECT_EQ(c.client->disconnect_reason.load(), 3);
  EXPECT_EQ(varnel_get_state(c.client), 9);
  EXPECT_TRUE(log.contains("Authentication failed: 9 - Unknown error"));
  EXPECT_TRUE(log.contains("Authentication failed: code 9"));
  EXPECT_TRUE(log.contains("Error: "));
  EXPECT_TRUE(log.contains("Authentication failed for hub 'HUB': error.AuthenticationFailed"));
  // A failed connect closes what it opened.
  EXPECT_FALSE(c.client->primary_socket.has_value());
}

// A hello answered with HTTP 500 gives the same return code as a refused login, and logs the
// status and the ServerError label.
TEST(ConnectLogin, AHelloFailureIsAuthenticationFailed) {
  LogCapture log;
  InProcessTlsServer server([&](SSL* ssl, int) {
    if (!testing::readRequest(ssl)) return;
    testing::sendRaw(ssl, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
  });
  Client c(varnel_create_anonymous("127.0.0.1", server.port(), "HUB"));
  EXPECT_EQ(varnel_connect(c.client), -5);
  server.join();
  EXPECT_TRUE(log.contains("Hello response status: 500"));
  EXPECT_TRUE(log.contains("Failed to download hello: error.ServerError"));
}

// Describes one login kind. name labels the SCOPED_TRACE, make builds a client for the server's
// port, and check inspects the login Pack that the server received.
struct KindRow {
  const char* name;
  std::function<VarnelClient*(std::uint16_t port)> make;
  std::function<void(const Pack&)> check;
};

TEST(ConnectLogin, EveryKindLogsIn) {
  // Made once, outside the rows. The certificate row captures it by reference, so it must outlive
  // the loop.
  const testing::TestIdentity id = testing::makeIdentity("EC", "cert-user");
  const KindRow rows[] = {
      {"anonymous", [](std::uint16_t port) { return varnel_create_anonymous("127.0.0.1", port, "HUB"); },
       [](const Pack& p) {
         EXPECT_EQ(text(p, "username"), "anonymous");
         EXPECT_EQ(p.firstInt("authtype"), 0u);
         // An anonymous login carries no ClientProductName element at all, not even an empty one.
         EXPECT_EQ(p.findElement("ClientProductName"), nullptr);
       }},
      {"plain",
       [](std::uint16_t port) {
         VarnelClient* client = varnel_create("127.0.0.1", port, "HUB", "u", "p w");
         // Switched before the connect, because the choice shapes the login Pack.
         varnel_set_plain_password(client);
         return client;
       },
       [](const Pack& p) {
         // The space shows the password is sent byte for byte.
         EXPECT_EQ(text(p, "password"), "p w");
         EXPECT_EQ(text(p, "ServerHostname"), "127.0.0.1");
         EXPECT_EQ(p.firstInt("ServerIpAddress"), 127u | (1u << 24));
       }},
      {"certificate",
       [&id](std::uint16_t port) {
         // The PEM texts go in as byte pointers with 32-bit lengths, not as C strings.
         return varnel_create_certificate("127.0.0.1", port, "HUB",
                                        reinterpret_cast<const std::uint8_t*>(id.cert_pem.data()),
                                        static_cast<std::uint32_t>(id.cert_pem.size()),
                                        reinterpret_cast<const std::uint8_t*>(id.key_pem.data()),
                                        static_cast<std::uint32_t>(id.key_pem.size()));
       },
       [](const Pack& p) {
         EXPECT_EQ(text(p, "username"), "cert-user");
         EXPECT_EQ(p.firstInt("authtype"), 3u);
       }},
  };
  // Each row gets its own log capture, server and client, so nothing from one kind leaks into the
  // next.
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // Written on the server thread and read only after join.
    std::optional<Pack> seen;
    InProcessTlsServer server([&](SSL* ssl, int) {
      if (!serveHello(ssl, 0x20)) return;
      seen = readLoginPack(ssl);
      if (seen) sendPack(ssl, acceptedAnswer());
    });
    Client c(row.make(server.port()));
    // Creating a certificate client can return null. This ASSERT ends the whole test, including
    // the rows after it.
    ASSERT_NE(c.client, nullptr);
    EXPECT_EQ(varnel_connect(c.client), 0);
    server.join();
    ASSERT_TRUE(seen.has_value());
    row.check(*seen);
    EXPECT_TRUE(c.client->session_key.has_value());
    varnel_disconnect(c.client);
  }
}

TEST(ConnectLogin, PlainPasswordWithoutVerificationWarns) {
  LogCapture log;
  InProcessTlsServer server([&](SSL* ssl, int) {
    if (serveHello(ssl, 0x20) && readLoginPack(ssl)) sendPack(ssl, acceptedAnswer());
  });
  Client c(varnel_create("127.0.0.1", server.port(), "HUB", "u", "p"));
  varnel_set_plain_password(c.client);
  EXPECT_EQ(varnel_connect(c.client), 0);
  server.join();
  EXPECT_TRUE(log.contains("Sending the password in plain form to a server whose certificate is not verified"));
  varnel_disconnect(c.client);
}

TEST(ConnectLogin, AConnectStartsWithoutAnEarlierSessionsKeyAndPolicy) {
  LogCapture log;
  InProcessTlsServer first([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x20) || !readLoginPack(ssl)) return;
    // Adding use_encrypt 0 makes this answer also override encryption, on top of the
    // max_connection it already sets.
    Pack answer = acceptedAnswer();  // max_connection 1
    (void)answer.addInt("use_encrypt", 0);
    sendPack(ssl, answer);
  });
  Client c(varnel_create_anonymous("127.0.0.1", first.port(), "HUB"));
  varnel_set_max_connections(c.client, 4);
  ASSERT_EQ(varnel_connect(c.client), 0);
  first.join();
  // After the first connect the configuration holds the server's values, not the 4 the host asked
  // for.
  EXPECT_EQ(c.client->config.max_connections, 1);
  EXPECT_FALSE(c.client->config.use_encrypt);
  varnel_disconnect(c.client);

  std::optional<Pack> second_login;
  InProcessTlsServer second([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x20)) return;
    second_login = readLoginPack(ssl);
    // This answer has no session_key, yet the connect still succeeds.
    Pack no_key;
    (void)no_key.addInt("max_connection", 1);
    sendPack(ssl, no_key);
  });
  // The handle is pointed at the second server by changing its configuration directly.
  c.client->config.port = second.port();
  // Whatever an earlier session left behind is not carried into this one.
  c.client->session_key = std::array<std::uint8_t, 20>{1, 2, 3};
  // Cleared so that the warning check below only sees what the second connect logged.
  log.clear();
  ASSERT_EQ(varnel_connect(c.client), 0);
  second.join();
  ASSERT_TRUE(second_login.has_value());
  // The second login carries the configured 4 and encryption 1, not the first answer's 1 and 0.
  EXPECT_EQ(second_login->firstInt("max_connection"), 4u);
  EXPECT_EQ(second_login->firstInt("use_encrypt"), 1u);
  // The first server's use_encrypt 0 is not taken for the configuration.
  EXPECT_FALSE(log.contains(
      "use_encrypt=false is not supported (raw data channel unimplemented); forcing encryption ON to avoid a "
      "broken tunnel"));
  // The planted {1, 2, 3} is gone, and the second answer gave no key to replace it.
  EXPECT_FALSE(c.client->session_key.has_value());
  varnel_disconnect(c.client);
}

// What the host sets after a session goes into the next login Pack, even
// when it is the very value the server's answer had put there: only the
// values no setter touched go back to the configuration.
TEST(ConnectLogin, AValueTheHostSetsAfterASessionIsSentEvenWhenTheServerHadAppliedIt) {
  LogCapture log;
  // No session key: the session runs on the primary connection alone.
  Pack forced;
  (void)forced.addInt("max_connection", 2);
  (void)forced.addInt("half_connection", 1);
  (void)forced.addInt("use_compress", 1);
  InProcessTlsServer first([&](SSL* ssl, int) {
    if (serveHello(ssl, 0x20) && readLoginPack(ssl)) sendPack(ssl, forced);
  });
  Client c(varnel_create_anonymous("127.0.0.1", first.port(), "HUB"));
  // The server's forced values must replace this 4 and the defaults for the first session.
  varnel_set_max_connections(c.client, 4);
  ASSERT_EQ(varnel_connect(c.client), 0);
  first.join();
  EXPECT_EQ(c.client->config.max_connections, 2);
  EXPECT_TRUE(c.client->config.half_connection);
  EXPECT_TRUE(c.client->config.use_compress);
  varnel_disconnect(c.client);
  // These set the same 2 and true that the server had applied. Because a setter chose them, they
  // are sent. use_compress, which no setter touched, goes back to its configured 0.
  varnel_set_max_connections(c.client, 2);
  varnel_set_half_connection(c.client, true);

  std::optional<Pack> second_login;
  InProcessTlsServer second([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x20)) return;
    second_login = readLoginPack(ssl);
    sendPack(ssl, forced);
  });
  c.client->config.port = second.port();
  ASSERT_EQ(varnel_connect(c.client), 0);
  second.join();
  ASSERT_TRUE(second_login.has_value());
  EXPECT_EQ(second_login->firstInt("max_connection"), 2u);
  EXPECT_EQ(second_login->firstInt("half_connection"), 1u);
  EXPECT_EQ(second_login->firstInt("use_compress"), 0u) << "no setter chose it: the configured value";
  varnel_disconnect(c.client);
}

// The login's reads watch the stop flag: a server that never answers does
// not hold the connect (and its client lock) until a socket time-out.
TEST(ConnectLogin, AStopEndsALoginWhoseServerNeverAnswers) {
  LogCapture log;
  std::atomic<bool> release{false};
  // Accepts and then stays silent, polling every 5 ms until released, so the client's hello read
  // gets no answer.
  InProcessTlsServer server([&](SSL*, int) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  Client c(varnel_create_anonymous("127.0.0.1", server.port(), "HUB"));
  // With a 60 s socket time-out, a return well under 30 s can only come from the stop.
  varnel_set_connect_timeout(c.client, 60000);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Called from another thread while the connect is blocked reading the hello.
    varnel_request_stop(c.client);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(varnel_connect(c.client), -12);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  // The server is released only after the connect has returned and the stopper has joined. Without
  // the release, server.join() would never return.
  release = true;
  server.join();
  EXPECT_EQ(c.client->disconnect_reason.load(), 1);
  // Far below the 60 s socket time-out (a bound, not a timing claim).
  EXPECT_LT(took, std::chrono::seconds(30));
  // The stop came while the hello was awaited: a cancel, not a failure.
  for (const std::string& line : log.texts()) EXPECT_EQ(line.find("Failed to download hello"), std::string::npos) << line;
}

// Raises the stop flag when the connect enters `state`; the connect must
// then end with -12 at its next stop check.
struct StopRow {
  const char* name;
  int state;
};

TEST(ConnectLogin, StopFromTheEventCallbackAtEachPhase) {
  // Each row names the phase whose state number is given. The stop is raised as the connect enters
  // that state.
  const StopRow rows[] = {{"connecting_tcp", 1}, {"ssl_handshake", 2}, {"authenticating", 3},
                          {"establishing_session", 4}};
  for (const StopRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    InProcessTlsServer server([&](SSL* ssl, int) {
      if (serveHello(ssl, 0x20) && readLoginPack(ssl)) sendPack(ssl, acceptedAnswer());
    });
    VarnelClient* client = varnel_create_anonymous("127.0.0.1", server.port(), "HUB");
    LoopbackSteps steps;
    client->steps = &steps;
    varnel_set_verify_certificate(client, false);
    // Every phase must end with the same -12 that the silent-server test expects.
    EXPECT_EQ(testing::connectStoppingAt(client, row.state), -12);
    EXPECT_EQ(client->disconnect_reason.load(), 1);
    EXPECT_EQ(varnel_get_state(client), 9);
    varnel_destroy(client);
    server.join();
  }
}

}  // namespace
}  // namespace varnel

// Redirects with the ticket login, its one fallback, and the UDP fast
// path's start, against in-process TLS servers.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "api/connect_steps.h"
#include "api/loopback_connect_steps.h"
#include "api/fake_connect_steps.h"
#include "api/test_login_answers.h"
#include "auth/test_vpn_peer.h"
#include "base/log_capture.h"
#include "dataplane/udp_accel.h"
#include "session/client.h"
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

// Packs the first octet into the lowest byte. packIp(127, 0, 0, 1) = 127 | (1 << 24) = 0x0100007F,
// the same layout the login Pack uses for ServerIpAddress.
constexpr std::uint32_t packIp(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

// An answer that redirects to ip and port. Its 20-byte ticket, seq(0x90, 20), must come back
// unchanged in the ticket login.
Pack redirectTo(std::uint32_t ip, std::uint16_t port) {
  Pack answer;
  (void)answer.addInt("redirect", 1);
  (void)answer.addInt("ip", ip);
  (void)answer.addInt("port", port);
  (void)answer.addData("ticket", seq(0x90, 20));
  return answer;
}

// The first server: hello, the login, the redirect, then the empty
// acknowledgement Pack.
InProcessTlsServer::Serve redirectingServer(std::uint32_t ip, std::uint16_t port, bool* acked) {
  // Captures by value so the handler can outlive this call. acked must stay valid until the server
  // is joined. The acknowledgement counts only if its body is exactly four zero bytes.
  return [=](SSL* ssl, int) {
    if (!serveHello(ssl, 0x10) || !readLoginPack(ssl)) return;
    sendPack(ssl, redirectTo(ip, port));
    std::optional<testing::HttpRequestSeen> ack = testing::readRequest(ssl);
    *acked = ack && ack->body == std::vector<std::uint8_t>{0, 0, 0, 0};
  };
}

// Like the login tests' client owner, but without event recording. udp sets the client's UDP
// acceleration so a row can choose it.
struct Rig {
  explicit Rig(std::uint16_t port, bool udp = false) {
    client = varnel_create("127.0.0.1", port, "HUB", "bob", "pw");
    client->steps = &steps;
    varnel_set_verify_certificate(client, false);
    varnel_set_udp_acceleration(client, udp);
  }
  ~Rig() { varnel_destroy(client); }
  LoopbackSteps steps;
  VarnelClient* client;
};

// The first server redirects to a target on 127.0.0.1. The target must get a ticket login
// (authtype 99) with the ticket, the host name and the UDP request, and its welcome key 0xD0 must
// become the session key.
TEST(ConnectRedirect, TicketLoginOnTheRedirectTarget) {
  LogCapture log;
  std::optional<Pack> ticket_login;
  InProcessTlsServer target([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x30)) return;
    ticket_login = readLoginPack(ssl);
    sendPack(ssl, testing::welcomePack(0xD0));
  });
  bool acked = false;
  InProcessTlsServer first(redirectingServer(packIp(127, 0, 0, 1), target.port(), &acked));
  // UDP is on so the ticket login's use_udp_acceleration can be checked, and so the later live ==
  // false shows that a redirect suppresses the fast path.
  Rig rig(first.port(), true);
  // The target's welcome answer lowers this to 1, as the override log line confirms.
  varnel_set_max_connections(rig.client, 4);
  ASSERT_EQ(varnel_connect(rig.client), 0);
  first.join();
  target.join();
  EXPECT_TRUE(acked);
  ASSERT_TRUE(ticket_login.has_value());
  EXPECT_EQ(ticket_login->firstInt("authtype"), 99u);
  auto ticket = *ticket_login->firstBytes("ticket", PackValueType::Data);
  EXPECT_EQ(std::vector<std::uint8_t>(ticket.begin(), ticket.end()), seq(0x90, 20));
  auto host = *ticket_login->firstBytes("ServerHostname", PackValueType::Str);
  EXPECT_EQ(std::string(host.begin(), host.end()), "127.0.0.1");
  EXPECT_EQ(ticket_login->firstInt("use_udp_acceleration"), 1u);
  ASSERT_TRUE(rig.client->session_key.has_value());
  EXPECT_EQ((*rig.client->session_key)[0], 0xD0);
  // Both the dial port and the recorded address follow the redirect target, not the first server.
  EXPECT_EQ(rig.client->dial_port, target.port());
  EXPECT_EQ(rig.client->effective_server_address->port, target.port());
  EXPECT_EQ(rig.client->config.max_connections, 1);
  EXPECT_TRUE(log.contains("Server overrode max_connections: 4 -> 1"));
  EXPECT_TRUE(log.contains("Server redirect to: 127.0.0.1:" + std::to_string(target.port())));
  // The success line is not logged for a login finished by ticket.
  EXPECT_FALSE(log.contains("Authentication successful!"));
  // No fast path after a redirect.
  EXPECT_FALSE(rig.client->udp_accel->live);
  varnel_disconnect(rig.client);
}

TEST(ConnectRedirect, FallbackToTheFirstServerWhoseTicketIsRefused) {
  LogCapture log;
  // The target answers only on 127.0.0.1; the redirect names 127.0.0.2,
  // so the second attempt goes to the first server's address.
  InProcessTlsServer fallback([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x30) || !readLoginPack(ssl)) return;
    sendPack(ssl, testing::refusalPack(9));
  });
  const std::uint16_t port = fallback.port();
  bool acked = false;
  InProcessTlsServer first(redirectingServer(packIp(127, 0, 0, 2), port, &acked));
  Rig rig(first.port());
  // A refused ticket on the fallback returns a different code from a refused password login, which
  // gives -5 in ASecondRedirectFailsTheLogin.
  EXPECT_EQ(varnel_connect(rig.client), -4);
  first.join();
  fallback.join();
  const std::string p = std::to_string(port);
  EXPECT_TRUE(log.contains("Redirect server unreachable, trying original server: 127.0.0.1:" + p));
  EXPECT_TRUE(log.contains("Redirect target 127.0.0.2:" + p +
                           " was unreachable; connected to original server instead. Ticket auth that follows is "
                           "likely to fail because the ticket is bound to the redirect target. If ticket auth fails "
                           "with code 9, the redirect target's backend is down \xE2\x80\x94 not a credentials "
                           "issue."));
  EXPECT_TRUE(log.contains("Ticket auth failed (code 9) on FALLBACK connection \xE2\x80\x94 the redirect target "
                           "was unreachable and the original server doesn't accept the ticket. This is an "
                           "infrastructure issue, not a credentials issue. Retry after the redirect target's "
                           "backend recovers."));
  EXPECT_EQ(rig.client->disconnect_reason.load(), 5);
}

TEST(ConnectRedirect, BothAttemptsFailing) {
  LogCapture log;
  // A port with no listener, so neither the redirect target nor the fallback at this port answers.
  const std::uint16_t closed = testing::pickFreePort();
  bool acked = false;
  InProcessTlsServer first(redirectingServer(packIp(127, 0, 0, 2), closed, &acked));
  Rig rig(first.port());
  EXPECT_EQ(varnel_connect(rig.client), -4);
  first.join();
  // Both attempts fail with ConnectionFailed, which the connect reports as an unreachable redirect
  // backend rather than a failed login.
  EXPECT_TRUE(log.contains("Failed to connect to any redirect server (last error: error.ConnectionFailed)"));
  EXPECT_TRUE(log.contains(
      "Connection failed for hub 'HUB' (redirect backend unreachable): error.ConnectionFailed"));
  EXPECT_FALSE(rig.client->primary_socket.has_value());
}

// The target answers the ticket login with another redirect. It is not followed, the login fails
// and no session key is kept.
TEST(ConnectRedirect, ASecondRedirectFailsTheLogin) {
  LogCapture log;
  InProcessTlsServer target([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x30) || !readLoginPack(ssl)) return;
    sendPack(ssl, redirectTo(packIp(127, 0, 0, 1), 1));
  });
  bool acked = false;
  InProcessTlsServer first(redirectingServer(packIp(127, 0, 0, 1), target.port(), &acked));
  Rig rig(first.port());
  EXPECT_EQ(varnel_connect(rig.client), -5);
  first.join();
  target.join();
  EXPECT_TRUE(log.contains("Ticket login answered with a second redirect; not followed"));
  EXPECT_FALSE(rig.client->session_key.has_value());
}

// A stop requested while the redirect runs ends it at the next of its
// steps instead of completing the ticket login.
TEST(ConnectRedirect, AStopDuringTheRedirectCancelsTheConnect) {
  LogCapture log;
  std::atomic<bool> target_contacted{false};
  InProcessTlsServer target([&](SSL* ssl, int) {
    target_contacted = true;
    if (serveHello(ssl, 0x30) && readLoginPack(ssl)) sendPack(ssl, Pack());
  });
  // Captured by reference and set before the connect, so the server thread sees the real handle
  // when it requests the stop.
  VarnelClient* client = nullptr;
  InProcessTlsServer first([&](SSL* ssl, int) {
    if (!serveHello(ssl, 0x10) || !readLoginPack(ssl)) return;
    sendPack(ssl, redirectTo(packIp(127, 0, 0, 1), target.port()));
    // The stop is requested only after the acknowledgement arrives, so it lands while the client
    // is moving on to the redirect target.
    if (testing::readRequest(ssl)) varnel_request_stop(client);
  });
  Rig rig(first.port());
  client = rig.client;
  EXPECT_EQ(varnel_connect(rig.client), -12);
  first.join();
  EXPECT_EQ(rig.client->disconnect_reason.load(), 1);
  EXPECT_FALSE(rig.client->session_key.has_value());
  // A cancelled connect does not log a login failure.
  EXPECT_FALSE(log.contains("Authentication failed for hub 'HUB': error.AuthenticationFailed"));
  // The target was never dialled; one connection lets its server finish.
  EXPECT_FALSE(target_contacted.load());
  // skip_verify because the target uses a test certificate. The connection is closed at once; its
  // only job is to let the waiting target server run and be joined.
  TlsOptions options;
  options.skip_verify = true;
  Result<TlsSocket> release = TlsSocket::connect("127.0.0.1", target.port(), options);
  if (release) release->close();
  target.join();
}

// configured is the client's own setting, answered is the server's use_udp_acceleration, port is
// udp_acceleration_client_port, and live is the expected outcome. plain_password is off unless a
// row says so.
struct UdpRow {
  const char* name;
  bool configured;
  bool answered;
  std::uint32_t port;
  bool live;
  bool plain_password = false;
};

// The plain-password login draws the keys but never offers them, so there
// is nothing the server's answer could pair them with.
TEST(ConnectUdpAcceleration, StartsOnlyWhenBothSidesAskTheKeysWereOfferedAndThePortIsSet) {
  // Only the first row has every condition met, so it is the only one expected to go live.
  const UdpRow rows[] = {
      {"both", true, true, 4500, true},
      {"server_only", false, true, 4500, false},
      {"client_only", true, false, 4500, false},
      {"port_zero", true, true, 0, false},
      {"plain_password_offers_no_keys", true, true, 4500, false, true},
  };
  for (const UdpRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    std::optional<Pack> login;
    InProcessTlsServer server([&](SSL* ssl, int) {
      if (!serveHello(ssl, 0x10)) return;
      login = readLoginPack(ssl);
      // Carries the server's send key but no server receive key, so the client must transmit with
      // the key it offered.
      Pack answer;
      (void)answer.addData("session_key", seq(1, 20));
      (void)answer.addInt("use_udp_acceleration", row.answered);
      (void)answer.addInt("udp_acceleration_client_port", row.port);
      (void)answer.addData("bulk_on_rudp_send_key", seq(0x40, 16));
      sendPack(ssl, answer);
    });
    Rig rig(server.port(), row.configured);
    if (row.plain_password) varnel_set_plain_password(rig.client);
    ASSERT_EQ(varnel_connect(rig.client), 0);
    server.join();
    UdpAccel& udp = *rig.client->udp_accel;
    EXPECT_EQ(udp.live, row.live);
    // The log line must appear exactly when the fast path goes live. 4500 is the port these rows
    // answer with.
    EXPECT_EQ(log.contains("[udp_accel] UDP accel started, probing 127.0.0.1:4500"), row.live);
    if (row.plain_password) {
      ASSERT_TRUE(login.has_value());
      EXPECT_EQ(login->findElement("use_udp_acceleration"), nullptr) << "the keys were never offered";
    }
    if (row.live) {
      EXPECT_EQ(udp.state, UdpAccelState::probing);
      EXPECT_TRUE(udp.socket_open);
      EXPECT_NE(udp.local_port, 0);
      // The server's send key is this client's receive key; without the
      // server's receive key the client sends with the key it offered.
      EXPECT_EQ(udp.rx_key[0], 0x40);
      auto offered = *login->firstBytes("bulk_on_rudp_send_key", PackValueType::Data);
      EXPECT_EQ(udp.tx_key[0], offered[0]);
      EXPECT_TRUE(log.contains("[udp_accel] UDP accel started, probing 127.0.0.1:4500"));
    }
    // Only the zero-port row reaches the start and fails there with InvalidPort.
    if (row.configured && row.answered && row.port == 0) {
      EXPECT_TRUE(log.contains("Failed to start UDP acceleration: error.InvalidPort"));
    }
    varnel_disconnect(rig.client);
    // Disconnect stops the fast path. udp still refers into the handle, which is destroyed only
    // when the Rig goes out of scope.
    EXPECT_FALSE(udp.live);
  }
}

}  // namespace
}  // namespace varnel

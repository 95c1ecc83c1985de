// The cluster probe against in-process TLS servers on several loopback
// addresses that share one port.
#include "api/cluster_probe.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "auth/test_vpn_peer.h"
#include "base/log_capture.h"
#include "platform/clock.h"
#include "session/client.h"
#include "transport/dial.h"
#include "transport/test_peers.h"
#include "transport/tls_socket.h"
#include "varnel.h"

namespace varnel {
namespace {

using testing::InProcessTlsServer;

// Copies the text's characters into a byte vector, the form clusterProbeAnswerMatches takes as a
// span.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ClusterProbe, PathAndRequestBytes) {
  // 1738367999 seconds is 2025-01-31 23:59:59 UTC, each field zero-padded to give fourteen digits;
  // -5 is clamped to 0 and so gives the epoch.
  EXPECT_EQ(clusterProbePath(1738367999), "/api/VPN/dt20250131235959");
  EXPECT_EQ(clusterProbePath(-5), "/api/VPN/dt19700101000000");
  // The Host header carries the dotted address being tried, not the host name, and the request
  // ends with the blank line the server waits for.
  EXPECT_EQ(clusterProbeRequest("/api/VPN/dt20250131235959", "10.0.0.1"),
            "GET /api/VPN/dt20250131235959 HTTP/1.1\r\nHost: 10.0.0.1\r\nUser-Agent: VarnelTolv/0.1\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n");
}

// One case of the answer table; `name` labels the case through SCOPED_TRACE when an expectation
// fails.
struct AnswerRow {
  const char* name;
  std::string answer;
  bool matches;
};

// Every row is checked against status 200 and length 15. Only the exact spellings
// "Content-Length:" and "content-length:" are recognised, spaces and tabs after the colon are
// skipped, and each line is scanned, so a later line can match. "short" is 14 bytes, under the
// 16-byte minimum. 4294967311 is over UINT32_MAX, so readUnsigned32 rejects it instead of letting
// it wrap to 15 (4294967311 − 4294967296).
TEST(ClusterProbe, AnswerTable) {
  const AnswerRow rows[] = {
      {"good", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n", true},
      {"http_1_0_lower_case", "HTTP/1.0 200 OK\r\ncontent-length:\t 15\r\n\r\n", true},
      {"capitals_not_recognised", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 15\r\n\r\n", false},
      {"other_length", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n", false},
      {"second_line_matches", "HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 15\r\n\r\n", true},
      {"other_status", "HTTP/1.1 404 No\r\nContent-Length: 15\r\n\r\n", false},
      {"short", "HTTP/1.1 200 O", false},
      {"http_2", "HTTP/2.0 200 OK\r\nContent-Length: 15\r\n\r\n", false},
      {"number_too_large", "HTTP/1.1 200 OK\r\nContent-Length: 4294967311\r\n\r\n", false},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clusterProbeAnswerMatches(bytesOf(row.answer), 200, 15), row.matches);
  }
}

// Answers one probe with `answer`, counting the connections it saw; with
// the test certificate or the one given.
std::unique_ptr<InProcessTlsServer> probeServer(const std::string& address, std::uint16_t port,
                                                const std::string& answer, std::atomic<int>& seen,
                                                const std::string& cert_file = {}, const std::string& key_file = {}) {
  // The handler counts each connection, reads the request one byte at a time until the blank line
  // or 4096 bytes, and only then sends the whole answer.
  return std::make_unique<InProcessTlsServer>(
      [answer, &seen](SSL* ssl, int) {
        ++seen;
        std::string request;
        char c = 0;
        while (request.size() < 4096 && SSL_read(ssl, &c, 1) == 1) {
          request.push_back(c);
          if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        testing::sendRaw(ssl, answer);
      },
      0, address, port, cert_file, key_file);
}

TEST(ClusterProbe, TheFirstAddressThatAnswersRightIsRecorded) {
  LogCapture log;
  const std::uint16_t port = testing::pickFreePort();
  std::atomic<int> first{0}, second{0};
  auto bad = probeServer("127.0.0.1", port, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 15\r\n\r\n", first);
  auto good = probeServer("127.0.0.2", port, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}", second);
  VarnelClient* client = varnel_create_anonymous("192.0.2.50", port, "HUB");
  varnel_set_hostname(client, "vpn.cluster.test");
  varnel_set_verify_certificate(client, false);
  // The probe goes direct: a proxy that answers nothing would fail it.
  varnel_set_proxy(client, 1, "127.0.0.1", testing::pickFreePort(), "", "");
  ASSERT_TRUE(client->config.proxy.present);
  std::vector<std::string> asked;
  TcpResolver resolver = [&](const std::string& host, std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
    asked.push_back(host);
    std::vector<platform::SocketAddress> out;
    for (const char* a : {"::1", "127.0.0.1", "127.0.0.2", "127.0.0.3"}) out.push_back(*platform::parseIpLiteral(a, p));
    return out;
  };
  // A known server address is set first, so that its replacement by the probed address can be
  // seen.
  client->server_socket_address = IpEndpoint{*parseStrictIpv4("192.0.2.50"), port};
  clusterProbe(*client, resolver);
  bad->join();
  good->join();
  // The resolver is asked once, with the configured host name rather than the server address.
  EXPECT_EQ(asked, std::vector<std::string>{"vpn.cluster.test"});
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_TRUE(log.contains("Cluster probe OK: 127.0.0.2:" + std::to_string(port)));
  EXPECT_EQ(varnel_get_effective_server_ip(client), 0x7F000002u);
  ASSERT_TRUE(client->server_socket_address.has_value());
  EXPECT_EQ(client->server_socket_address->address.bytes[3], 2);
  varnel_destroy(client);
}

// The clock the dial below moves on: the connect to an address takes time
// (up to its 3 s limit), and the path must carry the time the address was
// tried, not the time its connect finished.
ManualClock* g_probe_clock = nullptr;

// Moves the manual clock 5 s forward before dialing. A path taken after the connect would then
// read 2025-02-01 00:00:04 (dt20250201000004) instead of 23:59:59.
std::int32_t slowDial(const char* host, std::uint16_t port) {
  g_probe_clock->advance(5000);
  auto socket = connectWithTimeout(*platform::parseIpLiteral(host, port), 2000);
  return socket ? socket->release() : -1;
}

// A single loopback server records the request line it receives. The dial callback stands in for
// the connect, so the test can tell a time taken before the connect from one taken after it.
TEST(ClusterProbe, ThePathCarriesTheTimeTheAddressWasTried) {
  LogCapture log;
  const std::uint16_t port = testing::pickFreePort();
  std::string request;
  InProcessTlsServer server(
      [&](SSL* ssl, int) {
        char c = 0;
        while (request.size() < 4096 && SSL_read(ssl, &c, 1) == 1) {
          request.push_back(c);
          if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        testing::sendRaw(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n");
      },
      0, "127.0.0.1", port);
  ManualClock clock(1738367999000);  // 2025-01-31 23:59:59 UTC
  g_probe_clock = &clock;
  VarnelClient* client = varnel_create_anonymous("192.0.2.50", port, "HUB");
  client->clock = &clock;
  varnel_set_hostname(client, "vpn.cluster.test");
  varnel_set_verify_certificate(client, false);
  TcpResolver resolver = [](const std::string&, std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
    return std::vector<platform::SocketAddress>{*platform::parseIpLiteral("127.0.0.1", p)};
  };
  // The dial callback is process-wide, so it is cleared right after the probe and later tests dial
  // normally.
  varnel_set_tcp_dial_callback(&slowDial);
  clusterProbe(*client, resolver);
  varnel_set_tcp_dial_callback(nullptr);
  server.join();
  // rfind with position 0 returns 0 only when the request begins with this line.
  EXPECT_EQ(request.rfind("GET /api/VPN/dt20250131235959 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_TRUE(log.contains("Cluster probe OK: 127.0.0.1:" + std::to_string(port)));
  varnel_destroy(client);
}

TEST(ClusterProbe, NoHostNameOrALiteralMeansNoProbe) {
  for (const char* hostname : {"", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(hostname);
    VarnelClient* client = varnel_create_anonymous("192.0.2.50", 443, "HUB");
    if (*hostname != '\0') varnel_set_hostname(client, hostname);
    int resolved = 0;
    TcpResolver resolver = [&](const std::string&, std::uint16_t) -> Result<std::vector<platform::SocketAddress>> {
      ++resolved;
      return std::vector<platform::SocketAddress>{};
    };
    clusterProbe(*client, resolver);
    EXPECT_EQ(resolved, 0);
    varnel_destroy(client);
  }
}

// A listener that never accepts on a loopback address: the kernel takes the
// TCP connect, and then nothing ever answers the TLS handshake.
int silentListener(const char* address, std::uint16_t port) {
  // Binds and listens with a backlog of 4 but never accepts: the kernel completes the TCP connect
  // into the backlog, while the TLS handshake is never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << address;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// A host name whose addresses all stay silent (the TCP connect is taken,
// the TLS handshake never answered): the host's stop ends the probe at
// once, and without one the probe ends at its one deadline (the connect
// time-out) instead of after 3 s for each address in turn.
TEST(ClusterProbe, ASilentClusterEndsAtAStopOrAtTheProbesDeadline) {
  // One timing case: when the stop is requested, the connect time-out that sets the probe's
  // deadline, and the elapsed bound.
  struct Row {
    const char* name;
    int stop_after_ms;  // -1: no stop
    std::uint32_t connect_timeout_ms;
    std::chrono::milliseconds at_most;
  };
  // With connect time-out 0 the deadline is 30 s, so only the stop at 300 ms can end the probe
  // within 2 s. With 1000 ms, the first address gets min(3000, 1000/2) = 500 ms and each later one
  // half of what is left, far below six addresses at 3 s each.
  const Row rows[] = {
      {"a stop", 300, 0, std::chrono::milliseconds(2000)},
      {"the deadline", -1, 1000, std::chrono::milliseconds(2500)},
  };
  const char* const silent[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint16_t port = testing::pickFreePort();
    std::vector<int> listeners;
    for (const char* a : silent) listeners.push_back(silentListener(a, port));
    VarnelClient* client = varnel_create_anonymous("192.0.2.50", port, "HUB");
    varnel_set_hostname(client, "vpn.cluster.test");
    if (row.connect_timeout_ms != 0) varnel_set_connect_timeout(client, row.connect_timeout_ms);
    client->server_socket_address = IpEndpoint{*parseStrictIpv4("192.0.2.50"), port};
    TcpResolver resolver = [&](const std::string&, std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
      std::vector<platform::SocketAddress> out;
      for (const char* a : silent) out.push_back(*platform::parseIpLiteral(a, p));
      return out;
    };
    // Requests the stop from another thread while clusterProbe blocks; it returns at once in the
    // row without a stop.
    std::thread stopper([&] {
      if (row.stop_after_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(row.stop_after_ms));
      varnel_request_stop(client);
    });
    const auto start = std::chrono::steady_clock::now();
    clusterProbe(*client, resolver);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, row.at_most);
    // The first octet is still 192: no silent address was recorded.
    EXPECT_EQ(client->server_socket_address->address.bytes[0], 192);
    varnel_destroy(client);
    for (int fd : listeners) ::close(fd);
  }
}

// With certificate checks on (the default), the probe checks the
// certificate and the name as the primary connection does: a server the
// test authority did not sign and one whose certificate names another host
// are passed over, though both answer the probe right. With checks off the
// first that answers is taken.
TEST(ClusterProbe, OnlyAServerWhoseCertificateHoldsIsPicked) {
  const testing::TestPki& pki = testing::TestPki::get();
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
  struct Server {
    const char* address;
    std::string cert, key;
  };
  struct Row {
    const char* name;
    bool verify;
    std::vector<Server> servers;
    const char* picked;
  };
  const Row rows[] = {
      {"checks on",
       true,
       {{"127.0.0.1", pki.untrusted_cert, pki.untrusted_key},
        {"127.0.0.2", pki.wrong_name_cert, pki.wrong_name_key},
        {"127.0.0.3", pki.server_cert, pki.server_key}},
       "127.0.0.3"},
      {"checks off", false, {{"127.0.0.1", pki.untrusted_cert, pki.untrusted_key}}, "127.0.0.1"},
  };
  // Trust in the test authority is set process-wide for both rows and cleared after the loop.
  setTrustedRootsFileForTesting(pki.ca_cert);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    const std::uint16_t port = testing::pickFreePort();
    // The counters are sized up front and never grow. The picked server is last in each row, so
    // seen.back() is its count.
    std::vector<std::atomic<int>> seen(row.servers.size());
    std::vector<std::unique_ptr<InProcessTlsServer>> servers;
    for (std::size_t i = 0; i < row.servers.size(); ++i) {
      const Server& server = row.servers[i];
      servers.push_back(probeServer(server.address, port, answer, seen[i], server.cert, server.key));
    }
    // The certificates name localhost: that is the host name probed.
    VarnelClient* client = varnel_create_anonymous("192.0.2.50", port, "HUB");
    // The host name is passed as the TLS name, so it must match the name in the server certificate
    // for the trusted one to pass.
    varnel_set_hostname(client, "localhost");
    varnel_set_verify_certificate(client, row.verify);
    client->server_socket_address = IpEndpoint{*parseStrictIpv4("192.0.2.50"), port};
    TcpResolver resolver = [&](const std::string&, std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
      std::vector<platform::SocketAddress> out;
      for (const Server& server : row.servers) out.push_back(*platform::parseIpLiteral(server.address, p));
      return out;
    };
    clusterProbe(*client, resolver);
    for (auto& server : servers) server->join();
    EXPECT_TRUE(log.contains(std::string("Cluster probe OK: ") + row.picked + ":" + std::to_string(port)));
    // The server that was recorded answered exactly one probe connection.
    EXPECT_EQ(seen.back().load(), 1);  // the one picked answered the probe
    varnel_destroy(client);
  }
  setTrustedRootsFileForTesting({});
}

// No server listens on the free port, so the single connect fails, the configured address stays,
// and no "Cluster probe OK" line is logged.
TEST(ClusterProbe, NothingAnswersLeavesTheConfiguredAddress) {
  LogCapture log;
  VarnelClient* client = varnel_create_anonymous("192.0.2.50", testing::pickFreePort(), "HUB");
  varnel_set_hostname(client, "vpn.cluster.test");
  client->server_socket_address = IpEndpoint{*parseStrictIpv4("192.0.2.50"), 1};
  TcpResolver resolver = [](const std::string&, std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
    return std::vector<platform::SocketAddress>{*platform::parseIpLiteral("127.0.0.1", p)};
  };
  clusterProbe(*client, resolver);
  EXPECT_EQ(client->server_socket_address->address.bytes[0], 192);
  // rfind with position 0 returns npos for a line that does not begin with the text.
  for (const std::string& line : log.texts()) EXPECT_EQ(line.rfind("Cluster probe OK", 0), std::string::npos);
  varnel_destroy(client);
}

}  // namespace
}  // namespace varnel

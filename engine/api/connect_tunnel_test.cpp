// Whole sessions through the engine's real TUN adapter. Each test makes a
// network namespace for the client: the test VPN server listens on its
// loopback, varnel_connect logs in, the data loop runs the virtual host,
// the lease of the server's hub lands on the TUN interface, traffic goes
// through the tunnel, and the disconnect leaves nothing behind; a session
// also runs as a normal user whose program holds CAP_NET_ADMIN as a file
// capability. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "api/connect_steps.h"
#include "api/fake_connect_steps.h"
#include "base/log_capture.h"
#include "platform/clock.h"
#include "session/client.h"
#include "api/test_routed_server.h"
#include "test_server_fixture.h"
#include "varnel.h"
#include "platform/test_namespaces.h"

namespace varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestServer;

// Whether a logged line starts with the text (log.contains wants the
// whole line).
bool loggedLineStartingWith(const LogCapture& log, const std::string& text) {
  for (const std::string& line : log.texts()) {
    if (line.starts_with(text)) return true;
  }
  return false;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The path the session's own connections take to an address: the kernel's
// route for a packet that carries the engine's mark.
std::string ownPathTo(const std::string& address) {
  return programOutput({"ip", "-4", "route", "get", address, "mark", std::to_string(kOwnTrafficMark)});
}

TEST(TunnelSession, LeaseOnTheTunPingRoutesAndNothingLeftBehind) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  Namespace ns("vnsess");
  ASSERT_TRUE(ns.made());
  ASSERT_EQ(runProgram({"ip", "-n", ns.name(), "link", "set", "lo", "up"}), 0);
  LogCapture log;

  bool ran = ns.run([&] {
    TestServer server({.users = {{"alice", "Secret"}}});
    ASSERT_TRUE(server.start()) << server.error();
    VarnelClient* client = varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "Secret");
    ASSERT_NE(client, nullptr);
    varnel_set_verify_certificate(client, false);
    varnel_set_enable_custom_routes(client, true);
    varnel_set_ipv4_include(client, "10.66.0.0/16\n10.65.3.0/24");

    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(varnel_connect(client), 0);
    ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << server.output();
    auto leased_after = std::chrono::steady_clock::now() - started;
    std::printf("[ perf ] varnel_connect to DHCP lease: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(leased_after).count()));

    std::uint32_t leased = varnel_get_assigned_ip(client);
    EXPECT_EQ(leased >> 8, 0x0A4D00u);  // 10.77.0.x from the hub's pool
    EXPECT_EQ(varnel_get_gateway_ip(client), 0x0A4D0001u);
    EXPECT_EQ(varnel_get_assigned_mask(client), 0xFFFFFF00u);
    // The ACK's work (address command, routes) runs right after the lease
    // is recorded; wait for its last step.
    ASSERT_TRUE(waitFor([&] { return log.contains("[ROUTING] Split-tunnel configured with 2 route(s)"); }, 10000));
    EXPECT_THAT(programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}),
                HasSubstr("inet " + dotted(leased) + "/24"));
    // The session's routes are in its own table, none in the host's.
    std::string routes = tunnelTableRoutes();
    EXPECT_THAT(routes, HasSubstr("10.66.0.0/16 via 10.77.0.1 dev varnel-vpn"));
    EXPECT_THAT(routes, HasSubstr("10.65.3.0/24 via 10.77.0.1 dev varnel-vpn"));
    EXPECT_EQ(programOutput({"ip", "-4", "route", "show"}), "");
    // The full tunnel (the default setting): every other address leaves by
    // the tunnel, and no default route was added or replaced.
    EXPECT_TRUE(log.contains("[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.77.0.1"));
    EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 via 10.77.0.1"));
    EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 via 10.77.0.1"));
    EXPECT_THAT(programOutput({"ip", "-4", "route", "get", "203.0.113.9"}), HasSubstr("dev varnel-vpn"));
    EXPECT_EQ(programOutput({"ip", "-4", "route", "show", "default"}), "");

    // The hub's gateway answers ping through the tunnel.
    EXPECT_EQ(runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"}), 0);
    CStats stats{};
    varnel_get_stats(client, &stats);
    EXPECT_GT(stats.packets_received, 0u);
    EXPECT_GT(stats.packets_sent, 0u);

    EXPECT_EQ(varnel_disconnect(client), 0);
    EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
    EXPECT_EQ(programOutput({"ip", "-4", "route", "show"}), "");
    EXPECT_EQ(engineRouting(), "");
    varnel_destroy(client);
  });
  ASSERT_TRUE(ran);
}

// The test server's hub bridged to a TAP interface in a hub namespace where
// dnsmasq serves DHCP and DHCPv6; the client namespace reaches the server
// over a veth pair and gets its lease from dnsmasq through the tunnel.
// The byte at position i of a bulk transfer: a pattern that a lost,
// repeated or reordered piece breaks.
std::uint8_t patternByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13 ^ i >> 11); }

// address:port as a socket address, IPv4 or IPv6.
std::pair<sockaddr_storage, socklen_t> socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    return {storage, sizeof(sockaddr_in6)};
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
  return {storage, sizeof(sockaddr_in)};
}

// Sends `bytes` of the pattern from this namespace to a listener that
// `peer` opens on address:port (IPv4 or IPv6), which checks them and sends
// as many back; an error text when anything is missing or wrong. Both ends
// give up after 30 s without progress. prepare, when given, sets options
// on this side's socket before it connects.
std::optional<std::string> bulkTransferBothWays(const Namespace& peer, const std::string& address, std::uint16_t port,
                                                std::uint64_t bytes,
                                                const std::function<void(int)>& prepare = nullptr) {
  const auto [at, at_length] = socketAddress(address, port);
  int listener = -1;
  peer.run([&] {
    listener = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), at_length) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
    }
  });
  if (listener < 0) return "cannot listen on the peer";
  auto limit = [](int fd) {
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  };
  auto sendPattern = [&](int fd) {
    std::vector<std::uint8_t> piece(65536);
    for (std::uint64_t at = 0; at < bytes;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), bytes - at));
      for (std::size_t i = 0; i < n; ++i) piece[i] = patternByte(at + i);
      ssize_t sent = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += static_cast<std::uint64_t>(sent);
    }
    return true;
  };
  // The offset of the first byte that broke the pattern, or of the end.
  auto receivePattern = [&](int fd) {
    std::vector<std::uint8_t> piece(65536);
    std::uint64_t at = 0;
    while (at < bytes) {
      ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
      if (got <= 0) return at;
      for (ssize_t i = 0; i < got; ++i) {
        if (piece[static_cast<std::size_t>(i)] != patternByte(at)) return at;
        ++at;
      }
    }
    return at;
  };
  std::uint64_t peer_got = 0;
  std::thread far_end([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    limit(fd);
    peer_got = receivePattern(fd);
    if (peer_got == bytes) sendPattern(fd);
    ::close(fd);
  });
  int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  limit(fd);
  if (prepare) prepare(fd);
  std::uint64_t back = 0;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), at_length) == 0;
  if (connected && sendPattern(fd)) back = receivePattern(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  ::shutdown(listener, SHUT_RDWR);
  far_end.join();
  ::close(listener);
  if (!connected) return "cannot connect through the tunnel";
  if (peer_got != bytes) return "the peer got " + std::to_string(peer_got) + " of " + std::to_string(bytes) + " bytes whole";
  if (back != bytes) return "back came " + std::to_string(back) + " of " + std::to_string(bytes) + " bytes whole";
  return std::nullopt;
}

// Joins the two namespaces by a veth pair (the server's side 192.168.77.1),
// starts the server in `hub` with its hub on the TAP interface hub0
// (10.78.1.1/24, fd00:78::1/64) and dnsmasq on it. A reason to skip when
// something is missing on this machine; the test fails on the way where
// a step that should work does not.
std::optional<std::string> bridgeHubBehindServer(const Namespace& hub, const Namespace& cli, TestServer& server,
                                                 Dnsmasq& dnsmasq) {
  if (auto why = namespacesUnavailable()) return why;
  if (runProgram({"dnsmasq", "--version"}) != 0) return "dnsmasq is not installed";
  EXPECT_TRUE(hub.made() && cli.made());
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "vh0", "netns", hub.name(), "type", "veth", "peer", "name", "vc0", "netns", cli.name()},
           {"ip", "-n", hub.name(), "address", "add", "192.168.77.1/30", "dev", "vh0"},
           {"ip", "-n", cli.name(), "address", "add", "192.168.77.2/30", "dev", "vc0"},
           {"ip", "-n", hub.name(), "link", "set", "vh0", "up"},
           {"ip", "-n", cli.name(), "link", "set", "vc0", "up"},
           {"ip", "-n", hub.name(), "link", "set", "lo", "up"},
           {"ip", "-n", cli.name(), "link", "set", "lo", "up"}}) {
    EXPECT_EQ(runProgram(command), 0) << command[3];
  }
  runProgram(hub.exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"}));
  bool started = false;
  hub.run([&] { started = server.start(); });
  EXPECT_TRUE(started) << server.error();
  if (!started) return std::nullopt;
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "-n", hub.name(), "address", "add", "10.78.1.1/24", "dev", "hub0"},
           {"ip", "-n", hub.name(), "address", "add", "fd00:78::1/64", "dev", "hub0", "nodad"},
           {"ip", "-n", hub.name(), "link", "set", "hub0", "up"}}) {
    EXPECT_EQ(runProgram(command), 0) << command[3];
  }
  return dnsmasq.start(hub, "hub0", "10.78.1.", "fd00:78::");
}

// Waits until the hub's gateway answers a ping from the calling thread's
// namespace, one echo request at a time, for up to 10 s; an error text that
// says what the hub saw when it never did. Until the gateway answers the
// virtual host's ARP query, every packet the engine frames carries a new
// random destination MAC, which the kernel behind hub0 drops as meant for
// another host; that query goes out only after the acknowledgement's
// address and route commands have run, while a ping started as soon as the
// address is on the interface already waits in the adapter's queue. On a
// loaded machine those commands take longer than a short ping lasts, and
// every one of its echo requests is lost.
std::optional<std::string> gatewayAnswers(const Namespace& hub, const std::string& gateway) {
  constexpr auto kLimit = std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  int tries = 0;
  do {
    ++tries;
    if (runProgram({"ping", "-c", "1", "-W", "1", gateway}) == 0) return std::nullopt;
  } while (std::chrono::steady_clock::now() < deadline);
  return gateway + " answered none of " + std::to_string(tries) + " pings through the tunnel in " +
         std::to_string(kLimit.count()) + " s; the hub's neighbours on hub0 (the client's address is among them once "
         "its ARP query came through): [" +
         programOutput({"ip", "-n", hub.name(), "neigh", "show", "dev", "hub0"}) + "], the hub's counters of hub0: [" +
         programOutput({"ip", "-n", hub.name(), "-s", "link", "show", "dev", "hub0"}) + "]";
}

TEST(TunnelSession, LeaseFromDnsmasqBehindTheServerPingBothWaysAndCleanUp) {
  Namespace hub("vnthub");
  Namespace cli("vntcli");
  TestServer server({.users = {{"alice", "Secret"}}, .extra_args = {"--listen", "192.168.77.1", "--tap", "hub0"}});
  Dnsmasq dnsmasq;
  if (auto why = bridgeHubBehindServer(hub, cli, server, dnsmasq)) GTEST_SKIP() << *why;
  ASSERT_FALSE(::testing::Test::HasFailure());
  LogCapture log;

  bool ran = cli.run([&] {
    VarnelClient* client = varnel_create("192.168.77.1", server.port(), server.hub().c_str(), "alice", "Secret");
    ASSERT_NE(client, nullptr);
    varnel_set_verify_certificate(client, false);
    varnel_set_enable_custom_routes(client, true);
    varnel_set_ipv4_include(client, "10.66.0.0/16");

    auto started_at = std::chrono::steady_clock::now();
    ASSERT_EQ(varnel_connect(client), 0);
    ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << dnsmasq.log();
    std::printf("[ perf ] varnel_connect to a DHCP lease from dnsmasq through the server: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started_at)
                                           .count()));
    std::uint32_t leased = varnel_get_assigned_ip(client);
    EXPECT_GE(leased, 0x0A4E0132u);
    EXPECT_LE(leased, 0x0A4E0163u);
    EXPECT_EQ(varnel_get_gateway_ip(client), 0x0A4E0101u);
    ASSERT_TRUE(waitFor([&] { return log.contains("[ROUTING] Split-tunnel configured with 1 route(s)"); }, 10000));
    EXPECT_THAT(programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}),
                HasSubstr("inet " + dotted(leased) + "/24"));
    EXPECT_THAT(tunnelTableRoutes(), HasSubstr("10.66.0.0/16 via 10.78.1.1 dev varnel-vpn"));

    // Ping through the tunnel both ways.
    EXPECT_EQ(runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.78.1.1"}), 0);
    EXPECT_EQ(runProgram(hub.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", dotted(leased)})), 0);
    // Bulk TCP both ways: the adapter's large reads are cut into whole
    // packets, and what arrives is joined into large writes, byte for byte.
    EXPECT_EQ(bulkTransferBothWays(hub, "10.78.1.1", 5201, 24ull << 20), std::nullopt);
    // DHCPv6 from the same server.
    EXPECT_TRUE(waitFor([&] { return log.contains("DHCPv6 REPLY received \xE2\x80\x94 configuring IPv6 address"); },
                        8000))
        << dnsmasq.log();

    EXPECT_EQ(varnel_disconnect(client), 0);
    EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
    EXPECT_THAT(programOutput({"ip", "-4", "route", "show"}), Not(HasSubstr("10.66.0.0")));
    EXPECT_EQ(engineRouting(), "");
    EXPECT_THAT(programOutput({"ip", "-4", "address", "show"}), Not(HasSubstr("10.78.1.")));
    varnel_destroy(client);
  });
  ASSERT_TRUE(ran);
}

// With the fast path up, a bulk transfer both ways travels as datagrams:
// the adapter's large sends and the TAP device's super-frames are cut into
// frames that each fit one, instead of the full-sized ones taking the
// tunnel beside the fast path (where they overtake each other), and every
// byte arrives in order.
TEST(TunnelSession, WithTheFastPathUpABulkTransferTravelsAsDatagramsByteForByte) {
  Namespace hub("vnuhub");
  Namespace cli("vnucli");
  TestServer server({.users = {{"alice", "Secret"}}, .extra_args = {"--listen", "192.168.77.1", "--tap", "hub0"}});
  Dnsmasq dnsmasq;
  if (auto why = bridgeHubBehindServer(hub, cli, server, dnsmasq)) GTEST_SKIP() << *why;
  ASSERT_FALSE(::testing::Test::HasFailure());
  LogCapture log;
  bool ran = cli.run([&] {
    VarnelClient* client = varnel_create("192.168.77.1", server.port(), server.hub().c_str(), "alice", "Secret");
    ASSERT_NE(client, nullptr);
    varnel_set_verify_certificate(client, false);
    varnel_set_udp_acceleration(client, true);
    ASSERT_EQ(varnel_connect(client), 0);
    ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << dnsmasq.log();
    ASSERT_TRUE(waitFor([&] { return log.contains("[udp_accel] UDP acceleration established"); }, 15000));
    ASSERT_TRUE(waitFor(
        [&] {
          return programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}).find("inet 10.78.1.") !=
                 std::string::npos;
        },
        10000));
    // The server sends by UDP once the client has: a ping opens the way.
    EXPECT_EQ(gatewayAnswers(hub, "10.78.1.1"), std::nullopt);
    EXPECT_EQ(bulkTransferBothWays(hub, "10.78.1.1", 5202, 24ull << 20), std::nullopt);
    EXPECT_EQ(varnel_disconnect(client), 0);
    varnel_destroy(client);
  });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(server.waitForEvent("session_ended"));
  const std::string ended = server.eventsNamed("session_ended").front();
  auto counter = [&](const std::string& name) {
    std::size_t at = ended.find(" " + name + "=");
    return at == std::string::npos ? -1L : std::stol(ended.substr(at + name.size() + 2));
  };
  // 24 MiB each way is some 18000 frames of data: all but a few (the
  // lease's exchange, the first packets before the path carried data, the
  // handshake's) went as datagrams.
  EXPECT_GT(counter("udp_frames_in"), 17000) << ended;
  EXPECT_GT(counter("udp_frames_out"), 17000) << ended;
  EXPECT_LT(counter("frames_from_client") - counter("udp_frames_in"), 200) << ended;
  EXPECT_LT(counter("frames_to_client") - counter("udp_frames_out"), 200) << ended;
}

// The hub's side of a session's IPv6 address: the interface there resolves
// it to the engine's MAC address (which it learned for the IPv4 lease),
// since the engine answers neighbour solicitations for its link-local
// address only. False when that address is not known there.
bool neighbourOnTheHub(const Namespace& hub, const std::string& ipv6, std::uint32_t leased) {
  const std::string entry = programOutput({"ip", "-n", hub.name(), "neigh", "show", dotted(leased), "dev", "hub0"});
  const std::size_t at = entry.find("lladdr ");
  if (at == std::string::npos) return false;
  const std::string mac = entry.substr(at + 7, 17);
  return runProgram({"ip", "-n", hub.name(), "-6", "neigh", "replace", ipv6, "lladdr", mac, "dev", "hub0", "nud",
                     "permanent"}) == 0;
}

// A TCP send over IPv6 that carries an extension header (here destination
// options, set on the socket) reaches the adapter as large sends with the
// header in front of TCP; each is cut where the kernel says TCP starts,
// also into frames that fit one datagram while the fast path is up, and
// every byte arrives in order.
TEST(TunnelSession, AnIpv6TransferWithExtensionHeadersArrivesByteForByte) {
  struct Row {
    const char* name;
    bool udp;
  };
  const Row rows[] = {{"one TLS connection", false}, {"the fast path", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Namespace hub("vnxhub");
    Namespace cli("vnxcli");
    TestServer server({.users = {{"alice", "Secret"}},
                       .extra_args = {"--listen", "192.168.77.1", "--tap", "hub0"},
                       .launcher = {}});
    Dnsmasq dnsmasq;
    const int failures = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    if (auto why = bridgeHubBehindServer(hub, cli, server, dnsmasq)) GTEST_SKIP() << *why;
    ASSERT_EQ(::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(), failures)
        << "the set-up failed";
    LogCapture log;
    bool ran = cli.run([&] {
      VarnelClient* client = varnel_create("192.168.77.1", server.port(), server.hub().c_str(), "alice", "Secret");
      ASSERT_NE(client, nullptr);
      varnel_set_verify_certificate(client, false);
      varnel_set_udp_acceleration(client, row.udp);
      ASSERT_EQ(varnel_connect(client), 0);
      ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << dnsmasq.log();
      if (row.udp) {
        ASSERT_TRUE(waitFor([&] { return log.contains("[udp_accel] UDP acceleration established"); }, 15000));
      }
      ASSERT_TRUE(waitFor(
          [&] {
            return programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}).find("inet 10.78.1.") !=
                   std::string::npos;
          },
          10000));
      // The way is open once the gateway answers (for the fast path too:
      // the server sends by UDP once the client has).
      EXPECT_EQ(gatewayAnswers(hub, "10.78.1.1"), std::nullopt);
      ASSERT_EQ(runProgram({"ip", "-6", "address", "add", "fd00:78::50/64", "dev", "varnel-vpn", "nodad"}), 0);
      ASSERT_TRUE(neighbourOnTheHub(hub, "fd00:78::50", varnel_get_assigned_ip(client)))
          << "the hub's neighbours on hub0: " << programOutput({"ip", "-n", hub.name(), "neigh", "show", "dev", "hub0"});
      ASSERT_EQ(runProgram({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "2", "fd00:78::1"}), 0)
          << "the hub's neighbours on hub0: " << programOutput({"ip", "-n", hub.name(), "neigh", "show", "dev", "hub0"});
      // Eight bytes of destination options: one PadN option.
      const std::uint8_t options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
      EXPECT_EQ(bulkTransferBothWays(hub, "fd00:78::1", 5204, 8ull << 20,
                                     [&](int fd) {
                                       EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, options, sizeof options),
                                                 0);
                                     }),
                std::nullopt);
      EXPECT_EQ(varnel_disconnect(client), 0);
      varnel_destroy(client);
    });
    ASSERT_TRUE(ran);
  }
}

// Bulk TCP uploads from the calling thread's namespace to a sink that
// `peer` opens on address:port, each sending as fast as it can until the
// object goes; the sink reads and drops what comes.
class BulkUploads {
 public:
  BulkUploads(const Namespace& peer, const std::string& address, std::uint16_t port, int count) {
    const auto [at, at_length] = socketAddress(address, port);
    peer.run([&] {
      listener_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), at_length) != 0 || ::listen(listener_, count) != 0) {
        ::close(listener_);
        listener_ = -1;
      }
    });
    if (listener_ < 0) return;
    sink_ = std::thread([this, count] { drain(count); });
    for (int i = 0; i < count; ++i) {
      senders_.emplace_back([this, at = at, at_length = at_length] {
        int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The send time-out bounds the connect too; once connected, a send
        // looks at the end every 200 ms.
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), at_length) == 0) {
          wait = timeval{0, 200000};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
          ++connected_;
          std::vector<std::uint8_t> piece(65536, 0x5A);
          while (!done_) {
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR) break;
          }
        }
        ::close(fd);
      });
    }
  }
  ~BulkUploads() {
    done_ = true;
    for (std::thread& sender : senders_) sender.join();
    if (sink_.joinable()) sink_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  BulkUploads(const BulkUploads&) = delete;
  BulkUploads& operator=(const BulkUploads&) = delete;

  // Whether every upload is connected, waiting up to within_ms.
  bool running(int count, int within_ms) const {
    return waitFor([&] { return connected_.load() == count; }, within_ms);
  }

 private:
  void drain(int count) {
    std::vector<pollfd> ends;
    std::vector<std::uint8_t> sink(1 << 20);
    while (!done_) {
      std::vector<pollfd> waiting = ends;
      if (static_cast<int>(ends.size()) < count) waiting.push_back({listener_, POLLIN, 0});
      if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (waiting[i].revents != 0) (void)::recv(ends[i].fd, sink.data(), sink.size(), MSG_DONTWAIT);
      }
      if (waiting.size() > ends.size() && waiting.back().revents != 0) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ends.push_back({fd, POLLIN, 0});
      }
    }
    for (const pollfd& end : ends) ::close(end.fd);
  }

  int listener_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> connected_{0};
  std::thread sink_;
  std::vector<std::thread> senders_;
};

// The adapter's count of packets it dropped before the engine read them.
long adapterDrops(const Namespace& ns) {
  const std::string text = programOutput(ns.exec({"cat", "/sys/class/net/varnel-vpn/statistics/tx_dropped"}));
  return text.empty() ? -1 : std::stol(text);
}

// The UDP lines of a namespace's protocol counters (names, then values).
std::string udpCounters(const Namespace& ns) {
  std::string lines;
  std::istringstream in(programOutput(ns.exec({"cat", "/proc/net/snmp"})));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Udp:")) lines += line + "\n";
  }
  return lines;
}

// A burst of datagrams from an application (one sendmmsg, or a segmented
// UDP send, which the kernel takes apart since the adapter offers no UDP
// segmentation) waits whole in the adapter's queue until the data loop
// reads it, and reaches the far side of the hub datagram for datagram,
// also while bulk uploads through the tunnel keep the queue busy.
TEST(TunnelSession, ABurstOfDatagramsFromTheHostReachesTheHubWhole) {
  Namespace hub("vnbhub");
  Namespace cli("vnbcli");
  TestServer server({.users = {{"alice", "Secret"}}, .extra_args = {"--listen", "192.168.77.1", "--tap", "hub0"}, .launcher = {}});
  Dnsmasq dnsmasq;
  if (auto why = bridgeHubBehindServer(hub, cli, server, dnsmasq)) GTEST_SKIP() << *why;
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr std::uint16_t kPort = 5300;
  constexpr std::size_t kPayload = 1472;  // a 1500-byte IP packet
  constexpr int kRounds = 10;
  int receiver = -1;
  hub.run([&] {
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int room = 16 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.78.1.1", &at.sin_addr);
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(receiver);
      receiver = -1;
    }
  });
  ASSERT_GE(receiver, 0);
  // Datagrams that arrived, by the tag each carries in its first bytes.
  std::set<std::uint32_t> arrived;
  auto drain = [&] {
    std::vector<std::uint8_t> datagram(65536);
    for (;;) {
      ssize_t n = ::recv(receiver, datagram.data(), datagram.size(), 0);
      if (n < 0) return;
      std::uint32_t tag = 0;
      if (n == static_cast<ssize_t>(kPayload)) std::memcpy(&tag, datagram.data(), sizeof tag);
      arrived.insert(tag);
    }
  };

  bool ran = cli.run([&] {
    VarnelClient* client = varnel_create("192.168.77.1", server.port(), server.hub().c_str(), "alice", "Secret");
    ASSERT_NE(client, nullptr);
    varnel_set_verify_certificate(client, false);
    ASSERT_EQ(varnel_connect(client), 0);
    ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << dnsmasq.log();
    ASSERT_TRUE(waitFor(
        [&] {
          return programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}).find("inet 10.78.1.") !=
                 std::string::npos;
        },
        10000));
    // The way is open once the gateway answers.
    ASSERT_EQ(gatewayAnswers(hub, "10.78.1.1"), std::nullopt);

    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int room = 16 << 20;
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.78.1.1", &to.sin_addr);
    struct Row {
      const char* name;
      int datagrams;
      bool segmented;
      int uploads;  // bulk TCP uploads through the tunnel meanwhile
    };
    const Row rows[] = {
        {"40 datagrams in one sendmmsg", 40, false, 0},
        {"64 datagrams in one sendmmsg", 64, false, 0},
        {"a segmented send of 44 datagrams (64 KiB)", 44, true, 0},
        // Each upload keeps its own share of the queue filled; the burst
        // and the uploads' segments all wait their turn.
        {"64 datagrams in one sendmmsg while eight uploads run", 64, false, 8},
    };
    std::uint32_t next_tag = 1;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      arrived.clear();
      std::unique_ptr<BulkUploads> uploads;
      if (row.uploads > 0) {
        uploads = std::make_unique<BulkUploads>(hub, "10.78.1.1", kPort + 1, row.uploads);
        ASSERT_TRUE(uploads->running(row.uploads, 10000));
        sleepMs(1000);  // their windows open up
      }
      const long drops_before = adapterDrops(cli);
      std::vector<std::uint8_t> bytes(kPayload * static_cast<std::size_t>(row.datagrams));
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < row.datagrams; ++i) {
          const std::uint32_t tag = next_tag++;
          std::memcpy(bytes.data() + kPayload * static_cast<std::size_t>(i), &tag, sizeof tag);
        }
        if (row.segmented) {
          int segment = static_cast<int>(kPayload);
          ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
          ASSERT_EQ(::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                    static_cast<ssize_t>(bytes.size()));
        } else {
          std::vector<iovec> parts(static_cast<std::size_t>(row.datagrams));
          std::vector<mmsghdr> messages(parts.size());
          for (std::size_t i = 0; i < parts.size(); ++i) {
            parts[i] = iovec{bytes.data() + kPayload * i, kPayload};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
          }
          ASSERT_EQ(::sendmmsg(sender, messages.data(), static_cast<unsigned>(messages.size()), 0), row.datagrams);
        }
        const std::size_t expected = static_cast<std::size_t>(row.datagrams) * static_cast<std::size_t>(round + 1);
        waitFor(
            [&] {
              drain();
              return arrived.size() >= expected;
            },
            2000);
      }
      EXPECT_EQ(arrived.size(), static_cast<std::size_t>(row.datagrams * kRounds))
          << "the hub's kernel counted (Udp: InDatagrams, RcvbufErrors, ...): " << udpCounters(hub);
      EXPECT_EQ(adapterDrops(cli), drops_before) << "dropped at the adapter";
      uploads.reset();
    }
    ::close(sender);
    EXPECT_EQ(varnel_disconnect(client), 0);
    varnel_destroy(client);
  });
  ::close(receiver);
  // What the server dropped on the way (at its TAP queue, for one), which
  // it tells once stopped.
  if (::testing::Test::HasFailure()) {
    server.stop();
    for (const std::string& line : server.eventsNamed("stats")) std::printf("test server: %s\n", line.c_str());
  }
  ASSERT_TRUE(ran);
}

TEST(TunnelSession, ALeaseOrASplitRouteOverTheServersAddressKeepsTheSessionOnItsPath) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    std::vector<std::string> hub_options;
    const char* include;     // the split-tunnel list, none when null
    const char* hub_gateway;  // answers ping through the tunnel
    bool full_tunnel;
  };
  const Row rows[] = {
      {"a lease whose network holds the server", {"--gateway", "10.99.0.1", "--pool-start", "10.99.0.50"}, nullptr,
       "10.99.0.1", true},
      {"a split-tunnel entry over the server", {}, "10.99.0.0/16", "10.77.0.1", true},
      // Alone, since it is one of the full tunnel's own routes.
      {"a split-tunnel entry of half the addresses", {}, "0.0.0.0/1", "10.77.0.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutedServer side;
    if (auto why = side.start(row.hub_options)) FAIL() << *why;
    std::string routes_before = side.clientRoutes();
    LogCapture log;
    bool ran = side.client_side.run([&] {
      VarnelClient* client = varnel_create("10.99.0.7", side.server->port(), side.server->hub().c_str(), "alice",
                                           "Secret");
      ASSERT_NE(client, nullptr);
      varnel_set_verify_certificate(client, false);
      varnel_set_default_route(client, row.full_tunnel);
      if (row.include != nullptr) {
        varnel_set_enable_custom_routes(client, true);
        varnel_set_ipv4_include(client, row.include);
      }
      ASSERT_EQ(varnel_connect(client), 0);
      ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << side.server->output();
      if (row.include != nullptr) {
        ASSERT_TRUE(waitFor([&] { return log.contains("[ROUTING] Split-tunnel configured with 1 route(s)"); }, 10000));
      } else {
        EXPECT_EQ(varnel_get_assigned_ip(client) >> 8, 0x0A6300u);  // 10.99.0.x
        // The address command has run once its line follows.
        std::string applied = "IP Address " + dotted(varnel_get_assigned_ip(client));
        ASSERT_TRUE(waitFor([&] { return log.contains(applied); }, 10000));
      }
      // The tunnel takes the server's address for every other program;
      // the session's own connections, marked, keep their way out.
      EXPECT_THAT(programOutput({"ip", "-4", "route", "get", "10.99.0.7"}), HasSubstr("dev varnel-vpn"));
      EXPECT_THAT(ownPathTo("10.99.0.7"), HasSubstr("via 192.168.77.1 dev vc0"));

      // The session's own traffic still reaches the server: the hub's
      // gateway answers through the tunnel.
      EXPECT_EQ(runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", row.hub_gateway}), 0);
      EXPECT_TRUE(varnel_is_connected(client));

      EXPECT_EQ(varnel_disconnect(client), 0);
      EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
      varnel_destroy(client);
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(side.clientRoutes(), routes_before);
    EXPECT_FALSE(log.contains("Data loop thread exited with error"));
  }
}

// The full tunnel in a client namespace whose own default routes lead to
// an upstream router: with the setting on, far addresses (one of each
// half) leave by the tunnel, far IPv6 addresses are refused (the tunnel
// carries none of this host's IPv6) while the host's own IPv6 network
// keeps its way, the session's own connections to the server and the
// proxy keep their way out and the namespace's default routes stay as they
// are; with it off, no route but the tunnel's own network goes on the
// tunnel and IPv6 goes as before. The disconnect leaves the routing as it
// found it.
TEST(TunnelSession, TheFullTunnelTakesEveryOtherAddressAndKeepsTheServersAndTheProxysPaths) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  if (runProgram({"tinyproxy", "-v"}) == -1) GTEST_SKIP() << "tinyproxy is not installed";
  struct Row {
    const char* name;
    bool full_tunnel;
    bool through_proxy;
  };
  const Row rows[] = {
      {"on, straight to the server", true, false},
      {"on, through an HTTP proxy", true, true},
      {"off", false, false},
  };
  const std::string upstream = "via 192.168.77.1 dev vc0";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutedServer side;
    if (auto why = side.start({})) FAIL() << *why;
    if (row.through_proxy) {
      if (auto why = side.startProxy()) FAIL() << *why;
    }
    std::string routes_before = side.clientRoutes();
    std::string default_before = programOutput({"ip", "-n", side.client_side.name(), "-4", "route", "show", "default"});
    ASSERT_THAT(default_before, HasSubstr("default " + upstream));
    LogCapture log;
    bool ran = side.client_side.run([&] {
      VarnelClient* client = varnel_create("10.99.0.7", side.server->port(), side.server->hub().c_str(), "alice",
                                           "Secret");
      ASSERT_NE(client, nullptr);
      varnel_set_verify_certificate(client, false);
      varnel_set_default_route(client, row.full_tunnel);
      if (row.through_proxy) varnel_set_proxy(client, 1, "10.98.0.8", 3128, "", "");
      ASSERT_EQ(varnel_connect(client), 0);
      ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << side.server->output();
      auto pathTo = [](const char* address) { return programOutput({"ip", "-4", "route", "get", address}); };
      // An echo to the router's far IPv6 address, answered or not.
      auto farIpv6Answers = [] { return runProgram({"ping", "-6", "-c", "1", "-W", "2", "2001:db8:99::7"}) == 0; };
      if (row.full_tunnel) {
        ASSERT_TRUE(waitFor(
            [&] { return log.contains("[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.77.0.1"); },
            10000));
        EXPECT_THAT(pathTo("203.0.113.9"), HasSubstr("via 10.77.0.1 dev varnel-vpn"));
        EXPECT_THAT(pathTo("100.64.0.9"), HasSubstr("via 10.77.0.1 dev varnel-vpn"));
        EXPECT_THAT(pathTo("10.99.0.7"), HasSubstr("dev varnel-vpn"));
        EXPECT_TRUE(waitFor(
            [&] {
              return log.contains("[ROUTING] IPv6 beyond the host's own networks is refused while the full tunnel is on");
            },
            5000));
        EXPECT_FALSE(farIpv6Answers());
        EXPECT_THAT(programOutput({"ip", "-6", "route", "get", "2001:db8:99::7"}), Not(HasSubstr("dev vc0")));
        EXPECT_EQ(runProgram({"ping", "-6", "-c", "1", "-W", "2", "fd00:77::1"}), 0);
      } else {
        std::string applied = "IP Address " + dotted(varnel_get_assigned_ip(client));
        ASSERT_TRUE(waitFor([&] { return log.contains(applied); }, 10000));
        EXPECT_THAT(pathTo("203.0.113.9"), HasSubstr(upstream));
        EXPECT_THAT(pathTo("100.64.0.9"), HasSubstr(upstream));
        EXPECT_THAT(pathTo("10.99.0.7"), HasSubstr(upstream));
        EXPECT_FALSE(loggedLineStartingWith(log, "[ROUTING] Configuring full-tunnel"));
        EXPECT_TRUE(farIpv6Answers());
        std::string on_tunnel = tunnelTableRoutes();
        EXPECT_THAT(on_tunnel, ::testing::StartsWith("10.77.0.0/24 dev varnel-vpn proto 118 scope link")) << on_tunnel;
        EXPECT_EQ(std::count(on_tunnel.begin(), on_tunnel.end(), '\n'), 1) << on_tunnel;
      }
      EXPECT_EQ(programOutput({"ip", "-4", "route", "show", "dev", "varnel-vpn"}), "");
      EXPECT_THAT(ownPathTo("10.99.0.7"), HasSubstr(upstream));
      if (row.through_proxy) {
        EXPECT_THAT(ownPathTo("10.98.0.8"), HasSubstr(upstream));
      }
      EXPECT_EQ(programOutput({"ip", "-4", "route", "show", "default"}), default_before);
      EXPECT_FALSE(loggedLineStartingWith(log, "Failed to configure full-tunnel routing"));

      // The session goes on through it: the hub's gateway answers.
      EXPECT_EQ(runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"}), 0);
      EXPECT_TRUE(varnel_is_connected(client));

      EXPECT_EQ(varnel_disconnect(client), 0);
      EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
      EXPECT_EQ(engineRouting(), "");
      EXPECT_TRUE(farIpv6Answers());
      varnel_destroy(client);
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(side.clientRoutes(), routes_before);
  }
}

// The full tunnel never takes the session's own connections, which carry
// the engine's mark: a host route to the server that the host has (the
// host's own, or one an older session left) is the host's and stays as it
// was found; when the cluster probe chose another address of the server
// than the one the primary connection went to, both keep their path; and
// an IPv4 default route through an IPv6 neighbour is a way out like any
// other.
TEST(TunnelSession, TheFullTunnelNeverTakesTheSessionsOwnConnections) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  enum class Host { stale_server_route, probe_chose_another_address, gateway_of_the_other_family };
  struct Row {
    const char* name;
    Host host;
  };
  const Row rows[] = {
      {"a host route to the server the host has", Host::stale_server_route},
      {"the cluster probe chose another address of the server", Host::probe_chose_another_address},
      {"an IPv4 default route through an IPv6 neighbour", Host::gateway_of_the_other_family},
  };
  const std::string upstream = "via 192.168.77.1 dev vc0";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutedServer side;
    // Listening on every address, the server answers at 10.99.0.8 too.
    if (auto why = side.start({"--listen", "0.0.0.0"})) FAIL() << *why;
    const std::string& ns = side.client_side.name();
    if (row.host == Host::stale_server_route) {
      ASSERT_EQ(runProgram({"ip", "-n", ns, "-4", "route", "add", "10.99.0.7/32", "via", "192.168.77.1", "dev", "vc0",
                            "onlink"}),
                0);
    }
    if (row.host == Host::probe_chose_another_address) {
      ASSERT_EQ(runProgram({"ip", "-n", side.server_side.name(), "address", "add", "10.99.0.8/32", "dev", "lo"}), 0);
    }
    if (row.host == Host::gateway_of_the_other_family) {
      if (auto why = side.routeThroughIpv6Neighbour()) FAIL() << *why;
    }
    std::string routes_before = side.clientRoutes();
    LogCapture log;
    EngineConnectSteps steps;
    steps.probe_resolver = [](const std::string&, std::uint16_t port) -> Result<std::vector<platform::SocketAddress>> {
      return std::vector<platform::SocketAddress>{*platform::parseIpLiteral("10.99.0.8", port)};
    };
    bool ran = side.client_side.run([&] {
      VarnelClient* client = varnel_create("10.99.0.7", side.server->port(), side.server->hub().c_str(), "alice",
                                           "Secret");
      ASSERT_NE(client, nullptr);
      varnel_set_verify_certificate(client, false);
      if (row.host == Host::probe_chose_another_address) {
        varnel_set_hostname(client, "cluster.vpn.test");
        client->steps = &steps;
        varnel_set_max_connections(client, 2);  // a data connection to the probe's address
      }
      ASSERT_EQ(varnel_connect(client), 0) << ::testing::PrintToString(log.texts());
      ASSERT_TRUE(waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) << side.server->output();
      auto pathTo = [](const char* address) { return programOutput({"ip", "-4", "route", "get", address}); };
      ASSERT_TRUE(waitFor(
          [&] { return log.contains("[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.77.0.1"); },
          10000))
          << ::testing::PrintToString(log.texts());
      const std::string way_out = row.host == Host::gateway_of_the_other_family ? "dev vc0" : upstream;
      EXPECT_THAT(pathTo("203.0.113.9"), HasSubstr("via 10.77.0.1 dev varnel-vpn"));
      EXPECT_THAT(ownPathTo("10.99.0.7"), HasSubstr(way_out));
      EXPECT_FALSE(loggedLineStartingWith(log, "Running: route add -host"));
      if (row.host == Host::stale_server_route) {
        // The host's own route to the server goes before the tunnel's.
        EXPECT_THAT(pathTo("10.99.0.7"), HasSubstr(upstream));
      }
      if (row.host == Host::probe_chose_another_address) {
        EXPECT_TRUE(log.contains("Cluster probe OK: 10.99.0.8:" + std::to_string(side.server->port())));
        EXPECT_THAT(ownPathTo("10.99.0.8"), HasSubstr(upstream));
        // Both connections carry the mark: the primary one to the
        // configured address, the data connections to the probe's.
        const std::string sockets = programOutput({"ss", "-H", "-t", "-n", "-e", "state", "established"});
        for (const char* server_address : {"10.99.0.7:", "10.99.0.8:"}) {
          std::istringstream lines(sockets);
          bool marked = false;
          for (std::string line; std::getline(lines, line);) {
            if (line.find(server_address) != std::string::npos && line.find("fwmark:0x766e6c") != std::string::npos) {
              marked = true;
            }
          }
          EXPECT_TRUE(marked) << server_address << " among " << sockets;
        }
      }

      // The session goes on through its own connection: the hub's gateway
      // answers through the tunnel.
      EXPECT_EQ(runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"}), 0);
      EXPECT_TRUE(varnel_is_connected(client));
      EXPECT_EQ(varnel_disconnect(client), 0);
      EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
      varnel_destroy(client);
    });
    ASSERT_TRUE(ran);
    // A host route found in place stays as it was.
    EXPECT_EQ(side.clientRoutes(), routes_before);
  }
}

// What the namespace holds of the engine's routing (test_namespaces.h:
// engineRouting), asked from outside it.
std::string engineRoutingIn(const Namespace& ns) {
  std::string found;
  ns.run([&] { found = engineRouting(); });
  return found;
}

std::string rulesIn(const std::string& ns) {
  return programOutput({"ip", "-n", ns, "-4", "rule", "show"}) + programOutput({"ip", "-n", ns, "-6", "rule", "show"});
}

// varnel-tunnel with the full tunnel on, ended by SIGTERM or SIGHUP (a
// closed terminal; both the session's own teardown) or killed by SIGKILL:
// the client's routing is as it was. A killed session leaves its rules
// behind, and the IPv6 refusal in its table (the kernel dropped the
// routes on the tunnel with its interface): the next session removes them
// before anything else, and leaves the host's own rules, also ones that
// look like the engine's.
TEST(TunnelSession, AStoppedOrKilledFullTunnelLeavesTheRoutingTableAsItWas) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    int signal_number;
  };
  const Row rows[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGKILL", SIGKILL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutedServer side;
    if (auto why = side.start({})) FAIL() << *why;
    const std::string& ns = side.client_side.name();
    std::string routes_before = side.clientRoutes();
    std::string rules_before = rulesIn(ns);
    std::string output = "/tmp/" + ns + "-varnel-tunnel.log";
    struct RemovedAtEnd {
      const std::string& path;
      ~RemovedAtEnd() { ::unlink(path.c_str()); }
    } output_file{output};
    const std::vector<std::string> command = side.client_side.exec({VARNEL_TUNNEL_PATH, "--insecure", "--full-tunnel",
                                                                    "10.99.0.7", std::to_string(side.server->port()),
                                                                    "VPN", "alice", "Secret"});
    Background tunnel;  // ended before its output file goes
    ASSERT_TRUE(tunnel.start(command, output));
    ASSERT_TRUE(waitFor([&] { return fileText(output).find("lease ") != std::string::npos; }, 20000))
        << fileText(output) << side.server->output();
    auto routes = [&] { return programOutput({"ip", "-n", ns, "-4", "route", "show", "table", "all"}); };
    ASSERT_TRUE(waitFor([&] { return routes().find("128.0.0.0/1 via 10.77.0.1 dev varnel-vpn table ") != std::string::npos; },
                        10000))
        << routes() << fileText(output);
    EXPECT_THAT(routes(), HasSubstr("0.0.0.0/1 via 10.77.0.1 dev varnel-vpn table "));
    // The IPv6 refusal follows the halves.
    ASSERT_TRUE(waitFor(
        [&] {
          return programOutput({"ip", "-n", ns, "-6", "route", "show", "table", "all"}).find("unreachable default") !=
                 std::string::npos;
        },
        10000));
    EXPECT_THAT(programOutput({"ip", "-n", ns, "-4", "route", "get", "203.0.113.9"}), HasSubstr("dev varnel-vpn"));
    EXPECT_THAT(programOutput({"ip", "-n", ns, "-4", "route", "get", "10.99.0.7", "mark", std::to_string(kOwnTrafficMark)}),
                HasSubstr("via 192.168.77.1 dev vc0"));

    ::kill(tunnel.pid(), row.signal_number);
    ASSERT_TRUE(waitFor([&] { return tunnel.exited().has_value(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return runProgram({"ip", "-n", ns, "link", "show", "dev", "varnel-vpn"}) == 1; }, 5000));
    EXPECT_EQ(side.clientRoutes(), routes_before);
    if (row.signal_number != SIGKILL) {
      EXPECT_EQ(tunnel.exited(), std::optional<int>(0)) << fileText(output);
      EXPECT_EQ(rulesIn(ns), rules_before);
      EXPECT_EQ(engineRoutingIn(side.client_side), "");
      EXPECT_THAT(fileText(output), Not(HasSubstr("Failed")));
      continue;
    }
    // What the killed session left: the IPv4 rule pairs of the tunnel's
    // network and of the halves, the IPv6 pair and the IPv6 refusal; IPv4
    // goes by the host's routes again.
    const std::string left = engineRoutingIn(side.client_side);
    EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 7) << left;
    EXPECT_THAT(programOutput({"ip", "-n", ns, "-4", "route", "get", "203.0.113.9"}), HasSubstr("via 192.168.77.1 dev vc0"));
    // Rules of the host's own: one of the engine's protocol, one of the
    // form of the engine's; the next session leaves them.
    for (const std::vector<std::string>& own : std::vector<std::vector<std::string>>{
             {"ip", "-n", ns, "rule", "add", "pref", "200", "to", "10.1.0.0/16", "lookup", "main", "protocol", "118"},
             {"ip", "-n", ns, "rule", "add", "pref", "201", "not", "fwmark", std::to_string(kOwnTrafficMark), "lookup",
              std::to_string(kTunnelTableBase + 4000)}}) {
      ASSERT_EQ(runProgram(own), 0);
    }
    std::string next_output = output + ".next";
    struct RemovedAtEnd next_file{next_output};
    Background next;
    ASSERT_TRUE(next.start(command, next_output));
    ASSERT_TRUE(waitFor([&] { return fileText(next_output).find("lease ") != std::string::npos; }, 20000))
        << fileText(next_output) << side.server->output();
    EXPECT_THAT(fileText(next_output), HasSubstr("[ROUTING] Removed 6 routing rule(s) that an ended session left behind"));
    ASSERT_TRUE(waitFor([&] { return routes().find("128.0.0.0/1 via 10.77.0.1 dev varnel-vpn table ") != std::string::npos; },
                        10000))
        << routes() << fileText(next_output);
    EXPECT_EQ(runProgram(side.client_side.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"})), 0);
    ::kill(next.pid(), SIGTERM);
    ASSERT_TRUE(waitFor([&] { return next.exited().has_value(); }, 10000));
    EXPECT_EQ(next.exited(), std::optional<int>(0)) << fileText(next_output);
    EXPECT_EQ(side.clientRoutes(), routes_before);
    EXPECT_EQ(engineRoutingIn(side.client_side), "200:\tfrom all to 10.1.0.0/16 lookup main proto 118\n");
    EXPECT_THAT(rulesIn(ns), HasSubstr("201:\tnot from all fwmark 0x766e6c lookup " +
                                       std::to_string(kTunnelTableBase + 4000) + "\n"));
    EXPECT_THAT(fileText(next_output), Not(HasSubstr("Failed")));
  }
}

// The error-level lines of a captured log, in order.
std::vector<std::string> errorLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const LoggedLine& line : log.lines()) {
    if (line.level == VARNEL_LOG_ERROR) out.push_back(line.text);
  }
  return out;
}

constexpr int kEventStateChanged = 0;
constexpr int kEventConnected = 1;
constexpr int kEventDisconnected = 2;

// A lease of an address the host already uses (its router, its own
// address, the server's or the proxy's), or with a network shorter than /8,
// is never put on the tunnel: the session, which was carrying traffic,
// ends at once with one error-level line that names it, connected ->
// disconnected, also when the address comes as a renewal of a running
// session. Nothing of it reaches the host: its addresses and routes are
// as they were. A lease that only overlaps another interface's network is
// taken, with a warning naming the overlap, and traffic goes on. A static
// address the host uses fails the connect.
TEST(TunnelSession, ALeaseOfAnAddressTheHostUsesEndsTheSessionAndTheHostKeepsItsOwn) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  const bool have_proxy = runProgram({"tinyproxy", "-v"}) != -1;
  enum class Outcome { session_ends, connect_fails, taken };
  struct Row {
    const char* name;
    std::vector<std::string> hub_options;
    const char* static_address;  // none when null
    bool through_proxy;
    bool renewal;  // the address comes at the first renewal of a good lease
    Outcome outcome;
    const char* line;  // the error-level line, or the warning when taken
  };
  const Row rows[] = {
      {"the host's router", {"--gateway", "192.168.77.3", "--pool-start", "192.168.77.1"}, nullptr, false, false,
       Outcome::session_ends, "DHCP lease 192.168.77.1/24 refused: it is a router of this host (a gateway of its "
                              "routes on vc0)"},
      {"the host's own address", {"--gateway", "192.168.77.3", "--pool-start", "192.168.77.2"}, nullptr, false, false,
       Outcome::session_ends, "DHCP lease 192.168.77.2/24 refused: it is an address of this host on vc0"},
      {"the server's address", {"--gateway", "10.99.0.1", "--pool-start", "10.99.0.7"}, nullptr, false, false,
       Outcome::session_ends, "DHCP lease 10.99.0.7/24 refused: it is the VPN server's address"},
      {"the proxy's address", {"--gateway", "10.98.0.1", "--pool-start", "10.98.0.8"}, nullptr, true, false,
       Outcome::session_ends, "DHCP lease 10.98.0.8/24 refused: it is the proxy's address"},
      {"a network shorter than /8", {"--netmask", "254.0.0.0"}, nullptr, false, false, Outcome::session_ends,
       "DHCP lease 10.77.0.10/7 refused: a network shorter than /8 would take a large part of all addresses into the "
       "tunnel"},
      {"a renewal that brings the host's router", {"--lease-seconds", "4", "--renewal-address", "192.168.77.1"},
       nullptr, false, true, Outcome::session_ends,
       "DHCP lease 192.168.77.1/24 refused: it is a router of this host (a gateway of its routes on vc0)"},
      {"a renewal whose router is the server's address", {"--lease-seconds", "4", "--renewal-router", "10.99.0.7"},
       nullptr, false, true, Outcome::session_ends,
       "The full tunnel cannot be kept with the new DHCP lease of 10.77.0.10: the tunnel's router 10.99.0.7 is the "
       "VPN server's own address"},
      {"a static address of the host's router", {}, "192.168.77.1", false, false, Outcome::connect_fails,
       "Static address 192.168.77.1/24 refused: it is a router of this host (a gateway of its routes on vc0)"},
      {"a network that overlaps the host's", {"--gateway", "192.168.77.9", "--pool-start", "192.168.77.10"}, nullptr,
       false, false, Outcome::taken,
       "DHCP lease 192.168.77.10/24 overlaps 192.168.77.0/30 on vc0: the longer route decides which way an address of "
       "both goes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.through_proxy && !have_proxy) continue;
    RoutedServer side;
    if (auto why = side.start(row.hub_options)) FAIL() << *why;
    if (row.through_proxy) {
      if (auto why = side.startProxy()) FAIL() << *why;
    }
    const std::string routes_before = side.clientRoutes();
    const std::string addresses_before =
        programOutput({"ip", "-n", side.client_side.name(), "-4", "-o", "address", "show"});
    LogCapture log;
    EventRecorder events;
    bool ran = side.client_side.run([&] {
      // Ended and destroyed however the row ends, before the log, the
      // events and the server go.
      std::unique_ptr<VarnelClient, void (*)(VarnelClient*)> owned(
          varnel_create("10.99.0.7", side.server->port(), side.server->hub().c_str(), "alice", "Secret"),
          &varnel_destroy);
      VarnelClient* client = owned.get();
      ASSERT_NE(client, nullptr);
      varnel_set_verify_certificate(client, false);
      varnel_set_event_callback(client, &EventRecorder::callback, &events);
      if (row.through_proxy) varnel_set_proxy(client, 1, "10.98.0.8", 3128, "", "");
      if (row.static_address != nullptr) {
        varnel_set_static_ipv4(client, row.static_address);
        varnel_set_static_ipv4_netmask(client, "255.255.255.0");
        varnel_set_static_ipv4_gateway(client, "10.77.0.1");
      }
      if (row.outcome == Outcome::connect_fails) {
        EXPECT_EQ(varnel_connect(client), -9);
        std::vector<std::string> errors = errorLines(log);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), row.line) << ::testing::PrintToString(errors);
        EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
        return;
      }
      ASSERT_EQ(varnel_connect(client), 0);
      if (row.renewal || row.outcome == Outcome::taken) {
        // A session carrying traffic: the hub's gateway answers through the
        // tunnel.
        ASSERT_TRUE(waitFor([&] { return loggedLineStartingWith(log, "IP Address "); }, 15000))
            << side.server->output();
        const char* hub_gateway = row.outcome == Outcome::taken ? "192.168.77.9" : "10.77.0.1";
        EXPECT_EQ(runProgram({"ping", "-c", "2", "-i", "0.2", "-W", "2", hub_gateway}), 0);
      }
      if (row.outcome == Outcome::taken) {
        EXPECT_THAT(log.lines(), ::testing::Contains(LoggedLine{VARNEL_LOG_WARNING, row.line}));
        EXPECT_THAT(programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}),
                    HasSubstr("inet 192.168.77.10/24"));
        EXPECT_TRUE(varnel_is_connected(client));
        EXPECT_EQ(errorLines(log), std::vector<std::string>{});
        EXPECT_EQ(varnel_disconnect(client), 0);
        return;
      }
      ASSERT_TRUE(waitFor([&] { return varnel_get_state(client) == VARNEL_STATE_DISCONNECTED; }, 15000))
          << side.server->output();
      EXPECT_EQ(errorLines(log), std::vector<std::string>{row.line});
      // Connected -> disconnected, and the teardown's event: no other state
      // between.
      ASSERT_TRUE(waitFor([&] { return events.events().back() == RecordedEvent{kEventDisconnected, 0}; }, 5000));
      std::vector<RecordedEvent> seen = events.events();
      auto connected =
          std::find_if(seen.begin(), seen.end(), [](const RecordedEvent& e) { return e.type == kEventConnected; });
      ASSERT_NE(connected, seen.end());
      std::vector<RecordedEvent> after(connected + 1, seen.end());
      std::erase(after, RecordedEvent{kEventStateChanged, VARNEL_STATE_CONNECTED});
      EXPECT_EQ(after,
                (std::vector<RecordedEvent>{{kEventStateChanged, VARNEL_STATE_DISCONNECTED}, {kEventDisconnected, 0}}));
      // No refused address went on the tunnel (a renewal's row had its
      // first lease there).
      if (row.renewal) {
        EXPECT_FALSE(log.contains("IP Address 192.168.77.1"));
      } else {
        EXPECT_FALSE(loggedLineStartingWith(log, "IP Address "));
      }
      EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
      EXPECT_EQ(varnel_disconnect(client), 0);
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(side.clientRoutes(), routes_before);
    EXPECT_EQ(programOutput({"ip", "-n", side.client_side.name(), "-4", "-o", "address", "show"}), addresses_before);
  }
}

// A tunnel interface name another interface holds is said in the system's
// own words, without the privilege note that would send the user to look
// for rights they have; the other interface stays.
TEST(TunnelSession, AnInterfaceNameInUseIsSaidAsItIs) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  Namespace ns("vnname");
  ASSERT_TRUE(ns.made());
  ASSERT_EQ(runProgram({"ip", "-n", ns.name(), "link", "set", "lo", "up"}), 0);
  ASSERT_EQ(runProgram({"ip", "-n", ns.name(), "link", "add", "varnel-vpn", "type", "veth", "peer", "name", "vx0"}), 0);
  LogCapture log;
  bool ran = ns.run([&] {
    TestServer server({.users = {{"alice", "Secret"}}});
    ASSERT_TRUE(server.start()) << server.error();
    VarnelClient* client = varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "Secret");
    ASSERT_NE(client, nullptr);
    varnel_set_verify_certificate(client, false);
    EXPECT_EQ(varnel_connect(client), -9);
    varnel_destroy(client);
  });
  ASSERT_TRUE(ran);
  std::vector<std::string> errors = errorLines(log);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(),
            "Could not create the tunnel interface varnel-vpn: Device or resource busy (an interface of that name "
            "exists already)");
  EXPECT_THAT(errors, Not(::testing::Contains(HasSubstr("root privileges"))));
  EXPECT_THAT(programOutput({"ip", "-n", ns.name(), "-d", "link", "show", "dev", "varnel-vpn"}), HasSubstr("veth"));
}

// setcap, also when the search path lacks the system folders.
std::string setcapProgram() {
  for (const char* candidate : {"/usr/sbin/setcap", "/sbin/setcap"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "setcap";
}

// A folder where a program's file capability counts and a device node
// opens: on a file system mounted neither nosuid nor nodev (a tmpfs /tmp
// often is both). Empty when there is none.
std::string folderForTheCopy() {
  for (const char* candidate : {"/tmp", "/var/tmp"}) {
    struct statvfs info {};
    if (::statvfs(candidate, &info) == 0 && (info.f_flag & (ST_NOSUID | ST_NODEV)) == 0) return candidate;
  }
  return "";
}

// A copy of varnel-tunnel (with the engine linked in, so it needs nothing of
// the build folder) in a folder of its own that every user can read,
// with CAP_NET_ADMIN granted as a file capability when asked.
class TunnelProgramCopy {
 public:
  explicit TunnelProgramCopy(bool grant) {
    std::string parent = folderForTheCopy();
    if (parent.empty()) return;
    std::string pattern = parent + "/varnel-tunnel-copy-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    ::chmod(directory_.c_str(), 0755);
    path_ = directory_ + "/varnel-tunnel";
    if (runProgram({"cp", VARNEL_TUNNEL_PATH, path_}) != 0 || ::chmod(path_.c_str(), 0755) != 0) return;
    if (grant && runProgram({setcapProgram(), "cap_net_admin+ep", path_}) != 0) return;
    ready_ = true;
  }
  ~TunnelProgramCopy() {
    if (directory_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  TunnelProgramCopy(const TunnelProgramCopy&) = delete;
  TunnelProgramCopy& operator=(const TunnelProgramCopy&) = delete;

  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }
  const std::string& directory() const { return directory_; }
  std::string file(const std::string& name) const { return directory_ + "/" + name; }

 private:
  std::string directory_;
  std::string path_;
  bool ready_ = false;
};

constexpr uid_t kNobody = 65534;

// Starts the program as the user nobody inside the namespace, with no
// capability of its own (only a file capability of the program gives it
// one), its output in output_file. As on a desktop, where /dev/net/tun is
// open to every user, it sees a TUN device node of mode 0666: in a mount
// namespace of its own, one made in node_directory is bound over
// /dev/net/tun. The process, or -1.
pid_t startAsNobody(const Namespace& ns, const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& output_file, const std::string& node_directory) {
  std::string node = node_directory + "/tun";
  if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(10, 200)) != 0 || ::chmod(node.c_str(), 0666) != 0) return -1;
  int network = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = network < 0 || output < 0 || input < 0 ? -1 : ::fork();
  if (pid == 0) {
    // Only system calls until exec.
    bool ready = ::dup2(input, STDIN_FILENO) >= 0 && ::dup2(output, STDOUT_FILENO) >= 0 &&
                 ::dup2(output, STDERR_FILENO) >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) == 0 &&
                 ::setns(network, CLONE_NEWNET) == 0 && ::setgroups(0, nullptr) == 0 &&
                 ::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0;
    if (ready) ::execv(argv[0], argv.data());
    ::_exit(126);
  }
  for (int fd : {network, output, input}) {
    if (fd >= 0) ::close(fd);
  }
  return pid;
}

// The hexadecimal capability set named in a /proc status text.
std::uint64_t capabilitySet(const std::string& status, const std::string& name) {
  std::size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << 12;

TEST(TunnelSession, ANormalUserWithTheCapabilityConnectsAndLeavesNothingBehind) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  if (runProgram({setcapProgram(), "-v", "cap_net_admin+ep", "/nonexistent"}) == -1) {
    GTEST_SKIP() << "setcap is not installed";
  }
  TunnelProgramCopy program(true);
  ASSERT_TRUE(program.ready()) << "cannot copy varnel-tunnel and grant it CAP_NET_ADMIN in a folder that is not "
                                  "mounted nosuid or nodev";
  RoutedServer side;
  if (auto why = side.start({})) FAIL() << *why;
  std::string routes_before = side.clientRoutes();
  const std::string& ns = side.client_side.name();

  // The split list holds a network over the server's own address too.
  Background tunnel;
  std::string output = program.file("output.log");
  tunnel.adopt(startAsNobody(side.client_side, program.path(),
                             {"--insecure", "--include", "10.66.0.0/16,10.99.0.0/16", "10.99.0.7",
                              std::to_string(side.server->port()), "VPN", "alice", "Secret"},
                             output, program.directory()));
  ASSERT_GT(tunnel.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return fileText(output).find("lease ") != std::string::npos; }, 20000))
      << fileText(output) << side.server->output();
  EXPECT_THAT(fileText(output), Not(HasSubstr("lease none")));
  auto routes = [&] { return programOutput({"ip", "-n", ns, "-4", "route", "show", "table", "all"}); };
  ASSERT_TRUE(waitFor([&] { return routes().find("10.99.0.0/16 via 10.77.0.1") != std::string::npos; }, 10000))
      << routes() << fileText(output);
  EXPECT_THAT(programOutput({"ip", "-n", ns, "-4", "address", "show", "dev", "varnel-vpn"}), HasSubstr("inet 10.77.0."));
  std::string shown = routes();
  EXPECT_THAT(shown, HasSubstr("10.66.0.0/16 via 10.77.0.1 dev varnel-vpn table "));
  // The session's own connection, marked with the capability, keeps its
  // way out.
  EXPECT_THAT(programOutput({"ip", "-n", ns, "-4", "route", "get", "10.99.0.7", "mark", std::to_string(kOwnTrafficMark)}),
              HasSubstr("via 192.168.77.1 dev vc0"));
  EXPECT_EQ(runProgram(side.client_side.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"})), 0);

  // The session runs as nobody with the capability of its file; the
  // process raised nothing for itself (no inheritable or ambient set).
  std::string status = fileText("/proc/" + std::to_string(tunnel.pid()) + "/status");
  EXPECT_THAT(status, HasSubstr("Uid:\t65534\t65534\t65534\t65534"));
  EXPECT_EQ(capabilitySet(status, "CapEff"), kNetAdmin);
  EXPECT_EQ(capabilitySet(status, "CapInh"), 0u);
  EXPECT_EQ(capabilitySet(status, "CapAmb"), 0u);

  ::kill(tunnel.pid(), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return tunnel.exited().has_value(); }, 10000));
  EXPECT_EQ(tunnel.exited(), std::optional<int>(0)) << fileText(output);
  EXPECT_EQ(runProgram({"ip", "-n", ns, "link", "show", "dev", "varnel-vpn"}), 1);
  EXPECT_EQ(side.clientRoutes(), routes_before);
  EXPECT_EQ(engineRoutingIn(side.client_side), "");
  EXPECT_THAT(fileText(output), Not(HasSubstr("Failed")));
}

TEST(TunnelSession, ANormalUserWithoutTheCapabilityGetsTheAdapterFailureAndTheHint) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  TunnelProgramCopy program(false);
  ASSERT_TRUE(program.ready()) << "cannot copy varnel-tunnel into a folder that is not mounted nosuid or nodev";
  RoutedServer side;
  if (auto why = side.start({})) FAIL() << *why;
  std::string routes_before = side.clientRoutes();
  Background tunnel;
  std::string output = program.file("output.log");
  tunnel.adopt(startAsNobody(side.client_side, program.path(),
                             {"--insecure", "10.99.0.7", std::to_string(side.server->port()), "VPN", "alice", "Secret"},
                             output, program.directory()));
  ASSERT_GT(tunnel.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return tunnel.exited().has_value(); }, 20000));
  EXPECT_EQ(tunnel.exited(), std::optional<int>(1));
  EXPECT_THAT(fileText(output),
              ::testing::StartsWith(
                  "WintunCreateAdapter failed\n"
                  "Failed to open Windows TUN adapter (Wintun): error.CreateAdapterFailed\n"
                  "Failed to open virtual network adapter: error.CreateAdapterFailed\n"
                  "Note: Creating a TUN/TAP device requires root privileges.\n"
                  "Hint: run the program as administrator (on Linux as root, or with the CAP_NET_ADMIN capability).\n"
                  "varnel-tunnel: connect failed: -9\n"));
  EXPECT_EQ(side.clientRoutes(), routes_before);
}

}  // namespace
}  // namespace varnel

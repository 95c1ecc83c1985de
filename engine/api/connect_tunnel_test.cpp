// Whole sessions through the engine's real TUN adapter. Each test makes a
// network namespace for the client: the test VPN server listens on its
// loopback, varnel_connect logs in, the data loop runs the virtual host,
// the lease of the server's hub lands on the TUN interface, traffic goes
// through the tunnel, and the disconnect leaves nothing behind. Needs root;
// skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "base/log_capture.h"
#include "platform/clock.h"
#include "session/client.h"
#include "test_server_fixture.h"
#include "varnel.h"
#include "platform/test_namespaces.h"

namespace varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestServer;

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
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
    std::string routes = programOutput({"ip", "-4", "route", "show", "dev", "varnel-vpn"});
    EXPECT_THAT(routes, HasSubstr("10.66.0.0/16 via 10.77.0.1"));
    EXPECT_THAT(routes, HasSubstr("10.65.3.0/24 via 10.77.0.1"));
    // Full tunnel on this platform: reported, no default route changed.
    EXPECT_TRUE(log.contains("Failed to configure full-tunnel routing: error.NotMacOS"));
    EXPECT_THAT(programOutput({"ip", "-4", "route", "show", "default"}), Not(HasSubstr("varnel-vpn")));

    // The hub's gateway answers ping through the tunnel.
    EXPECT_EQ(runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.1"}), 0);
    CStats stats{};
    varnel_get_stats(client, &stats);
    EXPECT_GT(stats.packets_received, 0u);
    EXPECT_GT(stats.packets_sent, 0u);

    EXPECT_EQ(varnel_disconnect(client), 0);
    EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
    EXPECT_THAT(programOutput({"ip", "-4", "route", "show"}), Not(HasSubstr("10.66.0.0")));
    varnel_destroy(client);
  });
  ASSERT_TRUE(ran);
}

// The test server's hub bridged to a TAP interface in a hub namespace where
// dnsmasq serves DHCP and DHCPv6; the client namespace reaches the server
// over a veth pair and gets its lease from dnsmasq through the tunnel.
TEST(TunnelSession, LeaseFromDnsmasqBehindTheServerPingBothWaysAndCleanUp) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  if (runProgram({"dnsmasq", "--version"}) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  Namespace hub("vnthub");
  Namespace cli("vntcli");
  ASSERT_TRUE(hub.made() && cli.made());
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "vh0", "netns", hub.name(), "type", "veth", "peer", "name", "vc0", "netns", cli.name()},
           {"ip", "-n", hub.name(), "address", "add", "192.168.77.1/30", "dev", "vh0"},
           {"ip", "-n", cli.name(), "address", "add", "192.168.77.2/30", "dev", "vc0"},
           {"ip", "-n", hub.name(), "link", "set", "vh0", "up"},
           {"ip", "-n", cli.name(), "link", "set", "vc0", "up"},
           {"ip", "-n", hub.name(), "link", "set", "lo", "up"},
           {"ip", "-n", cli.name(), "link", "set", "lo", "up"}}) {
    ASSERT_EQ(runProgram(command), 0) << command[3];
  }
  runProgram(hub.exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"}));
  TestServer server({.users = {{"alice", "Secret"}}, .extra_args = {"--listen", "192.168.77.1", "--tap", "hub0"}});
  bool started = false;
  hub.run([&] { started = server.start(); });
  ASSERT_TRUE(started) << server.error();
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "-n", hub.name(), "address", "add", "10.78.1.1/24", "dev", "hub0"},
           {"ip", "-n", hub.name(), "address", "add", "fd00:78::1/64", "dev", "hub0", "nodad"},
           {"ip", "-n", hub.name(), "link", "set", "hub0", "up"}}) {
    ASSERT_EQ(runProgram(command), 0) << command[3];
  }
  Dnsmasq dnsmasq;
  if (auto why = dnsmasq.start(hub, "hub0", "10.78.1.", "fd00:78::")) GTEST_SKIP() << *why;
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
    EXPECT_THAT(programOutput({"ip", "-4", "route", "show", "dev", "varnel-vpn"}),
                HasSubstr("10.66.0.0/16 via 10.78.1.1"));

    // Ping through the tunnel both ways.
    EXPECT_EQ(runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.78.1.1"}), 0);
    EXPECT_EQ(runProgram(hub.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", dotted(leased)})), 0);
    // DHCPv6 from the same server.
    EXPECT_TRUE(waitFor([&] { return log.contains("DHCPv6 REPLY received \xE2\x80\x94 configuring IPv6 address"); },
                        8000))
        << dnsmasq.log();

    EXPECT_EQ(varnel_disconnect(client), 0);
    EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
    EXPECT_THAT(programOutput({"ip", "-4", "route", "show"}), Not(HasSubstr("10.66.0.0")));
    EXPECT_THAT(programOutput({"ip", "-4", "address", "show"}), Not(HasSubstr("10.78.1.")));
    varnel_destroy(client);
  });
  ASSERT_TRUE(ran);
}

}  // namespace
}  // namespace varnel

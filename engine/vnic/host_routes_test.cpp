/*
 * Checks the routing functions by the exact words of each command and the exact log lines, with
 * RouteRig supplying an opened adapter, a recording command runner and a log capture. The runner
 * can be scripted with outcomes in order, such as exit codes or a failure to start, so that a
 * given command fails. Each test then closes the adapter and compares the delete commands,
 * checking that close removes only what the session added and that a second close runs nothing.
 * Table tests run one fresh rig per row under SCOPED_TRACE.
 */
#include "vnic/host_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vnic/test_vnic_rig.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

constexpr std::uint32_t kGateway = 0x0A000001;

struct RouteRig : VnicRig {
  // The log is cleared after open, so each test sees only its own lines.
  RouteRig() {
    openAdapter();
    log.clear();
  }
  AdapterWrapper& wrapper() { return *client.adapter; }
};

TEST(SplitTunnel, ListParsing) {
  LogCapture log;
  auto entries = parseSplitTunnelList(
      "10.1.2.3/8\n 192.168.1.0/24 \r\n\n\t172.16.5.4/12\r\n1.2.3.4/0\n10.0.0.0\n/24\n10.0.0.0/33\n10.0.0/8\n"
      "10.0.0.0/x\n10.0.0.0/8,10.1.0.0/16\n10.0.0.1/32\n10.0.0.0/-1\n010.0.0.0/8\n10.0.0.0/ 8");
  EXPECT_EQ(entries, (std::vector<SplitRouteEntry>{{0x0A000000, 0xFF000000},
                                                   {0xC0A80100, 0xFFFFFF00},
                                                   {0xAC100000, 0xFFF00000},
                                                   {0, 0},
                                                   {0x0A000001, 0xFFFFFFFF},
                                                   {0x0A000000, 0xFF000000}}));
  EXPECT_EQ(log.texts(), (Lines{"[ROUTING] Skipping invalid CIDR: '10.0.0.0'", "[ROUTING] Skipping invalid CIDR: '/24'",
                                "[ROUTING] Skipping invalid CIDR: '10.0.0.0/33'",
                                "[ROUTING] Skipping invalid CIDR: '10.0.0/8'",
                                "[ROUTING] Skipping invalid CIDR: '10.0.0.0/x'",
                                "[ROUTING] Skipping invalid CIDR: '10.0.0.0/8,10.1.0.0/16'",
                                "[ROUTING] Skipping invalid CIDR: '10.0.0.0/-1'",
                                "[ROUTING] Skipping invalid CIDR: '10.0.0.0/ 8'"}));
}

TEST(SplitTunnel, AddsEachRouteAndRemovesThemAtClose) {
  RouteRig rig;
  // The "/0" entry is sent as "route add default" rather than as a network route.
  configureSplitTunnel(rig.wrapper(), kGateway, "10.1.2.3/8\n1.2.3.4/0\n192.168.7.0/24");
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "add", "-net", "10.0.0.0/8", "10.0.0.1"},
                                                       {"route", "add", "default", "10.0.0.1"},
                                                       {"route", "add", "-net", "192.168.7.0/24", "10.0.0.1"}}));
  EXPECT_TRUE(rig.wrapper().routes_active);
  EXPECT_EQ(rig.wrapper().ipv4_gateway, kGateway);
  EXPECT_EQ(rig.log.texts(), (Lines{"Running: route add -net 10.0.0.0/8 10.0.0.1", "Running: route add default 10.0.0.1",
                                    "Running: route add -net 192.168.7.0/24 10.0.0.1",
                                    "[ROUTING] Split-tunnel configured with 3 route(s)"}));
  rig.runner.clear();
  rig.wrapper().close();
  // Close deletes in reverse order of addition, including the default route this session added.
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "delete", "-net", "192.168.7.0/24"},
                                                       {"route", "delete", "default"},
                                                       {"route", "delete", "-net", "10.0.0.0/8"}}));
  EXPECT_FALSE(rig.wrapper().routes_active);
  rig.runner.clear();
  // The record was cleared, so a second close finds nothing to delete.
  rig.wrapper().close();
  EXPECT_TRUE(rig.runner.commands().empty());
}

TEST(SplitTunnel, StopsAtTheFirstFailureAndStillCleansUp) {
  RouteRig rig;
  // The first command exits 0 and the second exits 2, so the third entry is never tried.
  rig.runner.script(RecordingProcessRunner::exitedWith(0));
  rig.runner.script(RecordingProcessRunner::exitedWith(2));
  configureSplitTunnel(rig.wrapper(), kGateway, "10.0.0.0/8\n172.16.0.0/12\n192.168.0.0/16");
  EXPECT_EQ(rig.runner.commands().size(), 2u);
  // A list that stopped part-way does not set routes_active.
  EXPECT_FALSE(rig.wrapper().routes_active);
  EXPECT_TRUE(rig.log.contains("Failed to configure split-tunnel routing: error.CommandFailed"));
  rig.runner.clear();
  rig.wrapper().close();
  // Only the route that was added is removed; the host's default stays.
  EXPECT_THAT(rig.runner.commands(), ElementsAre(Words{"route", "delete", "-net", "10.0.0.0/8"}));

  RouteRig cannot_run;
  // A runner that cannot start the program is reported the same as a non-zero exit.
  cannot_run.runner.script(EngineError::FileNotFound);
  configureSplitTunnel(cannot_run.wrapper(), kGateway, "10.0.0.0/8");
  EXPECT_TRUE(cannot_run.log.contains("Failed to configure split-tunnel routing: error.CommandFailed"));
  EXPECT_TRUE(cannot_run.wrapper().added_routes.empty());
}

TEST(SplitTunnel, NothingValidOrNoDevice) {
  RouteRig rig;
  // Whitespace-only lines are skipped without a warning; only "nonsense" is reported.
  configureSplitTunnel(rig.wrapper(), kGateway, "  \n\r\nnonsense\n");
  EXPECT_TRUE(rig.runner.commands().empty());
  EXPECT_EQ(rig.log.texts(), (Lines{"[ROUTING] Skipping invalid CIDR: 'nonsense'",
                                    "[ROUTING] No valid CIDRs in split-tunnel config, skipping"}));
  LogCapture log;
  // With real_adapter unset, only the gateway is recorded: no log line and no command.
  AdapterWrapper bare;
  RecordingProcessRunner runner;
  bare.runner = &runner;
  configureSplitTunnel(bare, kGateway, "10.0.0.0/8");
  EXPECT_EQ(bare.ipv4_gateway, kGateway);
  EXPECT_TRUE(log.texts().empty());
  // With real_adapter set but no device, each request logs DeviceNotOpen and runs nothing.
  bare.real_adapter = true;
  configureSplitTunnel(bare, kGateway, "10.0.0.0/8");
  configureFullTunnel(bare, kGateway);
  addCustomIpv6Routes(bare, "2001:db8::/32");
  EXPECT_EQ(log.texts(), (Lines{"Failed to configure split-tunnel routing: error.DeviceNotOpen",
                                "Failed to configure full-tunnel routing: error.DeviceNotOpen",
                                "Failed to add custom IPv6 routes: error.DeviceNotOpen"}));
  EXPECT_TRUE(runner.commands().empty());
}

// The full-tunnel tests use 0x0A000101, shown as 10.0.1.1.
const Words kAddLowerHalf = {"route", "add", "-net", "0.0.0.0/1", "10.0.1.1"};
const Words kAddUpperHalf = {"route", "add", "-net", "128.0.0.0/1", "10.0.1.1"};
const Words kDeleteLowerHalf = {"route", "delete", "-net", "0.0.0.0/1"};
const Words kDeleteUpperHalf = {"route", "delete", "-net", "128.0.0.0/1"};
const Words kRefuseIpv6 = {"route", "add", "-inet6", "default", "::1", "-reject"};
const Words kStopRefusingIpv6 = {"route", "delete", "-inet6", "default"};

TEST(FullTunnel, SendsBothHalvesThroughTheGatewayAndRemovesThemAtClose) {
  RouteRig rig;
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kAddLowerHalf, kAddUpperHalf, kRefuseIpv6}));
  EXPECT_EQ(rig.log.texts(),
            (Lines{"[ROUTING] Configuring full-tunnel (gateway 10.0.1.1)", "Running: route add -net 0.0.0.0/1 10.0.1.1",
                   "Running: route add -net 128.0.0.0/1 10.0.1.1", "Running: route add -inet6 default ::1 -reject",
                   "[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.0.1.1",
                   "[ROUTING] IPv6 beyond the host's own networks is refused while the full tunnel is on"}));
  EXPECT_TRUE(rig.wrapper().routes_active);
  EXPECT_TRUE(rig.wrapper().full_tunnel);
  EXPECT_TRUE(rig.wrapper().ipv6_refused);
  EXPECT_EQ(rig.wrapper().ipv4_gateway, 0x0A000101u);

  // A second request (the connect's, then the lease's) adds nothing.
  rig.runner.clear();
  // routes_active is already set, so the call returns before any command.
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  EXPECT_TRUE(rig.runner.commands().empty());

  // Close takes off exactly the two halves and the IPv6 refusal; the host's
  // default route is never deleted, since the full tunnel never replaced it.
  rig.wrapper().close();
  // The halves come off in reverse order, then the IPv6 refusal.
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kDeleteUpperHalf, kDeleteLowerHalf, kStopRefusingIpv6}));
  EXPECT_FALSE(rig.wrapper().routes_active);
  EXPECT_FALSE(rig.wrapper().full_tunnel);
  EXPECT_FALSE(rig.wrapper().ipv6_refused);
  rig.runner.clear();
  rig.wrapper().close();
  EXPECT_TRUE(rig.runner.commands().empty());
}

TEST(FullTunnel, AFailedAdditionTakesBackWhatWasAdded) {
  struct Row {
    const char* name;
    std::vector<Result<ProcessOutcome>> outcomes;
    std::vector<Words> commands;
  };
  // Each row scripts outcomes up to the failing command and lists every command expected,
  // including the deletes of halves already added.
  const Row rows[] = {
      {"the first half fails", {RecordingProcessRunner::exitedWith(2)}, {kAddLowerHalf}},
      {"the second half fails",
       {RecordingProcessRunner::exitedWith(0), RecordingProcessRunner::exitedWith(2)},
       {kAddLowerHalf, kAddUpperHalf, kDeleteLowerHalf}},
      {"the second cannot run",
       {RecordingProcessRunner::exitedWith(0), EngineError::FileNotFound},
       {kAddLowerHalf, kAddUpperHalf, kDeleteLowerHalf}},
      // IPv4 through the tunnel while IPv6 would leave outside it is no full
      // tunnel either.
      {"the IPv6 refusal fails",
       {RecordingProcessRunner::exitedWith(0), RecordingProcessRunner::exitedWith(0),
        RecordingProcessRunner::exitedWith(2)},
       {kAddLowerHalf, kAddUpperHalf, kRefuseIpv6, kDeleteUpperHalf, kDeleteLowerHalf}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RouteRig rig;
    for (const Result<ProcessOutcome>& outcome : row.outcomes) rig.runner.script(outcome);
    configureFullTunnel(rig.wrapper(), 0x0A000101);
    EXPECT_EQ(rig.runner.commands(), row.commands);
    EXPECT_TRUE(rig.log.contains("Failed to configure full-tunnel routing: error.CommandFailed"));
    EXPECT_FALSE(rig.log.contains("[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.0.1.1"));
    EXPECT_FALSE(rig.wrapper().routes_active);
    EXPECT_FALSE(rig.wrapper().full_tunnel);
    EXPECT_FALSE(rig.wrapper().ipv6_refused);
    // After the take-back nothing is recorded, so close below runs no command.
    EXPECT_TRUE(rig.wrapper().added_routes.empty());
    rig.runner.clear();
    rig.wrapper().close();
    EXPECT_TRUE(rig.runner.commands().empty());
  }
}

TEST(FullTunnel, TakesItsTurnWithTheSplitTunnel) {
  // Full tunnel first (as every request makes them): the split routes go on
  // beside it, and close takes all of them off, newest first.
  RouteRig rig;
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  // The split route goes on beside the halves and is recorded after them, so close deletes it
  // first.
  configureSplitTunnel(rig.wrapper(), 0x0A000101, "10.0.0.0/8");
  EXPECT_TRUE(rig.wrapper().routes_active);
  rig.runner.clear();
  rig.wrapper().close();
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "delete", "-net", "10.0.0.0/8"}, kDeleteUpperHalf,
                                                       kDeleteLowerHalf, kStopRefusingIpv6}));

  // After a split tunnel it only records the gateway; close removes the split
  // routes and no default route.
  RouteRig split_first;
  // The split tunnel sets routes_active, so the later full-tunnel request only records its
  // gateway, silently.
  configureSplitTunnel(split_first.wrapper(), kGateway, "10.0.0.0/8");
  split_first.log.clear();
  split_first.runner.clear();
  configureFullTunnel(split_first.wrapper(), 0x0A000102);
  EXPECT_TRUE(split_first.log.texts().empty());
  EXPECT_EQ(split_first.wrapper().ipv4_gateway, 0x0A000102u);
  split_first.wrapper().close();
  EXPECT_THAT(split_first.runner.commands(), ElementsAre(Words{"route", "delete", "-net", "10.0.0.0/8"}));
}

// A split-tunnel entry that is one of the full tunnel's halves is in place
// already: it is not added again (which would fail and stop the list), the
// entries after it go on, and close deletes the half once.
TEST(FullTunnel, AHalfInTheSplitListIsInPlaceAndTheListGoesOn) {
  RouteRig rig;
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  rig.runner.clear();
  rig.log.clear();
  // Both halves are found in added_routes and skipped; the log still counts all three entries.
  configureSplitTunnel(rig.wrapper(), 0x0A000101, "128.0.0.0/1\n10.0.0.0/8\n0.0.0.0/1");
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "add", "-net", "10.0.0.0/8", "10.0.1.1"}}));
  EXPECT_EQ(rig.log.texts(), (Lines{"Running: route add -net 10.0.0.0/8 10.0.1.1",
                                    "[ROUTING] Split-tunnel configured with 3 route(s)"}));
  rig.runner.clear();
  rig.wrapper().close();
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "delete", "-net", "10.0.0.0/8"}, kDeleteUpperHalf,
                                                       kDeleteLowerHalf, kStopRefusingIpv6}));
}

TEST(Restore, PutsBackWhatAFullTunnelRecorded) {
  RouteRig rig;
  AdapterWrapper& w = rig.wrapper();
  // The fields are set by hand as restoreRoutes expects to find them, with routes_active set so
  // that the server route and the saved default are handled.
  w.routes_active = true;
  w.server_route_ip = 0xC6336407;
  w.saved_gateway = 0xC0A80001;
  w.tunnel_network = 0x0A000000;
  w.tunnel_netmask = 0xFFFF0000;
  rig.runner.script(RecordingProcessRunner::exitedWith(0));
  rig.runner.script(RecordingProcessRunner::exitedWith(0));
  // The third command, the default route's restore, exits 7; that is logged as a warning, and
  // routes_active is cleared all the same.
  rig.runner.script(RecordingProcessRunner::exitedWith(7));
  restoreRoutes(w);
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "delete", "-host", "198.51.100.7"},
                                                       {"route", "delete", "-net", "10.0.0.0/16"},
                                                       {"route", "add", "default", "192.168.0.1"}}));
  EXPECT_TRUE(rig.log.contains("[ROUTING] Failed to restore original default route: error.CommandFailed"));
  EXPECT_FALSE(w.routes_active);
}

TEST(Ipv6Routes, OnlyWarnAboutLinesThatAreNotIpv6) {
  RouteRig rig;
  // The IPv6 lines and the blank line pass silently; the IPv4 line is warned about after trimming.
  addCustomIpv6Routes(rig.wrapper(), "2001:db8::/32\n 10.0.0.0/8 \n\n::/0");
  EXPECT_EQ(rig.log.texts(), (Lines{"[ROUTING] Skipping non-IPv6 route line: '10.0.0.0/8'"}));
  EXPECT_TRUE(rig.runner.commands().empty());
}

// A new address takes the halves off with the old one; the IPv6 refusal is
// not on the tunnel and stays while the halves come back, and goes when
// they do not.
TEST(FullTunnel, TheIpv6RefusalLastsAsLongAsTheHalves) {
  RouteRig rig;
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  // Forgetting clears full_tunnel but leaves ipv6_refused, as the refusal is not on the tunnel.
  forgetTunnelRoutes(rig.wrapper());
  EXPECT_FALSE(rig.wrapper().full_tunnel);
  EXPECT_TRUE(rig.wrapper().ipv6_refused);
  rig.runner.clear();
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  // The refusal is in place and full_tunnel is set again, so neither call runs a refusal command.
  settleIpv6Refusal(rig.wrapper());
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kAddLowerHalf, kAddUpperHalf}));
  EXPECT_TRUE(rig.wrapper().ipv6_refused);

  forgetTunnelRoutes(rig.wrapper());
  rig.runner.clear();
  // With no halves recorded, settle deletes the refusal once.
  settleIpv6Refusal(rig.wrapper());
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kStopRefusingIpv6}));
  EXPECT_FALSE(rig.wrapper().ipv6_refused);
  rig.runner.clear();
  rig.wrapper().close();
  EXPECT_TRUE(rig.runner.commands().empty());
}

// The session's own connections keep the host's path by their mark: the
// adapter's open asks for no route and runs no command.
TEST(ServerRoute, NothingIsPinnedAtOpen) {
  // A plain VnicRig, so the adapter is opened by the test itself and the route answer is in place
  // beforehand.
  VnicRig rig;
  rig.routes.answer = RouteChoice{RouteChoice::Kind::routed, 2, 254, 0};
  rig.client.config.proxy.present = true;
  rig.client.config.proxy.host = "203.0.113.9";
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  // Open asks for no route choice, even with a proxy host configured.
  EXPECT_TRUE(rig.routes.asked.empty());
  EXPECT_TRUE(rig.runner.commands().empty());
  configureFullTunnel(*rig.client.adapter, 0x0A000101);
  rig.runner.clear();
  rig.client.adapter->close();
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kDeleteUpperHalf, kDeleteLowerHalf, kStopRefusingIpv6}));
}

TEST(RoutesAtConnect, OnlyWithARecordedGatewayAndNoStaticBlock) {
  struct Row {
    const char* name;
    std::uint32_t gateway;
    bool static_block;
    bool ipv6_server;
    std::size_t commands;
  };
  // Only the first row reaches the commands; each other row stops at one of the checks in
  // requestRoutesAtConnect.
  const Row rows[] = {
      {"gateway and IPv4 server", kGateway, false, false, 4},  // the two halves, the IPv6 refusal, the split route
      {"no gateway", 0, false, false, 0},
      {"static block", kGateway, true, false, 0},
      {"IPv6 server", kGateway, false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RouteRig rig;
    rig.client.gateway_ip = row.gateway;
    if (row.static_block) rig.client.config.static_ip.emplace();
    // An IPv6 server address stops the request even though the gateway is set.
    if (row.ipv6_server) recordServerAddress(rig.client, IpEndpoint{*parseIpLiteral("2001:db8::7"), 443});
    rig.client.config.enable_custom_routes = true;
    rig.client.config.ipv4_include = "10.0.0.0/8";
    requestRoutesAtConnect(rig.client);
    EXPECT_EQ(rig.runner.commands().size(), row.commands);
    // The full-tunnel log line appears exactly when any command ran.
    EXPECT_EQ(rig.log.contains("[ROUTING] Configuring full-tunnel (gateway 10.0.0.1)"), row.commands != 0);
  }
}

}  // namespace
}  // namespace varnel

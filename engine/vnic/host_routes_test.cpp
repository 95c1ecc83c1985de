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

std::string joinedForTest(const Words& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

struct RouteRig : VnicRig {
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
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "delete", "-net", "192.168.7.0/24"},
                                                       {"route", "delete", "default"},
                                                       {"route", "delete", "-net", "10.0.0.0/8"}}));
  EXPECT_FALSE(rig.wrapper().routes_active);
  rig.runner.clear();
  rig.wrapper().close();
  EXPECT_TRUE(rig.runner.commands().empty());
}

TEST(SplitTunnel, StopsAtTheFirstFailureAndStillCleansUp) {
  RouteRig rig;
  rig.runner.script(RecordingProcessRunner::exitedWith(0));
  rig.runner.script(RecordingProcessRunner::exitedWith(2));
  configureSplitTunnel(rig.wrapper(), kGateway, "10.0.0.0/8\n172.16.0.0/12\n192.168.0.0/16");
  EXPECT_EQ(rig.runner.commands().size(), 2u);
  EXPECT_FALSE(rig.wrapper().routes_active);
  EXPECT_TRUE(rig.log.contains("Failed to configure split-tunnel routing: error.CommandFailed"));
  rig.runner.clear();
  rig.wrapper().close();
  // Only the route that was added is removed; the host's default stays.
  EXPECT_THAT(rig.runner.commands(), ElementsAre(Words{"route", "delete", "-net", "10.0.0.0/8"}));

  RouteRig cannot_run;
  cannot_run.runner.script(EngineError::FileNotFound);
  configureSplitTunnel(cannot_run.wrapper(), kGateway, "10.0.0.0/8");
  EXPECT_TRUE(cannot_run.log.contains("Failed to configure split-tunnel routing: error.CommandFailed"));
  EXPECT_TRUE(cannot_run.wrapper().added_routes.empty());
}

TEST(SplitTunnel, NothingValidOrNoDevice) {
  RouteRig rig;
  configureSplitTunnel(rig.wrapper(), kGateway, "  \n\r\nnonsense\n");
  EXPECT_TRUE(rig.runner.commands().empty());
  EXPECT_EQ(rig.log.texts(), (Lines{"[ROUTING] Skipping invalid CIDR: 'nonsense'",
                                    "[ROUTING] No valid CIDRs in split-tunnel config, skipping"}));
  LogCapture log;
  AdapterWrapper bare;
  RecordingProcessRunner runner;
  bare.runner = &runner;
  configureSplitTunnel(bare, kGateway, "10.0.0.0/8");
  EXPECT_EQ(bare.ipv4_gateway, kGateway);
  EXPECT_TRUE(log.texts().empty());
  bare.real_adapter = true;
  configureSplitTunnel(bare, kGateway, "10.0.0.0/8");
  configureFullTunnel(bare, kGateway);
  addCustomIpv6Routes(bare, "2001:db8::/32");
  EXPECT_EQ(log.texts(), (Lines{"Failed to configure split-tunnel routing: error.DeviceNotOpen",
                                "Failed to configure full-tunnel routing: error.DeviceNotOpen",
                                "Failed to add custom IPv6 routes: error.DeviceNotOpen"}));
  EXPECT_TRUE(runner.commands().empty());
}

const Words kAddLowerHalf = {"route", "add", "-net", "0.0.0.0/1", "10.0.1.1"};
const Words kAddUpperHalf = {"route", "add", "-net", "128.0.0.0/1", "10.0.1.1"};
const Words kDeleteLowerHalf = {"route", "delete", "-net", "0.0.0.0/1"};
const Words kDeleteUpperHalf = {"route", "delete", "-net", "128.0.0.0/1"};

TEST(FullTunnel, SendsBothHalvesThroughTheGatewayAndRemovesThemAtClose) {
  RouteRig rig;
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kAddLowerHalf, kAddUpperHalf}));
  EXPECT_EQ(rig.log.texts(), (Lines{"[ROUTING] Configuring full-tunnel (gateway 10.0.1.1)",
                                    "Running: route add -net 0.0.0.0/1 10.0.1.1",
                                    "Running: route add -net 128.0.0.0/1 10.0.1.1",
                                    "[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.0.1.1"}));
  EXPECT_TRUE(rig.wrapper().routes_active);
  EXPECT_EQ(rig.wrapper().ipv4_gateway, 0x0A000101u);

  // A second request (the connect's, then the lease's) adds nothing.
  rig.runner.clear();
  configureFullTunnel(rig.wrapper(), 0x0A000101);
  EXPECT_TRUE(rig.runner.commands().empty());

  // Close takes off exactly the two halves; the host's default route is
  // never deleted, since the full tunnel never replaced it.
  rig.wrapper().close();
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kDeleteUpperHalf, kDeleteLowerHalf}));
  EXPECT_FALSE(rig.wrapper().routes_active);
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
  const Row rows[] = {
      {"the first half fails", {RecordingProcessRunner::exitedWith(2)}, {kAddLowerHalf}},
      {"the second half fails",
       {RecordingProcessRunner::exitedWith(0), RecordingProcessRunner::exitedWith(2)},
       {kAddLowerHalf, kAddUpperHalf, kDeleteLowerHalf}},
      {"the second cannot run",
       {RecordingProcessRunner::exitedWith(0), EngineError::FileNotFound},
       {kAddLowerHalf, kAddUpperHalf, kDeleteLowerHalf}},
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
  configureSplitTunnel(rig.wrapper(), 0x0A000101, "10.0.0.0/8");
  EXPECT_TRUE(rig.wrapper().routes_active);
  rig.runner.clear();
  rig.wrapper().close();
  EXPECT_EQ(rig.runner.commands(),
            (std::vector<Words>{{"route", "delete", "-net", "10.0.0.0/8"}, kDeleteUpperHalf, kDeleteLowerHalf}));

  // After a split tunnel it only records the gateway; close removes the split
  // routes and no default route.
  RouteRig split_first;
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
  configureSplitTunnel(rig.wrapper(), 0x0A000101, "128.0.0.0/1\n10.0.0.0/8\n0.0.0.0/1");
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "add", "-net", "10.0.0.0/8", "10.0.1.1"}}));
  EXPECT_EQ(rig.log.texts(), (Lines{"Running: route add -net 10.0.0.0/8 10.0.1.1",
                                    "[ROUTING] Split-tunnel configured with 3 route(s)"}));
  rig.runner.clear();
  rig.wrapper().close();
  EXPECT_EQ(rig.runner.commands(),
            (std::vector<Words>{{"route", "delete", "-net", "10.0.0.0/8"}, kDeleteUpperHalf, kDeleteLowerHalf}));
}

// Where an address of the session's own connections could not be pinned,
// the full tunnel would take that connection into the tunnel and cut the
// session off: it adds nothing and says why; a split-tunnel entry over that
// address fails like an addition (the entries before it stay, those after
// it are not tried), one beside it goes on.
TEST(FullTunnel, NothingGoesOnWhileTheSessionsOwnPathIsNotPinned) {
  const RoutePath upstream{RoutePath::Kind::via_gateway, 0xC0A80101, "eth0"};
  struct Row {
    const char* name;
    const char* proxy_host;      // none when null
    const char* server_address;  // the configured one
    Result<RoutePath> server_path;
    std::vector<Result<ProcessOutcome>> outcomes;  // of the pins, in order
    std::string unpinned;                          // as the log names it
    const char* error;
    const char* covering_entry;
  };
  const Row rows[] = {
      {"no path to the server", nullptr, "198.51.100.7", EngineError::NetworkUnreachable, {},
       "VPN server 198.51.100.7", "error.NetworkUnreachable", "198.51.100.0/24"},
      {"a gateway of the other family", nullptr, "198.51.100.7", EngineError::NotSupported, {},
       "VPN server 198.51.100.7", "error.NotSupported", "198.51.0.0/16"},
      {"the server's pin fails", nullptr, "198.51.100.7", upstream, {RecordingProcessRunner::exitedWith(2)},
       "VPN server 198.51.100.7", "error.CommandFailed", "198.51.100.7/32"},
      {"the proxy's pin fails", "203.0.113.9", "198.51.100.7", upstream,
       {RecordingProcessRunner::exitedWith(0), RecordingProcessRunner::exitedWith(2)}, "proxy 203.0.113.9",
       "error.CommandFailed", "203.0.113.0/24"},
      {"the pin of the address the primary connection went to fails", nullptr, "203.0.113.9", upstream,
       {RecordingProcessRunner::exitedWith(0), RecordingProcessRunner::exitedWith(2)}, "VPN server 203.0.113.9",
       "error.CommandFailed", "203.0.113.0/24"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VnicRig rig;
    rig.routes.answer = upstream;
    rig.routes.answers_for = {{kServerIp, row.server_path}};
    rig.client.config.server_address = row.server_address;
    if (row.proxy_host != nullptr) {
      rig.client.config.proxy.present = true;
      rig.client.config.proxy.host = row.proxy_host;
    }
    for (const Result<ProcessOutcome>& outcome : row.outcomes) rig.runner.script(outcome);
    ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
    rig.runner.clear();
    rig.log.clear();

    configureFullTunnel(*rig.client.adapter, 0x0A000101);
    EXPECT_TRUE(rig.runner.commands().empty());
    EXPECT_EQ(rig.log.texts(),
              (Lines{"[ROUTING] Configuring full-tunnel (gateway 10.0.1.1)",
                     "[ROUTING] Full-tunnel not configured: the " + row.unpinned + " would go through the tunnel",
                     std::string("Failed to configure full-tunnel routing: ") + row.error}));
    EXPECT_FALSE(rig.client.adapter->routes_active);
    EXPECT_TRUE(rig.client.adapter->added_routes.empty());

    rig.log.clear();
    configureSplitTunnel(*rig.client.adapter, 0x0A000101,
                         std::string("10.0.0.0/8\n") + row.covering_entry + "\n10.1.0.0/16");
    EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{{"route", "add", "-net", "10.0.0.0/8", "10.0.1.1"}}));
    EXPECT_EQ(rig.log.texts(),
              (Lines{"Running: route add -net 10.0.0.0/8 10.0.1.1",
                     std::string("[ROUTING] Split-tunnel entry ") + row.covering_entry + " not added: the " +
                         row.unpinned + " would go through the tunnel",
                     std::string("Failed to configure split-tunnel routing: ") + row.error}));
    EXPECT_FALSE(rig.client.adapter->routes_active);
  }
}

TEST(Restore, PutsBackWhatAFullTunnelRecorded) {
  RouteRig rig;
  AdapterWrapper& w = rig.wrapper();
  w.routes_active = true;
  w.server_route_ip = 0xC6336407;
  w.saved_gateway = 0xC0A80001;
  w.tunnel_network = 0x0A000000;
  w.tunnel_netmask = 0xFFFF0000;
  rig.runner.script(RecordingProcessRunner::exitedWith(0));
  rig.runner.script(RecordingProcessRunner::exitedWith(0));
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
  addCustomIpv6Routes(rig.wrapper(), "2001:db8::/32\n 10.0.0.0/8 \n\n::/0");
  EXPECT_EQ(rig.log.texts(), (Lines{"[ROUTING] Skipping non-IPv6 route line: '10.0.0.0/8'"}));
  EXPECT_TRUE(rig.runner.commands().empty());
}

TEST(ServerRoute, PinnedToItsCurrentPathBeforeAnythingElseAndRemovedLast) {
  using Kind = RoutePath::Kind;
  struct Row {
    const char* name;
    Result<RoutePath> path;
    Result<ProcessOutcome> outcome;
    Words pin;            // the command at open, none when empty
    std::string warning;  // logged instead of a pin
  };
  const Words via = {"route", "add", "-host", "198.51.100.7", "192.168.1.1", "-ifp", "eth0"};
  const Row rows[] = {
      {"through a gateway", RoutePath{Kind::via_gateway, 0xC0A80101, "eth0"}, RecordingProcessRunner::exitedWith(0),
       via, ""},
      {"on the link", RoutePath{Kind::on_link, 0, "wlp2s0"}, RecordingProcessRunner::exitedWith(0),
       {"route", "add", "-host", "198.51.100.7", "-interface", "wlp2s0"}, ""},
      {"an address of this host", RoutePath{Kind::local, 0, "lo"}, RecordingProcessRunner::exitedWith(0), {}, ""},
      {"no route", EngineError::NetworkUnreachable, RecordingProcessRunner::exitedWith(0), {},
       "[ROUTING] Cannot keep the VPN server 198.51.100.7 off the tunnel: error.NetworkUnreachable"},
      {"the command fails", RoutePath{Kind::via_gateway, 0xC0A80101, "eth0"}, RecordingProcessRunner::exitedWith(2),
       via, "[ROUTING] Cannot keep the VPN server 198.51.100.7 off the tunnel: error.CommandFailed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VnicRig rig;
    rig.routes.answer = row.path;
    rig.runner.script(row.outcome);
    ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
    EXPECT_EQ(rig.routes.asked, std::vector<std::uint32_t>{kServerIp});
    std::vector<Words> at_open;
    if (!row.pin.empty()) at_open.push_back(row.pin);
    EXPECT_EQ(rig.runner.commands(), at_open);
    if (!row.pin.empty()) {
      EXPECT_TRUE(rig.log.contains("Running: " + joinedForTest(row.pin)));
    }
    EXPECT_EQ(rig.log.contains(row.warning), !row.warning.empty());
    bool pinned = !row.pin.empty() && row.warning.empty();
    EXPECT_EQ(rig.client.adapter->pinned_server_route.has_value(), pinned);

    configureSplitTunnel(*rig.client.adapter, kGateway, "10.0.0.0/8");
    rig.runner.clear();
    rig.client.adapter->close();
    std::vector<Words> at_close = {{"route", "delete", "-net", "10.0.0.0/8"}};
    if (pinned) {
      Words unpin = row.pin;
      unpin[1] = "delete";
      at_close.push_back(unpin);
    }
    EXPECT_EQ(rig.runner.commands(), at_close);
    EXPECT_FALSE(rig.client.adapter->pinned_server_route.has_value());
    rig.runner.clear();
    rig.client.adapter->close();
    EXPECT_TRUE(rig.runner.commands().empty());
  }
}

// A host route to the server that the host has already, with no metric
// (one a killed session left behind, or the host's own), keeps the server
// on its path as the pin would, and another could not go in beside it: it
// is taken as the pin, the full tunnel goes on, and close leaves it.
TEST(ServerRoute, AHostRouteTheHostHasIsThePinAndStays) {
  VnicRig rig;
  RoutePath held{RoutePath::Kind::via_gateway, 0xC0A80101, "eth0"};
  held.host_route = true;
  rig.routes.answer = held;
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  EXPECT_TRUE(rig.runner.commands().empty());
  EXPECT_TRUE(rig.log.contains("[ROUTING] Keeping the VPN server 198.51.100.7 on the host route it has"));
  ASSERT_TRUE(rig.client.adapter->pinned_server_route.has_value());
  EXPECT_FALSE(rig.client.adapter->pinned_server_route->added);

  configureFullTunnel(*rig.client.adapter, 0x0A000101);
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kAddLowerHalf, kAddUpperHalf}));
  rig.runner.clear();
  rig.client.adapter->close();
  EXPECT_EQ(rig.runner.commands(), (std::vector<Words>{kDeleteUpperHalf, kDeleteLowerHalf}));
  EXPECT_FALSE(rig.client.adapter->pinned_server_route.has_value());
}

TEST(ServerRoute, TheProxyOrTheConfiguredAddressBesideTheProbesKeepsItsPathToo) {
  struct Row {
    const char* name;
    const char* proxy_host;
    std::vector<std::uint32_t> asked;
    std::vector<Words> at_open;
  };
  const Words server = {"route", "add", "-host", "198.51.100.7", "192.168.1.1", "-ifp", "eth0"};
  const Words proxy = {"route", "add", "-host", "203.0.113.9", "192.168.1.1", "-ifp", "eth0"};
  const Row rows[] = {
      {"another address", "203.0.113.9", {kServerIp, 0xCB007109}, {server, proxy}},
      {"the server's own address", "198.51.100.7", {kServerIp}, {server}},
      {"an IPv6 proxy", "2001:db8::9", {kServerIp}, {server}},
      // The primary connection went to the configured address; the cluster
      // probe recorded another as the server's.
      {"no proxy, the configured address beside the probe's", nullptr, {kServerIp, 0xCB007109}, {server, proxy}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VnicRig rig;
    rig.routes.answer = RoutePath{RoutePath::Kind::via_gateway, 0xC0A80101, "eth0"};
    if (row.proxy_host != nullptr) {
      rig.client.config.proxy.present = true;
      rig.client.config.proxy.host = row.proxy_host;
      rig.client.config.proxy.port = 3128;
    } else {
      rig.client.config.server_address = "203.0.113.9";
    }
    ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
    EXPECT_EQ(rig.routes.asked, row.asked);
    EXPECT_EQ(rig.runner.commands(), row.at_open);
    rig.runner.clear();
    rig.client.adapter->close();
    // Removed newest first, once the tunnel is gone.
    std::vector<Words> at_close;
    for (auto it = row.at_open.rbegin(); it != row.at_open.rend(); ++it) {
      Words unpin = *it;
      unpin[1] = "delete";
      at_close.push_back(unpin);
    }
    EXPECT_EQ(rig.runner.commands(), at_close);
    EXPECT_FALSE(rig.client.adapter->pinned_peer_route.has_value());
  }
}

TEST(ServerRoute, AProxyWhosePathCannotBeKeptIsNamedAndTheSessionGoesOn) {
  VnicRig rig;
  rig.routes.answer = RoutePath{RoutePath::Kind::via_gateway, 0xC0A80101, "eth0"};
  rig.runner.script(RecordingProcessRunner::exitedWith(0));
  rig.runner.script(RecordingProcessRunner::exitedWith(2));
  rig.client.config.proxy.present = true;
  rig.client.config.proxy.host = "203.0.113.9";
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  EXPECT_TRUE(rig.log.contains("[ROUTING] Cannot keep the proxy 203.0.113.9 off the tunnel: error.CommandFailed"));
  EXPECT_TRUE(rig.client.adapter->pinned_server_route.has_value());
  EXPECT_FALSE(rig.client.adapter->pinned_peer_route.has_value());
}

TEST(ServerRoute, NothingForAnIpv6Server) {
  VnicRig rig;
  rig.routes.answer = RoutePath{RoutePath::Kind::via_gateway, 0xC0A80101, "eth0"};
  rig.client.config.server_address = "2001:db8::7";
  recordServerAddress(rig.client, IpEndpoint{*parseIpLiteral("2001:db8::7"), 443});
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  EXPECT_TRUE(rig.routes.asked.empty());
  EXPECT_TRUE(rig.runner.commands().empty());

  // Through an IPv4 proxy the connections reach an IPv4 address, which a
  // split-tunnel entry could take: it keeps its path.
  VnicRig proxied;
  proxied.routes.answer = RoutePath{RoutePath::Kind::via_gateway, 0xC0A80101, "eth0"};
  proxied.client.config.server_address = "2001:db8::7";
  recordServerAddress(proxied.client, IpEndpoint{*parseIpLiteral("2001:db8::7"), 443});
  proxied.client.config.proxy.present = true;
  proxied.client.config.proxy.host = "203.0.113.9";
  ASSERT_TRUE(proxied.client.adapter->open(proxied.client).ok());
  EXPECT_EQ(proxied.routes.asked, std::vector<std::uint32_t>{0xCB007109});
  EXPECT_EQ(proxied.runner.commands(),
            (std::vector<Words>{{"route", "add", "-host", "203.0.113.9", "192.168.1.1", "-ifp", "eth0"}}));
}

TEST(RoutesAtConnect, OnlyWithARecordedGatewayAndNoStaticBlock) {
  struct Row {
    const char* name;
    std::uint32_t gateway;
    bool static_block;
    bool ipv6_server;
    std::size_t commands;
  };
  const Row rows[] = {
      {"gateway and IPv4 server", kGateway, false, false, 3},  // the two halves, the split route
      {"no gateway", 0, false, false, 0},
      {"static block", kGateway, true, false, 0},
      {"IPv6 server", kGateway, false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RouteRig rig;
    rig.client.gateway_ip = row.gateway;
    if (row.static_block) rig.client.config.static_ip.emplace();
    if (row.ipv6_server) recordServerAddress(rig.client, IpEndpoint{*parseIpLiteral("2001:db8::7"), 443});
    rig.client.config.enable_custom_routes = true;
    rig.client.config.ipv4_include = "10.0.0.0/8";
    requestRoutesAtConnect(rig.client);
    EXPECT_EQ(rig.runner.commands().size(), row.commands);
    EXPECT_EQ(rig.log.contains("[ROUTING] Configuring full-tunnel (gateway 10.0.0.1)"), row.commands != 0);
  }
}

}  // namespace
}  // namespace varnel

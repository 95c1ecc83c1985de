// The kernel's routes as the route lookup reads them, in a network
// namespace of the test's own (root only; skipped otherwise).
#include "platform/route_lookup.h"

#include <gtest/gtest.h>

#include "platform/test_namespaces.h"

namespace varnel {
namespace {

TEST(RouteLookup, ReadsTheKernelsPathToAnAddress) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"},
             {"ip", "address", "add", "10.1.0.2/24", "dev", "uplink0"},
             {"ip", "link", "set", "uplink0", "up"},
             {"ip", "link", "set", "uplink1", "up"},
             {"ip", "route", "add", "default", "via", "10.1.0.1"},
             {"ip", "route", "add", "blackhole", "203.0.113.0/24"},
             {"ip", "route", "add", "prohibit", "203.0.114.0/24"}}) {
      ASSERT_EQ(runProgram(command), 0) << command[2] << " " << command[3];
    }
    using Kind = RoutePath::Kind;
    struct Row {
      const char* name;
      std::uint32_t address;
      Kind kind;
      std::uint32_t gateway;
      const char* interface_name;
    };
    const Row rows[] = {
        {"through the default gateway", 0xC6336407, Kind::via_gateway, 0x0A010001, "uplink0"},
        {"on the link", 0x0A010009, Kind::on_link, 0, "uplink0"},
        {"an address of this host", 0x0A010002, Kind::local, 0, ""},
        {"loopback", 0x7F000001, Kind::local, 0, "lo"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Result<RoutePath> path = systemRouteLookup().pathTo(row.address);
      ASSERT_TRUE(path.ok()) << errorName(path.error());
      EXPECT_EQ(path->kind, row.kind);
      EXPECT_EQ(path->gateway, row.gateway);
      if (row.kind != Kind::local) EXPECT_EQ(path->interface_name, row.interface_name);
    }
    for (std::uint32_t unreachable : {0xCB007105u, 0xCB007205u}) {
      Result<RoutePath> path = systemRouteLookup().pathTo(unreachable);
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error(), EngineError::NetworkUnreachable);
    }
    // Whether the route behind the path is a host route of the address's
    // own in the main table with no metric.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "route", "add", "198.51.100.8/32", "via", "10.1.0.1", "dev", "uplink0", "onlink"},
             {"ip", "route", "add", "198.51.100.9/32", "via", "10.1.0.1", "metric", "5"},
             {"ip", "route", "add", "198.51.100.10/31", "via", "10.1.0.1"},
             {"ip", "route", "add", "10.1.0.7/32", "dev", "uplink0"}}) {
      ASSERT_EQ(runProgram(command), 0) << command[3];
    }
    struct HostRouteRow {
      const char* name;
      std::uint32_t address;
      bool host_route;
    };
    const HostRouteRow host_rows[] = {
        {"the default route", 0xC6336407, false},
        {"a host route through the gateway", 0xC6336408, true},
        {"a host route with a metric", 0xC6336409, false},
        {"a network of two addresses", 0xC633640A, false},
        {"a host route on the link", 0x0A010007, true},
        {"the link's network", 0x0A010009, false},
    };
    for (const HostRouteRow& row : host_rows) {
      SCOPED_TRACE(row.name);
      Result<RoutePath> path = systemRouteLookup().pathTo(row.address);
      ASSERT_TRUE(path.ok()) << errorName(path.error());
      EXPECT_EQ(path->host_route, row.host_route);
    }

    ASSERT_EQ(runProgram({"ip", "route", "del", "default"}), 0);
    Result<RoutePath> none = systemRouteLookup().pathTo(0xC6336407);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), EngineError::NetworkUnreachable);
  });
  ASSERT_FALSE(failure) << *failure;
}

}  // namespace
}  // namespace varnel

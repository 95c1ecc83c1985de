// The host's addresses and route gateways as the kernel dumps them, in a
// network namespace of the test's own (root only; skipped otherwise).
#include "platform/host_addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/test_namespaces.h"

namespace varnel {
namespace {

// True when some entry has this address, prefix and interface name; the interface index is left
// out of the match.
bool hasAddress(const std::vector<InterfaceAddress>& addresses, std::uint32_t address, int prefix,
                const std::string& interface_name) {
  return std::any_of(addresses.begin(), addresses.end(), [&](const InterfaceAddress& a) {
    return a.address == address && a.prefix_length == prefix && a.interface_name == interface_name;
  });
}

// True when some entry has this gateway on this interface name, whatever its index.
bool hasGateway(const std::vector<RouteGateway>& gateways, std::uint32_t gateway, const std::string& interface_name) {
  return std::any_of(gateways.begin(), gateways.end(), [&](const RouteGateway& g) {
    return g.gateway == gateway && g.interface_name == interface_name;
  });
}

TEST(HostAddressBook, ReadsEveryAddressAndEveryGatewayOfTheKernel) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  // Everything runs in a namespace of its own, so the only interfaces are lo and the two veth
  // pairs made here, and the exact counts below hold.
  auto failure = runInNewNetworkNamespace([] {
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"},
             {"ip", "link", "add", "office0", "type", "veth", "peer", "name", "office1"},
             {"ip", "address", "add", "10.1.0.2/24", "dev", "uplink0"},
             {"ip", "address", "add", "10.1.0.3/24", "dev", "uplink0"},
             {"ip", "address", "add", "172.16.5.1", "peer", "172.16.5.2", "dev", "office0"},
             {"ip", "link", "set", "uplink0", "up"},
             {"ip", "link", "set", "uplink1", "up"},
             {"ip", "link", "set", "office0", "up"},
             {"ip", "link", "set", "office1", "up"},
             {"ip", "route", "add", "default", "via", "10.1.0.1"},
             {"ip", "route", "add", "198.51.100.0/24", "nexthop", "via", "10.1.0.250", "nexthop", "via",
              "10.1.0.251"},
             {"ip", "route", "add", "default", "via", "10.1.0.9", "table", "100"},
             {"ip", "route", "add", "192.0.2.0/24", "dev", "office0"}}) {
      // The first words are enough to tell which command failed.
      ASSERT_EQ(runProgram(command), 0) << command[1] << " " << command[2] << " " << command[3];
    }
    Result<std::vector<InterfaceAddress>> addresses = systemHostAddressBook().ipv4Addresses();
    ASSERT_TRUE(addresses.ok()) << errorName(addresses.error());
    EXPECT_TRUE(hasAddress(*addresses, 0x7F000001, 8, "lo"));
    EXPECT_TRUE(hasAddress(*addresses, 0x0A010002, 24, "uplink0"));
    EXPECT_TRUE(hasAddress(*addresses, 0x0A010003, 24, "uplink0"));
    // A point-to-point address is the host's own, not its peer's.
    EXPECT_TRUE(hasAddress(*addresses, 0xAC100501, 32, "office0"));
    EXPECT_EQ(addresses->size(), 4u);

    Result<std::vector<RouteGateway>> gateways = systemHostAddressBook().ipv4Gateways();
    ASSERT_TRUE(gateways.ok()) << errorName(gateways.error());
    // The default route names no device, yet its gateway comes out on uplink0, from the output
    // interface the kernel reports for it.
    EXPECT_TRUE(hasGateway(*gateways, 0x0A010001, "uplink0"));  // the default route's
    EXPECT_TRUE(hasGateway(*gateways, 0x0A0100FA, "uplink0"));  // each next hop of a multipath route
    EXPECT_TRUE(hasGateway(*gateways, 0x0A0100FB, "uplink0"));
    EXPECT_TRUE(hasGateway(*gateways, 0x0A010009, "uplink0"));  // a routing table of its own
    EXPECT_EQ(gateways->size(), 4u);  // routes straight on a link have none
  });
  // A failure reported from inside the namespace run is printed here.
  ASSERT_FALSE(failure) << *failure;
}

}  // namespace
}  // namespace varnel

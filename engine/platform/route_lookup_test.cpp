// The kernel's routes as the route lookup reads them, in a network
// namespace of the test's own (root only; skipped otherwise).
#include "platform/route_lookup.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include "platform/test_namespaces.h"

namespace varnel {
namespace {

// Two interfaces joined to each other, uplink0 (10.1.0.2/24, the default
// route through 10.1.0.1) and uplink1 (10.2.0.2/24), in the calling
// thread's namespace.
::testing::AssertionResult twoUplinks() {
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"},
           {"ip", "address", "add", "10.1.0.2/24", "dev", "uplink0"},
           {"ip", "address", "add", "10.2.0.2/24", "dev", "uplink1"},
           {"ip", "link", "set", "uplink0", "up"},
           {"ip", "link", "set", "uplink1", "up"},
           {"ip", "route", "add", "default", "via", "10.1.0.1"}}) {
    if (runProgram(command) != 0) return ::testing::AssertionFailure() << command[2] << " " << command[3];
  }
  return ::testing::AssertionSuccess();
}

TEST(RouteLookup, ReadsTheTableAndTheInterfaceThatDecideAnAddress) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    ASSERT_TRUE(twoUplinks());
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "route", "add", "198.51.100.8/32", "via", "10.1.0.1"},
             {"ip", "route", "add", "blackhole", "203.0.113.0/24"},
             {"ip", "route", "add", "prohibit", "203.0.114.0/24"},
             // A rule of the host's own for one network, through a table of its own.
             {"ip", "route", "add", "default", "via", "10.2.0.1", "table", "100"},
             {"ip", "rule", "add", "pref", "100", "to", "192.0.2.0/24", "lookup", "100"},
             {"ip", "-6", "address", "add", "fd00:1::2/64", "dev", "uplink0", "nodad"},
             {"ip", "-6", "route", "add", "default", "via", "fd00:1::1"},
             {"ip", "-6", "route", "add", "unreachable", "2001:db8:5::/48", "table", "100"},
             {"ip", "-6", "rule", "add", "pref", "100", "to", "2001:db8:5::/48", "lookup", "100"}}) {
      ASSERT_EQ(runProgram(command), 0) << command[2] << " " << command[3];
    }
    const std::uint32_t uplink0 = ::if_nametoindex("uplink0");
    const std::uint32_t uplink1 = ::if_nametoindex("uplink1");
    using Kind = RouteChoice::Kind;
    struct Row {
      const char* name;
      std::uint32_t address;
      Kind kind;
      std::uint32_t interface_index;
      std::uint32_t table;
      std::uint8_t prefix_length;
    };
    const Row rows[] = {
        {"through the default gateway", 0xC6336407, Kind::routed, uplink0, 254, 0},
        {"on the link", 0x0A010009, Kind::routed, uplink0, 254, 24},
        {"a host route", 0xC6336408, Kind::routed, uplink0, 254, 32},
        {"by a rule of the host's own", 0xC0000201, Kind::routed, uplink1, 100, 0},
        {"an address of this host", 0x0A010002, Kind::local, 0, 255, 0},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Result<RouteChoice> choice = systemRouteLookup().choiceFor(row.address);
      ASSERT_TRUE(choice.ok()) << errorName(choice.error());
      EXPECT_EQ(choice->kind, row.kind);
      EXPECT_EQ(choice->table, row.table);
      if (row.kind == Kind::routed) {
        EXPECT_EQ(choice->interface_index, row.interface_index);
        EXPECT_EQ(choice->prefix_length, row.prefix_length);
      }
    }
    for (std::uint32_t refused : {0xCB007105u, 0xCB007205u}) {
      Result<RouteChoice> choice = systemRouteLookup().choiceFor(refused);
      ASSERT_FALSE(choice.ok());
      EXPECT_EQ(choice.error(), EngineError::NetworkUnreachable);
    }
    // IPv6 the same way, a refusal by a rule of the host's own too.
    const std::array<std::uint8_t, 16> far = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Result<RouteChoice> far_choice = systemRouteLookup().choiceForIpv6(far);
    ASSERT_TRUE(far_choice.ok()) << errorName(far_choice.error());
    EXPECT_EQ(far_choice->kind, Kind::routed);
    EXPECT_EQ(far_choice->interface_index, uplink0);
    EXPECT_EQ(far_choice->table, 254u);
    EXPECT_EQ(far_choice->prefix_length, 0);
    const std::array<std::uint8_t, 16> refused = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Result<RouteChoice> refused_choice = systemRouteLookup().choiceForIpv6(refused);
    ASSERT_FALSE(refused_choice.ok());
    EXPECT_EQ(refused_choice.error(), EngineError::NetworkUnreachable);

    ASSERT_EQ(runProgram({"ip", "route", "del", "default"}), 0);
    Result<RouteChoice> none = systemRouteLookup().choiceFor(0xC6336407);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), EngineError::NetworkUnreachable);
  });
  ASSERT_FALSE(failure) << *failure;
}

// The session's own packets carry the engine's mark: their choice passes
// rules for unmarked packets by and names the source the host gives them.
// Whether the host takes in what a peer sends by the uplink depends on the
// routes of unmarked packets where the reverse-path filter is strict.
TEST(RouteLookup, MarkedPacketsAndArrivalsAsTheKernelJudgesThem) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    ASSERT_TRUE(twoUplinks());
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             // Unmarked packets go by uplink1, as they would by a tunnel.
             {"ip", "route", "add", "default", "via", "10.2.0.1", "table", "200"},
             {"ip", "rule", "add", "pref", "100", "not", "fwmark", std::to_string(kOwnTrafficMark), "lookup", "200"}}) {
      ASSERT_EQ(runProgram(command), 0) << command[2] << " " << command[3];
    }
    const std::uint32_t uplink0 = ::if_nametoindex("uplink0");
    const std::uint32_t uplink1 = ::if_nametoindex("uplink1");
    const std::uint32_t peer = 0xC6336407;  // 198.51.100.7
    Result<RouteChoice> plain = systemRouteLookup().choiceFor(peer);
    ASSERT_TRUE(plain.ok()) << errorName(plain.error());
    EXPECT_EQ(plain->interface_index, uplink1);
    Result<RouteChoice> own = systemRouteLookup().choiceForOwnTraffic(peer);
    ASSERT_TRUE(own.ok()) << errorName(own.error());
    EXPECT_EQ(own->interface_index, uplink0);
    EXPECT_EQ(own->table, 254u);
    EXPECT_EQ(own->source, 0x0A010002u);
    struct Row {
      const char* rp_filter;
      bool taken;
    };
    for (const Row& row : {Row{"0", true}, Row{"1", false}, Row{"2", true}}) {
      SCOPED_TRACE(std::string("rp_filter ") + row.rp_filter);
      ASSERT_EQ(runProgram({"sysctl", "-q", "-w", std::string("net.ipv4.conf.all.rp_filter=") + row.rp_filter}), 0);
      Status taken = systemRouteLookup().takesArrival(peer, 0x0A010002, uplink0);
      EXPECT_EQ(taken.ok(), row.taken);
      if (!row.taken && !taken) {
        EXPECT_EQ(taken.error(), EngineError::NetworkUnreachable);
      }
    }
    // By the interface the unmarked route names, the strict filter takes it.
    ASSERT_EQ(runProgram({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"}), 0);
    EXPECT_TRUE(systemRouteLookup().takesArrival(peer, 0x0A020002, uplink1).ok());
  });
  ASSERT_FALSE(failure) << *failure;
}

}  // namespace
}  // namespace varnel

#include "dataplane/flow_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.h"
#include "dataplane/connection_manager.h"

namespace varnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- the key

Bytes ipv4(std::uint8_t protocol, std::uint16_t source_port, std::uint16_t fragment = 0, std::size_t length = 60) {
  Bytes p(length, 0x33);
  const Bytes header = {0x45, 0, 0, static_cast<std::uint8_t>(length), 0, 7,
                        static_cast<std::uint8_t>(fragment >> 8), static_cast<std::uint8_t>(fragment), 64, protocol,
                        0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  std::copy(header.begin(), header.end(), p.begin());
  p[20] = static_cast<std::uint8_t>(source_port >> 8);
  p[21] = static_cast<std::uint8_t>(source_port);
  p[22] = 0, p[23] = 80;
  return p;
}

// An IPv6 packet to fd00::1 from fd00::2, with the given headers in front
// of the upper layer (each 8 bytes, its next header filled in).
Bytes ipv6(std::uint8_t protocol, std::uint16_t source_port, std::vector<std::uint8_t> extensions = {},
           std::size_t payload = 40) {
  Bytes p = {0x60, 0, 0, 0, 0, 0, 0, 64};
  for (int i = 0; i < 16; ++i) p.push_back(i == 0 ? 0xFD : static_cast<std::uint8_t>(i == 15 ? 2 : 0));
  for (int i = 0; i < 16; ++i) p.push_back(i == 0 ? 0xFD : static_cast<std::uint8_t>(i == 15 ? 1 : 0));
  std::uint8_t* next = &p[6];
  for (std::uint8_t kind : extensions) {
    *next = kind;
    const std::size_t at = p.size();
    p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    next = &p[at];
  }
  *next = protocol;
  const std::size_t at = p.size();
  p.insert(p.end(), payload, 0x44);
  p[at] = static_cast<std::uint8_t>(source_port >> 8);
  p[at + 1] = static_cast<std::uint8_t>(source_port);
  return p;
}

struct KeyCase {
  const char* name;
  Bytes a;
  Bytes b;
  bool same_flow;
};

class IpFlowHash : public ::testing::TestWithParam<KeyCase> {};

TEST_P(IpFlowHash, KeysEachFlowAlike) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(ipFlowHash(c.a) == ipFlowHash(c.b), c.same_flow);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpFlowHash,
    ::testing::Values(
        KeyCase{"packets_of_one_tcp_flow", ipv4(6, 40000, 0, 60), ipv4(6, 40000, 0, 1500), true},
        KeyCase{"another_port", ipv4(6, 40000), ipv4(6, 40001), false},
        KeyCase{"another_protocol", ipv4(6, 40000), ipv4(17, 40000), false},
        // A datagram's fragments carry the ports in the first one only.
        KeyCase{"first_and_later_fragment", ipv4(17, 40000, 0x2000), ipv4(17, 1234, 0x00B9), true},
        KeyCase{"fragments_keep_to_their_address_pair", ipv4(17, 40000, 0x2000), ipv4(1, 0), true},
        KeyCase{"icmp_by_its_address_pair", ipv4(1, 0x0800), ipv4(1, 0x0000), true},
        KeyCase{"ipv6_of_one_flow", ipv6(17, 5353), ipv6(17, 5353, {}, 900), true},
        KeyCase{"ipv6_another_port", ipv6(6, 5353), ipv6(6, 5354), false},
        KeyCase{"ipv6_ports_behind_destination_options", ipv6(6, 5353, {60}), ipv6(6, 5353), true},
        KeyCase{"ipv6_ports_behind_three_headers", ipv6(6, 5353, {0, 43, 60}), ipv6(6, 5353), true},
        KeyCase{"ipv6_fragment_by_its_address_pair", ipv6(6, 5353, {44}), ipv6(58, 1), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IpFlowHash, ReadsNothingBeyondAShortPacket) {
  // Under the address sanitizer, every length of each kind is read within.
  for (const Bytes& whole : {ipv4(6, 1), ipv6(6, 1, {0, 60}, 4)}) {
    for (std::size_t length = 0; length <= whole.size(); ++length) {
      std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      cut.shrink_to_fit();
      (void)ipFlowHash(cut);
    }
  }
}

// ------------------------------------------------------ the connections

constexpr auto kBoth = ConnectionDirection::bidirectional;
constexpr auto kDown = ConnectionDirection::server_to_client;
constexpr auto kUp = ConnectionDirection::client_to_server;

struct SlotSpec {
  ConnectionDirection direction = kBoth;
  bool established = true;
  std::uint64_t queued = 0;
};

// One packet: of flow `flow` at `at_ms`, while the connections hold unsent
// bytes or not, then (when lose >= 0) that connection is lost.
struct Step {
  int flow;
  std::int64_t at_ms;
  int expected;
  bool holds_unsent = false;
  int lose = -1;
};

struct SpreadCase {
  const char* name;
  std::vector<SlotSpec> slots;
  std::vector<Step> steps;
};

class FlowTableSpread : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(FlowTableSpread, GivesEachFlowItsConnection) {
  LogCapture log;
  const SpreadCase& c = GetParam();
  ConnectionManager pool;
  pool.live = true;
  for (const SlotSpec& spec : c.slots) {
    auto slot = pool.addConnection(TlsSocket(), spec.direction, pool.count == 0);
    ASSERT_TRUE(slot);
    pool.slots[*slot].established = spec.established;
    pool.slots[*slot].queued_bytes = spec.queued;
  }
  FlowTable table;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    FlowTable::Flow& flow = table.flowOf(static_cast<std::uint64_t>(step.flow));
    const int got = table.connectionFor(flow, pool, step.at_ms,
                                        [&](const Connection&) { return step.holds_unsent; });
    EXPECT_EQ(got, step.expected) << "step " << i << " (flow " << step.flow << " at " << step.at_ms << ")";
    if (step.lose >= 0) pool.slots[static_cast<std::size_t>(step.lose)].established = false;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlowTableSpread,
    ::testing::Values(
        SpreadCase{"new_flows_take_the_fewest_flows", {{}, {}, {}}, {{1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 0, 0}, {5, 1, 1}}},
        SpreadCase{"a_flow_keeps_its_connection", {{}, {}}, {{1, 0, 0}, {2, 0, 1}, {3, 0, 0}, {1, 500, 0}, {1, 999, 0}}},
        SpreadCase{"ties_go_to_the_least_load", {{kBoth, true, 9000}, {kBoth, true, 100}, {kBoth, true, 5000}}, {{1, 0, 1}, {2, 0, 2}}},
        SpreadCase{"only_connections_that_send", {{kDown}, {kBoth, false}, {kUp}, {kBoth}}, {{1, 0, 2}, {2, 0, 3}, {3, 0, 2}}},
        SpreadCase{"nothing_sends", {{kDown}, {kBoth, false}}, {{1, 0, FlowTable::kNone}}},
        SpreadCase{"a_lost_connection_gives_its_flows_another",
                   {{}, {}, {}},
                   {{1, 0, 0}, {2, 0, 1, false, 0}, {1, 10, 2, true}, {3, 10, 1}}},
        // Idle for a second: a flow moves once nothing of it can wait in
        // its old connection, and stays while something may.
        SpreadCase{"an_idle_flow_stays_while_its_connection_holds_unsent",
                   {{}, {}},
                   {{1, 0, 0}, {1, 100, 0}, {2, 900, 1}, {3, 900, 0}, {4, 900, 1}, {1, 2000, 0, true}}},
        SpreadCase{"an_idle_flow_moves_once_its_connection_drained",
                   {{}, {}},
                   {{1, 0, 0}, {2, 1500, 0}, {3, 1500, 1}, {4, 1600, 0}, {1, 1700, 1, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlowTable, CountsTheFlowsActiveOnAConnection) {
  LogCapture log;
  ConnectionManager pool;
  pool.live = true;
  ASSERT_TRUE(pool.addConnection(TlsSocket(), kBoth, true));
  FlowTable table;
  auto never = [](const Connection&) { return false; };
  for (std::uint64_t flow = 1; flow <= 3; ++flow) ASSERT_EQ(table.connectionFor(table.flowOf(flow), pool, 0, never), 0);
  EXPECT_EQ(table.activeFlows(0, 999), 3u);
  EXPECT_EQ(table.activeFlows(0, 1000), 0u);
}

}  // namespace
}  // namespace varnel

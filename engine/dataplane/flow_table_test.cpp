/*
 * Table-driven tests of how FlowTable assigns connections from a ConnectionManager pool. Each case
 * builds its slots from specs, then runs its steps in order. For each step it looks the flow up
 * with flowOf, asks connectionFor for a slot index at the step's time, and checks the answer. A
 * step may then mark a slot unestablished so later steps see it lost. A second test checks that
 * activeFlows counts a flow only for a limited time after it was placed.
 */
#include "dataplane/flow_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.h"
#include "dataplane/connection_manager.h"

namespace varnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------ the connections

constexpr auto kBoth = ConnectionDirection::bidirectional;
constexpr auto kDown = ConnectionDirection::server_to_client;
constexpr auto kUp = ConnectionDirection::client_to_server;

// One pool slot's setup; queued goes to the slot's queued_bytes, which the
// ties_go_to_the_least_load case sets apart per slot.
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
void PrintTo(const SpreadCase& c, std::ostream* out) { *out << c.name; }

class FlowTableSpread : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(FlowTableSpread, GivesEachFlowItsConnection) {
  LogCapture log;
  const SpreadCase& c = GetParam();
  ConnectionManager pool;
  pool.live = true;
  for (const SlotSpec& spec : c.slots) {
    // The third argument is true only for the first connection added.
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
    // The loss is applied after this step's lookup, so only the following steps see the slot as
    // lost.
    if (step.lose >= 0) pool.slots[static_cast<std::size_t>(step.lose)].established = false;
  }
}

// Traces: with queued 9000, 100 and 5000, flow 1 takes slot 1, then flow 2 takes slot 2, the
// lighter of the two flowless slots; with a server-to-client slot and an unestablished one, flows
// alternate between slots 2 and 3; in the last case flow 1, idle from 0 to 1700 ms with nothing
// unsent, leaves slot 0 (flows 2 and 4) for slot 1 (flow 3).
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
  // Three distinct flows all land on the only connection, slot 0, at time 0.
  for (std::uint64_t flow = 1; flow <= 3; ++flow) ASSERT_EQ(table.connectionFor(table.flowOf(flow), pool, 0, never), 0);
  EXPECT_EQ(table.activeFlows(0, 999), 3u);
  // A flow last placed at 0 ms is expected to count as active at 999 ms but no longer at 1000 ms.
  EXPECT_EQ(table.activeFlows(0, 1000), 0u);
}

}  // namespace
}  // namespace varnel

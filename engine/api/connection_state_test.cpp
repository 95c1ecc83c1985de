/*
 * Checks the connection-state machine, its state names, how events reach the C callback, and how
 * an event sink is swapped or removed. kAllowedMoves is the expected table, and listed() looks
 * pairs up in it. Each pair is checked against transitionAllowed and then applied with
 * transitionTo on a fresh client whose sink records events. A LogCapture confirms that refusals
 * log and accepted moves stay quiet. The dispatch rows pin down the two integers each event
 * becomes.
 */
#include "session/connection_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/client.h"
#include "session/client_event.h"
#include "api/fake_connect_steps.h"
#include "base/log_capture.h"

namespace varnel {
namespace {

using S = ConnectionState;

// The allowed moves; every other (from, to) pair is refused.
const std::vector<std::pair<S, S>> kAllowedMoves = {
    {S::disconnected, S::connecting_tcp},
    {S::disconnected, S::error_state},
    {S::connecting_tcp, S::ssl_handshake},
    {S::connecting_tcp, S::disconnecting},
    {S::connecting_tcp, S::error_state},
    {S::ssl_handshake, S::authenticating},
    {S::ssl_handshake, S::disconnecting},
    {S::ssl_handshake, S::error_state},
    {S::authenticating, S::establishing_session},
    {S::authenticating, S::disconnecting},
    {S::authenticating, S::error_state},
    {S::establishing_session, S::configuring_adapter},
    {S::establishing_session, S::disconnecting},
    {S::establishing_session, S::error_state},
    {S::configuring_adapter, S::connected},
    {S::configuring_adapter, S::disconnecting},
    {S::configuring_adapter, S::error_state},
    {S::connected, S::reconnecting},
    {S::connected, S::disconnecting},
    {S::connected, S::error_state},
    {S::reconnecting, S::connecting_tcp},
    {S::reconnecting, S::error_state},
    {S::disconnecting, S::reconnecting},
    {S::error_state, S::reconnecting},
};

// Linear scan of the table; a pair missing from it counts as refused, so adding a legal move means
// adding a row.
bool listed(S from, S to) {
  for (const auto& [a, b] : kAllowedMoves) {
    if (a == from && b == to) return true;
  }
  return false;
}

struct SinkLog {
  std::vector<ClientEvent> events;
  // The context must point to a live SinkLog, because the void pointer is cast straight back and
  // appended to.
  static void sink(const ClientEvent& event, void* context) { static_cast<SinkLog*>(context)->events.push_back(event); }
};

TEST(ConnectionState, EveryPairFollowsTheTable) {
  // 10 current states x 9 requestable states, plus the disconnected column
  // that nothing may request.
  LogCapture log;
  int pairs = 0;
  for (int f = 0; f < kConnectionStateCount; ++f) {
    for (int t = 0; t < kConnectionStateCount; ++t) {
      auto from = static_cast<S>(f);
      auto to = static_cast<S>(t);
      std::string name = std::string(connectionStateName(from)) + " -> " + std::string(connectionStateName(to));
      SCOPED_TRACE(name);
      bool allowed = listed(from, to);
      EXPECT_EQ(transitionAllowed(from, to), allowed);

      VarnelClient client;
      SinkLog sink;
      ASSERT_TRUE(installEventSink(client, &SinkLog::sink, &sink));
      // Sets the starting state directly, bypassing the transition rules, so every pair can be
      // reached, including ones no legal path leads to.
      client.state.store(from);
      // Clears earlier lines so the size check below counts only what this transitionTo logged.
      log.clear();
      transitionTo(client, to);
      if (allowed) {
        EXPECT_EQ(client.state.load(), to);
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].tag, ClientEventTag::state_changed);
        EXPECT_EQ(sink.events[0].old_state, from);
        EXPECT_EQ(sink.events[0].new_state, to);
        EXPECT_TRUE(log.all().empty());
      } else {
        EXPECT_EQ(client.state.load(), from);
        EXPECT_TRUE(sink.events.empty());
        ASSERT_EQ(log.all().size(), 1u);
        EXPECT_EQ(log.all()[0].level, 1);
        EXPECT_EQ(log.all()[0].text, "Invalid state transition: " + name);
      }
      // No table row ends in disconnected (index 0), so that column is skipped; with 10 states
      // this counts 10 x 9 = 90 pairs.
      if (t != 0) ++pairs;
    }
  }
  EXPECT_EQ(pairs, 90);
}

TEST(ConnectionState, NamesAreTheEnginesOwn) {
  const char* names[] = {"disconnected", "connecting_tcp",      "ssl_handshake", "authenticating", "establishing_session",
                         "configuring_adapter", "connected", "reconnecting",  "disconnecting",  "error_state"};
  // The enum's numeric order must match this array: index 6 is connected and 7 is reconnecting,
  // which the dispatch values below rely on.
  for (int i = 0; i < kConnectionStateCount; ++i) EXPECT_EQ(connectionStateName(static_cast<S>(i)), names[i]);
}

struct DispatchRow {
  const char* name;
  ClientEvent event;
  bool delivered;
  int type;
  int value;
};

TEST(FfiDispatch, EventsBecomeTwoIntegers) {
  // A state change carries the new state's index, so reconnecting gives 7. An index past the last
  // state, such as 12, collapses to 0. Connected always carries 6, and the other tags carry 0. A
  // dhcp event reaches no callback and logs a line instead.
  const DispatchRow rows[] = {
      {"state change to reconnecting", ClientEvent::stateChanged(S::connected, S::reconnecting), true, 0, 7},
      {"state change to disconnected", ClientEvent::stateChanged(S::connected, S::disconnected), true, 0, 0},
      {"out-of-range state becomes 0", ClientEvent::stateChanged(S::connected, static_cast<S>(12)), true, 0, 0},
      {"connected whatever its payload", ClientEvent::connectedTo(1, 2, 3), true, 1, 6},
      {"disconnected whatever the reason", ClientEvent::disconnectedFor(5), true, 2, 0},
      {"stats", [] { ClientEvent e; e.tag = ClientEventTag::stats_updated; return e; }(), true, 3, 0},
      {"error", [] { ClientEvent e; e.tag = ClientEventTag::error_occurred; return e; }(), true, 4, 0},
      {"dhcp configured is not passed on", ClientEvent::dhcpConfigured(1, 2, 3), false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    EventRecorder recorder;
    FfiEventContext context{&EventRecorder::callback, &recorder};
    ffiDispatchEvent(row.event, &context);
    if (row.delivered) {
      ASSERT_EQ(recorder.count(), 1u);
      EXPECT_EQ(recorder.events()[0], (RecordedEvent{row.type, row.value}));
      EXPECT_TRUE(log.all().empty());
    } else {
      EXPECT_EQ(recorder.count(), 0u);
      EXPECT_TRUE(log.contains("ffiDispatchEvent: unhandled event type (new variant added?)"));
    }
  }
}

TEST(FfiDispatch, NoContextNoCall) {
  // Passes if neither call crashes: a null context and a client with no sink installed must both
  // be ignored.
  ffiDispatchEvent(ClientEvent::disconnectedFor(1), nullptr);
  VarnelClient client;
  raiseEvent(client, ClientEvent::disconnectedFor(1));  // no sink installed
  SUCCEED();
}

TEST(EventSink, ReplacedSinksStayAliveAndNullRemoves) {
  VarnelClient client;
  EventRecorder first, second;
  ASSERT_TRUE(installFfiEventSink(client, &EventRecorder::callback, &first));
  // Keeps the first sink's pointer so it can be called after it has been replaced.
  const EventSink* old_sink = client.event_sink.load();
  ASSERT_TRUE(installFfiEventSink(client, &EventRecorder::callback, &second));
  // A delivery that read the old pair before the swap can still use it.
  old_sink->function(ClientEvent::disconnectedFor(0), old_sink->context);
  raiseEvent(client, ClientEvent::stateChanged(S::connected, S::disconnected));
  // The first recorder's one event comes only from the direct call through the old pointer. The
  // raised event went to the second recorder alone.
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 1u);
  // A null callback uninstalls the sink, leaving event_sink null, so the later raiseEvent reaches
  // no recorder.
  ASSERT_TRUE(installFfiEventSink(client, nullptr, nullptr));
  EXPECT_EQ(client.event_sink.load(), nullptr);
  raiseEvent(client, ClientEvent::disconnectedFor(0));
  EXPECT_EQ(second.count(), 1u);
}

}  // namespace
}  // namespace varnel

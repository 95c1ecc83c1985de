/*
 * Names each connection state for log lines and guards moves between states with a fixed 10 by 10
 * table. transitionTo reads the client's current state, checks the requested move against the
 * table, then stores the new state and raises a stateChanged event carrying both states. A refused
 * move only logs a warning and raises no event.
 */
#include "session/connection_state.h"

#include <array>

#include "session/client.h"
#include "session/client_event.h"
#include "base/log.h"

namespace varnel {
namespace {

constexpr std::array<std::string_view, kConnectionStateCount> kNames = {
    "disconnected",         "connecting_tcp",      "ssl_handshake", "authenticating", "establishing_session",
    "configuring_adapter", "connected",           "reconnecting",  "disconnecting",  "error_state",
};

// Rows: current state; columns: requested state (0..9).
constexpr bool Y = true;
constexpr bool _ = false;
// Read row by row: the forward path runs 0 to 6 one step at a time; states 1 to 6 may also go to
// disconnecting (8), and states 0 to 7 to error_state (9). Connected moves on only to 7, 8 or 9,
// and reconnecting restarts at connecting_tcp. Disconnecting and error_state lead only to
// reconnecting, and column 0 is empty.
constexpr bool kAllowed[kConnectionStateCount][kConnectionStateCount] = {
    //           0  1  2  3  4  5  6  7  8  9
    /* 0 */ {_, Y, _, _, _, _, _, _, _, Y},
    /* 1 */ {_, _, Y, _, _, _, _, _, Y, Y},
    /* 2 */ {_, _, _, Y, _, _, _, _, Y, Y},
    /* 3 */ {_, _, _, _, Y, _, _, _, Y, Y},
    /* 4 */ {_, _, _, _, _, Y, _, _, Y, Y},
    /* 5 */ {_, _, _, _, _, _, Y, _, Y, Y},
    /* 6 */ {_, _, _, _, _, _, _, Y, Y, Y},
    /* 7 */ {_, Y, _, _, _, _, _, _, _, Y},
    /* 8 */ {_, _, _, _, _, _, _, Y, _, _},
    /* 9 */ {_, _, _, _, _, _, _, Y, _, _},
};

// The enum's underlying type is uint8_t, so the cast is never negative; values 10 to 255 fail here
// and keep both lookups inside the arrays.
bool valid(ConnectionState state) { return static_cast<int>(state) < kConnectionStateCount; }

}  // namespace

std::string_view connectionStateName(ConnectionState state) {
  return valid(state) ? kNames[static_cast<int>(state)] : std::string_view("unknown");
}

bool transitionAllowed(ConnectionState from, ConnectionState to) {
  if (!valid(from) || !valid(to)) return false;
  return kAllowed[static_cast<int>(from)][static_cast<int>(to)];
}

void transitionTo(VarnelClient& client, ConnectionState target) {
  // This state is also reported as the previous state in the event, so the event names the move
  // that was checked.
  ConnectionState current = client.state.load(std::memory_order_acquire);
  if (!transitionAllowed(current, target)) {
    std::string_view from = connectionStateName(current);
    std::string_view to = connectionStateName(target);
    logWarning("Invalid state transition: %.*s -> %.*s", static_cast<int>(from.size()), from.data(),
               static_cast<int>(to.size()), to.data());
    return;
  }
  client.state.store(target, std::memory_order_release);
  raiseEvent(client, ClientEvent::stateChanged(current, target));
}

}  // namespace varnel

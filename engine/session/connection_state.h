// ConnectionState and the guarded way to move a client between states.
#pragma once

#include <cstdint>
#include <string_view>

struct VarnelClient;

namespace varnel {

enum class ConnectionState : std::uint8_t {
  disconnected = 0,
  connecting_tcp = 1,
  ssl_handshake = 2,
  authenticating = 3,
  establishing_session = 4,
  configuring_adapter = 5,
  connected = 6,
  reconnecting = 7,
  disconnecting = 8,
  error_state = 9,
};

inline constexpr int kConnectionStateCount = 10;

std::string_view connectionStateName(ConnectionState state);

// Whether transitionTo allows the move. Nothing asks for disconnected:
// teardown stores it directly, so every move into it is refused here.
bool transitionAllowed(ConnectionState from, ConnectionState to);

// Moves the client when the table allows it and raises state_changed;
// otherwise logs "Invalid state transition: {s} -> {s}" and leaves the state.
// Callers hold the client lock or own the client's teardown.
void transitionTo(VarnelClient& client, ConnectionState target);

}  // namespace varnel

// ClientEvent, the per-handle event sink, and ffiDispatchEvent, the sink
// the C interface installs.
#pragma once

#include <cstdint>

#include "session/connection_state.h"
#include "varnel.h"

struct VarnelClient;

namespace varnel {

enum class ClientEventTag : std::uint8_t {
  state_changed = 0,
  connected = 1,
  disconnected = 2,
  stats_updated = 3,
  error_occurred = 4,
  dhcp_configured = 5,
};

// Built on the raising code's stack; valid only during the sink call.
struct ClientEvent {
  ClientEventTag tag = ClientEventTag::stats_updated;
  // state_changed
  ConnectionState old_state = ConnectionState::disconnected;
  ConnectionState new_state = ConnectionState::disconnected;
  // connected: the server's IPv4 address as its four bytes in network order;
  // connected and dhcp_configured: address, netmask, gateway with the first
  // dotted part in the most significant byte.
  std::uint32_t server_ip = 0;
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::uint32_t gateway = 0;
  // disconnected
  std::uint8_t reason = 0;

  static ClientEvent stateChanged(ConnectionState from, ConnectionState to);
  static ClientEvent connectedTo(std::uint32_t server_ip, std::uint32_t assigned_ip, std::uint32_t gateway_ip);
  static ClientEvent disconnectedFor(std::uint8_t reason);
  static ClientEvent dhcpConfigured(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway);
};

using EventSinkFunction = void (*)(const ClientEvent& event, void* context);

// One installed sink. Published whole through one pointer so that a reader
// on another thread sees either the old pair or the new one.
struct EventSink {
  EventSinkFunction function = nullptr;
  void* context = nullptr;
};

// The context ffiDispatchEvent receives.
struct FfiEventContext {
  EventCallback callback = nullptr;
  void* user_data = nullptr;
};

// Hands the event to the client's sink, if one is installed, on this thread.
void raiseEvent(VarnelClient& client, const ClientEvent& event);

// Turns one event into at most one EventCallback call.
void ffiDispatchEvent(const ClientEvent& event, void* context);

// Replaces the client's sink (nullptr function removes it). The caller holds
// the client lock. Replaced sinks stay allocated until the handle is freed,
// because a delivery on the data-loop thread may still be using one.
// Returns false when memory ran out; the client then has no sink.
bool installEventSink(VarnelClient& client, EventSinkFunction function, void* context);
bool installFfiEventSink(VarnelClient& client, EventCallback callback, void* user_data);

}  // namespace varnel

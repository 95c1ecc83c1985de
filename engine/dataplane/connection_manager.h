// ConnectionManager: the pool of up to 32 data connections of a session,
// each a TLS connection with the block codec that frames the tunnel over it
// and the direction the server gave it. Filled on the connect thread,
// afterwards used by the data-loop thread alone, emptied by teardown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "dataplane/block_codec.h"
#include "transport/tls_socket.h"

struct VarnelClient;

namespace varnel {

enum class ConnectionDirection : std::uint8_t { bidirectional = 0, server_to_client = 1, client_to_server = 2 };

std::string_view connectionDirectionName(ConnectionDirection direction);
// The server's direction number: 1 and 2 as they are, anything else both ways.
ConnectionDirection directionFromWire(std::uint32_t value);

inline constexpr std::size_t kMaxDataConnections = 32;

struct Connection {
  TlsSocket tls;
  BlockCodec codec;
  std::uint64_t queued_bytes = 0;
  ConnectionDirection direction = ConnectionDirection::bidirectional;
  bool primary = false;
  bool established = false;
  ConnectionDirection assigned_direction = ConnectionDirection::bidirectional;
  bool in_use = false;

  bool sends() const { return direction != ConnectionDirection::server_to_client; }
  bool receives() const { return direction != ConnectionDirection::client_to_server; }
  // Ends the codec's zlib streams, closes the socket and empties the slot.
  void clear();
};

struct ConnectionManager {
  std::array<Connection, kMaxDataConnections> slots;
  std::uint64_t polled_count = 0;
  std::uint8_t count = 0;
  std::uint8_t max_connections = 0;
  bool half_connection = false;
  bool compress = false;
  bool primary_widened = false;
  std::array<std::uint8_t, kMaxDataConnections> polled_slots{};
  bool live = false;

  // Takes the socket into the lowest free slot and sets up its codec; the
  // slot number, or TooManyConnections when all 32 are taken.
  Result<std::size_t> addConnection(TlsSocket socket, ConnectionDirection direction, bool primary);
  // Removes one connection (lowers count, never below 0).
  void removeConnection(std::size_t slot);
  // Empties every slot and returns to the initial state (live clear).
  void reset();
  // True when some established connection carries data from the server.
  bool anyReceiving() const;
};

// The codec the next outbound message goes through: the least loaded
// established connection that sends, preferring one with no write parked
// (a message given to a connection with a parked write would be dropped);
// then the primary's; the fallback without a pool. The load figure is
// queued_bytes, which the data loop raises by each message it writes and
// lets decay each pass. The adapter's frames come here only while no
// pooled connection sends: the flow table (flow_table.h) keeps each of their
// flows on one connection. This serves the virtual host's own frames.
BlockCodec& pickSendConnection(ConnectionManager* pool, BlockCodec& fallback);
bool anyConnectionNeedsPollout(const ConnectionManager& pool);
Connection* primaryConnection(ConnectionManager& pool);

// After the login: moves the primary connection into the pool and opens the
// additional connections, when more than one is configured.
void establishConnections(VarnelClient& client);

// In half-connection mode every connection may have been given to sending;
// then the primary carries both ways, so the session can still receive.
void keepOneReceiving(ConnectionManager& pool);

}  // namespace varnel

/*
 * Keeps a fixed array of connection slots for one session. addConnection claims the lowest free
 * slot and ties its codec to that slot's own TLS socket; removeConnection and reset empty slots
 * through Connection::clear. The free functions scan the slots for the send codec, the primary, a
 * parked write or a receiving connection. A slot counts only while in_use, and sending or
 * receiving also needs established, which the data loop drops on loss before removing the slot.
 */
#include "dataplane/connection_manager.h"

#include "base/log.h"
#include "platform/socket_posix.h"

namespace varnel {

std::string_view connectionDirectionName(ConnectionDirection direction) {
  switch (direction) {
    case ConnectionDirection::bidirectional:
      return "bidirectional";
    case ConnectionDirection::server_to_client:
      return "server_to_client";
    case ConnectionDirection::client_to_server:
      return "client_to_server";
  }
  // Reached only for a value outside the three enumerators, which gets the same name as
  // directionFromWire's default.
  return "bidirectional";
}

ConnectionDirection directionFromWire(std::uint32_t value) {
  if (value == 1) return ConnectionDirection::server_to_client;
  if (value == 2) return ConnectionDirection::client_to_server;
  return ConnectionDirection::bidirectional;
}

void Connection::clear() {
  codec.deinitCompression();
  tls.close();
  // Null callbacks and context detach the codec from the socket just closed, so it holds no
  // pointer into a dead stream.
  codec.reset(nullptr, nullptr, nullptr);
  codec.compress = false;
  codec.send_scratch.clear();
  // shrink_to_fit gives the scratch memory back rather than only its length, so an empty slot
  // holds no buffer.
  codec.send_scratch.shrink_to_fit();
  queued_bytes = 0;
  // assigned_direction is reset as well, so a widened primary's earlier direction does not carry
  // over to the slot's next occupant.
  direction = assigned_direction = ConnectionDirection::bidirectional;
  primary = established = in_use = false;
}

Result<std::size_t> ConnectionManager::addConnection(TlsSocket socket, ConnectionDirection dir, bool is_primary) {
  std::size_t index = 0;
  while (index < slots.size() && slots[index].in_use) ++index;
  // All 32 slots in use: nothing in the slot is touched and no line is logged.
  if (index == slots.size()) return EngineError::TooManyConnections;
  Connection& slot = slots[index];
  slot.tls = std::move(socket);
  slot.queued_bytes = 0;
  slot.direction = slot.assigned_direction = dir;
  slot.primary = is_primary;
  slot.established = true;
  slot.in_use = true;
  // The codec reads and writes through this slot's own tls member, which must already hold the
  // moved-in socket.
  slot.codec.reset(&TlsSocket::readInto, &TlsSocket::writeAllInto, &slot.tls);
  slot.codec.compress = compress;
  // Streams are set up only when the pool compresses; clear ends them, so a reused slot starts
  // with fresh ones.
  if (slot.codec.compress && !slot.codec.zlib_ready) slot.codec.initCompression();
  (void)platform::setNonBlocking(slot.tls.socket(), true);
  ++count;
  logInfo("Added connection %zu (direction=%.*s, primary=%s, total=%u)", index,
          static_cast<int>(connectionDirectionName(dir).size()), connectionDirectionName(dir).data(),
          is_primary ? "true" : "false", static_cast<unsigned>(count));
  return index;
}

void ConnectionManager::removeConnection(std::size_t slot) {
  // A number out of range or an already free slot is a no-op, so a second remove cannot lower
  // count twice.
  if (slot >= slots.size() || !slots[slot].in_use) return;
  slots[slot].clear();
  if (count > 0) --count;
}

void ConnectionManager::reset() {
  for (Connection& slot : slots) {
    if (slot.in_use) slot.clear();
  }
  polled_count = 0;
  count = 0;
  max_connections = 0;
  half_connection = compress = primary_widened = false;
  polled_slots.fill(0);
  live = false;
}

bool ConnectionManager::anyReceiving() const {
  for (const Connection& slot : slots) {
    if (slot.in_use && slot.established && slot.receives()) return true;
  }
  return false;
}

BlockCodec& pickSendConnection(ConnectionManager* pool, BlockCodec& fallback) {
  if (pool == nullptr) return fallback;
  Connection* best = nullptr;
  Connection* best_parked = nullptr;
  for (Connection& slot : pool->slots) {
    if (!slot.in_use || !slot.established || !slot.sends()) continue;
    // The reference chooses which candidate this slot competes for. With loads 20000, 10 and 5 and
    // nothing parked, slot 2 wins; the strict less-than keeps the lowest slot on a tie.
    Connection*& pick = slot.tls.needsPollout() ? best_parked : best;
    if (pick == nullptr || slot.queued_bytes < pick->queued_bytes) pick = &slot;
  }
  if (best != nullptr) return best->codec;
  if (best_parked != nullptr) return best_parked->codec;
  // The primary is returned even if it only receives or is not established.
  if (Connection* primary = primaryConnection(*pool)) return primary->codec;
  return fallback;
}

bool anyConnectionNeedsPollout(const ConnectionManager& pool) {
  for (const Connection& slot : pool.slots) {
    if (slot.in_use && slot.established && slot.tls.needsPollout()) return true;
  }
  return false;
}

Connection* primaryConnection(ConnectionManager& pool) {
  for (Connection& slot : pool.slots) {
    // Established is not checked: a lost primary that is still in use is found.
    if (slot.in_use && slot.primary) return &slot;
  }
  return nullptr;
}

void keepOneReceiving(ConnectionManager& pool) {
  if (!pool.live || pool.anyReceiving()) return;
  Connection* primary = primaryConnection(pool);
  // A lost primary is not widened; the pool then stays without a receiver.
  if (primary == nullptr || !primary->established) return;
  primary->direction = primary->assigned_direction = ConnectionDirection::bidirectional;
  logWarning("No connection receives from the server; connection %zu now carries both directions",
             static_cast<std::size_t>(primary - pool.slots.data()));
}

}  // namespace varnel

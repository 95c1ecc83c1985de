/*
 * Keeps each upload flow on one pooled connection while the flow is active, or while its old
 * connection still holds unsent bytes, so the flow's packets stay in order. Activity means the
 * flow sent within kIdleMs, counted per slot. chooseConnection ranks the sending connections by
 * that count, then by queued_bytes, then by slot number. It prefers connections without a parked
 * write. connectionFor returns kHeld instead of a slot whenever the chosen connection's TLS layer
 * needs POLLOUT.
 */
#include "dataplane/flow_table.h"

#include "dataplane/connection_manager.h"

namespace varnel {

bool connectionSends(const Connection& connection) {
  return connection.in_use && connection.established && connection.sends();
}

std::size_t FlowTable::activeFlows(int slot, std::int64_t now_ms) const {
  std::size_t active = 0;
  for (const Flow& flow : buckets_) {
    if (flow.slot == slot && now_ms - flow.last_ms < kIdleMs) ++active;
  }
  return active;
}

int FlowTable::chooseConnection(ConnectionManager& pool, std::int64_t now_ms) const {
  std::array<std::size_t, kMaxDataConnections> active{};
  for (const Flow& flow : buckets_) {
    if (flow.slot >= 0 && now_ms - flow.last_ms < kIdleMs) ++active[static_cast<std::size_t>(flow.slot)];
  }
  auto better = [&](std::size_t a, int b) {
    // No candidate yet, so the first sending slot wins; ties keep the lower slot because only a
    // strict less-than replaces it.
    if (b < 0) return true;
    const auto other = static_cast<std::size_t>(b);
    if (active[a] != active[other]) return active[a] < active[other];
    return pool.slots[a].queued_bytes < pool.slots[other].queued_bytes;
  };
  int free_best = kNone;
  int parked_best = kNone;
  for (std::size_t s = 0; s < pool.slots.size(); ++s) {
    const Connection& connection = pool.slots[s];
    if (!connectionSends(connection)) continue;
    // Parked and free connections are ranked separately, and a parked one is returned only when no
    // free one sends.
    int& best = connection.tls.needsPollout() ? parked_best : free_best;
    if (better(s, best)) best = static_cast<int>(s);
  }
  return free_best != kNone ? free_best : parked_best;
}

int FlowTable::connectionFor(Flow& flow, ConnectionManager& pool, std::int64_t now_ms,
                             const HoldsUnsent& holds_unsent) {
  // last_ms starts at INT64_MIN / 2, so a new flow counts as idle without the subtraction
  // overflowing.
  const bool idle = now_ms - flow.last_ms >= kIdleMs;
  if (flow.slot >= 0) {
    const Connection& connection = pool.slots[static_cast<std::size_t>(flow.slot)];
    // Moving a flow that may still have packets unsent on its connection
    // would let its next packets overtake them.
    if (connectionSends(connection) && (!idle || holds_unsent(connection))) {
      flow.last_ms = now_ms;
      return connection.tls.needsPollout() ? kHeld : flow.slot;
    }
  }
  flow.slot = chooseConnection(pool, now_ms);
  flow.last_ms = now_ms;
  flow.queued_until = 0;
  if (flow.slot == kNone) return kNone;
  return pool.slots[static_cast<std::size_t>(flow.slot)].tls.needsPollout() ? kHeld : flow.slot;
}

}  // namespace varnel

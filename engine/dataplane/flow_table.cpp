#include "dataplane/flow_table.h"

#include "dataplane/connection_manager.h"

namespace varnel {
namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
// Extension headers looked through for the ports; a packet with more is
// keyed by its addresses.
constexpr int kMostExtensionHeaders = 8;

// FNV-1a over the key's bytes, mixed at the end so that the low bits, which
// pick the bucket, depend on every byte.
struct KeyHash {
  std::uint64_t state = 14695981039346656037ull;
  void add(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      state ^= b;
      state *= 1099511628211ull;
    }
  }
  std::uint64_t value() const {
    std::uint64_t v = state;
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDull;
    v ^= v >> 33;
    v *= 0xC4CEB9FE1A85EC53ull;
    v ^= v >> 33;
    return v;
  }
};

bool hasPorts(std::uint8_t protocol) { return protocol == 6 || protocol == 17 || protocol == 132 || protocol == 136; }

std::uint64_t ipv4Flow(std::span<const std::uint8_t> packet) {
  KeyHash hash;
  hash.add(packet.subspan(12, 8));
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const bool fragment = ((packet[6] << 8 | packet[7]) & 0x3FFF) != 0;  // more fragments, or an offset
  if (!fragment && header >= kIpv4Header && hasPorts(packet[9]) && packet.size() >= header + 4) {
    hash.add(packet.subspan(9, 1));
    hash.add(packet.subspan(header, 4));
  }
  return hash.value();
}

std::uint64_t ipv6Flow(std::span<const std::uint8_t> packet) {
  KeyHash hash;
  hash.add(packet.subspan(8, 32));
  std::uint8_t next = packet[6];
  std::size_t at = kIpv6Header;
  for (int i = 0; i < kMostExtensionHeaders; ++i) {
    // Hop-by-hop, routing and destination options: their length in 8-byte
    // units after the first 8. A fragment header (44) ends the search.
    if (next != 0 && next != 43 && next != 60) break;
    if (packet.size() < at + 8) return hash.value();
    next = packet[at];
    at += (static_cast<std::size_t>(packet[at + 1]) + 1) * 8;
  }
  if (hasPorts(next) && packet.size() >= at + 4) {
    hash.add(std::span(&next, 1));
    hash.add(packet.subspan(at, 4));
  }
  return hash.value();
}

}  // namespace

std::uint64_t ipFlowHash(std::span<const std::uint8_t> packet) {
  if (!packet.empty() && packet[0] >> 4 == 4 && packet.size() >= kIpv4Header) return ipv4Flow(packet);
  if (!packet.empty() && packet[0] >> 4 == 6 && packet.size() >= kIpv6Header) return ipv6Flow(packet);
  KeyHash hash;
  hash.add(packet.first(std::min<std::size_t>(packet.size(), kIpv4Header)));
  return hash.value();
}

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
    int& best = connection.tls.needsPollout() ? parked_best : free_best;
    if (better(s, best)) best = static_cast<int>(s);
  }
  return free_best != kNone ? free_best : parked_best;
}

int FlowTable::connectionFor(Flow& flow, ConnectionManager& pool, std::int64_t now_ms,
                             const HoldsUnsent& holds_unsent) {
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

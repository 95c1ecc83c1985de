// The flows of a session's uploads: which connection of the pool each one
// goes on, and what of it still waits in that connection's socket. Every
// packet of one flow goes on the same connection, so the server, which
// reads each connection on its own, hands a flow's packets on in their
// order; different flows spread over the connections that send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace varnel {

struct Connection;
struct ConnectionManager;

class FlowTable {
 public:
  // Flows share a bucket when their hashes meet; they then share a
  // connection too, which keeps each of them in order.
  static constexpr std::size_t kBuckets = 1024;
  // A flow that sent nothing for this long counts as gone: its next packet
  // may take another connection, once nothing of it can still wait in the
  // old one.
  static constexpr std::int64_t kIdleMs = 1000;
  // What connectionFor gives besides a slot number.
  static constexpr int kHeld = -2;  // its connection has a parked write: the packet waits
  static constexpr int kNone = -1;  // no connection sends

  struct Flow {
    int slot = kNone;
    std::int64_t last_ms = INT64_MIN / 2;
    // Where the flow's last packet ends in its connection's stream (the
    // connection's bytesToSocket once written, parked tail included): the
    // flow has nothing waiting unsent once the socket has sent past it.
    std::uint64_t queued_until = 0;
    // Packets of the flow that the queue's drop rule leaves alone: a flow
    // that had nothing waiting starts with a whole burst's worth.
    std::uint32_t spared = 0;
    // The pass that last took a packet of the flow (0: none).
    std::uint64_t pass = 0;
  };

  Flow& flowOf(std::uint64_t hash) { return buckets_[hash % kBuckets]; }

  // Whether a connection still holds unsent bytes of its own (in its
  // socket, or a parked write). Injected for the tests.
  using HoldsUnsent = std::function<bool(const Connection&)>;

  // The connection the next packet of `flow` goes on at now_ms: the one it
  // has while that still sends (kHeld while its write is parked), else the
  // sending connection with the fewest flows active, then the least load
  // figure, then the lowest number, skipping those with a parked write
  // (kHeld when every one has). A flow whose connection is gone, or that
  // was idle and whose connection holds nothing unsent, is given one anew.
  int connectionFor(Flow& flow, ConnectionManager& pool, std::int64_t now_ms, const HoldsUnsent& holds_unsent);

  // Flows that sent within kIdleMs of now_ms on `slot`.
  std::size_t activeFlows(int slot, std::int64_t now_ms) const;

 private:
  int chooseConnection(ConnectionManager& pool, std::int64_t now_ms) const;

  std::array<Flow, kBuckets> buckets_{};
};

// A connection the loop may send on: in use, established, and not one that
// only carries from the server.
bool connectionSends(const Connection& connection);

}  // namespace varnel

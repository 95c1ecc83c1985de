// Where each frame the data loop sends over TLS goes: with a pool, the
// connection of its flow (FlowTable), so flows spread over the connections
// that send while each keeps its order; frames whose connection has a
// parked write wait here until it takes writes again. On every connection
// the queue's drop rule (SendQueueDelay) drops what would wait too long,
// but never the start of a burst of a flow that had nothing waiting: a few
// datagrams sent at once by a quiet application arrive whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dataplane/connection_manager.h"
#include "dataplane/flow_table.h"
#include "dataplane/send_queue_delay.h"

namespace varnel {

class SendPlanner {
 public:
  // Packets of a flow that had nothing waiting that the drop rule spares.
  static constexpr std::uint32_t kSparedBurst = 64;
  // Frames that can wait for their connection, each in a buffer this long.
  static constexpr std::size_t kHeldFrames = 64;
  static constexpr std::size_t kFrameBuffer = 1600;

  // One connection's part of a pass: its frames in the order they go.
  struct Share {
    BlockCodec* codec = nullptr;
    TlsSocket* tls = nullptr;  // null: the fallback, outside the drop rule
    int queue = -1;
    std::vector<std::span<const std::uint8_t>> frames;
    std::vector<FlowTable::Flow*> flows;
  };

  // For a pool (pool live) or the single connection `tls` written through
  // `codec`. Allocates everything the passes use; throws std::bad_alloc.
  void setUp(ConnectionManager* pool, TlsSocket* tls, BlockCodec* codec);

  // How long the oldest waiting frame may wait for its connection while
  // the waiting frames fill every buffer: a connection that takes nothing
  // for that long (a peer that stopped reading, a link in its
  // retransmission time-out) then holds up only its own flows. The loop
  // reads the adapter on, and what of those flows no buffer can keep is
  // dropped, the rest of each still in its order.
  static constexpr std::int64_t kLongestWaitMs = 2000;

  // How many frames the next pass may read at now_ms: each of them may
  // have to wait here (in a free buffer, or one whose frame went out in the
  // last pass). 0 when the waiting frames fill every buffer, until the
  // oldest of them has waited kLongestWaitMs.
  std::size_t room(std::int64_t now_ms) const;
  // When room() next grows by itself after now_ms (INT64_MAX: not before
  // a write).
  std::int64_t roomDueMs(std::int64_t now_ms) const;
  bool holding() const { return !held_.empty(); }

  // The shares of one pass: first the waiting frames whose connection takes
  // writes again, then `frames` (Ethernet frames around IP packets) as the
  // flows and the drop rule place them; frames that must wait are copied.
  // `fallback` takes what no connection can. Valid until the next plan.
  std::span<Share> plan(std::span<const std::span<const std::uint8_t>> frames, std::int64_t now_ms,
                        BlockCodec& fallback);
  // After a share's message went to its connection: what it carried now
  // waits there, queued at now_ms.
  void wrote(const Share& share, std::int64_t now_ms);

  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    std::uint64_t flow = 0;
    std::size_t buffer = 0;
    std::size_t length = 0;
    int slot = 0;
    std::int64_t since_ms = 0;  // when it began to wait
  };
  // One look per pass at a connection's socket.
  struct Look {
    std::uint64_t pass = 0;
    std::uint64_t head = 0;
    std::int64_t wait_ms = 0;
    std::int64_t rtt_checked_ms = INT64_MIN / 2;
  };

  Share& shareOf(int queue);
  TlsSocket& socketOf(int queue);
  Look& lookAt(int queue, std::int64_t now_ms);
  void hold(std::span<const std::uint8_t> frame, std::uint64_t flow, int slot, std::int64_t now_ms);
  void releaseHeld(std::int64_t now_ms, BlockCodec& fallback);
  void take(std::span<const std::uint8_t> frame, FlowTable::Flow& flow, int queue, std::int64_t now_ms);

  ConnectionManager* pool_ = nullptr;
  TlsSocket* single_tls_ = nullptr;
  BlockCodec* single_codec_ = nullptr;
  FlowTable flows_;
  std::vector<SendQueueDelay> queues_;
  std::vector<Look> looks_;
  // One share per connection, and the fallback's last.
  std::vector<Share> shares_;
  std::vector<std::uint8_t> held_bytes_;
  std::vector<Held> held_;
  std::vector<std::size_t> free_;
  std::vector<std::size_t> released_;
  std::array<bool, kMaxDataConnections> still_held_{};
  std::uint64_t pass_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace varnel

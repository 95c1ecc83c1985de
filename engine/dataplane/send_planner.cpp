/*
 * SendPlanner splits each pass of Ethernet frames into per-connection Shares. setUp must run first
 * and sizes every buffer. plan() starts a pass: it recycles the buffers released in the last pass,
 * releases waiting frames whose connection takes writes again, then routes each new frame through
 * FlowTable. A frame goes to the fallback share, is copied into a held buffer, or is taken under
 * its connection's SendQueueDelay drop rule. After the caller sends a share, wrote() records where
 * its bytes end, which the next pass's look and burst test compare against.
 */
#include "dataplane/send_planner.h"

#include <cstring>

#include "dataplane/ip_packet.h"
#include "platform/socket_posix.h"

namespace varnel {
namespace {

// The IP packet starts after the 14-byte Ethernet header.
constexpr std::size_t kEthHeader = 14;
// How often a connection's least round trip, which sets its target, is
// read again.
constexpr std::int64_t kRoundTripCheckMs = 1000;
// The fallback's share, after one per connection.
constexpr int kFallback = static_cast<int>(kMaxDataConnections);

// Unsent bytes in the socket, or a parked write: a flow on this connection
// may still have packets waiting there. A socket that cannot say counts as
// holding some.
bool holdsUnsent(const Connection& connection) {
  // A parked write means bytes have not reached the socket yet.
  if (connection.tls.needsPollout()) return true;
  Result<std::size_t> unsent = platform::unsentBytes(connection.tls.socket());
  return !unsent || *unsent > 0;
}

}  // namespace

void SendPlanner::setUp(ConnectionManager* pool, TlsSocket* tls, BlockCodec* codec) {
  // A pool that is not live is ignored, leaving one queue on the single connection.
  pool_ = pool != nullptr && pool->live ? pool : nullptr;
  single_tls_ = tls;
  single_codec_ = codec;
  const std::size_t queues = pool_ != nullptr ? kMaxDataConnections : 1;
  // shares_ gets one share per queue and one more for the fallback, which shareOf returns as
  // back().
  queues_.assign(queues, SendQueueDelay());
  looks_.assign(queues, Look());
  shares_.assign(queues + 1, Share());
  for (Share& share : shares_) {
    // Up to kHeldFrames released frames plus new frames fit without reallocating, provided the
    // caller reads no more than room().
    share.frames.reserve(2 * kHeldFrames);
    share.flows.reserve(2 * kHeldFrames);
  }
  if (pool_ != nullptr) {
    held_bytes_.assign(kHeldFrames * kFrameBuffer, 0);
    held_.reserve(kHeldFrames);
    released_.reserve(kHeldFrames);
    free_.clear();
    // Filled in descending order, so pop_back hands out buffer 0 first.
    for (std::size_t i = kHeldFrames; i > 0; --i) free_.push_back(i - 1);
  }
}

SendPlanner::Share& SendPlanner::shareOf(int queue) {
  // Its codec is set on each pass by plan or releaseHeld; tls stays null and queue -1, so wrote()
  // ignores it.
  if (queue == kFallback) return shares_.back();  // its codec is the caller's
  Share& share = shares_[static_cast<std::size_t>(queue)];
  // Binds codec and tls once, on first use of the queue.
  if (share.codec == nullptr) {
    share.queue = queue;
    if (pool_ == nullptr) {
      share.codec = single_codec_;
      share.tls = single_tls_;
    } else {
      Connection& connection = pool_->slots[static_cast<std::size_t>(queue)];
      share.codec = &connection.codec;
      share.tls = &connection.tls;
    }
  }
  return share;
}

TlsSocket& SendPlanner::socketOf(int queue) {
  return pool_ == nullptr ? *single_tls_ : pool_->slots[static_cast<std::size_t>(queue)].tls;
}

SendPlanner::Look& SendPlanner::lookAt(int queue, std::int64_t now_ms) {
  Look& look = looks_[static_cast<std::size_t>(queue)];
  // The pass_ stamp makes every frame of one pass see the same head and wait.
  if (look.pass == pass_) return look;
  look.pass = pass_;
  TlsSocket& tls = socketOf(queue);
  SendQueueDelay& delay = queues_[static_cast<std::size_t>(queue)];
  // rtt_checked_ms starts at INT64_MIN / 2, so the first look measures without the subtraction
  // overflowing.
  if (now_ms - look.rtt_checked_ms >= kRoundTripCheckMs) {
    look.rtt_checked_ms = now_ms;
    // A failed read keeps the previous target.
    if (Result<std::uint32_t> rtt = platform::leastRoundTripUs(tls.socket())) delay.setRoundTrip(*rtt);
  }
  const std::uint64_t taken = tls.bytesToSocket();
  Result<std::size_t> unsent = platform::unsentBytes(tls.socket());
  // head is the part of the stream the socket has sent: with 10000 bytes handed over and 3000
  // unsent, head is 7000. Clamping keeps it from going below 0; an unknown unsent count puts head
  // at taken, so nothing counts as waiting.
  const std::uint64_t waiting = unsent ? std::min<std::uint64_t>(*unsent, taken) : 0;
  look.head = taken - waiting;
  look.wait_ms = delay.waitMs(look.head, now_ms);
  return look;
}

std::size_t SendPlanner::room(std::int64_t now_ms) const {
  // A single connection never holds frames, so a pass may read a full kHeldFrames.
  if (pool_ == nullptr) return kHeldFrames;
  const std::size_t buffers = free_.size() + released_.size();
  // When no buffer is free but the oldest held frame has waited kLongestWaitMs (since 1000, now
  // 3000), reading resumes; frames that must wait then find no buffer and are dropped in hold().
  if (buffers == 0 && !held_.empty() && now_ms - held_.front().since_ms >= kLongestWaitMs) return kHeldFrames;
  return buffers;
}

std::int64_t SendPlanner::roomDueMs(std::int64_t now_ms) const {
  // INT64_MAX when room does not depend on time: no pool, nothing held, or a buffer already free.
  if (pool_ == nullptr || held_.empty() || free_.size() + released_.size() > 0) return INT64_MAX;
  const std::int64_t due = held_.front().since_ms + kLongestWaitMs;
  // A due time already past means room has grown already.
  return due > now_ms ? due : INT64_MAX;
}

void SendPlanner::hold(std::span<const std::uint8_t> frame, std::uint64_t flow, int slot, std::int64_t now_ms) {
  // Only a connection that stayed parked past kLongestWaitMs leaves none
  // free: its flow loses the frame, and keeps its order.
  if (free_.empty() || frame.size() > kFrameBuffer) {
    ++dropped_;
    return;
  }
  const std::size_t buffer = free_.back();
  free_.pop_back();
  std::memcpy(held_bytes_.data() + buffer * kFrameBuffer, frame.data(), frame.size());
  held_.push_back(Held{flow, buffer, frame.size(), slot, now_ms});
  // Later frames of this pass for that connection then wait behind this one.
  still_held_[static_cast<std::size_t>(slot)] = true;
}

void SendPlanner::releaseHeld(std::int64_t now_ms, BlockCodec& fallback) {
  // Rebuilt in held_ order: once a frame of a slot stays held, every later frame of that slot
  // stays too, so order holds.
  still_held_.fill(false);
  std::size_t kept = 0;
  for (Held& held : held_) {
    const std::span<const std::uint8_t> frame(held_bytes_.data() + held.buffer * kFrameBuffer, held.length);
    FlowTable::Flow& flow = flows_.flowOf(held.flow);
    // A connection that went away gives the flow another one.
    const int slot = still_held_[static_cast<std::size_t>(held.slot)]
                         ? FlowTable::kHeld
                         : flows_.connectionFor(flow, *pool_, now_ms, holdsUnsent);
    if (slot == FlowTable::kHeld) {
      // Follows the flow's current connection so that new frames of the flow are held behind this
      // one.
      held.slot = flow.slot >= 0 ? flow.slot : held.slot;
      still_held_[static_cast<std::size_t>(held.slot)] = true;
      // Compacts the kept entries in place; resize drops the rest.
      held_[kept++] = held;
      continue;
    }
    Share& share = slot == FlowTable::kNone ? shareOf(kFallback) : shareOf(slot);
    if (slot == FlowTable::kNone) share.codec = &pickSendConnection(pool_, fallback);
    share.frames.push_back(frame);
    share.flows.push_back(&flow);
    // The share's span still points into this buffer, so the buffer is freed only at the next
    // plan.
    released_.push_back(held.buffer);
  }
  held_.resize(kept);
}

void SendPlanner::take(std::span<const std::uint8_t> frame, FlowTable::Flow& flow, int queue, std::int64_t now_ms) {
  const Look& look = lookAt(queue, now_ms);
  // A flow with nothing left unsent starts a burst the rule spares; the
  // packets of one pass all belong to the burst its first one started.
  if (flow.pass != pass_ && flow.queued_until <= look.head) flow.spared = kSparedBurst;
  flow.pass = pass_;
  if (flow.spared > 0) {
    --flow.spared;
  } else if (queues_[static_cast<std::size_t>(queue)].dropNow(look.wait_ms, now_ms)) {
    ++dropped_;
    return;
  }
  Share& share = shareOf(queue);
  share.frames.push_back(frame);
  share.flows.push_back(&flow);
}

std::span<SendPlanner::Share> SendPlanner::plan(std::span<const std::span<const std::uint8_t>> frames,
                                                std::int64_t now_ms, BlockCodec& fallback) {
  // A new pass invalidates every Look and every flow's pass stamp.
  ++pass_;
  for (Share& share : shares_) {
    share.frames.clear();
    share.flows.clear();
  }
  // Last pass's shares are no longer read, so their buffers are free again.
  for (std::size_t buffer : released_) free_.push_back(buffer);
  released_.clear();
  if (pool_ == nullptr) {
    for (std::span<const std::uint8_t> frame : frames) {
      // All frames go to queue 0, still under the drop rule, and are never held.
      take(frame, flows_.flowOf(ipFlowHash(frame.subspan(kEthHeader))), 0, now_ms);
    }
    return shares_;
  }
  // Held frames go first, so within each share a flow's older frames precede its new ones.
  releaseHeld(now_ms, fallback);
  for (std::span<const std::uint8_t> frame : frames) {
    const std::uint64_t hash = ipFlowHash(frame.subspan(kEthHeader));
    FlowTable::Flow& flow = flows_.flowOf(hash);
    const int slot = flows_.connectionFor(flow, *pool_, now_ms, holdsUnsent);
    if (slot == FlowTable::kNone) {
      Share& share = shareOf(kFallback);
      share.codec = &pickSendConnection(pool_, fallback);
      share.frames.push_back(frame);
      share.flows.push_back(&flow);
    } else if (slot == FlowTable::kHeld || still_held_[static_cast<std::size_t>(slot)]) {
      // Behind what already waits for the connection, in its order.
      hold(frame, hash, flow.slot, now_ms);
    } else {
      // Only a connection with nothing held for it takes frames directly.
      take(frame, flow, slot, now_ms);
    }
  }
  return shares_;
}

void SendPlanner::wrote(const Share& share, std::int64_t now_ms) {
  // The fallback share is outside the drop rule.
  if (share.tls == nullptr || share.queue < 0) return;
  // The parked tail counts as queued now too: the socket takes it later.
  const std::uint64_t end = share.tls->bytesToSocket() + share.tls->pendingWrite().size();
  // The mark ages the queued bytes, and queued_until lets take() tell whether a flow's bytes have
  // all left.
  queues_[static_cast<std::size_t>(share.queue)].noteQueued(end, now_ms);
  for (FlowTable::Flow* flow : share.flows) flow->queued_until = end;
}

}  // namespace varnel

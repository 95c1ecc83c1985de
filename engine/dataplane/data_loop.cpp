#include "dataplane/data_loop.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/log.h"
#include "dataplane/block_codec.h"
#include "dataplane/connection_manager.h"
#include "dataplane/diag_stats.h"
#include "dataplane/mss_clamp.h"
#include "dataplane/oversize_packets.h"
#include "dataplane/send_planner.h"
#include "dataplane/session_end.h"
#include "dataplane/udp_accel.h"
#include "dataplane/udp_seal_helper.h"
#include "session/client.h"

namespace varnel {

BlockCodec& SendChooser::pick() const { return pickSendConnection(pool, *fallback); }

namespace {

constexpr std::size_t kRxFrames = 512;
constexpr std::size_t kRxData = 819200;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBusyBatch = 16;
// Receive slots of the UDP socket when the system coalesces datagrams.
constexpr std::size_t kCoalescedSlots = 16;
// Sealed datagrams of one receive opened on two threads; the rest of a
// larger receive is opened by the handling.
constexpr std::size_t kMaxOpenJobs = 1024;
constexpr std::size_t kEthSlot = 1600;
constexpr std::size_t kTxMessage = 262144;
constexpr std::size_t kMaxIpPacket = 1500;
constexpr std::size_t kEthHeader = 14;
constexpr int kMaxDrainSteps = 256;
// Adapter reads of one pass, packets that are dropped included: a flood of
// unusable packets cannot hold the loop.
constexpr std::size_t kMaxAdapterAttempts = 256;
constexpr std::uint64_t kLoadDecay = 10000;
constexpr std::uint64_t kMinKeepAlivePeriodMs = 1000;
// The longest wait in poll when the client's wake-up signal has no
// descriptor: a stop request is then seen this quickly.
constexpr std::int64_t kNoWakeWaitCapMs = 100;
// Parked output that does not move for this long is a stall.
constexpr std::int64_t kStallWarnMs = 10000;
constexpr std::int64_t kStallEndMs = 30000;
// A server that sends nothing, not even keep-alives, for this many
// keep-alive periods is gone; never sooner than the client's least silence
// (a minute), since a server may send its keep-alives less often than this
// client does.
constexpr std::int64_t kSilencePeriods = 4;

constexpr int kDataSendBuffer = 2097152;
constexpr int kDataReceiveBuffer = 4194304;
constexpr int kKeepAliveIdleS = 15;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 4;
// Unsent bytes a data socket holds before it refuses more: the rest of a
// burst waits in the loop's parked write and then in the adapter (or, with
// a pool, for its connection in the send planner), not in the socket, so a
// packet queued behind bulk data waits for this much at most instead of the
// whole send buffer. Enough to keep the link busy between two passes.
constexpr int kDataNotSentLowWater = 131072;

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;

// Lines of the data loop that end in an error's bare name.
void logWithName(LogLevel level, const char* prefix, EngineError error) {
  std::string_view name = errorName(error);
  logf(level, "%s%.*s", prefix, static_cast<int>(name.size()), name.data());
}

bool isIpFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() <= kEthHeader) return false;
  auto type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
  return type == kEtherIpv4 || type == kEtherIpv6;
}

bool isConnectionLoss(EngineError error) {
  // A stream beyond repair cannot carry anything again either.
  return error == EngineError::ConnectionClosed || error == EngineError::BrokenPipe ||
         error == EngineError::ProtocolError;
}

std::size_t sslPending(const TlsSocket& tls) {
  if (tls.ssl() == nullptr) return 0;
  int pending = SSL_pending(tls.ssl());
  return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

// Bytes already taken from the socket that no receive has handed out yet.
// A drain that a rejected message or the step cap ended leaves them: the
// socket will not poll readable for them, so the loop must come back
// without waiting.
bool holdsUnreadBytes(const TlsSocket& tls) { return tls.holdsUnreadData(); }

class DataLoop {
 public:
  DataLoop(VarnelClient& client, LoopHost& host)
      : client_(client), host_(host), pool_(*client.connection_manager), accel_(*client.udp_accel) {}

  Status run();

 private:
  enum class PassEnd { go_on, stop, fail };

  // ---- set-up
  Status setUp();
  // ---- one pass
  PassEnd pass();
  void buildPollSet();
  int pollTimeout(std::int64_t now_ms) const;
  PassEnd flush(bool only_reported_writable);
  PassEnd flushOne(TlsSocket& tls, Connection* slot, bool primary);
  void decayLoad();
  PassEnd receive();
  bool drain(TlsSocket& tls, BlockCodec& codec, EngineError& failure);
  void processFrames(std::size_t count);
  void deliverBatch();
  PassEnd removeLost();
  void receiveUdp();
  void deliverUdpFrame(std::span<const std::uint8_t> frame);
  PassEnd transmit();
  void limitSegments();
  PassEnd writeTlsPart(std::span<const std::span<const std::uint8_t>> frames, BlockCodec& codec,
                       std::uint64_t& sent_frames, std::uint64_t& sent_bytes, bool& wrote);
  PassEnd writeTlsFrames(std::span<const std::span<const std::uint8_t>> frames, std::uint64_t& sent_frames,
                         std::uint64_t& sent_bytes);
  std::span<const std::uint8_t> clampedForAdapter(std::span<const std::uint8_t> packet);
  PassEnd checkStall();
  PassEnd checkSilence();
  void sendKeepAlives();
  void endOfInterval();
  void restartInterval();

  bool multi() const { return pool_.live; }
  bool reported(int entry, short events) const {
    return entry >= 0 && (poll_[static_cast<std::size_t>(entry)].revents & events) != 0;
  }
  SendChooser chooser() { return SendChooser{multi() ? &pool_ : nullptr, own_codec_.get()}; }
  bool outputParked() const;
  bool everySenderParked() const;
  bool adapterHeldBack() const;
  std::uint64_t writeBlockedSum() const;
  std::uint64_t receivedSum() const;
  Connection* slotOfCodec(BlockCodec& codec);
  std::int64_t nowMs() const { return client_.clock->monotonicMs(); }
  std::int64_t silenceLimitMs() const {
    return std::max(kSilencePeriods * static_cast<std::int64_t>(keepalive_period_ms_), client_.min_silence_ms);
  }
  void endWith(EngineError error) { result_ = error; }
  // The session ends because this connection stopped: why, for the user.
  void noteLoss(const TlsSocket& tls, const BlockCodec& codec) {
    recordSessionEnd(client_, connectionLossText(tls, codec, serverEndpointText(client_)));
  }

  VarnelClient& client_;
  LoopHost& host_;
  ConnectionManager& pool_;
  UdpAccel& accel_;

  std::unique_ptr<BlockCodec> own_codec_;
  // Which connection each frame sent over TLS goes on, and what the queue's
  // drop rule drops.
  SendPlanner planner_;
  // While the session has the fast path: the longest IP packet one
  // datagram carries, which tunnelled SYNs announce as their MSS at most
  // (0: none). A connection keeps the MSS of its SYN for its whole life,
  // and the path comes and goes, so this holds also while it is down.
  std::size_t mss_packet_limit_ = 0;
  std::array<std::uint8_t, kEthSlot> clamp_scratch_{};
  std::vector<ReceivedFrame> rx_frames_;
  std::vector<std::uint8_t> rx_data_;
  std::vector<std::span<const std::uint8_t>> adapter_batch_;
  std::vector<std::uint8_t> eth_batch_;
  std::vector<std::span<const std::uint8_t>> tx_frames_;
  std::vector<std::uint8_t> tx_message_;
  // The fast path's batches: datagrams built for one send, and the slots
  // one receive fills.
  std::vector<std::uint8_t> udp_tx_;
  std::vector<std::uint8_t> udp_rx_;
  std::vector<platform::DatagramSlot> udp_slots_;
  // Seals half of each large sealed batch on a second core, and opens half
  // of a large run that came in.
  UdpSealHelper seal_helper_;
  std::vector<UdpOpenJob> open_jobs_;

  // The poll set of the current pass.
  std::array<platform::PollEntry, kMaxDataConnections + 4> poll_{};
  std::size_t poll_count_ = 0;
  std::size_t conn_entries_ = 0;
  int udp_entry_ = -1;
  int adapter_entry_ = -1;
  int host_entry_ = -1;
  int wake_entry_ = -1;
  bool udp_in_use_ = false;
  // The adapter's segment limit as last set (0: none).
  std::size_t segment_limit_ = 0;

  bool made_progress_ = false;
  bool received_this_pass_ = false;
  bool pending_output_ = false;
  std::uint64_t write_blocked_at_poll_ = 0;
  std::int64_t now_ms_ = 0;
  Status result_;

  DiagStats diag_;
  std::uint64_t keepalive_period_ms_ = kMinKeepAlivePeriodMs;
  std::int64_t last_keepalive_ms_ = 0;
  std::int64_t last_heard_ms_ = 0;
  std::uint64_t heard_sum_ = 0;
  // Stalled passes in a row within the current diagnostics interval (the
  // DIAG line's stalled=); the stall itself is judged by how long output
  // has not moved, across intervals.
  std::uint64_t stall_count_ = 0;
  bool stalled_ = false;
  std::int64_t stall_since_ms_ = 0;
  bool stall_warned_ = false;
};

// ---------------------------------------------------------------- set-up

Status DataLoop::setUp() {
  const ClientConfig& config = client_.config;
  keepalive_period_ms_ = std::max<std::uint64_t>(config.keepalive_interval, kMinKeepAlivePeriodMs);
  if (multi()) {
    for (Connection& slot : pool_.slots) {
      if (slot.in_use) tuneDataSocket(slot.tls, silenceLimitMs());
    }
    if (pool_.half_connection && !pool_.primary_widened) {
      if (Connection* primary = primaryConnection(pool_)) {
        primary->assigned_direction = primary->direction;
        primary->direction = ConnectionDirection::bidirectional;
        pool_.primary_widened = true;
      }
    }
  } else if (client_.primary_socket) {
    tuneDataSocket(*client_.primary_socket, silenceLimitMs());
  }
  if ((!multi() && !client_.primary_socket) || !host_.hasAdapterWrapper()) return EngineError::NotConnected;

  try {
    own_codec_ = std::make_unique<BlockCodec>();
    if (multi()) {
      own_codec_->reset(&closedStreamRead, &closedStreamWrite, nullptr);
    } else {
      own_codec_->reset(&TlsSocket::readInto, &TlsSocket::writeAllInto, &*client_.primary_socket);
      own_codec_->compress = config.use_compress;
      own_codec_->initCompression();
    }
    rx_data_.resize(kRxData);
    rx_frames_.resize(kRxFrames);
    adapter_batch_.reserve(kBatch);
    eth_batch_.resize(kBatch * kEthSlot);
    tx_frames_.reserve(kBatch);
    tx_message_.resize(kTxMessage);
    planner_.setUp(multi() ? &pool_ : nullptr, multi() ? nullptr : &*client_.primary_socket, own_codec_.get());
    if (accel_.live) {
      udp_tx_.resize(kBatch * kUdpAccelBufferSize);
      // Where the system hands over a run of the server's datagrams in one
      // piece, fewer but larger slots; else a batch of single datagrams (one
      // byte more than the largest, so a longer one shows up as truncated).
      const bool coalesced = accel_.socket_open && platform::enableReceiveCoalescing(accel_.socket.get());
      const std::size_t slot_size = coalesced ? platform::kLargestCoalescedReceive : kUdpAccelBufferSize + 1;
      const std::size_t slots = coalesced ? kCoalescedSlots : kBatch;
      udp_rx_.resize(slots * slot_size);
      udp_slots_.resize(slots);
      open_jobs_.reserve(kMaxOpenJobs);
      for (std::size_t i = 0; i < slots; ++i) {
        udp_slots_[i].buffer = std::span(udp_rx_).subspan(i * slot_size, slot_size);
      }
    }
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }

  now_ms_ = nowMs();
  last_keepalive_ms_ = now_ms_;
  last_heard_ms_ = now_ms_;
  heard_sum_ = receivedSum();
  diag_.restart(now_ms_);

  host_.start(chooser(), now_ms_);

  if (multi()) {
    for (Connection& slot : pool_.slots) {
      if (slot.in_use) (void)platform::setNonBlocking(slot.tls.socket(), true);
    }
  } else {
    (void)platform::setNonBlocking(client_.primary_socket->socket(), true);
  }
  udp_in_use_ = accel_.live && accel_.socket_open && accel_.socket.valid();
  mss_packet_limit_ = udp_in_use_ ? largestUdpFrame(accel_.use_encryption) - kEthHeader : 0;
  // Without it the loop seals every datagram itself.
  if (udp_in_use_ && accel_.use_encryption) (void)seal_helper_.start(accel_);
  if (udp_in_use_ && accel_.state == UdpAccelState::probing) {
    // The loop keeps time on its own clock; probing starts now, with the
    // first probe in the first pass.
    std::int64_t start = nowMs();
    accel_.probe_started_ms = start;
    accel_.last_probe_ms = start - 3000;
  }
  return success();
}

Status DataLoop::run() {
  if (client_.state.load() != ConnectionState::connected) return EngineError::NotConnected;
  client_.session_end_reason.clear();
  client_.loop_running.set();
  if (Status ready = setUp(); !ready) {
    if (own_codec_) own_codec_->deinitCompression();
    return ready;
  }
  if (!client_.stop_requested.isSet()) {
    while (client_.state.load() == ConnectionState::connected) {
      PassEnd end = pass();
      if (end == PassEnd::fail) break;
      if (end == PassEnd::stop || client_.stop_requested.isSet()) break;
    }
  }
  if (planner_.dropped() > 0) {
    logInfo("Dropped %llu packets that would have waited too long to be sent",
            static_cast<unsigned long long>(planner_.dropped()));
  }
  logOversizePackets(client_);
  if (result_) logInfo("Data channel loop ended");
  seal_helper_.stop();
  own_codec_->deinitCompression();
  return result_;
}

// ------------------------------------------------------------- the pass

bool DataLoop::outputParked() const {
  if (multi()) return anyConnectionNeedsPollout(pool_);
  return client_.primary_socket && client_.primary_socket->needsPollout();
}

// Whether nothing could take a message now: every connection that sends
// has a parked write. The adapter is then left alone, so its queue holds
// the packets instead of the loop dropping them.
bool DataLoop::everySenderParked() const {
  if (!multi()) return client_.primary_socket && client_.primary_socket->needsPollout();
  bool any_sender = false;
  for (const Connection& slot : pool_.slots) {
    if (!slot.in_use || !slot.established || !slot.sends()) continue;
    any_sender = true;
    if (!slot.tls.needsPollout()) return false;
  }
  return any_sender;
}

// Whether the adapter is left unread this pass: nothing could take its
// packets (every sender parked), or no packet read could wait for its
// connection (the send planner holds as many as it can).
bool DataLoop::adapterHeldBack() const { return everySenderParked() || planner_.room(now_ms_) == 0; }

std::uint64_t DataLoop::writeBlockedSum() const {
  if (!multi()) return client_.primary_socket ? client_.primary_socket->writeBlocked() : 0;
  std::uint64_t sum = 0;
  for (const Connection& slot : pool_.slots) {
    if (slot.in_use) sum += slot.tls.writeBlocked();
  }
  return sum;
}

// Everything the tunnel has brought in so far, keep-alives included.
std::uint64_t DataLoop::receivedSum() const {
  if (!multi()) return own_codec_ ? own_codec_->bytes_received : 0;
  std::uint64_t sum = 0;
  for (const Connection& slot : pool_.slots) {
    if (slot.in_use) sum += slot.codec.bytes_received;
  }
  return sum;
}

void DataLoop::buildPollSet() {
  poll_count_ = 0;
  auto add = [&](platform::SocketHandle fd, short events) {
    poll_[poll_count_] = platform::PollEntry{fd, events, 0};
    return static_cast<int>(poll_count_++);
  };
  if (!multi()) {
    TlsSocket& tls = *client_.primary_socket;
    add(tls.socket(), static_cast<short>(platform::kPollReadable | (tls.needsPollout() ? platform::kPollWritable : 0)));
  } else {
    std::size_t entries = 0;
    for (std::size_t s = 0; s < pool_.slots.size(); ++s) {
      Connection& slot = pool_.slots[s];
      if (!slot.in_use || !slot.established) continue;
      if (!slot.receives() && !slot.tls.needsPollout()) continue;
      add(slot.tls.socket(),
          static_cast<short>(platform::kPollReadable | (slot.tls.needsPollout() ? platform::kPollWritable : 0)));
      pool_.polled_slots[entries++] = static_cast<std::uint8_t>(s);
    }
    pool_.polled_count = entries;
  }
  conn_entries_ = poll_count_;
  udp_entry_ = udp_in_use_ && accel_.socket_open ? add(accel_.socket.get(), platform::kPollReadable) : -1;
  adapter_entry_ = -1;
  if (host_.configured() && host_.adapterUsable() && !adapterHeldBack()) {
    platform::SocketHandle fd = host_.adapterDescriptor();
    if (fd != platform::kInvalidSocket) adapter_entry_ = add(fd, platform::kPollReadable);
  }
  // The host's network changed: what the session set up there is looked at.
  const platform::SocketHandle watch = host_.hostWatchDescriptor();
  host_entry_ = watch != platform::kInvalidSocket ? add(watch, platform::kPollReadable) : -1;
  // A stop request from another thread ends the wait at once.
  const int wake = client_.loop_wake.descriptor();
  wake_entry_ = wake >= 0 ? add(wake, platform::kPollReadable) : -1;
}

int DataLoop::pollTimeout(std::int64_t now) const {
  if (made_progress_) return 0;
  if (host_.configured() && host_.adapterUsable() && host_.adapterDescriptor() == platform::kInvalidSocket &&
      !adapterHeldBack()) {
    return 1;  // an adapter without a descriptor is looked at every millisecond
  }
  // Otherwise the loop sleeps until its next timer: the sockets, the
  // adapter's descriptor and the wake-up signal (stop requests) end the wait
  // for everything else. Every timer here moves on once it has fired.
  std::int64_t due = last_keepalive_ms_ + static_cast<std::int64_t>(keepalive_period_ms_);
  due = std::min(due, last_heard_ms_ + silenceLimitMs() + 1);
  due = std::min(due, host_.nextTimerDueMs(now));
  if (diag_.anyTraffic()) due = std::min(due, diag_.interval_start_ms + kDiagIntervalMs);
  if (accel_.live) due = std::min(due, nextUdpAccelTimerMs(accel_));
  due = std::min(due, planner_.roomDueMs(now));
  if (stalled_) due = std::min(due, stall_since_ms_ + (stall_warned_ ? kStallEndMs : kStallWarnMs));
  if (client_.loop_wake.descriptor() < 0) due = std::min(due, now + kNoWakeWaitCapMs);
  return pollWaitMs(now, due);
}

DataLoop::PassEnd DataLoop::pass() {
  const std::int64_t start_us = client_.clock->monotonicUs();
  buildPollSet();
  pending_output_ = outputParked();
  write_blocked_at_poll_ = writeBlockedSum();
  int timeout = pollTimeout(nowMs());
  const std::int64_t poll_start_us = client_.clock->monotonicUs();
  Result<int> polled = platform::pollSockets(std::span(poll_).first(poll_count_), timeout);
  if (!polled) {
    for (std::size_t i = 0; i < poll_count_; ++i) poll_[i].revents = 0;
  }
  diag_.poll_us_max = std::max<std::uint32_t>(
      diag_.poll_us_max, static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                             client_.clock->monotonicUs() - poll_start_us, 0, UINT32_MAX)));
  now_ms_ = nowMs();
  made_progress_ = false;
  received_this_pass_ = false;
  // An interval that passed without traffic starts again here, before this
  // pass counts anything: the loop slept through it, and the first traffic
  // after a long sleep belongs to a fresh interval, not to the idle one.
  if (!diag_.anyTraffic() && now_ms_ - diag_.interval_start_ms >= kDiagIntervalMs) restartInterval();

  if (flush(true) == PassEnd::fail) return PassEnd::fail;
  decayLoad();
  if (accel_.live) runUdpAccelTimers(accel_, now_ms_, *client_.random);
  if (receive() == PassEnd::fail) return PassEnd::fail;
  if (multi() && removeLost() == PassEnd::fail) return PassEnd::fail;
  if (udp_entry_ >= 0 &&
      (poll_[static_cast<std::size_t>(udp_entry_)].revents & (platform::kPollReadable | platform::kPollFailed)) != 0) {
    receiveUdp();  // a pending socket error is read (and cleared) too
  }
  if (reported(adapter_entry_, platform::kPollFailed)) {
    // The adapter is gone (its interface deleted, say): nothing reaches the
    // tunnel any more, and traffic leaves outside it. The host says why; the
    // loop ends as after a stop.
    host_.adapterFailed();
    return PassEnd::stop;
  }
  if (wake_entry_ >= 0 && poll_[static_cast<std::size_t>(wake_entry_)].revents != 0) client_.loop_wake.drain();
  // What came in reaches the adapter before its own packets are read.
  host_.flushPackets();
  if (flush(false) == PassEnd::fail) return PassEnd::fail;
  if (transmit() == PassEnd::fail) return PassEnd::fail;
  if (flush(false) == PassEnd::fail) return PassEnd::fail;
  if (multi() && removeLost() == PassEnd::fail) return PassEnd::fail;

  if (checkStall() == PassEnd::stop) return PassEnd::stop;
  if (checkSilence() == PassEnd::fail) return PassEnd::fail;
  host_.runArpDuties(chooser(), now_ms_);
  if (now_ms_ - last_keepalive_ms_ >= static_cast<std::int64_t>(keepalive_period_ms_)) sendKeepAlives();
  host_.runDhcpTimers(chooser(), now_ms_);
  host_.flushPackets();
  // What the session set up on the host is kept, or the session ends; the
  // host has said why.
  if (!host_.superviseHost(reported(host_entry_, platform::kPollReadable | platform::kPollFailed), now_ms_)) {
    return PassEnd::stop;
  }

  diag_.write_blocked += writeBlockedSum() - std::min(writeBlockedSum(), write_blocked_at_poll_);
  diag_.noteIteration(static_cast<std::uint64_t>(std::max<std::int64_t>(0, client_.clock->monotonicUs() - start_us)));
  endOfInterval();
  return PassEnd::go_on;
}

// ----------------------------------------------------------- flushing

DataLoop::PassEnd DataLoop::flushOne(TlsSocket& tls, Connection* slot, bool primary) {
  Result<bool> flushed = tls.flushPendingWrite();
  if (flushed) {
    if (*flushed) made_progress_ = true;
    return PassEnd::go_on;
  }
  if (slot != nullptr && !primary) {
    // One connection of several failed: it leaves the pool, the session
    // goes on over the others.
    slot->established = false;
    logWithName(LogLevel::warning, "Connection lost (multi-conn): ", flushed.error());
    return PassEnd::go_on;
  }
  noteLoss(tls, slot != nullptr ? slot->codec : *own_codec_);
  endWith(EngineError::BrokenPipe);
  return PassEnd::fail;
}

DataLoop::PassEnd DataLoop::flush(bool only_reported_writable) {
  if (!multi()) {
    TlsSocket& tls = *client_.primary_socket;
    if (!tls.needsPollout()) return PassEnd::go_on;
    if (only_reported_writable && (poll_[0].revents & (platform::kPollWritable | platform::kPollFailed)) == 0) {
      return PassEnd::go_on;
    }
    return flushOne(tls, nullptr, true);
  }
  for (std::size_t s = 0; s < pool_.slots.size(); ++s) {
    Connection& slot = pool_.slots[s];
    if (!slot.in_use || !slot.established || !slot.tls.needsPollout()) continue;
    if (only_reported_writable) {
      bool writable = false;
      for (std::size_t e = 0; e < conn_entries_; ++e) {
        if (pool_.polled_slots[e] == s) {
          writable = (poll_[e].revents & (platform::kPollWritable | platform::kPollFailed)) != 0;
          break;
        }
      }
      if (!writable) continue;
    }
    if (flushOne(slot.tls, &slot, slot.primary) == PassEnd::fail) return PassEnd::fail;
  }
  return PassEnd::go_on;
}

void DataLoop::decayLoad() {
  if (!multi()) return;
  for (Connection& slot : pool_.slots) {
    if (slot.in_use) slot.queued_bytes = slot.queued_bytes < kLoadDecay ? 0 : slot.queued_bytes - kLoadDecay;
  }
}

// ------------------------------------------------------------ receive

// Drains one connection: up to 256 receive steps while bytes are waiting.
// False with `failure` set when the drain ended on an error other than
// would-block.
bool DataLoop::drain(TlsSocket& tls, BlockCodec& codec, EngineError& failure) {
  int steps = 0;
  bool capped = false;
  bool ok = true;
  for (;;) {
    diag_.buf_avail_max = std::max<std::uint32_t>(diag_.buf_avail_max, static_cast<std::uint32_t>(tls.buffered()));
    Result<std::size_t> got = receiveBlocks(codec, rx_frames_, rx_data_);
    ++steps;
    if (!got) {
      if (got.error() != EngineError::WouldBlock) {
        failure = got.error();
        ok = false;
      }
      break;
    }
    if (*got > 0) {
      received_this_pass_ = true;
      processFrames(*got);
    }
    if (!holdsUnreadBytes(tls)) break;
    if (steps >= kMaxDrainSteps) {
      capped = true;
      break;
    }
  }
  auto extra = static_cast<std::uint32_t>(capped ? kMaxDrainSteps : steps - 1);
  diag_.drain_max = std::max(diag_.drain_max, extra);
  diag_.drain_sum += extra;
  if (capped) ++diag_.drain_caps;
  diag_.ssl_pend_max = std::max<std::uint32_t>(diag_.ssl_pend_max, static_cast<std::uint32_t>(sslPending(tls)));
  return ok;
}

DataLoop::PassEnd DataLoop::receive() {
  // A refusal by the adapter drops what was left of that delivery; the next
  // pass tries again.
  client_.ring_full.store(false, std::memory_order_relaxed);
  if (!multi()) {
    TlsSocket& tls = *client_.primary_socket;
    bool ready = (poll_[0].revents & (platform::kPollReadable | platform::kPollFailed)) != 0 || holdsUnreadBytes(tls);
    if (!ready) return PassEnd::go_on;
    EngineError failure{};
    bool ok = drain(tls, *own_codec_, failure);
    if (!ok && !client_.stop_requested.isSet() && isConnectionLoss(failure)) {
      logWithName(LogLevel::info, "Server closed connection: ", failure);
      noteLoss(tls, *own_codec_);
      client_.disconnect_reason.store(kReasonServerUnreachable);
      endWith(EngineError::ConnectionLost);
      return PassEnd::fail;
    }
    // Whatever the drain brought (keep-alives only, or part of a message),
    // it read from the tunnel.
    received_this_pass_ = true;
    made_progress_ = true;
    return PassEnd::go_on;
  }
  for (std::size_t e = 0; e < conn_entries_; ++e) {
    Connection& slot = pool_.slots[pool_.polled_slots[e]];
    if (!slot.in_use || !slot.established) continue;
    bool ready = (poll_[e].revents & (platform::kPollReadable | platform::kPollFailed)) != 0 || holdsUnreadBytes(slot.tls);
    if (!ready) continue;
    EngineError failure{};
    bool ok = drain(slot.tls, slot.codec, failure);
    if (!ok && !client_.stop_requested.isSet() && isConnectionLoss(failure)) {
      slot.established = false;
      logWithName(LogLevel::warning, "Connection lost (multi-conn): ", failure);
    } else if (holdsUnreadBytes(slot.tls)) {
      made_progress_ = true;
    }
  }
  made_progress_ = made_progress_ || received_this_pass_;
  return PassEnd::go_on;
}

void DataLoop::processFrames(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (client_.ring_full.load(std::memory_order_relaxed)) break;
    std::span<const std::uint8_t> frame(rx_frames_[i].data, rx_frames_[i].length);
    ++diag_.dl_pkts;
    diag_.dl_bytes += frame.size();
    if (host_.configured() && isIpFrame(frame)) {
      if (host_.takeFrame(frame, chooser(), now_ms_)) continue;
      std::span<const std::uint8_t> payload = clampedForAdapter(frame.subspan(kEthHeader));
      if (payload.data() == clamp_scratch_.data()) {
        // The copy goes alone, before the next one overwrites it.
        deliverBatch();
        adapter_batch_.push_back(payload);
        deliverBatch();
        continue;
      }
      adapter_batch_.push_back(payload);
      if (adapter_batch_.size() == kBatch) deliverBatch();
      continue;
    }
    deliverBatch();
    host_.handleFrame(frame, chooser(), now_ms_);
  }
  deliverBatch();
}

// A SYN or SYN-ACK for the adapter with its MSS lowered, on a copy: the
// frame's own bytes are the receive buffer's. Any other packet as it is.
std::span<const std::uint8_t> DataLoop::clampedForAdapter(std::span<const std::uint8_t> packet) {
  if (mss_packet_limit_ == 0 || packet.size() > clamp_scratch_.size() || !isTcpSyn(packet)) return packet;
  std::memcpy(clamp_scratch_.data(), packet.data(), packet.size());
  std::span<std::uint8_t> copy(clamp_scratch_.data(), packet.size());
  return clampTcpMss(copy, mss_packet_limit_) ? copy : packet;
}

void DataLoop::deliverBatch() {
  if (adapter_batch_.empty()) return;
  if (host_.adapterUsable()) {
    for (std::span<const std::uint8_t> payload : adapter_batch_) {
      if (!host_.writePacket(payload)) {
        client_.ring_full.store(true, std::memory_order_relaxed);
        client_.ring_drops.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      client_.bytes_received.fetch_add(payload.size() + kEthHeader, std::memory_order_relaxed);
      client_.packets_received.fetch_add(1, std::memory_order_relaxed);
    }
  }
  adapter_batch_.clear();
}

DataLoop::PassEnd DataLoop::removeLost() {
  bool primary_lost = false;
  bool removed_any = false;
  for (std::size_t s = 0; s < pool_.slots.size(); ++s) {
    Connection& slot = pool_.slots[s];
    if (!slot.in_use || slot.established) continue;
    unsigned remaining = pool_.count > 0 ? pool_.count - 1u : 0u;
    logWarning("Removing connection %zu (primary=%s, remaining=%u)", s, slot.primary ? "true" : "false", remaining);
    if (slot.primary) noteLoss(slot.tls, slot.codec);
    primary_lost = primary_lost || slot.primary;
    pool_.removeConnection(s);
    removed_any = true;
  }
  if (primary_lost) {
    logError("Primary connection died, exiting data loop");
    client_.disconnect_reason.store(kReasonServerUnreachable);
    endWith(EngineError::ConnectionLost);
    return PassEnd::fail;
  }
  if (removed_any && pool_.half_connection) keepOneReceiving(pool_);
  if (received_this_pass_) made_progress_ = true;
  return PassEnd::go_on;
}

// Up to a batch of datagrams per pass: reading one per pass would let a
// busy fast path overflow the socket's buffer.
void DataLoop::receiveUdp() {
  if (!accel_.socket_open) return;
  Result<std::size_t> got = platform::receiveMany(accel_.socket.get(), udp_slots_);
  if (!got) return;
  // A large run of sealed data packets is opened on two threads first, in
  // place, half by the helper; the handling then takes each in order as
  // found. Everything else is opened by the handling itself.
  open_jobs_.clear();
  std::size_t sealed_bytes = 0;
  if (seal_helper_.running() && accel_.use_encryption) {
    for (std::size_t i = 0; i < *got; ++i) {
      platform::forEachDatagram(udp_slots_[i], [&](std::span<const std::uint8_t> datagram) {
        if (datagram.size() < kUdpMinSealedPacket || datagram.size() > kUdpAccelBufferSize) return;
        if ((datagram[0] & 0x04) != 0 || (datagram[0] & 0x03) != 0x01) return;
        if (open_jobs_.size() == open_jobs_.capacity()) return;
        // The slot's own bytes: this loop owns them until the next receive.
        auto* bytes = const_cast<std::uint8_t*>(datagram.data());
        open_jobs_.push_back(UdpOpenJob{std::span<std::uint8_t>(bytes, datagram.size()), PreOpened{}});
        sealed_bytes += datagram.size();
      });
    }
  }
  std::size_t next_job = 0;
  if (sealed_bytes >= kUdpSplitBytes) {
    const std::size_t own = (open_jobs_.size() + 1) / 2;
    seal_helper_.post(std::span(open_jobs_).subspan(own));
    // Contexts that cannot be had leave every packet with a bad tag, as
    // the handling's own opening would.
    if (!accel_.crypto.ready()) {
      (void)accel_.crypto.prepare(accel_.tx_key, accel_.rx_key, accel_.tx_hmac_key, accel_.rx_hmac_key);
    }
    runOpenJobs(accel_.crypto, std::span(open_jobs_).first(own));
    seal_helper_.wait();
  } else {
    open_jobs_.clear();
  }
  for (std::size_t i = 0; i < *got; ++i) {
    const platform::DatagramSlot& slot = udp_slots_[i];
    // One datagram or a coalesced run; a datagram longer than the largest
    // is dropped by the handling.
    platform::forEachDatagram(slot, [&](std::span<const std::uint8_t> datagram) {
      const PreOpened* pre = nullptr;
      if (next_job < open_jobs_.size() && open_jobs_[next_job].datagram.data() == datagram.data()) {
        pre = &open_jobs_[next_job++].result;
      }
      std::optional<std::span<const std::uint8_t>> frame =
          udpAccelHandleDatagram(accel_, datagram, slot.from, now_ms_, pre);
      if (frame) deliverUdpFrame(*frame);
    });
  }
}

// A frame from the fast path is handled as one from the tunnel: a server
// may send everything over UDP once the path is up, the answers of the
// virtual host's DHCP exchange included, so frames before configuration
// and frames other than IP go to the host here too.
void DataLoop::deliverUdpFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() <= kEthHeader) return;
  made_progress_ = true;
  if (!host_.configured() || !isIpFrame(frame)) {
    host_.handleFrame(frame, chooser(), now_ms_);
    return;
  }
  if (host_.takeFrame(frame, chooser(), now_ms_)) return;
  if (!host_.adapterUsable()) return;
  Status wrote = host_.writePacket(clampedForAdapter(frame.subspan(kEthHeader)));
  if (!wrote) {
    if (udpWarningDue(accel_.last_write_warning_ms, now_ms_)) {
      logWarning("UDP accel write failed: %s", errorLabel(wrote.error()));
    }
    return;
  }
  client_.bytes_received.fetch_add(frame.size(), std::memory_order_relaxed);
  client_.packets_received.fetch_add(1, std::memory_order_relaxed);
}

// ----------------------------------------------------------- transmit

Connection* DataLoop::slotOfCodec(BlockCodec& codec) {
  if (!multi()) return nullptr;
  for (Connection& slot : pool_.slots) {
    if (&slot.codec == &codec) return &slot;
  }
  return nullptr;
}

DataLoop::PassEnd DataLoop::writeTlsPart(std::span<const std::span<const std::uint8_t>> frames, BlockCodec& codec,
                                         std::uint64_t& sent_frames, std::uint64_t& sent_bytes, bool& written) {
  written = false;
  std::uint64_t frame_bytes = 0;
  for (auto frame : frames) frame_bytes += frame.size();
  ++diag_.tls_calls;
  diag_.tls_bytes += frame_bytes;

  putU32(tx_message_.data(), static_cast<std::uint32_t>(frames.size()));
  std::size_t used = 4;
  for (auto frame : frames) {
    Result<std::size_t> appended = appendBlock(codec, frame, tx_message_, used);
    if (!appended) {
      diag_.tcp_drop += frames.size();
      return PassEnd::go_on;
    }
    used = *appended;
  }
  Status wrote = writeFully(codec, std::span(tx_message_).first(used));
  if (wrote) {
    // The load figure, which breaks ties between connections for a new
    // flow, grows with what the connection was given.
    if (Connection* slot = slotOfCodec(codec)) slot->queued_bytes += used;
    written = true;
    codec.bytes_sent += used;
    diag_.ul_bytes += frame_bytes;
    diag_.ul_pkts += frames.size();
    sent_frames += frames.size();
    sent_bytes += frame_bytes;
    made_progress_ = true;
    return PassEnd::go_on;
  }
  EngineError error = wrote.error();
  if (error == EngineError::ConnectionClosed || error == EngineError::BrokenPipe) {
    Connection* slot = slotOfCodec(codec);
    if (slot != nullptr && !slot->primary) {
      slot->established = false;
      logWithName(LogLevel::warning, "Connection lost (multi-conn): ", error);
      diag_.tcp_drop += frames.size();
      return PassEnd::go_on;
    }
    logWithName(LogLevel::error, "Outbound send failed, exiting data loop: ", error);
    if (slot != nullptr) {
      noteLoss(slot->tls, slot->codec);
    } else if (!multi()) {
      noteLoss(*client_.primary_socket, codec);
    } else if (Connection* primary = primaryConnection(pool_)) {
      noteLoss(primary->tls, primary->codec);  // no connection was left to send on
    }
    client_.disconnect_reason.store(kReasonServerUnreachable);
    endWith(EngineError::ConnectionLost);
    return PassEnd::fail;
  }
  // A parked connection (WouldBlock) or another refusal: the frames are
  // lost and counted, the session goes on.
  diag_.tcp_drop += frames.size();
  return PassEnd::go_on;
}

// The frames of a pass that go over TLS, each on its flow's connection (one
// message per connection), less what the queue's drop rule drops, and the
// frames that waited for their connection before them.
DataLoop::PassEnd DataLoop::writeTlsFrames(std::span<const std::span<const std::uint8_t>> frames,
                                           std::uint64_t& sent_frames, std::uint64_t& sent_bytes) {
  for (const SendPlanner::Share& share : planner_.plan(frames, now_ms_, *own_codec_)) {
    if (share.frames.empty()) continue;
    bool wrote = false;
    if (writeTlsPart(share.frames, *share.codec, sent_frames, sent_bytes, wrote) == PassEnd::fail) return PassEnd::fail;
    if (wrote) planner_.wrote(share, now_ms_);
  }
  return PassEnd::go_on;
}

// While the fast path is up, the adapter cuts TCP sends into packets whose
// frames each fit one datagram. Otherwise the full-sized segments of a flow
// would take the tunnel and its shorter ones the fast path, and overtaking
// each other they would look like loss to the TCP inside.
void DataLoop::limitSegments() {
  const std::size_t wanted = accel_.live && accel_.state == UdpAccelState::established
                                 ? largestUdpFrame(accel_.use_encryption) - kEthHeader
                                 : 0;
  if (wanted == segment_limit_) return;
  host_.limitSegments(wanted);
  segment_limit_ = wanted;
}

DataLoop::PassEnd DataLoop::transmit() {
  if (!host_.configured() || !host_.adapterUsable() || everySenderParked()) return PassEnd::go_on;
  limitSegments();
  const std::size_t limit = std::min(received_this_pass_ ? kBusyBatch : kBatch, planner_.room(now_ms_));
  tx_frames_.clear();
  std::size_t attempts = 0;
  while (tx_frames_.size() < limit && attempts < kMaxAdapterAttempts) {
    ++attempts;
    ++diag_.tun_attempts;
    std::optional<std::span<const std::uint8_t>> packet = host_.receivePacket();
    if (!packet) break;
    std::span<const std::uint8_t> data = *packet;
    std::optional<std::size_t> built;
    std::uint8_t* slot = eth_batch_.data() + tx_frames_.size() * kEthSlot;
    if (!data.empty() && data.size() <= kMaxIpPacket) {
      ++diag_.tun_reads;
      diag_.tun_bytes += data.size();
      built = host_.encapsulate(data, std::span(slot, kEthSlot));
    } else if (data.size() > kMaxIpPacket) {
      countOversizePacket(client_, data.size(), kMaxIpPacket);
    }
    host_.releasePacket(*packet);
    if (!built) continue;
    if (mss_packet_limit_ != 0 && *built > kEthHeader) {
      (void)clampTcpMss(std::span(slot + kEthHeader, *built - kEthHeader), mss_packet_limit_);
    }
    ++diag_.eth_pkts;
    diag_.eth_bytes += *built;
    if (*built < 200) {
      ++diag_.pkts_small;
    } else {
      ++diag_.pkts_large;
    }
    tx_frames_.emplace_back(slot, *built);
  }
  if (tx_frames_.empty() && !planner_.holding()) return PassEnd::go_on;
  made_progress_ = made_progress_ || !tx_frames_.empty();

  std::uint64_t sent_frames = 0;
  std::uint64_t sent_bytes = 0;
  std::size_t first_tls = 0;
  if (accel_.live && accel_.state == UdpAccelState::established && !tx_frames_.empty()) {
    first_tls = udpAccelSendBatch(accel_, tx_frames_, udp_tx_, *client_.random, &seal_helper_);
    for (std::size_t i = 0; i < first_tls; ++i) {
      ++diag_.ul_pkts;
      diag_.ul_bytes += tx_frames_[i].size();
      ++sent_frames;
      sent_bytes += tx_frames_[i].size();
    }
  }
  PassEnd end = writeTlsFrames(std::span(tx_frames_).subspan(first_tls), sent_frames, sent_bytes);
  if (end == PassEnd::fail) return end;
  client_.bytes_sent.fetch_add(sent_bytes, std::memory_order_relaxed);
  client_.packets_sent.fetch_add(sent_frames, std::memory_order_relaxed);
  return end;
}

// -------------------------------------------------------- end of pass

DataLoop::PassEnd DataLoop::checkStall() {
  if (!pending_output_ || made_progress_) {
    stall_count_ = 0;
    stalled_ = false;
    stall_since_ms_ = 0;
    stall_warned_ = false;
    return PassEnd::go_on;
  }
  if (stall_count_ < UINT64_MAX) ++stall_count_;
  if (!stalled_) {
    stalled_ = true;
    stall_since_ms_ = now_ms_;
  }
  std::int64_t stalled_for = now_ms_ - stall_since_ms_;
  if (!stall_warned_ && stalled_for >= kStallWarnMs) {
    stall_warned_ = true;
    logWarning("STALLED: needs_pollout=true for 1000 iterations — possible deadlock");
  }
  if (stalled_for >= kStallEndMs) {
    logError("STALLED: needs_pollout=true for %llu iterations — deadlock confirmed, initiating disconnect",
             static_cast<unsigned long long>(stall_count_));
    recordSessionEnd(client_, stallText(kStallEndMs, serverEndpointText(client_)));
    // On the loop's own thread, which leaves at once: no wake-up needed.
    client_.stop_requested.exchange(true);
    return PassEnd::stop;
  }
  return PassEnd::go_on;
}

DataLoop::PassEnd DataLoop::checkSilence() {
  std::uint64_t heard = receivedSum();
  if (heard != heard_sum_ || (accel_.live && accel_.last_rx_ms > last_heard_ms_)) {
    heard_sum_ = heard;
    last_heard_ms_ = now_ms_;
    return PassEnd::go_on;
  }
  if (now_ms_ - last_heard_ms_ <= silenceLimitMs()) return PassEnd::go_on;
  logWarning("Server silent for %lldms, ending the session", static_cast<long long>(now_ms_ - last_heard_ms_));
  recordSessionEnd(client_, silenceText(silenceLimitMs(), serverEndpointText(client_)));
  client_.disconnect_reason.store(kReasonServerUnreachable);
  endWith(EngineError::ConnectionLost);
  return PassEnd::fail;
}

void DataLoop::sendKeepAlives() {
  if (multi()) {
    for (Connection& slot : pool_.slots) {
      if (!slot.in_use || !slot.established || !slot.sends()) continue;
      (void)sendKeepAlive(slot.codec, *client_.random);
    }
  } else if (Status sent = sendKeepAlive(*own_codec_, *client_.random); !sent) {
    logWarning("Failed to send keepalive: %s", errorLabel(sent.error()));
  }
  last_keepalive_ms_ = now_ms_;
}

void DataLoop::endOfInterval() {
  if (now_ms_ - diag_.interval_start_ms < kDiagIntervalMs) return;
  if (diag_.anyTraffic()) {
    std::uint64_t tun_eagain = client_.ring_drops.exchange(0, std::memory_order_relaxed);
    logInfo("%s", formatDiagLine(diag_, tun_eagain, stall_count_).c_str());
    if (diagTxLineDue(diag_)) logInfo("%s", formatDiagTxLine(diag_).c_str());
  }
  restartInterval();
}

// Every interval starts with zeroed counters, the stalled passes included.
void DataLoop::restartInterval() {
  diag_.restart(now_ms_);
  stall_count_ = 0;
}

}  // namespace

void tuneDataSocket(TlsSocket& tls, std::int64_t unacknowledged_limit_ms) {
  platform::SocketHandle fd = tls.socket();
  if (fd == platform::kInvalidSocket) return;
  (void)platform::setReceiveTimeout(fd, 0);
  (void)platform::setSendTimeout(fd, 0);
  (void)platform::setKeepAlive(fd);
  (void)platform::setSendBufferSize(fd, kDataSendBuffer);
  (void)platform::setReceiveBufferSize(fd, kDataReceiveBuffer);
  (void)platform::setKeepAliveTiming(fd, kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
  (void)platform::setUserTimeout(
      fd, static_cast<std::uint32_t>(std::clamp<std::int64_t>(unacknowledged_limit_ms, 1, UINT32_MAX)));
  (void)platform::setNotSentLowWater(fd, kDataNotSentLowWater);
  tls.enableReadAhead();
  // The longest tail a write of the loop can park is one whole message.
  tls.reserveParkedWrite(kTxMessage);
}

int pollWaitMs(std::int64_t now_ms, std::int64_t due_ms) {
  if (due_ms <= now_ms) return 0;
  // Subtracted as unsigned: a far-off due time may not fit the difference.
  const std::uint64_t ahead = static_cast<std::uint64_t>(due_ms) - static_cast<std::uint64_t>(now_ms);
  return static_cast<int>(std::min<std::uint64_t>(ahead, INT32_MAX));
}

Status dataChannelLoop(VarnelClient& client, LoopHost& host) {
  try {
    DataLoop loop(client, host);
    return loop.run();
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
}

}  // namespace varnel

// A logged-in session: its key, its policy and its data connections, each
// served by its own thread. Frames for the session are queued on one of its
// connections, chosen by the frame's flow; that connection's thread frames
// and sends them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame_queue.h"
#include "hub.h"
#include "login_check.h"
#include "platform/wake_signal.h"
#include "tls_stream.h"
#include "udp_fast_path.h"

namespace varnel::testserver {

using SessionKey = std::array<std::uint8_t, 20>;

// Directions as the server tells the client (the client's point of view).
inline constexpr std::uint32_t kBidirectional = 0;
inline constexpr std::uint32_t kServerToClient = 1;
inline constexpr std::uint32_t kClientToServer = 2;

// Frames waiting for one connection beyond these are dropped and counted.
// The byte bound keeps the queue short under load (what waits here adds
// to the round trip of every frame behind it), yet holds what a hub full
// of starting sessions floods to a client that reads late: frames to a
// gateway address a client has not learned yet reach every session.
inline constexpr std::size_t kMaxQueuedFrames = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;

class DataConnection {
 public:
  DataConnection(std::uint64_t id, std::uint32_t direction, bool primary);
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;

  std::uint64_t id() const { return id_; }
  std::uint32_t direction() const { return direction_; }
  bool primary() const { return primary_; }
  // The server may send on it without the client having to be writing.
  bool carriesServerToClient() const { return direction_ != kClientToServer; }

  // Queues a frame and wakes the connection's thread; false when dropped.
  bool enqueue(std::span<const std::uint8_t> frame);
  // Queues frames in their order (those beyond the bounds are dropped and
  // counted) with one wake-up at most; how many it queued.
  std::size_t enqueueFrames(std::span<const FrameSpan> frames);
  // Takes every queued frame into `into`, which gives the queue its storage.
  void takeQueued(FrameList& into);
  // The same as copies, for a look at what was queued.
  std::vector<std::vector<std::uint8_t>> takeQueued();
  std::size_t queuedFrames() const { return queue_.frames(); }
  int wakeFd() const { return wake_.descriptor(); }
  void drainWake() { wake_.drain(); }

  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> dropped{0};

 private:
  std::uint64_t id_;
  std::uint32_t direction_;
  bool primary_;
  platform::WakeSignal wake_;  // frames were queued into an empty queue
  FrameQueue queue_{kMaxQueuedFrames, kMaxQueuedBytes};
};

class Session : public HubPort {
 public:
  Session(std::uint64_t id, const SessionKey& key, std::string user, const SessionPolicy& policy);

  std::uint64_t id() const { return id_; }
  const SessionKey& key() const { return key_; }
  const std::string& user() const { return user_; }
  const SessionPolicy& policy() const { return policy_; }

  void addConnection(std::shared_ptr<DataConnection> connection);
  void removeConnection(const DataConnection* connection);
  // The direction the next additional connection gets, or nothing when the
  // session already has policy().max_connection connections.
  std::optional<std::uint32_t> reserveAdditional();
  // Gives a reserved place back when that connection has ended.
  void releaseAdditional(std::uint32_t direction);
  // Hands a frame to the connection that should carry it to the client:
  // every frame of one flow goes on the same connection (flowHash), so the
  // client receives a flow's frames in the order the hub switched them.
  // The flows spread over the connections that carry server to client.
  bool deliver(std::span<const std::uint8_t> frame);
  bool deliverFrame(std::span<const std::uint8_t> frame) override { return deliver(frame); }
  // The same for a batch, with one lock of the session and one of each
  // connection it reaches.
  void deliverFrames(std::span<const FrameSpan> frames) override;
  // While frames for the client go by UDP: the longest that fits one
  // datagram.
  std::size_t frameLimit() const override;
  // With UDP acceleration, whatever the path's state: a connection keeps
  // the MSS of its SYN for its whole life, and the path comes and goes.
  std::size_t mssPacketLimit() const override;
  std::size_t connectionCount() const;
  // Shuts every connection's stream so their threads end.
  void closeAll();
  // Streams of the connections, registered so closeAll can wake them.
  void registerStream(const DataConnection* connection, TlsStream* stream);

  std::atomic<std::uint64_t> frames_from_client{0};
  std::atomic<std::uint64_t> frames_to_client{0};
  // go_silent: once this many frames went to the client, nothing more does
  // (no frames, no keep-alives); the server still reads.
  std::optional<std::uint64_t> silent_after;
  std::atomic<bool> silent{false};
  std::atomic<std::uint64_t> udp_frames_in{0};
  std::atomic<std::uint64_t> udp_frames_out{0};
  // The UDP path when the welcome accepted UDP acceleration.
  mutable std::mutex udp_mutex;
  UdpPath udp;
  UdpAccelServer* udp_server = nullptr;

 private:
  std::uint64_t id_;
  SessionKey key_;
  std::string user_;
  SessionPolicy policy_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DataConnection>> connections_;
  std::vector<std::pair<const DataConnection*, TlsStream*>> streams_;
  std::uint32_t reserved_ = 1;  // the primary
  std::uint32_t to_client_ = 0, to_server_ = 0;
};

}  // namespace varnel::testserver

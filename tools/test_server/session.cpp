#include "session.h"

#include <algorithm>

#include "flow_hash.h"

namespace varnel::testserver {

DataConnection::DataConnection(std::uint64_t id, std::uint32_t direction, bool primary)
    : id_(id), direction_(direction), primary_(primary) {}

bool DataConnection::enqueue(std::span<const std::uint8_t> frame) { return enqueueFrames(std::span(&frame, 1)) == 1; }

std::size_t DataConnection::enqueueFrames(std::span<const FrameSpan> frames) {
  if (frames.empty()) return 0;
  if (closed.load()) {
    dropped.fetch_add(frames.size());
    return 0;
  }
  bool was_empty = false;
  const std::size_t queued = queue_.push(frames, was_empty);
  if (queued < frames.size()) dropped.fetch_add(frames.size() - queued);
  // The thread drains the wake before it takes the queue, so a queue that
  // already held frames has a wake-up pending or will be taken whole.
  if (queued > 0 && was_empty) wake_.signal();
  return queued;
}

void DataConnection::takeQueued(FrameList& into) { queue_.takeAll(into); }

std::vector<std::vector<std::uint8_t>> DataConnection::takeQueued() {
  FrameList list;
  queue_.takeAll(list);
  std::vector<std::vector<std::uint8_t>> copies;
  for (std::size_t i = 0; i < list.size(); ++i) copies.emplace_back(list[i].begin(), list[i].end());
  return copies;
}

Session::Session(std::uint64_t id, const SessionKey& key, std::string user, const SessionPolicy& policy)
    : id_(id), key_(key), user_(std::move(user)), policy_(policy) {
  if (policy_.half_connection) to_server_ = 1;  // the primary carries client to server
}

void Session::addConnection(std::shared_ptr<DataConnection> connection) {
  std::lock_guard lock(mutex_);
  connections_.push_back(std::move(connection));
}

void Session::removeConnection(const DataConnection* connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [&](const auto& c) { return c.get() == connection; });
  std::erase_if(streams_, [&](const auto& s) { return s.first == connection; });
}

void Session::registerStream(const DataConnection* connection, TlsStream* stream) {
  std::lock_guard lock(mutex_);
  streams_.emplace_back(connection, stream);
}

std::optional<std::uint32_t> Session::reserveAdditional() {
  std::lock_guard lock(mutex_);
  if (reserved_ >= policy_.max_connection) return std::nullopt;
  ++reserved_;
  if (!policy_.half_connection) return kBidirectional;
  // Keep the two directions balanced; the primary counts as client to server.
  if (to_client_ < to_server_) {
    ++to_client_;
    return kServerToClient;
  }
  ++to_server_;
  return kClientToServer;
}

void Session::releaseAdditional(std::uint32_t direction) {
  std::lock_guard lock(mutex_);
  if (reserved_ > 1) --reserved_;
  if (direction == kServerToClient && to_client_ > 0) --to_client_;
  if (direction == kClientToServer && to_server_ > 0) --to_server_;
}

bool Session::deliver(std::span<const std::uint8_t> frame) {
  if (silent_after && frames_to_client.load() >= *silent_after) silent.store(true);
  if (silent.load()) return false;
  if (udp_server != nullptr && udp_server->send(*this, frame)) {
    frames_to_client.fetch_add(1);
    udp_frames_out.fetch_add(1);
    return true;
  }
  // Not the least loaded connection: that would send consecutive frames of
  // one flow on different connections, whose threads and streams overtake
  // each other. A flow whose connection is full loses frames instead, as on
  // a busy link.
  std::shared_ptr<DataConnection> best;
  {
    std::lock_guard lock(mutex_);
    auto carries = [](const std::shared_ptr<DataConnection>& c) {
      return !c->closed.load() && c->carriesServerToClient();
    };
    const auto carriers = static_cast<std::uint64_t>(std::count_if(connections_.begin(), connections_.end(), carries));
    if (carriers > 0) {
      std::uint64_t pick = flowHash(frame) % carriers;
      for (const auto& c : connections_) {
        if (carries(c) && pick-- == 0) {
          best = c;
          break;
        }
      }
    } else {
      for (const auto& c : connections_) {
        if (c->primary() && !c->closed.load()) best = c;
      }
    }
  }
  if (!best) return false;
  if (!best->enqueue(frame)) return false;
  frames_to_client.fetch_add(1);
  return true;
}

void Session::deliverFrames(std::span<const FrameSpan> frames) {
  if (silent_after) {
    // go_silent counts exactly: frame by frame.
    for (FrameSpan frame : frames) deliver(frame);
    return;
  }
  if (silent.load()) return;
  // Per thread, so their capacity stays; nothing here calls back in.
  thread_local std::vector<FrameSpan> by_tls;
  thread_local std::vector<std::shared_ptr<DataConnection>> carriers;
  thread_local std::vector<std::vector<FrameSpan>> shares;
  std::span<const FrameSpan> rest = frames;
  if (udp_server != nullptr) {
    by_tls.clear();
    const std::size_t by_udp = udp_server->sendFrames(*this, frames, by_tls);
    frames_to_client.fetch_add(by_udp);
    udp_frames_out.fetch_add(by_udp);
    rest = by_tls;
  }
  if (rest.empty()) return;
  // The connections in the order deliver() counts them, so a flow lands
  // where it would one frame at a time.
  carriers.clear();
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
      if (!c->closed.load() && c->carriesServerToClient()) carriers.push_back(c);
    }
    if (carriers.empty()) {
      for (const auto& c : connections_) {
        if (c->primary() && !c->closed.load()) carriers.assign(1, c);
      }
    }
  }
  std::size_t queued = 0;
  if (carriers.size() == 1) {
    queued = carriers[0]->enqueueFrames(rest);
  } else if (!carriers.empty()) {
    if (shares.size() < carriers.size()) shares.resize(carriers.size());
    for (std::size_t i = 0; i < carriers.size(); ++i) shares[i].clear();
    for (FrameSpan frame : rest) shares[flowHash(frame) % carriers.size()].push_back(frame);
    for (std::size_t i = 0; i < carriers.size(); ++i) queued += carriers[i]->enqueueFrames(shares[i]);
  }
  carriers.clear();
  if (queued > 0) frames_to_client.fetch_add(queued);
}

std::size_t Session::frameLimit() const {
  if (udp_server == nullptr) return 0;
  std::lock_guard lock(udp_mutex);
  return udpCarriesFrames(udp, steadyMs()) ? largestUdpFrame(udp) : 0;
}

std::size_t Session::mssPacketLimit() const {
  if (udp_server == nullptr) return 0;
  std::lock_guard lock(udp_mutex);
  return largestUdpFrame(udp) - 14;
}

std::size_t Session::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void Session::closeAll() {
  std::lock_guard lock(mutex_);
  for (auto& [connection, stream] : streams_) stream->shutdownSocket();
}

}  // namespace varnel::testserver

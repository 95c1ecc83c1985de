#include "session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "flow_hash.h"

namespace varnel::testserver {

DataConnection::DataConnection(std::uint64_t id, std::uint32_t direction, bool primary)
    : id_(id), direction_(direction), primary_(primary) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

DataConnection::~DataConnection() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool DataConnection::enqueue(std::span<const std::uint8_t> frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed.load() || queue_.size() >= kMaxQueuedFrames) {
      dropped.fetch_add(1);
      return false;
    }
    queue_.emplace_back(frame.begin(), frame.end());
    // The thread drains the wake before it takes the queue, so a queue that
    // already held frames has a wake-up pending or will be taken whole.
    if (queue_.size() > 1) return true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  return true;
}

std::deque<std::vector<std::uint8_t>> DataConnection::takeQueued() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

std::size_t DataConnection::queuedFrames() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void DataConnection::drainWake() {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof(value));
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

std::size_t Session::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void Session::closeAll() {
  std::lock_guard lock(mutex_);
  for (auto& [connection, stream] : streams_) stream->shutdownSocket();
}

}  // namespace varnel::testserver

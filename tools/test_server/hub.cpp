#include "hub.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "dataplane/mss_clamp.h"

namespace varnel::testserver {

namespace {
// Learned addresses beyond this are not remembered; frames to them flood.
constexpr std::size_t kMaxLearned = 65536;

MacAddress macAt(FrameSpan frame, std::size_t at) {
  MacAddress mac;
  std::memcpy(mac.data(), frame.data() + at, 6);
  return mac;
}

// The ports one batch reaches and each one's frames, in the batch's order.
// Kept per thread and call level, so its vectors keep their capacity.
struct Deliveries {
  std::vector<std::shared_ptr<HubPort>> ports;
  std::vector<std::vector<FrameSpan>> frames;
  // SYNs with their MSS lowered, which the frames above point into.
  std::deque<std::vector<std::uint8_t>> clamped;
  std::size_t count = 0;

  std::size_t indexOf(const std::shared_ptr<HubPort>& port) {
    for (std::size_t i = 0; i < count; ++i) {
      if (ports[i] == port) return i;
    }
    if (count == ports.size()) {
      ports.emplace_back();
      frames.emplace_back();
    }
    ports[count] = port;
    frames[count].clear();
    return count++;
  }
  void clear() {
    for (std::size_t i = 0; i < count; ++i) {
      ports[i].reset();
      frames[i].clear();
    }
    count = 0;
    clamped.clear();
  }
};

// The smaller of two limits, 0 counting as none.
std::size_t tighter(std::size_t a, std::size_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

}  // namespace

void Hub::attach(const std::shared_ptr<HubPort>& port) {
  std::unique_lock lock(mutex_);
  ports_.push_back(port);
}

std::size_t Hub::frameLimitFor(const MacAddress& destination) {
  std::shared_lock lock(mutex_);
  auto it = table_.find(destination);
  if (it == table_.end()) return 0;
  std::shared_ptr<HubPort> port = it->second.lock();
  return port ? port->frameLimit() : 0;
}

void Hub::detach(const HubPort* port) {
  std::unique_lock lock(mutex_);
  std::erase_if(ports_, [&](const auto& p) { return p.get() == port; });
  std::erase_if(table_, [&](const auto& entry) {
    auto locked = entry.second.lock();
    return !locked || locked.get() == port;
  });
}

void Hub::inputFrames(const HubPort* from, std::span<const FrameSpan> frames) {
  // A port's delivery may switch frames again on the same thread (the
  // gateway answers at once), so each call level has its own list.
  thread_local std::deque<Deliveries> levels;  // growing keeps references
  thread_local std::size_t depth = 0;
  if (levels.size() <= depth) levels.resize(depth + 1);
  Deliveries& out = levels[depth];
  std::uint64_t switched = 0, flooded = 0, dropped = 0;

  // Where frames to one destination go while the table stays as it is: a
  // stream's frames mostly share one, so it is looked up once a batch.
  enum class Route { none, single, flood };
  struct Cached {
    bool valid = false;
    MacAddress destination{};
    Route route = Route::none;
    std::size_t index = 0;
  } cached;
  // The table is only read; the caller holds the lock.
  auto resolve = [&](const MacAddress& destination) {
    cached.valid = true;
    cached.destination = destination;
    if ((destination[0] & 1) == 0) {
      if (auto it = table_.find(destination); it != table_.end()) {
        if (auto port = it->second.lock()) {
          cached.route = port.get() == from ? Route::none : Route::single;
          if (cached.route == Route::single) cached.index = out.indexOf(port);
          return;
        }
      }
    }
    cached.route = Route::flood;
  };
  // A SYN or SYN-ACK from or to a port with a fast path announces an MSS
  // whose segments fit one of its datagrams: a copy with the MSS lowered.
  auto clampedFor = [&](FrameSpan frame, const HubPort* to) -> FrameSpan {
    if (frame.size() <= 14 || !((frame[12] == 0x08 && frame[13] == 0x00) || (frame[12] == 0x86 && frame[13] == 0xDD))) {
      return frame;
    }
    if (!isTcpSyn(frame.subspan(14))) return frame;
    const std::size_t limit = tighter(from != nullptr ? from->mssPacketLimit() : 0, to != nullptr ? to->mssPacketLimit() : 0);
    if (limit == 0) return frame;
    std::vector<std::uint8_t>& copy = out.clamped.emplace_back(frame.begin(), frame.end());
    if (!clampTcpMss(std::span(copy).subspan(14), limit)) {
      out.clamped.pop_back();
      return frame;
    }
    return copy;
  };
  auto route = [&](FrameSpan frame) {
    const MacAddress destination = macAt(frame, 0);
    if (!cached.valid || cached.destination != destination) resolve(destination);
    ++switched;
    if (cached.route == Route::single) {
      out.frames[cached.index].push_back(clampedFor(frame, out.ports[cached.index].get()));
    } else if (cached.route == Route::flood) {
      bool any = false;
      for (const auto& p : ports_) {
        if (p.get() == from) continue;
        out.frames[out.indexOf(p)].push_back(clampedFor(frame, p.get()));
        any = true;
      }
      flooded += any;
    }
  };
  // Most frames come from a source already learned on their port: they are
  // switched under the shared lock, so ports' threads do not queue here.
  bool done = false;
  {
    std::shared_lock lock(mutex_);
    const bool from_attached = std::any_of(ports_.begin(), ports_.end(), [&](const auto& p) { return p.get() == from; });
    bool learn = false;
    MacAddress checked{};
    bool any_checked = false;
    for (FrameSpan frame : frames) {
      if (!from_attached || frame.size() < 14) continue;
      const MacAddress source = macAt(frame, 6);
      if ((source[0] & 1) != 0 || (any_checked && source == checked)) continue;
      auto it = table_.find(source);
      learn = it == table_.end() ? table_.size() < kMaxLearned : it->second.lock().get() != from;
      if (learn) break;
      checked = source;
      any_checked = true;
    }
    if (!learn) {
      for (FrameSpan frame : frames) {
        if (frame.size() < 14) {
          ++dropped;
          continue;
        }
        route(frame);
      }
      done = true;
    }
  }
  if (!done) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<HubPort> sender;
    for (const auto& p : ports_) {
      if (p.get() == from) sender = p;
    }
    for (FrameSpan frame : frames) {
      if (frame.size() < 14) {
        ++dropped;
        continue;
      }
      const MacAddress source = macAt(frame, 6);
      if (sender && (source[0] & 1) == 0) {
        auto it = table_.find(source);
        if (it == table_.end() ? table_.size() < kMaxLearned : it->second.lock() != sender) {
          table_[source] = sender;
          cached.valid = false;  // the table changed
        }
      }
      route(frame);
    }
  }
  ++depth;
  for (std::size_t i = 0; i < out.count; ++i) out.ports[i]->deliverFrames(out.frames[i]);
  --depth;
  out.clear();
  if (switched > 0) frames_switched.fetch_add(switched);
  if (flooded > 0) frames_flooded.fetch_add(flooded);
  if (dropped > 0) frames_dropped.fetch_add(dropped);
}

}  // namespace varnel::testserver

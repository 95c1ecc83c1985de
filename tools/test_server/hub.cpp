#include "hub.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace varnel::testserver {

namespace {
// Learned addresses beyond this are not remembered; frames to them flood.
constexpr std::size_t kMaxLearned = 65536;
}  // namespace

void Hub::attach(const std::shared_ptr<HubPort>& port) {
  std::unique_lock lock(mutex_);
  ports_.push_back(port);
}

void Hub::detach(const HubPort* port) {
  std::unique_lock lock(mutex_);
  std::erase_if(ports_, [&](const auto& p) { return p.get() == port; });
  std::erase_if(table_, [&](const auto& entry) {
    auto locked = entry.second.lock();
    return !locked || locked.get() == port;
  });
}

void Hub::input(const HubPort* from, std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) {
    frames_dropped.fetch_add(1);
    return;
  }
  MacAddress destination, source;
  std::memcpy(destination.data(), frame.data(), 6);
  std::memcpy(source.data(), frame.data() + 6, 6);
  // Reused by each thread (a port's delivery may switch another frame on
  // the same thread, so each call level takes the next list).
  thread_local std::deque<std::vector<std::shared_ptr<HubPort>>> lists;  // growing keeps references
  thread_local std::size_t depth = 0;
  if (lists.size() <= depth) lists.resize(depth + 1);
  std::vector<std::shared_ptr<HubPort>>& targets = lists[depth];
  targets.clear();
  const bool source_unicast = (source[0] & 1) == 0;
  // The ports this frame goes to; the table is only read.
  auto collect = [&] {
    bool known = false;
    if ((destination[0] & 1) == 0) {
      if (auto it = table_.find(destination); it != table_.end()) {
        if (auto port = it->second.lock()) {
          known = true;
          if (port.get() != from) targets.push_back(port);
        }
      }
    }
    if (!known) {
      for (const auto& p : ports_) {
        if (p.get() != from) targets.push_back(p);
      }
      if (!targets.empty()) frames_flooded.fetch_add(1);
    }
  };
  // Most frames come from a source already learned on their port: they are
  // switched under the shared lock, so ports' threads do not queue here.
  bool switched = false;
  {
    std::shared_lock lock(mutex_);
    const bool from_attached = std::any_of(ports_.begin(), ports_.end(), [&](const auto& p) { return p.get() == from; });
    bool learn = false;
    if (from_attached && source_unicast) {
      auto it = table_.find(source);
      learn = it == table_.end() ? table_.size() < kMaxLearned : it->second.lock().get() != from;
    }
    if (!learn) {
      collect();
      switched = true;
    }
  }
  if (!switched) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<HubPort> sender;
    for (const auto& p : ports_) {
      if (p.get() == from) sender = p;
    }
    if (sender && source_unicast && (table_.size() < kMaxLearned || table_.count(source) != 0)) {
      table_[source] = sender;
    }
    collect();
  }
  ++depth;
  for (const auto& port : targets) port->deliverFrame(frame);
  --depth;
  targets.clear();
  frames_switched.fetch_add(1);
}

}  // namespace varnel::testserver

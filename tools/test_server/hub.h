// The virtual hub: one Ethernet switch for every session, the built-in
// gateway and an optional TAP bridge. It learns source MAC addresses, sends
// a frame for a known unicast address to that port alone and floods the
// rest (broadcast, multicast, unknown) to every other port.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "frame_queue.h"

namespace varnel::testserver {

using MacAddress = std::array<std::uint8_t, 6>;

class HubPort {
 public:
  virtual ~HubPort() = default;
  // Takes one frame for this port. The hub holds no lock while it
  // delivers, so a port may answer through Hub::input at once.
  virtual bool deliverFrame(std::span<const std::uint8_t> frame) = 0;
  // Takes frames the hub switched together, in their order. Ports that hand
  // frames to a thread of their own take the whole batch with one lock;
  // the others get them one by one.
  virtual void deliverFrames(std::span<const FrameSpan> frames) {
    for (FrameSpan frame : frames) deliverFrame(frame);
  }
  // The longest frame this port takes whole at the moment (0: any the link
  // carries): a TCP super-frame for it is cut into segments that fit.
  virtual std::size_t frameLimit() const { return 0; }
  // The longest IP packet one datagram of this port's UDP fast path
  // carries, while it has one (0: none). TCP connections to and from the
  // port keep to it: the hub lowers the MSS their SYN and SYN-ACK announce.
  virtual std::size_t mssPacketLimit() const { return 0; }
};

// Marks, while it lives, a thread that carries many ports' frames (the UDP
// fast path serves every session on one): a port delivers at once what it
// can take and drops the rest, since a wait for room there would hold
// every other port's traffic as well.
class SharedCarrier {
 public:
  SharedCarrier() : was_(active_) { active_ = true; }
  ~SharedCarrier() { active_ = was_; }
  SharedCarrier(const SharedCarrier&) = delete;
  SharedCarrier& operator=(const SharedCarrier&) = delete;
  static bool active() { return active_; }

 private:
  bool was_;
  static inline thread_local bool active_ = false;
};

class Hub {
 public:
  void attach(const std::shared_ptr<HubPort>& port);
  void detach(const HubPort* port);
  // Switches one frame that arrived from `from`. Frames shorter than an
  // Ethernet header are dropped.
  void input(const HubPort* from, std::span<const std::uint8_t> frame) { inputFrames(from, std::span(&frame, 1)); }
  // Switches frames that arrived together from `from`, in their order, as
  // input() would one by one; each port gets its share in one call.
  void inputFrames(const HubPort* from, std::span<const FrameSpan> frames);
  // The frame limit of the port a frame to `destination` goes to alone (0
  // for one that floods).
  std::size_t frameLimitFor(const MacAddress& destination);

  std::atomic<std::uint64_t> frames_switched{0};
  std::atomic<std::uint64_t> frames_flooded{0};
  std::atomic<std::uint64_t> frames_dropped{0};

 private:
  std::shared_mutex mutex_;
  std::vector<std::shared_ptr<HubPort>> ports_;
  std::map<MacAddress, std::weak_ptr<HubPort>> table_;
};

}  // namespace varnel::testserver

// The hub bridged to a Linux TAP device: every frame the hub floods or
// switches to this port is written to the device, and every frame read
// from it enters the hub, so real hosts (and a real DHCP server) on the
// device's side sit on the virtual hub. Used instead of the built-in
// gateway.
//
// Each direction has a thread of its own. Writing a frame to the device
// runs the kernel's receive path for it on the writing thread, so the
// sessions' threads only queue frames for the writer and go back to their
// streams. The reader takes many frames per wake-up into the hub as one
// batch. With the device's offloads (tap_offload.h) a TCP stream crosses
// the device as super-frames of up to 64 KiB either way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "frame_queue.h"
#include "hub.h"
#include "platform/unique_fd.h"
#include "platform/wake_signal.h"
#include "tap_offload.h"

namespace varnel::testserver {

// Frames waiting for the device up to these bounds. The writer keeps up
// with every session together, so the queue only fills while the writer
// waits for a CPU, which on a loaded machine can take longer than the few
// milliseconds' worth of a stream the bounds hold. A session's thread then
// waits for the writer to take the queue, so that its connection, and
// the sender behind it, slows down as behind any busy link, instead of
// frames being lost whatever they are (a burst of datagrams among bulk
// uploads went whole); after kTapRoomPatience the frames that still do not
// fit are dropped and counted. A thread that carries many sessions' frames
// (SharedCarrier) drops them at once instead.
inline constexpr std::size_t kMaxTapQueuedFrames = 4096;
inline constexpr std::size_t kMaxTapQueuedBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTapRoomPatience{1000};

class TapBridge : public HubPort {
 public:
  // Opens (creating it when needed) the TAP device `name` and sets it up;
  // null with `error` set when that fails.
  static std::shared_ptr<TapBridge> open(const std::string& name, std::string& error);
  ~TapBridge() override;

  bool deliverFrame(std::span<const std::uint8_t> frame) override;
  void deliverFrames(std::span<const FrameSpan> frames) override;
  // Reads the device into `hub` and writes what the hub queued for it, on
  // threads of their own, until stop().
  void start(Hub& hub);
  // Ends the threads' loops and every wait for room in the queue, without
  // waiting for the threads; stop() also joins them.
  void beginStop();
  void stop();

  std::atomic<std::uint64_t> frames_to_device{0};
  std::atomic<std::uint64_t> frames_from_device{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  // TCP super-frames: written to the device (each counted above as the
  // frames it joined) and read from it (counted as the frames cut from it).
  std::atomic<std::uint64_t> super_frames_to_device{0};
  std::atomic<std::uint64_t> super_frames_from_device{0};

 private:
  TapBridge(platform::UniqueFd fd, bool vnet) : fd_(std::move(fd)), vnet_(vnet) {}
  // Queues frames for the writer; how many it took.
  std::size_t queueFrames(std::span<const FrameSpan> frames);
  void readLoop(Hub& hub);
  void writeLoop();

  platform::UniqueFd fd_;
  platform::WakeSignal wake_;  // the writer's: frames were queued into an empty queue
  const bool vnet_;   // every frame on the device has a virtio-net header
  FrameQueue queue_{kMaxTapQueuedFrames, kMaxTapQueuedBytes};
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::thread writer_;
};

}  // namespace varnel::testserver

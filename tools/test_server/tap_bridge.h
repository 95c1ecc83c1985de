// The hub bridged to a Linux TAP device: every frame the hub floods or
// switches to this port is written to the device, and every frame read
// from it enters the hub, so real hosts (and a real DHCP server) on the
// device's side sit on the virtual hub. Used instead of the built-in
// gateway.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "hub.h"

namespace varnel::testserver {

class TapBridge : public HubPort {
 public:
  // Opens (creating it when needed) the TAP device `name` and sets it up;
  // null with `error` set when that fails.
  static std::shared_ptr<TapBridge> open(const std::string& name, std::string& error);
  ~TapBridge() override;

  bool deliverFrame(std::span<const std::uint8_t> frame) override;
  // Reads the device into `hub` on a thread of its own until stop().
  void start(Hub& hub);
  void stop();

  std::atomic<std::uint64_t> frames_to_device{0};
  std::atomic<std::uint64_t> frames_from_device{0};
  std::atomic<std::uint64_t> frames_dropped{0};

 private:
  explicit TapBridge(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace varnel::testserver

// Test helper: a LoopHost with an in-memory adapter. Packets the test puts
// in wait behind a pipe that polls readable while any wait; packets the
// loop writes are collected. The host counts as configured from the start,
// or once it has been handed a frame whose EtherType is 0x88B5 (a test-only
// "configure now" frame).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "dataplane/block_codec.h"
#include "dataplane/loop_host.h"

namespace varnel::testing {

inline constexpr std::uint16_t kConfigureEtherType = 0x88B5;

class TestLoopHost final : public LoopHost {
 public:
  explicit TestLoopHost(bool configured = true) : configured_(configured) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      watch_read_fd_ = fds[0];
      watch_write_fd_ = fds[1];
    }
  }
  ~TestLoopHost() override {
    ::close(read_fd_);
    ::close(write_fd_);
    ::close(watch_read_fd_);
    ::close(watch_write_fd_);
  }

  // ---- what the test does
  void queuePacket(std::vector<std::uint8_t> packet) {
    std::lock_guard<std::mutex> hold(mutex_);
    inbox_.push_back(std::move(packet));
    std::uint8_t one = 1;
    (void)!::write(write_fd_, &one, 1);
  }
  std::vector<std::vector<std::uint8_t>> written() {
    std::lock_guard<std::mutex> hold(mutex_);
    return written_;
  }
  std::vector<std::vector<std::uint8_t>> handled() {
    std::lock_guard<std::mutex> hold(mutex_);
    return handled_;
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> hold(mutex_);
    return inbox_.size();
  }
  // The next `count` writes are refused as if the ring were full.
  void refuseWrites(int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    refuse_ = count;
  }
  void setDescriptorless(bool none) { descriptorless_ = none; }
  // Whether the session has an adapter wrapper at all (it has by default).
  void setAdapterWrapper(bool present) { adapter_wrapper_ = present; }
  // Closes the pipe's write end: its read end then polls as hung up for good.
  void hangUpDescriptor() {
    std::lock_guard<std::mutex> hold(mutex_);
    ::close(write_fd_);
    write_fd_ = -1;
  }
  // The host's network changed: the watch descriptor polls readable until
  // the next supervision reads it.
  void signalHostChange() {
    std::uint8_t one = 1;
    (void)!::write(watch_write_fd_, &one, 1);
  }
  // The next supervision that was told of a change fails with this.
  void failSupervision(EngineError error) { supervision_error_ = static_cast<std::uint16_t>(error); }
  int adapterFailures() const { return adapter_failures_; }
  std::uint64_t supervisions() const { return supervisions_; }
  std::uint64_t toldSupervisions() const { return told_supervisions_; }
  int starts() const { return starts_; }
  std::uint64_t arpDuties() const { return arp_duties_; }
  // A frame the host sends through the loop's send choice at its next
  // ARP duties.
  void sendFromHost(std::vector<std::uint8_t> frame) {
    std::lock_guard<std::mutex> hold(mutex_);
    host_frames_.push_back(std::move(frame));
  }

  static constexpr std::uint8_t kGatewayMac[6] = {0x02, 0, 0, 0, 0, 0x01};
  static constexpr std::uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x02};

  // ---- LoopHost
  void start(const SendChooser&, std::int64_t) override { ++starts_; }
  void handleFrame(std::span<const std::uint8_t> frame, const SendChooser&, std::int64_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    handled_.emplace_back(frame.begin(), frame.end());
    if (frame.size() >= 14 && (frame[12] << 8 | frame[13]) == kConfigureEtherType) configured_ = true;
  }
  bool configured() const override { return configured_; }
  void runArpDuties(const SendChooser& send, std::int64_t) override {
    ++arp_duties_;
    std::vector<std::vector<std::uint8_t>> frames;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      frames.swap(host_frames_);
    }
    for (auto& frame : frames) (void)sendBlocks(send.pick(), frame);
  }
  void runDhcpTimers(const SendChooser&, std::int64_t) override {}
  std::int64_t nextTimerDueMs(std::int64_t now_ms) const override { return now_ms + 60000; }
  std::optional<std::size_t> encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) override {
    int version = packet[0] >> 4;
    if (version != 4 && version != 6) return std::nullopt;
    std::memcpy(out.data(), kGatewayMac, 6);
    std::memcpy(out.data() + 6, kOwnMac, 6);
    out[12] = version == 4 ? 0x08 : 0x86;
    out[13] = version == 4 ? 0x00 : 0xDD;
    std::memmove(out.data() + 14, packet.data(), packet.size());
    return packet.size() + 14;
  }
  bool hasAdapterWrapper() const override { return adapter_wrapper_; }
  bool adapterUsable() const override { return true; }
  platform::SocketHandle adapterDescriptor() const override {
    return descriptorless_ ? platform::kInvalidSocket : read_fd_;
  }
  void adapterFailed() override { ++adapter_failures_; }
  platform::SocketHandle hostWatchDescriptor() const override { return watch_read_fd_; }
  Status superviseHost(bool watch_readable, std::int64_t) override {
    ++supervisions_;
    if (!watch_readable) return success();
    ++told_supervisions_;
    std::uint8_t drain[16];
    while (::read(watch_read_fd_, drain, sizeof drain) > 0) {
    }
    const std::uint16_t error = supervision_error_.exchange(0);
    if (error != 0) return static_cast<EngineError>(error);
    return success();
  }
  std::optional<std::span<const std::uint8_t>> receivePacket() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (inbox_.empty()) return std::nullopt;
    current_ = std::move(inbox_.front());
    inbox_.pop_front();
    std::uint8_t drain;
    (void)!::read(read_fd_, &drain, 1);
    return std::span<const std::uint8_t>(current_);
  }
  void releasePacket(std::span<const std::uint8_t>) override {}
  Status writePacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (refuse_ > 0) {
      --refuse_;
      return EngineError::WriteFailed;
    }
    written_.emplace_back(packet.begin(), packet.end());
    return success();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> configured_;
  std::atomic<bool> descriptorless_{false};
  std::atomic<bool> adapter_wrapper_{true};
  int read_fd_ = -1;
  int write_fd_ = -1;
  int watch_read_fd_ = -1;
  int watch_write_fd_ = -1;
  std::atomic<std::uint16_t> supervision_error_{0};  // 0: none
  std::atomic<int> adapter_failures_{0};
  std::atomic<std::uint64_t> supervisions_{0};
  std::atomic<std::uint64_t> told_supervisions_{0};
  int refuse_ = 0;
  std::atomic<int> starts_{0};
  std::atomic<std::uint64_t> arp_duties_{0};
  std::deque<std::vector<std::uint8_t>> inbox_;
  std::vector<std::uint8_t> current_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::vector<std::vector<std::uint8_t>> handled_;
  std::vector<std::vector<std::uint8_t>> host_frames_;
};

// An IPv4 packet of `length` bytes (at least 20) whose bytes after the
// version byte follow a pattern of `seed`.
inline std::vector<std::uint8_t> ipv4Packet(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> packet(length);
  packet[0] = 0x45;
  for (std::size_t i = 1; i < length; ++i) packet[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return packet;
}

// An IPv4 UDP packet of `length` bytes (at least 28) of the flow from
// 10.0.0.2:port to 10.0.0.1:9, whose identification field carries `number`.
inline std::vector<std::uint8_t> flowPacket(std::size_t length, std::uint16_t port, std::uint16_t number) {
  std::vector<std::uint8_t> packet(length, 0x5A);
  const std::uint8_t header[20] = {0x45, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                   static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0, 64,
                                   17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  std::memcpy(packet.data(), header, sizeof header);
  packet[20] = static_cast<std::uint8_t>(port >> 8);
  packet[21] = static_cast<std::uint8_t>(port);
  packet[22] = 0;
  packet[23] = 9;
  return packet;
}
// The flow's port and the packet's number of a frame that carries one.
inline std::uint16_t portOfFrame(const std::vector<std::uint8_t>& frame) {
  return static_cast<std::uint16_t>(frame[14 + 20] << 8 | frame[14 + 21]);
}
inline std::uint16_t numberOfFrame(const std::vector<std::uint8_t>& frame) {
  return static_cast<std::uint16_t>(frame[14 + 4] << 8 | frame[14 + 5]);
}

// An IPv4 TCP segment 10.0.0.2:40000 -> 10.0.0.1:80 with the given flags
// and one option, MSS `mss`, its checksum whole.
inline std::uint32_t tcpSum(const std::vector<std::uint8_t>& packet) {
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(packet.size() - 20);
  for (std::size_t i = 12; i < packet.size(); i += 2) {
    sum += static_cast<std::uint32_t>(packet[i] << 8 | (i + 1 < packet.size() ? packet[i + 1] : 0));
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
inline std::vector<std::uint8_t> tcpSegment(std::uint8_t flags, std::uint16_t mss) {
  std::vector<std::uint8_t> p = {0x45, 0, 0, 44, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                                 0x9C, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 6 << 4, flags, 0xFF, 0xFF, 0, 0, 0, 0,
                                 2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
  const std::uint32_t sum = tcpSum(p);
  p[36] = static_cast<std::uint8_t>(~sum >> 8);
  p[37] = static_cast<std::uint8_t>(~sum);
  return p;
}
inline std::uint16_t mssOfSegment(const std::vector<std::uint8_t>& packet) {
  return static_cast<std::uint16_t>(packet[42] << 8 | packet[43]);
}
inline bool tcpChecksumHolds(const std::vector<std::uint8_t>& packet) { return tcpSum(packet) == 0xFFFF; }

// An Ethernet frame around the payload with the given EtherType.
inline std::vector<std::uint8_t> ethernetFrame(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(14);
  std::memcpy(frame.data(), TestLoopHost::kOwnMac, 6);
  std::memcpy(frame.data() + 6, TestLoopHost::kGatewayMac, 6);
  frame[12] = static_cast<std::uint8_t>(type >> 8);
  frame[13] = static_cast<std::uint8_t>(type);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace varnel::testing

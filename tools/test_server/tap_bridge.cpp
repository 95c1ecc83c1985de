#include "tap_bridge.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varnel::testserver {

std::shared_ptr<TapBridge> TapBridge::open(const std::string& name, std::string& error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = "bad TAP device name '" + name + "'";
    return nullptr;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return nullptr;
  }
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    error = "cannot attach TAP device '" + name + "': " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // Up, so frames flow as soon as the other side is configured.
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control >= 0) {
    ifreq flags{};
    std::memcpy(flags.ifr_name, name.c_str(), name.size());
    if (::ioctl(control, SIOCGIFFLAGS, &flags) == 0) {
      flags.ifr_flags |= IFF_UP;
      ::ioctl(control, SIOCSIFFLAGS, &flags);
    }
    ::close(control);
  }
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<TapBridge>(new TapBridge(fd, wake_fd));
}

TapBridge::~TapBridge() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool TapBridge::deliverFrame(std::span<const std::uint8_t> frame) { return queueFrames(std::span(&frame, 1)) == 1; }

void TapBridge::deliverFrames(std::span<const FrameSpan> frames) { queueFrames(frames); }

std::size_t TapBridge::queueFrames(std::span<const FrameSpan> frames) {
  bool was_empty = false;
  const std::size_t queued = queue_.push(frames, was_empty);
  if (queued < frames.size()) frames_dropped.fetch_add(frames.size() - queued);
  // The writer drains the wake before it takes the queue.
  if (queued > 0 && was_empty) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }
  return queued;
}

void TapBridge::start(Hub& hub) {
  reader_ = std::thread([this, &hub] { readLoop(hub); });
  writer_ = std::thread([this] { writeLoop(); });
}

void TapBridge::readLoop(Hub& hub) {
  ::pthread_setname_np(::pthread_self(), "tap-read");
  // Frames read back to back into one buffer, each read given room for the
  // largest frame, then switched as one batch: once the device has nothing
  // more, or the batch is full.
  constexpr std::size_t kLargestFrame = 65536;
  constexpr std::size_t kBatchFrames = 64;
  std::vector<std::uint8_t> buffer(kBatchFrames * 2048 + kLargestFrame);
  std::vector<FrameSpan> batch;
  batch.reserve(kBatchFrames);
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    for (int round = 0; round < 16; ++round) {
      std::size_t used = 0;
      batch.clear();
      bool empty = false;
      while (batch.size() < kBatchFrames && buffer.size() - used >= kLargestFrame) {
        ssize_t n = ::read(fd_, buffer.data() + used, kLargestFrame);
        if (n <= 0) {
          empty = true;
          break;
        }
        batch.emplace_back(buffer.data() + used, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
      }
      if (!batch.empty()) {
        frames_from_device.fetch_add(batch.size());
        hub.inputFrames(this, batch);
      }
      if (empty) break;
    }
  }
}

void TapBridge::writeLoop() {
  ::pthread_setname_np(::pthread_self(), "tap-write");
  FrameList frames;
  while (!stopping_.load()) {
    if (queue_.frames() == 0) {
      pollfd p{wake_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
    }
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof(value));
    queue_.takeAll(frames);
    std::uint64_t written = 0, failed = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // A full device queue drops the frame, as a busy wire would.
      if (::write(fd_, frames[i].data(), frames[i].size()) == static_cast<ssize_t>(frames[i].size())) {
        ++written;
      } else {
        ++failed;
      }
    }
    if (written > 0) frames_to_device.fetch_add(written);
    if (failed > 0) frames_dropped.fetch_add(failed);
  }
}

void TapBridge::stop() {
  stopping_.store(true);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

}  // namespace varnel::testserver

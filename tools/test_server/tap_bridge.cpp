#include "tap_bridge.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace varnel::testserver {

std::shared_ptr<TapBridge> TapBridge::open(const std::string& name, std::string& error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = "bad TAP device name '" + name + "'";
    return nullptr;
  }
  platform::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return nullptr;
  }
  // With a virtio-net header before every frame, when the kernel has it.
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  bool vnet = ::ioctl(fd.get(), TUNSETIFF, &request) == 0;
  if (!vnet) {
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
      error = "cannot attach TAP device '" + name + "': " + std::strerror(errno);
      return nullptr;
    }
  }
  if (vnet) {
    // The header keeps its first size (kVnetHeaderSize), in the byte order
    // readVnetHeader expects.
    int little_endian = 1;
    ::ioctl(fd.get(), TUNSETVNETLE, &little_endian);
    // TCP super-frames and open checksums from the kernel; refused, the
    // kernel cuts and sums everything itself and the header says so.
    ::ioctl(fd.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6));
  }
  // Up, so frames flow as soon as the other side is configured.
  const platform::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.valid()) {
    ifreq flags{};
    std::memcpy(flags.ifr_name, name.c_str(), name.size());
    if (::ioctl(control.get(), SIOCGIFFLAGS, &flags) == 0) {
      flags.ifr_flags |= IFF_UP;
      ::ioctl(control.get(), SIOCSIFFLAGS, &flags);
    }
  }
  std::shared_ptr<TapBridge> bridge(new TapBridge(std::move(fd), vnet));
  if (bridge->wake_.descriptor() < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  return bridge;
}

TapBridge::~TapBridge() { stop(); }

bool TapBridge::deliverFrame(std::span<const std::uint8_t> frame) { return queueFrames(std::span(&frame, 1)) == 1; }

void TapBridge::deliverFrames(std::span<const FrameSpan> frames) { queueFrames(frames); }

std::size_t TapBridge::queueFrames(std::span<const FrameSpan> frames) {
  // A thread that carries other sessions' frames too does not wait.
  const auto deadline =
      std::chrono::steady_clock::now() + (SharedCarrier::active() ? std::chrono::milliseconds(0) : kTapRoomPatience);
  std::size_t next = 0, queued = 0;
  for (;;) {
    bool was_empty = false;
    std::uint64_t taken = 0;
    const std::size_t n = queue_.pushInOrder(frames.subspan(next), was_empty, taken);
    next += n;
    queued += n;
    // The writer drains the wake before it takes the queue.
    if (n > 0 && was_empty) wake_.signal();
    if (next == frames.size() || stopping_.load()) break;
    if (n == 0 && was_empty) {
      ++next;  // larger than the whole queue: it never fits, and is dropped
      continue;
    }
    // Full: the rest waits for the writer to take what is queued, in
    // short steps so that a stop is seen.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20));
    queue_.waitForTake(taken, std::chrono::duration_cast<std::chrono::milliseconds>(step) + std::chrono::milliseconds(1));
  }
  if (queued < frames.size()) frames_dropped.fetch_add(frames.size() - queued);
  return queued;
}

void TapBridge::start(Hub& hub) {
  reader_ = std::thread([this, &hub] { readLoop(hub); });
  writer_ = std::thread([this] { writeLoop(); });
}

void TapBridge::readLoop(Hub& hub) {
  ::pthread_setname_np(::pthread_self(), "tap-read");
  // Frames read one after another into one batch, switched together once
  // the device has nothing more or the batch is full. A super-frame from
  // the kernel enters the batch as the frames it stands for.
  constexpr std::size_t kBatchFrames = 64;
  constexpr std::size_t kBatchBytes = 256 * 1024;
  std::vector<std::uint8_t> buffer(kVnetHeaderSize + 65536 + 1024);
  FrameList batch;
  std::vector<FrameSpan> spans;
  while (!stopping_.load()) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    for (int round = 0; round < 16; ++round) {
      batch.clear();
      bool empty = false;
      std::uint64_t bad = 0, super_frames = 0;
      while (batch.size() < kBatchFrames && batch.bytes() < kBatchBytes) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n <= 0) {
          empty = true;
          break;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        if (!vnet_) {
          batch.append(std::span(buffer.data(), got));
          continue;
        }
        if (got < kVnetHeaderSize) {
          ++bad;
          continue;
        }
        const VnetHeader header = readVnetHeader(std::span(buffer).first<kVnetHeaderSize>());
        std::size_t limit = 0;
        if (header.gso_type != kVnetGsoNone) {
          ++super_frames;
          // Cut to what the receiving port takes whole: a session sending by
          // UDP gets segments that each fit one datagram.
          if (got >= kVnetHeaderSize + 6) {
            MacAddress destination;
            std::memcpy(destination.data(), buffer.data() + kVnetHeaderSize, destination.size());
            limit = hub.frameLimitFor(destination);
          }
        }
        if (!expandDeviceFrame(header, std::span(buffer.data() + kVnetHeaderSize, got - kVnetHeaderSize), batch,
                               limit)) {
          ++bad;
        }
      }
      if (bad > 0) frames_dropped.fetch_add(bad);
      if (super_frames > 0) super_frames_from_device.fetch_add(super_frames);
      if (!batch.empty()) {
        spans.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) spans.push_back(batch[i]);
        frames_from_device.fetch_add(batch.size());
        hub.inputFrames(this, spans);
      }
      if (empty) break;
    }
  }
}

void TapBridge::writeLoop() {
  ::pthread_setname_np(::pthread_self(), "tap-write");
  FrameList frames;
  std::array<iovec, 1 + 64> parts{};
  std::array<std::uint8_t, kVnetHeaderSize> plain{};  // a frame as it is: no offload asked for
  bool merging = vnet_;
  while (!stopping_.load()) {
    if (queue_.frames() == 0) {
      pollfd p{wake_.descriptor(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
    }
    wake_.drain();
    queue_.takeAll(frames);
    std::uint64_t written = 0, failed = 0, super_frames = 0;
    // A full device queue drops the frame, as a busy wire would.
    auto writeOne = [&](FrameSpan frame) {
      ssize_t expected = static_cast<ssize_t>(frame.size());
      ssize_t wrote;
      if (vnet_) {
        parts[0] = iovec{plain.data(), plain.size()};
        parts[1] = iovec{const_cast<std::uint8_t*>(frame.data()), frame.size()};
        expected += static_cast<ssize_t>(plain.size());
        wrote = ::writev(fd_.get(), parts.data(), 2);
      } else {
        wrote = ::write(fd_.get(), frame.data(), frame.size());
      }
      ++(wrote == expected ? written : failed);
    };
    for (std::size_t i = 0; i < frames.size();) {
      SuperFrameHead head;
      const std::size_t count = merging ? mergeSegments(frames, i, head) : 1;
      if (count == 1) {
        writeOne(frames[i++]);
        continue;
      }
      // Consecutive segments of one TCP stream go as one super-frame: one
      // write, one pass through the kernel's stack.
      parts[0] = iovec{head.bytes.data(), head.size};
      ssize_t expected = static_cast<ssize_t>(head.size);
      for (std::size_t k = 0; k < count; ++k) {
        FrameSpan payload = frames[i + k].subspan(head.segment_header);
        parts[1 + k] = iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
        expected += static_cast<ssize_t>(payload.size());
      }
      const ssize_t wrote = ::writev(fd_.get(), parts.data(), static_cast<int>(1 + count));
      if (wrote == expected) {
        written += count;
        ++super_frames;
      } else if (wrote < 0 && errno == EINVAL) {
        // A kernel that takes no super-frames: every frame as it is from now on.
        merging = false;
        for (std::size_t k = 0; k < count; ++k) writeOne(frames[i + k]);
      } else {
        failed += count;
      }
      i += count;
    }
    if (written > 0) frames_to_device.fetch_add(written);
    if (failed > 0) frames_dropped.fetch_add(failed);
    if (super_frames > 0) super_frames_to_device.fetch_add(super_frames);
  }
}

void TapBridge::beginStop() { stopping_.store(true); }

void TapBridge::stop() {
  beginStop();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

}  // namespace varnel::testserver

#include "tap_bridge.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  return std::shared_ptr<TapBridge>(new TapBridge(fd));
}

TapBridge::~TapBridge() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

bool TapBridge::deliverFrame(std::span<const std::uint8_t> frame) {
  // A full device queue drops the frame, as a busy wire would.
  if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    frames_dropped.fetch_add(1);
    return false;
  }
  frames_to_device.fetch_add(1);
  return true;
}

void TapBridge::start(Hub& hub) {
  reader_ = std::thread([this, &hub] {
    std::uint8_t buffer[65536];
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      for (int i = 0; i < 256; ++i) {
        ssize_t n = ::read(fd_, buffer, sizeof(buffer));
        if (n <= 0) break;
        frames_from_device.fetch_add(1);
        hub.input(this, std::span(buffer, static_cast<std::size_t>(n)));
      }
    }
  });
}

void TapBridge::stop() {
  stopping_.store(true);
  if (reader_.joinable()) reader_.join();
}

}  // namespace varnel::testserver

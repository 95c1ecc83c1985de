// An owned file descriptor: a socket, a TUN or TAP device, an eventfd, a
// pipe's end. It is closed when its owner goes, moves with its owner and is
// never copied, so no descriptor is closed twice or left open on an early
// return. Every holder of a descriptor in the engine, the test server and
// the benchmarks is one of these.
#pragma once

#include <unistd.h>

#include <utility>

namespace varnel::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // -1 when it holds none.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (a reset after a reset is harmless) and takes fd.
  void reset(int fd = -1) {
    // A close interrupted by a signal has still released the descriptor on
    // Linux; retrying could close a descriptor another thread just opened.
    if (const int held = std::exchange(fd_, fd); held >= 0) ::close(held);
  }

 private:
  int fd_ = -1;
};

}  // namespace varnel::platform

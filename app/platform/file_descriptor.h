#pragma once

// An owned POSIX file descriptor, for the stores' file work that needs more
// than QFile offers (exclusive creation, fsync, hard links, no symlinks).

#include <QByteArrayView>

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace app {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : _fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      _fd = other._fd;
      other._fd = -1;
    }
    return *this;
  }
  ~FileDescriptor() { close(); }

  int get() const noexcept { return _fd; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = _fd;
    _fd = -1;
    return fd;
  }

  // The close result matters after writing: it can report a failed flush.
  // Closing twice is harmless.
  int close() noexcept {
    int result = 0;
    if (_fd >= 0) result = ::close(_fd);
    _fd = -1;
    return result;
  }

  // Writes all of `data`, going on after interruptions and short writes.
  // 0, or the errno of the failure (EIO for a write that makes no progress).
  int writeAll(QByteArrayView data) const noexcept {
    const char* cursor = data.data();
    std::size_t left = static_cast<std::size_t>(data.size());
    while (left > 0) {
      const ssize_t written = ::write(_fd, cursor, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return written < 0 ? errno : EIO;
      cursor += written;
      left -= static_cast<std::size_t>(written);
    }
    return 0;
  }

 private:
  int _fd;
};

}  // namespace app

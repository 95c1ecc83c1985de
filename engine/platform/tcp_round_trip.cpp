// The kernel's own record of a TCP connection (its round trips), apart from
// socket_posix.cpp: the C library's tcp_info ends before the fields read
// here, and its header and the kernel's cannot both be included.
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "platform/socket_errors.h"
#include "platform/socket_posix.h"

namespace varnel::platform {

Result<std::uint32_t> leastRoundTripUs(SocketHandle fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0) return mapSocketOptionErrno(errno);
  // A kernel whose record ends before the field has not measured it.
  if (length < offsetof(tcp_info, tcpi_min_rtt) + sizeof(info.tcpi_min_rtt)) return std::uint32_t{0};
  return info.tcpi_min_rtt;
}

}  // namespace varnel::platform

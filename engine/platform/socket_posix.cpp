/*
 * The engine's socket layer on Linux: an address value type, IP literal parsing, socket creation
 * and options, waits with deadlines and stop flags, and sends and receives for stream and datagram
 * sockets, including batched UDP sends with kernel segmentation and receives with coalescing.
 * Sends and receives interrupted by a signal are retried; an interrupted wait resumes with its
 * time left, or in pollSockets reports nothing ready. errno failures go through the socket_errors
 * table for that kind of call. Batched calls handle at most 64 entries per call, on arrays held on
 * the stack.
 */
#include "platform/socket_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/socket_errors.h"

namespace varnel::platform {

// pollSockets copies the engine's event bits straight into pollfd, so they must equal the system's
// bits exactly.
static_assert(kPollReadable == (POLLIN | POLLPRI));
static_assert(kPollWritable == POLLOUT);
static_assert(kPollFailed == (POLLERR | POLLHUP | POLLNVAL));

// A negative handle marks an empty socket and is skipped.
void closeSocket(SocketHandle fd) {
  if (fd >= 0) {
    // A close interrupted by a signal has still released the descriptor on
    // Linux; retrying could close a descriptor another thread just opened.
    ::close(fd);
  }
}

// A null pointer, a zero length or a length larger than the storage leaves the address empty
// (length 0); an over-long address is never cut down to fit.
SocketAddress SocketAddress::fromSockaddr(const sockaddr* sa, socklen_t length) {
  SocketAddress out;
  if (sa != nullptr && length > 0 && static_cast<std::size_t>(length) <= sizeof(out.storage_)) {
    std::memcpy(&out.storage_, sa, length);
    out.length_ = length;
  }
  return out;
}

// Stored in network byte order and returned in host order; any family other than IPv4 and IPv6
// gives 0.
std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

void SocketAddress::setPort(std::uint16_t port) {
  if (family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  } else if (family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
  }
}

std::uint32_t SocketAddress::scopeId() const {
  if (family() == AF_INET6) {
    return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
  }
  return 0;
}

// The extra 16 characters leave room for a "%" and a zone number; fe80::1 with scope 3 reads
// "fe80::1%3", an unknown family gives an empty string.
std::string SocketAddress::addressText() const {
  char text[INET6_ADDRSTRLEN + 16] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof(text));
    return text;
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    std::string out = text;
    if (in6->sin6_scope_id != 0) {
      out += '%';
      out += std::to_string(in6->sin6_scope_id);
    }
    return out;
  }
  return {};
}

// Compares the length and then only that many bytes, so two empty addresses are equal whatever
// their unused storage holds.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
  return a.length_ == b.length_ && std::memcmp(&a.storage_, &b.storage_, a.length_) == 0;
}

namespace {

// A zone is an interface number or an interface name known to the system.
std::optional<std::uint32_t> parseZone(const std::string& zone) {
  // "fe80::1%" with nothing after the sign is refused rather than read as zone 0.
  if (zone.empty()) {
    return std::nullopt;
  }
  // Ten digits at most: 9999999999 cannot overflow the 64-bit sum, and the check below refuses
  // anything above 4294967295. An all-digit zone of eleven or more characters is looked up as a
  // name instead.
  bool numeric = zone.size() <= 10;
  std::uint64_t value = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (numeric) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  }
  // Anything not numeric is an interface name; 0 means the system knows no such interface.
  unsigned index = if_nametoindex(zone.c_str());
  if (index == 0) {
    return std::nullopt;
  }
  return index;
}

}  // namespace

std::optional<SocketAddress> parseIpLiteral(std::string_view host, std::uint16_t port) {
  // inet_pton needs a terminated text, and an embedded NUL must not cut a
  // longer text short.
  if (host.empty() || host.size() > 255 || host.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A terminated copy for inet_pton.
  std::string text(host);
  sockaddr_in in4{};
  // IPv4 is tried first; only a text it refuses is read as IPv6.
  if (inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&in4), sizeof(in4));
  }
  sockaddr_in6 in6{};
  std::string address = text;
  // Without a "%" the scope stays 0; with one, the text is split at the first "%", so
  // "fe80::1%eth0" parses fe80::1 with eth0's index as scope.
  std::optional<std::uint32_t> scope = 0;
  if (auto percent = text.find('%'); percent != std::string::npos) {
    address = text.substr(0, percent);
    scope = parseZone(text.substr(percent + 1));
    if (!scope) {
      return std::nullopt;
    }
  }
  if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) {
    return std::nullopt;
  }
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = *scope;
  return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
}

// Returns the 16 address bytes in network order; inet_pton refuses a text that carries a zone.
std::optional<std::array<std::uint8_t, 16>> parseIpv6Bytes(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(text);
  in6_addr address{};
  if (inet_pton(AF_INET6, terminated.c_str(), &address) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), address.s6_addr, out.size());
  return out;
}

Result<UniqueSocket> createStreamSocket(int family) {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs this process executes.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return mapSocketCreateErrno(errno);
  }
  return UniqueSocket(fd);
}

// Reads the flags first and writes them only when O_NONBLOCK actually changes, keeping every other
// flag as it was.
Status setNonBlocking(SocketHandle fd, bool non_blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    return mapSocketOptionErrno(errno);
  }
  int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
    return mapSocketOptionErrno(errno);
  }
  return success();
}

// The sense is inverted: an empty result means success, and a failure returns the name its log
// line prints.
std::optional<std::string_view> setTcpNoDelay(SocketHandle fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
    return noDelayFailureName(errno);
  }
  return std::nullopt;
}

void requestImmediateAcks(SocketHandle fd) {
  // Linux has no lasting per-socket acknowledgement frequency; quick-ack
  // mode is the nearest, and the stack may leave it again by itself.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

namespace {

Status setIntOption(SocketHandle fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof(value)) < 0) {
    return mapSocketOptionErrno(errno);
  }
  return success();
}

}  // namespace

Status setKeepAlive(SocketHandle fd) { return setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1); }

Status setSendBufferSize(SocketHandle fd, int bytes) { return setIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes); }

Status setReceiveBufferSize(SocketHandle fd, int bytes) { return setIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

// Stops at the first failing option; any option already set before it stays set.
Status setKeepAliveTiming(SocketHandle fd, int idle_s, int interval_s, int count) {
  if (Status s = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s); !s) return s;
  if (Status s = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s); !s) return s;
  return setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
}

Status setUserTimeout(SocketHandle fd, std::uint32_t ms) {
  // The option takes an int, so the value is capped: 4294967295 ms becomes 2147483647 ms.
  return setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(std::min<std::uint32_t>(ms, INT32_MAX)));
}

Status setNotSentLowWater(SocketHandle fd, int bytes) {
  return setIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
}

Result<std::size_t> unsentBytes(SocketHandle fd) {
  int unsent = 0;
  // SIOCOUTQNSD counts bytes queued on the socket that have not been sent yet; a negative answer
  // is read as 0.
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) < 0) return mapSocketOptionErrno(errno);
  return static_cast<std::size_t>(std::max(unsent, 0));
}

Status setSocketMark(SocketHandle fd, std::uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
    // Setting a mark needs network administration rights, so EPERM gets its own error here; the
    // general option table would turn it into Unexpected.
    return errno == EPERM ? EngineError::OperationNotPermitted : mapSocketOptionErrno(errno);
  }
  return success();
}

Result<std::uint32_t> socketMark(SocketHandle fd) {
  std::uint32_t mark = 0;
  socklen_t length = sizeof mark;
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length) < 0) return mapSocketOptionErrno(errno);
  return mark;
}

Result<int> pollSockets(std::span<PollEntry> entries, int timeout_ms) {
  constexpr std::size_t kMost = 64;
  // More than 64 entries is refused outright rather than partly polled.
  if (entries.size() > kMost) return EngineError::InvalidArgument;
  pollfd fds[kMost];
  for (std::size_t i = 0; i < entries.size(); ++i) fds[i] = pollfd{entries[i].fd, entries[i].events, 0};
  // A negative timeout becomes 0 so this call never waits without end, as poll would with -1.
  int rc = ::poll(fds, static_cast<nfds_t>(entries.size()), std::max(timeout_ms, 0));
  if (rc < 0) {
    // An interrupted poll reports nothing ready, the same as a timeout, and the caller simply
    // polls again.
    if (errno == EINTR) rc = 0;
    else return EngineError::PollFailed;
  }
  // When nothing is ready every revents is zeroed, so no entry carries events from an earlier
  // call.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].revents = rc > 0 ? fds[i].revents : 0;
  return rc;
}

namespace {

// Milliseconds split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs; 0 means no
// time-out.
Status setTimeoutOption(SocketHandle fd, int option, std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) < 0) {
    return mapSocketOptionErrno(errno);
  }
  return success();
}

}  // namespace

Status setReceiveTimeout(SocketHandle fd, std::uint32_t ms) { return setTimeoutOption(fd, SO_RCVTIMEO, ms); }

Status setSendTimeout(SocketHandle fd, std::uint32_t ms) { return setTimeoutOption(fd, SO_SNDTIMEO, ms); }

// Never passes a negative value, which poll would take as waiting forever, and caps the rest at
// INT_MAX milliseconds.
int pollTimeoutArgument(std::int64_t remaining_ms) {
  if (remaining_ms <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(remaining_ms, std::numeric_limits<int>::max()));
}

PollResult pollSocket(SocketHandle fd, short events, std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so interruptions and repeated polls never lengthen the total wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::int64_t remaining = timeout_ms;
  for (;;) {
    pollfd entry{fd, events, 0};
    // A timeout above INT_MAX ms (about 24.8 days) cannot go into one poll call; the first call
    // waits INT_MAX and the loop goes on with the rest.
    int rc = ::poll(&entry, 1, pollTimeoutArgument(remaining));
    if (rc > 0) {
      // revents may hold only error or hang-up bits; ready means poll reported something, not that
      // the asked-for event occurred.
      return {PollOutcome::ready, entry.revents, EngineError{}};
    }
    if (rc < 0 && errno != EINTR) {
      return {PollOutcome::failed, 0, mapPollErrno(errno)};
    }
    // A wait longer than one poll call can express, or an interrupted one,
    // goes on with what is left, rounded up so it never ends early.
    remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) {
      return {PollOutcome::timed_out, 0, EngineError{}};
    }
  }
}

PollResult pollSocketUnlessStopped(SocketHandle fd, short events, std::uint32_t timeout_ms, const AtomicFlag* stop) {
  if (stop == nullptr) {
    return pollSocket(fd, events, timeout_ms);
  }
  // A stop flag set during a wait is noticed within about 100 ms.
  constexpr std::uint32_t kStopLookMs = 100;
  const WaitDeadline deadline = WaitDeadline::after(timeout_ms);
  for (;;) {
    if (stop->isSet()) {
      return {PollOutcome::cancelled, 0, EngineError{}};
    }
    // A 250 ms wait is polled in slices of 100, 100 and then about 50 ms, checking the flag before
    // each one.
    const std::uint32_t remaining = deadline.leftMs();
    const std::uint32_t slice = std::min(remaining, kStopLookMs);
    const PollResult result = pollSocket(fd, events, slice);
    // Readiness and failure return at once; a timed-out slice ends the wait only when it was the
    // last, the one with 100 ms or less left.
    if (result.outcome != PollOutcome::timed_out || remaining <= kStopLookMs) {
      return result;
    }
  }
}

Status startConnect(SocketHandle fd, const SocketAddress& address) {
  if (::connect(fd, address.sockaddrPtr(), address.length()) == 0) {
    return success();
  }
  // EINTR leaves a non-blocking connect running in the background, just
  // like EINPROGRESS; the caller's wait for writability completes both.
  if (errno == EINPROGRESS || errno == EINTR) {
    return success();
  }
  // Every other connect failure goes through the connect table.
  return mapConnectErrno(errno);
}

// Returns the errno pending on the socket, 0 when there is none, or -1 when it cannot be read;
// reading SO_ERROR also clears it.
int pendingSocketError(SocketHandle fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    return -1;
  }
  return err;
}

Result<std::size_t> sendSome(SocketHandle fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, hence BrokenPipe, instead of a
    // SIGPIPE to the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return mapTransferErrno(errno);
    }
  }
}

Status sendAll(SocketHandle fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // A send may take only part of the bytes; each pass sends what is left from `done` onward.
  while (done < bytes.size()) {
    auto sent = sendSome(fd, bytes.subspan(done));
    if (!sent) {
      // On a blocking socket the only way to would-block is the send
      // time-out running out.
      return sent.error() == EngineError::WouldBlock ? EngineError::ConnectionTimedOut : sent.error();
    }
    done += *sent;
  }
  return success();
}

Result<std::size_t> receiveSome(SocketHandle fd, std::span<std::uint8_t> buffer, bool peek) {
  for (;;) {
    // MSG_PEEK leaves the bytes queued, so the next receive reads them again; 0 bytes on a stream
    // socket means the peer has closed.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), peek ? MSG_PEEK : 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return mapTransferErrno(errno);
    }
  }
}

Result<UniqueSocket> createDatagramSocketV4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    return mapSocketCreateErrno(errno);
  }
  return UniqueSocket(fd);
}

Status setReuseAddress(SocketHandle fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

// Port 0 lets the system pick a free port, which boundPort reads back; bind errors go through the
// connect table, which covers EADDRINUSE and EADDRNOTAVAIL.
Status bindAnyV4(SocketHandle fd, std::uint16_t port) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) < 0) {
    return mapConnectErrno(errno);
  }
  return success();
}

Result<std::uint16_t> boundPort(SocketHandle fd) {
  sockaddr_storage name{};
  socklen_t length = sizeof(name);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) < 0) {
    return mapSocketOptionErrno(errno);
  }
  // An address of an unknown family, or one too long for the storage, reads as port 0.
  return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&name), length).port();
}

Result<std::uint32_t> peerIpv4(SocketHandle fd) {
  sockaddr_storage name{};
  socklen_t length = sizeof(name);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&name), &length) < 0) return mapSocketOptionErrno(errno);
  if (name.ss_family != AF_INET) return EngineError::NotSupported;
  return ntohl(reinterpret_cast<const sockaddr_in&>(name).sin_addr.s_addr);
}

Result<std::size_t> sendTo(SocketHandle fd, std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  for (;;) {
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.sockaddrPtr(), to.length());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return mapTransferErrno(errno);
    }
  }
}

Result<std::size_t> sendToMany(SocketHandle fd, std::span<const std::span<const std::uint8_t>> datagrams,
                               const SocketAddress& to) {
  constexpr std::size_t kMost = 64;
  // Only the first 64 datagrams go out; the returned count, which may be smaller still when the
  // kernel takes fewer, tells the caller where to resume.
  const std::size_t count = std::min(datagrams.size(), kMost);
  mmsghdr messages[kMost];
  iovec vectors[kMost];
  for (std::size_t i = 0; i < count; ++i) {
    // The const casts only fill the system's structures, which are declared writable; sending does
    // not write through them.
    vectors[i] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.sockaddrPtr());
    messages[i].msg_hdr.msg_namelen = to.length();
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return mapTransferErrno(errno);
  }
}

// Groups consecutive datagrams into runs, each sent as one message whose UDP_SEGMENT control tells
// the kernel the size to split it at. Sizes 1200, 1200, 1200, 800, 1200 make two runs: the first
// four with segment size 1200, then the last one alone. The result counts datagrams, not messages.
Result<std::size_t> sendToManySegmented(SocketHandle fd, std::span<const std::span<const std::uint8_t>> datagrams,
                                        const SocketAddress& to, bool& segmentation) {
  if (!segmentation) return sendToMany(fd, datagrams, to);
  constexpr std::size_t kMost = 64;
  // A run stays within what one UDP datagram of the system may hold.
  constexpr std::size_t kMostRunBytes = 65000;
  const std::size_t count = std::min(datagrams.size(), kMost);
  mmsghdr messages[kMost];
  iovec vectors[kMost];
  std::size_t run_lengths[kMost];
  union Control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  Control controls[kMost];
  std::size_t runs = 0;
  for (std::size_t i = 0; i < count;) {
    const std::size_t size = datagrams[i].size();
    std::size_t n = 1;
    std::size_t bytes = size;
    // An empty datagram always goes alone, so a run never has a segment size of 0.
    while (size > 0 && i + n < count && datagrams[i + n].size() <= size &&
           bytes + datagrams[i + n].size() <= kMostRunBytes) {
      const bool shorter = datagrams[i + n].size() < size;
      bytes += datagrams[i + n].size();
      ++n;
      if (shorter) break;  // only the last of a run may be shorter
    }
    for (std::size_t k = 0; k < n; ++k) {
      vectors[i + k] = iovec{const_cast<std::uint8_t*>(datagrams[i + k].data()), datagrams[i + k].size()};
    }
    mmsghdr& message = messages[runs];
    message = mmsghdr{};
    message.msg_hdr.msg_name = const_cast<sockaddr*>(to.sockaddrPtr());
    message.msg_hdr.msg_namelen = to.length();
    message.msg_hdr.msg_iov = &vectors[i];
    message.msg_hdr.msg_iovlen = n;
    // A run of one is sent plainly, with no control message.
    if (n > 1) {
      std::memset(&controls[runs], 0, sizeof(Control));
      message.msg_hdr.msg_control = controls[runs].bytes;
      message.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
      cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // A run of two or more always fits within 65000 bytes, so its segment size fits the 16 bits
      // this value holds.
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(control), &segment, sizeof(segment));
    }
    run_lengths[runs++] = n;
    i += n;
  }
  for (;;) {
    int sent = ::sendmmsg(fd, messages, static_cast<unsigned>(runs), MSG_NOSIGNAL);
    if (sent >= 0) {
      std::size_t taken = 0;
      // sendmmsg counts messages, that is runs; with the two runs above and a result of 1, the
      // caller learns that 4 datagrams went out.
      for (int r = 0; r < sent; ++r) taken += run_lengths[r];
      return taken;
    }
    if (errno == EINTR) continue;
    // No segmentation here (an older system, or a path whose device cannot
    // take it): every datagram on its own from now on.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      segmentation = false;
      return sendToMany(fd, datagrams, to);
    }
    return mapTransferErrno(errno);
  }
}

bool enableReceiveCoalescing(SocketHandle fd) {
  int on = 1;
  // True when the kernel accepts UDP_GRO; from then on one received slot may hold several
  // datagrams, and receiveMany reports their size in slot.segment.
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

Result<std::size_t> receiveMany(SocketHandle fd, std::span<DatagramSlot> slots) {
  constexpr std::size_t kMost = 64;
  const std::size_t count = std::min(slots.size(), kMost);
  mmsghdr messages[kMost];
  iovec vectors[kMost];
  sockaddr_storage names[kMost];
  union Control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  // Each control buffer has room for one int, the coalescing segment size.
  Control controls[kMost];
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &names[i];
    messages[i].msg_hdr.msg_namelen = sizeof(names[i]);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].bytes;
    messages[i].msg_hdr.msg_controllen = sizeof(controls[i].bytes);
  }
  for (;;) {
    // MSG_DONTWAIT keeps the call from blocking even on a blocking socket; with nothing queued it
    // fails and the caller gets WouldBlock.
    int n = ::recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) {
        auto& slot = slots[static_cast<std::size_t>(i)];
        msghdr& header = messages[i].msg_hdr;
        slot.length = messages[i].msg_len;
        // A truncated datagram is reported one byte longer than the buffer, so a 1500-byte buffer
        // gives 1501 and the caller can tell it was cut.
        if ((header.msg_flags & MSG_TRUNC) != 0) slot.length = slot.buffer.size() + 1;
        slot.from = SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&names[i]), header.msg_namelen);
        // 0 means the slot holds one datagram, not coalesced ones.
        slot.segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
          // The length check keeps a short control message from being read past its end.
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            slot.segment = segment > 0 ? static_cast<std::size_t>(segment) : 0;
          }
        }
      }
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return mapTransferErrno(errno);
  }
}

Result<Datagram> receiveFrom(SocketHandle fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    // Blocks or not as the socket is set; a datagram longer than the buffer comes back cut to the
    // buffer's size, with no mark that it was cut.
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) {
      return Datagram{static_cast<std::size_t>(n),
                      SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&from), length)};
    }
    if (errno != EINTR) {
      return mapTransferErrno(errno);
    }
  }
}

}  // namespace varnel::platform

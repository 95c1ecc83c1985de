#ifndef VARNEL_PLATFORM_SOCKET_POSIX_H
#define VARNEL_PLATFORM_SOCKET_POSIX_H

// The stream-socket layer the transport stands on: TCP sockets, a bounded
// non-blocking connect, poll, socket options, and sends
// that never raise SIGPIPE. Errors leave this layer already mapped to
// EngineError (socket_errors.h), so protocol code never sees errno.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/atomic_flag.h"

namespace varnel::platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// Closes a descriptor; a no-op for kInvalidSocket.
void closeSocket(SocketHandle fd);

// Owns one socket descriptor; a reset after a reset is harmless.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketHandle fd) : fd_(fd) {}
  UniqueSocket(UniqueSocket&& other) noexcept : fd_(std::exchange(other.fd_, kInvalidSocket)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, kInvalidSocket));
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  SocketHandle get() const { return fd_; }
  bool valid() const { return fd_ != kInvalidSocket; }
  SocketHandle release() { return std::exchange(fd_, kInvalidSocket); }
  void reset(SocketHandle fd = kInvalidSocket) {
    closeSocket(std::exchange(fd_, fd));
  }

 private:
  SocketHandle fd_ = kInvalidSocket;
};

// An IPv4 or IPv6 socket address (the latter with flow information and
// scope id) with its TCP port.
class SocketAddress {
 public:
  SocketAddress() = default;
  static SocketAddress fromSockaddr(const sockaddr* sa, socklen_t length);

  int family() const { return storage_.ss_family; }
  const sockaddr* sockaddrPtr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  std::uint16_t port() const;
  void setPort(std::uint16_t port);
  std::uint32_t scopeId() const;
  // Numeric text without the port: "10.0.0.1", "fe80::1%2".
  std::string addressText() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// Parses an IPv4 dotted quad or an IPv6 literal that may end in "%" and a
// zone (an interface name or number). Brackets are not part of a literal.
std::optional<SocketAddress> parseIpLiteral(std::string_view host, std::uint16_t port);

// The 16 address bytes of an IPv6 literal without zone.
std::optional<std::array<std::uint8_t, 16>> parseIpv6Bytes(std::string_view text);

// A TCP stream socket of the family, close-on-exec.
Result<UniqueSocket> createStreamSocket(int family);

Status setNonBlocking(SocketHandle fd, bool non_blocking);
// Nothing on success, else why it failed (noDelayFailureName).
std::optional<std::string_view> setTcpNoDelay(SocketHandle fd);
// Asks the stack to acknowledge segments at once; best effort.
void requestImmediateAcks(SocketHandle fd);
Status setReceiveTimeout(SocketHandle fd, std::uint32_t ms);
Status setSendTimeout(SocketHandle fd, std::uint32_t ms);

// Options of the data connections.
Status setKeepAlive(SocketHandle fd);
Status setSendBufferSize(SocketHandle fd, int bytes);
Status setReceiveBufferSize(SocketHandle fd, int bytes);
// When an idle connection starts probing, how often, and after how many
// unanswered probes it is given up (seconds, seconds, count).
Status setKeepAliveTiming(SocketHandle fd, int idle_s, int interval_s, int count);
// How long sent data may stay unacknowledged before the connection fails.
Status setUserTimeout(SocketHandle fd, std::uint32_t ms);
// TCP_NOTSENT_LOWAT: the socket takes more only while fewer than bytes of
// what it holds are still unsent, so what waits in it stays short.
Status setNotSentLowWater(SocketHandle fd, int bytes);
// Bytes a TCP socket holds that it has not sent yet (SIOCOUTQNSD).
Result<std::size_t> unsentBytes(SocketHandle fd);
// The least round trip a TCP connection has measured so far, in
// microseconds (0 before its first measurement).
Result<std::uint32_t> leastRoundTripUs(SocketHandle fd);
// SO_MARK: the routing rules see the socket's packets carry the mark (the
// engine's own connections, which keep the host's path). Needs
// CAP_NET_ADMIN (or CAP_NET_RAW); the mark a socket carries now.
Status setSocketMark(SocketHandle fd, std::uint32_t mark);
Result<std::uint32_t> socketMark(SocketHandle fd);

inline constexpr short kPollReadable = 0x001 | 0x002;  // normal and priority data
inline constexpr short kPollWritable = 0x004;          // normal data
inline constexpr short kPollFailed = 0x008 | 0x010 | 0x020;  // error, hang-up, invalid

enum class PollOutcome { ready, timed_out, failed, cancelled };
struct PollResult {
  PollOutcome outcome = PollOutcome::failed;
  short revents = 0;
  EngineError error{};  // set when failed
};

// The moment a wait of the given length ends, on the steady clock at its
// own resolution. The milliseconds left are rounded up, so a wait that runs
// to its deadline never ends short of its setting.
class WaitDeadline {
 public:
  static WaitDeadline after(std::uint32_t ms) {
    return WaitDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  }
  // 0 once the deadline has come.
  std::uint32_t leftMs() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0u : static_cast<std::uint32_t>(left);
  }

 private:
  explicit WaitDeadline(std::chrono::steady_clock::time_point at) : at_(at) {}
  std::chrono::steady_clock::time_point at_;
};

// The argument of one poll call for a wait with remaining_ms left: never
// negative (poll would wait without end) and at most INT_MAX.
int pollTimeoutArgument(std::int64_t remaining_ms);
// Waits at most timeout_ms for the events; an interrupted wait resumes with
// the time that is left.
PollResult pollSocket(SocketHandle fd, short events, std::uint32_t timeout_ms);
// The same wait, which also ends (cancelled) once `stop` is raised: it runs
// in slices of at most 100 ms and looks at the flag before each. A null
// flag makes it pollSocket.
PollResult pollSocketUnlessStopped(SocketHandle fd, short events, std::uint32_t timeout_ms, const AtomicFlag* stop);

// One descriptor of a multi-descriptor wait.
struct PollEntry {
  SocketHandle fd = kInvalidSocket;
  short events = 0;
  short revents = 0;
};
// Waits at most timeout_ms (0: not at all) for any of the entries and fills
// their revents; the number of entries with events, 0 on time-out. An
// interrupted wait counts as a time-out, so the caller's loop goes on.
Result<int> pollSockets(std::span<PollEntry> entries, int timeout_ms);

// Starts a connect on a non-blocking socket: success when it completed at
// once or is under way (the caller then waits for writability), else the
// mapped connect error.
Status startConnect(SocketHandle fd, const SocketAddress& address);
// The pending error of a socket (SO_ERROR), 0 when none; -1 when it cannot
// be read.
int pendingSocketError(SocketHandle fd);

// One send that never raises SIGPIPE: the bytes taken, or the mapped error
// (WouldBlock when nothing can be taken now).
Result<std::size_t> sendSome(SocketHandle fd, std::span<const std::uint8_t> bytes);
// Sends every byte, retrying short sends; a send time-out fails with
// ConnectionTimedOut.
Status sendAll(SocketHandle fd, std::span<const std::uint8_t> bytes);
// One receive: 0 means the peer closed; WouldBlock when nothing is there
// on a non-blocking socket or a receive time-out ran out.
Result<std::size_t> receiveSome(SocketHandle fd, std::span<std::uint8_t> buffer, bool peek = false);

// IPv4 datagram sockets of the UDP fast path.
Result<UniqueSocket> createDatagramSocketV4();
Status setReuseAddress(SocketHandle fd);
// Binds to 0.0.0.0 and the port (0: an ephemeral one).
Status bindAnyV4(SocketHandle fd, std::uint16_t port);
Result<std::uint16_t> boundPort(SocketHandle fd);
// The IPv4 address a connected socket's peer has (first dotted part most
// significant); NotSupported for a peer of another family.
Result<std::uint32_t> peerIpv4(SocketHandle fd);
Result<std::size_t> sendTo(SocketHandle fd, std::span<const std::uint8_t> bytes, const SocketAddress& to);
struct Datagram {
  std::size_t length = 0;
  SocketAddress from;
};
Result<Datagram> receiveFrom(SocketHandle fd, std::span<std::uint8_t> buffer);

// Batches of datagrams in one system call each (at most 64 a call).
// sendToMany: how many of the datagrams the system took, all to `to`;
// WouldBlock or another error when it took none.
Result<std::size_t> sendToMany(SocketHandle fd, std::span<const std::span<const std::uint8_t>> datagrams,
                               const SocketAddress& to);
// sendToManySegmented: the same datagrams, where the system offers UDP
// segmentation offload sent as runs of equal-sized consecutive ones (the
// last of a run may be shorter), each run one pass through the network
// stack; the datagrams on the wire are the same. `segmentation` says
// whether to try it; the call clears it, and sends each datagram on its
// own, when the system refuses it.
Result<std::size_t> sendToManySegmented(SocketHandle fd, std::span<const std::span<const std::uint8_t>> datagrams,
                                        const SocketAddress& to, bool& segmentation);
struct DatagramSlot {
  std::span<std::uint8_t> buffer;  // filled by the receive
  std::size_t length = 0;          // bytes of the datagram (more than the buffer: truncated)
  SocketAddress from;
  // Not 0: the slot holds datagrams of this size back to back, coalesced by
  // the system (the last may be shorter); only on a socket that asked for it.
  std::size_t segment = 0;
};
// Fills slots in order with the datagrams that wait; how many, WouldBlock
// when none waits.
Result<std::size_t> receiveMany(SocketHandle fd, std::span<DatagramSlot> slots);
// Asks the system to hand over consecutive datagrams of one sender in one
// slot (UDP receive offload); false where it has none. A socket that asked
// must be read into slots of kLargestCoalescedReceive bytes, or coalesced
// datagrams are cut off.
bool enableReceiveCoalescing(SocketHandle fd);
inline constexpr std::size_t kLargestCoalescedReceive = 65536;
// The datagrams a slot holds: one, or the ones the system coalesced. Calls
// take(datagram) for each in order; a slot that was cut off gives none.
template <typename Take>
void forEachDatagram(const DatagramSlot& slot, Take&& take) {
  if (slot.length > slot.buffer.size()) return;
  const std::span<const std::uint8_t> all = std::span<const std::uint8_t>(slot.buffer).first(slot.length);
  if (slot.segment == 0 || slot.segment >= all.size()) {
    take(all);
    return;
  }
  for (std::size_t at = 0; at < all.size(); at += slot.segment) {
    take(all.subspan(at, std::min(slot.segment, all.size() - at)));
  }
}

}  // namespace varnel::platform

#endif

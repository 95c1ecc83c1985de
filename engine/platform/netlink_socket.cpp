/*
 * Carries a request to the kernel and gathers its answer. Each exchange opens its own route
 * netlink socket, sends the message once its length is filled in, and reads kernel datagrams
 * within a per-read wait and an overall limit. Every message carrying the request's sequence
 * number goes to the taker until an error or done message ends the answer; a request that is not a
 * dump also ends after the first message taken. `request` gives back the kernel's errno, and
 * `dump` asks again while the kernel marks the answer as interrupted.
 */
#include "platform/netlink_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>

namespace varnel::netlink {
namespace {

// The wait for each single datagram, passed to Socket::receive.
constexpr int kAnswerWaitMs = 1000;
// The limit for the whole answer. It is checked only before each read, so a read begun just before
// it may still wait its full second.
constexpr std::chrono::milliseconds kAnswerLimit{2000};
// A dump of what this code asks for is a few messages; a kernel that
// ignores the filter may send a whole table, which is read to its end up
// to this many datagrams.
constexpr int kMostAnswerReads = 4096;
// A datagram larger than this makes receive fail with MessageTooBig rather than be cut short.
constexpr std::size_t kAnswerBuffer = 65536;
// Every request uses the same number. Each exchange has a socket of its own, so the number only
// separates the answer from other messages that socket receives.
constexpr std::uint32_t kRequestSequence = 1;
// Interruptions and datagrams of other senders skipped while waiting for
// the kernel's, at most.
constexpr int kMostForeignDatagrams = 64;
// A dump the kernel marks as interrupted is asked this often at most.
constexpr int kDumpTries = 3;

struct Answer {
  int error = 0;
  // The kernel marked the dump as inconsistent: the tables changed under it.
  bool interrupted = false;
};

// Ends on the first of: an error or done message, a taker error, the first message of a request
// that is not a dump, a malformed datagram, the time limit, or the read limit.
Result<Answer> exchange(Message& message, const MessageTaker& take) {
  const bool dump = message.isDump();
  Result<Socket> socket = Socket::open();
  if (!socket) return socket.error();
  if (dump) {
    // The kernel then honours the dump's filters (one table, one
    // interface) instead of sending everything.
    int one = 1;
    (void)::setsockopt(socket->descriptor(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  }
  if (!socket->send(message.finished())) return EngineError::WriteFailed;

  std::vector<std::uint64_t> words;  // aligned for the headers
  try {
    words.resize(kAnswerBuffer / sizeof(std::uint64_t));
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(words.data()), kAnswerBuffer);
  const auto give_up = std::chrono::steady_clock::now() + kAnswerLimit;
  Answer answer;
  for (int reads = 0; reads < kMostAnswerReads; ++reads) {
    if (std::chrono::steady_clock::now() >= give_up) return EngineError::Timeout;
    Result<std::size_t> received = socket->receive(buffer, kAnswerWaitMs);
    if (!received) return received.error();
    std::optional<Result<Answer>> ended;
    const bool whole = forEachMessage(buffer.first(*received), [&](const nlmsghdr& header,
                                                                    std::span<const std::uint8_t> payload) {
      // Once the answer has ended, the rest of the datagram is skipped.
      if (ended || header.nlmsg_seq != kRequestSequence) return;
      if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) answer.interrupted = true;
      if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) {
        int code = 0;
        // A done message may carry no code, which counts as 0. An error message carries a negative
        // errno: -17 becomes 17, and 0 is a plain acknowledgement.
        if (payload.size() >= sizeof code) {
          std::memcpy(&code, payload.data(), sizeof code);
        } else if (header.nlmsg_type == NLMSG_ERROR) {
          ended = Result<Answer>(EngineError::ProtocolError);
          return;
        }
        answer.error = code < 0 ? -code : 0;
        ended = answer;
        return;
      }
      if (Status taken = take(header.nlmsg_type, payload); !taken) {
        ended = Result<Answer>(taken.error());
        return;
      }
      // A request that is not a dump expects a single answer message.
      if (!dump) ended = answer;
    });
    if (ended) return *ended;
    // Reached only when nothing ended the answer, so a malformed tail after an ending message is
    // ignored.
    if (!whole) return EngineError::ProtocolError;
  }
  return EngineError::ProtocolError;
}

}  // namespace

// The socket is bound only when groups are asked for; otherwise the kernel assigns its port on the
// first send.
Result<Socket> Socket::open(std::uint32_t groups, bool non_blocking) {
  platform::UniqueSocket socket(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!socket.valid()) return EngineError::ProtocolNotAvailable;
  if (groups != 0) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return EngineError::ProtocolNotAvailable;
    }
  }
  return Socket(std::move(socket));
}

bool Socket::send(std::span<const std::uint8_t> message) const {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  // A send interrupted by a signal is retried. A partial send counts as a failure.
  do {
    sent = ::sendto(socket_.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

Result<std::size_t> Socket::receive(std::span<std::uint8_t> buffer, int wait_ms) const {
  // EINTR retries and datagrams from other senders both use up these tries.
  for (int tries = 0; tries < kMostForeignDatagrams; ++tries) {
    if (wait_ms > 0) {
      pollfd ready{socket_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, wait_ms);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return EngineError::PollFailed;
      if (polled == 0) return EngineError::Timeout;
    }
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length, so an oversize datagram is
    // caught below. MSG_DONTWAIT keeps a socket without a wait from blocking.
    const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ms > 0) continue;  // taken by no one else: the poll said so
      return EngineError::WouldBlock;
    }
    if (n < 0 && errno == ENOBUFS) return EngineError::OutOfBuffers;
    if (n < 0) return EngineError::ReadFailed;
    if (static_cast<std::size_t>(n) > buffer.size()) return EngineError::MessageTooBig;
    // A sender port of 0 is the kernel.
    if (from.nl_pid != 0) continue;  // only the kernel answers
    return static_cast<std::size_t>(n);
  }
  return wait_ms > 0 ? EngineError::Timeout : EngineError::WouldBlock;
}

Message::Message(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t header_size) {
  // NLMSG_LENGTH adds the 16-byte netlink header: an 8-byte fixed header gives 24 bytes.
  bytes_.resize(NLMSG_LENGTH(header_size));
  nlmsghdr head{};
  head.nlmsg_type = type;
  head.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  head.nlmsg_seq = kRequestSequence;
  std::memcpy(bytes_.data(), &head, sizeof head);
  std::memcpy(bytes_.data() + NLMSG_HDRLEN, header, header_size);
  // Pads to 4 bytes so the first attribute starts aligned. resize fills the padding with zeros.
  bytes_.resize(NLMSG_ALIGN(bytes_.size()));
}

void Message::addU32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  addBytes(type, bytes);
}

void Message::addBytes(std::uint16_t type, std::span<const std::uint8_t> value) {
  const std::size_t at = bytes_.size();
  // RTA_SPACE rounds up to 4: a 6-byte value takes a length of 10 but 12 bytes of room.
  bytes_.resize(at + RTA_SPACE(value.size()));
  rtattr attribute{};
  attribute.rta_type = type;
  attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
  std::memcpy(bytes_.data() + at, &attribute, sizeof attribute);
  std::memcpy(bytes_.data() + at + RTA_LENGTH(0), value.data(), value.size());
}

bool Message::isDump() const {
  nlmsghdr head;
  std::memcpy(&head, bytes_.data(), sizeof head);
  // NLM_F_DUMP is two flag bits, and both must be set.
  return (head.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
}

std::span<const std::uint8_t> Message::finished() {
  const auto length = static_cast<std::uint32_t>(bytes_.size());
  // Written at the end because attributes change the size after construction.
  std::memcpy(bytes_.data(), &length, sizeof length);  // nlmsg_len comes first
  return bytes_;
}

Result<int> request(Message& message, const MessageTaker& take) {
  Result<Answer> answer = exchange(message, take);
  if (!answer) return answer.error();
  return answer->error;
}

Result<int> dump(Message& message, const MessageTaker& take, const std::function<void()>& restart) {
  for (int tries = 0; tries < kDumpTries; ++tries) {
    // Called before every try, the first one included, so the taker always starts from an empty
    // state.
    restart();
    Result<Answer> answer = exchange(message, take);
    if (!answer) return answer.error();
    if (!answer->interrupted) return answer->error;
  }
  // Three interrupted answers in a row end as Timeout.
  return EngineError::Timeout;
}

}  // namespace varnel::netlink

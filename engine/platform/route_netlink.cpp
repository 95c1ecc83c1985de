#include "platform/route_netlink.h"

#include <net/if.h>
// After <net/if.h>, which it then leaves its definitions to.
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "platform/socket_posix.h"

namespace varnel {
namespace {

constexpr int kAnswerWaitMs = 1000;
// A dump of what this code asks for is a few messages; a kernel that
// ignores the filter may send a whole table, which is read to its end up
// to this many datagrams.
constexpr int kMostAnswerReads = 4096;
constexpr std::size_t kAnswerBuffer = 65536;
constexpr std::uint32_t kRequestSequence = 1;
// Interruptions and datagrams of other senders skipped while waiting for
// the kernel's, at most.
constexpr int kMostForeignDatagrams = 64;
// Notifications read in one drain; the rest wait for the next.
constexpr int kMostWatchReads = 64;
constexpr int kWatchReceiveBuffer = 1 << 20;

std::uint32_t ipv4At(const void* data) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, data, sizeof bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::uint32_t u32At(const void* data) {
  std::uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Calls fn(type, payload) for each attribute of the bytes after a fixed
// header of `header` bytes (already aligned by the caller's NLMSG_ALIGN).
template <typename Fn>
void forEachAttribute(std::span<const std::uint8_t> payload, std::size_t header, Fn&& fn) {
  if (payload.size() < NLMSG_ALIGN(header)) return;
  std::span<const std::uint8_t> rest = payload.subspan(NLMSG_ALIGN(header));
  while (rest.size() >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, rest.data(), sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > rest.size()) return;
    fn(attribute.rta_type, rest.subspan(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    std::size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= rest.size()) return;
    rest = rest.subspan(step);
  }
}

// A request message: the netlink header, a fixed header and attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t header_size) {
    bytes_.resize(NLMSG_LENGTH(header_size));
    nlmsghdr head{};
    head.nlmsg_type = type;
    head.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    head.nlmsg_seq = kRequestSequence;
    std::memcpy(bytes_.data(), &head, sizeof head);
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, header, header_size);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }
  void addU32(std::uint16_t type, std::uint32_t value) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + RTA_SPACE(sizeof value));
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = RTA_LENGTH(sizeof value);
    std::memcpy(bytes_.data() + at, &attribute, sizeof attribute);
    std::memcpy(bytes_.data() + at + RTA_LENGTH(0), &value, sizeof value);
  }
  std::span<const std::uint8_t> finished() {
    auto length = static_cast<std::uint32_t>(bytes_.size());
    std::memcpy(bytes_.data(), &length, sizeof length);  // nlmsg_len comes first
    return bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

namespace netlink {

bool sendToKernel(int fd, const void* message, std::size_t size) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

Result<std::size_t> receiveFromKernel(int fd, void* buffer, std::size_t size, int wait_ms) {
  for (int tries = 0; tries < kMostForeignDatagrams; ++tries) {
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return EngineError::PollFailed;
    if (polled == 0) return EngineError::Timeout;
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EngineError::ReadFailed;
    if (static_cast<std::size_t>(n) > size) return EngineError::MessageTooBig;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    return static_cast<std::size_t>(n);
  }
  return EngineError::Timeout;
}

Result<int> request(std::span<const std::uint8_t> message, const MessageTaker& take) {
  if (message.size() < sizeof(nlmsghdr)) return EngineError::InvalidArgument;
  nlmsghdr head;
  std::memcpy(&head, message.data(), sizeof head);
  const bool dump = (head.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  platform::UniqueSocket socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return EngineError::ProtocolNotAvailable;
  if (dump) {
    // The kernel then honours the dump's filters (one table, one
    // interface) instead of sending everything.
    int one = 1;
    (void)::setsockopt(socket.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  }
  if (!sendToKernel(socket.get(), message.data(), message.size())) return EngineError::WriteFailed;

  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(kAnswerBuffer);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  for (int reads = 0; reads < kMostAnswerReads; ++reads) {
    Result<std::size_t> received = receiveFromKernel(socket.get(), buffer.data(), buffer.size(), kAnswerWaitMs);
    if (!received) return received.error();
    std::span<const std::uint8_t> left(buffer.data(), *received);
    while (left.size() >= sizeof(nlmsghdr)) {
      nlmsghdr answer;
      std::memcpy(&answer, left.data(), sizeof answer);
      if (answer.nlmsg_len < sizeof(nlmsghdr) || answer.nlmsg_len > left.size()) return EngineError::ProtocolError;
      std::span<const std::uint8_t> payload = left.subspan(NLMSG_HDRLEN, answer.nlmsg_len - NLMSG_HDRLEN);
      std::size_t step = NLMSG_ALIGN(answer.nlmsg_len);
      left = step >= left.size() ? std::span<const std::uint8_t>() : left.subspan(step);
      if (answer.nlmsg_seq != kRequestSequence) continue;
      if (answer.nlmsg_type == NLMSG_ERROR) {
        if (payload.size() < sizeof(int)) return EngineError::ProtocolError;
        int code = 0;
        std::memcpy(&code, payload.data(), sizeof code);
        return -code;
      }
      if (answer.nlmsg_type == NLMSG_DONE) {
        int code = 0;
        if (payload.size() >= sizeof(int)) std::memcpy(&code, payload.data(), sizeof code);
        return code < 0 ? -code : 0;
      }
      take(answer.nlmsg_type, payload);
      if (!dump) return 0;
    }
  }
  return EngineError::ProtocolError;
}

}  // namespace netlink

namespace {

// A dump that answers with messages of type `wanted`, each a fixed
// header `Head` and attributes: `read(head, payload)` makes an entry of
// one (or nothing of one it has no use for). The kernel's "no such table"
// and "no such family" answers are an empty dump.
template <typename Entry, typename Head, typename Read>
Result<std::vector<Entry>> collect(Message& message, std::uint16_t wanted, Read&& read) {
  std::vector<Entry> entries;
  bool out_of_memory = false;
  Result<int> answered =
      netlink::request(message.finished(), [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
        if (type != wanted || payload.size() < sizeof(Head)) return;
        Head head;
        std::memcpy(&head, payload.data(), sizeof head);
        std::optional<Entry> entry = read(head, payload);
        if (!entry) return;
        try {
          entries.push_back(*entry);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
      });
  if (!answered) return answered.error();
  if (*answered == ENOENT || *answered == EAFNOSUPPORT) return entries;
  if (*answered != 0) return EngineError::Unexpected;
  if (out_of_memory) return EngineError::OutOfMemory;
  return entries;
}

}  // namespace

Result<std::vector<PolicyRule>> dumpRules(int family) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(family);
  Message message(RTM_GETRULE, NLM_F_DUMP, &header, sizeof header);
  return collect<PolicyRule, fib_rule_hdr>(
      message, RTM_NEWRULE,
      [&](const fib_rule_hdr& got, std::span<const std::uint8_t> payload) -> std::optional<PolicyRule> {
        if (got.family != family) return std::nullopt;
        PolicyRule rule;
        rule.family = got.family;
        rule.table = got.table;
        rule.action = got.action;
        rule.inverted = (got.flags & FIB_RULE_INVERT) != 0;
        rule.narrowed = got.dst_len != 0 || got.src_len != 0 || got.tos != 0;
        forEachAttribute(payload, sizeof(fib_rule_hdr), [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
          switch (kind) {
            case FRA_PRIORITY:
              if (data.size() == 4) rule.priority = u32At(data.data());
              break;
            case FRA_TABLE:
              if (data.size() == 4) rule.table = u32At(data.data());
              break;
            case FRA_FWMARK:
              if (data.size() == 4) rule.fwmark = u32At(data.data());
              break;
            case FRA_FWMASK:
              if (data.size() == 4) rule.fwmask = u32At(data.data());
              break;
            case FRA_SUPPRESS_PREFIXLEN:
              if (data.size() == 4 && u32At(data.data()) != 0xFFFFFFFFu) {
                rule.suppress_prefixlength = u32At(data.data());
              }
              break;
            case FRA_PROTOCOL:
              if (data.size() == 1) rule.protocol = data[0];
              break;
            case FRA_IIFNAME:
            case FRA_OIFNAME:
            case FRA_SRC:
            case FRA_DST:
            case FRA_UID_RANGE:
            case FRA_IP_PROTO:
            case FRA_SPORT_RANGE:
            case FRA_DPORT_RANGE:
            case FRA_L3MDEV:
            case FRA_TUN_ID:
              rule.narrowed = true;
              break;
            default:
              break;
          }
        });
        return rule;
      });
}

Result<std::vector<TableRoute>> dumpTableRoutes(int family, std::uint32_t table) {
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(family);
  header.rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  Message message(RTM_GETROUTE, NLM_F_DUMP, &header, sizeof header);
  message.addU32(RTA_TABLE, table);
  return collect<TableRoute, rtmsg>(
      message, RTM_NEWROUTE,
      [&](const rtmsg& got, std::span<const std::uint8_t> payload) -> std::optional<TableRoute> {
        if (got.rtm_family != family || (got.rtm_flags & RTM_F_CLONED) != 0) return std::nullopt;
        TableRoute route;
        route.family = got.rtm_family;
        route.table = got.rtm_table;
        route.type = got.rtm_type;
        route.protocol = got.rtm_protocol;
        route.prefix_length = got.rtm_dst_len;
        const std::size_t address_size = family == AF_INET ? 4 : 16;
        forEachAttribute(payload, sizeof(rtmsg), [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
          if (kind == RTA_TABLE && data.size() == 4) {
            route.table = u32At(data.data());
          } else if (kind == RTA_DST && data.size() == address_size) {
            std::memcpy(route.destination.data(), data.data(), address_size);
          } else if (kind == RTA_OIF && data.size() == 4) {
            route.interface_index = u32At(data.data());
          } else if (kind == RTA_GATEWAY && data.size() == 4 && family == AF_INET) {
            route.gateway = ipv4At(data.data());
          }
        });
        if (route.table != table) return std::nullopt;  // a kernel that sent more than asked for
        return route;
      });
}

LinkState linkState(std::uint32_t interface_index) {
  platform::UniqueSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Asked by name, the flags belong to the index only while the name still
  // leads to it: a rename in between is asked about again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    char name[IF_NAMESIZE] = {};
    if (interface_index == 0 || ::if_indextoname(interface_index, name) == nullptr) return LinkState{};
    struct ifreq request {};
    std::memcpy(request.ifr_name, name, ::strnlen(name, sizeof name));
    bool asked = socket.valid() && ::ioctl(socket.get(), SIOCGIFFLAGS, &request) == 0;
    if (::if_nametoindex(name) != interface_index) continue;
    // Flags that cannot be read leave the interface counted as up.
    return LinkState{true, !asked || (request.ifr_flags & IFF_UP) != 0};
  }
  return LinkState{true, true};
}

void RouteWatch::close() { socket_.reset(); }

Result<RouteWatch> RouteWatch::open() {
  platform::UniqueSocket socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket.valid()) return EngineError::ProtocolNotAvailable;
  const int fd = socket.get();
  int size = kWatchReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return EngineError::ProtocolNotAvailable;
  // The IPv4 settings of the interfaces too: a reverse-path filter made
  // strict changes what the host takes in from the session's peers.
  for (int group : {RTNLGRP_IPV6_RULE, RTNLGRP_IPV4_NETCONF}) {
    (void)::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  }
  return RouteWatch(std::move(socket));
}

RouteWatch::Changes RouteWatch::drain() {
  Changes changes;
  if (!socket_.valid()) return changes;
  alignas(nlmsghdr) std::uint8_t buffer[16384];
  for (int reads = 0; reads < kMostWatchReads; ++reads) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      changes.lost = true;
      continue;
    }
    if (n <= 0) break;
    if (from.nl_pid != 0) continue;
    std::span<const std::uint8_t> left(buffer, static_cast<std::size_t>(n));
    while (left.size() >= sizeof(nlmsghdr)) {
      nlmsghdr message;
      std::memcpy(&message, left.data(), sizeof message);
      if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > left.size()) break;
      switch (message.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
          changes.links = true;
          break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
          changes.addresses = true;
          break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changes.routes = true;
          break;
        case RTM_NEWRULE:
        case RTM_DELRULE:
          changes.rules = true;
          break;
        case RTM_NEWNETCONF:
        case RTM_DELNETCONF:
          changes.settings = true;
          break;
        default:
          break;
      }
      std::size_t step = NLMSG_ALIGN(message.nlmsg_len);
      if (step >= left.size()) break;
      left = left.subspan(step);
    }
  }
  return changes;
}

}  // namespace varnel

#include "platform/route_lookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnel {
namespace {

constexpr int kAnswerWaitMs = 1000;
// Reads before the answer that count; a fresh socket gets only the answer.
constexpr int kMostReads = 8;
constexpr std::uint32_t kRequestSequence = 1;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  char attributes[RTA_SPACE(4)];
};

RouteRequest requestFor(std::uint32_t address, std::uint32_t flags) {
  RouteRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kRequestSequence;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  request.route.rtm_flags = flags;
  auto* destination = reinterpret_cast<rtattr*>(request.attributes);
  destination->rta_type = RTA_DST;
  destination->rta_len = RTA_LENGTH(4);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                 static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  std::memcpy(RTA_DATA(destination), bytes, sizeof bytes);
  return request;
}

std::uint32_t addressAt(const void* data) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, data, sizeof bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// The fields of one RTM_NEWROUTE answer this code reads.
struct RouteAnswer {
  rtmsg route{};
  bool has_gateway = false;
  std::uint32_t gateway = 0;
  bool gateway_of_other_family = false;
  int interface_index = 0;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
  bool has_destination = false;
  std::uint32_t destination = 0;
};

// The answer of one RTM_NEWROUTE message whose length the caller checked.
Result<RouteAnswer> answerOf(const nlmsghdr* message) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return EngineError::ProtocolError;
  RouteAnswer answer;
  std::memcpy(&answer.route, NLMSG_DATA(message), sizeof answer.route);
  if (answer.route.rtm_family != AF_INET) return EngineError::ProtocolError;
  answer.table = answer.route.rtm_table;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == RTA_GATEWAY && size == 4) {
      answer.has_gateway = true;
      answer.gateway = addressAt(RTA_DATA(attribute));
    } else if (attribute->rta_type == RTA_OIF && size == sizeof(int)) {
      std::memcpy(&answer.interface_index, RTA_DATA(attribute), sizeof answer.interface_index);
    } else if (attribute->rta_type == RTA_VIA) {
      answer.gateway_of_other_family = true;
    } else if (attribute->rta_type == RTA_TABLE && size == 4) {
      std::memcpy(&answer.table, RTA_DATA(attribute), sizeof answer.table);
    } else if (attribute->rta_type == RTA_PRIORITY && size == 4) {
      std::memcpy(&answer.priority, RTA_DATA(attribute), sizeof answer.priority);
    } else if (attribute->rta_type == RTA_DST && size == 4) {
      answer.has_destination = true;
      answer.destination = addressAt(RTA_DATA(attribute));
    }
  }
  return answer;
}

// The path of an ordinary route-get answer.
Result<RoutePath> pathOf(const RouteAnswer& answer) {
  if (answer.gateway_of_other_family) return EngineError::NotSupported;
  RoutePath path;
  if (answer.route.rtm_type == RTN_LOCAL) {
    path.kind = RoutePath::Kind::local;
  } else if (answer.route.rtm_type == RTN_UNICAST) {
    path.kind = answer.has_gateway ? RoutePath::Kind::via_gateway : RoutePath::Kind::on_link;
    path.gateway = answer.has_gateway ? answer.gateway : 0;
  } else {
    return EngineError::NetworkUnreachable;
  }
  char name[IF_NAMESIZE] = {};
  if (answer.interface_index <= 0 || ::if_indextoname(static_cast<unsigned>(answer.interface_index), name) == nullptr) {
    if (path.kind != RoutePath::Kind::local) return EngineError::NoDevice;
  } else {
    path.interface_name.assign(name, ::strnlen(name, sizeof name));
  }
  return path;
}

// Whether the routing-table entry of a fib-match answer is a host route to
// address in the main table with no metric. A kernel that does not know
// the request answers with the route of an ordinary lookup, marked as the
// cache's: that says nothing about the table.
bool isHostRouteTo(const RouteAnswer& entry, std::uint32_t address) {
  return (entry.route.rtm_flags & RTM_F_CLONED) == 0 && entry.route.rtm_type == RTN_UNICAST &&
         entry.route.rtm_dst_len == 32 && entry.has_destination && entry.destination == address &&
         entry.table == RT_TABLE_MAIN && entry.priority == 0;
}

// One RTM_GETROUTE for address with the request flags, and the kernel's
// answer.
Result<RouteAnswer> askKernel(std::uint32_t address, std::uint32_t flags) {
  Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.get() < 0) return EngineError::ProtocolNotAvailable;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  RouteRequest request = requestFor(address, flags);
  ssize_t sent;
  do {
    sent = ::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.header.nlmsg_len)) return EngineError::WriteFailed;

  alignas(nlmsghdr) char answer[8192];
  for (int reads = 0; reads < kMostReads; ++reads) {
    pollfd ready{socket.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, kAnswerWaitMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return EngineError::PollFailed;
    if (polled == 0) return EngineError::Timeout;
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(socket.get(), answer, sizeof answer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EngineError::ReadFailed;
    if (static_cast<std::size_t>(n) > sizeof answer) return EngineError::MessageTooBig;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int left = static_cast<int>(n);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != kRequestSequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EngineError::ProtocolError;
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        int code = -failure->error;
        if (code == ENETUNREACH || code == EHOSTUNREACH || code == EACCES || code == EINVAL) {
          return EngineError::NetworkUnreachable;
        }
        return EngineError::Unexpected;
      }
      if (message->nlmsg_type == RTM_NEWROUTE) return answerOf(message);
    }
  }
  return EngineError::ProtocolError;
}

class NetlinkRouteLookup final : public RouteLookup {
 public:
  Result<RoutePath> pathTo(std::uint32_t address) override {
    Result<RouteAnswer> answer = askKernel(address, 0);
    if (!answer) return answer.error();
    Result<RoutePath> path = pathOf(*answer);
    if (!path || path->kind == RoutePath::Kind::local) return path;
    Result<RouteAnswer> entry = askKernel(address, RTM_F_FIB_MATCH);
    path->host_route = entry && isHostRouteTo(*entry, address);
    return path;
  }
};

}  // namespace

RouteLookup& systemRouteLookup() {
  static NetlinkRouteLookup lookup;
  return lookup;
}

}  // namespace varnel

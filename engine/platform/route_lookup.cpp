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

RouteRequest requestFor(std::uint32_t address) {
  RouteRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kRequestSequence;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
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

// The route of one RTM_NEWROUTE answer whose length the caller checked.
Result<RoutePath> pathOf(const nlmsghdr* message) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return EngineError::ProtocolError;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  if (route->rtm_family != AF_INET) return EngineError::ProtocolError;
  bool has_gateway = false;
  std::uint32_t gateway = 0;
  int interface_index = 0;
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == RTA_GATEWAY && size == 4) {
      has_gateway = true;
      gateway = addressAt(RTA_DATA(attribute));
    } else if (attribute->rta_type == RTA_OIF && size == sizeof(int)) {
      std::memcpy(&interface_index, RTA_DATA(attribute), sizeof interface_index);
    } else if (attribute->rta_type == RTA_VIA) {
      return EngineError::NotSupported;  // a gateway of another family
    }
  }
  RoutePath path;
  if (route->rtm_type == RTN_LOCAL) {
    path.kind = RoutePath::Kind::local;
  } else if (route->rtm_type == RTN_UNICAST) {
    path.kind = has_gateway ? RoutePath::Kind::via_gateway : RoutePath::Kind::on_link;
    path.gateway = has_gateway ? gateway : 0;
  } else {
    return EngineError::NetworkUnreachable;
  }
  char name[IF_NAMESIZE] = {};
  if (interface_index <= 0 || ::if_indextoname(static_cast<unsigned>(interface_index), name) == nullptr) {
    if (path.kind != RoutePath::Kind::local) return EngineError::NoDevice;
  } else {
    path.interface_name.assign(name, ::strnlen(name, sizeof name));
  }
  return path;
}

class NetlinkRouteLookup final : public RouteLookup {
 public:
  Result<RoutePath> pathTo(std::uint32_t address) override {
    Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) return EngineError::ProtocolNotAvailable;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    RouteRequest request = requestFor(address);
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
        if (message->nlmsg_type == RTM_NEWROUTE) return pathOf(message);
      }
    }
    return EngineError::ProtocolError;
  }
};

}  // namespace

RouteLookup& systemRouteLookup() {
  static NetlinkRouteLookup lookup;
  return lookup;
}

}  // namespace varnel

#include "platform/route_lookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "platform/route_netlink.h"

namespace varnel {
namespace {

struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  char attributes[RTA_SPACE(16)];
};

// An address of either family in network order: 4 or 16 bytes.
struct Destination {
  int family = AF_INET;
  std::span<const std::uint8_t> bytes;
};

RouteRequest requestFor(const Destination& to, std::uint32_t flags) {
  RouteRequest request{};
  const auto size = static_cast<unsigned>(to.bytes.size());
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(size);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(to.family);
  request.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
  request.route.rtm_flags = flags;
  auto* destination = reinterpret_cast<rtattr*>(request.attributes);
  destination->rta_type = RTA_DST;
  destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(destination), to.bytes.data(), size);
  return request;
}

// The fields of one RTM_NEWROUTE answer this code reads.
struct RouteAnswer {
  rtmsg route{};
  std::uint32_t interface_index = 0;
  std::uint32_t table = 0;
};

// One RTM_GETROUTE for the destination with the request flags, and the
// kernel's answer.
Result<RouteAnswer> askKernel(const Destination& to, std::uint32_t flags) {
  RouteRequest request = requestFor(to, flags);
  std::optional<RouteAnswer> answer;
  bool malformed = false;
  Result<int> asked = netlink::request(
      std::span(reinterpret_cast<const std::uint8_t*>(&request), request.header.nlmsg_len),
      [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
        if (type != RTM_NEWROUTE) return;
        if (payload.size() < sizeof(rtmsg)) {
          malformed = true;
          return;
        }
        RouteAnswer got;
        std::memcpy(&got.route, payload.data(), sizeof got.route);
        if (got.route.rtm_family != to.family) {
          malformed = true;
          return;
        }
        got.table = got.route.rtm_table;
        std::span<const std::uint8_t> rest = payload.subspan(NLMSG_ALIGN(sizeof(rtmsg)));
        while (rest.size() >= sizeof(rtattr)) {
          rtattr attribute;
          std::memcpy(&attribute, rest.data(), sizeof attribute);
          if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > rest.size()) break;
          std::span<const std::uint8_t> data = rest.subspan(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
          if (attribute.rta_type == RTA_OIF && data.size() == 4) {
            std::memcpy(&got.interface_index, data.data(), 4);
          } else if (attribute.rta_type == RTA_TABLE && data.size() == 4) {
            std::memcpy(&got.table, data.data(), 4);
          }
          std::size_t step = RTA_ALIGN(attribute.rta_len);
          if (step >= rest.size()) break;
          rest = rest.subspan(step);
        }
        answer = got;
      });
  if (!asked) return asked.error();
  int code = *asked;
  if (code == ENETUNREACH || code == EHOSTUNREACH || code == EACCES || code == EINVAL) {
    return EngineError::NetworkUnreachable;
  }
  if (code != 0) return EngineError::Unexpected;
  if (malformed || !answer) return EngineError::ProtocolError;
  return *answer;
}

class NetlinkRouteLookup final : public RouteLookup {
 public:
  Result<RouteChoice> choiceFor(std::uint32_t address) override {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                   static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    return choiceOf(Destination{AF_INET, bytes});
  }
  Result<RouteChoice> choiceForIpv6(const std::array<std::uint8_t, 16>& address) override {
    return choiceOf(Destination{AF_INET6, address});
  }

 private:
  static Result<RouteChoice> choiceOf(const Destination& to) {
    // The table asked for too: without it the kernel names the main table
    // whichever decided.
    Result<RouteAnswer> answer = askKernel(to, RTM_F_LOOKUP_TABLE);
    if (!answer) return answer.error();
    RouteChoice choice;
    choice.table = answer->table;
    choice.interface_index = answer->interface_index;
    if (answer->route.rtm_type == RTN_LOCAL) {
      choice.kind = RouteChoice::Kind::local;
      return choice;
    }
    if (answer->route.rtm_type != RTN_UNICAST) return EngineError::NetworkUnreachable;
    // The entry behind the choice: its prefix length. A kernel that does
    // not know the request answers with the cache's route, which says
    // nothing about the table.
    Result<RouteAnswer> entry = askKernel(to, RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE);
    if (entry && (entry->route.rtm_flags & RTM_F_CLONED) == 0) {
      choice.prefix_length = entry->route.rtm_dst_len;
      choice.table = entry->table;
    }
    return choice;
  }
};

}  // namespace

RouteLookup& systemRouteLookup() {
  static NetlinkRouteLookup lookup;
  return lookup;
}

}  // namespace varnel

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
  char attributes[RTA_SPACE(4)];
};

RouteRequest requestFor(std::uint32_t address, std::uint32_t flags) {
  RouteRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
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

// The fields of one RTM_NEWROUTE answer this code reads.
struct RouteAnswer {
  rtmsg route{};
  std::uint32_t interface_index = 0;
  std::uint32_t table = 0;
};

// One RTM_GETROUTE for address with the request flags, and the kernel's
// answer.
Result<RouteAnswer> askKernel(std::uint32_t address, std::uint32_t flags) {
  RouteRequest request = requestFor(address, flags);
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
        if (got.route.rtm_family != AF_INET) {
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
    // The table asked for too: without it the kernel names the main table
    // whichever decided.
    Result<RouteAnswer> answer = askKernel(address, RTM_F_LOOKUP_TABLE);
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
    Result<RouteAnswer> entry = askKernel(address, RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE);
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

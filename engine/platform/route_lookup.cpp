/*
 * Asks the kernel's routing, over rtnetlink, which route a destination would take. requestFor
 * builds one RTM_GETROUTE message, askKernel sends it through netlink::request, keeps the
 * RTM_NEWROUTE answer and maps the kernel's error codes to engine errors. NetlinkRouteLookup turns
 * those answers into a RouteChoice. choiceOf makes two queries, the first for the decision and the
 * second for the matching table entry. systemRouteLookup hands out one shared instance, which
 * holds no state between calls.
 */
#include "platform/route_lookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "platform/host_command_runner.h"
#include "platform/netlink_socket.h"

namespace varnel {
namespace {

// An address of either family in network order: 4 or 16 bytes.
struct Destination {
  int family = AF_INET;
  // A view only: each caller points it at an array that must stay alive until askKernel returns.
  std::span<const std::uint8_t> bytes;
};

// What else a request names besides its destination: the packet's mark,
// its source (of the destination's family) and the interface it arrives by.
struct Selectors {
  std::uint32_t mark = 0;
  std::span<const std::uint8_t> source;
  std::uint32_t arrives_by = 0;
};

netlink::Message requestFor(const Destination& to, std::uint32_t flags, const Selectors& selectors) {
  rtmsg route{};
  route.rtm_family = static_cast<unsigned char>(to.family);
  // Full-length prefixes (4 bytes give 32, 16 give 128) make the kernel look up the single
  // address.
  route.rtm_dst_len = static_cast<unsigned char>(to.bytes.size() * 8);
  route.rtm_flags = flags;
  // A source is sent only when its size matches the destination's, so an empty span means no
  // source: an IPv4 source of 4 bytes gives rtm_src_len 32.
  const bool with_source = selectors.source.size() == to.bytes.size();
  if (with_source) route.rtm_src_len = static_cast<unsigned char>(to.bytes.size() * 8);
  netlink::Message message(RTM_GETROUTE, 0, &route, sizeof route);
  message.addBytes(RTA_DST, to.bytes);
  if (with_source) message.addBytes(RTA_SRC, selectors.source);
  // A zero mark or a zero interface index means the caller did not give one, and that attribute is
  // left out.
  if (selectors.mark != 0) message.addU32(RTA_MARK, selectors.mark);
  if (selectors.arrives_by != 0) message.addU32(RTA_IIF, selectors.arrives_by);
  return message;
}

// The fields of one RTM_NEWROUTE answer this code reads.
struct RouteAnswer {
  rtmsg route{};
  std::uint32_t interface_index = 0;
  std::uint32_t table = 0;
  std::uint32_t source = 0;  // IPv4 only
};

// Reads network-order bytes as a host value: bytes 192,0,2,1 give 0xC0000201.
std::uint32_t ipv4Value(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// One RTM_GETROUTE for the destination with the request flags, and the
// kernel's answer.
Result<RouteAnswer> askKernel(const Destination& to, std::uint32_t flags, const Selectors& selectors = {}) {
  netlink::Message request = requestFor(to, flags, selectors);
  // answer keeps the last RTM_NEWROUTE seen. Any short reply, or any reply of another family, sets
  // malformed, and that makes the whole request fail even if another reply was good.
  std::optional<RouteAnswer> answer;
  bool malformed = false;
  Result<int> asked =
      netlink::request(request, [&](std::uint16_t type, std::span<const std::uint8_t> payload) -> Status {
        if (type != RTM_NEWROUTE) return success();
        if (payload.size() < sizeof(rtmsg)) {
          malformed = true;
          return success();
        }
        RouteAnswer got;
        std::memcpy(&got.route, payload.data(), sizeof got.route);
        if (got.route.rtm_family != to.family) {
          malformed = true;
          return success();
        }
        // Starts from the one-byte rtm_table field. A 4-byte RTA_TABLE overrides it, because only
        // that attribute can hold table numbers above 255.
        got.table = got.route.rtm_table;
        netlink::forEachAttribute(payload, sizeof(rtmsg), [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
          if (kind == RTA_OIF && data.size() == 4) {
            // RTA_OIF and RTA_TABLE are copied as the kernel sends them. RTA_PREFSRC is converted
            // from network order. Attributes of any other size are ignored.
            std::memcpy(&got.interface_index, data.data(), 4);
          } else if (kind == RTA_TABLE && data.size() == 4) {
            std::memcpy(&got.table, data.data(), 4);
          } else if (kind == RTA_PREFSRC && data.size() == 4) {
            got.source = ipv4Value(data.data());
          }
        });
        answer = got;
        return success();
      });
  if (!asked) return asked.error();
  // The value is read as the kernel's errno code, with 0 meaning no error.
  int code = *asked;
  if (code == ENETUNREACH || code == EHOSTUNREACH || code == EACCES || code == EINVAL) {
    return EngineError::NetworkUnreachable;
  }
  if (code != 0) return EngineError::Unexpected;
  // Getting no route message at all is also treated as a protocol error.
  if (malformed || !answer) return EngineError::ProtocolError;
  return *answer;
}

// The inverse of ipv4Value: 0xC0000201 gives the bytes 192,0,2,1.
std::array<std::uint8_t, 4> ipv4Bytes(std::uint32_t address) {
  return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

class NetlinkRouteLookup final : public RouteLookup {
 public:
  Result<RouteChoice> choiceFor(std::uint32_t address) override {
    const std::array<std::uint8_t, 4> bytes = ipv4Bytes(address);
    return choiceOf(Destination{AF_INET, bytes});
  }
  Result<RouteChoice> choiceForIpv6(const std::array<std::uint8_t, 16>& address) override {
    return choiceOf(Destination{AF_INET6, address});
  }
  Result<RouteChoice> choiceForOwnTraffic(std::uint32_t address) override {
    const std::array<std::uint8_t, 4> bytes = ipv4Bytes(address);
    // The lookup is made with the own-traffic mark, so rules that match on marks apply. Unlike
    // choiceOf, no second query is made, so prefix_length keeps its default.
    Result<RouteAnswer> answer = askKernel(Destination{AF_INET, bytes}, RTM_F_LOOKUP_TABLE, {.mark = kOwnTrafficMark, .source = {}, .arrives_by = 0});
    if (!answer) return answer.error();
    RouteChoice choice;
    // kind is set before the type check, so it only matters for local and unicast answers; every
    // other type returns an error.
    choice.kind = answer->route.rtm_type == RTN_LOCAL ? RouteChoice::Kind::local : RouteChoice::Kind::routed;
    if (answer->route.rtm_type != RTN_LOCAL && answer->route.rtm_type != RTN_UNICAST) {
      return EngineError::NetworkUnreachable;
    }
    choice.interface_index = answer->interface_index;
    choice.table = answer->table;
    choice.source = answer->source;
    return choice;
  }
  // Asks how a packet from `from` that arrives on the interface would be routed. Any answer counts
  // as success, whatever its route type; only the kernel refusing or a failed exchange gives an
  // error.
  Status takesArrival(std::uint32_t from, std::uint32_t to, std::uint32_t interface_index) override {
    const std::array<std::uint8_t, 4> destination = ipv4Bytes(to);
    const std::array<std::uint8_t, 4> source = ipv4Bytes(from);
    Result<RouteAnswer> answer =
        askKernel(Destination{AF_INET, destination}, 0, {.mark = 0, .source = source, .arrives_by = interface_index});
    if (!answer) return answer.error();
    return success();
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
    // A local answer returns without a prefix length.
    if (answer->route.rtm_type == RTN_LOCAL) {
      choice.kind = RouteChoice::Kind::local;
      return choice;
    }
    if (answer->route.rtm_type != RTN_UNICAST) return EngineError::NetworkUnreachable;
    // The entry behind the choice: its prefix length. A kernel that does
    // not know the request answers with the cache's route, which says
    // nothing about the table.
    Result<RouteAnswer> entry = askKernel(to, RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE);
    // A failure of the second query is ignored, and the choice keeps the first table and the
    // default prefix length. RTM_F_CLONED marks a cache route, whose length says nothing about the
    // table entry.
    if (entry && (entry->route.rtm_flags & RTM_F_CLONED) == 0) {
      choice.prefix_length = entry->route.rtm_dst_len;
      choice.table = entry->table;
    }
    return choice;
  }
};

}  // namespace

// A function-local static, built on first use and shared by every caller.
RouteLookup& systemRouteLookup() {
  static NetlinkRouteLookup lookup;
  return lookup;
}

}  // namespace varnel

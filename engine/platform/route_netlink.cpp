/*
 * Reads the host's routing state from the kernel over route netlink. Policy rules of one family
 * and the routes of one table each come from a dump request; the shared collect template turns
 * every answer message of the wanted type into an entry, attribute by attribute. linkState asks an
 * ordinary datagram socket for one interface's flags by name. RouteWatch opens a netlink socket
 * joined to the link, address, route, rule and interface-settings groups. drain reads a bounded
 * number of datagrams from it and records only which kinds of change arrived, so the caller must
 * read the state again itself.
 */
#include "platform/route_netlink.h"

#include <net/if.h>
// After <net/if.h>, which it then leaves its definitions to.
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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

// Notifications read in one drain; the rest wait for the next.
constexpr int kMostWatchReads = 64;
// 1 << 20 = 1048576 bytes asked for, so a burst of notifications is less likely to overflow the
// socket; open ignores a refusal, and the kernel may grant a different size.
constexpr int kWatchReceiveBuffer = 1 << 20;

using netlink::ipv4At;

// Copied out byte by byte because attribute payloads need not be aligned for a 4-byte read;
// netlink's 32-bit attributes are in host byte order, so no conversion follows.
std::uint32_t u32At(const void* data) {
  std::uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// A dump that answers with messages of type `wanted`, each a fixed
// header `Head` and attributes: `read(head, payload)` makes an entry of
// one (or nothing of one it has no use for). The kernel's "no such table"
// and "no such family" answers are an empty dump.
template <typename Entry, typename Head, typename Read>
Result<std::vector<Entry>> collect(netlink::Message& message, std::uint16_t wanted, Read&& read) {
  // Filled by the first callback; the dump's second callback clears whatever has been gathered so
  // far.
  std::vector<Entry> entries;
  Result<int> answered = netlink::dump(
      message,
      [&](std::uint16_t type, std::span<const std::uint8_t> payload) -> Status {
        // A message of another type, or one too short to hold the fixed header, is passed over
        // rather than failing the whole dump; copying Head out of a shorter payload would read
        // past its end.
        if (type != wanted || payload.size() < sizeof(Head)) return success();
        // Copied rather than cast, since the payload carries no alignment promise for Head.
        Head head;
        std::memcpy(&head, payload.data(), sizeof head);
        std::optional<Entry> entry = read(head, payload);
        if (!entry) return success();
        // push_back may throw; the throw becomes OutOfMemory here, so the failure returns through
        // the dump as a Status instead of an exception crossing into the netlink code.
        try {
          entries.push_back(*entry);
        } catch (const std::bad_alloc&) {
          return EngineError::OutOfMemory;
        }
        return success();
      },
      [&] { entries.clear(); });
  // `answered` is the kernel's own error code for the request: 0 for a complete dump, ENOENT or
  // EAFNOSUPPORT for the answers treated as an empty dump, and any other value ends in Unexpected
  // with the entries discarded.
  if (!answered) return answered.error();
  if (*answered == ENOENT || *answered == EAFNOSUPPORT) return entries;
  if (*answered != 0) return EngineError::Unexpected;
  return entries;
}

}  // namespace

// The request names the family, and each answer is checked against it again before it becomes a
// rule.
Result<std::vector<PolicyRule>> dumpRules(int family) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(family);
  netlink::Message message(RTM_GETRULE, NLM_F_DUMP, &header, sizeof header);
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
        netlink::forEachAttribute(payload, sizeof(fib_rule_hdr), [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
          switch (kind) {
            case FRA_PRIORITY:
              if (data.size() == 4) rule.priority = u32At(data.data());
              break;
            case FRA_TABLE:
              // The header's table field is one byte, so a table above 255 is known only from this
              // attribute, which therefore overrides it.
              if (data.size() == 4) rule.table = u32At(data.data());
              break;
            // fwmark stays empty unless the attribute is present, which tells a rule without a
            // mark from one whose mark is 0.
            case FRA_FWMARK:
              if (data.size() == 4) rule.fwmark = u32At(data.data());
              break;
            case FRA_FWMASK:
              if (data.size() == 4) rule.fwmask = u32At(data.data());
              break;
            case FRA_SUPPRESS_PREFIXLEN:
              // An all-ones value leaves suppress_prefixlength empty, the same as a missing
              // attribute.
              if (data.size() == 4 && u32At(data.data()) != 0xFFFFFFFFu) {
                rule.suppress_prefixlength = u32At(data.data());
              }
              break;
            case FRA_PROTOCOL:
              if (data.size() == 1) rule.protocol = data[0];
              break;
            // Each of these selectors makes the rule apply to a subset of packets without this
            // code reading what that subset is.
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
  // rtm_table holds one byte: table 100 goes both here and in RTA_TABLE below, while table 1000
  // sends RT_TABLE_UNSPEC here and relies on the attribute alone.
  header.rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  netlink::Message message(RTM_GETROUTE, NLM_F_DUMP, &header, sizeof header);
  message.addU32(RTA_TABLE, table);
  return collect<TableRoute, rtmsg>(
      message, RTM_NEWROUTE,
      [&](const rtmsg& got, std::span<const std::uint8_t> payload) -> std::optional<TableRoute> {
        // Cloned routes are the kernel's cached entries, not routes of the table, so they are left
        // out together with answers of the other family.
        if (got.rtm_family != family || (got.rtm_flags & RTM_F_CLONED) != 0) return std::nullopt;
        TableRoute route;
        route.family = got.rtm_family;
        route.table = got.rtm_table;
        route.type = got.rtm_type;
        route.protocol = got.rtm_protocol;
        route.prefix_length = got.rtm_dst_len;
        // Any RTA_DST of a different size is ignored, leaving the destination all zero.
        const std::size_t address_size = family == AF_INET ? 4 : 16;
        netlink::forEachAttribute(payload, sizeof(rtmsg), [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
          // As with rules, the 32-bit table attribute replaces the one-byte header value.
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
  // Opened only to carry the SIOCGIFFLAGS ioctl; when it cannot be opened the flags go unread and
  // the interface counts as up.
  platform::UniqueSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Asked by name, the flags belong to the index only while the name still
  // leads to it: a rename in between is asked about again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    char name[IF_NAMESIZE] = {};
    // Index 0, or an index the kernel has no name for, is reported as no interface at all.
    if (interface_index == 0 || ::if_indextoname(interface_index, name) == nullptr) return LinkState{};
    struct ifreq request {};
    // The zero-initialised request keeps ifr_name terminated, and strnlen stops the copy at the
    // buffer's size.
    std::memcpy(request.ifr_name, name, ::strnlen(name, sizeof name));
    bool asked = socket.valid() && ::ioctl(socket.get(), SIOCGIFFLAGS, &request) == 0;
    if (::if_nametoindex(name) != interface_index) continue;
    // Flags that cannot be read leave the interface counted as up.
    return LinkState{true, !asked || (request.ifr_flags & IFF_UP) != 0};
  }
  // After three renames in a row the interface is reported as existing and up without its flags
  // having been confirmed.
  return LinkState{true, true};
}

void RouteWatch::close() { socket_.close(); }

// The returned watch owns the socket; a failure to open it leaves nothing behind.
Result<RouteWatch> RouteWatch::open() {
  Result<netlink::Socket> socket = netlink::Socket::open(
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE | RTMGRP_IPV6_ROUTE, true);
  if (!socket) return socket.error();
  const int fd = socket->descriptor();
  int size = kWatchReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The IPv4 settings of the interfaces too: a reverse-path filter made
  // strict changes what the host takes in from the session's peers.
  for (int group : {RTNLGRP_IPV6_RULE, RTNLGRP_IPV4_NETCONF}) {
    (void)::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
  }
  // Failures to join the extra groups were ignored above, so the watch still opens, just without
  // IPv6 rule or IPv4 setting notifications.
  return RouteWatch(std::move(*socket));
}

RouteWatch::Changes RouteWatch::drain() {
  Changes changes;
  // A closed or never-opened watch reports no changes instead of failing.
  if (!socket_.valid()) return changes;
  // Aligned for nlmsghdr, since the messages are read in place out of this buffer.
  alignas(nlmsghdr) std::uint8_t buffer[16384];
  // At most 64 reads per call, so a constant stream of notifications cannot hold the caller here
  // indefinitely.
  for (int reads = 0; reads < kMostWatchReads; ++reads) {
    Result<std::size_t> received = socket_.receive(buffer, 0);
    // A report of dropped notifications sets `lost` and reading goes on; that read still counts
    // toward the limit.
    if (!received && received.error() == EngineError::OutOfBuffers) {
      changes.lost = true;
      continue;
    }
    // Any other error, or a read of nothing, ends the drain; whatever is left unread waits for the
    // next call.
    if (!received || *received == 0) break;
    // Only the type of each message is looked at; its contents are never parsed, and unknown types
    // are skipped.
    netlink::forEachMessage(std::span(buffer).first(*received), [&](const nlmsghdr& message, auto) {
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
    });
  }
  return changes;
}

}  // namespace varnel

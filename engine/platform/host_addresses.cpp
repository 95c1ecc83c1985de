/*
 * Reads the kernel's IPv4 addresses and route gateways through route netlink dumps. Each public
 * method builds a dump request with an AF_INET header and hands it to dumped. dumped passes every
 * reply message to a parser, takeAddress or takeRoute, which appends entries to one vector. The
 * parsers skip message types, families and attributes they do not want, and turn a record too
 * short or a bad next-hop length into ProtocolError. Both parsers cap the vector at
 * kMostDumpedEntries.
 */
#include "platform/host_addresses.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <span>

#include "platform/netlink_socket.h"

namespace varnel {
namespace {

using netlink::ipv4At;

// Gives an empty name for index 0, a route with no output interface, or for an index the kernel no
// longer knows; strnlen keeps the copy within the buffer.
std::string interfaceName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return {};
  return std::string(name, ::strnlen(name, sizeof name));
}

Status takeAddress(std::uint16_t type, std::span<const std::uint8_t> payload, std::vector<InterfaceAddress>& out) {
  if (type != RTM_NEWADDR) return success();
  if (payload.size() < sizeof(ifaddrmsg)) return EngineError::ProtocolError;
  ifaddrmsg head;
  std::memcpy(&head, payload.data(), sizeof head);
  // A prefix over 32 cannot be IPv4, so the record is skipped rather than failing the dump.
  if (head.ifa_family != AF_INET || head.ifa_prefixlen > 32) return success();
  bool has_local = false, has_address = false;
  std::uint32_t local = 0, address = 0;
  netlink::forEachAttribute(payload, sizeof(ifaddrmsg), [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
    // An attribute not 4 bytes long is ignored, so a malformed address is left out rather than
    // misread.
    if (data.size() != 4) return;
    if (kind == IFA_LOCAL) {
      has_local = true;
      local = ipv4At(data.data());
    } else if (kind == IFA_ADDRESS) {
      has_address = true;
      address = ipv4At(data.data());
    }
  });
  // On a point-to-point link IFA_ADDRESS is the peer's; the host's own is
  // IFA_LOCAL.
  if (!has_local && !has_address) return success();
  // Checked only when an entry is about to be added: 65536 entries are stored, and the 65537th
  // fails the dump with MessageTooBig.
  if (out.size() >= kMostDumpedEntries) return EngineError::MessageTooBig;
  InterfaceAddress entry;
  entry.address = has_local ? local : address;
  entry.prefix_length = head.ifa_prefixlen;
  entry.interface_index = head.ifa_index;
  entry.interface_name = interfaceName(head.ifa_index);
  out.push_back(std::move(entry));
  return success();
}

Status addGateway(std::vector<RouteGateway>& out, std::uint32_t gateway, std::uint32_t index) {
  if (out.size() >= kMostDumpedEntries) return EngineError::MessageTooBig;
  out.push_back(RouteGateway{gateway, index, interfaceName(index)});
  return success();
}

// The next hops of an RTA_MULTIPATH attribute: rtnexthop records, each
// with attributes of its own.
Status takeNextHops(std::span<const std::uint8_t> multipath, std::vector<RouteGateway>& out) {
  // Each record is its rtnexthop header followed by attributes up to rtnh_len; RTNH_LENGTH(0) is
  // where those attributes start.
  while (multipath.size() >= sizeof(rtnexthop)) {
    rtnexthop hop;
    std::memcpy(&hop, multipath.data(), sizeof hop);
    // A length below the header size, or one past the remaining bytes, is rejected before it is
    // used to slice the span.
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > multipath.size()) return EngineError::ProtocolError;
    Status added = success();
    netlink::forEachAttribute(multipath.first(hop.rtnh_len), RTNH_LENGTH(0),
                              [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
                                // After a failure the remaining attributes are skipped, so the
                                // first error is the one returned.
                                if (!added || kind != RTA_GATEWAY || data.size() != 4) return;
                                added = addGateway(out, ipv4At(data.data()), static_cast<std::uint32_t>(hop.rtnh_ifindex));
                              });
    if (!added) return added;
    const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
    // RTNH_ALIGN rounds the length up, so a step at or past the end stops the loop and subspan
    // never gets an offset beyond the data.
    if (step >= multipath.size()) break;
    multipath = multipath.subspan(step);
  }
  return success();
}

Status takeRoute(std::uint16_t type, std::span<const std::uint8_t> payload, std::vector<RouteGateway>& out) {
  if (type != RTM_NEWROUTE) return success();
  if (payload.size() < sizeof(rtmsg)) return EngineError::ProtocolError;
  rtmsg head;
  std::memcpy(&head, payload.data(), sizeof head);
  if (head.rtm_family != AF_INET) return success();
  std::uint32_t index = 0;
  bool has_gateway = false;
  std::uint32_t gateway = 0;
  Status hops = success();
  netlink::forEachAttribute(payload, sizeof(rtmsg), [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
    if (kind == RTA_GATEWAY && data.size() == 4) {
      has_gateway = true;
      gateway = ipv4At(data.data());
    } else if (kind == RTA_OIF && data.size() == sizeof(int)) {
      int oif = 0;
      std::memcpy(&oif, data.data(), sizeof oif);
      // A non-positive index becomes 0, RouteGateway's value for no interface.
      index = oif > 0 ? static_cast<std::uint32_t>(oif) : 0;
    } else if (kind == RTA_MULTIPATH && hops) {
      hops = takeNextHops(data, out);
    }
  });
  if (!hops) return hops;
  // A route straight on a link carries no RTA_GATEWAY and adds nothing; a multipath route adds
  // only its hops unless it also has one.
  if (!has_gateway) return success();
  return addGateway(out, gateway, index);
}

class NetlinkHostAddressBook final : public HostAddressBook {
 public:
  Result<std::vector<InterfaceAddress>> ipv4Addresses() override {
    ifaddrmsg header{};
    header.ifa_family = AF_INET;
    netlink::Message message(RTM_GETADDR, NLM_F_DUMP, &header, sizeof header);
    return dumped<InterfaceAddress>(message, &takeAddress);
  }
  Result<std::vector<RouteGateway>> ipv4Gateways() override {
    rtmsg header{};
    header.rtm_family = AF_INET;
    netlink::Message message(RTM_GETROUTE, NLM_F_DUMP, &header, sizeof header);
    return dumped<RouteGateway>(message, &takeRoute);
  }

 private:
  // Runs one dump, feeding each reply to take. The second callback empties out whenever
  // netlink::dump calls it, so entries taken before that call are dropped.
  template <typename Entry>
  static Result<std::vector<Entry>> dumped(netlink::Message& message,
                                           Status (*take)(std::uint16_t, std::span<const std::uint8_t>,
                                                          std::vector<Entry>&)) {
    try {
      std::vector<Entry> out;
      Result<int> done = netlink::dump(
          message, [&](std::uint16_t type, std::span<const std::uint8_t> payload) { return take(type, payload, out); },
          [&] { out.clear(); });
      if (!done) return done.error();
      // Any value other than 0 from a completed dump is reported as Unexpected rather than
      // returning a partial list.
      if (*done != 0) return EngineError::Unexpected;
      return out;
    } catch (const std::bad_alloc&) {
      return EngineError::OutOfMemory;
    }
  }
};

}  // namespace

HostAddressBook& systemHostAddressBook() {
  // One instance for the process; the class has no fields, so callers share nothing through it.
  static NetlinkHostAddressBook book;
  return book;
}

}  // namespace varnel

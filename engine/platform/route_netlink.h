// Route netlink: what the kernel holds of the host's routing (its policy
// rules, the routes of one table, the state of one interface; the host's
// addresses are in host_addresses.h) read as it stands, and a socket that
// the kernel tells of every change to them. Every answer is bounded and
// checked before it is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/netlink_socket.h"

namespace varnel {

// One policy routing rule of either family.
struct PolicyRule {
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::uint8_t action = 0;  // FR_ACT_*
  bool inverted = false;    // "not": the rule applies to what does not match
  std::optional<std::uint32_t> fwmark;
  std::uint32_t fwmask = 0;
  std::uint8_t protocol = 0;
  std::optional<std::uint32_t> suppress_prefixlength;
  // Any selector this code does not read (from, to, iif, uid range, ...):
  // such a rule applies to some packets only.
  bool narrowed = false;
};

// One route of a routing table.
struct TableRoute {
  std::uint8_t family = 0;
  std::uint32_t table = 0;
  std::uint8_t type = 0;  // RTN_*
  std::uint8_t protocol = 0;
  std::array<std::uint8_t, 16> destination{};  // the first 4 bytes for IPv4
  std::uint8_t prefix_length = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t gateway = 0;  // IPv4, first dotted part most significant; 0: none
};

// The rules of one family, in the kernel's order.
Result<std::vector<PolicyRule>> dumpRules(int family);
// The routes of one family in one table.
Result<std::vector<TableRoute>> dumpTableRoutes(int family, std::uint32_t table);

// Whether an interface of that index exists in the calling thread's
// network namespace, and whether it is up.
struct LinkState {
  bool exists = false;
  bool up = false;
};
LinkState linkState(std::uint32_t interface_index);

// A route netlink socket of the calling thread's network namespace that
// hears of every change to links, IPv4 addresses and interface settings,
// routes and rules of either family. Non-blocking; its descriptor goes into a poll set.
class RouteWatch {
 public:
  RouteWatch() = default;

  static Result<RouteWatch> open();

  bool valid() const { return socket_.valid(); }
  int descriptor() const { return socket_.descriptor(); }

  // What the notifications read now told of (at most a bounded number of
  // messages per call; the rest wait for the next one). `lost` when the
  // kernel dropped notifications because they came faster than they were
  // read: anything may have changed then.
  struct Changes {
    bool links = false;
    bool addresses = false;
    bool routes = false;
    bool rules = false;
    bool settings = false;  // an interface's IPv4 settings (its reverse-path filter, say)
    bool lost = false;
    bool any() const { return links || addresses || routes || rules || settings || lost; }
  };
  Changes drain();
  void close();

 private:
  explicit RouteWatch(netlink::Socket socket) : socket_(std::move(socket)) {}
  netlink::Socket socket_;
};

}  // namespace varnel

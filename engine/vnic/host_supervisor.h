// HostSupervisor: watches, while a session runs, what the session set up on
// the host. The kernel's route netlink notifications say that links,
// addresses, routes or rules changed; the supervisor then looks at what
// holds now: the tunnel interface must be there and up, what went missing
// of the session's address, routes and rules is put back, and with the
// full tunnel on a far address must still go through the tunnel, and the
// host must still hold the addresses the session's own connections leave
// from. Where that cannot be kept, the session ends: supervise() logs the
// reason in one error line and returns an error. Runs on the data-loop
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/route_netlink.h"

namespace varnel {

class AdapterWrapper;

// What the session's own connections (to the server, or to a proxy) use of
// the host. IPv4 only: 0 and no addresses for IPv6 ones.
struct OwnConnections {
  std::uint32_t peer = 0;                     // the address they reach
  std::vector<std::uint32_t> local_addresses;  // the host's addresses they leave from, each once
  std::size_t count = 0;                       // how many connections there are
  bool through_proxy = false;
};

class HostSupervisor {
 public:
  // Starts watching the tunnel interface of that index (and the host's
  // routing around it). A watch that cannot be opened is logged; the
  // session then goes without it.
  void start(std::uint32_t interface_index);
  // The session's own connections from now on, whose way out and whose
  // addresses on the host are watched too.
  void followOwnConnections(OwnConnections own) { own_ = std::move(own); }
  void stop();

  // The descriptor that polls readable when the kernel told of a change;
  // -1 without a watch.
  int descriptor() const { return watch_.valid() ? watch_.descriptor() : -1; }
  // A look at the host is due at the next supervise(), whether or not the
  // kernel told of anything (the full tunnel's routes are new).
  void checkSoon() { due_ = true; }

  // Once per pass of the data loop; readable: the descriptor polled
  // readable. An error ends the session (its reason is logged).
  Status supervise(AdapterWrapper& wrapper, bool readable, std::int64_t now_ms);
  // When the next look is due though nothing arrives (a look is held back
  // while the kernel tells of one change after another); INT64_MAX when none
  // waits.
  std::int64_t nextDueMs() const;
  // The adapter's descriptor reported an error: logs why the session ends.
  void adapterFailed() const;

  // The checks' far addresses, one in each half of the IPv4 space, and
  // IPv6 ones among the global unicast addresses: what a host does not
  // reach by a network of its own.
  // How long an address the session's own connections leave from may be
  // gone from the host before the session ends: a DHCP client that renews
  // the same address by removing it and adding it again takes a few
  // milliseconds for that; a connection whose address does not come back
  // cannot go on.
  static constexpr std::int64_t kOwnAddressGraceMs = 2000;
  // How long a tunnel interface seen down is watched before the session
  // ends saying it was set down: a deletion first sets the interface down,
  // and the kernel tells of that before it takes the interface away.
  static constexpr std::int64_t kDownSettleMs = 500;
  static constexpr std::uint32_t kFarAddresses[] = {0x40000001u, 0xC0000201u};  // 64.0.0.1, 192.0.2.1
  static constexpr std::array<std::uint8_t, 16> kFarIpv6Addresses[] = {
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},  // 2001:db8::1
      {0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},        // 3fff::1
  };

 private:
  // Why traffic to far addresses does not go through the tunnel, or empty.
  std::string fullTunnelBypass(AdapterWrapper& wrapper) const;
  // Why the session's own connections cannot go on as the host's routing
  // stands, or empty: their packets would go into the tunnel, or the host
  // would drop the peer's answers. A peer the host has no way to for now
  // (the uplink is down) is no reason: it may come back.
  std::string ownPathCut(AdapterWrapper& wrapper) const;
  // Puts back what is missing of the session's routing: true when anything
  // was (the next look is then due) or the tunnel interface went down
  // meanwhile (the session is then ending), an error (logged) when it could
  // not be or the tunnel interface is gone.
  Result<bool> putBack(AdapterWrapper& wrapper, std::int64_t now_ms);
  // Whether the tunnel interface is there and up. Gone, it ends the session
  // at once (the error, its line logged). Down, it ends the session too,
  // but not before kDownSettleMs have shown whether it is going away: false
  // until then.
  Result<bool> linkHolds(std::int64_t now_ms);
  // The addresses the session's own connections leave from are the host's,
  // or one has been gone for less than kOwnAddressGraceMs; else the error
  // (its line logged).
  Status ownAddressesHeld(AdapterWrapper& wrapper, std::int64_t now_ms);

  RouteWatch watch_;
  std::uint32_t interface_index_ = 0;
  std::string interface_name_;
  OwnConnections own_;
  bool due_ = false;
  // When the tunnel interface was first seen down.
  std::optional<std::int64_t> down_since_ms_;
  // An address of the session's own connections that the host no longer
  // has, and when its absence is judged (again).
  std::optional<std::uint32_t> own_address_gone_;
  std::int64_t own_address_due_ms_ = INT64_MAX;
  // Put-backs that came each within a short time of the one before.
  int put_backs_ = 0;
  std::int64_t last_put_back_ms_ = INT64_MIN / 2;
  std::int64_t last_look_ms_ = INT64_MIN / 2;
};

}  // namespace varnel

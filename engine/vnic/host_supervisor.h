// HostSupervisor: watches, while a session runs, what the session set up on
// the host. The kernel's route netlink notifications say that links,
// addresses, routes or rules changed; the supervisor then looks at what
// holds now: the tunnel interface must be there and up, what went missing
// of the session's address, routes and rules is put back, and with the
// full tunnel on a far address must still go through the tunnel. Where
// that cannot be kept, the session ends: supervise() logs the reason in one
// error line and returns an error. Runs on the data-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/route_netlink.h"

namespace varnel {

class AdapterWrapper;

class HostSupervisor {
 public:
  // Starts watching the tunnel interface of that index (and the host's
  // routing around it). A watch that cannot be opened is logged; the
  // session then goes without it. own_peer: the IPv4 address the session's
  // own connections reach (the server's, or a proxy's); 0 for none.
  void start(std::uint32_t interface_index, std::uint32_t own_peer = 0);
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
  // was (the next look is then due), an error (logged) when it could not be
  // or the tunnel interface is gone.
  Result<bool> putBack(AdapterWrapper& wrapper, std::int64_t now_ms);
  // The tunnel interface is there and up; else its error line is logged.
  Status linkHolds() const;

  RouteWatch watch_;
  std::uint32_t interface_index_ = 0;
  std::string interface_name_;
  std::uint32_t own_peer_ = 0;
  bool due_ = false;
  // Put-backs that came each within a short time of the one before.
  int put_backs_ = 0;
  std::int64_t last_put_back_ms_ = INT64_MIN / 2;
  std::int64_t last_look_ms_ = INT64_MIN / 2;
};

}  // namespace varnel

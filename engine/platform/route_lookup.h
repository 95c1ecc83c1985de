// The kernel's route for one address as it stands now: which table's
// route decides it and which interface the packet leaves by. The engine
// asks it once the full tunnel's routes are in place (and whenever the
// host's routing changes) to see that traffic beyond the host's own
// networks goes through the tunnel (vnic/host_supervisor.h).
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"

namespace varnel {

struct RouteChoice {
  enum class Kind : std::uint8_t {
    routed,  // leaves by interface_index
    local,   // an address of this host: never leaves it
  };
  Kind kind = Kind::routed;
  std::uint32_t interface_index = 0;  // 0 when the kernel names none (a route of several paths)
  std::uint32_t table = 0;            // the table whose route decided
  // That route's prefix length; 32 where the kernel cannot say.
  std::uint8_t prefix_length = 32;
  // The host's address a packet of it leaves from (IPv4, first dotted part
  // most significant); 0 where the kernel names none.
  std::uint32_t source = 0;
};

class RouteLookup {
 public:
  virtual ~RouteLookup() = default;
  // The choice for a packet of this host that carries no mark (any
  // application's, not the session's own). NetworkUnreachable when the
  // kernel refuses it (no route, or an unreachable, blackhole or prohibit
  // one); another error when it could not be asked or gave an answer this
  // code does not take.
  virtual Result<RouteChoice> choiceFor(std::uint32_t address) = 0;
  // The same for an IPv6 address (network order); NotSupported where it
  // cannot be asked.
  virtual Result<RouteChoice> choiceForIpv6(const std::array<std::uint8_t, 16>&) { return EngineError::NotSupported; }
  // The choice for a packet of the session's own, which carries the
  // engine's mark (kOwnTrafficMark); the errors as above. Only the
  // interface, the table and the source are filled in.
  virtual Result<RouteChoice> choiceForOwnTraffic(std::uint32_t) { return EngineError::NotSupported; }
  // Whether the host takes in a packet from `from` to its own address `to`
  // that arrives by that interface, as the kernel's input checks (its
  // reverse-path filter among them) judge it now: NetworkUnreachable when
  // they refuse it, another error when the kernel could not be asked.
  virtual Status takesArrival(std::uint32_t /*from*/, std::uint32_t /*to*/, std::uint32_t /*interface_index*/) {
    return success();
  }
};

// Asks the kernel over a route netlink socket of the calling thread's
// network namespace, an answer within a second: once for the choice, once
// for the routing table's entry behind it (its prefix length).
RouteLookup& systemRouteLookup();

}  // namespace varnel

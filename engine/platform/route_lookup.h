// The kernel's route to one IPv4 address as it stands now: through which
// gateway and interface the host sends to it. The engine reads it for the
// VPN server before the tunnel gets an address or a route, so the server
// can be kept on that path (vnic/host_routes.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace varnel {

struct RoutePath {
  enum class Kind : std::uint8_t {
    via_gateway,  // through `gateway` on `interface_name`
    on_link,      // straight to the address on `interface_name`
    local,        // an address of this host: never leaves it
  };
  Kind kind = Kind::on_link;
  std::uint32_t gateway = 0;  // first dotted part most significant; 0 unless via_gateway
  std::string interface_name;
  // The route the kernel chose is a host route to exactly this address in
  // the main table with no metric: the host has the address pinned
  // already, and no route of the tunnel can be longer or go in beside it.
  bool host_route = false;
};

class RouteLookup {
 public:
  virtual ~RouteLookup() = default;
  // NetworkUnreachable when the kernel has no usable route (none at all, or
  // an unreachable, blackhole or prohibit one); another error when it could
  // not be asked or gave an answer this code does not take (NotSupported
  // for a gateway of the other address family).
  virtual Result<RoutePath> pathTo(std::uint32_t address) = 0;
};

// Asks the kernel over a route netlink socket of the calling thread's
// network namespace, an answer within a second: once for the path, once
// for the routing table's entry behind it (host_route; false where the
// kernel cannot say).
RouteLookup& systemRouteLookup();

}  // namespace varnel

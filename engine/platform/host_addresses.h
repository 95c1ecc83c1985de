// The host's own IPv4 addresses and the gateways of its IPv4 routes, as the
// kernel has them now. The engine reads them before it puts an address
// from the virtual hub on the tunnel, so that no lease can take an address
// the host already uses (vnic/lease_guard.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnel {

// First dotted part most significant, as everywhere in the engine.
struct InterfaceAddress {
  std::uint32_t address = 0;
  std::uint8_t prefix_length = 32;
  std::uint32_t interface_index = 0;
  std::string interface_name;  // empty when the kernel no longer knows the index
};

struct RouteGateway {
  std::uint32_t gateway = 0;
  std::uint32_t interface_index = 0;  // 0 when the route names none
  std::string interface_name;
};

class HostAddressBook {
 public:
  virtual ~HostAddressBook() = default;
  // Every IPv4 address of every interface.
  virtual Result<std::vector<InterfaceAddress>> ipv4Addresses() = 0;
  // The IPv4 gateway of every IPv4 route of every routing table, each
  // next hop of a multipath route too.
  virtual Result<std::vector<RouteGateway>> ipv4Gateways() = 0;
};

// Dumps the kernel's tables over a route netlink socket of the calling
// thread's network namespace: each answer within a second, the whole dump
// within two, at most kMostDumpedEntries entries; a dump that does not end
// within those bounds, or a message that does not add up, is an error.
HostAddressBook& systemHostAddressBook();

inline constexpr std::size_t kMostDumpedEntries = 65536;

}  // namespace varnel

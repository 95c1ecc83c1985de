// AdapterWrapper: the client's virtual adapter and the record of the host
// routes its session changed, so that close can put them back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/host_addresses.h"
#include "platform/host_command_runner.h"
#include "platform/library_loader.h"
#include "platform/process_runner.h"
#include "platform/route_lookup.h"
#include "vnic/mac_address.h"
#include "vnic/wintun_device.h"

struct VarnelClient;

namespace varnel {

// A route the session added through the tunnel; close deletes each.
struct AddedRoute {
  std::uint32_t network = 0;
  std::uint32_t netmask = 0;
};

// A host route that keeps the VPN server (or the proxy the session goes
// through) on its path outside the tunnel (host_routes.h: pinServerRoute):
// through gateway (0: straight on the interface's link) on interface_name.
struct PinnedServerRoute {
  std::uint32_t address = 0;
  std::uint32_t gateway = 0;
  std::string interface_name;
  // False for a host route the host had already (one a killed session left
  // among them): it keeps the address on its path just as well, and close
  // leaves it as it was found.
  bool added = true;
};

// An address of the session's own connections whose path could not be
// pinned, and why; no route of the session may cover it.
struct UnpinnedAddress {
  std::uint32_t address = 0;  // 0: none
  const char* what = "";      // "VPN server" or "proxy", for the log
  EngineError error = EngineError::Unexpected;
};

class AdapterWrapper {
 public:
  bool live = false;          // a connect set the wrapper up; close leaves it set
  bool real_adapter = false;  // a platform adapter is in use
  std::unique_ptr<WintunDevice> device;
  bool is_up = false;  // the device is open and its session runs
  // Why the last open could not create or start the adapter, as the system
  // said (an errno value; 0 when it said nothing).
  int open_system_error = 0;
  std::string name;    // the device's name, at most 32 bytes
  MacAddress mac{};    // the engine's own MAC on the virtual hub
  // The static values applied at connect; ipv4_gateway also takes the
  // gateway of the routing operations.
  std::uint32_t ipv4_address = 0;
  std::uint32_t ipv4_gateway = 0;
  std::uint32_t ipv4_netmask = 0;

  // Routing state (host_routes.h).
  bool routes_active = false;
  std::uint32_t saved_gateway = 0;
  std::uint32_t server_route_ip = 0;
  std::uint32_t tunnel_network = 0;
  std::uint32_t tunnel_netmask = 0;
  std::vector<AddedRoute> added_routes;
  std::optional<PinnedServerRoute> pinned_server_route;
  // The other address the session's connections reach, when it is not the
  // server's: the proxy's, or the configured address the primary
  // connection went to when the cluster probe recorded another.
  std::optional<PinnedServerRoute> pinned_peer_route;
  std::array<UnpinnedAddress, 2> unpinned{};

  // Seams, kept across open: where the driver library comes from, where
  // host commands go (nullptr: this adapter's HostCommandRunner), where
  // the host's current routes are read, and where its own addresses and
  // route gateways are (vnic/lease_guard.h).
  LibraryLoader* loader = &systemLibraryLoader();
  ProcessRunner* runner = nullptr;
  RouteLookup* route_lookup = &systemRouteLookup();
  HostAddressBook* host_addresses = &systemHostAddressBook();

  ProcessRunner& commandRunner() { return runner != nullptr ? *runner : host_commands_; }

  // The adapter step of a connect. The error is the cause (UnsupportedPlatform
  // for external tunnel handles, else the device open's); the client's
  // disconnect_reason is then 7. Once the device is open, the route to an
  // IPv4 VPN server, and to the IPv4 address the primary connection went
  // to (a proxy, or the configured server address), is pinned to its
  // current path (pinServerRoute).
  Status open(VarnelClient& client);
  // Records the address and hands it to the device; failures are logged,
  // never passed on.
  void configure(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway);
  // Deletes the routes the session added, closes the device, then removes
  // the server's pinned route. Harmless when run twice or after a failed
  // open.
  void close();

 private:
  HostCommandRunner host_commands_{std::string(kAdapterName)};
};

// The IPv6 step after a static IPv6 address was parsed or a DHCPv6 Reply
// accepted.
void configureIpv6(AdapterWrapper& wrapper);

}  // namespace varnel

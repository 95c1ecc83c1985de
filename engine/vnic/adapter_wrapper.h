// AdapterWrapper: the client's virtual adapter, the record of the host
// routes its session changed, so that close can put them back, and the
// supervisor that watches them while the session runs.
#pragma once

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
#include "vnic/host_supervisor.h"
#include "vnic/mac_address.h"
#include "vnic/wintun_device.h"

struct VarnelClient;

namespace varnel {

// A route the session added through the tunnel; close deletes each.
struct AddedRoute {
  std::uint32_t network = 0;
  std::uint32_t netmask = 0;
};

// What one adapter open records; a new open starts from a fresh one.
struct AdapterRecord {
  bool live = false;          // a connect set the wrapper up; close leaves it set
  bool real_adapter = false;  // a platform adapter is in use
  std::unique_ptr<WintunDevice> device;
  bool is_up = false;  // the device is open and its session runs
  // Why the last open could not create or start the adapter, as the system
  // said (an errno value; 0 when it said nothing).
  int open_system_error = 0;
  // The index of the device's TUN interface; 0 for an adapter that is no
  // interface of the host's (one in memory).
  std::uint32_t interface_index = 0;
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
  // The full tunnel's halves are in place, and IPv6 beyond the host's own
  // networks is refused.
  bool full_tunnel = false;
  bool ipv6_refused = false;
};

class AdapterWrapper : public AdapterRecord {
 public:
  // Watches what the session set up on the host while it runs.
  HostSupervisor supervisor;

  // Seams, kept across open: where the driver library comes from, where
  // host commands go (nullptr: this adapter's HostCommandRunner, which
  // changes the host), where the host's current routes are read, and where
  // its own addresses and route gateways are (vnic/lease_guard.h).
  LibraryLoader* loader = &systemLibraryLoader();
  ProcessRunner* runner = nullptr;
  RouteLookup* route_lookup = &systemRouteLookup();
  HostAddressBook* host_addresses = &systemHostAddressBook();

  ProcessRunner& commandRunner() { return runner != nullptr ? *runner : host_commands_; }
  // The runner that changes the host, when the commands go to it.
  HostCommandRunner* hostCommands() { return runner == nullptr ? &host_commands_ : nullptr; }

  // The adapter step of a connect. The error is the cause (UnsupportedPlatform
  // for external tunnel handles, else the device open's); the client's
  // disconnect_reason is then 7. Once the device is open, the host commands
  // are bound to its interface (by its index) and the supervisor starts
  // watching the host's routing.
  Status open(VarnelClient& client);
  // Records the address and hands it to the device; failures are logged,
  // never passed on.
  void configure(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway);
  // Deletes the routes the session added, closes the device, then removes
  // the session's rules and what is left of its table. Harmless when run
  // twice or after a failed open.
  void close();
  // Closes it and forgets the record of it; the seams stay.
  void clear();

 private:
  HostCommandRunner host_commands_{std::string(kAdapterName)};
};

// The IPv6 step after a static IPv6 address was parsed or a DHCPv6 Reply
// accepted.
void configureIpv6(AdapterWrapper& wrapper);

}  // namespace varnel

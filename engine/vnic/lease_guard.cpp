/*
 * Decides whether a tunnel IPv4 address, from a DHCP lease or a static setting, may be put on the
 * adapter. A refusal logs one error line and returns false. Leases wider than
 * kShortestTunnelPrefix are refused, and so is any address of the server or proxy. On a real
 * adapter, the host's addresses and route gateways on other interfaces are refused too. If they
 * cannot be read, the address is refused as well. Overlaps with the host's networks only warn.
 * endSessionForRefusedAddress sets the disconnect reason and raises the stop flag.
 */
#include "vnic/lease_guard.h"

#include <string>

#include "base/log.h"
#include "platform/host_addresses.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/address_text.h"
#include "vnic/host_routes.h"

namespace varnel {
namespace {

// Empty when no name is known, so the log text still reads as one sentence.
std::string onInterface(const std::string& name) { return name.empty() ? std::string() : " on " + name; }

// The IPv4 addresses the session's own connections reach: the server in
// use (the probe's or a redirect's choice), the configured one the primary
// connection went to, and a proxy.
bool isServerAddress(const VarnelClient& client, std::uint32_t address) {
  if (client.effective_server_ipv4.load() == address) return true;
  if (client.server_socket_address && client.server_socket_address->address.isIpv4() &&
      client.server_socket_address->address.ipv4Value() == address) {
    return true;
  }
  // Only an IP literal in the configuration can match; a host name parses to nothing and matches
  // no address.
  std::optional<IpAddress> configured = parseIpLiteral(client.config.server_address);
  return configured && configured->isIpv4() && configured->ipv4Value() == address;
}

bool isProxyAddress(const VarnelClient& client, std::uint32_t address) {
  if (!client.config.proxy.present) return false;
  std::optional<IpAddress> proxy = parseIpLiteral(client.config.proxy.host);
  return proxy && proxy->isIpv4() && proxy->ipv4Value() == address;
}

bool overlaps(std::uint32_t a, std::uint32_t a_prefix, std::uint32_t b, std::uint32_t b_prefix) {
  const std::uint32_t mask = netmaskOfPrefix(std::min(a_prefix, b_prefix));
  return (a & mask) == (b & mask);
}

}  // namespace

bool mayTakeTunnelAddress(const VarnelClient& client, AdapterWrapper& adapter, std::uint32_t address,
                          std::uint32_t netmask, TunnelAddressSource source) {
  const bool lease = source == TunnelAddressSource::dhcp_lease;
  const std::uint32_t prefix = prefixLength(netmask);
  const std::string taken =
      std::string(lease ? "DHCP lease " : "Static address ") + Ipv4Text(address).c_str() + "/" + std::to_string(prefix);
  // Each refusal returns through this, so every refused address gets exactly one error line.
  auto refuse = [&](const std::string& why) {
    logError("%s refused: %s", taken.c_str(), why.c_str());
    return false;
  };
  // The user's own setting is what the user asked for; a server's is not.
  if (lease && prefix < kShortestTunnelPrefix) {
    return refuse("a network shorter than /8 would take a large part of all addresses into the tunnel");
  }
  if (isServerAddress(client, address)) return refuse("it is the VPN server's address");
  if (isProxyAddress(client, address)) return refuse("it is the proxy's address");
  // Nothing reaches the host without a device to configure.
  if (!adapter.real_adapter || !adapter.device || adapter.host_addresses == nullptr) return true;

  // The tunnel interface's index, 0 when it has none (an adapter in memory).
  const std::uint32_t tunnel = adapter.interface_index;
  // When the host's state cannot be read, the address is refused, since none of the checks below
  // could be made.
  Result<std::vector<InterfaceAddress>> addresses = adapter.host_addresses->ipv4Addresses();
  if (!addresses) {
    return refuse(std::string("this host's addresses could not be read (") + errorLabel(addresses.error()) + ")");
  }
  Result<std::vector<RouteGateway>> gateways = adapter.host_addresses->ipv4Gateways();
  if (!gateways) {
    return refuse(std::string("this host's routes could not be read (") + errorLabel(gateways.error()) + ")");
  }
  for (const InterfaceAddress& own : *addresses) {
    // Addresses already on the tunnel interface are skipped, so taking the same lease again is not
    // refused. The skip applies only when the index is nonzero.
    if (tunnel != 0 && own.interface_index == tunnel) continue;
    if (own.address == address) return refuse("it is an address of this host" + onInterface(own.interface_name));
  }
  for (const RouteGateway& route : *gateways) {
    if (tunnel != 0 && route.interface_index == tunnel) continue;
    if (route.gateway == address) {
      return refuse("it is a router of this host (a gateway of its routes" + onInterface(route.interface_name) + ")");
    }
  }
  // Overlaps are not refused; one warning is logged for each overlapping host address.
  for (const InterfaceAddress& own : *addresses) {
    if (tunnel != 0 && own.interface_index == tunnel) continue;
    if (!overlaps(address, prefix, own.address, own.prefix_length)) continue;
    const std::uint32_t network = own.address & netmaskOfPrefix(own.prefix_length);
    logWarning("%s overlaps %s/%u%s: the longer route decides which way an address of both goes", taken.c_str(),
               Ipv4Text(network).c_str(), static_cast<unsigned>(own.prefix_length),
               onInterface(own.interface_name).c_str());
  }
  return true;
}

void endSessionForRefusedAddress(VarnelClient& client) {
  // The reason is stored before the flag is set, so it is already in place when the stop is seen.
  client.disconnect_reason.store(kReasonAdapterFailed);
  // On the loop's own thread, which looks at the flag after every pass.
  client.stop_requested.set();
}

}  // namespace varnel

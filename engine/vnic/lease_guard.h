// What an address from the virtual hub may be before it goes on the tunnel
// interface. A server, or any member of the hub that answers DHCP, could
// hand the host an address it already uses: its own, its router's (the
// kernel would then answer ARP for the router on the host's own network
// and draw the neighbours' traffic to itself), the VPN server's or the
// proxy's. Such an address is refused, and so is a network shorter than
// /8, whose route would take a large part of the address space into the
// tunnel even with the full tunnel off. A network that only overlaps one of
// another interface is taken; the log names the overlap.
#pragma once

#include <cstdint>

struct VarnelClient;

namespace varnel {

class AdapterWrapper;

// The shortest prefix a tunnel's network may have.
inline constexpr std::uint32_t kShortestTunnelPrefix = 8;

// Where an address comes from: a lease of the hub's DHCP server, whose
// netmask is checked too, or the user's static setting.
enum class TunnelAddressSource { dhcp_lease, static_setting };

// Whether address with netmask (a contiguous mask) may go on the tunnel.
// When not, one error line says why ("DHCP lease 192.168.1.1/24 refused:
// it is a router of this host ..."); the host's own addresses and its
// routes' gateways are read from the kernel (AdapterWrapper::host_addresses)
// only when there is a device to configure, and those of the tunnel
// interface itself do not count. Overlaps are logged as warnings.
bool mayTakeTunnelAddress(const VarnelClient& client, AdapterWrapper& adapter, std::uint32_t address,
                          std::uint32_t netmask, TunnelAddressSource source);

// Ends the session from the data-loop thread after its error line: the
// loop leaves after the current pass and tears the session down, with
// disconnect_reason the adapter's.
void endSessionForRefusedAddress(VarnelClient& client);

}  // namespace varnel

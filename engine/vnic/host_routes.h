// Host routing: the route commands, the full-tunnel, split-tunnel and IPv6
// route requests, and the clean-up that closing the adapter runs. Commands
// go through the adapter's command runner from argument lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process_runner.h"

struct VarnelClient;

namespace varnel {

class AdapterWrapper;

// Dotted decimal of four bytes in network order, written into out without a
// terminator; the returned text lies within out. NoSpaceLeft when it does
// not fit.
Result<std::string_view> formatIpv4(std::span<char> out, std::span<const std::uint8_t, 4> address);
// "a.b.c.d/n" within a 32-byte buffer held by the result.
struct CidrText {
  char text[32];
  std::size_t length;
  std::string_view view() const { return {text, length}; }
};
Result<CidrText> formatCidr(std::string_view address, std::uint32_t prefix_length);

// The number of leading one bits of a netmask, and the netmask of a prefix
// length (0 to 32).
std::uint32_t prefixLength(std::uint32_t netmask);
std::uint32_t netmaskOfPrefix(std::uint32_t prefix_length);

// The host commands; each is logged as "Running: " and its words.
// Removes the host route to the address; the outcome is ignored.
void deleteHostRoute(ProcessRunner& runner, std::uint32_t address);
// Removes the default route; the outcome is ignored.
void deleteDefaultRoute(ProcessRunner& runner);
// Removes the network route; the outcome is ignored.
void deleteNetworkRoute(ProcessRunner& runner, std::uint32_t network, std::uint32_t netmask);
// With destination and mask 0 a default route through the gateway, else a
// network route. CommandFailed unless the program ended normally with exit
// code 0. The interface name is not used by this platform's commands: the
// runner binds every route to the tunnel interface.
Status addRoute(ProcessRunner& runner, std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway,
                std::optional<std::string_view> interface_name = std::nullopt);

// One network of the split-tunnel text: already masked.
struct SplitRouteEntry {
  std::uint32_t network = 0;
  std::uint32_t netmask = 0;
  bool operator==(const SplitRouteEntry&) const = default;
};
// The valid entries of the text in order; each invalid line is logged as
// "[ROUTING] Skipping invalid CIDR: '<line>'".
std::vector<SplitRouteEntry> parseSplitTunnelList(std::string_view text);

// Every IPv4 destination beyond the host's own networks through the
// gateway: the routes 0.0.0.0/1 and 128.0.0.0/1 on the tunnel (in the
// session's table, which only packets without the engine's mark consult,
// after the host's own networks: the session's own connections keep the
// host's path), recorded in added_routes, with routes_active set once
// both are in place; and IPv6 beyond the host's own networks refused
// (ipv6_refused), since the tunnel carries none of this host's. The host's
// default routes are never touched. When an addition fails, what was added
// is deleted again and the failure logged. Once in place, the session's
// supervisor checks that a far address goes through the tunnel.
void configureFullTunnel(AdapterWrapper& wrapper, std::uint32_t gateway);
// An entry that is one of the routes the session has already put on the
// tunnel (a half of the full tunnel) is in place and not added again.
void configureSplitTunnel(AdapterWrapper& wrapper, std::uint32_t gateway, std::string_view ipv4_include);
void addCustomIpv6Routes(AdapterWrapper& wrapper, std::string_view ipv6_include);
// The tunnel's address was set again: the address command took the old one
// off first, and with a tunnel's last address the kernel drops every route
// through it. The record of the session's tunnel routes is cleared to match
// (routes_active too), so the routes can be requested again; the IPv6
// refusal is not on the tunnel and stays.
void forgetTunnelRoutes(AdapterWrapper& wrapper);
// IPv6 is refused only while the full tunnel's halves are in place: once a
// new address brought none, the refusal goes.
void settleIpv6Refusal(AdapterWrapper& wrapper);
// The route part of AdapterWrapper.close: deletes every route the session
// added (the full tunnel's halves and its IPv6 refusal, and the split routes
// also when a split tunnel stopped half-way), and never a route the host
// had before.
void restoreRoutes(AdapterWrapper& wrapper);
// The route step of the connect sequence.
void requestRoutesAtConnect(VarnelClient& client);

}  // namespace varnel

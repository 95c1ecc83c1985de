/*
 * Turns the session's routing requests into host route commands, each built as an argument list,
 * logged and run through the adapter wrapper's command runner. It records what it changed on the
 * AdapterWrapper so that close can undo exactly that and nothing the host had before.
 * configureFullTunnel adds the two /1 halves and an IPv6 reject default, and takes back what it
 * added if any step fails. configureSplitTunnel parses the include text into masked
 * network/netmask pairs and adds each one not already recorded. The configure calls set
 * added_routes, routes_active, full_tunnel and ipv6_refused; forgetTunnelRoutes and
 * settleIpv6Refusal adjust them after an address change, and restoreRoutes deletes the recorded
 * routes newest first.
 */
#include "vnic/host_routes.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "base/log.h"
#include "platform/route_netlink.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/address_text.h"

namespace varnel {
namespace {

// The full tunnel's two halves of the IPv4 space, in the session's table.
// As routes on the tunnel the kernel drops them with the interface, also
// when the process is killed.
constexpr SplitRouteEntry kFullTunnelHalves[] = {{0x00000000u, 0x80000000u}, {0x80000000u, 0x80000000u}};

// IPv6 beyond the host's own networks refused, and that refusal removed.
const std::string kRefuseIpv6[] = {"route", "add", "-inet6", "default", "::1", "-reject"};
const std::string kStopRefusingIpv6[] = {"route", "delete", "-inet6", "default"};

// Builds the text for the log line only; the command itself runs from the separate words, so a
// word holding a space is not quoted here.
std::string joinWords(std::span<const std::string> argv) {
  std::string line;
  for (const std::string& word : argv) {
    if (!line.empty()) line.push_back(' ');
    line += word;
  }
  return line;
}

// Logs before running, so a command that hangs or cannot start still shows in the log; the
// runner's result is returned unchanged for the caller to check or drop.
Result<ProcessOutcome> runLogged(ProcessRunner& runner, std::span<const std::string> argv) {
  logInfo("Running: %s", joinWords(argv).c_str());
  return runner.run(argv, kHostCommandTimeLimitMs);
}

// A route command that failed because the tunnel interface went away
// meanwhile: the supervisor says so, in the one error line of the
// session's end; anything else is this line's error.
void logRoutingFailure(const AdapterWrapper& wrapper, const char* what, EngineError error) {
  // An interface index of 0 skips the link check, and the failure is then logged as the command's
  // own error.
  if (wrapper.interface_index != 0 && !linkState(wrapper.interface_index).exists) {
    logWarning("Failed to configure %s routing: the tunnel interface is gone", what);
    return;
  }
  logError("Failed to configure %s routing: %s", what, errorLabel(error));
}

std::optional<CidrText> networkText(std::uint32_t network, std::uint32_t netmask) {
  Ipv4Text address(network);
  Result<CidrText> cidr = formatCidr(address.view(), prefixLength(netmask));
  if (!cidr) return std::nullopt;
  return *cidr;
}

// Only space, tab and CR are stripped, so text with CRLF line ends parses the same as text with
// LF.
std::string_view trimLine(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  // A last line without a newline is still handled: find gives npos, and substr(0, npos) is the
  // rest of the text.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimLine(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Lines that are blank after trimming never reach fn, so they are neither parsed nor warned
    // about.
    if (!line.empty()) fn(line);
  }
}

std::optional<SplitRouteEntry> parseCidrLine(std::string_view line) {
  std::size_t slash = line.find('/');
  // A slash at position 0 means there is no address, as in "/24".
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::optional<std::uint32_t> address = parseIpv4Literal(line.substr(0, slash));
  std::string_view digits = line.substr(slash + 1);
  // Two digits at most keeps the number small before the range check; "-1" and " 8" fail the digit
  // loop below.
  if (!address || digits.empty() || digits.size() > 2) return std::nullopt;
  std::uint32_t prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (prefix > 32) return std::nullopt;
  std::uint32_t mask = netmaskOfPrefix(prefix);
  return SplitRouteEntry{*address & mask, mask};
}

bool isSessionRoute(const AdapterWrapper& wrapper, const SplitRouteEntry& entry) {
  for (const AddedRoute& route : wrapper.added_routes) {
    if (route.network == entry.network && route.netmask == entry.netmask) return true;
  }
  return false;
}

}  // namespace

Result<std::string_view> formatIpv4(std::span<char> out, std::span<const std::uint8_t, 4> address) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  if (n < 0 || static_cast<std::size_t>(n) > out.size()) return EngineError::NoSpaceLeft;
  std::memcpy(out.data(), text, static_cast<std::size_t>(n));
  return std::string_view(out.data(), static_cast<std::size_t>(n));
}

Result<CidrText> formatCidr(std::string_view address, std::uint32_t prefix_length) {
  CidrText cidr{};
  int n = std::snprintf(cidr.text, sizeof cidr.text, "%.*s/%u", static_cast<int>(address.size()), address.data(),
                        prefix_length);
  // Rejects n equal to the buffer size as well, since snprintf then cut the text to fit its
  // terminator.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof cidr.text) return EngineError::NoSpaceLeft;
  cidr.length = static_cast<std::size_t>(n);
  return cidr;
}

std::uint32_t prefixLength(std::uint32_t netmask) {
  std::uint32_t count = 0;
  while (count < 32 && (netmask & (0x80000000u >> count)) != 0) ++count;
  return count;
}

std::uint32_t netmaskOfPrefix(std::uint32_t prefix_length) {
  // 0 and 32 are handled apart because shifting a 32-bit value by 32 is undefined; for 24 the
  // shift is by 8, giving 0xFFFFFF00.
  if (prefix_length == 0) return 0;
  if (prefix_length >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix_length);
}

void deleteHostRoute(ProcessRunner& runner, std::uint32_t address) {
  const std::string argv[] = {"route", "delete", "-host", std::string(Ipv4Text(address).view())};
  (void)runLogged(runner, argv);
}

void deleteDefaultRoute(ProcessRunner& runner) {
  const std::string argv[] = {"route", "delete", "default"};
  (void)runLogged(runner, argv);
}

void deleteNetworkRoute(ProcessRunner& runner, std::uint32_t network, std::uint32_t netmask) {
  std::optional<CidrText> cidr = networkText(network, netmask);
  if (!cidr) return;
  const std::string argv[] = {"route", "delete", "-net", std::string(cidr->view())};
  (void)runLogged(runner, argv);
}

Status addRoute(ProcessRunner& runner, std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway,
                std::optional<std::string_view>) {
  Ipv4Text gateway_text(gateway);
  std::optional<CidrText> cidr = networkText(destination, mask);
  // The CIDR text is built for the default case too, so a formatting failure fails both branches.
  if (!cidr) return EngineError::CommandFailed;
  Result<ProcessOutcome> outcome = EngineError::CommandFailed;
  if (destination == 0 && mask == 0) {
    const std::string argv[] = {"route", "add", "default", std::string(gateway_text.view())};
    outcome = runLogged(runner, argv);
  } else {
    const std::string argv[] = {"route", "add", "-net", std::string(cidr->view()), std::string(gateway_text.view())};
    outcome = runLogged(runner, argv);
  }
  // A command that could not run and one that exited non-zero both become CommandFailed, so a
  // FileNotFound from the runner is reported as CommandFailed.
  if (!outcome || !outcome->succeeded()) return EngineError::CommandFailed;
  return success();
}

std::vector<SplitRouteEntry> parseSplitTunnelList(std::string_view text) {
  std::vector<SplitRouteEntry> entries;
  forEachLine(text, [&](std::string_view line) {
    std::optional<SplitRouteEntry> entry = parseCidrLine(line);
    if (!entry) {
      logWarning("[ROUTING] Skipping invalid CIDR: '%.*s'", static_cast<int>(line.size()), line.data());
      return;
    }
    entries.push_back(*entry);
  });
  return entries;
}

void configureFullTunnel(AdapterWrapper& wrapper, std::uint32_t gateway) {
  // The gateway is recorded before every early return, even when no command runs.
  wrapper.ipv4_gateway = gateway;
  if (!wrapper.real_adapter) return;
  if (!wrapper.device) {
    logError("Failed to configure full-tunnel routing: %s", errorLabel(EngineError::DeviceNotOpen));
    return;
  }
  // Already active, from an earlier full tunnel or a split tunnel: nothing is added.
  if (wrapper.routes_active) return;
  logInfo("[ROUTING] Configuring full-tunnel (gateway %s)", Ipv4Text(gateway).c_str());
  // The host's own routes stay as they are: the routes of the host's own
  // networks go before the tunnel's table, and the session's own
  // connections, marked, never consult it.
  try {
    // Reserving first means the push_back after a route command succeeds cannot throw and leave
    // that route on the host but unrecorded.
    wrapper.added_routes.reserve(wrapper.added_routes.size() + std::size(kFullTunnelHalves));
  } catch (const std::bad_alloc&) {
    logError("Failed to configure full-tunnel routing: %s", errorLabel(EngineError::OutOfMemory));
    return;
  }
  ProcessRunner& runner = wrapper.commandRunner();
  std::size_t added = 0;
  // Half a full tunnel would send half the addresses away and leave the
  // rest outside, and IPv4 through the tunnel with IPv6 going around it
  // would leave by the host's path all that can go by IPv6: none of it
  // stays.
  auto takeBack = [&] {
    // Deletes in reverse order and pops the matching record; this holds because the halves were
    // the last entries pushed, just before.
    while (added > 0) {
      --added;
      deleteNetworkRoute(runner, kFullTunnelHalves[added].network, kFullTunnelHalves[added].netmask);
      wrapper.added_routes.pop_back();
    }
  };
  for (const SplitRouteEntry& half : kFullTunnelHalves) {
    Status status = addRoute(runner, half.network, half.netmask, gateway);
    if (!status) {
      takeBack();
      logRoutingFailure(wrapper, "full-tunnel", status.error());
      return;
    }
    wrapper.added_routes.push_back(AddedRoute{half.network, half.netmask});
    ++added;
  }
  // After forgetTunnelRoutes the refusal is still in place and is not added a second time.
  if (!wrapper.ipv6_refused) {
    Result<ProcessOutcome> refused = runLogged(runner, kRefuseIpv6);
    if (!refused || !refused->succeeded()) {
      // A failed refusal also removes both halves, leaving routes_active and full_tunnel unset.
      takeBack();
      logRoutingFailure(wrapper, "full-tunnel", EngineError::CommandFailed);
      return;
    }
    wrapper.ipv6_refused = true;
  }
  wrapper.routes_active = true;
  wrapper.full_tunnel = true;
  wrapper.supervisor.checkSoon();
  logInfo("[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via %s", Ipv4Text(gateway).c_str());
  logInfo("[ROUTING] IPv6 beyond the host's own networks is refused while the full tunnel is on");
}

void configureSplitTunnel(AdapterWrapper& wrapper, std::uint32_t gateway, std::string_view ipv4_include) {
  wrapper.ipv4_gateway = gateway;
  if (!wrapper.real_adapter) return;
  if (!wrapper.device) {
    logError("Failed to configure split-tunnel routing: %s", errorLabel(EngineError::DeviceNotOpen));
    return;
  }
  std::vector<SplitRouteEntry> entries;
  try {
    entries = parseSplitTunnelList(ipv4_include);
    // Reserving for every entry, skipped ones included, keeps each later push_back from throwing
    // after its route is on the host.
    wrapper.added_routes.reserve(wrapper.added_routes.size() + entries.size());
  } catch (const std::bad_alloc&) {
    logError("Failed to configure split-tunnel routing: %s", errorLabel(EngineError::OutOfMemory));
    return;
  }
  if (entries.empty()) {
    logWarning("[ROUTING] No valid CIDRs in split-tunnel config, skipping");
    return;
  }
  for (const SplitRouteEntry& entry : entries) {
    // A half of the full tunnel, already through the gateway: adding it
    // again would fail and stop the list.
    if (isSessionRoute(wrapper, entry)) continue;
    Status added = addRoute(wrapper.commandRunner(), entry.network, entry.netmask, gateway);
    if (!added) {
      // Routes added before the failure stay recorded for close, while routes_active keeps its
      // earlier value.
      logRoutingFailure(wrapper, "split-tunnel", added.error());
      return;
    }
    // Recorded one by one, so a list that stops half-way is still removed.
    wrapper.added_routes.push_back(AddedRoute{entry.network, entry.netmask});
  }
  wrapper.routes_active = true;
  // The count is of parsed entries, including those skipped as already in place.
  logInfo("[ROUTING] Split-tunnel configured with %zu route(s)", entries.size());
}

void addCustomIpv6Routes(AdapterWrapper& wrapper, std::string_view ipv6_include) {
  if (!wrapper.real_adapter) return;
  if (!wrapper.device) {
    logError("Failed to add custom IPv6 routes: %s", errorLabel(EngineError::DeviceNotOpen));
    return;
  }
  // Only checks each line for a colon and warns; no IPv6 route command is run.
  forEachLine(ipv6_include, [](std::string_view line) {
    if (line.find(':') == std::string_view::npos) {
      logWarning("[ROUTING] Skipping non-IPv6 route line: '%.*s'", static_cast<int>(line.size()), line.data());
    }
  });
}

void forgetTunnelRoutes(AdapterWrapper& wrapper) {
  // Clears only the record; no command runs.
  wrapper.added_routes.clear();
  wrapper.routes_active = false;
  wrapper.full_tunnel = false;
}

void settleIpv6Refusal(AdapterWrapper& wrapper) {
  // While the full tunnel is active the refusal stays.
  if (!wrapper.ipv6_refused || wrapper.full_tunnel) return;
  (void)runLogged(wrapper.commandRunner(), kStopRefusingIpv6);
  wrapper.ipv6_refused = false;
}

void restoreRoutes(AdapterWrapper& wrapper) {
  if (!wrapper.real_adapter) return;
  ProcessRunner& runner = wrapper.commandRunner();
  // The server's host route is removed only while routes are marked active.
  if (wrapper.routes_active && wrapper.server_route_ip != 0) deleteHostRoute(runner, wrapper.server_route_ip);
  // Newest first; a default route is deleted only when this session added it.
  for (auto it = wrapper.added_routes.rbegin(); it != wrapper.added_routes.rend(); ++it) {
    // A recorded 0/0 comes from a split-tunnel "/0" entry that this session added.
    if (it->network == 0 && it->netmask == 0) {
      deleteDefaultRoute(runner);
    } else {
      deleteNetworkRoute(runner, it->network, it->netmask);
    }
  }
  wrapper.added_routes.clear();
  wrapper.full_tunnel = false;
  if (wrapper.ipv6_refused) {
    (void)runLogged(runner, kStopRefusingIpv6);
    wrapper.ipv6_refused = false;
  }
  // Reads routes_active before it is cleared at the end. The tunnel network route goes first, then
  // the saved default comes back; a failure there is only a warning.
  if (wrapper.routes_active && wrapper.saved_gateway != 0) {
    if (wrapper.tunnel_network != 0) deleteNetworkRoute(runner, wrapper.tunnel_network, wrapper.tunnel_netmask);
    Status restored = addRoute(runner, 0, 0, wrapper.saved_gateway);
    if (!restored) logWarning("[ROUTING] Failed to restore original default route: %s", errorLabel(restored.error()));
  }
  wrapper.routes_active = false;
}

void requestRoutesAtConnect(VarnelClient& client) {
  // Routes are requested only for a recorded gateway and an IPv4 server address, and never with a
  // static block.
  if (client.config.static_ip) return;
  std::uint32_t gateway = client.gateway_ip.load();
  if (gateway == 0) return;
  if (!client.server_socket_address || !client.server_socket_address->address.isIpv4()) return;
  AdapterWrapper& wrapper = *client.adapter;
  // Full tunnel before split tunnel, so split entries equal to a half are found in added_routes
  // and skipped.
  if (client.config.default_route) configureFullTunnel(wrapper, gateway);
  if (client.config.enable_custom_routes && client.config.ipv4_include) {
    configureSplitTunnel(wrapper, gateway, *client.config.ipv4_include);
  }
}

}  // namespace varnel

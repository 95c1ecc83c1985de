/*
 * Applies the user's static IPv4 and IPv6 settings to the adapter at connect, and clears the
 * addresses a session learned. The IPv4 address is parsed, checked with mayTakeTunnelAddress and
 * only then configured together with the gateway and mask; a refused address fails the connect
 * with assigned_ip back at 0. A bad IPv4 or IPv6 literal is only logged, and the connect goes on.
 */
#include "vnic/static_addressing.h"

#include "base/log.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/address_text.h"
#include "vnic/host_routes.h"
#include "vnic/lease_guard.h"
#include "vnic/vnic_log.h"

namespace varnel {
namespace {

// Used when there is no netmask setting or it does not parse, giving a /24.
constexpr std::uint32_t kDefaultStaticNetmask = 0xFFFFFF00u;  // 255.255.255.0

}  // namespace

Status applyStaticAddressing(VarnelClient& client) {
  if (!client.config.static_ip) return success();
  const StaticIpConfig& config = *client.config.static_ip;

  // An unparsable literal leaves assigned_ip at 0 and falls through to the IPv6 step without
  // failing the connect.
  if (config.static_ipv4 && !parseIpv4Literal(*config.static_ipv4)) {
    // Configuring 0.0.0.0 would take the adapter's address away.
    logWarning("Invalid static IPv4 address, not configured: %s", config.static_ipv4->c_str());
    client.assigned_ip.store(0);
  } else if (config.static_ipv4) {
    client.assigned_ip.store(*parseIpv4Literal(*config.static_ipv4));
    if (config.static_ipv4_gateway) {
      // An unparsable gateway is stored as 0. Without a gateway setting, gateway_ip keeps whatever
      // it held before.
      client.gateway_ip.store(parseIpv4Literal(*config.static_ipv4_gateway).value_or(0));
    }
    std::uint32_t mask = kDefaultStaticNetmask;
    if (config.static_ipv4_netmask) mask = parseIpv4Literal(*config.static_ipv4_netmask).value_or(kDefaultStaticNetmask);
    // A mask that is not contiguous is taken as its prefix of ones.
    if (!mayTakeTunnelAddress(client, *client.adapter, client.assigned_ip.load(),
                              netmaskOfPrefix(prefixLength(mask)), TunnelAddressSource::static_setting)) {
      // Reset so the refused address is never reported; the adapter is left unconfigured.
      client.assigned_ip.store(0);
      return EngineError::AdapterConfigurationFailed;
    }
    client.adapter->configure(client.assigned_ip.load(), mask, client.gateway_ip.load());
  }

  if (config.static_ipv6) {
    std::optional<std::array<std::uint8_t, 16>> parsed = parseIpv6Literal(*config.static_ipv6);
    if (!parsed) {
      logStaticIpv6ParseFailed(*config.static_ipv6);
      return success();
    }
    // assigned_ipv6 is set only after the adapter has been prepared for IPv6.
    configureIpv6(*client.adapter);
    client.assigned_ipv6 = *parsed;
    logInfo("Configured static IPv6 address");
  }
  return success();
}

void clearSessionAddresses(VarnelClient& client) {
  client.assigned_ip.store(0);
  client.assigned_mask.store(0);
  client.gateway_ip.store(0);
  client.assigned_dns1.store(0);
  client.assigned_dns2.store(0);
  client.assigned_ipv6.reset();
}

}  // namespace varnel

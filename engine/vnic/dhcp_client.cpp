#include "vnic/dhcp_client.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"
#include "platform/route_netlink.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/address_text.h"
#include "vnic/host_routes.h"
#include "vnic/ip_checksum.h"
#include "vnic/lease_guard.h"
#include "vnic/vnic_log.h"

namespace varnel {
namespace {

constexpr std::uint32_t kMagicCookie = 0x63825363;
constexpr std::size_t kBootpOffset = 42;        // Ethernet 14 + IPv4 20 + UDP 8
constexpr std::size_t kOptionsOffset = 282;     // BOOTP 240 bytes after kBootpOffset
constexpr std::uint8_t kParameterList[] = {1, 3, 6, 15};
// Renewal retries: half the time left, at least this often apart.
constexpr std::int64_t kMinRenewalRetryMs = 10000;

// The framing every message shares: Ethernet broadcast, IPv4 to
// 255.255.255.255, UDP 68 to 67, the BOOTP request header and the cookie.
void writeCommon(std::span<std::uint8_t> frame, const MacAddress& own_mac, std::uint32_t xid,
                 std::uint32_t source_ip, std::uint32_t ciaddr) {
  std::fill(frame.begin(), frame.end(), 0);
  std::copy(kBroadcastMac.begin(), kBroadcastMac.end(), frame.begin());
  std::copy(own_mac.begin(), own_mac.end(), frame.begin() + 6);
  writeU16(frame, 12, kEtherTypeIpv4);
  frame[14] = 0x45;
  writeU16(frame, 16, static_cast<std::uint16_t>(frame.size() - 14));
  frame[22] = 64;
  frame[23] = 17;
  writeU32(frame, 26, source_ip);
  writeU32(frame, 30, 0xFFFFFFFFu);
  writeU16(frame, 24, ipv4HeaderChecksum(frame.subspan(14, 20)));
  writeU16(frame, 34, 68);
  writeU16(frame, 36, 67);
  writeU16(frame, 38, static_cast<std::uint16_t>(frame.size() - 34));
  frame[42] = 1;
  frame[43] = 1;
  frame[44] = 6;
  writeU32(frame, 46, xid);
  writeU16(frame, 52, 0x8000);
  writeU32(frame, 54, ciaddr);
  std::copy(own_mac.begin(), own_mac.end(), frame.begin() + 70);
  writeU32(frame, 278, kMagicCookie);
}

std::size_t writeTypeAndList(std::span<std::uint8_t> frame, std::size_t at, std::uint8_t type) {
  frame[at++] = 53;
  frame[at++] = 1;
  frame[at++] = type;
  return at;
}

std::size_t writeParameterList(std::span<std::uint8_t> frame, std::size_t at) {
  frame[at++] = 55;
  frame[at++] = sizeof kParameterList;
  for (std::uint8_t code : kParameterList) frame[at++] = code;
  frame[at++] = 255;
  return at;
}

DhcpShortFrame buildShort(const MacAddress& own_mac, std::uint32_t xid, std::uint32_t address, std::uint8_t type) {
  DhcpShortFrame frame;
  writeCommon(frame, own_mac, xid, address, address);
  std::size_t at = writeTypeAndList(frame, kOptionsOffset, type);
  writeParameterList(frame, at);
  return frame;
}

std::uint32_t naturalMask(std::uint32_t address) {
  std::uint32_t first = address >> 24;
  if (first < 128) return 0xFF000000u;
  if (first < 192) return 0xFFFF0000u;
  return 0xFFFFFF00u;
}

std::uint32_t serverIpv4(const VarnelClient& client) { return client.effective_server_ipv4.load(); }

void logDnsLine(const char* prefix, std::uint32_t dns1, std::uint32_t dns2) {
  if (dns2 != 0) {
    logInfo("%s%s, %s", prefix, Ipv4Text(dns1).c_str(), Ipv4Text(dns2).c_str());
  } else {
    logInfo("%s%s", prefix, Ipv4Text(dns1).c_str());
  }
}

// A router or DNS server that makes no sense for the host counts as absent.
std::uint32_t usableOrZero(std::uint32_t address, std::uint32_t server_ip) {
  return address != 0 && isUsableHubAddress(address, server_ip) ? address : 0;
}

void forgetExchange(DhcpClient& dhcp) {
  dhcp.offered_ip = 0;
  dhcp.server_id = 0;
  dhcp.renewing = false;
  dhcp.state = DhcpState::discover_sent;
}

// A new exchange after a lost lease. The host stays configured with its
// address until a new lease replaces it.
void restartDiscovery(VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  DhcpClient& dhcp = nic.dhcp;
  forgetExchange(dhcp);
  Status sent = sendDhcpDiscover(nic, link);
  if (!sent) logDhcpSendFailed(sent.error());
  dhcp.last_send_ms = now_ms;
}

// After a DHCPNAK the DISCOVER of the new exchange goes out as the next
// retry, a retry interval after the refusal, and counts against the retry
// budget of the exchange that was refused: a server that refuses every
// REQUEST gets at most as many DISCOVERs as one that never answers.
void restartAfterRefusal(VirtualNic& nic, std::int64_t now_ms) {
  forgetExchange(nic.dhcp);
  nic.dhcp.last_send_ms = now_ms;
}

void startLeaseTimers(DhcpClient& dhcp, const DhcpReply& ack, std::int64_t now_ms) {
  dhcp.bound_at_ms = now_ms;
  dhcp.renewing = false;
  if (ack.lease_seconds == 0 || ack.lease_seconds == 0xFFFFFFFFu) {
    dhcp.renew_at_ms = dhcp.expires_at_ms = 0;  // no lease time, or an infinite one
    return;
  }
  std::int64_t lease_ms = std::int64_t{ack.lease_seconds} * 1000;
  std::int64_t renew_ms = ack.renewal_seconds != 0 && ack.renewal_seconds < ack.lease_seconds
                              ? std::int64_t{ack.renewal_seconds} * 1000
                              : lease_ms / 2;
  dhcp.renew_at_ms = now_ms + renew_ms;
  dhcp.expires_at_ms = now_ms + lease_ms;
  dhcp.next_renewal_ms = dhcp.renew_at_ms;
}

// A lease that may not go on the tunnel ends the session: nothing of it is
// applied, and no later answer is looked at. The host keeps what it had
// until the session's end.
void refuseLease(VarnelClient& client, VirtualNic& nic) {
  nic.dhcp.state = DhcpState::idle;
  nic.dhcp.renewing = false;
  endSessionForRefusedAddress(client);
}

void onOffer(VarnelClient& client, AdapterWrapper& adapter, VirtualNic& nic, HubLink& link, const DhcpReply& offer,
             std::int64_t now_ms) {
  // The VPN server's own address is refused with the other addresses the
  // host uses, below.
  if (!isUsableHubAddress(offer.yiaddr, 0)) {
    logWarning("DHCP: ignoring an offer of %s, which is no usable host address", Ipv4Text(offer.yiaddr).c_str());
    return;
  }
  if (!mayTakeTunnelAddress(client, adapter, offer.yiaddr, usableNetmask(offer.subnet_mask, offer.yiaddr),
                            TunnelAddressSource::dhcp_lease)) {
    refuseLease(client, nic);
    return;
  }
  logInfo("Received DHCP Offer");
  logInfo("DHCP: Your IP %s", Ipv4Text(offer.yiaddr).c_str());
  logInfo("DHCP: Router %s", Ipv4Text(offer.router).c_str());
  logInfo("DHCP: Subnet mask %s", Ipv4Text(offer.subnet_mask).c_str());
  logDnsLine("DHCP: DNS ", offer.dns1, offer.dns2);
  logInfo("DHCP: Server ID %s", Ipv4Text(offer.server_id).c_str());
  logInfo("DHCP: Lease time %us", offer.lease_seconds);
  DhcpClient& dhcp = nic.dhcp;
  dhcp.offered_ip = offer.yiaddr;
  dhcp.server_id = offer.server_id;
  (void)sendDhcpRequest(nic, link);
  dhcp.state = DhcpState::request_sent;
  dhcp.last_send_ms = now_ms;
  logInfo("Send DHCP Request");
}

// The routes an address brings (a lease's router, or the static gateway).
void requestRoutesThrough(VarnelClient& client, AdapterWrapper& adapter, std::uint32_t gateway) {
  const ClientConfig& config = client.config;
  if (config.default_route) {
    logInfo("Add IPv4 default route via %s", Ipv4Text(gateway).c_str());
    if (client.server_socket_address && client.server_socket_address->address.isIpv4()) {
      configureFullTunnel(adapter, gateway);
    } else if (client.server_socket_address && adapter.real_adapter) {
      // The setting asks for all traffic through the tunnel; the log says
      // what is not.
      logWarning("[ROUTING] Full-tunnel not configured for an IPv6 VPN server: IPv4 traffic keeps the host's routes");
    }
  }
  if (config.enable_custom_routes && config.ipv4_include) {
    logInfo("Configuring split-tunnel with custom IPv4 routes");
    configureSplitTunnel(adapter, gateway, *config.ipv4_include);
  }
}

// Why an address's router (the lease's or the static gateway) is none the
// routes can go through: nothing given, or an address that cannot be the
// tunnel's router, named for what it is.
std::string missingRouterReason(std::uint32_t router, std::uint32_t own_ip, std::uint32_t server_ip) {
  if (router == 0) return "the tunnel's network has no router";
  if (server_ip != 0 && router == server_ip) {
    return std::string("the tunnel's router ") + Ipv4Text(router).c_str() + " is the VPN server's own address";
  }
  if (router == own_ip) return std::string("the tunnel's router ") + Ipv4Text(router).c_str() + " is this host's own address";
  return std::string("the tunnel's router ") + Ipv4Text(router).c_str() + " is no usable address";
}

// An address without a router brings no route: the settings that asked
// for routes say so and why, as the host keeps sending around the tunnel.
void logRoutesWithoutRouter(const VarnelClient& client, const AdapterWrapper& adapter, const std::string& why) {
  if (!adapter.real_adapter) return;
  const ClientConfig& config = client.config;
  if (config.default_route) {
    logWarning("[ROUTING] Full-tunnel not configured: %s, IPv4 traffic keeps the host's routes", why.c_str());
  }
  if (config.enable_custom_routes && config.ipv4_include) {
    logWarning("[ROUTING] Split-tunnel not configured: %s", why.c_str());
  }
}

// The full tunnel was on, or was asked for through a router, and its routes
// are not in place after the lease: all traffic would leave by the host's
// own way while the session runs, so the session ends. A lease that brings
// no router says why in the one error line; routes that could not be added
// were logged as they failed, and a tunnel interface that went away is the
// supervisor's to say.
void endSessionWithoutItsFullTunnel(VarnelClient& client, AdapterWrapper& adapter, bool had_full_tunnel,
                                    std::uint32_t router, const std::string& no_router_reason, std::uint32_t address) {
  if (!adapter.real_adapter || adapter.full_tunnel || !client.config.default_route) return;
  const bool asked = router != 0 && client.server_socket_address && client.server_socket_address->address.isIpv4();
  if (!had_full_tunnel && !asked) return;
  // An adapter with no interface of the host's (one in memory) has no
  // routes to bring.
  if (HostCommandRunner* host = adapter.hostCommands(); host != nullptr && !host->bound()) return;
  if (adapter.interface_index != 0 && !linkState(adapter.interface_index).exists) return;
  if (router == 0) {
    logError("The full tunnel cannot be kept with the new DHCP lease of %s: %s", Ipv4Text(address).c_str(),
             no_router_reason.c_str());
  }
  endSessionForRefusedAddress(client);
}

void applyAck(VarnelClient& client, AdapterWrapper& adapter, VirtualNic& nic, HubLink& link, const DhcpReply& ack,
              std::int64_t now_ms) {
  std::uint32_t server_ip = serverIpv4(client);
  std::uint32_t mask = usableNetmask(ack.subnet_mask, ack.yiaddr);
  if (!mayTakeTunnelAddress(client, adapter, ack.yiaddr, mask, TunnelAddressSource::dhcp_lease)) {
    refuseLease(client, nic);
    return;
  }
  std::uint32_t router = usableOrZero(ack.router, server_ip);
  if (router == ack.yiaddr) router = 0;
  std::uint32_t dns1 = usableOrZero(ack.dns1, server_ip);
  std::uint32_t dns2 = usableOrZero(ack.dns2, server_ip);

  logInfo("Received DHCP Ack");
  bool was_configured = nic.configured;
  DhcpClient& dhcp = nic.dhcp;
  // The exchange is over: a later one (a refused renewal, an expired lease)
  // has the whole retry budget.
  dhcp.retry_count = 0;
  dhcp.last_warning_ms = 0;
  nic.own_ip = ack.yiaddr;
  nic.gateway_ip = router;
  nic.gateway_arp_due = true;
  nic.announce_due = true;
  nic.gateway_mac_known = false;
  nic.gateway_query_sent = false;
  dhcp.state = DhcpState::bound;
  nic.configured = true;
  startLeaseTimers(dhcp, ack, now_ms);

  client.assigned_ip.store(ack.yiaddr);
  client.assigned_mask.store(mask);
  client.gateway_ip.store(router);
  client.assigned_dns1.store(dns1);
  client.assigned_dns2.store(dns2);

  logInfo("DHCP: Subnet mask %s", Ipv4Text(mask).c_str());
  logInfo("DHCP: Router %s", Ipv4Text(router).c_str());
  logInfo("DHCP: DNS %s", Ipv4Text(dns1).c_str());
  logInfo("DHCP: Server ID %s", Ipv4Text(ack.server_id).c_str());
  logInfo("DHCP: Lease time %us", ack.lease_seconds);

  if (adapter.real_adapter && adapter.device) {
    Status configured = adapter.device->configure(ack.yiaddr, mask, router);
    if (!configured) logError("Failed to configure interface: %s", errorLabel(configured.error()));
  }
  logInfo("IP Address %s", Ipv4Text(ack.yiaddr).c_str());
  logInfo("Router %s", Ipv4Text(router).c_str());
  logDnsLine("DNS ", dns1, dns2);

  // Setting the address again took the old one off the tunnel first, and
  // with it the kernel dropped every route through the tunnel: they are
  // requested again, through the new router.
  const bool had_full_tunnel = was_configured && adapter.full_tunnel;
  if (was_configured) forgetTunnelRoutes(adapter);
  if (router != 0) {
    requestRoutesThrough(client, adapter, router);
  } else {
    logRoutesWithoutRouter(client, adapter, missingRouterReason(ack.router, ack.yiaddr, server_ip));
  }
  endSessionWithoutItsFullTunnel(client, adapter, had_full_tunnel, router,
                                 router == 0 ? missingRouterReason(ack.router, ack.yiaddr, server_ip) : std::string(),
                                 ack.yiaddr);
  // A new lease without the full tunnel's routes lets IPv6 go as it did.
  settleIpv6Refusal(adapter);
  link.endDhcpWidening();
  raiseEvent(client, ClientEvent::dhcpConfigured(ack.yiaddr, mask, router));
}

// A renewal's answer that keeps the address, mask and router only moves the
// lease on; one that changes them is applied like a new lease.
void onRenewalAck(VarnelClient& client, AdapterWrapper& adapter, VirtualNic& nic, HubLink& link,
                  const DhcpReply& ack, std::int64_t now_ms) {
  bool same = ack.yiaddr == client.assigned_ip.load() &&
              usableNetmask(ack.subnet_mask, ack.yiaddr) == client.assigned_mask.load() &&
              usableOrZero(ack.router, serverIpv4(client)) == client.gateway_ip.load();
  if (!same) {
    applyAck(client, adapter, nic, link, ack, now_ms);
    return;
  }
  startLeaseTimers(nic.dhcp, ack, now_ms);
  logInfo("DHCP: lease of %s renewed for %us", Ipv4Text(ack.yiaddr).c_str(), ack.lease_seconds);
}

bool fromOurServer(const DhcpClient& dhcp, const DhcpReply& reply) { return reply.server_id == dhcp.server_id; }

}  // namespace

DhcpShortFrame buildDhcpDiscover(const MacAddress& own_mac, std::uint32_t xid) {
  return buildShort(own_mac, xid, 0, kDhcpDiscover);
}

DhcpShortFrame buildDhcpInform(const MacAddress& own_mac, std::uint32_t xid, std::uint32_t address) {
  return buildShort(own_mac, xid, address, kDhcpInform);
}

DhcpShortFrame buildDhcpRenewal(const MacAddress& own_mac, std::uint32_t xid, std::uint32_t leased_ip) {
  return buildShort(own_mac, xid, leased_ip, kDhcpRequest);
}

DhcpRequestFrame buildDhcpRequest(const MacAddress& own_mac, std::uint32_t xid, std::uint32_t requested_ip,
                                  std::uint32_t server_id) {
  DhcpRequestFrame frame;
  writeCommon(frame, own_mac, xid, 0, 0);
  std::size_t at = writeTypeAndList(frame, kOptionsOffset, kDhcpRequest);
  frame[at++] = 50;
  frame[at++] = 4;
  writeU32(frame, at, requested_ip);
  at += 4;
  frame[at++] = 54;
  frame[at++] = 4;
  writeU32(frame, at, server_id);
  at += 4;
  writeParameterList(frame, at);
  return frame;
}

std::optional<DhcpReply> parseDhcpReply(std::span<const std::uint8_t> frame, std::uint32_t xid) {
  std::size_t length = frame.size();
  if (length < 34 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 17) return std::nullopt;
  std::size_t header = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
  std::size_t udp = 14 + header;
  if (length < udp + 8 || readU16(frame, udp) != 67 || readU16(frame, udp + 2) != 68) return std::nullopt;
  std::size_t bootp = udp + 8;
  if (length < bootp + 240) return std::nullopt;
  if (frame[bootp] != 2 || readU32(frame, bootp + 4) != xid || readU32(frame, bootp + 236) != kMagicCookie ||
      length <= bootp + 240) {
    return std::nullopt;
  }
  DhcpReply reply;
  reply.yiaddr = readU32(frame, bootp + 16);
  std::size_t at = bootp + 240;
  while (at < length) {
    std::uint8_t code = frame[at];
    if (code == 0) {
      ++at;
      continue;
    }
    if (code == 255) break;
    if (at + 1 >= length) break;
    std::size_t size = frame[at + 1];
    std::size_t data = at + 2;
    if (data + size > length) break;
    auto value = [&] { return readU32(frame, data); };
    switch (code) {
      case 53:
        if (size >= 1) {
          reply.has_type = true;
          reply.type = frame[data];
        }
        break;
      case 1:
        if (size >= 4) reply.subnet_mask = value();
        break;
      case 3:
        if (size >= 4) reply.router = value();
        break;
      case 6:
        if (size >= 4) {
          reply.dns1 = value();
          reply.dns2 = size >= 8 ? readU32(frame, data + 4) : 0;
        }
        break;
      case 51:
        if (size >= 4) reply.lease_seconds = value();
        break;
      case 54:
        if (size >= 4) reply.server_id = value();
        break;
      case 58:
        if (size >= 4) reply.renewal_seconds = value();
        break;
      default:
        break;
    }
    at = data + size;
  }
  return reply;
}

bool isUsableHubAddress(std::uint32_t address, std::uint32_t server_ip) {
  std::uint32_t first = address >> 24;
  if (first == 0 || first == 127 || first >= 224) return false;
  return server_ip == 0 || address != server_ip;
}

std::uint32_t usableNetmask(std::uint32_t lease_mask, std::uint32_t address) {
  std::uint32_t prefix = prefixLength(lease_mask);
  if (prefix == 0 || netmaskOfPrefix(prefix) != lease_mask) return naturalMask(address);
  return lease_mask;
}

Status sendDhcpDiscover(VirtualNic& nic, HubLink& link) {
  DhcpShortFrame frame = buildDhcpDiscover(nic.own_mac, nic.dhcp.xid);
  return link.sendFrame(frame);
}

Status sendDhcpInform(VirtualNic& nic, HubLink& link, std::uint32_t address) {
  DhcpShortFrame frame = buildDhcpInform(nic.own_mac, nic.dhcp.inform_xid, address);
  return link.sendFrame(frame);
}

Status sendDhcpRequest(VirtualNic& nic, HubLink& link) {
  DhcpRequestFrame frame = buildDhcpRequest(nic.own_mac, nic.dhcp.xid, nic.dhcp.offered_ip, nic.dhcp.server_id);
  return link.sendFrame(frame);
}

void startDhcp(VarnelClient& client, AdapterWrapper& adapter, VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  DhcpClient& dhcp = nic.dhcp;
  if (client.config.static_ip) {
    std::uint32_t address = 0;
    if (client.config.static_ip->static_ipv4) address = parseIpv4Literal(*client.config.static_ip->static_ipv4).value_or(0);
    Status sent = sendDhcpInform(nic, link, address);
    if (!sent) logDhcpSendFailed(sent.error());
    if (nic.pause_ms != nullptr) nic.pause_ms(50);
    // A usable static address needs no lease: the host is configured with it
    // at once, and no DISCOVER asks the hub for a second address.
    if (address != 0 && isUsableHubAddress(address, serverIpv4(client))) {
      nic.own_ip = address;
      std::uint32_t gateway = client.gateway_ip.load();
      nic.gateway_ip = gateway != address && isUsableHubAddress(gateway, serverIpv4(client)) ? gateway : 0;
      nic.announce_due = true;
      nic.gateway_arp_due = true;
      nic.configured = true;
      // What an acknowledgement would do next: the routes through the
      // gateway, and the primary connection's own direction back.
      if (nic.gateway_ip != 0) {
        requestRoutesThrough(client, adapter, nic.gateway_ip);
      } else {
        logRoutesWithoutRouter(client, adapter, missingRouterReason(gateway, address, serverIpv4(client)));
      }
      link.endDhcpWidening();
      return;
    }
  }
  Status sent = sendDhcpDiscover(nic, link);
  if (!sent) {
    logDhcpDiscoverFailed(sent.error());
    return;
  }
  dhcp.state = DhcpState::discover_sent;
  dhcp.last_send_ms = now_ms;
}

void handleDhcpReply(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter,
                     VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  DhcpClient& dhcp = nic.dhcp;
  std::optional<DhcpReply> reply = parseDhcpReply(frame, dhcp.xid);
  if (!reply || !reply->has_type) return;
  switch (dhcp.state) {
    case DhcpState::discover_sent:
      if (reply->type == kDhcpOffer) onOffer(client, adapter, nic, link, *reply, now_ms);
      return;
    case DhcpState::request_sent:
      if (!fromOurServer(dhcp, *reply)) return;
      if (reply->type == kDhcpAck) {
        // An acknowledgement without an address answers no lease request.
        if (!isUsableHubAddress(reply->yiaddr, 0)) return;
        applyAck(client, adapter, nic, link, *reply, now_ms);
      } else if (reply->type == kDhcpNak) {
        logWarning("DHCP: server refused the request — restarting discovery");
        restartAfterRefusal(nic, now_ms);
      }
      return;
    case DhcpState::bound:
      if (!dhcp.renewing || !fromOurServer(dhcp, *reply)) return;
      if (reply->type == kDhcpAck && isUsableHubAddress(reply->yiaddr, 0)) {
        onRenewalAck(client, adapter, nic, link, *reply, now_ms);
      } else if (reply->type == kDhcpNak) {
        logWarning("DHCP: server refused the renewal — restarting discovery");
        restartAfterRefusal(nic, now_ms);
      }
      return;
    case DhcpState::idle:
      return;
  }
}

void runDhcpTimers(VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  DhcpClient& dhcp = nic.dhcp;
  if (dhcp.state == DhcpState::bound) {
    if (dhcp.renew_at_ms == 0 || now_ms < dhcp.next_renewal_ms) return;
    if (now_ms >= dhcp.expires_at_ms) {
      logWarning("DHCP: lease of %s expired without renewal — restarting discovery", Ipv4Text(nic.own_ip).c_str());
      restartDiscovery(nic, link, now_ms);
      return;
    }
    dhcp.renewing = true;
    DhcpShortFrame renewal = buildDhcpRenewal(nic.own_mac, dhcp.xid, nic.own_ip);
    Status sent = link.sendFrame(renewal);
    if (!sent) logDhcpSendFailed(sent.error());
    std::int64_t left = dhcp.expires_at_ms - now_ms;
    dhcp.next_renewal_ms = std::min(dhcp.expires_at_ms, now_ms + std::max(kMinRenewalRetryMs, left / 2));
    return;
  }

  if (dhcp.retry_count < kDhcpMaxRetries && now_ms - dhcp.last_send_ms >= kDhcpRetryIntervalMs) {
    if (dhcp.state == DhcpState::discover_sent) {
      Status sent = sendDhcpDiscover(nic, link);
      if (!sent) logDhcpSendFailed(sent.error());
      dhcp.last_send_ms = now_ms;
      ++dhcp.retry_count;
    } else if (dhcp.state == DhcpState::request_sent && dhcp.offered_ip != 0) {
      (void)sendDhcpRequest(nic, link);
      dhcp.last_send_ms = now_ms;
      ++dhcp.retry_count;
      logInfo("DHCP REQUEST retry #%u", dhcp.retry_count);
    }
  }
  if (dhcp.retry_count >= kDhcpMaxRetries && dhcp.state == DhcpState::discover_sent &&
      (dhcp.last_warning_ms == 0 || now_ms - dhcp.last_warning_ms >= kDhcpWarningIntervalMs)) {
    logWarning("DHCP: no response after %u retries \xE2\x80\x94 server does not respond", dhcp.retry_count);
    dhcp.last_warning_ms = now_ms;
  }
}

}  // namespace varnel

// VirtualNic: the engine's Ethernet host on the virtual hub (ARP, DHCP,
// DHCPv6) and the frames it sends. Runs only on the data-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/random_source.h"
#include "vnic/mac_address.h"

struct VarnelClient;

namespace varnel {

struct BlockCodec;
struct ConnectionManager;
class AdapterWrapper;

enum class DhcpState : std::uint8_t { none = 0, discover_sent = 1, request_sent = 2, inform_sent = 3, bound = 4 };

struct VirtualNic {
  MacAddress own_mac{};
  // DHCP client
  DhcpState dhcp_state = DhcpState::none;
  std::uint32_t offered_ip = 0;
  std::uint32_t server_id = 0;
  std::int64_t last_dhcp_ms = 0;
  // ARP
  bool arp_reply_pending = false;
  MacAddress arp_requester_mac{};
  std::uint32_t arp_requester_ip = 0;
  bool garp_now = false;
  bool gateway_arp_now = false;
  MacAddress gateway_mac{};
  bool gateway_mac_known = false;
  // DHCPv6 client
  bool dhcpv6_done = false;
  bool solicit_sent = false;
  std::uint32_t solicit_count = 0;
  std::int64_t last_solicit_ms = 0;
  bool duid_ready = false;
};

// Where the virtual host sends: the pool when one is live, else the single
// connection's codec.
struct SendTarget {
  ConnectionManager* pool = nullptr;
  BlockCodec* fallback = nullptr;
};

// One frame from the tunnel that the data loop does not deliver itself.
void handleInboundFrame(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter,
                        VirtualNic& nic, SendTarget target, std::uint32_t dhcp_xid, const MacAddress& own_mac,
                        bool& vnic_configured);
void noteArpRequestForUs(VirtualNic& nic, std::uint32_t assigned_ip, std::span<const std::uint8_t> frame);
void learnGatewayMac(VirtualNic& nic, std::uint32_t gateway_ip, std::span<const std::uint8_t> frame);

Status sendGarp(BlockCodec& codec, const MacAddress& own_mac, std::uint32_t address);
Status sendGatewayArpRequest(BlockCodec& codec, const MacAddress& own_mac, std::uint32_t own_ip,
                             std::uint32_t gateway_ip);
Status sendArpReply(BlockCodec& codec, const MacAddress& own_mac, std::uint32_t own_ip,
                    const MacAddress& requester_mac, std::uint32_t requester_ip);
Status sendDhcpDiscover(BlockCodec& codec, const MacAddress& own_mac, std::uint32_t xid);
Status sendDhcpInform(BlockCodec& codec, const MacAddress& own_mac, std::uint32_t xid,
                      std::optional<std::string_view> static_address);
Status sendDhcpRequest(BlockCodec& codec, const MacAddress& own_mac, std::uint32_t xid, std::uint32_t requested_ip,
                       std::uint32_t server_id);
Status sendDhcpv6Solicit(BlockCodec& codec, const MacAddress& own_mac, VarnelClient& client);

// The Ethernet frame for one IP packet from the adapter, written into out
// (which needs packet.size() + 14 bytes); its length, or nothing for a
// packet that is neither IPv4 nor IPv6.
std::optional<std::size_t> encapsulateIpPacket(std::span<const std::uint8_t> packet, const MacAddress& own_mac,
                                               const std::optional<MacAddress>& gateway_mac, RandomSource& random,
                                               std::span<std::uint8_t> out);

}  // namespace varnel

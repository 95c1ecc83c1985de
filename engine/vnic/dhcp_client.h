// The DHCP client of the virtual host: DISCOVER, REQUEST and, with static
// settings, INFORM; the hub's OFFER and ACK; retries; applying the lease to
// the adapter, the client record and the routes; renewal before the lease
// runs out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "vnic/mac_address.h"
#include "vnic/virtual_nic.h"

struct VarnelClient;

namespace varnel {

inline constexpr std::size_t kDhcpShortFrameSize = 292;  // DISCOVER, INFORM, renewal REQUEST
inline constexpr std::size_t kDhcpRequestFrameSize = 304;
inline constexpr std::uint32_t kDhcpRetryIntervalMs = 3000;
inline constexpr std::uint32_t kDhcpMaxRetries = 5;
inline constexpr std::uint32_t kDhcpWarningIntervalMs = 5000;

enum DhcpMessageType : std::uint8_t {
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpInform = 8,
};

using DhcpShortFrame = std::array<std::uint8_t, kDhcpShortFrameSize>;
using DhcpRequestFrame = std::array<std::uint8_t, kDhcpRequestFrameSize>;

DhcpShortFrame buildDhcpDiscover(const MacAddress& own_mac, std::uint32_t xid);
// From and for the given address (0.0.0.0 when the static text was invalid).
DhcpShortFrame buildDhcpInform(const MacAddress& own_mac, std::uint32_t xid, std::uint32_t address);
DhcpRequestFrame buildDhcpRequest(const MacAddress& own_mac, std::uint32_t xid, std::uint32_t requested_ip,
                                  std::uint32_t server_id);
// The renewal of a bound lease: a REQUEST from and with ciaddr the leased
// address, without options 50 and 54.
DhcpShortFrame buildDhcpRenewal(const MacAddress& own_mac, std::uint32_t xid, std::uint32_t leased_ip);

// What a reply of the hub's DHCP server says; 0 for what it did not carry.
struct DhcpReply {
  bool has_type = false;
  std::uint8_t type = 0;
  std::uint32_t yiaddr = 0;
  std::uint32_t subnet_mask = 0;
  std::uint32_t router = 0;
  std::uint32_t dns1 = 0;
  std::uint32_t dns2 = 0;
  std::uint32_t lease_seconds = 0;
  std::uint32_t renewal_seconds = 0;  // option 58
  std::uint32_t server_id = 0;
};

// The reply for this transaction, or nothing when the frame is not a BOOTP
// reply from port 67 to 68 with that xid, the magic cookie and at least
// one option byte.
std::optional<DhcpReply> parseDhcpReply(std::span<const std::uint8_t> frame, std::uint32_t xid);

// An address the hub may give the host: not 0.0.0.0/8, loopback,
// multicast, reserved or broadcast, and not the VPN server's own address.
bool isUsableHubAddress(std::uint32_t address, std::uint32_t server_ip);
// The mask to apply: the lease's when it is a contiguous mask of 1 to 32
// bits, else the natural mask of the address's class, so a lease without
// a mask never becomes a /0.
std::uint32_t usableNetmask(std::uint32_t lease_mask, std::uint32_t address);

// With a usable static IPv4 address the host is configured at once: no
// DISCOVER, the routes through the static gateway requested and the DHCP
// widening ended, as an acknowledgement would.
void startDhcp(VarnelClient& client, AdapterWrapper& adapter, VirtualNic& nic, HubLink& link, std::int64_t now_ms);
// The DHCP step of handleInboundFrame, and the answers to a renewal.
void handleDhcpReply(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter,
                     VirtualNic& nic, HubLink& link, std::int64_t now_ms);
void runDhcpTimers(VirtualNic& nic, HubLink& link, std::int64_t now_ms);

Status sendDhcpDiscover(VirtualNic& nic, HubLink& link);
Status sendDhcpInform(VirtualNic& nic, HubLink& link, std::uint32_t address);
Status sendDhcpRequest(VirtualNic& nic, HubLink& link);

}  // namespace varnel

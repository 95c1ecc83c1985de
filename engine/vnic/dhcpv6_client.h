// The DHCPv6 client of the virtual host: a Solicit asking for Rapid Commit,
// a Reply accepted for its IA address, a few retries, then a warning. The
// Solicit comes from the host's link-local address with a valid UDP
// checksum, and neighbour solicitations for that address are answered, so
// that a real server can send its Reply back.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "vnic/mac_address.h"
#include "vnic/virtual_nic.h"

struct VarnelClient;

namespace varnel {

inline constexpr std::size_t kDhcpv6SolicitFrameSize = 114;
inline constexpr std::size_t kNeighborAdvertisementFrameSize = 86;
inline constexpr std::uint32_t kDhcpv6RetryIntervalMs = 5000;
inline constexpr std::uint32_t kDhcpv6MaxRetries = 3;

using Ipv6Address = std::array<std::uint8_t, 16>;
using Duid = std::array<std::uint8_t, 14>;

struct Dhcpv6Client {
  bool v6_done = false;
  bool solicit_sent = false;
  std::uint32_t v6_xid = 0;  // 24 bits
  std::uint32_t iaid = 0;
  Duid duid{};
  std::uint32_t solicit_count = 0;
  std::int64_t last_solicit_ms = 0;
  Ipv6Address ia_address{};
};

// DUID-LLT: type 1, hardware type 1, seconds since 2000-01-01 UTC (0 before
// then), the MAC.
Duid buildDuidLlt(const MacAddress& mac, std::int64_t unix_seconds);
// fe80::/64 with the modified EUI-64 interface identifier of the MAC.
Ipv6Address linkLocalAddress(const MacAddress& mac);
std::array<std::uint8_t, kDhcpv6SolicitFrameSize> buildDhcpv6Solicit(const Dhcpv6Client& v6, const MacAddress& own_mac);

void startDhcpv6(VarnelClient& client, VirtualNic& nic, HubLink& link, std::int64_t now_ms);
// The last step of handleInboundFrame. True when the frame was a DHCPv6
// Reply for this client's transaction (accepted or not).
bool handleDhcpv6Reply(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter);
void runDhcpv6Timers(VarnelClient& client, VirtualNic& nic, HubLink& link, std::int64_t now_ms);
Status sendDhcpv6Solicit(VarnelClient& client, VirtualNic& nic, HubLink& link);

// Answers a neighbour solicitation for the host's link-local address with
// an advertisement of its MAC. True when the frame was such a solicitation.
bool answerNeighborSolicitation(VirtualNic& nic, HubLink& link, std::span<const std::uint8_t> frame);

}  // namespace varnel

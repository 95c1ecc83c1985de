// The hub's built-in gateway: one port with its own MAC address that
// answers ARP for the gateway address, ICMP echo to it, DHCP (address,
// mask, router, two DNS servers from a pool, one lease per MAC address),
// DHCPv6 (an address of the /64 prefix per client), and routes IPv4 and
// IPv6 packets sent to its MAC address on to the client that holds the
// destination address.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub.h"

namespace varnel::testserver {

// The gateway's MAC address: locally administered, the same in every run.
inline constexpr MacAddress kGatewayMac = {0x02, 0x56, 0x4e, 0x00, 0x00, 0x01};

struct GatewaySettings {
  std::uint32_t gateway = 0;  // IPv4 values with the first component most significant
  std::uint32_t netmask = 0;
  std::uint32_t pool_start = 0;
  std::uint32_t dns1 = 0;
  std::uint32_t dns2 = 0;
  std::uint32_t lease_seconds = 86400;
  // When set, a renewal (a REQUEST of a lease holder naming no address) is
  // acknowledged with this address instead of the one held.
  std::uint32_t renewal_address = 0;
  // When set, such a renewal is acknowledged naming this router instead of
  // the gateway.
  std::uint32_t renewal_router = 0;
  std::array<std::uint8_t, 16> ipv6_prefix{};  // the first 8 bytes are used
  bool dhcpv6 = true;
};

// Parses dotted decimal into the value above; nothing for another text.
std::optional<std::uint32_t> parseIpv4(const std::string& text);

class Gateway : public HubPort {
 public:
  Gateway(Hub& hub, const GatewaySettings& settings);

  bool deliverFrame(std::span<const std::uint8_t> frame) override;

  const MacAddress& mac() const { return mac_; }
  // The address leased to `client`, when it has one.
  std::optional<std::uint32_t> leaseOf(const MacAddress& client) const;

  std::atomic<std::uint64_t> arp_replies{0};
  std::atomic<std::uint64_t> icmp_replies{0};
  std::atomic<std::uint64_t> dhcp_offers{0};
  std::atomic<std::uint64_t> dhcp_acks{0};
  std::atomic<std::uint64_t> dhcpv6_replies{0};
  std::atomic<std::uint64_t> routed{0};

  // Builds the answer to one frame without sending it (empty when the frame
  // needs none); the tests call it directly.
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> frame);

 private:
  std::vector<std::uint8_t> answerArp(std::span<const std::uint8_t> frame);
  std::vector<std::uint8_t> answerIpv4(std::span<const std::uint8_t> frame);
  std::vector<std::uint8_t> answerDhcp(std::span<const std::uint8_t> frame, std::size_t ip_header);
  std::vector<std::uint8_t> answerIpv6(std::span<const std::uint8_t> frame);
  std::vector<std::uint8_t> answerDhcpv6(std::span<const std::uint8_t> frame);
  std::vector<std::uint8_t> route(std::span<const std::uint8_t> frame, const MacAddress& to);
  std::optional<std::uint32_t> leaseFor(const MacAddress& client, std::uint32_t requested);

  Hub& hub_;
  GatewaySettings settings_;
  MacAddress mac_;
  mutable std::mutex mutex_;
  std::map<MacAddress, std::uint32_t> leases_;
  std::map<std::uint32_t, MacAddress> holders_;
  std::map<std::array<std::uint8_t, 16>, MacAddress> v6_holders_;
  std::map<MacAddress, std::uint32_t> v6_index_;
};

}  // namespace varnel::testserver

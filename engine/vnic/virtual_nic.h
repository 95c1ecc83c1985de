// VirtualNic: the engine's Ethernet host on the virtual hub. It strips and
// adds the Ethernet header between the hub's frames and the adapter's IP
// packets, answers ARP for its own address, learns the gateway's MAC,
// announces itself with gratuitous ARP and runs the DHCP and DHCPv6
// clients (dhcp_client.h, dhcpv6_client.h). Runs only on the data-loop
// thread, which owns the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "platform/random_source.h"
#include "vnic/mac_address.h"

struct VarnelClient;

namespace varnel {

class AdapterWrapper;

inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kArpFrameSize = 42;
inline constexpr std::size_t kLargestAdapterPacket = 1500;
inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;
inline constexpr MacAddress kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// What the virtual host needs of the data plane. The data loop implements
// it over its connections.
class HubLink {
 public:
  virtual ~HubLink() = default;
  // One frame as a one-block message (sendBlocks) on the connection that
  // pickSendConnection chooses.
  virtual Status sendFrame(std::span<const std::uint8_t> frame) = 0;
  // The DHCP acknowledgement ends the half-connection widening: when the
  // pool is live and the primary connection was widened for DHCP, its saved
  // direction comes back and the flag is cleared.
  virtual void endDhcpWidening() = 0;
};

enum class DhcpState : std::uint8_t { idle = 0, discover_sent = 1, request_sent = 2, bound = 4 };

struct DhcpClient {
  DhcpState state = DhcpState::idle;
  std::uint32_t xid = 0;         // every lease message of the session
  std::uint32_t inform_xid = 0;  // the INFORM's own, so its answer is never the lease's
  std::uint32_t offered_ip = 0;
  std::uint32_t server_id = 0;
  std::int64_t last_send_ms = 0;
  std::int64_t last_warning_ms = 0;
  std::uint32_t retry_count = 0;
  // The lease, from the acknowledgement: renewal starts at renew_at_ms and
  // the address is given up at expires_at_ms (0: no lease time given).
  std::int64_t bound_at_ms = 0;
  std::int64_t renew_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  bool renewing = false;
  std::int64_t next_renewal_ms = 0;
};

struct VirtualNic {
  MacAddress own_mac{};
  bool configured = false;  // never cleared during the session
  std::uint32_t own_ip = 0;
  std::uint32_t gateway_ip = 0;
  std::uint32_t arp_requester_ip = 0;
  bool gateway_arp_due = false;
  bool announce_due = false;
  bool arp_reply_pending = false;
  MacAddress arp_requester_mac{};
  MacAddress gateway_mac{};
  bool gateway_mac_known = false;
  std::int64_t last_garp_ms = 0;
  // The gateway query is repeated, with a growing pause, until a reply from
  // the gateway to this host has taught its MAC; every later such reply
  // replaces it.
  bool gateway_query_sent = false;
  std::int64_t last_gateway_query_ms = 0;
  std::uint32_t gateway_query_interval_ms = 0;
  DhcpClient dhcp;

  // Where the host draws random bytes, reads the time and pauses; the data
  // loop sets them from the client, tests replace them.
  RandomSource* random = nullptr;
  void (*pause_ms)(std::uint32_t milliseconds) = nullptr;
};

// Times (now_ms) are the data loop's milliseconds, sampled once per pass;
// every time the host stores is on that clock.

// Start-up, run by the data loop before its first pass: the record
// initialised from the adapter's MAC, the probe GARP, 300 ms, then the DHCP
// and DHCPv6 clients.
void startVirtualHost(VarnelClient& client, AdapterWrapper& adapter, VirtualNic& nic, HubLink& link,
                      std::int64_t now_ms);

// One frame from the tunnel that the data loop hands over.
void handleInboundFrame(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter,
                        VirtualNic& nic, HubLink& link, std::int64_t now_ms);

// While configured the data loop delivers IPv4 and IPv6 frames itself; it
// offers each to this first. True when the frame was for the virtual host
// (a DHCP answer to a renewal, a DHCPv6 Reply, a neighbour solicitation for
// its link-local address) and was handled here instead.
bool takeVirtualHostFrame(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter,
                          VirtualNic& nic, HubLink& link, std::int64_t now_ms);

// The next time the host's timers want a pass (already past when a duty is
// due); kNoVirtualHostTimer when none waits.
inline constexpr std::int64_t kNoVirtualHostTimer = INT64_MAX;
std::int64_t nextVirtualHostTimerMs(const VarnelClient& client, const VirtualNic& nic, std::int64_t now_ms);

// The payload after the Ethernet header into the adapter. False when it
// was not delivered; ring_full is then set and ring_drops counted when the
// device refused it (no session, no room), and nothing happens without a
// device.
bool deliverToAdapter(VarnelClient& client, AdapterWrapper& adapter, std::span<const std::uint8_t> frame);

void noteArpRequestForUs(VirtualNic& nic, std::span<const std::uint8_t> frame);
void learnGatewayMac(VirtualNic& nic, std::span<const std::uint8_t> frame);

// The period of the periodic GARP: the setting, but at least a second, so a
// setting of 0 does not announce on every pass of the data loop.
inline std::uint32_t garpPeriodMs(std::uint32_t garp_interval_ms) {
  return garp_interval_ms < 1000 ? 1000 : garp_interval_ms;
}

// The ARP duties of one pass, after the pass received frames and read the
// adapter, before the keep-alive and the DHCP timers.
void runArpDuties(VirtualNic& nic, HubLink& link, std::int64_t now_ms, std::uint32_t garp_interval_ms);

// One ARP frame each; a failed send is logged ("sendBlocks (GARP) failed: "
// or "sendBlocks (ARP) failed: ") and returned.
Status sendGarp(VirtualNic& nic, HubLink& link, std::uint32_t sender_ip);
Status sendGatewayArpRequest(VirtualNic& nic, HubLink& link);
Status sendArpReply(VirtualNic& nic, HubLink& link);
std::array<std::uint8_t, kArpFrameSize> buildArpFrame(const MacAddress& destination, const MacAddress& own_mac,
                                                      std::uint16_t opcode, std::uint32_t sender_ip,
                                                      const MacAddress& target_mac, std::uint32_t target_ip);

// The frame for one adapter packet, written into out (which needs
// packet.size() + 14 bytes); its length, or nothing for a packet that is
// empty, over 1500 bytes or neither IPv4 nor IPv6.
std::optional<std::size_t> encapsulateIpPacket(VirtualNic& nic, std::span<const std::uint8_t> packet,
                                               std::span<std::uint8_t> out);

// Big-endian field helpers of the frame code.
inline std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
inline std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}
inline void writeU16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
inline void writeU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(value);
}

}  // namespace varnel

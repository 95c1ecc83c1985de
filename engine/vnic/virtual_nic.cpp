/*
 * Runs the engine's Ethernet host on the hub. startVirtualHost resets the record, draws the DHCP
 * transaction ids, sends a probe GARP, pauses, then starts DHCP and DHCPv6. Until configured,
 * handleInboundFrame offers every frame to the DHCP and neighbour-solicitation handlers. Once
 * configured, IP frames go first to takeVirtualHostFrame and the rest to the adapter, while ARP
 * frames only set flags or record MACs, which runArpDuties acts on in the next pass.
 * nextVirtualHostTimerMs tells the loop when those duties fall due. encapsulateIpPacket wraps
 * outgoing packets toward the gateway's MAC.
 */
#include "vnic/virtual_nic.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/dhcp_client.h"
#include "vnic/dhcpv6_client.h"
#include "vnic/vnic_log.h"
#include "vnic/wintun_device.h"

namespace varnel {
namespace {

constexpr std::uint32_t kProbePauseMs = 300;
constexpr MacAddress kZeroMac{};
// The gateway query backs off from here by doubling: 1000, 2000, 4000, 8000, 16000, then 32000
// capped to 30000.
constexpr std::uint32_t kFirstGatewayQueryRetryMs = 1000;
constexpr std::uint32_t kLongestGatewayQueryRetryMs = 30000;

std::uint16_t etherTypeOf(std::span<const std::uint8_t> frame) { return readU16(frame, 12); }

// The caller must make sure that at + 6 lies within the frame.
MacAddress macAt(std::span<const std::uint8_t> frame, std::size_t at) {
  MacAddress mac{};
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), 6, mac.begin());
  return mac;
}

// Finds the UDP header from the IHL nibble: with 0x45 it sits at 14 + 5*4 = 34, so at least 42
// bytes are needed. Byte 23 must be 17 (UDP), with source port 67 and destination port 68.
bool isDhcpReplyFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 34 || etherTypeOf(frame) != kEtherTypeIpv4 || frame[23] != 17) return false;
  std::size_t udp = kEthernetHeaderSize + static_cast<std::size_t>(frame[14] & 0x0F) * 4;
  return frame.size() >= udp + 8 && readU16(frame, udp) == 67 && readU16(frame, udp + 2) == 68;
}

// Once configured, DHCP replies are taken only while waiting for an OFFER or ACK or while
// renewing; at any other time they go on to the adapter.
bool dhcpListens(const DhcpClient& dhcp) {
  return dhcp.state == DhcpState::discover_sent || dhcp.state == DhcpState::request_sent ||
         (dhcp.state == DhcpState::bound && dhcp.renewing);
}

// The status is dropped because sendGarp has already logged a failure.
void sendGarpLogged(VirtualNic& nic, HubLink& link, std::uint32_t address) { (void)sendGarp(nic, link, address); }

}  // namespace

// Writes the Ethernet header and an Ethernet/IPv4 ARP body (htype 1, hlen 6, plen 4). own_mac
// serves as both the Ethernet source and the ARP sender MAC.
std::array<std::uint8_t, kArpFrameSize> buildArpFrame(const MacAddress& destination, const MacAddress& own_mac,
                                                      std::uint16_t opcode, std::uint32_t sender_ip,
                                                      const MacAddress& target_mac, std::uint32_t target_ip) {
  std::array<std::uint8_t, kArpFrameSize> frame{};
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(own_mac.begin(), own_mac.end(), frame.begin() + 6);
  writeU16(frame, 12, kEtherTypeArp);
  writeU16(frame, 14, 1);
  writeU16(frame, 16, kEtherTypeIpv4);
  frame[18] = 6;
  frame[19] = 4;
  writeU16(frame, 20, opcode);
  std::copy(own_mac.begin(), own_mac.end(), frame.begin() + 22);
  writeU32(frame, 28, sender_ip);
  std::copy(target_mac.begin(), target_mac.end(), frame.begin() + 32);
  writeU32(frame, 38, target_ip);
  return frame;
}

Status sendGarp(VirtualNic& nic, HubLink& link, std::uint32_t sender_ip) {
  // Sender and target IP are the same, the target MAC is zero and the frame is broadcast;
  // startVirtualHost sends it with address 0 as a probe.
  auto frame = buildArpFrame(kBroadcastMac, nic.own_mac, 1, sender_ip, kZeroMac, sender_ip);
  Status sent = link.sendFrame(frame);
  if (!sent) logGarpSendFailed(sent.error());
  return sent;
}

Status sendGatewayArpRequest(VirtualNic& nic, HubLink& link) {
  auto frame = buildArpFrame(kBroadcastMac, nic.own_mac, 1, nic.own_ip, kZeroMac, nic.gateway_ip);
  // Set before sending, so a failed send is still retried with runArpDuties' backoff.
  nic.gateway_query_sent = true;
  Status sent = link.sendFrame(frame);
  if (!sent) logArpSendFailed(sent.error());
  return sent;
}

Status sendArpReply(VirtualNic& nic, HubLink& link) {
  // Unicast back to the requester recorded by noteArpRequestForUs.
  auto frame = buildArpFrame(nic.arp_requester_mac, nic.own_mac, 2, nic.own_ip, nic.arp_requester_mac,
                             nic.arp_requester_ip);
  Status sent = link.sendFrame(frame);
  if (!sent) logArpSendFailed(sent.error());
  return sent;
}

void startVirtualHost(VarnelClient& client, AdapterWrapper& adapter, VirtualNic& nic, HubLink& link,
                      std::int64_t now_ms) {
  // Kept aside because the reset below wipes them, so replacements set by tests survive; the pause
  // falls back to sleepMs.
  RandomSource* random = nic.random != nullptr ? nic.random : client.random;
  auto pause = nic.pause_ms != nullptr ? nic.pause_ms : &sleepMs;
  nic = VirtualNic{};
  nic.random = random;
  nic.pause_ms = pause;
  nic.own_mac = adapter.mac;
  // The first four bytes give xid and the next four inform_xid. If they are equal, the top bit is
  // flipped: 0x10111213 twice gives an inform_xid of 0x90111213.
  std::uint8_t xids[8];
  random->fill(xids);
  nic.dhcp.xid = readU32(xids, 0);
  nic.dhcp.inform_xid = readU32(xids, 4);
  if (nic.dhcp.inform_xid == nic.dhcp.xid) nic.dhcp.inform_xid ^= 0x80000000u;

  sendGarpLogged(nic, link, 0);
  nic.pause_ms(kProbePauseMs);
  // The pause moved the loop's clock on.
  std::int64_t after_pause = now_ms + kProbePauseMs;
  startDhcp(client, adapter, nic, link, after_pause);
  startDhcpv6(client, nic, link, after_pause);
}

bool deliverToAdapter(VarnelClient& client, AdapterWrapper& adapter, std::span<const std::uint8_t> frame) {
  // Refused with no payload past the header, or without a real adapter and device; nothing is
  // counted then.
  if (frame.size() <= kEthernetHeaderSize || !adapter.real_adapter || !adapter.device) return false;
  Status written = adapter.device->write(frame.subspan(kEthernetHeaderSize));
  if (written) return true;
  client.ring_full.store(true, std::memory_order_relaxed);
  client.ring_drops.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void handleInboundFrame(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter,
                        VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  // Header-only frames are dropped before the receive counters.
  if (frame.size() <= kEthernetHeaderSize) return;
  std::uint16_t ether_type = etherTypeOf(frame);
  bool for_host = false;
  if (nic.configured) {
    if (ether_type == kEtherTypeIpv4 || ether_type == kEtherTypeIpv6) {
      for_host = takeVirtualHostFrame(client, frame, adapter, nic, link, now_ms);
      if (!for_host) deliverToAdapter(client, adapter, frame);
    } else if (ether_type == kEtherTypeArp && frame.size() >= 22) {
      std::uint16_t opcode = readU16(frame, 20);
      if (opcode == 1) {
        noteArpRequestForUs(nic, frame);
      } else if (opcode == 2) {
        learnGatewayMac(nic, frame);
      }
    }
  } else {
    // Before configuration no frame reaches the adapter.
    handleDhcpReply(client, frame, adapter, nic, link, now_ms);
    (void)answerNeighborSolicitation(nic, link, frame);
  }
  // Any frame not taken by the virtual host, in either phase, is also offered to the DHCPv6 reply
  // handler.
  if (!for_host) (void)handleDhcpv6Reply(client, frame, adapter);
  // Counts every frame longer than the header, including those the host consumed.
  client.bytes_received.fetch_add(frame.size(), std::memory_order_relaxed);
  client.packets_received.fetch_add(1, std::memory_order_relaxed);
}

bool takeVirtualHostFrame(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter,
                          VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  if (frame.size() <= kEthernetHeaderSize) return false;
  std::uint16_t ether_type = etherTypeOf(frame);
  if (ether_type == kEtherTypeIpv4) {
    if (!isDhcpReplyFrame(frame) || !dhcpListens(nic.dhcp)) return false;
    handleDhcpReply(client, frame, adapter, nic, link, now_ms);
    return true;
  }
  if (ether_type == kEtherTypeIpv6) {
    // Neighbour solicitations are tried before DHCPv6 replies.
    if (answerNeighborSolicitation(nic, link, frame)) return true;
    return handleDhcpv6Reply(client, frame, adapter);
  }
  return false;
}

void noteArpRequestForUs(VirtualNic& nic, std::span<const std::uint8_t> frame) {
  // Needs the full 42 bytes and a known own_ip, and the target IP at offset 38 must be ours. Only
  // the latest requester is kept, so a second request before runArpDuties replaces the first.
  if (frame.size() < kArpFrameSize || etherTypeOf(frame) != kEtherTypeArp || nic.own_ip == 0) return;
  if (readU32(frame, 38) != nic.own_ip) return;
  nic.arp_requester_mac = macAt(frame, 22);
  nic.arp_requester_ip = readU32(frame, 28);
  nic.arp_reply_pending = true;
}

void learnGatewayMac(VirtualNic& nic, std::span<const std::uint8_t> frame) {
  // The sender IP at offset 28 must be the gateway's.
  if (frame.size() < 32 || etherTypeOf(frame) != kEtherTypeArp || nic.gateway_ip == 0) return;
  if (readU32(frame, 28) != nic.gateway_ip) return;
  // Only a reply addressed to this host teaches the gateway's MAC; every
  // later one replaces it, so a gateway whose MAC changed is learned again.
  // A reply meant for another host, or a gratuitous one that names no
  // target, teaches nothing.
  if (frame.size() < kArpFrameSize || readU32(frame, 38) != nic.own_ip || macAt(frame, 32) != nic.own_mac) return;
  nic.gateway_mac = macAt(frame, 22);
  nic.gateway_mac_known = true;
  // Clearing this stops the query retries in runArpDuties.
  nic.gateway_query_sent = false;
}

void runArpDuties(VirtualNic& nic, HubLink& link, std::int64_t now_ms, std::uint32_t garp_interval_ms) {
  // No ARP traffic is sent before configuration.
  if (!nic.configured) return;
  if (nic.arp_reply_pending) {
    nic.arp_reply_pending = false;
    (void)sendArpReply(nic, link);
  }
  if (nic.announce_due) {
    nic.announce_due = false;
    sendGarpLogged(nic, link, nic.own_ip);
    nic.last_garp_ms = now_ms;
  }
  if (nic.gateway_arp_due) {
    nic.gateway_arp_due = false;
    (void)sendGatewayArpRequest(nic, link);
    nic.last_gateway_query_ms = now_ms;
    // Each fresh query restarts the backoff at 1000 ms.
    nic.gateway_query_interval_ms = kFirstGatewayQueryRetryMs;
  } else if (nic.gateway_query_sent && !nic.gateway_mac_known && nic.gateway_ip != 0 &&
             now_ms - nic.last_gateway_query_ms >= nic.gateway_query_interval_ms) {
    // Unanswered: asked again, each time after twice the pause, up to 30 s.
    (void)sendGatewayArpRequest(nic, link);
    nic.last_gateway_query_ms = now_ms;
    nic.gateway_query_interval_ms = std::min(kLongestGatewayQueryRetryMs, nic.gateway_query_interval_ms * 2);
  }
  // A GARP sent for announce_due above also restarts this period.
  if (now_ms - nic.last_garp_ms >= static_cast<std::int64_t>(garp_interval_ms)) {
    sendGarpLogged(nic, link, nic.own_ip);
    nic.last_garp_ms = now_ms;
  }
}

std::int64_t nextVirtualHostTimerMs(const VarnelClient& client, const VirtualNic& nic, std::int64_t now_ms) {
  // A duty counts only under the conditions in which it acts once due, and
  // acting moves its time on: a due time that stayed in the past would keep
  // the loop from ever sleeping.
  std::int64_t next = kNoVirtualHostTimer;
  auto consider = [&](std::int64_t due) { next = std::min(next, due); };
  if (nic.configured) {
    // Uses garpPeriodMs, so a setting below a second waits 1000 ms.
    consider(nic.last_garp_ms + garpPeriodMs(client.config.garp_interval));
    if (nic.gateway_query_sent && !nic.gateway_mac_known && nic.gateway_ip != 0) {
      consider(nic.last_gateway_query_ms + nic.gateway_query_interval_ms);
    }
  }
  const DhcpClient& dhcp = nic.dhcp;
  if (dhcp.state == DhcpState::bound) {
    // A renewal timer exists only when the acknowledgement gave a renewal time.
    if (dhcp.renew_at_ms != 0) consider(dhcp.next_renewal_ms);
  } else if (dhcp.retry_count < kDhcpMaxRetries) {
    // Retries apply to a DISCOVER, or to a REQUEST that follows an offer.
    if (dhcp.state == DhcpState::discover_sent || (dhcp.state == DhcpState::request_sent && dhcp.offered_ip != 0)) {
      consider(dhcp.last_send_ms + kDhcpRetryIntervalMs);
    }
  } else if (dhcp.state == DhcpState::discover_sent) {
    // Out of retries: the warning that the server does not answer repeats.
    consider(dhcp.last_warning_ms == 0 ? now_ms : dhcp.last_warning_ms + kDhcpWarningIntervalMs);
  }
  const Dhcpv6Client& v6 = *client.dhcpv6;
  // Solicit retries continue until DHCPv6 is done.
  if (!v6.v6_done && v6.solicit_sent) consider(v6.last_solicit_ms + kDhcpv6RetryIntervalMs);
  return next;
}

std::optional<std::size_t> encapsulateIpPacket(VirtualNic& nic, std::span<const std::uint8_t> packet,
                                               std::span<std::uint8_t> out) {
  if (packet.empty() || packet.size() > kLargestAdapterPacket || out.size() < packet.size() + kEthernetHeaderSize) {
    return std::nullopt;
  }
  std::uint16_t ether_type;
  // The version is the packet's high nibble: 0x45 gives 4 and 0x60 gives 6.
  switch (packet[0] >> 4) {
    case 4:
      ether_type = kEtherTypeIpv4;
      break;
    case 6:
      ether_type = kEtherTypeIpv6;
      break;
    default:
      return std::nullopt;
  }
  MacAddress destination = nic.gateway_mac;
  if (!nic.gateway_mac_known) {
    RandomSource& random = nic.random != nullptr ? *nic.random : systemRandom();
    random.fill(destination);
    // With the gateway's MAC unknown, the destination is a random unicast, locally administered
    // MAC: a first byte of 0x13 becomes 0x12.
    destination[0] = static_cast<std::uint8_t>((destination[0] & 0xFC) | 0x02);
  }
  std::copy(destination.begin(), destination.end(), out.begin());
  std::copy(nic.own_mac.begin(), nic.own_mac.end(), out.begin() + 6);
  writeU16(out, 12, ether_type);
  std::memcpy(out.data() + kEthernetHeaderSize, packet.data(), packet.size());
  // A 60-byte packet gives 74.
  return packet.size() + kEthernetHeaderSize;
}

}  // namespace varnel

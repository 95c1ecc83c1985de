/*
 * Builds and handles the frames of a small DHCPv6 client on a virtual host, and answers neighbour
 * solicitations for the address its Solicit comes from. startDhcpv6 resets the shared Dhcpv6Client
 * state, draws a 24-bit transaction id, builds a DUID-LLT and sends one Solicit. runDhcpv6Timers
 * resends that same Solicit on a fixed interval and finally gives up. handleDhcpv6Reply matches a
 * Reply by transaction id and records its IA address. Both the timers and the Reply handler act
 * only while solicit_sent is set and v6_done is clear. Frames are read and written at fixed
 * offsets: Ethernet at 0, IPv6 at 14, UDP or ICMPv6 at 54.
 */
#include "vnic/dhcpv6_client.h"

#include <algorithm>

#include "base/log.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/host_routes.h"
#include "vnic/ip_checksum.h"
#include "vnic/vnic_log.h"

namespace varnel {
namespace {

constexpr std::int64_t kSecondsFrom1970To2000 = 946684800;
constexpr MacAddress kAllDhcpAgentsMac = {0x33, 0x33, 0x00, 0x01, 0x00, 0x02};
constexpr Ipv6Address kAllDhcpAgents = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
constexpr Ipv6Address kAllNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpv6 = 58;
// These are byte offsets within the frame, not sizes: IPv6 follows the 14-byte Ethernet header,
// UDP follows the 40-byte IPv6 header at 54, and the DHCPv6 message follows the 8-byte UDP header
// at 62.
constexpr std::size_t kIpv6Header = 14;
constexpr std::size_t kUdpHeader = 54;
constexpr std::size_t kDhcpv6Message = 62;

// Copies the 16 bytes that start at offset at, so the caller must already have checked that the
// span holds at + 16 bytes.
Ipv6Address addressAt(std::span<const std::uint8_t> frame, std::size_t at) {
  Ipv6Address address{};
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), 16, address.begin());
  return address;
}

bool isZero(const Ipv6Address& address) {
  return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

// The end of the IPv6 payload within the frame: the payload length when it
// is shorter than what arrived, so trailing bytes are never read as data.
std::size_t payloadEnd(std::span<const std::uint8_t> frame) {
  // The payload length sits at frame offset 18. A declared 60 gives 14 + 40 + 60 = 114, which
  // becomes 100 if only 100 bytes arrived.
  std::size_t declared = kIpv6Header + 40 + readU16(frame, 18);
  return std::min(declared, frame.size());
}

void writeIpv6Header(std::span<std::uint8_t> frame, std::uint16_t payload_length, std::uint8_t next_header,
                     std::uint8_t hop_limit, const Ipv6Address& source, const Ipv6Address& destination) {
  // Version 6 goes in the top nibble, and traffic class and flow label stay zero.
  writeU32(frame, 14, 0x60000000u);
  writeU16(frame, 18, payload_length);
  frame[20] = next_header;
  frame[21] = hop_limit;
  std::copy(source.begin(), source.end(), frame.begin() + 22);
  std::copy(destination.begin(), destination.end(), frame.begin() + 38);
}

// The IA address of a Reply's options, scanned as the client reads them.
void readIaAddress(std::span<const std::uint8_t> message, Ipv6Address& ia_address) {
  // Options start after the one-byte type and the three-byte transaction id. An option that runs
  // past the message ends the whole scan.
  std::size_t at = 4;
  while (at + 4 <= message.size()) {
    std::uint16_t code = readU16(message, at);
    std::size_t length = readU16(message, at + 2);
    std::size_t data = at + 4;
    if (data + length > message.size()) return;
    // Code 3 is IA_NA. Its first 12 bytes (IAID, T1, T2) are skipped, and 16 bytes are the least
    // that leaves room for one sub-option header.
    if (code == 3 && length >= 16) {
      std::size_t end = data + length;
      std::size_t sub = data + 12;
      while (sub + 4 <= end) {
        std::uint16_t sub_code = readU16(message, sub);
        std::size_t sub_length = readU16(message, sub + 2);
        // A malformed sub-option ends only the scan of this IA_NA, and the outer loop goes on with
        // the next option.
        if (sub + 4 + sub_length > end) break;
        // Code 5 needs 24 bytes: the address plus two 32-bit lifetimes. Each match overwrites
        // ia_address, so the last valid one wins; when none is found the caller's value is left
        // unchanged.
        if (sub_code == 5 && sub_length >= 24) ia_address = addressAt(message, sub + 4);
        sub += 4 + sub_length;
      }
    }
    at = data + length;
  }
}

}  // namespace

Duid buildDuidLlt(const MacAddress& mac, std::int64_t unix_seconds) {
  Duid duid{};
  writeU16(duid, 0, 1);
  writeU16(duid, 2, 1);
  std::int64_t since_2000 = unix_seconds - kSecondsFrom1970To2000;
  // Times before 2000 clamp to 0, so 100 gives 0 and 946684805 gives 5. Later times keep only
  // their low 32 bits.
  auto time = since_2000 < 0 ? 0u : static_cast<std::uint32_t>(since_2000 & 0xFFFFFFFF);
  writeU32(duid, 4, time);
  std::copy(mac.begin(), mac.end(), duid.begin() + 8);
  return duid;
}

Ipv6Address linkLocalAddress(const MacAddress& mac) {
  // For MAC 02:11:22:33:44:55, flipping bit 0x02 turns the first byte into 0x00 and ff:fe is
  // inserted between the halves, giving fe80::11:22ff:fe33:4455.
  Ipv6Address address{0xfe, 0x80};
  address[8] = static_cast<std::uint8_t>(mac[0] ^ 0x02);
  address[9] = mac[1];
  address[10] = mac[2];
  address[11] = 0xff;
  address[12] = 0xfe;
  address[13] = mac[3];
  address[14] = mac[4];
  address[15] = mac[5];
  return address;
}

std::array<std::uint8_t, kDhcpv6SolicitFrameSize> buildDhcpv6Solicit(const Dhcpv6Client& v6,
                                                                     const MacAddress& own_mac) {
  std::array<std::uint8_t, kDhcpv6SolicitFrameSize> frame{};
  std::copy(kAllDhcpAgentsMac.begin(), kAllDhcpAgentsMac.end(), frame.begin());
  std::copy(own_mac.begin(), own_mac.end(), frame.begin() + 6);
  writeU16(frame, 12, kEtherTypeIpv6);
  Ipv6Address source = linkLocalAddress(own_mac);
  // A payload length of 60 is the 8-byte UDP header plus the 52-byte message. Hop limit 1 keeps
  // the multicast on the local link.
  writeIpv6Header(frame, 60, kUdp, 1, source, kAllDhcpAgents);
  writeU16(frame, 54, 546);
  writeU16(frame, 56, 547);
  writeU16(frame, 58, 60);
  frame[62] = 1;  // Solicit
  frame[63] = static_cast<std::uint8_t>(v6.v6_xid >> 16);
  frame[64] = static_cast<std::uint8_t>(v6.v6_xid >> 8);
  frame[65] = static_cast<std::uint8_t>(v6.v6_xid);
  writeU16(frame, 66, 14);  // Rapid Commit, empty
  writeU16(frame, 70, 1);   // Client Identifier
  writeU16(frame, 72, 14);
  std::copy(v6.duid.begin(), v6.duid.end(), frame.begin() + 74);
  writeU16(frame, 88, 3);  // IA_NA: IAID, T1 0, T2 0
  writeU16(frame, 90, 12);
  writeU32(frame, 92, v6.iaid);
  writeU16(frame, 104, 6);  // Option Request: DNS servers, domain list, SIP domains
  writeU16(frame, 106, 6);
  writeU16(frame, 108, 23);
  writeU16(frame, 110, 24);
  writeU16(frame, 112, 21);
  std::span<const std::uint8_t> udp(frame.data() + kUdpHeader, 60);
  // The sum covers the whole 60-byte UDP segment, including its checksum field, which is still
  // zero here. Any byte written after this line would make the checksum wrong.
  writeU16(frame, 60, ipv6UpperLayerChecksum(source, kAllDhcpAgents, kUdp, udp));
  return frame;
}

Status sendDhcpv6Solicit(VarnelClient& client, VirtualNic& nic, HubLink& link) {
  // The frame is rebuilt from the current shared state, so a retry carries the same xid and DUID
  // as the first Solicit.
  auto frame = buildDhcpv6Solicit(*client.dhcpv6, nic.own_mac);
  return link.sendFrame(frame);
}

void startDhcpv6(VarnelClient& client, VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  Dhcpv6Client& v6 = *client.dhcpv6;
  v6.v6_done = false;
  v6.solicit_sent = false;
  v6.solicit_count = 0;
  v6.last_solicit_ms = 0;
  // Static IPv6 and an IPv4-only configuration both mark the exchange done without sending
  // anything, which also keeps the timers and the Reply handler idle.
  if (client.config.static_ip && client.config.static_ip->static_ipv6) {
    v6.v6_done = true;
    logInfo("Static IPv6 configured \xE2\x80\x94 skipping DHCPv6");
    return;
  }
  if (client.config.ip_version == 4) {
    v6.v6_done = true;
    return;
  }
  std::uint8_t xid[3];
  client.random->fill(xid);
  v6.v6_xid = (std::uint32_t{xid[0]} << 16) | (std::uint32_t{xid[1]} << 8) | xid[2];
  // The DUID is rebuilt from the current time on each start, so a later start presents a new
  // client identity.
  v6.duid = buildDuidLlt(nic.own_mac, client.clock->nowSeconds());
  v6.iaid = 0;
  v6.ia_address = {};
  Status sent = sendDhcpv6Solicit(client, nic, link);
  // After a failed send, solicit_sent stays false. That leaves both runDhcpv6Timers and
  // handleDhcpv6Reply inert until the next start.
  if (!sent) {
    logDhcpv6SolicitFailed(sent.error());
    return;
  }
  v6.solicit_sent = true;
  v6.last_solicit_ms = now_ms;
  logInfo("Send DHCPv6 Solicit");
}

bool handleDhcpv6Reply(VarnelClient& client, std::span<const std::uint8_t> frame, AdapterWrapper& adapter) {
  Dhcpv6Client& v6 = *client.dhcpv6;
  if (v6.v6_done || !v6.solicit_sent) return false;
  // The next header must be UDP itself, so frames with extension headers are skipped. Port 546 is
  // the client port, type 7 is Reply, and 66 bytes reach the end of the xid.
  if (frame.size() < 66 || readU16(frame, 12) != kEtherTypeIpv6 || frame[20] != kUdp ||
      readU16(frame, 56) != 546 || frame[kDhcpv6Message] != 7) {
    return false;
  }
  std::size_t end = payloadEnd(frame);
  // The declared payload may be shorter than the frame, and a payload that ends before the xid
  // does is rejected.
  if (end < kDhcpv6Message + 4) return false;
  std::span<const std::uint8_t> message = frame.subspan(kDhcpv6Message, end - kDhcpv6Message);
  std::uint32_t xid = (std::uint32_t{message[1]} << 16) | (std::uint32_t{message[2]} << 8) | message[3];
  if (xid != v6.v6_xid) return false;
  // A message under 8 bytes cannot hold an option header. In that case ia_address stays as
  // startDhcpv6 cleared it.
  if (message.size() >= 8) readIaAddress(message, v6.ia_address);
  // A matching Reply with no usable address is claimed but not accepted, so the client keeps
  // waiting and retrying.
  if (isZero(v6.ia_address)) return true;

  logInfo("DHCPv6 REPLY received \xE2\x80\x94 configuring IPv6 address");
  client.assigned_ipv6 = v6.ia_address;
  v6.v6_done = true;
  configureIpv6(adapter);
  if (client.config.enable_custom_routes && client.config.ipv6_include) {
    addCustomIpv6Routes(adapter, *client.config.ipv6_include);
  }
  // The current state is loaded once and raised as both the old and the new state, so listeners
  // get an event without any state transition.
  ConnectionState state = client.state.load();
  raiseEvent(client, ClientEvent::stateChanged(state, state));
  return true;
}

void runDhcpv6Timers(VarnelClient& client, VirtualNic& nic, HubLink& link, std::int64_t now_ms) {
  Dhcpv6Client& v6 = *client.dhcpv6;
  if (v6.v6_done || !v6.solicit_sent) return;
  // With the first Solicit at t, retries go out at t+5000, t+10000 and t+15000. At t+20000
  // solicit_count is 3, so the warning is logged and the exchange ends.
  if (now_ms - v6.last_solicit_ms < kDhcpv6RetryIntervalMs) return;
  if (v6.solicit_count < kDhcpv6MaxRetries) {
    (void)sendDhcpv6Solicit(client, nic, link);
    v6.last_solicit_ms = now_ms;
    ++v6.solicit_count;
    return;
  }
  logWarning("DHCPv6: no Reply \xE2\x80\x94 server does not support IPv6");
  v6.v6_done = true;
}

// Returns false, leaving the frame to other handlers, unless every check passes. Once they pass it
// returns true, even when the answer fails to send.
bool answerNeighborSolicitation(VirtualNic& nic, HubLink& link, std::span<const std::uint8_t> frame) {
  // Ethernet, IPv6 with ICMPv6 and hop limit 255, type 135, the target.
  if (frame.size() < 78 || readU16(frame, 12) != kEtherTypeIpv6 || frame[20] != kIcmpv6 || frame[21] != 255 ||
      frame[54] != 135 || frame[55] != 0 || payloadEnd(frame) < 78) {
    return false;
  }
  Ipv6Address own = linkLocalAddress(nic.own_mac);
  // Only the link-local address derived from the NIC's MAC is answered.
  if (addressAt(frame, 62) != own) return false;
  Ipv6Address asker = addressAt(frame, 22);
  // An unspecified source marks a duplicate address detection probe, which has no unicast address
  // to reply to.
  bool from_unspecified = isZero(asker);

  std::array<std::uint8_t, kNeighborAdvertisementFrameSize> answer{};
  std::copy_n(frame.begin() + 6, 6, answer.begin());  // back to the asker's MAC
  std::copy(nic.own_mac.begin(), nic.own_mac.end(), answer.begin() + 6);
  writeU16(answer, 12, kEtherTypeIpv6);
  const Ipv6Address& destination = from_unspecified ? kAllNodes : asker;
  // For such a probe, the destination MAC is replaced with the multicast MAC of the all-nodes
  // address.
  if (from_unspecified) std::copy_n(std::array<std::uint8_t, 6>{0x33, 0x33, 0, 0, 0, 1}.begin(), 6, answer.begin());
  // A payload of 32 is the 24-byte advertisement (type, code, checksum, flags word, target) plus
  // an 8-byte target link-layer address option.
  writeIpv6Header(answer, 32, kIcmpv6, 255, own, destination);
  answer[54] = 136;
  answer[58] = from_unspecified ? 0x20 : 0x60;  // override, and solicited unless asked for DAD
  std::copy(own.begin(), own.end(), answer.begin() + 62);
  answer[78] = 2;  // target link-layer address
  // The option length counts 8-byte units, so 1 covers type, length and the 6-byte MAC.
  answer[79] = 1;
  std::copy(nic.own_mac.begin(), nic.own_mac.end(), answer.begin() + 80);
  std::span<const std::uint8_t> icmp(answer.data() + 54, 32);
  // As with the Solicit, the checksum field at 56 is still zero when the 32 ICMPv6 bytes are
  // summed.
  writeU16(answer, 56, ipv6UpperLayerChecksum(own, destination, kIcmpv6, icmp));
  Status sent = link.sendFrame(answer);
  if (!sent) logWarning("sendBlocks (NDP) failed: %s", errorLabel(sent.error()));
  return true;
}

}  // namespace varnel

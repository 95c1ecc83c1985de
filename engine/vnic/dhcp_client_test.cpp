/*
 * Tests the virtual host's IPv4 DHCP client: byte-exact frames, the reply parser's checks and
 * option scan, and the client's state machine driven through VnicRig. A rig opens the adapter and
 * starts the host. Frames are then fed in with inbound(), the exchange path, or take(), the data
 * loop's path, which reports whether it consumed the frame. runDhcpTimers is called at chosen
 * times to drive retries, renewal and expiry. Results are read from the fake hub link's frames,
 * the recording runner's commands, the log lines, the client's events and the nic's dhcp state.
 */
#include "vnic/dhcp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "varnel.h"
#include "vnic/test_vnic_rig.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

constexpr MacAddress kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::uint32_t kXid = 0xA1B2C3D4;
constexpr std::uint32_t kOwnIp = 0x0A000005;

// Builds the first 34 bytes of a client frame. These are a broadcast Ethernet destination, the
// given source MAC and EtherType IPv4, then a 20-byte IPv4 header (version 4, five words, TTL 64,
// protocol 17 for UDP) to 255.255.255.255. total is the frame size less the 14-byte Ethernet
// header: 292 - 14 = 278 for the short frames.
Bytes header(const MacAddress& mac, std::uint16_t total, std::uint16_t checksum, std::uint32_t source) {
  Bytes h = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 0x08, 0x00,
             0x45, 0x00, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 0, 0, 64, 17,
             static_cast<std::uint8_t>(checksum >> 8), static_cast<std::uint8_t>(checksum),
             static_cast<std::uint8_t>(source >> 24), static_cast<std::uint8_t>(source >> 16),
             static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source), 255, 255, 255, 255};
  return h;
}

TEST(DhcpFrames, DiscoverIsByteExact) {
  auto frame = buildDhcpDiscover(kMac, kXid);
  // Source 0, since a DISCOVER goes out before the host has an address; 0x79D8 is the checksum
  // such a header must carry.
  Bytes expected = header(kMac, 278, 0x79D8, 0);
  // UDP length 0x0102 is 258, the IP total 278 less its 20-byte header; the second row is BOOTP op
  // 1, htype 1, hlen 6, hops 0, the xid, secs 0 and flags with the top (broadcast) bit set.
  Bytes rest = {0, 68, 0, 67, 0x01, 0x02, 0, 0,  // UDP: 68 -> 67, length 258, checksum 0
                1,  1, 6, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0x80, 0};
  expected.insert(expected.end(), rest.begin(), rest.end());
  // BOOTP starts at offset 42, so ciaddr sits at 54 and chaddr at 70.
  expected.resize(70, 0);  // ciaddr, yiaddr, siaddr, giaddr
  expected.insert(expected.end(), kMac.begin(), kMac.end());
  // The zeros up to 278 cover the rest of chaddr, sname and file; the magic cookie follows at 278
  // = 42 + 236.
  expected.resize(278, 0);
  // After the cookie come option 53 with DISCOVER, the parameter request list 55 asking for mask,
  // router, DNS and domain name, and the end option: 14 bytes, so 278 + 14 = 292.
  Bytes tail = {0x63, 0x82, 0x53, 0x63, 53, 1, 1, 55, 4, 1, 3, 6, 15, 255};
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_EQ(frame.size(), 292u);
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), expected);
}

TEST(DhcpFrames, InformAndRequestDifferWhereTheyShould) {
  auto inform = buildDhcpInform(kMac, kXid, 0x0A000005);
  auto discover = buildDhcpDiscover(kMac, kXid);
  // Both frames are 292 bytes long, so their bytes line up offset for offset and the differing
  // offsets can be collected.
  Bytes diff;
  for (std::size_t i = 0; i < inform.size(); ++i) {
    if (inform[i] != discover[i]) diff.push_back(static_cast<std::uint8_t>(i));
  }
  // IP checksum, source address, ciaddr, and the message type.
  EXPECT_EQ(readU32(inform, 26), 0x0A000005u);
  // The INFORM carries its address twice: as the IP source at 26 and as ciaddr at 54.
  EXPECT_EQ(readU32(inform, 54), 0x0A000005u);
  // 284 is the value byte of option 53, after the cookie and that option's code and length at 282
  // and 283.
  EXPECT_EQ(inform[284], 8);
  // A header whose checksum field is right sums to zero over its 20 bytes in ones' complement.
  EXPECT_EQ(ipv4HeaderChecksum(std::span<const std::uint8_t>(inform.data() + 14, 20)), 0u);
  for (std::uint8_t at : diff) {
    EXPECT_TRUE((at >= 24 && at <= 29) || (at >= 54 && at <= 57) || at == 284) << int(at);
  }

  // The REQUEST adds options 50 and 54, six bytes each, so it is 12 bytes longer than a DISCOVER.
  auto request = buildDhcpRequest(kMac, kXid, 0x0A000005, 0x0A000001);
  ASSERT_EQ(request.size(), 304u);
  // 304 - 14 = 290 for the IP total length, and 290 - 20 = 270 for the UDP length at 38.
  EXPECT_EQ(readU16(request, 16), 290);
  // The total grew by 12 with all else equal, so the ones' complement checksum drops by 12: 0x79D8
  // - 0x0C = 0x79CC.
  EXPECT_EQ(readU16(request, 24), 0x79CC);
  EXPECT_EQ(readU16(request, 38), 270);
  // The first 16 bytes are the Ethernet header plus the IP version and TOS, and they stop just
  // before the total length, the first field where the two differ.
  EXPECT_TRUE(std::equal(request.begin(), request.begin() + 16, discover.begin()));
  const Bytes options = {0x63, 0x82, 0x53, 0x63, 53, 1, 3, 50, 4, 10, 0, 0, 5, 54, 4, 10, 0, 0, 1,
                         55,   4,    1,    3,    6,  15, 255};
  EXPECT_EQ(Bytes(request.begin() + 278, request.end()), options);
}

TEST(DhcpReplies, ChecksAndOptionScan) {
  Bytes good = leaseReply(kDhcpAck, kXid, kOwnIp);
  auto parsed = parseDhcpReply(good, kXid);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, kDhcpAck);
  EXPECT_EQ(parsed->yiaddr, kOwnIp);
  EXPECT_EQ(parsed->subnet_mask, 0xFFFFFF00u);
  EXPECT_EQ(parsed->router, 0x0A000001u);
  EXPECT_EQ(parsed->dns1, 0x0A000035u);
  EXPECT_EQ(parsed->dns2, 0x0A000036u);
  EXPECT_EQ(parsed->lease_seconds, 3600u);
  EXPECT_EQ(parsed->server_id, 0x0A000001u);

  struct Row {
    const char* name;
    Bytes frame;
  };
  // Each copy below breaks a single check of parseDhcpReply and leaves the rest of a good reply as
  // it was.
  Bytes wrong_ports = good;
  // Offset 34 is the UDP source port; 68 makes it a frame from 68 to 68.
  writeU16(wrong_ports, 34, 68);
  Bytes not_udp = good;
  // Offset 23 is the IP protocol; 6 is TCP, not UDP.
  not_udp[23] = 6;
  Bytes vlan = good;
  // Offset 12 is the EtherType; 0x8100 is a VLAN tag, so the frame is not read as IPv4.
  writeU16(vlan, 12, 0x8100);
  Bytes no_option_byte = good;
  // 282 bytes end right after the cookie, so no option byte remains.
  no_option_byte.resize(282);
  Bytes long_header = good;
  long_header[14] = 0x46;  // the UDP header would start 4 bytes later
  // The fourth argument of dhcpReply gives the BOOTP op, 1 being a client's message as the row's
  // name says. The bad cookie differs from the right one only in its last byte. 281 bytes cut into
  // the cookie, 41 is one short of the 42 the three headers take, and 20 cannot hold even the
  // Ethernet and IP headers.
  const Row refused[] = {
      {"another xid", leaseReply(kDhcpAck, kXid + 1, kOwnIp)},
      {"a request", dhcpReply(kXid, kOwnIp, {53, 1, 5}, 1)},
      {"wrong cookie", dhcpReply(kXid, kOwnIp, {53, 1, 5}, 2, 0x63825364)},
      {"wrong ports", wrong_ports},
      {"not udp", not_udp},
      {"not ipv4", vlan},
      {"nothing after the cookie", no_option_byte},
      {"header length moves the ports", long_header},
      {"truncated bootp", Bytes(good.begin(), good.begin() + 281)},
      {"truncated udp", Bytes(good.begin(), good.begin() + 41)},
      {"tiny", Bytes(good.begin(), good.begin() + 20)},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parseDhcpReply(row.frame, kXid).has_value());
  }

  // An option whose length runs past the end stops the scan; what came
  // before counts. Short options are not taken; a later one replaces.
  Bytes cut = dhcpReply(kXid, kOwnIp, concat({Bytes{53, 1, 2}, u32Option(3, 0x0A000001), Bytes{6, 200, 1, 2}}));
  cut.pop_back();  // no end option
  auto partial = parseDhcpReply(cut, kXid);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->type, kDhcpOffer);
  EXPECT_EQ(partial->router, 0x0A000001u);
  EXPECT_EQ(partial->dns1, 0u);
  // The two pad bytes are skipped. Option 1 with length 3 is too short for a mask and is passed
  // over, and option 54 comes twice, with the later value 2 kept.
  auto odd = parseDhcpReply(
      dhcpReply(kXid, kOwnIp, concat({Bytes{0, 0, 53, 1, 2, 1, 3, 255, 255, 255}, u32Option(54, 1), u32Option(54, 2)})),
      kXid);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->subnet_mask, 0u);
  EXPECT_EQ(odd->server_id, 2u);
  // A code at the very end with no length byte ends the scan without refusing the reply.
  Bytes dangling = dhcpReply(kXid, kOwnIp, Bytes{53, 1, 2, 6});
  dangling.pop_back();  // a code with no length byte
  EXPECT_TRUE(parseDhcpReply(dangling, kXid).has_value());
}

// Each test begins in discover_sent with no frames, log lines or earlier DISCOVER to account for:
// the adapter is open, the host started and its first frames drained.
struct LeaseRig : VnicRig {
  LeaseRig() {
    openAdapter();
    start();
    link.take();
    log.clear();
  }
  // The lease's transaction id, which a reply must carry for the client to look at it.
  std::uint32_t xid() const { return nic.dhcp.xid; }
};

TEST(DhcpClient, OfferAndAckConfigureTheHost) {
  LeaseRig rig;
  rig.client.config.enable_custom_routes = true;
  rig.client.config.ipv4_include = "172.16.0.0/12";
  // The OFFER is logged field by field and answered at once with a REQUEST.
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  EXPECT_EQ(rig.log.texts(), (Lines{"Received DHCP Offer", "DHCP: Your IP 10.0.0.5", "DHCP: Router 10.0.0.1",
                                    "DHCP: Subnet mask 255.255.255.0", "DHCP: DNS 10.0.0.53, 10.0.0.54",
                                    "DHCP: Server ID 10.0.0.1", "DHCP: Lease time 3600s", "Send DHCP Request"}));
  // The expected REQUEST asks for the offered address from the offer's server id.
  auto request = buildDhcpRequest(rig.nic.own_mac, rig.xid(), kOwnIp, 0x0A000001);
  EXPECT_THAT(rig.link.take(), ElementsAre(Bytes(request.begin(), request.end())));
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::request_sent);

  rig.log.clear();
  // The ACK's own address counts, whatever the offer said.
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), 0x0A000006));
  // The nic is flagged for an announcement and a gateway ARP; the client's fields take the ACK's
  // values, not the offer's.
  EXPECT_TRUE(rig.nic.configured);
  EXPECT_EQ(rig.nic.own_ip, 0x0A000006u);
  EXPECT_EQ(rig.nic.gateway_ip, 0x0A000001u);
  EXPECT_TRUE(rig.nic.announce_due);
  EXPECT_TRUE(rig.nic.gateway_arp_due);
  EXPECT_EQ(rig.client.assigned_ip.load(), 0x0A000006u);
  EXPECT_EQ(rig.client.assigned_mask.load(), 0xFFFFFF00u);
  EXPECT_EQ(rig.client.gateway_ip.load(), 0x0A000001u);
  EXPECT_EQ(rig.client.assigned_dns1.load(), 0x0A000035u);
  EXPECT_EQ(rig.client.assigned_dns2.load(), 0x0A000036u);
  // The ACK ends the hub link's DHCP widening exactly once.
  EXPECT_EQ(rig.link.widening_ends, 1);
  const std::string netsh = "netsh interface ip set address name=\"Varnel VPN\" static 10.0.0.6 255.255.255.0 10.0.0.1";
  EXPECT_THAT(rig.runner.commands(),
              ElementsAre(std::vector<std::string>{"cmd.exe", "/C", netsh},
                          std::vector<std::string>{"route", "add", "-net", "0.0.0.0/1", "10.0.0.1"},
                          std::vector<std::string>{"route", "add", "-net", "128.0.0.0/1", "10.0.0.1"},
                          std::vector<std::string>{"route", "add", "-inet6", "default", "::1", "-reject"},
                          std::vector<std::string>{"route", "add", "-net", "172.16.0.0/12", "10.0.0.1"}));
  // The ACK's own field lines name only the first DNS server, while the summary line lists both.
  EXPECT_EQ(rig.log.texts(),
            (Lines{"Received DHCP Ack", "DHCP: Subnet mask 255.255.255.0", "DHCP: Router 10.0.0.1",
                   "DHCP: DNS 10.0.0.53", "DHCP: Server ID 10.0.0.1", "DHCP: Lease time 3600s", "Running: " + netsh,
                   "IP Address 10.0.0.6", "Router 10.0.0.1", "DNS 10.0.0.53, 10.0.0.54",
                   "Add IPv4 default route via 10.0.0.1", "[ROUTING] Configuring full-tunnel (gateway 10.0.0.1)",
                   "Running: route add -net 0.0.0.0/1 10.0.0.1", "Running: route add -net 128.0.0.0/1 10.0.0.1",
                   "Running: route add -inet6 default ::1 -reject",
                   "[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.0.0.1",
                   "[ROUTING] IPv6 beyond the host's own networks is refused while the full tunnel is on",
                   "Configuring split-tunnel with custom IPv4 routes", "Running: route add -net 172.16.0.0/12 10.0.0.1",
                   "[ROUTING] Split-tunnel configured with 1 route(s)"}));
  // A single dhcp_configured event carries the applied address, mask and gateway.
  ASSERT_EQ(rig.events.events.size(), 1u);
  EXPECT_EQ(rig.events.events[0].tag, ClientEventTag::dhcp_configured);
  EXPECT_EQ(rig.events.events[0].address, 0x0A000006u);
  EXPECT_EQ(rig.events.events[0].netmask, 0xFFFFFF00u);
  EXPECT_EQ(rig.events.events[0].gateway, 0x0A000001u);

  // From now on the client sees no more frames of the exchange.
  rig.log.clear();
  // An ACK of .7 would move the address if it were still looked at; assigned_ip stays .6.
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), 0x0A000007));
  EXPECT_EQ(rig.client.assigned_ip.load(), 0x0A000006u);
}

// With an IPv6 server the lease's routes leave IPv4 out of the full tunnel:
// the setting still asks for all traffic through it, so the log says what
// stays on the host's routes, and the split tunnel goes on.
TEST(DhcpClient, AnIpv6ServerGetsNoFullTunnelAndTheLogSaysSo) {
  LeaseRig rig;
  // An IPv6 endpoint for the VPN server, so the IPv4 full tunnel is left out.
  recordServerAddress(rig.client, IpEndpoint{*parseIpLiteral("2001:db8::7"), 443});
  rig.client.config.enable_custom_routes = true;
  rig.client.config.ipv4_include = "172.16.0.0/12";
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  rig.log.clear();
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp));
  ASSERT_TRUE(rig.nic.configured);
  const std::vector<std::string> texts = rig.log.texts();
  // Only the lines from the default route message on are compared; the lease lines before it are
  // pinned in the test above.
  auto at = std::find(texts.begin(), texts.end(), "Add IPv4 default route via 10.0.0.1");
  ASSERT_NE(at, texts.end());
  EXPECT_EQ(std::vector<std::string>(at, texts.end()),
            (Lines{"Add IPv4 default route via 10.0.0.1",
                   "[ROUTING] Full-tunnel not configured for an IPv6 VPN server: IPv4 traffic keeps the host's routes",
                   "Configuring split-tunnel with custom IPv4 routes", "Running: route add -net 172.16.0.0/12 10.0.0.1",
                   "[ROUTING] Split-tunnel configured with 1 route(s)"}));
}

TEST(DhcpClient, AnAckWithoutRouterOrMask) {
  LeaseRig rig;
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  rig.log.clear();
  rig.inbound(dhcpReply(rig.xid(), 0xC0A80A07, concat({Bytes{53, 1, 5}, u32Option(6, 0x08080808),
                                                        u32Option(54, 0x0A000001)})));
  ASSERT_TRUE(rig.nic.configured);
  EXPECT_EQ(rig.nic.gateway_ip, 0u);
  // A lease without a mask gets its class's mask, never a /0.
  EXPECT_EQ(rig.client.assigned_mask.load(), 0xFFFFFF00u);
  EXPECT_TRUE(rig.log.contains("DNS 8.8.8.8"));
  // Without a router no default route is requested, not even through 0.0.0.0.
  EXPECT_FALSE(rig.log.contains("Add IPv4 default route via 0.0.0.0"));
  EXPECT_EQ(rig.runner.commands().size(), 1u);  // the address, no route
  // The setting asks for all traffic through the tunnel: the log says it
  // is not.
  EXPECT_TRUE(rig.log.contains(
      "[ROUTING] Full-tunnel not configured: the tunnel's network has no router, IPv4 traffic keeps the host's routes"));
  EXPECT_EQ(usableNetmask(0, 0x0A000001), 0xFF000000u);
  EXPECT_EQ(usableNetmask(0, 0xAC100001), 0xFFFF0000u);
  EXPECT_EQ(usableNetmask(0xFF00FF00, 0xC0A80001), 0xFFFFFF00u);
  EXPECT_EQ(usableNetmask(0xFFFFFFFC, 0xC0A80001), 0xFFFFFFFCu);
}

// A router the routes cannot go through is named for what it is.
TEST(DhcpClient, ARouterThatCannotBeOneIsNamedForWhatItIs) {
  struct Row {
    const char* name;
    std::uint32_t router;  // 0: no router option
    const char* why;
  };
  // Each row is a router the routes must not go through: no router option at all, kServerIp, the
  // leased address itself, and loopback; each has its own reason text.
  const Row rows[] = {
      {"none", 0, "the tunnel's network has no router"},
      {"the VPN server's address", kServerIp, "the tunnel's router 198.51.100.7 is the VPN server's own address"},
      {"the lease's own address", kOwnIp, "the tunnel's router 10.0.0.5 is this host's own address"},
      {"a loopback address", 0x7F000001, "the tunnel's router 127.0.0.1 is no usable address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeaseRig rig;
    rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
    rig.log.clear();
    Bytes options = concat({Bytes{53, 1, kDhcpAck}, u32Option(1, 0xFFFFFF00), u32Option(54, 0x0A000001)});
    if (row.router != 0) options = concat({options, u32Option(3, row.router)});
    rig.inbound(dhcpReply(rig.xid(), kOwnIp, options));
    ASSERT_TRUE(rig.nic.configured);
    // The lease is applied all the same; only the gateway stays 0.
    EXPECT_EQ(rig.nic.gateway_ip, 0u);
    EXPECT_TRUE(rig.log.contains(std::string("[ROUTING] Full-tunnel not configured: ") + row.why +
                                 ", IPv4 traffic keeps the host's routes"))
        << testing::PrintToString(rig.log.texts());
  }
}

TEST(DhcpClient, AFailedConfigurationStillAppliesTheLease) {
  LeaseRig rig;
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  // The first command the runner gets, the address command, exits with 1.
  rig.runner.script(RecordingProcessRunner::exitedWith(1));
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp));
  // The failure is logged, yet the host counts as configured and the event still goes out.
  EXPECT_TRUE(rig.log.contains("Failed to configure interface: error.ConfigureFailed"));
  EXPECT_TRUE(rig.nic.configured);
  EXPECT_EQ(rig.events.events.size(), 1u);
}

// A lease whose full tunnel cannot be put in place (a route command fails)
// ends the session after the failure's one error line: the session would
// otherwise go on with all traffic leaving by the host's own way.
TEST(DhcpClient, ALeaseWhoseFullTunnelCannotBePutInPlaceEndsTheSession) {
  LeaseRig rig;
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  rig.runner.script(RecordingProcessRunner::exitedWith(0));  // the address
  rig.runner.script(RecordingProcessRunner::exitedWith(2));  // the first half
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp));
  // Only error-level lines are collected, so the lease's info lines do not count.
  std::vector<std::string> errors;
  for (const LoggedLine& line : rig.log.lines()) {
    if (line.level == VARNEL_LOG_ERROR) errors.push_back(line.text);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Failed to configure full-tunnel routing: error.CommandFailed"});
  // full_tunnel stays false since its first half failed; the stop flag and kReasonAdapterFailed
  // end the session.
  EXPECT_FALSE(rig.client.adapter->full_tunnel);
  EXPECT_TRUE(rig.client.stop_requested.isSet());
  EXPECT_EQ(rig.client.disconnect_reason.load(), kReasonAdapterFailed);
}

TEST(DhcpClient, RefusesAddressesThatMakeNoSenseForTheHost) {
  struct Row {
    const char* name;
    std::uint32_t yiaddr;
  };
  const Row rows[] = {{"zero", 0},
                      {"this network", 0x00000005},
                      {"loopback", 0x7F000001},
                      {"multicast", 0xE0000001},
                      {"reserved", 0xF0000001},
                      {"broadcast", 0xFFFFFFFF}};
  // The VPN server's own address ends the session with the other addresses
  // the host uses (ALeaseOfAnAddressTheHostUsesEndsTheSession).
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeaseRig rig;
    rig.inbound(leaseReply(kDhcpOffer, rig.xid(), row.yiaddr));
    // An unusable OFFER is dropped: the client keeps waiting in discover_sent and sends no
    // REQUEST.
    EXPECT_EQ(rig.nic.dhcp.state, DhcpState::discover_sent);
    EXPECT_TRUE(rig.link.frames.empty());
    EXPECT_FALSE(rig.log.contains("Send DHCP Request"));
  }
  // A router that makes no sense is left out; the lease stands.
  LeaseRig rig;
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  // A loopback router is dropped and the gateway stays 0, while the address and mask are applied.
  rig.inbound(dhcpReply(rig.xid(), kOwnIp,
                        concat({Bytes{53, 1, 5}, u32Option(1, 0xFFFFFF00), u32Option(3, 0x7F000001),
                                u32Option(54, 0x0A000001)})));
  ASSERT_TRUE(rig.nic.configured);
  EXPECT_EQ(rig.client.gateway_ip.load(), 0u);
}

TEST(DhcpClient, AnswersAreTakenOnlyFromTheOfferingServerAndInOrder) {
  LeaseRig rig;
  // An ACK before any OFFER, a NAK, and a second OFFER are ignored.
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp));
  EXPECT_FALSE(rig.nic.configured);
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp, 0x0A000001));
  rig.link.take();
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), 0x0A000009, 0x0A000002));
  EXPECT_EQ(rig.nic.dhcp.offered_ip, kOwnIp);
  EXPECT_TRUE(rig.link.frames.empty());
  // An ACK from another server.
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp, 0x0A000002));
  EXPECT_FALSE(rig.nic.configured);
  // An answer to an INFORM carries the INFORM's transaction, not the lease's.
  rig.inbound(leaseReply(kDhcpAck, rig.nic.dhcp.inform_xid, kOwnIp));
  EXPECT_FALSE(rig.nic.configured);
  EXPECT_NE(rig.nic.dhcp.inform_xid, rig.nic.dhcp.xid);
  // An ACK without an address (as an INFORM's answer has).
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), 0));
  EXPECT_FALSE(rig.nic.configured);
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp));
  EXPECT_TRUE(rig.nic.configured);
}

// A NAK has type 6, no address, and option 54 naming the refusing server, so a test can send one
// from the right server or another.
Bytes nak(std::uint32_t xid, std::uint32_t server_id) {
  return dhcpReply(xid, 0, concat({Bytes{53, 1, 6}, u32Option(54, server_id)}));
}

TEST(DhcpClient, ANakRestartsDiscoveryAfterTheRetryIntervalWithinTheRetryBudget) {
  LeaseRig rig;
  // t is when the first DISCOVER went out, at start.
  std::int64_t t = rig.nic.dhcp.last_send_ms;
  rig.clock.set(t + 3000);
  // At t+3000 the first retry goes out and retry_count becomes 1.
  runDhcpTimers(rig.nic, rig.link, t + 3000);  // one DISCOVER retry
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  rig.link.take();
  // A NAK naming another server is ignored and the REQUEST stays pending.
  rig.inbound(nak(rig.xid(), 0x0A000002));  // not from our server
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::request_sent);
  rig.log.clear();
  rig.inbound(nak(rig.xid(), 0x0A000001));
  EXPECT_EQ(rig.log.texts(), (Lines{"DHCP: server refused the request \xE2\x80\x94 restarting discovery"}));
  // The refusal returns to discover_sent without counting a retry, so the count stays 1.
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::discover_sent);
  EXPECT_EQ(rig.nic.dhcp.retry_count, 1u);
  // Nothing goes out until a retry interval has passed since the refusal.
  EXPECT_TRUE(rig.link.frames.empty());
  // The rig's clock reads t+3000 at the refusal, so the next DISCOVER is due at t+6000; t+5999 is
  // one ms short.
  runDhcpTimers(rig.nic, rig.link, t + 3000);
  runDhcpTimers(rig.nic, rig.link, t + 5999);
  EXPECT_TRUE(rig.link.frames.empty());
  rig.client.dhcpv6->v6_done = true;  // its Solicit's retry would come first
  // The host's next wake-up is the DISCOVER's due time, exactly one retry interval after the
  // refusal.
  EXPECT_EQ(nextVirtualHostTimerMs(rig.client, rig.nic, t + 5999), t + 6000);
  runDhcpTimers(rig.nic, rig.link, t + 6000);
  auto discover = buildDhcpDiscover(rig.nic.own_mac, rig.xid());
  EXPECT_THAT(rig.link.take(), ElementsAre(Bytes(discover.begin(), discover.end())));
  // This DISCOVER counts as retry 2, so restarts after a NAK draw on the same budget.
  EXPECT_EQ(rig.nic.dhcp.retry_count, 2u);
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), 0x0A000008));
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), 0x0A000008));
  EXPECT_EQ(rig.client.assigned_ip.load(), 0x0A000008u);
}

TEST(DhcpClient, AServerThatRefusesEveryRequestGetsNoEndlessCycle) {
  LeaseRig rig;
  std::int64_t t = rig.nic.dhcp.last_send_ms;
  int discovers = 0;
  int requests = 0;
  // The hub answers every DISCOVER with an OFFER and every REQUEST with a
  // NAK, at once; the loop runs a pass every 100 ms for a minute.
  auto answer = [&] {
    for (const Bytes& frame : rig.link.take()) {
      // DISCOVERs are told apart by the message type at 284 and REQUESTs by their 304-byte size.
      if (frame.size() == kDhcpShortFrameSize && frame[284] == kDhcpDiscover) {
        ++discovers;
        rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
      } else if (frame.size() == kDhcpRequestFrameSize) {
        ++requests;
        rig.inbound(nak(rig.xid(), 0x0A000001));
      }
    }
  };
  answer();  // none yet: the first DISCOVER went out at start
  // This OFFER brings the first REQUEST, which answer() refuses with a NAK.
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  answer();
  EXPECT_EQ(requests, 1);
  // With the clock unmoved the refusal leads to nothing more.
  for (int i = 0; i < 5; ++i) {
    // Several passes at the refusal's own time send nothing, since no retry interval has passed.
    runDhcpTimers(rig.nic, rig.link, t);
    answer();
  }
  EXPECT_EQ(discovers, 0);
  EXPECT_EQ(requests, 1);
  // 601 passes from t to t+60000, 100 ms apart, each answered at once.
  for (std::int64_t at = t; at <= t + 60000; at += 100) {
    rig.clock.set(at);
    runDhcpTimers(rig.nic, rig.link, at);
    answer();
  }
  // The retry budget of five, spent on the DISCOVERs after the refusals.
  EXPECT_EQ(discovers, 5);
  EXPECT_EQ(requests, 6);
  EXPECT_FALSE(rig.nic.configured);
  EXPECT_TRUE(rig.log.contains("DHCP: no response after 5 retries \xE2\x80\x94 server does not respond"));
}

TEST(DhcpClient, RetriesAndTheNoResponseWarning) {
  LeaseRig rig;
  std::int64_t t0 = rig.nic.dhcp.last_send_ms;
  auto discovers = [&] {
    int n = 0;
    for (const Bytes& f : rig.link.take()) n += f.size() == kDhcpShortFrameSize ? 1 : 0;
    return n;
  };
  const std::string warning = "DHCP: no response after 5 retries \xE2\x80\x94 server does not respond";
  struct Pass {
    std::int64_t at;
    int discovers;
    bool warned;
  };
  // Retries at 3000, 6000, 9000, 12000 and 15000 spend the budget of five. The warning comes with
  // the fifth and repeats every 5000 ms, at 20000 and 25000, while 18000 and 19999 send nothing.
  const Pass passes[] = {{2999, 0, false},  {3000, 1, false},  {5999, 0, false},  {6000, 1, false},
                         {9000, 1, false},  {12000, 1, false}, {15000, 1, true},  {18000, 0, false},
                         {19999, 0, false}, {20000, 0, true},  {25000, 0, true}};
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.at);
    rig.log.clear();
    runDhcpTimers(rig.nic, rig.link, t0 + pass.at);
    EXPECT_EQ(discovers(), pass.discovers);
    EXPECT_EQ(rig.log.contains(warning), pass.warned);
  }
  // Only DISCOVERs were retried, so no line speaks of a REQUEST retry.
  EXPECT_FALSE(rig.log.contains("DHCP REQUEST retry #"));
  // A late OFFER is still answered, but that REQUEST is never repeated.
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  rig.link.take();
  // With the budget spent, nothing goes out even a minute later.
  runDhcpTimers(rig.nic, rig.link, t0 + 60000);
  EXPECT_TRUE(rig.link.frames.empty());
}

TEST(DhcpClient, RetriesAreSharedBetweenDiscoverAndRequest) {
  LeaseRig rig;
  std::int64_t t = rig.nic.dhcp.last_send_ms;
  // Three DISCOVER retries at t+3000, t+6000 and t+9000 leave retry_count at 3.
  for (int i = 1; i <= 3; ++i) runDhcpTimers(rig.nic, rig.link, t + 3000 * i);
  rig.clock.set(t + 9500);
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  rig.link.take();
  rig.log.clear();
  // After the OFFER at t+9500 the timers run at 12500, 15500, 18500 and 21500 past t. The REQUEST
  // is retried only twice, as #4 and #5, before the budget of five is spent.
  for (int i = 1; i <= 4; ++i) runDhcpTimers(rig.nic, rig.link, t + 9500 + 3000 * i);
  EXPECT_EQ(rig.link.take().size(), 2u);
  // The count is the shared one.
  EXPECT_EQ(rig.log.texts(), (Lines{"DHCP REQUEST retry #4", "DHCP REQUEST retry #5"}));
}

TEST(DhcpClient, AFailedFirstDiscoverLeavesTheClientIdle) {
  VnicRig rig;
  rig.openAdapter();
  // The probe goes out; the DISCOVER does not.
  struct FailSecond final : HubLink {
    int sends = 0;
    Status sendFrame(std::span<const std::uint8_t>) override {
      return ++sends == 2 ? Status(EngineError::ConnectionClosed) : success();
    }
    void endDhcpWidening() override {}
  } link;
  startVirtualHost(rig.client, *rig.client.adapter, rig.nic, link, rig.clock.nowMs());
  EXPECT_TRUE(rig.log.contains("Failed to send DHCP discover: error.ConnectionClosed"));
  // The failed send leaves the state idle, so no timer sends again and a matching OFFER is
  // ignored.
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::idle);
  int before = link.sends;
  runDhcpTimers(rig.nic, link, rig.clock.nowMs() + 60000);
  EXPECT_EQ(link.sends, before);
  rig.inbound(leaseReply(kDhcpOffer, rig.nic.dhcp.xid, kOwnIp));
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::idle);
}

// An open adapter and the static IPv4 address text.
struct StaticRig : VnicRig {
  // The address text goes into a new static_ip setting; each test starts the host itself.
  explicit StaticRig(const char* address) {
    openAdapter();
    client.config.static_ip.emplace();
    client.config.static_ip->static_ipv4 = address;
  }
};

TEST(DhcpClient, StaticSettings) {
  {
    SCOPED_TRACE("static IPv4: configured at once, no DISCOVER");
    VnicRig rig;
    rig.openAdapter();
    rig.client.config.static_ip.emplace();
    rig.client.config.static_ip->static_ipv4 = "10.0.0.5";
    // client.gateway_ip holds the static gateway before start, as the connect step leaves it.
    rig.client.gateway_ip = 0x0A000001;
    rig.start();
    ASSERT_EQ(rig.link.frames.size(), 3u);  // probe, INFORM, and the DHCPv6 Solicit
    EXPECT_EQ(rig.link.frames[2].size(), kDhcpv6SolicitFrameSize);
    EXPECT_EQ(rig.link.frames[1][284], kDhcpInform);
    EXPECT_EQ(readU32(rig.link.frames[1], 26), 0x0A000005u);
    // The INFORM carries inform_xid at 46, the BOOTP xid field.
    EXPECT_EQ(readU32(rig.link.frames[1], 46), rig.nic.dhcp.inform_xid);
    EXPECT_TRUE(rig.nic.configured);
    EXPECT_EQ(rig.nic.own_ip, 0x0A000005u);
    EXPECT_EQ(rig.nic.gateway_ip, 0x0A000001u);
    // A static address needs no lease, so no DISCOVER is pending.
    EXPECT_EQ(rig.nic.dhcp.state, DhcpState::idle);
  }
  {
    SCOPED_TRACE("static IPv4 without a gateway: no routes");
    StaticRig rig("10.0.0.5");
    rig.client.config.enable_custom_routes = true;
    rig.client.config.ipv4_include = "172.16.0.0/12";
    rig.start();
    EXPECT_TRUE(rig.nic.configured);
    // Without a gateway not even the requested split route is added.
    EXPECT_TRUE(rig.runner.commands().empty());
    EXPECT_FALSE(rig.log.contains("Configuring split-tunnel with custom IPv4 routes"));
  }
  {
    SCOPED_TRACE("static IPv6 only: INFORM from 0.0.0.0, then DISCOVER");
    VnicRig rig;
    rig.openAdapter();
    rig.client.config.static_ip.emplace();
    rig.client.config.static_ip->static_ipv6 = "2001:db8::5";
    rig.start();
    ASSERT_EQ(rig.link.frames.size(), 3u);
    EXPECT_EQ(rig.link.frames[1][284], kDhcpInform);
    EXPECT_EQ(readU32(rig.link.frames[1], 26), 0u);
    EXPECT_EQ(rig.link.frames[2][284], kDhcpDiscover);
    EXPECT_FALSE(rig.nic.configured);
  }
}

TEST(DhcpClient, AStaticAddressRequestsItsRoutes) {
  StaticRig rig("10.0.0.5");
  rig.client.gateway_ip = 0x0A000001;  // the static gateway, as the connect's address step stored it
  rig.client.config.enable_custom_routes = true;
  rig.client.config.ipv4_include = "172.16.0.0/12\n192.168.7.0/24";
  rig.log.clear();
  rig.start();
  ASSERT_TRUE(rig.nic.configured);
  // The runner sees only route commands, in the order a lease brings them: the full tunnel's
  // halves, the IPv6 refusal, then the two split routes.
  EXPECT_EQ(rig.runner.commands(),
            (std::vector<std::vector<std::string>>{{"route", "add", "-net", "0.0.0.0/1", "10.0.0.1"},
                                                   {"route", "add", "-net", "128.0.0.0/1", "10.0.0.1"},
                                                   {"route", "add", "-inet6", "default", "::1", "-reject"},
                                                   {"route", "add", "-net", "172.16.0.0/12", "10.0.0.1"},
                                                   {"route", "add", "-net", "192.168.7.0/24", "10.0.0.1"}}));
  EXPECT_TRUE(rig.client.adapter->routes_active);
  for (const char* line : {"Add IPv4 default route via 10.0.0.1",
                           "[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.0.0.1",
                           "Configuring split-tunnel with custom IPv4 routes",
                           "[ROUTING] Split-tunnel configured with 2 route(s)"}) {
    EXPECT_TRUE(rig.log.contains(line)) << line;
  }
  // Closing the adapter issues one removal for each of the five routes.
  rig.runner.clear();
  rig.client.adapter->close();
  EXPECT_EQ(rig.runner.commands().size(), 5u);  // all removed again
}

// A static address without a gateway brings no route either; each
// setting that asked for routes is named in the log.
TEST(DhcpClient, AnAddressWithoutRouterSaysWhichRoutesItCannotBring) {
  struct Row {
    const char* name;
    bool full_tunnel;
    bool split_list;
    std::vector<std::string> warnings;
  };
  const std::string full =
      "[ROUTING] Full-tunnel not configured: the tunnel's network has no router, IPv4 traffic keeps the host's routes";
  const std::string split = "[ROUTING] Split-tunnel not configured: the tunnel's network has no router";
  const Row rows[] = {
      {"full tunnel", true, false, {full}},
      {"split tunnel", false, true, {split}},
      {"both", true, true, {full, split}},
      {"neither", false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StaticRig rig("10.0.0.5");
    // Gateway 0 means no static gateway; the row sets which routes are asked for.
    rig.client.gateway_ip = 0;  // no static gateway
    rig.client.config.default_route = row.full_tunnel;
    if (row.split_list) {
      rig.client.config.enable_custom_routes = true;
      rig.client.config.ipv4_include = "172.16.0.0/12";
    }
    rig.log.clear();
    rig.start();
    ASSERT_TRUE(rig.nic.configured);
    // No command runs in any row; only the [ROUTING] warnings differ, one per setting that asked
    // for routes.
    EXPECT_TRUE(rig.runner.commands().empty());
    std::vector<std::string> warnings;
    for (const std::string& line : rig.log.texts()) {
      if (line.starts_with("[ROUTING]")) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, row.warnings);
  }
}

TEST(DhcpClient, AStaticAddressEndsTheDhcpWidening) {
  StaticRig rig("10.0.0.5");
  rig.start();
  ASSERT_TRUE(rig.nic.configured);
  EXPECT_EQ(rig.link.widening_ends, 1);

  // An unusable static address leaves it to the lease.
  StaticRig leased("127.0.0.5");
  leased.start();
  EXPECT_FALSE(leased.nic.configured);
  EXPECT_EQ(leased.link.widening_ends, 0);
}

TEST(DhcpClient, ASecondAddressConfigurationRequestsTheRoutesAgain) {
  // The address command of the second configuration takes the old address
  // off the tunnel, and the kernel drops the routes with it.
  auto ack = [](std::uint32_t xid, std::uint32_t yiaddr, std::uint32_t mask, std::uint32_t router) {
    // An ACK with the given mask and router, a 120 s lease and server 10.0.0.1.
    return dhcpReply(xid, yiaddr,
                     concat({Bytes{53, 1, 5}, u32Option(1, mask), u32Option(3, router), u32Option(51, 120),
                             u32Option(54, 0x0A000001)}));
  };
  // bound_at_ms + 60000 is half of the 120 s lease, when the renewal goes out.
  auto renew = [](LeaseRig& rig) { runDhcpTimers(rig.nic, rig.link, rig.nic.dhcp.bound_at_ms + 60000); };
  struct Row {
    const char* name;
    std::function<bool(LeaseRig&)> reconfigure;  // brings the second configuration
    std::string address;
    std::string mask;
    std::string router;
  };
  const Row rows[] = {
      {"a renewal with another address",
       [&](LeaseRig& rig) {
         renew(rig);
         return rig.take(ack(rig.xid(), 0x0A000009, 0xFFFFFF00, 0x0A000001));
       },
       "10.0.0.9", "255.255.255.0", "10.0.0.1"},
      {"a renewal with another mask",
       [&](LeaseRig& rig) {
         renew(rig);
         return rig.take(ack(rig.xid(), kOwnIp, 0xFFFF0000, 0x0A000001));
       },
       "10.0.0.5", "255.255.0.0", "10.0.0.1"},
      {"a renewal with another router",
       [&](LeaseRig& rig) {
         renew(rig);
         return rig.take(ack(rig.xid(), kOwnIp, 0xFFFFFF00, 0x0A000002));
       },
       "10.0.0.5", "255.255.255.0", "10.0.0.2"},
      {"a new lease after a refused renewal",
       [&](LeaseRig& rig) {
         renew(rig);
         // The NAK comes 1 s after the renewal; the DISCOVER follows 3000 ms later, and its OFFER
         // and ACK bring .9.
         std::int64_t refused = rig.nic.dhcp.bound_at_ms + 61000;
         rig.clock.set(refused);
         if (!rig.take(dhcpReply(rig.xid(), 0, concat({Bytes{53, 1, 6}, u32Option(54, 0x0A000001)})))) return false;
         runDhcpTimers(rig.nic, rig.link, refused + 3000);
         return rig.take(leaseReply(kDhcpOffer, rig.xid(), 0x0A000009)) &&
                rig.take(ack(rig.xid(), 0x0A000009, 0xFFFFFF00, 0x0A000001));
       },
       "10.0.0.9", "255.255.255.0", "10.0.0.1"},
      {"a new lease after the old one expired",
       [&](LeaseRig& rig) {
         std::int64_t bound = rig.nic.dhcp.bound_at_ms;
         // For a 120 s lease the renewal goes out at 60 s, then at half of the time left, 90 s and
         // 105 s. At 120 s the lease expires and discovery restarts.
         for (std::int64_t at : {60000, 90000, 105000, 120000}) runDhcpTimers(rig.nic, rig.link, bound + at);
         if (rig.nic.dhcp.state != DhcpState::discover_sent) return false;
         return rig.take(leaseReply(kDhcpOffer, rig.xid(), 0x0A000009)) &&
                rig.take(ack(rig.xid(), 0x0A000009, 0xFFFFFF00, 0x0A000002));
       },
       "10.0.0.9", "255.255.255.0", "10.0.0.2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeaseRig rig;
    rig.client.config.enable_custom_routes = true;
    rig.client.config.ipv4_include = "172.16.0.0/12";
    rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
    // leaseReply's fifth argument, 120, is the lease time.
    rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp, 0x0A000001, 120));
    ASSERT_TRUE(rig.client.adapter->routes_active);
    rig.runner.clear();
    ASSERT_TRUE(row.reconfigure(rig));
    // The full tunnel's halves and the split route, through the new router.
    EXPECT_EQ(rig.runner.commands(),
              (std::vector<std::vector<std::string>>{
                  {"cmd.exe", "/C",
                   "netsh interface ip set address name=\"Varnel VPN\" static " + row.address + " " + row.mask + " " +
                       row.router},
                  {"route", "add", "-net", "0.0.0.0/1", row.router},
                  {"route", "add", "-net", "128.0.0.0/1", row.router},
                  {"route", "add", "-net", "172.16.0.0/12", row.router}}));
    EXPECT_TRUE(rig.client.adapter->routes_active);
    // added_routes holds the three IPv4 routes; the IPv6 refusal is removed on close apart from
    // them.
    ASSERT_EQ(rig.client.adapter->added_routes.size(), 3u);
    rig.runner.clear();
    rig.client.adapter->close();
    // The IPv6 refusal stayed through the new address and goes last.
    EXPECT_EQ(rig.runner.commands(), (std::vector<std::vector<std::string>>{{"route", "delete", "-net", "172.16.0.0/12"},
                                                                            {"route", "delete", "-net", "128.0.0.0/1"},
                                                                            {"route", "delete", "-net", "0.0.0.0/1"},
                                                                            {"route", "delete", "-inet6", "default"}}));
  }
}

TEST(DhcpClient, TheLeaseIsRenewedBeforeItExpires) {
  LeaseRig rig;
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  rig.inbound(leaseReply(kDhcpAck, rig.xid(), kOwnIp, 0x0A000001, 120));
  rig.link.take();
  rig.runner.clear();
  std::int64_t bound = rig.nic.dhcp.bound_at_ms;
  // At 59999 ms, one short of half the 120 s lease, nothing is sent.
  runDhcpTimers(rig.nic, rig.link, bound + 59999);
  EXPECT_TRUE(rig.link.frames.empty());
  runDhcpTimers(rig.nic, rig.link, bound + 60000);
  // The renewal reuses the lease's xid; the leased address is both IP source at 26 and ciaddr at
  // 54.
  auto renewal = buildDhcpRenewal(rig.nic.own_mac, rig.xid(), kOwnIp);
  EXPECT_THAT(rig.link.take(), ElementsAre(Bytes(renewal.begin(), renewal.end())));
  EXPECT_EQ(readU32(renewal, 26), kOwnIp);
  EXPECT_EQ(readU32(renewal, 54), kOwnIp);
  runDhcpTimers(rig.nic, rig.link, bound + 69999);
  EXPECT_TRUE(rig.link.frames.empty());
  runDhcpTimers(rig.nic, rig.link, bound + 90000);  // half the time left, 30 s
  EXPECT_EQ(rig.link.take().size(), 1u);

  // The answer arrives among the frames the data loop delivers itself.
  rig.clock.set(bound + 91000);
  // A plain IPv4 frame is no DHCP answer, and take() leaves it to the data loop.
  EXPECT_FALSE(rig.take(ipv4Frame(40, rig.nic.own_mac)));
  EXPECT_TRUE(rig.take(leaseReply(kDhcpAck, rig.xid(), kOwnIp, 0x0A000001, 120)));
  EXPECT_FALSE(rig.nic.dhcp.renewing);
  // The answer at 91000 restarts the count: the next renewal is half of 120 s after it.
  EXPECT_EQ(rig.nic.dhcp.renew_at_ms, bound + 91000 + 60000);
  EXPECT_TRUE(rig.runner.commands().empty());  // the same lease: nothing to apply again
  EXPECT_EQ(rig.events.events.size(), 1u);

  // A renewal that is refused starts over; one never answered too.
  runDhcpTimers(rig.nic, rig.link, bound + 151000);
  rig.link.take();
  EXPECT_TRUE(rig.take(dhcpReply(rig.xid(), 0, concat({Bytes{53, 1, 6}, u32Option(54, 0x0A000001)}))));
  // The refused renewal restarts discovery while the old address stays configured until a new
  // lease comes.
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::discover_sent);
  EXPECT_TRUE(rig.nic.configured);
  EXPECT_TRUE(rig.take(leaseReply(kDhcpOffer, rig.xid(), 0x0A000009)));
  EXPECT_TRUE(rig.take(leaseReply(kDhcpAck, rig.xid(), 0x0A000009, 0x0A000001, 120)));
  EXPECT_EQ(rig.client.assigned_ip.load(), 0x0A000009u);
  // The new lease brings the address and the two halves again; the IPv6 refusal stays from the
  // first lease.
  ASSERT_EQ(rig.runner.commands().size(), 3u);  // the new address, the full tunnel's halves again
  std::int64_t again = rig.nic.dhcp.bound_at_ms;
  // Renewals at 60, 90 and 105 s go unanswered, and at 120 s the lease expires.
  runDhcpTimers(rig.nic, rig.link, again + 60000);
  runDhcpTimers(rig.nic, rig.link, again + 90000);
  runDhcpTimers(rig.nic, rig.link, again + 105000);
  rig.link.take();
  runDhcpTimers(rig.nic, rig.link, again + 120000);
  EXPECT_TRUE(rig.log.contains("DHCP: lease of 10.0.0.9 expired without renewal \xE2\x80\x94 restarting discovery"));
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::discover_sent);
}

// A lease whose address the host already uses, or whose network is shorter
// than /8, is refused wherever it comes: in the offer, in the ACK (which
// may name another address than the offer), and in the answer to a
// renewal under a running session. Nothing of it is applied, one error
// line names why, and the session ends (the stop flag, disconnect_reason
// 7). A lease that only overlaps another interface's network is taken.
TEST(DhcpClient, ALeaseOfAnAddressTheHostUsesEndsTheSession) {
  constexpr std::uint32_t kLanRouter = 0xC0A80101;  // 192.168.1.1
  constexpr std::uint32_t kLanHost = 0xC0A80164;    // 192.168.1.100
  constexpr std::uint32_t kProxy = 0xCB007108;      // 203.0.113.8
  auto reply = [](std::uint8_t type, std::uint32_t xid, std::uint32_t yiaddr, std::uint32_t mask) {
    return dhcpReply(xid, yiaddr,
                     concat({Bytes{53, 1, type}, u32Option(1, mask), u32Option(3, 0x0A000001), u32Option(51, 120),
                             u32Option(54, 0x0A000001)}));
  };
  // Which answer carries the row's address: the OFFER, the ACK after a good OFFER, or the answer
  // to a renewal.
  enum class When { offer, ack, renewal };
  struct Row {
    const char* name;
    When when;
    std::uint32_t yiaddr;
    std::uint32_t mask;
    const char* line;  // the error line, or the warning of a lease that is taken
    bool taken;
  };
  // Masks 0xFE000000 and 0x80000000 are /7 and /1, both shorter than /8.
  const Row rows[] = {
      {"the host's own address", When::offer, kLanHost, 0xFFFFFF00,
       "DHCP lease 192.168.1.100/24 refused: it is an address of this host on eth0", false},
      {"the host's router", When::offer, kLanRouter, 0xFFFFFF00,
       "DHCP lease 192.168.1.1/24 refused: it is a router of this host (a gateway of its routes on eth0)", false},
      {"the VPN server's address", When::offer, kServerIp, 0xFFFFFF00,
       "DHCP lease 198.51.100.7/24 refused: it is the VPN server's address", false},
      {"the proxy's address", When::offer, kProxy, 0xFFFFFF00,
       "DHCP lease 203.0.113.8/24 refused: it is the proxy's address", false},
      {"a network shorter than /8", When::offer, kOwnIp, 0xFE000000,
       "DHCP lease 10.0.0.5/7 refused: a network shorter than /8 would take a large part of all addresses into the "
       "tunnel",
       false},
      {"an ACK of another address than offered", When::ack, kLanRouter, 0xFFFFFF00,
       "DHCP lease 192.168.1.1/24 refused: it is a router of this host (a gateway of its routes on eth0)", false},
      {"a renewal that moves the lease onto the host's router", When::renewal, kLanRouter, 0xFFFFFF00,
       "DHCP lease 192.168.1.1/24 refused: it is a router of this host (a gateway of its routes on eth0)", false},
      {"a renewal that widens the network to /1", When::renewal, kOwnIp, 0x80000000,
       "DHCP lease 10.0.0.5/1 refused: a network shorter than /8 would take a large part of all addresses into the "
       "tunnel",
       false},
      {"a network the host's office network overlaps", When::offer, kOwnIp, 0xFFFFFF00,
       "DHCP lease 10.0.0.5/24 overlaps 10.0.0.0/16 on eth1: the longer route decides which way an address of both "
       "goes",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeaseRig rig;
    // A proxy is configured so that its address counts among those the host uses.
    rig.client.config.proxy.present = true;
    rig.client.config.proxy.host = "203.0.113.8";
    rig.host.addresses = std::vector<InterfaceAddress>{{0x7F000001, 8, 1, "lo"},
                                                       {kLanHost, 24, 2, "eth0"},
                                                       {0x0A0000C8, 16, 3, "eth1"}};
    rig.host.gateways = std::vector<RouteGateway>{{kLanRouter, 2, "eth0"}};
    // What comes before the answer that brings the row's address.
    if (row.when != When::offer) rig.inbound(reply(kDhcpOffer, rig.xid(), kOwnIp, 0xFFFFFF00));
    if (row.when == When::renewal) {
      rig.inbound(reply(kDhcpAck, rig.xid(), kOwnIp, 0xFFFFFF00));
      ASSERT_TRUE(rig.nic.configured);
      runDhcpTimers(rig.nic, rig.link, rig.nic.dhcp.bound_at_ms + 60000);
    }
    // Frames, commands and log are cleared so that only the row's answer is judged.
    rig.link.take();
    rig.runner.clear();
    rig.log.clear();
    switch (row.when) {
      case When::offer:
        rig.inbound(reply(kDhcpOffer, rig.xid(), row.yiaddr, row.mask));
        // A taken lease needs its ACK before the host is configured.
        if (row.taken) rig.inbound(reply(kDhcpAck, rig.xid(), row.yiaddr, row.mask));
        break;
      case When::ack:
        rig.inbound(reply(kDhcpAck, rig.xid(), row.yiaddr, row.mask));
        break;
      case When::renewal:
        EXPECT_TRUE(rig.take(reply(kDhcpAck, rig.xid(), row.yiaddr, row.mask)));
        break;
    }
    if (row.taken) {
      EXPECT_TRUE(rig.nic.configured);
      EXPECT_EQ(rig.client.assigned_ip.load(), row.yiaddr);
      EXPECT_TRUE(rig.log.contains(row.line));
      EXPECT_FALSE(rig.client.stop_requested.isSet());
      continue;
    }
    std::vector<std::string> errors;
    for (const LoggedLine& line : rig.log.lines()) {
      if (line.level == VARNEL_LOG_ERROR) errors.push_back(line.text);
    }
    EXPECT_EQ(errors, Lines{row.line});
    EXPECT_TRUE(rig.client.stop_requested.isSet());
    EXPECT_EQ(rig.client.disconnect_reason.load(), 7);
    // Nothing of it reaches the host or the hub: no address command, no
    // REQUEST for it, and the address the host had stays until the end.
    EXPECT_TRUE(rig.runner.commands().empty());
    EXPECT_TRUE(rig.link.frames.empty());
    // A refused renewal keeps kOwnIp from the first lease; a refusal before any lease leaves 0.
    EXPECT_EQ(rig.client.assigned_ip.load(), row.when == When::renewal ? kOwnIp : 0u);
    // Later answers are no longer looked at.
    rig.inbound(reply(kDhcpAck, rig.xid(), row.yiaddr, row.mask));
    rig.take(reply(kDhcpAck, rig.xid(), row.yiaddr, row.mask));
    std::size_t error_count = 0;
    for (const LoggedLine& line : rig.log.lines()) error_count += line.level == VARNEL_LOG_ERROR ? 1 : 0;
    EXPECT_EQ(error_count, 1u);
  }
}

// Without the host's addresses and routes the lease cannot be judged: it is
// refused, since taking it could take one of them.
TEST(DhcpClient, ALeaseIsRefusedWhenTheHostsAddressesCannotBeRead) {
  LeaseRig rig;
  // Reading the host's addresses fails with Timeout, so the lease cannot be checked against them.
  rig.host.addresses = EngineError::Timeout;
  rig.inbound(leaseReply(kDhcpOffer, rig.xid(), kOwnIp));
  EXPECT_TRUE(rig.log.contains("DHCP lease 10.0.0.5/24 refused: this host's addresses could not be read (error.Timeout)"));
  EXPECT_TRUE(rig.client.stop_requested.isSet());
  EXPECT_TRUE(rig.link.frames.empty());
}

TEST(DhcpClient, AddressSanity) {
  EXPECT_TRUE(isUsableHubAddress(0x0A000005, kServerIp));
  EXPECT_FALSE(isUsableHubAddress(kServerIp, kServerIp));
  // With server_ip 0, kServerIp is an ordinary address.
  EXPECT_TRUE(isUsableHubAddress(kServerIp, 0));
  // 0xDFFFFFFF + 1 is 0xE0000000, the first multicast address, while the address just below it is
  // still usable.
  EXPECT_FALSE(isUsableHubAddress(0xDFFFFFFF + 1, 0));
  EXPECT_TRUE(isUsableHubAddress(0xDFFFFFFF, 0));
}

}  // namespace
}  // namespace varnel

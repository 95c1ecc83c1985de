/*
 * Exercises the virtual host that sits between the adapter and the hub link: start-up probing and
 * lease requests, filtering and counting of inbound frames, ARP replies, learning the gateway's
 * MAC, gateway queries, periodic GARPs, timer scheduling and encapsulation of IP packets. Most
 * tests build a VnicRig, whose link records the frames sent and can be told to fail, whose clock
 * supplies times and whose log can be searched. ConfiguredRig also drives a DHCP offer and ack, so
 * the host starts with an address. Tests call runArpDuties, runDhcpTimers and runDhcpv6Timers with
 * explicit times, so each test chooses exactly when a duty is due.
 */
#include "vnic/virtual_nic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vnic/test_vnic_rig.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;

// The leased address and the gateway as 32-bit values; the lease replies in ConfiguredRig carry
// kOwnIp, and the ARP tests compare frames against both.
constexpr std::uint32_t kOwnIp = 0x0A000005;
constexpr std::uint32_t kGatewayIp = 0x0A000001;

// A rig whose host is configured with 10.0.0.5 behind 10.0.0.1.
struct ConfiguredRig : VnicRig {
  // The order matters: the start-up frames are taken from the link before the lease arrives, and
  // both replies reuse the xid that start() left in nic.dhcp. The second take() and runner.clear()
  // then drop what the lease produced, so each test sees only its own frames and commands.
  ConfiguredRig() {
    openAdapter();
    start();
    link.take();
    inbound(leaseReply(kDhcpOffer, nic.dhcp.xid, kOwnIp));
    inbound(leaseReply(kDhcpAck, nic.dhcp.xid, kOwnIp));
    link.take();
    runner.clear();
  }
  MacAddress own() const { return nic.own_mac; }
};

// The arguments run destination MAC, sender MAC, ARP operation (1 request, 2 reply), sender IP,
// target MAC and target IP; the frame must match the fixed bytes exactly.
TEST(ArpFrames, AreByteExact) {
  const MacAddress own = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto frame = buildArpFrame(kBroadcastMac, own, 1, 0x0A000005, MacAddress{}, 0x0A000001);
  const Bytes expected = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06,
                          0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55,
                          10,   0,    0,    5,    0,    0,    0,    0,    0,    0,    10,   0,    0,    1};
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), expected);
}

// pause_ms is replaced by a counter, so start() does not really sleep and the test sees the total
// pause it asked for, 300 ms. The link must then hold three frames in order: the ARP probe, a DHCP
// frame of kDhcpShortFrameSize and a DHCPv6 Solicit of kDhcpv6SolicitFrameSize.
TEST(VirtualHost, StartUpSendsTheProbeThenDhcpAndDhcpv6) {
  VnicRig rig;
  rig.openAdapter();
  // A static counter lets the lambda stay captureless; it is reset here because a static keeps its
  // value across repeated runs of the test.
  static int pauses;
  pauses = 0;
  rig.nic.pause_ms = [](std::uint32_t ms) { pauses += static_cast<int>(ms); };
  rig.start();
  EXPECT_EQ(pauses, 300);
  EXPECT_EQ(rig.nic.own_mac, rig.client.adapter->mac);
  ASSERT_EQ(rig.link.frames.size(), 3u);
  // The probe carries sender and target IP 0, because the host has no address yet.
  auto probe = buildArpFrame(kBroadcastMac, rig.nic.own_mac, 1, 0, MacAddress{}, 0);
  EXPECT_EQ(rig.link.frames[0], Bytes(probe.begin(), probe.end()));
  EXPECT_EQ(rig.link.frames[1].size(), kDhcpShortFrameSize);
  EXPECT_EQ(rig.link.frames[2].size(), kDhcpv6SolicitFrameSize);
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::discover_sent);
  EXPECT_FALSE(rig.nic.configured);
}

TEST(VirtualHost, AFailedProbeIsLoggedAndStartUpGoesOn) {
  VnicRig rig;
  rig.openAdapter();
  // Only the first send, the probe, fails; the log line and the state discover_sent show that
  // start-up still sent the DHCP discover afterwards.
  rig.link.failures = {EngineError::ConnectionClosed};
  rig.start();
  EXPECT_TRUE(rig.log.contains("sendBlocks (GARP) failed: error.ConnectionClosed"));
  EXPECT_EQ(rig.nic.dhcp.state, DhcpState::discover_sent);
}

// A frame of exactly 14 bytes is only an Ethernet header and is neither counted nor delivered.
// With one byte more, the counters record the whole 15-byte frame, but only the 1-byte payload
// reaches the host.
TEST(InboundFrames, ShortFramesAndCounting) {
  ConfiguredRig rig;
  rig.client.bytes_received = 0;
  rig.client.packets_received = 0;
  rig.inbound(ipv4Frame(0, rig.own()));  // exactly 14 bytes
  EXPECT_EQ(rig.client.packets_received.load(), 0u);
  EXPECT_EQ(rig.client.bytes_received.load(), 0u);
  rig.inbound(ipv4Frame(1, rig.own()));
  EXPECT_EQ(rig.client.packets_received.load(), 1u);
  EXPECT_EQ(rig.client.bytes_received.load(), 15u);
  auto delivered = rig.memory.takeToHost();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], Bytes{0x45});
}

// Before the lease even a broadcast IP frame is dropped. Afterwards the IPv4 and IPv6 frames to
// the own MAC arrive, but the frame whose EtherType becomes 0x8100 (an 802.1Q VLAN tag) does not,
// which gives two.
TEST(InboundFrames, IpFramesReachTheAdapterOnlyOnceConfigured) {
  VnicRig rig;
  rig.openAdapter();
  rig.start();
  rig.inbound(ipv4Frame(40, kBroadcastMac));
  EXPECT_TRUE(rig.memory.takeToHost().empty());
  rig.inbound(leaseReply(kDhcpOffer, rig.nic.dhcp.xid, kOwnIp));
  rig.inbound(leaseReply(kDhcpAck, rig.nic.dhcp.xid, kOwnIp));
  ASSERT_TRUE(rig.nic.configured);
  Bytes v6(14 + 40, 0);
  writeU16(v6, 12, kEtherTypeIpv6);
  // 0x60 puts IP version 6 into the first payload byte.
  v6[14] = 0x60;
  rig.inbound(ipv4Frame(40, rig.nic.own_mac));
  rig.inbound(v6);
  Bytes vlan = ipv4Frame(40, rig.nic.own_mac);
  writeU16(vlan, 12, 0x8100);
  rig.inbound(vlan);
  EXPECT_EQ(rig.memory.takeToHost().size(), 2u);
}

// Ending the device session makes the ring refuse the packet: ring_full is set and ring_drops
// counts one, while nothing about the ring is logged.
TEST(InboundFrames, ARefusedPacketMarksTheRingFull) {
  ConfiguredRig rig;
  // Empties what the lease delivered, so the refused packet is the only one tried.
  rig.memory.takeToHost();
  rig.client.ring_drops = 0;
  rig.client.adapter->device->fn.end_session(rig.client.adapter->device->session);  // the ring refuses
  rig.inbound(ipv4Frame(20, rig.own()));
  EXPECT_TRUE(rig.client.ring_full.load());
  EXPECT_EQ(rig.client.ring_drops.load(), 1u);
  EXPECT_TRUE(rig.log.lines().size() > 0);  // (the lease lines)
  EXPECT_FALSE(rig.log.contains("ring"));

  // Without a device nothing is counted.
  rig.client.ring_full = false;
  rig.client.adapter->close();
  rig.inbound(ipv4Frame(20, rig.own()));
  // ring_full was cleared above, so staying false proves that this drop did not set it, and the
  // count stays at 1.
  EXPECT_FALSE(rig.client.ring_full.load());
  EXPECT_EQ(rig.client.ring_drops.load(), 1u);
}

TEST(Arp, RequestsForUsAreAnsweredOnceConfigured) {
  VnicRig rig;
  rig.openAdapter();
  rig.start();
  // Before the lease: noted nowhere, and never answered later.
  rig.inbound(arpFrame(1, kOtherMac, 0x0A000009, MacAddress{}, kOwnIp, kBroadcastMac));
  rig.inbound(leaseReply(kDhcpOffer, rig.nic.dhcp.xid, kOwnIp));
  rig.inbound(leaseReply(kDhcpAck, rig.nic.dhcp.xid, kOwnIp));
  EXPECT_FALSE(rig.nic.arp_reply_pending);

  // Two requests before a pass: one reply, to the second asker.
  rig.inbound(arpFrame(1, kOtherMac, 0x0A000009, MacAddress{}, kOwnIp, kBroadcastMac));
  rig.inbound(arpFrame(1, kHubMac, 0x0A000001, MacAddress{}, kOwnIp, kBroadcastMac));
  rig.inbound(arpFrame(1, kOtherMac, 0x0A000009, MacAddress{}, 0x0A000042, kBroadcastMac));  // not for us
  // Drops the lease traffic, so that only the frames of the pass below are compared.
  rig.link.take();
  // One pass sends the pending reply, then the announcement of the own address, then the gateway
  // query, in that order. The reply goes to kHubMac, the later of the two askers.
  runArpDuties(rig.nic, rig.link, rig.clock.nowMs(), 10000);
  auto reply = buildArpFrame(kHubMac, rig.nic.own_mac, 2, kOwnIp, kHubMac, 0x0A000001);
  // The announcement is a request whose sender and target IP are both the own address; the query
  // has the gateway as its target.
  auto announce = buildArpFrame(kBroadcastMac, rig.nic.own_mac, 1, kOwnIp, MacAddress{}, kOwnIp);
  auto query = buildArpFrame(kBroadcastMac, rig.nic.own_mac, 1, kOwnIp, MacAddress{}, kGatewayIp);
  EXPECT_THAT(rig.link.frames, ElementsAre(Bytes(reply.begin(), reply.end()), Bytes(announce.begin(), announce.end()),
                                           Bytes(query.begin(), query.end())));
}

// The rows run in order on one rig, so each sees what earlier rows set. Only an ARP reply that
// comes from the gateway's IP and targets this host's IP sets the known MAC, and each such reply
// overwrites the previous one.
TEST(Arp, EveryLaterReplyFromTheGatewayToThisHostReplacesItsMac) {
  ConfiguredRig rig;
  MacAddress own = rig.own();
  constexpr MacAddress kNewMac = {0x5E, 0x00, 0x53, 0x00, 0x00, 0x03};
  Bytes short_reply = arpFrame(2, kOtherMac, kGatewayIp, own, kOwnIp, own);
  // 31 bytes is shorter than a full ARP frame of 42 (14 Ethernet plus 28 ARP), so the reply is
  // ignored.
  short_reply.resize(31);
  struct Row {
    const char* name;
    Bytes frame;
    std::optional<MacAddress> gateway_mac;  // what the host knows afterwards
  };
  const Row rows[] = {
      {"from another address", arpFrame(2, kOtherMac, 0x0A000009, own, kOwnIp, own), std::nullopt},
      {"a request from the gateway", arpFrame(1, kOtherMac, kGatewayIp, MacAddress{}, kOwnIp, kBroadcastMac),
       std::nullopt},
      {"a reply to another host", arpFrame(2, kOtherMac, kGatewayIp, kHubMac, 0x0A000009, kHubMac), std::nullopt},
      {"a gratuitous reply of the gateway",
       arpFrame(2, kOtherMac, kGatewayIp, kBroadcastMac, kGatewayIp, kBroadcastMac), std::nullopt},
      {"too short", short_reply, std::nullopt},
      // Before the first pass: no query has gone out, the reply still counts.
      {"the gateway's reply", arpFrame(2, kHubMac, kGatewayIp, own, kOwnIp, own), kHubMac},
      {"a later reply replaces it", arpFrame(2, kOtherMac, kGatewayIp, own, kOwnIp, own), kOtherMac},
      {"a gratuitous reply from another address does not",
       arpFrame(2, kNewMac, 0x0A000009, kBroadcastMac, 0x0A000009, kBroadcastMac), kOtherMac},
      {"nor one from another address to this host", arpFrame(2, kNewMac, 0x0A000009, own, kOwnIp, own), kOtherMac},
      {"the gateway's MAC changes again", arpFrame(2, kNewMac, kGatewayIp, own, kOwnIp, own), kNewMac},
  };
  Bytes packet(20, 0);
  packet[0] = 0x45;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.inbound(row.frame);
    EXPECT_EQ(rig.nic.gateway_mac_known, row.gateway_mac.has_value());
    if (!row.gateway_mac) continue;
    EXPECT_EQ(rig.nic.gateway_mac, *row.gateway_mac);
    std::uint8_t out[64];
    // A 20-byte packet becomes a 34-byte frame (14 header bytes plus 20), and the first six bytes,
    // the destination, are the gateway MAC just learned.
    ASSERT_EQ(encapsulateIpPacket(rig.nic, packet, out), std::optional<std::size_t>(34));
    EXPECT_TRUE(std::equal(row.gateway_mac->begin(), row.gateway_mac->end(), out));
  }
  // Known: the pass's query goes out once and is not repeated.
  runArpDuties(rig.nic, rig.link, rig.clock.nowMs(), 100000);
  rig.link.take();
  runArpDuties(rig.nic, rig.link, rig.clock.nowMs() + 60000, 100000);
  EXPECT_TRUE(rig.link.take().empty());
}

// The query goes out on the first pass and is then repeated at t+1000, t+3000, t+7000 and t+15000,
// gaps of 1, 2, 4 and 8 seconds. A pass one millisecond before a due time sends nothing, and once
// the gateway replies even a pass at 60 s sends none.
TEST(Arp, TheGatewayQueryIsRepeatedUntilAnswered) {
  ConfiguredRig rig;
  std::int64_t t = rig.clock.nowMs();
  auto queries = [&] {
    int n = 0;
    for (const Bytes& f : rig.link.take()) {
      // Byte 38 is the ARP target IP (14 Ethernet bytes plus 24), so this counts the ARP frames
      // aimed at the gateway.
      if (readU16(f, 12) == kEtherTypeArp && readU32(f, 38) == kGatewayIp) ++n;
    }
    return n;
  };
  runArpDuties(rig.nic, rig.link, t, 100000);
  EXPECT_EQ(queries(), 1);
  const struct {
    std::int64_t at;
    int sent;
  } passes[] = {{t + 999, 0}, {t + 1000, 1}, {t + 2999, 0}, {t + 3000, 1}, {t + 7000, 1}, {t + 15000, 1}};
  for (const auto& pass : passes) {
    runArpDuties(rig.nic, rig.link, pass.at, 100000);
    EXPECT_EQ(queries(), pass.sent) << pass.at - t;
  }
  rig.inbound(arpFrame(2, kHubMac, kGatewayIp, rig.own(), kOwnIp, rig.own()));
  runArpDuties(rig.nic, rig.link, t + 60000, 100000);
  EXPECT_EQ(queries(), 0);
}

TEST(Arp, PeriodicGarps) {
  ConfiguredRig rig;
  std::int64_t t = rig.clock.nowMs();
  // The first pass sends the announcement and then restarts the interval from t.
  runArpDuties(rig.nic, rig.link, t, 10000);  // announcement, query
  rig.link.take();
  runArpDuties(rig.nic, rig.link, t + 9999, 10000);
  auto garps = [&] {
    int n = 0;
    for (const Bytes& f : rig.link.take()) {
      // A GARP names the own address as target IP at offset 38.
      if (readU16(f, 12) == kEtherTypeArp && readU32(f, 38) == kOwnIp) ++n;
    }
    return n;
  };
  EXPECT_EQ(garps(), 0);
  runArpDuties(rig.nic, rig.link, t + 10000, 10000);
  EXPECT_EQ(garps(), 1);
  // An interval of 0 sends one on every pass; a failure is logged and not
  // repeated early.
  rig.link.failures = {EngineError::ConnectionClosed};
  // Both passes run at the same time; with an interval of 0, each of them sends a GARP.
  runArpDuties(rig.nic, rig.link, t + 10000, 0);
  runArpDuties(rig.nic, rig.link, t + 10000, 0);
  EXPECT_EQ(garps(), 2);
  EXPECT_TRUE(rig.log.contains("sendBlocks (GARP) failed: error.ConnectionClosed"));
}

TEST(VirtualHost, TimersWakeTheLoopForTheirNextDuty) {
  ConfiguredRig rig;
  rig.client.dhcpv6->v6_done = true;  // its Solicit retries aside
  std::int64_t t = rig.clock.nowMs();
  // This pass sends the first query and GARP, which sets the next query for t+1000 and the next
  // GARP for t+10000.
  runArpDuties(rig.nic, rig.link, t, 10000);
  // The repeated gateway query is next, a second after the first.
  EXPECT_EQ(nextVirtualHostTimerMs(rig.client, rig.nic, t + 10), t + 1000);
  rig.inbound(arpFrame(2, kHubMac, kGatewayIp, rig.own(), kOwnIp, rig.own()));
  // Answered: the GARP is next, however far ahead (the loop sleeps until
  // then).
  EXPECT_EQ(nextVirtualHostTimerMs(rig.client, rig.nic, t + 10), t + 10000);
  EXPECT_EQ(nextVirtualHostTimerMs(rig.client, rig.nic, t + 9500), t + 10000);
  // A duty already due keeps its time in the past: the loop does not wait.
  EXPECT_EQ(nextVirtualHostTimerMs(rig.client, rig.nic, t + 20000), t + 10000);
}

// Whatever state the host is in, running its duties at the time it asked
// for moves that time on: a due time that stayed behind would keep the
// loop from ever sleeping. Each case steps through its timers until none is
// left or the limit of steps is reached.
TEST(VirtualHost, EveryDutyMovesItsTimeOnOnceItRan) {
  // ends_without_timer states whether stepping reaches kNoVirtualHostTimer within 40 steps, or
  // still has timers after them.
  struct Case {
    const char* name;
    bool configured;
    void (*prepare)(VnicRig&);
    bool ends_without_timer;  // once its retries are used up
  };
  const Case cases[] = {
      {"discover_retries_then_warnings", false, [](VnicRig& r) { r.client.dhcpv6->v6_done = true; }, false},
      {"request_retries_run_out", false,
       [](VnicRig& r) {
         r.client.dhcpv6->v6_done = true;
         r.nic.dhcp.state = DhcpState::request_sent;
         r.nic.dhcp.offered_ip = kOwnIp;
       },
       true},
      {"request_without_an_offer", false,
       [](VnicRig& r) {
         r.client.dhcpv6->v6_done = true;
         r.nic.dhcp.state = DhcpState::request_sent;
         r.nic.dhcp.offered_ip = 0;
       },
       true},
      {"solicit_retries_beside_dhcp_warnings", false, [](VnicRig& r) { r.nic.dhcp.retry_count = kDhcpMaxRetries; }, false},
      {"configured_gateway_unanswered", true, [](VnicRig&) {}, false},
      {"configured_without_gateway_address", true, [](VnicRig& r) { r.nic.gateway_ip = 0; }, false},
      {"configured_garp_below_a_second", true, [](VnicRig& r) { r.client.config.garp_interval = 0; }, false},
  };
  // True when no timer is left.
  auto stepThrough = [](VnicRig& rig, const char* name) {
    // now never moves backwards: a due time already in the past is run at the current time.
    std::int64_t now = rig.clock.nowMs();
    for (int step = 0; step < 40; ++step) {
      const std::int64_t due = nextVirtualHostTimerMs(rig.client, rig.nic, now);
      if (due == kNoVirtualHostTimer) return true;
      now = std::max(now, due);
      runArpDuties(rig.nic, rig.link, now, garpPeriodMs(rig.client.config.garp_interval));
      runDhcpTimers(rig.nic, rig.link, now);
      runDhcpv6Timers(rig.client, rig.nic, rig.link, now);
      // The property under test: once every duty has run at now, the next due time lies strictly
      // after now.
      EXPECT_GT(nextVirtualHostTimerMs(rig.client, rig.nic, now), now) << name << ", step " << step;
    }
    return false;
  };
  for (const Case& c : cases) {
    bool ran_out = false;
    // Configured cases start from a lease; the others start from start() alone and are still
    // waiting for DHCP.
    if (c.configured) {
      ConfiguredRig rig;
      c.prepare(rig);
      ran_out = stepThrough(rig, c.name);
    } else {
      VnicRig rig;
      rig.openAdapter();
      rig.start();
      c.prepare(rig);
      ran_out = stepThrough(rig, c.name);
    }
    EXPECT_EQ(ran_out, c.ends_without_timer) << c.name;
  }
}

// When the reply to a pending request fails to send, the failure is logged with the ARP tag, not
// GARP, and the pending flag is cleared anyway.
TEST(Arp, FailedRepliesAreLoggedAsArp) {
  ConfiguredRig rig;
  rig.inbound(arpFrame(1, kOtherMac, 0x0A000009, MacAddress{}, kOwnIp, kBroadcastMac));
  rig.link.failures = {EngineError::ConnectionClosed};
  runArpDuties(rig.nic, rig.link, rig.clock.nowMs(), 10000);
  EXPECT_TRUE(rig.log.contains("sendBlocks (ARP) failed: error.ConnectionClosed"));
  EXPECT_FALSE(rig.nic.arp_reply_pending);
}

TEST(Encapsulation, AdapterPacketsBecomeFrames) {
  VnicRig rig;
  rig.nic.own_mac = {0x02, 1, 2, 3, 4, 5};
  // random must be set: without a known gateway MAC, each frame's destination is drawn from it.
  rig.nic.random = &rig.random;
  struct Row {
    const char* name;
    std::size_t length;
    std::uint8_t first;
    std::optional<std::size_t> frame;
    std::uint16_t ether_type;
  };
  // The frame length is the packet plus 14, and the EtherType follows the version in the first
  // byte (4 or 6). Packets over 1500 bytes, empty packets and version 5 are refused.
  const Row rows[] = {
      {"ipv4", 20, 0x45, 34, 0x0800},       {"ipv6", 40, 0x60, 54, 0x86DD},
      {"largest", 1500, 0x45, 1514, 0x0800}, {"too large", 1501, 0x45, std::nullopt, 0},
      {"empty", 0, 0, std::nullopt, 0},      {"version 5", 20, 0x55, std::nullopt, 0},
  };
  std::vector<std::uint8_t> out(1600);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes packet(row.length, 0xAB);
    if (!packet.empty()) packet[0] = row.first;
    auto length = encapsulateIpPacket(rig.nic, packet, out);
    ASSERT_EQ(length, row.frame);
    if (!length) continue;
    EXPECT_EQ(readU16(out, 12), row.ether_type);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin() + 14));
    EXPECT_TRUE(std::equal(rig.nic.own_mac.begin(), rig.nic.own_mac.end(), out.begin() + 6));
  }
  // Without the gateway's MAC every frame gets a fresh local unicast one.
  Bytes packet(20, 0x45);
  std::uint8_t a[34], b[34];
  ASSERT_TRUE(encapsulateIpPacket(rig.nic, packet, a));
  ASSERT_TRUE(encapsulateIpPacket(rig.nic, packet, b));
  EXPECT_FALSE(std::equal(a, a + 6, b));
  // Low bits 10 in the first byte mark a locally administered unicast address.
  EXPECT_EQ(a[0] & 0x03, 0x02);
  EXPECT_EQ(b[0] & 0x03, 0x02);
  // A buffer without room for the header is refused.
  std::uint8_t small[33];
  // 33 bytes is one short of the 34 that a 20-byte packet needs.
  EXPECT_FALSE(encapsulateIpPacket(rig.nic, packet, small));
}

// Every prefix of each sample, from empty to full length, goes to a configured host, to a fresh
// host and to take(); the test passes if none of them crashes.
TEST(InboundFrames, HostileFramesDoNotCrash) {
  ConfiguredRig rig;
  VnicRig fresh;
  fresh.openAdapter();
  fresh.start();
  // Every prefix of every kind of frame the host looks at, in both states.
  std::vector<Bytes> samples = {
      leaseReply(kDhcpAck, rig.nic.dhcp.xid, kOwnIp),
      arpFrame(2, kHubMac, kGatewayIp, rig.own(), kOwnIp, rig.own()),
      ipv4Frame(60, rig.own()),
  };
  // An IPv6 frame with next header 17 (UDP) at offset 20, destination port 546 (the DHCPv6 client
  // port) at offset 56, and DHCPv6 message type 7 (Reply) at offset 62.
  Bytes v6(120, 0);
  writeU16(v6, 12, kEtherTypeIpv6);
  v6[20] = 17;
  writeU16(v6, 56, 546);
  v6[62] = 7;
  samples.push_back(v6);
  Bytes bad_ihl = leaseReply(kDhcpOffer, fresh.nic.dhcp.xid, kOwnIp);
  bad_ihl[14] = 0x4F;  // a 60-byte IPv4 header
  samples.push_back(bad_ihl);
  for (const Bytes& sample : samples) {
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      Bytes cut(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n));
      rig.inbound(cut);
      fresh.inbound(cut);
      rig.take(cut);
    }
  }
  SUCCEED();
}

}  // namespace
}  // namespace varnel

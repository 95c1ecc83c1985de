/*
 * Checks the DHCPv6 client and the neighbour answers byte by byte. Frames are built with small
 * option helpers and fed through a rig, whose link, log, events and client state show the outcome.
 * V6Rig begins each case with the first Solicit sent and the start's frames and log lines dropped,
 * so its xid is the one a Reply must echo. One table of Reply variants checks which of them yield
 * an address. Another steps the retry timer across each interval boundary.
 */
#include "vnic/dhcpv6_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vnic/test_vnic_rig.h"

namespace varnel {
namespace {

using Lines = std::vector<std::string>;

// The first byte 0x02 has the universal/local bit set, so the link-local identifier starts with
// 0x00, as the expected Solicit header shows.
constexpr MacAddress kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Ipv6Address kLeased = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x05};

// A Reply to xid with the given options (code, length, data...).
Bytes reply(std::uint32_t xid, const Bytes& options, std::uint8_t type = 7) {
  // Starts with the 66 bytes that reach the end of the xid. The UDP checksum is left zero, and the
  // handler never checks it.
  Bytes frame(66, 0);
  std::copy(kMac.begin(), kMac.end(), frame.begin());
  std::copy(kHubMac.begin(), kHubMac.end(), frame.begin() + 6);
  writeU16(frame, 12, kEtherTypeIpv6);
  frame[14] = 0x60;
  frame[20] = 17;
  frame[21] = 64;
  writeU16(frame, 54, 547);
  writeU16(frame, 56, 546);
  frame[62] = type;
  frame[63] = static_cast<std::uint8_t>(xid >> 16);
  frame[64] = static_cast<std::uint8_t>(xid >> 8);
  frame[65] = static_cast<std::uint8_t>(xid);
  frame.insert(frame.end(), options.begin(), options.end());
  // Both length fields are set after the options are appended. One IA_NA holding one IA address
  // adds 28 + 12 + 4 = 44 bytes, so the frame is 110 bytes and both fields read 56.
  writeU16(frame, 18, static_cast<std::uint16_t>(frame.size() - 54));
  writeU16(frame, 58, static_cast<std::uint16_t>(frame.size() - 54));
  return frame;
}

Bytes option(std::uint16_t code, const Bytes& data) {
  Bytes out = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
               static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes iaAddress(const Ipv6Address& address, std::size_t length = 24) {
  Bytes data(address.begin(), address.end());
  // The address is followed by zero lifetimes up to length. A length of 23 keeps the option below
  // the 24 bytes the client needs.
  data.resize(length, 0);
  return option(5, data);
}

Bytes iaNa(const Bytes& sub_options) {
  // Twelve zero bytes stand for IAID, T1 and T2 ahead of the sub-options.
  Bytes data(12, 0);
  data.insert(data.end(), sub_options.begin(), sub_options.end());
  return option(3, data);
}

TEST(Dhcpv6Frames, SolicitIsByteExact) {
  Dhcpv6Client v6;
  v6.v6_xid = 0xABCDEF;
  // The time is 0x01020304 seconds after 2000, so it appears as bytes 1, 2, 3, 4 right after the
  // two DUID type fields.
  v6.duid = buildDuidLlt(kMac, 946684800 + 0x01020304);
  auto frame = buildDhcpv6Solicit(v6, kMac);
  const Bytes expected_head = {0x33, 0x33, 0x00, 0x01, 0x00, 0x02, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x86, 0xDD,
                               0x60, 0, 0, 0, 0, 60, 17, 1,
                               // fe80::11:22ff:fe33:4455 (the MAC's modified EUI-64)
                               0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55,
                               0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2,
                               0x02, 0x22, 0x02, 0x23, 0, 60};
  const Bytes expected_body = {1, 0xAB, 0xCD, 0xEF, 0, 14, 0, 0, 0, 1, 0, 14, 0, 1, 0, 1, 1, 2, 3, 4,
                               0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 3, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 6, 0, 6, 0, 23, 0, 24, 0, 21};
  ASSERT_EQ(frame.size(), 114u);
  // The checksum bytes at 60 and 61 are left out of the byte comparison and checked separately
  // below.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 60), expected_head);
  EXPECT_EQ(Bytes(frame.begin() + 62, frame.end()), expected_body);
  // The UDP checksum verifies over the pseudo-header.
  Ipv6Address source, destination;
  std::copy_n(frame.begin() + 22, 16, source.begin());
  std::copy_n(frame.begin() + 38, 16, destination.begin());
  std::uint32_t sum = onesComplementSum(source);
  sum = onesComplementSum(destination, sum);
  // The pseudo-header adds the upper-layer length 60 and next header 17. Summing the segment with
  // its checksum in place must fold to 0xFFFF.
  sum = onesComplementSum(std::span<const std::uint8_t>(frame.data() + 54, 60), sum + 60 + 17);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  EXPECT_NE(readU16(frame, 60), 0);
}

TEST(Dhcpv6Frames, DuidTime) {
  // Five seconds after 2000 gives 5, while 100 seconds after 1970 falls before 2000 and clamps to
  // 0.
  EXPECT_EQ(readU32(buildDuidLlt(kMac, 946684800 + 5), 4), 5u);
  EXPECT_EQ(readU32(buildDuidLlt(kMac, 100), 4), 0u);
}

struct V6Rig : VnicRig {
  // take() and clear() drop what the start produced, leaving the first Solicit's xid and time in
  // the client state for each test.
  V6Rig() {
    openAdapter();
    start();
    link.take();
    log.clear();
  }
  std::uint32_t xid() const { return client.dhcpv6->v6_xid; }
};

TEST(Dhcpv6Client, SkippedForStaticIpv6AndIpv4Only) {
  {
    VnicRig rig;
    rig.openAdapter();
    rig.client.config.static_ip.emplace();
    rig.client.config.static_ip->static_ipv6 = "2001:db8::1";
    rig.start();
    EXPECT_TRUE(rig.client.dhcpv6->v6_done);
    EXPECT_TRUE(rig.log.contains("Static IPv6 configured \xE2\x80\x94 skipping DHCPv6"));
    // No frame of Solicit size means no Solicit went out, whatever else the start sent.
    for (const Bytes& f : rig.link.frames) EXPECT_NE(f.size(), kDhcpv6SolicitFrameSize);
  }
  {
    VnicRig rig;
    rig.openAdapter();
    rig.client.config.ip_version = 4;
    rig.start();
    EXPECT_TRUE(rig.client.dhcpv6->v6_done);
    // Unlike the static-IPv6 path, the IPv4-only path logs nothing that mentions DHCPv6.
    EXPECT_FALSE(rig.log.contains("DHCPv6"));
    for (const Bytes& f : rig.link.frames) EXPECT_NE(f.size(), kDhcpv6SolicitFrameSize);
  }
}

TEST(Dhcpv6Client, AReplyBeforeTheIpv4LeaseIsAccepted) {
  V6Rig rig;
  rig.client.state = ConnectionState::connected;
  rig.client.config.enable_custom_routes = true;
  // The IPv4 line of the include list shows up as a skipped route line in the expected log.
  rig.client.config.ipv6_include = "2001:db8::/32\n10.0.0.0/8";
  rig.inbound(reply(rig.xid(), iaNa(iaAddress(kLeased))));
  // The IPv6 address is recorded even though the IPv4 side is not configured yet.
  EXPECT_FALSE(rig.nic.configured);
  ASSERT_TRUE(rig.client.assigned_ipv6.has_value());
  EXPECT_EQ(*rig.client.assigned_ipv6, kLeased);
  EXPECT_TRUE(rig.client.dhcpv6->v6_done);
  EXPECT_EQ(rig.log.texts(), (Lines{"DHCPv6 REPLY received \xE2\x80\x94 configuring IPv6 address",
                                    "IPv6 address recorded, not put on the tunnel interface (not implemented on Linux)",
                                    "[ROUTING] Skipping non-IPv6 route line: '10.0.0.0/8'"}));
  EXPECT_TRUE(rig.runner.commands().empty());
  ASSERT_EQ(rig.events.events.size(), 1u);
  EXPECT_EQ(rig.events.events[0].tag, ClientEventTag::state_changed);
  EXPECT_EQ(rig.events.events[0].old_state, ConnectionState::connected);
  EXPECT_EQ(rig.events.events[0].new_state, ConnectionState::connected);
}

TEST(Dhcpv6Client, WhatAReplyMustCarry) {
  struct Row {
    const char* name;
    Bytes frame;
    bool accepted;
    Ipv6Address address;
  };
  Ipv6Address second = kLeased;
  second[15] = 0x06;
  // Flips the lowest bit of one xid byte: byte 0 gives x ^ 0x1 and byte 2 gives x ^ 0x10000.
  auto row_xid = [](std::uint32_t xid, int byte) { return xid ^ (0x01u << (8 * byte)); };
  // Each row is built from the xid of its own fresh rig, since every start draws a new one.
  std::vector<std::function<Row(std::uint32_t)>> rows = {
      [](std::uint32_t x) { return Row{"plain", reply(x, iaNa(iaAddress(kLeased))), true, kLeased}; },
      [&](std::uint32_t x) {
        return Row{"two addresses, the second counts",
                   reply(x, iaNa(concat({iaAddress(kLeased), iaAddress(second)}))), true, second};
      },
      [&](std::uint32_t x) { return Row{"xid byte 0", reply(row_xid(x, 0), iaNa(iaAddress(kLeased))), false, {}}; },
      [&](std::uint32_t x) { return Row{"xid byte 1", reply(row_xid(x, 1), iaNa(iaAddress(kLeased))), false, {}}; },
      [&](std::uint32_t x) { return Row{"xid byte 2", reply(row_xid(x, 2), iaNa(iaAddress(kLeased))), false, {}}; },
      [](std::uint32_t x) { return Row{"an advertise", reply(x, iaNa(iaAddress(kLeased)), 2), false, {}}; },
      [](std::uint32_t x) { return Row{"IA_NA without sub-options", reply(x, iaNa({})), false, {}}; },
      [](std::uint32_t x) { return Row{"IA address of 23 bytes", reply(x, iaNa(iaAddress(kLeased, 23))), false, {}}; },
      [](std::uint32_t x) { return Row{"all-zero address", reply(x, iaNa(iaAddress(Ipv6Address{}))), false, {}}; },
      [](std::uint32_t x) { return Row{"address outside an IA_NA", reply(x, iaAddress(kLeased)), false, {}}; },
      [](std::uint32_t x) {
        Bytes f = reply(x, iaNa(iaAddress(kLeased)));
        // Offset 68 is the IA_NA's length field, with its code at 66. A length of 500 runs past
        // the message, so the scan stops before it reaches the address.
        writeU16(f, 68, 500);  // the IA_NA runs past the message
        return Row{"IA_NA past the end", f, false, {}};
      },
      [](std::uint32_t x) {
        Bytes f = reply(x, iaNa(iaAddress(kLeased)));
        // Next header 0 in place of 17 makes the handler reject the frame before it reads the
        // ports.
        f[20] = 0;  // an extension header
        return Row{"not UDP", f, false, {}};
      },
      [](std::uint32_t x) {
        Bytes f = reply(x, iaNa(iaAddress(kLeased)));
        writeU16(f, 56, 547);
        return Row{"other port", f, false, {}};
      },
      [](std::uint32_t x) {
        Bytes f = reply(x, iaNa(iaAddress(kLeased)));
        // A payload of 12 ends at 14 + 40 + 12 = 66, so the message holds only type and xid. The
        // xid matches, but no address is read.
        writeU16(f, 18, 12);  // the payload ends before the options
        return Row{"options beyond the payload", f, false, {}};
      },
  };
  for (const auto& make : rows) {
    V6Rig rig;
    Row row = make(rig.xid());
    SCOPED_TRACE(row.name);
    rig.inbound(row.frame);
    EXPECT_EQ(rig.client.dhcpv6->v6_done, row.accepted);
    EXPECT_EQ(rig.client.assigned_ipv6.has_value(), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(*rig.client.assigned_ipv6, row.address);
    }
    // Every shorter prefix of the frame is fed in too, with no expectation, to exercise the length
    // checks. For accepted rows, v6_done makes the handler ignore them.
    for (std::size_t n = 0; n < row.frame.size(); ++n) {
      rig.inbound(Bytes(row.frame.begin(), row.frame.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
}

TEST(Dhcpv6Client, RetriesThenGivesUp) {
  V6Rig rig;
  std::int64_t t = rig.client.dhcpv6->last_solicit_ms;
  struct Pass {
    std::int64_t at;
    int solicits;
    bool warned;
  };
  // At 19999 only 4999 ms have passed since the retry at 15000, so nothing is sent. At 20000 the
  // count has reached 3 and the client gives up, and at 40000 it stays silent.
  const Pass passes[] = {{4999, 0, false}, {5000, 1, false}, {10000, 1, false}, {15000, 1, false},
                         {19999, 0, false}, {20000, 0, true}, {40000, 0, false}};
  std::vector<Bytes> solicits;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.at);
    rig.log.clear();
    runDhcpv6Timers(rig.client, rig.nic, rig.link, t + pass.at);
    auto sent = rig.link.take();
    EXPECT_EQ(static_cast<int>(sent.size()), pass.solicits);
    solicits.insert(solicits.end(), sent.begin(), sent.end());
    EXPECT_EQ(rig.log.contains("DHCPv6: no Reply \xE2\x80\x94 server does not support IPv6"), pass.warned);
  }
  // The retries are the same Solicit.
  ASSERT_EQ(solicits.size(), 3u);
  // Rebuilding from the unchanged state must match every retry byte for byte.
  auto original = buildDhcpv6Solicit(*rig.client.dhcpv6, rig.nic.own_mac);
  for (const Bytes& s : solicits) EXPECT_EQ(s, Bytes(original.begin(), original.end()));
  // After the warning a Reply is ignored.
  rig.inbound(reply(rig.xid(), iaNa(iaAddress(kLeased))));
  EXPECT_FALSE(rig.client.assigned_ipv6.has_value());
}

TEST(Dhcpv6Client, AFailedFirstSolicitStopsTheClient) {
  VnicRig rig;
  rig.openAdapter();
  struct FailSolicit final : HubLink {
    Status sendFrame(std::span<const std::uint8_t> frame) override {
      // Only frames of Solicit size fail, so the rest of the host start still goes through.
      return frame.size() == kDhcpv6SolicitFrameSize ? Status(EngineError::ConnectionClosed) : success();
    }
    void endDhcpWidening() override {}
  } link;
  startVirtualHost(rig.client, *rig.client.adapter, rig.nic, link, rig.clock.nowMs());
  EXPECT_TRUE(rig.log.contains("Failed to send DHCPv6 Solicit: error.ConnectionClosed"));
  // With solicit_sent still false, the Reply below is ignored even though its xid is right.
  EXPECT_FALSE(rig.client.dhcpv6->solicit_sent);
  rig.inbound(reply(rig.client.dhcpv6->v6_xid, iaNa(iaAddress(kLeased))));
  EXPECT_FALSE(rig.client.assigned_ipv6.has_value());
}

TEST(Dhcpv6Client, EachStartPresentsANewIdentity) {
  V6Rig rig;
  Duid first = rig.client.dhcpv6->duid;
  std::uint32_t first_xid = rig.xid();
  // Moving the clock 5000 ms shifts the DUID's time field by 5 seconds, so the DUID must differ.
  rig.clock.advance(5000);
  startDhcpv6(rig.client, rig.nic, rig.link, rig.clock.nowMs());
  EXPECT_NE(rig.client.dhcpv6->duid, first);
  EXPECT_NE(rig.xid(), first_xid);
}

TEST(Dhcpv6Client, AReplyAfterTheIpv4LeaseStillArrives) {
  V6Rig rig;
  rig.inbound(leaseReply(kDhcpOffer, rig.nic.dhcp.xid, 0x0A000005));
  rig.inbound(leaseReply(kDhcpAck, rig.nic.dhcp.xid, 0x0A000005));
  ASSERT_TRUE(rig.nic.configured);
  // Drains the frames already handed to the host, so the last check sees only what the Reply
  // caused.
  rig.memory.takeToHost();
  // The data loop offers the IPv6 frames it delivers itself.
  EXPECT_TRUE(rig.take(reply(rig.xid(), iaNa(iaAddress(kLeased)))));
  EXPECT_TRUE(rig.client.assigned_ipv6.has_value());
  // A claimed Reply is not passed on to the host.
  EXPECT_TRUE(rig.memory.takeToHost().empty());
}

TEST(Neighbours, SolicitationsForTheLinkLocalAddressAreAnswered) {
  V6Rig rig;
  Ipv6Address own = linkLocalAddress(rig.nic.own_mac);
  // The asker has a non-zero source address, so the answer is unicast and carries the solicited
  // flag.
  Ipv6Address asker = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x5c, 0, 0x53, 0xff, 0xfe, 0, 0, 1};
  auto solicitation = [&](const Ipv6Address& target, std::uint8_t hop_limit) {
    Bytes f(86, 0);
    f[0] = 0x33;
    f[1] = 0x33;
    // The destination MAC and the ff02 destination address are only partly filled, and the handler
    // checks neither.
    f[2] = 0xff;
    std::copy(kHubMac.begin(), kHubMac.end(), f.begin() + 6);
    writeU16(f, 12, kEtherTypeIpv6);
    f[14] = 0x60;
    writeU16(f, 18, 32);
    f[20] = 58;
    f[21] = hop_limit;
    std::copy(asker.begin(), asker.end(), f.begin() + 22);
    f[38] = 0xff;
    f[39] = 0x02;
    f[54] = 135;
    std::copy(target.begin(), target.end(), f.begin() + 62);
    return f;
  };
  rig.inbound(solicitation(own, 255));
  ASSERT_EQ(rig.link.frames.size(), 1u);
  const Bytes& answer = rig.link.frames[0];
  ASSERT_EQ(answer.size(), kNeighborAdvertisementFrameSize);
  // The answer goes back to the MAC the solicitation came from.
  EXPECT_TRUE(std::equal(kHubMac.begin(), kHubMac.end(), answer.begin()));
  EXPECT_EQ(answer[54], 136);
  // 0x60 is solicited plus override, because the asker is not the unspecified address.
  EXPECT_EQ(answer[58], 0x60);
  EXPECT_TRUE(std::equal(own.begin(), own.end(), answer.begin() + 62));
  EXPECT_TRUE(std::equal(rig.nic.own_mac.begin(), rig.nic.own_mac.end(), answer.begin() + 80));
  EXPECT_TRUE(std::equal(asker.begin(), asker.end(), answer.begin() + 38));
  rig.link.take();
  Ipv6Address other = own;
  other[15] ^= 1;
  // A target that differs in one bit is not the host's own address, so it gets no answer.
  rig.inbound(solicitation(other, 255));
  rig.inbound(solicitation(own, 64));  // not from the link
  EXPECT_TRUE(rig.link.frames.empty());
}

}  // namespace
}  // namespace varnel

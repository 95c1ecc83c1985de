// The gateway answers the frames the engine's virtual host sends, laid out
// byte for byte as that host builds them.
#include "gateway.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_frames.h"

namespace varnel::testserver {
namespace {

using namespace frames;

TEST(Gateway, DhcpOffersAndAcknowledgesAPoolAddress) {
  Hub hub;
  Gateway gateway(hub, settings());
  DhcpReply offer = readDhcp(gateway.answer(discover(kClientA)));
  EXPECT_EQ(offer.type, 2);
  EXPECT_EQ(offer.yiaddr, ip(10, 77, 0, 10));
  EXPECT_EQ(offer.mask, ip(255, 255, 255, 0));
  EXPECT_EQ(offer.router, ip(10, 77, 0, 1));
  EXPECT_EQ(offer.dns1, ip(10, 77, 0, 1));
  EXPECT_EQ(offer.dns2, ip(9, 9, 9, 9));
  EXPECT_EQ(offer.server, ip(10, 77, 0, 1));
  EXPECT_EQ(offer.lease, 3600u);
  DhcpReply ack = readDhcp(gateway.answer(request(kClientA, offer.yiaddr, offer.server)));
  EXPECT_EQ(ack.type, 5);
  EXPECT_EQ(ack.yiaddr, offer.yiaddr);
  EXPECT_EQ(ack.router, ip(10, 77, 0, 1));
  // A second client gets the next address; the first keeps its own.
  EXPECT_EQ(readDhcp(gateway.answer(discover(kClientB))).yiaddr, ip(10, 77, 0, 11));
  EXPECT_EQ(readDhcp(gateway.answer(discover(kClientA))).yiaddr, ip(10, 77, 0, 10));
}

TEST(Gateway, DhcpRefusesOrIgnoresWhatIsNotItsToGive) {
  Hub hub;
  Gateway gateway(hub, settings());
  (void)gateway.answer(discover(kClientA));
  EXPECT_EQ(readDhcp(gateway.answer(request(kClientA, ip(10, 77, 0, 99), ip(10, 77, 0, 1)))).type, 6) << "NAK";
  EXPECT_TRUE(gateway.answer(request(kClientA, ip(10, 77, 0, 10), ip(10, 77, 0, 200))).empty()) << "other server";
  auto truncated = discover(kClientA);
  truncated.resize(200);
  EXPECT_TRUE(gateway.answer(truncated).empty());
  auto bad_length = discover(kClientA);
  bad_length[bad_length.size() - 6] = 200;  // option 55 runs past the end
  EXPECT_FALSE(gateway.answer(bad_length).empty()) << "options before the bad one count";
}

// A scripted renewal address or router: the lease holder's renewal
// (ciaddr, no requested address) is acknowledged with it; the first
// acknowledgement, and a request of a client that holds no lease, are not.
TEST(Gateway, AScriptedRenewalIsAcknowledgedWithItsAddressOrRouter) {
  struct Row {
    const char* name;
    std::uint32_t renewal_address, renewal_router;
    std::uint32_t renewed_address, renewed_router;
  };
  const Row rows[] = {
      {"an address", ip(192, 168, 1, 1), 0, ip(192, 168, 1, 1), ip(10, 77, 0, 1)},
      {"a router", 0, ip(10, 99, 0, 7), ip(10, 77, 0, 10), ip(10, 99, 0, 7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Hub hub;
    GatewaySettings g = settings();
    g.renewal_address = row.renewal_address;
    g.renewal_router = row.renewal_router;
    Gateway gateway(hub, g);
    DhcpReply offer = readDhcp(gateway.answer(discover(kClientA)));
    DhcpReply first = readDhcp(gateway.answer(request(kClientA, offer.yiaddr, offer.server)));
    EXPECT_EQ(first.yiaddr, ip(10, 77, 0, 10));
    EXPECT_EQ(first.router, ip(10, 77, 0, 1));
    auto renewal = dhcpRequest(kClientA, {53, 1, 3, 55, 4, 1, 3, 6, 15, 255});
    w32(renewal, 54, offer.yiaddr);  // ciaddr
    DhcpReply ack = readDhcp(gateway.answer(renewal));
    EXPECT_EQ(ack.type, 5);
    EXPECT_EQ(ack.yiaddr, row.renewed_address);
    EXPECT_EQ(ack.router, row.renewed_router);
    EXPECT_EQ(readDhcp(gateway.answer(dhcpRequest(kClientB, {53, 1, 3, 55, 4, 1, 3, 6, 15, 255}))).type, 6)
        << "no lease held: refused as before";
  }
}

TEST(Gateway, AnswersArpForItsAddressOnly) {
  Hub hub;
  Gateway gateway(hub, settings());
  auto reply = gateway.answer(arpRequest(kClientA, ip(10, 77, 0, 10), ip(10, 77, 0, 1)));
  ASSERT_EQ(reply.size(), 42u);
  EXPECT_TRUE(std::equal(kClientA.begin(), kClientA.end(), reply.begin()));
  EXPECT_EQ(u16(reply, 20), 2);
  EXPECT_TRUE(std::equal(gateway.mac().begin(), gateway.mac().end(), reply.begin() + 22));
  EXPECT_EQ(u32(reply, 28), ip(10, 77, 0, 1));
  EXPECT_EQ(u32(reply, 38), ip(10, 77, 0, 10));
  EXPECT_TRUE(gateway.answer(arpRequest(kClientA, ip(10, 77, 0, 10), ip(10, 77, 0, 2))).empty());
  // The engine's probe (sender 0.0.0.0) and its GARP get no answer.
  EXPECT_TRUE(gateway.answer(arpRequest(kClientA, 0, 0)).empty());
}

TEST(Gateway, EchoesPingsToItsAddress) {
  Hub hub;
  Gateway gateway(hub, settings());
  auto reply = gateway.answer(ping(kClientA, gateway.mac(), ip(10, 77, 0, 10), ip(10, 77, 0, 1)));
  ASSERT_EQ(reply.size(), 46u);
  EXPECT_EQ(reply[34], 0) << "echo reply";
  EXPECT_EQ(u32(reply, 26), ip(10, 77, 0, 1));
  EXPECT_EQ(u32(reply, 30), ip(10, 77, 0, 10));
  EXPECT_EQ(checksum(reply, 14, 20), 0);
  EXPECT_EQ(checksum(reply, 34, 12), 0);
  EXPECT_EQ(u16(reply, 38), 0x0102);
  EXPECT_EQ(reply[45], 'g');
}

TEST(Gateway, RoutesPacketsSentToItsMacToTheLeaseHolder) {
  Hub hub;
  Gateway gateway(hub, settings());
  (void)gateway.answer(discover(kClientA));
  (void)gateway.answer(discover(kClientB));
  auto routed = gateway.answer(ping(kClientA, gateway.mac(), ip(10, 77, 0, 10), ip(10, 77, 0, 11)));
  ASSERT_EQ(routed.size(), 46u);
  EXPECT_TRUE(std::equal(kClientB.begin(), kClientB.end(), routed.begin()));
  EXPECT_TRUE(std::equal(gateway.mac().begin(), gateway.mac().end(), routed.begin() + 6));
  EXPECT_TRUE(gateway.answer(ping(kClientA, gateway.mac(), ip(10, 77, 0, 10), ip(10, 77, 0, 99))).empty());
}

TEST(Gateway, Dhcpv6ReplyCarriesAnAddressOfThePrefix) {
  Hub hub;
  Gateway gateway(hub, settings());
  auto r = gateway.answer(solicit(kClientA));
  ASSERT_GT(r.size(), 66u);
  EXPECT_TRUE(std::equal(kClientA.begin(), kClientA.end(), r.begin()));
  EXPECT_EQ(u16(r, 12), 0x86DD);
  EXPECT_EQ(r[20], 17);
  EXPECT_EQ(u16(r, 56), 546);
  EXPECT_EQ(r[62], 7) << "Reply";
  EXPECT_EQ(r[63], 0xAB);
  EXPECT_EQ(r[65], 0xEF);
  // UDP checksum over the pseudo-header comes out as zero when it is right.
  std::uint32_t sum = 0;
  for (std::size_t i = 22; i < 54; i += 2) sum += u16(r, i);
  sum += u16(r, 58) + 17;
  EXPECT_EQ(checksum(r, 54, r.size() - 54, sum), 0);
  // Find the IA Address inside the IA_NA.
  std::vector<std::uint8_t> address;
  for (std::size_t at = 66; at + 4 <= r.size();) {
    std::uint16_t code = u16(r, at), length = u16(r, at + 2);
    if (code == 3) {
      for (std::size_t sub = at + 16; sub + 4 <= at + 4 + length;) {
        if (u16(r, sub) == 5) address.assign(r.begin() + sub + 4, r.begin() + sub + 20);
        sub += 4 + u16(r, sub + 2);
      }
    }
    at += 4 + length;
  }
  ASSERT_EQ(address.size(), 16u);
  EXPECT_EQ(address[0], 0xfd);
  EXPECT_EQ(address[1], 0x77);
  EXPECT_TRUE(std::any_of(address.begin() + 8, address.end(), [](auto b) { return b != 0; }));
  // Without Rapid Commit the answer is an Advertise the engine ignores.
  auto plain = solicit(kClientB);
  w16(plain, 66, 8);  // turn Rapid Commit into an Elapsed Time option of length 0
  EXPECT_EQ(gateway.answer(plain)[62], 2);
}

}  // namespace
}  // namespace varnel::testserver

namespace varnel::testserver {
namespace {

using namespace frames;

// Hostile clients: every frame the gateway parses, cut short, lengthened
// and with bytes changed at random (fixed seed), must be answered within
// bounds or not at all. Run under the sanitizers this finds any read past
// the frame.
TEST(Gateway, SurvivesMutatedFrames) {
  Hub hub;
  Gateway gateway(hub, settings());
  const MacAddress mac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
  const std::vector<std::vector<std::uint8_t>> seeds = {
      discover(mac), request(mac, ip(10, 77, 0, 10), ip(10, 77, 0, 1)), arpRequest(mac, ip(10, 77, 0, 10), ip(10, 77, 0, 1)),
      ping(mac, gateway.mac(), ip(10, 77, 0, 10), ip(10, 77, 0, 1)), solicit(mac)};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::vector<std::uint8_t> f = seed;
      switch (next() % 3) {
        case 0: f.resize(next() % (f.size() + 1)); break;
        case 1: f.resize(f.size() + next() % 64, static_cast<std::uint8_t>(next())); break;
        default: break;
      }
      for (int flips = static_cast<int>(next() % 6); flips > 0 && !f.empty(); --flips) {
        f[next() % f.size()] = static_cast<std::uint8_t>(next());
      }
      const auto answer = gateway.answer(f);
      EXPECT_LE(answer.size(), 1514u + 64u);
    }
  }
}

}  // namespace
}  // namespace varnel::testserver

// The flow key, and how a session spreads its frames to the client over its
// connections: one flow on one connection, in order, and only on the
// connections that carry server to client.
#include "flow_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "session.h"
#include "test_frames.h"

namespace varnel::testserver {
namespace {

using namespace frames;

// Fixed addresses, so every frame built here differs from another only in the fields a case sets.
constexpr MacAddress kClientMac = {0x02, 1, 1, 1, 1, 1};
constexpr MacAddress kHostMac = {0x02, 2, 2, 2, 2, 2};

struct Ipv4Segment {
  std::uint8_t protocol = 6;
  std::uint32_t source = ip(10, 79, 0, 1);
  std::uint32_t destination = ip(10, 79, 0, 50);
  std::uint16_t source_port = 5201;
  std::uint16_t destination_port = 40000;
  std::uint16_t fragment = 0;  // flags and offset
  std::uint32_t sequence = 0;  // written into the payload
  std::uint8_t ttl = 64;
  std::size_t payload = 64;
};

// Lays out 14 bytes of Ethernet, a 20-byte IPv4 header and 8 transport bytes, whose first four
// hold the ports, so the payload and its sequence start at 42, where the delivery tests read it
// back with u32.
std::vector<std::uint8_t> ipv4Frame(const Ipv4Segment& s) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + s.payload, 0);
  std::memcpy(f.data(), kClientMac.data(), 6);
  std::memcpy(f.data() + 6, kHostMac.data(), 6);
  w16(f, 12, 0x0800);
  // Version 4, header length 5 words, which is 20 bytes.
  f[14] = 0x45;
  // The IPv4 total length excludes the Ethernet header: 20 + 8 + 64 = 92 for the default segment.
  w16(f, 16, static_cast<std::uint16_t>(f.size() - 14));
  w16(f, 20, s.fragment);
  f[22] = s.ttl;
  f[23] = s.protocol;
  w32(f, 26, s.source);
  w32(f, 30, s.destination);
  w16(f, 34, s.source_port);
  w16(f, 36, s.destination_port);
  // Outside the header, so segments that differ only in sequence must still hash alike.
  w32(f, 42, s.sequence);
  return f;
}

// An IPv6 UDP or TCP packet from fd00::1 to fd00::2 with 32 bytes of payload; only the next
// header, source port and hop limit vary.
std::vector<std::uint8_t> ipv6Frame(std::uint8_t next_header, std::uint16_t source_port, std::uint8_t hop_limit) {
  std::vector<std::uint8_t> f(14 + 40 + 8 + 32, 0);
  std::memcpy(f.data(), kClientMac.data(), 6);
  std::memcpy(f.data() + 6, kHostMac.data(), 6);
  w16(f, 12, 0x86DD);
  f[14] = 0x60;
  // The payload length counts everything after the 40-byte header: 94 - 54 = 40.
  w16(f, 18, static_cast<std::uint16_t>(f.size() - 54));
  f[20] = next_header;
  f[21] = hop_limit;
  // Bytes 22 to 37 are the source address and 38 to 53 the destination; the ports follow at 54 and
  // 56.
  f[22] = 0xFD;
  f[37] = 1;
  f[38] = 0xFD;
  f[53] = 2;
  w16(f, 54, source_port);
  w16(f, 56, 443);
  return f;
}

// Each case compares only whether two hashes are equal, never a hash's value.
TEST(FlowHash, FramesOfOneFlowShareTheKeyAndOtherFlowsDiffer) {
  const Ipv4Segment tcp;
  // Sequence, TTL and length are not part of the flow, so this segment must share the first one's
  // key.
  Ipv4Segment later = tcp;
  later.sequence = 99999;
  later.ttl = 3;
  later.payload = 1400;
  Ipv4Segment other_port = tcp;
  other_port.destination_port = 40001;
  Ipv4Segment other_host = tcp;
  other_host.destination = ip(10, 79, 0, 51);
  Ipv4Segment udp = tcp;
  udp.protocol = 17;
  // A datagram's fragments: the first carries the ports, the rest do not.
  Ipv4Segment first_fragment = tcp;
  first_fragment.protocol = 17;
  // 0x2000 sets more-fragments at offset 0: the first piece of a fragmented datagram, still
  // carrying the ports.
  first_fragment.fragment = 0x2000;
  Ipv4Segment last_fragment = first_fragment;
  // Offset 0xB9 with more-fragments clear is a later piece, and its bytes where ports would sit
  // are payload. Keyed by addresses alone, it still matches the first.
  last_fragment.fragment = 0x00B9;
  last_fragment.source_port = 0x1234;
  Ipv4Segment icmp = tcp;
  icmp.protocol = 1;
  Ipv4Segment icmp_other_bytes = icmp;
  // ICMP has no ports, so different bytes at those offsets must not change the key.
  icmp_other_bytes.source_port = 7;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> a, b;
    bool same;
  };
  const Case cases[] = {
      {"tcp segments of one connection", ipv4Frame(tcp), ipv4Frame(later), true},
      {"another destination port", ipv4Frame(tcp), ipv4Frame(other_port), false},
      {"another destination address", ipv4Frame(tcp), ipv4Frame(other_host), false},
      {"udp against tcp", ipv4Frame(tcp), ipv4Frame(udp), false},
      {"fragments of one datagram", ipv4Frame(first_fragment), ipv4Frame(last_fragment), true},
      {"icmp keyed by addresses", ipv4Frame(icmp), ipv4Frame(icmp_other_bytes), true},
      {"ipv6 tcp of one connection", ipv6Frame(6, 5000, 64), ipv6Frame(6, 5000, 1), true},
      {"ipv6 another port", ipv6Frame(6, 5000, 64), ipv6Frame(6, 5001, 64), false},
      {"arp requests of one host", arpRequest(kClientMac, ip(10, 0, 0, 1), ip(10, 0, 0, 2)),
       arpRequest(kClientMac, ip(10, 0, 0, 1), ip(10, 0, 0, 3)), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flowHash(c.a) == flowHash(c.b), c.same) << c.name;
  }
}

// Passes as long as flowHash returns on each input; the results are thrown away.
TEST(FlowHash, TruncatedAndHostileFramesAreReadWithinBounds) {
  std::vector<std::uint8_t> full = ipv4Frame({});
  // Every cut of a TCP frame, and headers that claim more than there is.
  for (std::size_t length = 0; length <= full.size(); ++length) {
    // Covers every length from 0, below the Ethernet header, up to the whole frame.
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    (void)flowHash(cut);
  }
  std::vector<std::uint8_t> long_header = full;
  long_header[14] = 0x4F;  // 60-byte header in a 46-byte packet
  (void)flowHash(long_header);
  std::vector<std::uint8_t> short_header = full;
  short_header[14] = 0x41;  // 4 bytes: less than the fixed part
  (void)flowHash(short_header);
  // 0x8100 at offset 12 is a VLAN tag; with 18 bytes the inner EtherType at 16 is zero and no IP
  // header follows.
  std::vector<std::uint8_t> vlan(18, 0);
  vlan[12] = 0x81;  // a tag and nothing after it
  (void)flowHash(vlan);
  std::vector<std::uint8_t> ipv6 = ipv6Frame(6, 1, 1);
  // 55 bytes hold the 40-byte IPv6 header and a single byte of the ports.
  ipv6.resize(14 + 41);
  (void)flowHash(ipv6);
}

// A session with connections of the given directions; the first is the
// primary. Frames are delivered from the test's thread, as the TAP bridge
// and the other sessions deliver them.
struct SessionRig {
  // max_connection is set to the number of connections, so the session takes every one added. Ids
  // start at 1 and index 0 is the primary.
  explicit SessionRig(const std::vector<std::uint32_t>& directions, bool half = false) {
    SessionPolicy policy;
    policy.max_connection = static_cast<std::uint32_t>(directions.size());
    policy.half_connection = half;
    session = std::make_shared<Session>(1, SessionKey{}, "alice", policy);
    for (std::size_t i = 0; i < directions.size(); ++i) {
      connections.push_back(std::make_shared<DataConnection>(i + 1, directions[i], i == 0));
      session->addConnection(connections.back());
    }
  }
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<DataConnection>> connections;
};

TEST(SessionDelivery, OneFlowStaysOnOneConnectionInOrder) {
  // Eight connections that all carry both ways, so any of them could take the flow.
  SessionRig rig(std::vector<std::uint32_t>(8, kBidirectional));
  constexpr std::uint32_t kSegments = 500;
  for (std::uint32_t i = 0; i < kSegments; ++i) {
    Ipv4Segment segment;
    segment.sequence = i;
    segment.payload = 1400;
    // Every frame belongs to one TCP flow; only the sequence in its payload changes.
    ASSERT_TRUE(rig.session->deliver(ipv4Frame(segment)));
  }
  std::size_t carrying = 0;
  for (std::size_t c = 0; c < rig.connections.size(); ++c) {
    auto queued = rig.connections[c]->takeQueued();
    if (queued.empty()) continue;
    ++carrying;
    // A flow split over connections would leave each with fewer than all 500.
    ASSERT_EQ(queued.size(), kSegments) << "connection " << c << " carried only part of the flow";
    // The queue must hold the flow in the order delivered, 0 to 499.
    for (std::uint32_t i = 0; i < kSegments; ++i) ASSERT_EQ(u32(queued[i], 42), i) << "segment out of order";
  }
  EXPECT_EQ(carrying, 1u);
}

TEST(SessionDelivery, FlowsSpreadOverTheConnectionsThatCarryToTheClient) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> directions;
    bool half;
    // In the half-connection case only the server-to-client connections, indexes 1, 3 and 5, may
    // carry; a lone client-to-server primary still carries.
    std::set<std::size_t> carriers;  // connections that may carry frames
  };
  const Case cases[] = {
      {"eight bidirectional", std::vector<std::uint32_t>(8, kBidirectional), false, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"half connections",
       {kClientToServer, kServerToClient, kClientToServer, kServerToClient, kClientToServer, kServerToClient},
       true,
       {1, 3, 5}},
      {"nothing but the sending primary", {kClientToServer}, true, {0}},
  };
  for (const Case& c : cases) {
    SessionRig rig(c.directions, c.half);
    // 64 flows that differ only in destination port, four segments each: 256 frames in all.
    constexpr std::uint16_t kFlows = 64;
    for (std::uint16_t flow = 0; flow < kFlows; ++flow) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        Ipv4Segment segment;
        segment.destination_port = static_cast<std::uint16_t>(40000 + flow);
        segment.sequence = i;
        ASSERT_TRUE(rig.session->deliver(ipv4Frame(segment))) << c.name;
      }
    }
    std::set<std::size_t> used;
    std::size_t frames = 0;
    for (std::size_t i = 0; i < rig.connections.size(); ++i) {
      auto queued = rig.connections[i]->takeQueued();
      if (!queued.empty()) used.insert(i);
      frames += queued.size();
    }
    EXPECT_EQ(frames, kFlows * 4u) << c.name;
    EXPECT_TRUE(std::includes(c.carriers.begin(), c.carriers.end(), used.begin(), used.end()))
        << c.name << ": a frame went on a connection that does not carry to the client";
    // Relies on the hash spreading 64 flows so each allowed connection gets at least one.
    EXPECT_EQ(used.size(), c.carriers.size()) << c.name << ": 64 flows should reach every carrier";
  }
}

TEST(SessionDelivery, ABatchLandsWhereItsFramesWouldOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> directions;
    bool half;
  };
  const Case cases[] = {
      {"eight bidirectional", std::vector<std::uint32_t>(8, kBidirectional), false},
      {"half connections", {kClientToServer, kServerToClient, kClientToServer, kServerToClient}, true},
      {"nothing but the sending primary", {kClientToServer}, true},
  };
  for (const Case& c : cases) {
    SessionRig single(c.directions, c.half), batched(c.directions, c.half);
    // 32 flows, their segments interleaved as a busy hub sees them.
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint32_t i = 0; i < 6; ++i) {
      for (std::uint16_t flow = 0; flow < 32; ++flow) {
        Ipv4Segment segment;
        segment.destination_port = static_cast<std::uint16_t>(40000 + flow);
        segment.sequence = i;
        frames.push_back(ipv4Frame(segment));
      }
    }
    for (const auto& f : frames) ASSERT_TRUE(single.session->deliver(f)) << c.name;
    std::vector<FrameSpan> batch(frames.begin(), frames.end());
    batched.session->deliverFrames(batch);
    for (std::size_t i = 0; i < c.directions.size(); ++i) {
      // Per connection, the batch path must queue the same frames in the same order as single
      // delivery.
      EXPECT_EQ(batched.connections[i]->takeQueued(), single.connections[i]->takeQueued())
          << c.name << ", connection " << i;
    }
    // frames_to_client counts each of the 192 frames once, whether delivered in a batch or one by
    // one.
    EXPECT_EQ(batched.session->frames_to_client.load(), frames.size()) << c.name;
  }
}

TEST(SessionDelivery, ABatchBeyondTheQueueLosesItsTailAndCountsIt) {
  SessionRig rig({kBidirectional});
  constexpr std::size_t kFrameSize = 14 + 20 + 8 + 1400;
  // With 1442-byte frames, fits is the most the byte bound lets a queue hold.
  const std::size_t fits = kMaxQueuedBytes / kFrameSize;
  // Keeps the frame bound out of reach, so the byte bound is what cuts the batch.
  ASSERT_LT(fits + 100, kMaxQueuedFrames) << "the byte bound is not the one reached";
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < fits + 100; ++i) {
    Ipv4Segment segment;
    segment.sequence = i;
    segment.payload = 1400;
    frames.push_back(ipv4Frame(segment));
  }
  ASSERT_EQ(frames[0].size(), kFrameSize);
  std::vector<FrameSpan> batch(frames.begin(), frames.end());
  rig.session->deliverFrames(batch);
  auto queued = rig.connections[0]->takeQueued();
  ASSERT_EQ(queued.size(), fits);
  // The frames kept are the first ones in order; the 100 cut are the tail.
  for (std::uint32_t i = 0; i < fits; ++i) ASSERT_EQ(u32(queued[i], 42), i);
  EXPECT_EQ(rig.connections[0]->dropped.load(), frames.size() - fits);
  // frames_to_client counts only frames queued, not the dropped tail.
  EXPECT_EQ(rig.session->frames_to_client.load(), fits);
}

TEST(SessionDelivery, GoingSilentPartWayThroughABatchStopsAtTheExactFrame) {
  SessionRig rig({kBidirectional});
  // The session goes silent after 10 frames to the client, part way through the 25 delivered next.
  rig.session->silent_after = 10;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < 25; ++i) {
    Ipv4Segment segment;
    segment.sequence = i;
    frames.push_back(ipv4Frame(segment));
  }
  std::vector<FrameSpan> batch(frames.begin(), frames.end());
  rig.session->deliverFrames(batch);
  EXPECT_EQ(rig.connections[0]->takeQueued().size(), 10u);
  EXPECT_EQ(rig.session->frames_to_client.load(), 10u);
  // The silent flag is set by the delivery that reached the limit.
  EXPECT_TRUE(rig.session->silent.load());
}

}  // namespace
}  // namespace varnel::testserver

/*
 * Tests clampTcpMss, isTcpSyn and mssForPacketSize on IPv4 and IPv6 packets that segment() builds
 * from a SegmentSpec, with a TCP checksum that tcpChecksum computes from scratch. Each table case
 * runs one packet through clampTcpMss with the limit kLargest. If the call reports a change, the
 * whole result must equal a freshly built expected packet, so the checksum that clampTcpMss mends
 * in place must match a full recomputation; otherwise the packet must come back byte for byte.
 * Separate tests feed every truncated prefix of a packet and check SYN detection and the MSS
 * sizing.
 */
#include "dataplane/mss_clamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The TCP checksum computed whole over the pseudo-header and the segment,
// apart from the code under test.
std::uint16_t tcpChecksum(const Bytes& packet, std::size_t tcp_at, bool ipv6) {
  // Sums 16-bit big-endian words into 32 bits and folds the carries in only at the end.
  std::uint32_t sum = 0;
  auto add = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i += 2) {
      // An odd trailing byte is taken as the high half of a word whose low half is zero.
      sum += static_cast<std::uint32_t>(packet[i] << 8 | (i + 1 < to ? packet[i + 1] : 0));
    }
  };
  // Counts the TCP header, options and payload only; IPv6 extension headers lie before tcp_at and
  // are not counted.
  const std::size_t length = packet.size() - tcp_at;
  if (ipv6) {
    // The IPv6 source and destination addresses lie at bytes 8 to 40, the IPv4 ones at 12 to 20.
    add(8, 40);
  } else {
    add(12, 20);
  }
  // The pseudo-header's protocol is fixed at 6, so even a spec with protocol 17 gets a TCP
  // checksum.
  sum += 6 + static_cast<std::uint32_t>(length);
  for (std::size_t i = tcp_at; i < packet.size(); i += 2) {
    // tcp_at is 20, 40 or 48, all even, so the stepping lands on offset 16; skipping it makes the
    // result independent of what the field holds.
    if (i == tcp_at + 16) continue;  // the checksum field itself
    sum += static_cast<std::uint32_t>(packet[i] << 8 | (i + 1 < packet.size() ? packet[i + 1] : 0));
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // One's complement of the folded sum.
  return static_cast<std::uint16_t>(~sum);
}

// The defaults describe an IPv4 SYN from port 50000 to 80, with no options and no payload.
struct SegmentSpec {
  bool ipv6 = false;
  Bytes extension;  // IPv6 headers in front of TCP (their next-header bytes set here)
  std::uint8_t flags = 0x02;  // SYN
  Bytes options;
  std::size_t payload = 0;
  // 0x2000 sets the more-fragments flag with offset 0.
  std::uint16_t fragment = 0;  // IPv4 flags and offset
  std::uint8_t protocol = 6;
  // -1 means the header length is taken from the bytes actually built.
  int data_offset = -1;  // the TCP header length in words, when not the real one
};

// An IPv4 or IPv6 packet carrying the TCP segment, checksum correct.
Bytes segment(const SegmentSpec& spec) {
  Bytes tcp(20, 0);
  tcp[0] = 0xC3, tcp[1] = 0x50, tcp[2] = 0x00, tcp[3] = 0x50;  // ports 50000 -> 80
  tcp[4] = 0x12, tcp[5] = 0x34, tcp[6] = 0x56, tcp[7] = 0x78;
  tcp.insert(tcp.end(), spec.options.begin(), spec.options.end());
  while (tcp.size() % 4 != 0) tcp.push_back(0);
  // An override lets a header claim more or fewer words than exist: 15 words claims 60 bytes where
  // only 24 are present.
  const std::size_t words = spec.data_offset >= 0 ? static_cast<std::size_t>(spec.data_offset) : tcp.size() / 4;
  tcp[12] = static_cast<std::uint8_t>(words << 4);
  tcp[13] = spec.flags;
  tcp[14] = 0xFA, tcp[15] = 0xF0;
  // The payload is spec.payload bytes of 0x61.
  tcp.insert(tcp.end(), spec.payload, 0x61);
  Bytes packet;
  std::size_t tcp_at = 0;
  if (spec.ipv6) {
    packet = {0x60, 0, 0, 0, 0, 0, 0, 64};
    for (int i = 0; i < 16; ++i) packet.push_back(i == 0 ? 0xFD : static_cast<std::uint8_t>(i == 15 ? 2 : 0));
    for (int i = 0; i < 16; ++i) packet.push_back(i == 0 ? 0xFD : static_cast<std::uint8_t>(i == 15 ? 1 : 0));
    // IPv6 payload length counts the extension headers as well as the TCP segment.
    const std::size_t length = spec.extension.size() + tcp.size();
    packet[4] = static_cast<std::uint8_t>(length >> 8);
    packet[5] = static_cast<std::uint8_t>(length);
    // 60 is the IPv6 destination-options header; that header's own first byte then names TCP.
    packet[6] = spec.extension.empty() ? spec.protocol : 60;
    packet.insert(packet.end(), spec.extension.begin(), spec.extension.end());
  } else {
    // A 20-byte IPv4 header (IHL 5) whose total length covers the header and the segment; the
    // header checksum stays zero.
    const std::size_t length = 20 + tcp.size();
    packet = {0x45, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 1,
              static_cast<std::uint8_t>(spec.fragment >> 8), static_cast<std::uint8_t>(spec.fragment), 64,
              spec.protocol, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  }
  // TCP starts at 20 for IPv4, at 40 for IPv6, and at 48 behind the 8-byte destination options.
  tcp_at = packet.size();
  packet.insert(packet.end(), tcp.begin(), tcp.end());
  // The checksum is computed while its field is still zero and then written big-endian at offset
  // 16.
  const std::uint16_t checksum = tcpChecksum(packet, tcp_at, spec.ipv6);
  packet[tcp_at + 16] = static_cast<std::uint8_t>(checksum >> 8);
  packet[tcp_at + 17] = static_cast<std::uint8_t>(checksum);
  return packet;
}

// The MSS option: kind 2, length 4, then the value big-endian.
Bytes mss(std::uint16_t value) { return {2, 4, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Option kinds: 1 no-op, 4 SACK permitted (2 bytes), 8 timestamps (10 bytes), 3 window scale (3
// bytes).
const Bytes kNop = {1};
const Bytes kSackPermitted = {4, 2};
const Bytes kTimestamps = {8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
const Bytes kWindowScale = {3, 3, 7};
// Destination options of 8 bytes, next header TCP.
const Bytes kDestinationOptions = {6, 0, 1, 4, 0, 0, 0, 0};

// What one datagram of the sealed fast path carries: a 1405-byte packet.
constexpr std::size_t kLargest = 1405;

struct ClampCase {
  const char* name;
  SegmentSpec in;
  // out is built only when changed is true.
  SegmentSpec out;  // the expected packet (checksum made whole); ignored when unchanged
  bool changed;
};
// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const ClampCase& c, std::ostream* out) { *out << c.name; }

class ClampTcpMss : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampTcpMss, RewritesTheOptionAndMendsTheChecksum) {
  const ClampCase& c = GetParam();
  const Bytes original = segment(c.in);
  Bytes packet = original;
  // clampTcpMss returns true only when it rewrote the packet.
  EXPECT_EQ(clampTcpMss(packet, kLargest), c.changed);
  EXPECT_EQ(packet, c.changed ? segment(c.out) : original);
}

// Takes the spec by value, so the shared constants stay untouched.
SegmentSpec with(SegmentSpec spec, Bytes options) {
  spec.options = std::move(options);
  return spec;
}

SegmentSpec headerWords(SegmentSpec spec, int words) {
  spec.data_offset = words;
  return spec;
}
// Starts from the default spec; a captureless lambda converts to the function pointer.
SegmentSpec specOf(void (*edit)(SegmentSpec&)) {
  SegmentSpec spec;
  edit(spec);
  return spec;
}

// The default spec: an IPv4 SYN.
const SegmentSpec kV4;
const SegmentSpec kV6 = specOf([](SegmentSpec& s) { s.ipv6 = true; });
const SegmentSpec kV6Behind = specOf([](SegmentSpec& s) { s.ipv6 = true, s.extension = kDestinationOptions; });
const SegmentSpec kSynAck = specOf([](SegmentSpec& s) { s.flags = 0x12; });
const SegmentSpec kAck = specOf([](SegmentSpec& s) { s.flags = 0x10; });
const SegmentSpec kFragment = specOf([](SegmentSpec& s) { s.fragment = 0x2000; });
// Protocol 17 over bytes that still have TCP's shape, so only the protocol check can reject it.
const SegmentSpec kUdp = specOf([](SegmentSpec& s) { s.protocol = 17; });

// With kLargest 1405, an MSS of 1460 or more becomes 1365 over IPv4, and 1440 becomes 1345 over
// IPv6. Values at or below the limit and malformed option lists leave the packet unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ClampTcpMss,
    ::testing::Values(
        ClampCase{"ipv4_syn", with(kV4, join({mss(1460), kSackPermitted, kTimestamps, kNop, kWindowScale})),
                  with(kV4, join({mss(1365), kSackPermitted, kTimestamps, kNop, kWindowScale})), true},
        ClampCase{"ipv4_syn_ack", with(kSynAck, join({mss(1460), kNop, kNop, kSackPermitted})),
                  with(kSynAck, join({mss(1365), kNop, kNop, kSackPermitted})), true},
        ClampCase{"ipv6_syn", with(kV6, join({mss(1440), kSackPermitted})), with(kV6, join({mss(1345), kSackPermitted})),
                  true},
        ClampCase{"ipv6_behind_destination_options", with(kV6Behind, join({mss(1440)})),
                  with(kV6Behind, join({mss(1345)})), true},
        // The value at an odd offset lies across two words of the checksum.
        ClampCase{"after_one_nop", with(kV4, join({kNop, mss(65535), kNop, kNop, kNop})),
                  with(kV4, join({kNop, mss(1365), kNop, kNop, kNop})), true},
        ClampCase{"after_other_options", with(kV4, join({kTimestamps, kWindowScale, mss(9000)})),
                  with(kV4, join({kTimestamps, kWindowScale, mss(1365)})), true},
        ClampCase{"already_smaller", with(kV4, join({mss(1200)})), {}, false},
        ClampCase{"exactly_the_limit", with(kV4, join({mss(1365)})), {}, false},
        ClampCase{"no_mss_option", with(kV4, join({kSackPermitted, kTimestamps})), {}, false},
        ClampCase{"no_options", kV4, {}, false},
        ClampCase{"not_a_syn", with(kAck, join({mss(1460)})), {}, false},
        ClampCase{"end_of_options_before_it", with(kV4, join({Bytes{0}, mss(1460)})), {}, false},
        ClampCase{"option_runs_past_the_header", with(kV4, join({kNop, kNop, kNop, kNop, kNop, Bytes{2, 4, 5}})), {},
                  false},
        ClampCase{"option_length_zero", with(kV4, join({Bytes{9, 0}, mss(1460)})), {}, false},
        ClampCase{"mss_of_the_wrong_length", with(kV4, join({Bytes{2, 3, 5}, kNop})), {}, false},
        ClampCase{"header_longer_than_the_packet", headerWords(with(kV4, mss(1460)), 15), {}, false},
        ClampCase{"header_shorter_than_twenty", headerWords(with(kV4, mss(1460)), 4), {}, false},
        ClampCase{"ipv4_fragment", with(kFragment, join({mss(1460)})), {}, false},
        ClampCase{"udp", with(kUdp, join({mss(1460)})), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix, from empty to one byte short, keeps the full length in its IP header, so only the
// buffer's real size can stop a read past its end.
TEST(ClampTcpMss, PacketsCutShortAreLeftAlone) {
  const Bytes whole = segment(with(kV4, join({mss(1460)})));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    // The IP length still claims the whole packet.
    EXPECT_FALSE(clampTcpMss(cut, kLargest)) << length;
  }
  // The IPv6 packet behind destination options lets cuts also fall inside the extension header.
  const Bytes whole6 = segment(with(kV6Behind, join({mss(1440)})));
  for (std::size_t length = 0; length < whole6.size(); ++length) {
    Bytes cut(whole6.begin(), whole6.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(clampTcpMss(cut, kLargest)) << length;
  }
}

// A lone 0x45 byte starts like IPv4 but holds no header.
TEST(ClampTcpMss, TellsSynsAndSizesTheMss) {
  EXPECT_TRUE(isTcpSyn(segment(with(kV4, join({mss(1460)})))));
  EXPECT_TRUE(isTcpSyn(segment(with(kV6, join({mss(1440)})))));
  EXPECT_FALSE(isTcpSyn(segment(kAck)));
  EXPECT_FALSE(isTcpSyn(segment(kUdp)));
  EXPECT_FALSE(isTcpSyn(Bytes{0x45}));
  // Sealed datagrams carry 1405-byte packets, plain ones 1453.
  EXPECT_EQ(mssForPacketSize(1405, false), 1365);
  EXPECT_EQ(mssForPacketSize(1405, true), 1345);
  EXPECT_EQ(mssForPacketSize(1453, false), 1413);
  EXPECT_EQ(mssForPacketSize(40, false), 0);
}

}  // namespace
}  // namespace varnel

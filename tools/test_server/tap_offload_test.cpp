// The TAP bridge's TCP super-frames: cut into the frames the kernel would
// have cut, checksums the kernel left open filled in, and runs of segments
// joined only where the kernel's stack cannot tell the difference.
#include "tap_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_frames.h"

namespace varnel::testserver {
namespace {

using namespace frames;

// Two locally administered MAC addresses (low bit of the first byte clear, second bit set) for the
// frames' sender and receiver.
constexpr MacAddress kFrom = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
constexpr MacAddress kTo = {0x02, 0x60, 0x70, 0x80, 0x90, 0xA0};
// Bits of the TCP flags byte at offset 13 of the TCP header.
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80, kSyn = 0x02;

// One TCP segment as tcpFrame() builds it; the defaults give an IPv4 data segment of 1448 payload
// bytes, which with 20 IP and 32 TCP header bytes fills a 1500-byte IP packet.
struct Segment {
  bool v6 = false;
  std::uint32_t sequence = 1000;
  std::size_t payload = 1448;
  std::uint8_t flags = kAck;
  std::uint16_t id = 7;
  std::uint8_t ttl = 64;
  std::uint16_t window = 501;
  std::uint32_t timestamp = 0x01020304;  // in a timestamp option, as Linux sends
  std::uint8_t fill = 0;                 // payload byte i is fill + i
};

// Neither header carries options here, so these are the fixed sizes.
std::size_t ipHeader(bool v6) { return v6 ? 40 : 20; }

// The TCP checksum of a frame laid out as tcpFrame() lays it out, computed
// the plain way.
std::uint16_t tcpChecksum(const std::vector<std::uint8_t>& f, bool v6) {
  const std::size_t tcp = 14 + ipHeader(v6);
  const std::size_t length = f.size() - tcp;
  // The pseudo-header's protocol (6) and TCP length; a 32-bit sum cannot overflow with at most 16
  // address words added.
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(length);
  // IPv4 source and destination sit at 26..33 (8 bytes), IPv6 ones at 22..53 (32 bytes).
  const std::size_t addresses = v6 ? 22 : 26, address_bytes = v6 ? 32 : 8;
  for (std::size_t i = 0; i < address_bytes; i += 2) sum += u16(f, addresses + i);
  return checksum(f, tcp, length, sum);
}

// Lays out Ethernet (14), the IP header, a 32-byte TCP header and the payload, filling every
// checksum, so two equal Segments give byte-identical frames.
std::vector<std::uint8_t> tcpFrame(const Segment& s) {
  const std::size_t tcp = 14 + ipHeader(s.v6);
  std::vector<std::uint8_t> f(tcp + 32 + s.payload, 0);
  putEthernet(f, kTo, kFrom, s.v6 ? 0x86DD : 0x0800);
  if (s.v6) {
    w32(f, 14, 0x60000000);
    // IPv6's payload length leaves out its own 40-byte header.
    w16(f, 18, static_cast<std::uint16_t>(32 + s.payload));
    f[20] = 6;
    f[21] = s.ttl;
    // Source fd00::1 and, from byte 38, destination fd00::2; the vector starts zeroed, so only the
    // non-zero bytes are set.
    f[22] = 0xFD;
    f[37] = 1;
    f[38] = 0xFD;
    f[53] = 2;
  } else {
    f[14] = 0x45;
    w16(f, 16, static_cast<std::uint16_t>(20 + 32 + s.payload));
    w16(f, 18, s.id);
    w16(f, 20, 0x4000);  // don't fragment
    f[22] = s.ttl;
    f[23] = 6;
    w32(f, 26, ip(10, 79, 0, 1));
    w32(f, 30, ip(10, 79, 0, 50));
    // The header checksum is computed last, while its field still holds the zero the vector
    // started with.
    w16(f, 24, checksum(f, 14, 20));
  }
  w16(f, tcp, 5201);
  w16(f, tcp + 2, 40000);
  w32(f, tcp + 4, s.sequence);
  w32(f, tcp + 8, 77777);
  f[tcp + 12] = 8 << 4;  // 32 bytes: NOP, NOP, timestamps
  f[tcp + 13] = s.flags;
  w16(f, tcp + 14, s.window);
  // Options NOP, NOP, then kind 8 length 10: the timestamp value and echo follow at 24 and 28.
  f[tcp + 20] = 1;
  f[tcp + 21] = 1;
  f[tcp + 22] = 8;
  f[tcp + 23] = 10;
  w32(f, tcp + 24, s.timestamp);
  w32(f, tcp + 28, 0x0A0B0C0D);
  for (std::size_t i = 0; i < s.payload; ++i) f[tcp + 32 + i] = static_cast<std::uint8_t>(s.fill + i);
  // As with the IP header, the checksum field is zero while it is computed.
  w16(f, tcp + 16, tcpChecksum(f, s.v6));
  return f;
}

// What the kernel hands over for a super-frame: one frame with all the
// payload, the TCP checksum field holding the pseudo-header's sum only.
std::vector<std::uint8_t> superFrame(const Segment& s, std::uint16_t mss, VnetHeader& header) {
  // The IP lengths already cover the whole payload, as in a super-frame; only the TCP checksum
  // differs from a plain frame.
  std::vector<std::uint8_t> f = tcpFrame(s);
  const std::size_t tcp = 14 + ipHeader(s.v6);
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(f.size() - tcp);
  const std::size_t addresses = s.v6 ? 22 : 26, address_bytes = s.v6 ? 32 : 8;
  for (std::size_t i = 0; i < address_bytes; i += 2) sum += u16(f, addresses + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folded but not complemented: the device fills in the rest, as flags says.
  w16(f, tcp + 16, static_cast<std::uint16_t>(sum));
  header.flags = kVnetNeedsChecksum;
  header.gso_type = s.v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
  // 66 bytes for IPv4, 86 for IPv6.
  header.header_length = static_cast<std::uint16_t>(tcp + 32);
  header.gso_size = mss;
  header.checksum_start = static_cast<std::uint16_t>(tcp);
  header.checksum_offset = 16;
  return f;
}

std::vector<std::uint8_t> copyOf(FrameSpan f) { return {f.begin(), f.end()}; }

TEST(TapOffload, SumsAgreeWithThePlainWayAtEveryLengthAndStart) {
  std::vector<std::uint8_t> bytes(1600);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + (i >> 3));
  // Starts and lengths odd and even, short and near a frame's size, so a trailing odd byte and
  // every remainder of a wide sum are hit.
  for (std::size_t start : {0, 2, 14}) {
    for (std::size_t length : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 1399, 1400, 1500, 1501}) {
      const std::uint16_t plain = checksum(bytes, start, length);
      const std::uint16_t ours = static_cast<std::uint16_t>(~foldSum(onesSum(std::span(bytes).subspan(start, length))));
      EXPECT_EQ(ours, plain) << "start " << start << ", length " << length;
    }
  }
}

TEST(TapOffload, ASuperFrameIsCutAsTheKernelCutsIt) {
  struct Case {
    const char* name;
    Segment whole;
    std::uint16_t mss;
    std::size_t segments;
    std::size_t largest = 0;  // the receiving port's frame limit
    std::size_t cut = 0;      // payload of each segment but the last (0: mss)
  };
  // Worked counts: 5000 = 3 x 1448 + 656 gives 4; 9000 / 1400 gives 7, with the sequence passing
  // 2^32 in the third segment and the ID passing 0xFFFF in the third; 1419 - 66 = 1353 and 5000 /
  // 1353 gives 4; 1467 - 86 = 1381 and 2896 / 1381 gives 3; 1600 exceeds 66 + 1448 and 60 is below
  // 66, so both cut at mss.
  const Case cases[] = {
      {"IPv4, a short last segment, FIN and PSH at the end, CWR at the start",
       {.payload = 5000, .flags = kAck | kPsh | kFin | kCwr}, 1448, 4},
      {"IPv6, an exact multiple", {.v6 = true, .payload = 2896, .flags = kAck | kPsh}, 1448, 2},
      {"smaller than one segment", {.payload = 700}, 1448, 1},
      {"sequence numbers wrap", {.sequence = 0xFFFFF000u, .payload = 9000, .id = 0xFFFE}, 1400, 7},
      {"an odd segment size", {.payload = 4001, .fill = 3}, 1001, 4},
      {"cut to fit a sealed datagram: 66 header bytes, 1353 of payload", {.payload = 5000}, 1448, 4, 1419, 1353},
      {"IPv6 cut to fit a datagram in the clear", {.v6 = true, .payload = 2896}, 1448, 3, 1467, 1381},
      {"a limit above the segment size changes nothing", {.payload = 2896}, 1448, 2, 1600},
      {"a limit within the headers is none", {.payload = 2896}, 1448, 2, 60},
  };
  for (const Case& c : cases) {
    VnetHeader header;
    std::vector<std::uint8_t> whole = superFrame(c.whole, c.mss, header);
    FrameList out;
    ASSERT_TRUE(expandDeviceFrame(header, whole, out, c.largest)) << c.name;
    ASSERT_EQ(out.size(), c.segments) << c.name;
    const std::size_t headers = 14 + ipHeader(c.whole.v6) + 32;
    const std::size_t each = c.cut != 0 ? c.cut : c.mss;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::vector<std::uint8_t> s = copyOf(out[i]);
      // A limit at or below the headers is ignored, so the size is checked only otherwise.
      if (c.largest > headers) EXPECT_LE(s.size(), c.largest) << c.name << ", segment " << i;
      const std::size_t length = std::min<std::size_t>(each, c.whole.payload - offset);
      ASSERT_EQ(s.size(), headers + length) << c.name << ", segment " << i;
      // What the kernel's own segmentation gives: the same segment built whole.
      Segment expected = c.whole;
      expected.sequence = c.whole.sequence + static_cast<std::uint32_t>(offset);
      expected.payload = length;
      expected.fill = static_cast<std::uint8_t>(c.whole.fill + offset);
      // The IPv4 identification rises by one per segment; IPv6 frames carry none.
      expected.id = static_cast<std::uint16_t>(c.whole.id + i);
      expected.flags = c.whole.flags;
      // FIN and PSH stay on the last segment only, CWR on the first only.
      if (i + 1 < out.size()) expected.flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
      if (i > 0) expected.flags &= static_cast<std::uint8_t>(~kCwr);
      EXPECT_EQ(s, tcpFrame(expected)) << c.name << ", segment " << i;
      // A checksum over a segment that already holds a valid one sums to zero.
      EXPECT_EQ(tcpChecksum(s, c.whole.v6), 0) << c.name << ", segment " << i;
      offset += length;
    }
  }
}

TEST(TapOffload, AChecksumTheKernelLeftOpenIsFilledIn) {
  // A UDP datagram with the pseudo-header's sum in its checksum field.
  auto udp = [](std::size_t payload, std::uint16_t last_word) {
    std::vector<std::uint8_t> f(14 + 20 + 8 + payload, 0x33);
    putEthernet(f, kTo, kFrom, 0x0800);
    std::memset(f.data() + 14, 0, 28);
    putIpv4(f, 17, ip(10, 79, 0, 1), ip(10, 79, 0, 50));
    putUdp(f, 34, 53, 40000);
    w16(f, f.size() - 2, last_word);
    std::uint32_t sum = 17 + static_cast<std::uint32_t>(f.size() - 34);
    for (std::size_t i = 26; i < 34; i += 2) sum += u16(f, i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    w16(f, 40, static_cast<std::uint16_t>(sum));
    return f;
  };
  VnetHeader header;
  header.flags = kVnetNeedsChecksum;
  // 34 is where the UDP header starts after Ethernet and IPv4; its checksum is 6 bytes in.
  header.checksum_start = 34;
  header.checksum_offset = 6;
  for (std::size_t payload : {0, 1, 100, 1471}) {
    // At least 2 payload bytes, since udp() writes last_word into the frame's final two bytes.
    std::vector<std::uint8_t> f = udp(std::max<std::size_t>(payload, 2), 0x3333);
    FrameList out;
    ASSERT_TRUE(expandDeviceFrame(header, f, out));
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::uint8_t> done = copyOf(out[0]);
    std::uint32_t pseudo = 17 + static_cast<std::uint32_t>(done.size() - 34);
    for (std::size_t i = 26; i < 34; i += 2) pseudo += u16(done, i);
    EXPECT_EQ(checksum(done, 34, done.size() - 34, pseudo), 0) << payload;
    // The first 40 bytes, through the UDP length, are compared; the checksum sits at 40..41.
    EXPECT_TRUE(std::equal(done.begin(), done.begin() + 40, f.begin())) << "only the checksum changes";
  }
  // A datagram whose checksum comes out as zero says so with all ones:
  // zero would mean it has none. The last word is chosen to get there.
  std::vector<std::uint8_t> f = udp(16, 0);
  std::uint32_t rest = 17 + static_cast<std::uint32_t>(f.size() - 34);
  for (std::size_t i = 26; i < 34; i += 2) rest += u16(f, i);
  // udp() left the pseudo-header's sum in the field, so it is cleared before summing the rest.
  w16(f, 40, 0);
  const std::uint16_t without = static_cast<std::uint16_t>(~checksum(f, 34, f.size() - 34, rest));
  // With the last word set to the complement of the sum of everything else, the total is all ones
  // and its complement zero, so expandDeviceFrame must write 0xFFFF.
  w16(f, f.size() - 2, static_cast<std::uint16_t>(~without));
  f = udp(16, u16(f, f.size() - 2));
  FrameList out;
  ASSERT_TRUE(expandDeviceFrame(header, f, out));
  EXPECT_EQ(u16(copyOf(out[0]), 40), 0xFFFF);
  // A field beyond the frame: refused.
  header.checksum_offset = 200;
  EXPECT_FALSE(expandDeviceFrame(header, f, out));
}

TEST(TapOffload, ASuperFrameThatIsNotWhatItsHeaderSaysIsRefused) {
  VnetHeader header;
  std::vector<std::uint8_t> whole = superFrame({.payload = 3000}, 1448, header);
  FrameList out;
  VnetHeader v6_claimed = header;
  // The frame is IPv4, so a claim of TCP over IPv6 does not match it.
  v6_claimed.gso_type = kVnetGsoTcp6;
  EXPECT_FALSE(expandDeviceFrame(v6_claimed, whole, out));
  VnetHeader udp_gso = header;
  udp_gso.gso_type = 3;
  EXPECT_FALSE(expandDeviceFrame(udp_gso, whole, out));
  VnetHeader no_size = header;
  no_size.gso_size = 0;
  EXPECT_FALSE(expandDeviceFrame(no_size, whole, out));
  // 60 bytes is also less than the 66-byte header_length.
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 60);  // the IP length says more
  EXPECT_FALSE(expandDeviceFrame(header, cut, out));
  // Every refusal above left out untouched.
  EXPECT_EQ(out.size(), 0u);
}

// The segments of one stretch of a stream.
FrameList run(const Segment& first, std::size_t count, std::size_t last_payload = 0) {
  FrameList frames;
  Segment s = first;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 == count && last_payload != 0) s.payload = last_payload;
    frames.append(tcpFrame(s));
    s.sequence += static_cast<std::uint32_t>(s.payload);
    s.fill = static_cast<std::uint8_t>(s.fill + s.payload);
    ++s.id;
  }
  return frames;
}

TEST(TapOffload, JoinedSegmentsCutAgainAreTheSameFrames) {
  struct Case {
    const char* name;
    Segment first;
    std::size_t count, last_payload;
    std::vector<std::size_t> merged;  // how the run splits into super-frames
  };
  const Case cases[] = {
      {"IPv4, a short last segment", {}, 11, 300, {11}},
      {"IPv6", {.v6 = true}, 5, 0, {5}},
      {"more than 64 KiB: a second super-frame", {}, 50, 0, {45, 5}},
  };
  for (const Case& c : cases) {
    FrameList frames = run(c.first, c.count, c.last_payload);
    std::size_t at = 0;
    for (std::size_t expected : c.merged) {
      SuperFrameHead head;
      const std::size_t n = mergeSegments(frames, at, head);
      ASSERT_EQ(n, expected) << c.name << " at " << at;
      // The super-frame as the device takes it, then as the kernel would
      // cut it for someone reading the device.
      const VnetHeader v = readVnetHeader(std::span(head.bytes).first<kVnetHeaderSize>());
      EXPECT_EQ(v.gso_type, c.first.v6 ? kVnetGsoTcp6 : kVnetGsoTcp4);
      EXPECT_EQ(v.gso_size, c.first.payload);
      // Rebuilds the super-frame as the device would take it: the head without its virtio-net
      // header, then each segment from segment_header on.
      std::vector<std::uint8_t> whole(head.bytes.begin() + kVnetHeaderSize, head.bytes.begin() + head.size);
      for (std::size_t i = 0; i < n; ++i) {
        FrameSpan f = frames[at + i];
        whole.insert(whole.end(), f.begin() + head.segment_header, f.end());
      }
      FrameList again;
      ASSERT_TRUE(expandDeviceFrame(v, whole, again)) << c.name;
      ASSERT_EQ(again.size(), n) << c.name;
      // Cutting it again must give back each original frame byte for byte, IDs and checksums
      // included.
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(copyOf(again[i]), copyOf(frames[at + i])) << c.name << " " << at + i;
      at += n;
    }
    EXPECT_EQ(at, c.count) << c.name;
  }
}

TEST(TapOffload, WhatTheStackCouldTellApartIsNotJoined) {
  struct Case {
    const char* name;
    // Applied to the second of three segments only.
    void (*change)(Segment& second);
    std::size_t merged;  // from the first of three segments
  };
  const Case cases[] = {
      {"nothing changed", [](Segment&) {}, 3},
      {"a gap in the sequence", [](Segment& s) { s.sequence += 1; }, 1},
      {"another TTL", [](Segment& s) { s.ttl = 63; }, 1},
      {"another window", [](Segment& s) { s.window = 502; }, 1},
      {"another timestamp", [](Segment& s) { s.timestamp += 1; }, 1},
      {"FIN", [](Segment& s) { s.flags = kAck | kFin; }, 1},
      {"SYN", [](Segment& s) { s.flags = kAck | kSyn; }, 1},
      {"PSH ends the super-frame with it", [](Segment& s) { s.flags = kAck | kPsh; }, 2},
      {"a short segment ends it", [](Segment& s) { s.payload = 100; }, 2},
      {"a longer segment", [](Segment& s) { s.payload = 1449; }, 1},
  };
  for (const Case& c : cases) {
    FrameList frames;
    Segment s;
    for (int i = 0; i < 3; ++i) {
      Segment this_one = s;
      if (i == 1) c.change(this_one);
      frames.append(tcpFrame(this_one));
      // The next segment continues from the changed one, so the change itself is the only break.
      s.sequence = this_one.sequence + static_cast<std::uint32_t>(this_one.payload);
      s.fill = static_cast<std::uint8_t>(this_one.fill + this_one.payload);
    }
    SuperFrameHead head;
    EXPECT_EQ(mergeSegments(frames, 0, head), c.merged) << c.name;
  }
  // Damaged bytes, or frames that are not plain data segments of one flow.
  struct Raw {
    const char* name;
    // 0 leaves the second frame as it is; otherwise bit 0x20 of that byte is flipped.
    std::size_t at;  // the byte of the second frame changed
    bool checksums_made_good;
    std::size_t merged;
  };
  const std::size_t tcp = 34;
  const Raw raws[] = {
      {"a payload byte: the TCP checksum no longer holds", tcp + 40, false, 1},
      {"the IPv4 header checksum", 24, false, 1},
      {"another port", tcp + 1, true, 1},
      {"another destination MAC", 3, true, 1},
      {"more fragments follow", 20, true, 1},
      {"another type of service", 15, true, 1},
      {"the same bytes", 0, true, 3},
  };
  for (const Raw& r : raws) {
    FrameList frames;
    FrameList clean = run({}, 3);
    for (std::size_t i = 0; i < clean.size(); ++i) {
      std::vector<std::uint8_t> f = copyOf(clean[i]);
      if (i == 1 && r.at != 0) f[r.at] ^= 0x20;
      if (i == 1 && r.checksums_made_good) {
        // Each field is zeroed before it is recomputed, so the checksums hold and only the changed
        // field can stop the merge.
        w16(f, 24, 0);
        w16(f, 24, checksum(f, 14, 20));
        w16(f, tcp + 16, 0);
        w16(f, tcp + 16, tcpChecksum(f, false));
      }
      frames.append(f);
    }
    SuperFrameHead head;
    EXPECT_EQ(mergeSegments(frames, 0, head), r.merged) << r.name;
  }
  // A first segment that may not start one, and frames that are not TCP.
  FrameList pushed = run({.flags = kAck | kPsh}, 3);
  SuperFrameHead head;
  EXPECT_EQ(mergeSegments(pushed, 0, head), 1u);
  FrameList others;
  others.append(arpRequest(kFrom, ip(10, 79, 0, 50), ip(10, 79, 0, 1)));
  others.append(arpRequest(kFrom, ip(10, 79, 0, 50), ip(10, 79, 0, 1)));
  // Frames that are not TCP still count as one, since mergeSegments returns at least 1.
  EXPECT_EQ(mergeSegments(others, 0, head), 1u);
}

}  // namespace
}  // namespace varnel::testserver

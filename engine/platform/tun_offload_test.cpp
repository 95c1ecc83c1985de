/*
 * Tests the TUN offload helpers: the ones'-complement sum, the coalescer that joins consecutive
 * TCP segments into one offloaded write, and the segmenter that cuts an offloaded read, or a
 * packet over a size limit, back into packets. Packets are built by hand with slow reference
 * checksums (segment, resum, burst, withExtensions). They pass through the coalescer in the order
 * allocate, setSink, add, flush, landing in the Writes sink. The sink's output goes to a segmenter
 * (load, then next until empty), so each round trip compares byte for byte against what went in.
 */
#include "platform/tun_offload.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace varnel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a big-endian (network order) word at the offset: bytes 0x12, 0x34 give 0x1234.
std::uint16_t u16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }
// Two big-endian words, high one first, so the bytes 0x00 0x00 0x03 0xE8 read as 1000.
std::uint32_t u32(const Bytes& p, std::size_t at) {
  return static_cast<std::uint32_t>(u16(p, at)) << 16 | u16(p, at + 2);
}
// Writes the word big-endian, the inverse of u16.
void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}
// Folds carries back into the low 16 bits until none remain; one pass may carry again: 0x1FFFF
// gives 0xFFFF + 1 = 0x10000, then 0x0001.
std::uint16_t folded(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
// Sum over 16-bit words written out the slow way, as the check.
std::uint32_t slowSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd trailing byte counts as the high half of a word whose low half is zero: the bytes {1,
  // 2, 3} sum to 0x0102 + 0x0300.
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}

// One connection's parameters; burst advances seq by each payload and id by one per segment, as a
// sender's consecutive segments do.
struct Flow {
  bool v6 = false;
  std::uint32_t seq = 1000;
  std::uint16_t id = 7;
  std::size_t options = 12;  // timestamps, padded
};

// The IPv4 header without options or the bare IPv6 header; extension headers are added only by
// withExtensions.
std::size_t ipLen(const Flow& f) { return f.v6 ? 40 : 20; }

// A TCP segment of the flow carrying payload bytes, flags ACK plus extra,
// its checksums valid.
Bytes segment(const Flow& f, std::size_t payload, std::uint8_t extra_flags = 0, std::uint8_t fill = 0) {
  const std::size_t ip = ipLen(f);
  const std::size_t tcp = 20 + f.options;
  // The vector starts zeroed, so every checksum field is zero when its sum is taken below.
  Bytes p(ip + tcp + payload);
  if (f.v6) {
    // Version 6 in the high nibble; the payload length excludes the 40-byte header, next header 6
    // is TCP, hop limit 64.
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(tcp + payload));
    p[6] = 6;
    p[7] = 64;
    // Distinct byte patterns for the source (offset 8) and destination (offset 24) addresses.
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<std::uint8_t>(0x20 + i);
      p[24 + i] = static_cast<std::uint8_t>(0x40 + i);
    }
  } else {
    // Version 4 with a header length of 5 words (20 bytes); the total length covers the whole
    // packet.
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, f.id);
    put16(p, 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[8] = {10, 79, 0, 1, 10, 79, 0, 50};
    std::memcpy(p.data() + 12, addresses, 8);
    // Summed with the checksum field still zero and stored complemented, so re-summing the whole
    // header later gives 0xFFFF.
    put16(p, 10, static_cast<std::uint16_t>(~folded(slowSum(p.data(), 20))));
  }
  // Source port 5201, destination port 40000; the acknowledgement number is fixed for every
  // segment.
  put16(p, ip, 5201);
  put16(p, ip + 2, 40000);
  put32(p, ip + 4, f.seq);
  put32(p, ip + 8, 0xABCDEF01);
  // Data offset in 32-bit words, high nibble: with 12 option bytes, 32 / 4 = 8 gives 0x80.
  p[ip + 12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  // 0x10 is ACK; the extra flags (PSH 0x08, FIN 0x01, SYN 0x02, CWR 0x80 in these tests) are ORed
  // on.
  p[ip + 13] = static_cast<std::uint8_t>(0x10 | extra_flags);
  put16(p, ip + 14, 512);
  // Option bytes differ by position, so changing a single byte makes the options of two segments
  // unequal.
  for (std::size_t i = 0; i < f.options; ++i) p[ip + 20 + i] = static_cast<std::uint8_t>(i == 0 ? 1 : 0x30 + i);
  // Payload bytes depend on the fill, the position and the sequence number, so segments of one
  // burst differ and a payload put in the wrong place fails the comparison.
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(fill + i * 7 + f.seq);
  // Pseudo-header: both addresses (32 bytes from offset 8 for IPv6, 8 bytes from offset 12 for
  // IPv4), protocol 6 and the TCP length.
  std::uint32_t pseudo = f.v6 ? slowSum(p.data() + 8, 32) + 6 + static_cast<std::uint32_t>(tcp + payload)
                              : slowSum(p.data() + 12, 8) + 6 + static_cast<std::uint32_t>(tcp + payload);
  // The TCP checksum field is still zero here; storing the complement makes a receiver's sum over
  // pseudo-header, header and payload come to 0xFFFF.
  put16(p, ip + 16, static_cast<std::uint16_t>(~folded(slowSum(p.data() + ip, tcp + payload, pseudo))));
  return p;
}

// The checksums of a segment made again after a change to its headers, so
// that the change and nothing else decides whether it joins.
void resum(Bytes& p, const Flow& f) {
  const std::size_t ip = ipLen(f);
  if (!f.v6) {
    // The old checksum is cleared first, or it would be summed into the new one.
    put16(p, 10, 0);
    put16(p, 10, static_cast<std::uint16_t>(~folded(slowSum(p.data(), 20))));
  }
  put16(p, ip + 16, 0);
  std::uint32_t pseudo = f.v6 ? slowSum(p.data() + 8, 32) : slowSum(p.data() + 12, 8);
  // The TCP length comes from the packet's size, so the pseudo-header matches whatever the buffer
  // now holds.
  pseudo += 6 + static_cast<std::uint32_t>(p.size() - ip);
  put16(p, ip + 16, static_cast<std::uint16_t>(~folded(slowSum(p.data() + ip, p.size() - ip, pseudo))));
}

// Consecutive segments of one send, as the kernel puts them on the wire.
std::vector<Bytes> burst(Flow f, std::vector<std::size_t> payloads, std::uint8_t last_flags = 0x08) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Only the last segment gets last_flags (PSH by default), which is where the segmenter puts
    // PSH back when it cuts a run.
    out.push_back(segment(f, payloads[i], i + 1 == payloads.size() ? last_flags : 0));
    f.seq += static_cast<std::uint32_t>(payloads[i]);
    ++f.id;
  }
  return out;
}

struct Writes {
  std::vector<std::pair<TunOffloadHeader, Bytes>> list;
  // The coalescer hands a write over as pieces: the first is the offload header, parsed here, and
  // the rest are concatenated into the packet it carried.
  static void sink(void* context, std::span<const TunCoalescer::Piece> pieces) {
    Bytes packet;
    for (const auto& piece : pieces.subspan(1)) packet.insert(packet.end(), piece.begin(), piece.end());
    static_cast<Writes*>(context)->list.emplace_back(parseTunOffloadHeader(pieces[0]), packet);
  }
};

// What the segmenter makes of one write.
std::vector<Bytes> cut(const TunOffloadHeader& header, Bytes packet) {
  TunSegmenter segmenter;
  std::vector<Bytes> out;
  // A refused load yields no packets at all, which a comparison against the expected packets then
  // catches.
  if (!segmenter.load(header, packet)) return out;
  while (!segmenter.empty()) {
    // Each span is copied into its own Bytes before next is called again.
    std::span<const std::uint8_t> next = segmenter.next();
    out.emplace_back(next.begin(), next.end());
  }
  return out;
}

TEST(TunOffload, OnesComplementSumMatchesTheWordByWordSum) {
  // The sizes cover empty, odd lengths (trailing byte), a header and sums large enough to carry
  // many times; the start value 0x1234 must be carried into the result.
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 20u, 1461u, 65535u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
    EXPECT_EQ(onesComplementSum(data, 0x1234), folded(slowSum(data.data(), n, 0x1234))) << n;
  }
}

TEST(TunOffload, AJoinedRunCutsBackIntoTheSamePackets) {
  struct Row {
    const char* name;
    Flow flow;
    std::vector<std::size_t> payloads;
  };
  // The rows cover a short last segment, equal segments only, no options with an id of 65535 that
  // wraps to 0, IPv6, and a sequence number of 0xFFFFFA00 that passes 2^32 within the third
  // segment (1536 bytes remain before the wrap).
  const Row rows[] = {
      {"IPv4, three full segments and a short one", {}, {1448, 1448, 1448, 300}},
      {"IPv4, full segments only", {}, {1000, 1000, 1000, 1000, 1000}},
      {"IPv4 without options", Flow{false, 5, 65535, 0}, {1460, 1460, 1}},
      {"IPv6", Flow{true, 0xFFFFFF00, 0, 12}, {1428, 1428, 1428, 7}},
      {"a sequence number that wraps", Flow{false, 0xFFFFFA00, 9, 12}, {1448, 1448, 1448}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The last segment of each burst carries PSH, which closes the run, so all of it joins.
    std::vector<Bytes> packets = burst(row.flow, row.payloads);
    Writes writes;
    TunCoalescer coalescer;
  ASSERT_TRUE(coalescer.allocate());
    ASSERT_TRUE(coalescer.allocate());
    coalescer.setSink(&Writes::sink, &writes);
    for (const Bytes& p : packets) coalescer.add(p);
    // The run stays open until flush, so add alone must write nothing.
    EXPECT_TRUE(writes.list.empty()) << "nothing goes out before the flush but a closed run";
    coalescer.flush();
    ASSERT_EQ(writes.list.size(), 1u);
    const auto& [header, joined] = writes.list[0];
    EXPECT_EQ(header.gso_type, row.flow.v6 ? kTunGsoTcpV6 : kTunGsoTcpV4);
    EXPECT_EQ(header.flags, kTunNeedsChecksum);
    // The segment size is the first segment's payload; later ones may only be equal, or shorter at
    // the end.
    EXPECT_EQ(header.gso_size, row.payloads[0]);
    // csum_start points at the TCP header and the offset of 16 at TCP's checksum field inside it;
    // hdr_len is IP plus TCP header including options (20 + 32 = 52 for IPv4 with timestamps).
    EXPECT_EQ(header.csum_start, ipLen(row.flow));
    EXPECT_EQ(header.csum_offset, 16);
    EXPECT_EQ(header.hdr_len, ipLen(row.flow) + 20 + row.flow.options);
    // Cutting the joined write must rebuild every original byte, identification and checksums
    // included.
    EXPECT_EQ(cut(header, joined), packets);
  }
}

TEST(TunOffload, PacketsThatCannotJoinGoOutAloneInOrder) {
  Flow f;
  Bytes first = segment(f, 1000);
  // The segment that follows first exactly: sequence on by its 1000 bytes, identification on by
  // one.
  Flow next = f;
  next.seq += 1000;
  next.id += 1;
  struct Row {
    const char* name;
    Bytes second;
    std::size_t writes;
  };
  Flow gap = next;
  gap.seq += 1;
  Flow other_id = next;
  other_id.id += 5;
  Flow v6 = next;
  v6.v6 = true;
  Bytes other_port = segment(next, 1000);
  // Offset 20 is the TCP source port behind the 20-byte IPv4 header; resum makes the checksums
  // valid again, so only the port keeps it from joining.
  put16(other_port, 20, 5202);
  resum(other_port, next);
  Bytes other_options = segment(next, 1000);
  // Byte 5 of the TCP options, behind 20 bytes of IP and 20 of fixed TCP header.
  other_options[20 + 20 + 5] ^= 1;
  resum(other_options, next);
  Bytes udp = segment(next, 100);
  // Protocol field 17 marks the packet as UDP.
  udp[9] = 17;
  resum(udp, next);
  Bytes fragment = segment(next, 1000);
  // Sets the more-fragments bit and clears don't-fragment, with a fragment offset of zero.
  put16(fragment, 6, 0x2000);
  resum(fragment, next);
  // Each row pairs first with one candidate; 2 writes means the candidate went out on its own,
  // because its gap, identification, port, options, size, flags, family or protocol break the run.
  const Row rows[] = {
      {"the next segment joins", segment(next, 1000), 1},
      {"a gap in the sequence", segment(gap, 1000), 2},
      {"an identification that does not count on", segment(other_id, 1000), 2},
      {"another port", other_port, 2},
      {"other options", other_options, 2},
      {"a larger segment than the first", segment(next, 1001), 2},
      {"a FIN", segment(next, 1000, 0x01), 2},
      {"a SYN", segment(next, 0, 0x02), 2},
      {"no payload", segment(next, 0), 2},
      {"another family", segment(v6, 1000), 2},
      {"not TCP", udp, 2},
      {"a fragment", fragment, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Writes writes;
    TunCoalescer coalescer;
  ASSERT_TRUE(coalescer.allocate());
    ASSERT_TRUE(coalescer.allocate());
    coalescer.setSink(&Writes::sink, &writes);
    coalescer.add(first);
    coalescer.add(row.second);
    coalescer.flush();
    ASSERT_EQ(writes.list.size(), row.writes);
    std::vector<Bytes> seen;
    for (const auto& [header, packet] : writes.list) {
      for (Bytes& p : cut(header, packet)) seen.push_back(p);
    }
    // Whatever the writes were, cutting them must give back both packets in the order added.
    EXPECT_EQ(seen, (std::vector<Bytes>{first, row.second}));
    if (row.writes == 2) {
      // A lone packet goes untouched, without offload.
      EXPECT_EQ(writes.list[0].first.gso_type, kTunGsoNone);
      EXPECT_EQ(writes.list[0].first.flags, 0);
      EXPECT_EQ(writes.list[0].second, first);
    }
  }
}

// Every row expects both packets out alone, in order, with no offload header.
TEST(TunOffload, ASegmentWhoseChecksumFailsIsNeverJoined) {
  // The kernel takes a joined run's checksum as checked: a damaged segment
  // must reach it alone and untouched, to be dropped there.
  Flow v4;
  Flow v6{true, 0xFFFFFF00, 0, 12};
  auto next = [](Flow f) {
    f.seq += 1000;
    ++f.id;
    return f;
  };
  auto damagedPayload = [](Bytes p) {
    // Flipping a bit in the last payload byte breaks the TCP checksum and nothing else.
    p.back() ^= 0x40;
    return p;
  };
  auto damagedIpHeader = [](Bytes p) {
    // The low byte of the IPv4 header checksum, at offsets 10 and 11, so only the IP header fails.
    p[11] ^= 1;  // its checksum
    return p;
  };
  struct Row {
    const char* name;
    Bytes first;
    Bytes second;
  };
  const Row rows[] = {
      {"IPv4, the second segment's payload", segment(v4, 1000), damagedPayload(segment(next(v4), 1000))},
      {"IPv4, the first segment's payload", damagedPayload(segment(v4, 1000)), segment(next(v4), 1000)},
      {"IPv4, the second segment's IP header", segment(v4, 1000), damagedIpHeader(segment(next(v4), 1000))},
      {"IPv4, the first segment's IP header", damagedIpHeader(segment(v4, 1000)), segment(next(v4), 1000)},
      {"IPv6, the second segment's payload", segment(v6, 1000), damagedPayload(segment(next(v6), 1000))},
      {"IPv6, the first segment's payload", damagedPayload(segment(v6, 1000)), segment(next(v6), 1000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Writes writes;
    TunCoalescer coalescer;
    ASSERT_TRUE(coalescer.allocate());
    coalescer.setSink(&Writes::sink, &writes);
    coalescer.add(row.first);
    coalescer.add(row.second);
    coalescer.flush();
    // Neither half may join, whichever one is damaged.
    ASSERT_EQ(writes.list.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(writes.list[i].first.gso_type, kTunGsoNone);
      EXPECT_EQ(writes.list[i].first.flags, 0);
    }
    EXPECT_EQ(writes.list[0].second, row.first);
    EXPECT_EQ(writes.list[1].second, row.second);
  }
}

TEST(TunOffload, ARunEndsAtAShortOrPushedSegmentAndAt64KiB) {
  Flow f;
  // No PSH anywhere: the 500-byte segment is short, so it closes a run of three (1000, 1000, 500),
  // and the last two join only at flush.
  std::vector<Bytes> packets = burst(f, {1000, 1000, 500, 1000, 1000}, 0);
  Writes writes;
  TunCoalescer coalescer;
  ASSERT_TRUE(coalescer.allocate());
  coalescer.setSink(&Writes::sink, &writes);
  for (const Bytes& p : packets) coalescer.add(p);
  coalescer.flush();
  ASSERT_EQ(writes.list.size(), 2u);
  EXPECT_EQ(cut(writes.list[0].first, writes.list[0].second).size(), 3u);
  EXPECT_EQ(cut(writes.list[1].first, writes.list[1].second).size(), 2u);

  struct Row {
    const char* name;
    std::size_t segment;
    std::size_t count;
    std::size_t writes;
  };
  // At 1448 bytes a write holds 45 segments, as 52 + 45 * 1448 = 65212 while 46 would need 66660,
  // so 200 take 5 writes (4 of 45, one of 20); at 500 bytes, per the row's name, a cap of 64
  // segments decides first, so 200 take 4 writes (64, 64, 64, 8).
  const Row rows[] = {
      {"full segments: 45 to a write of at most 64 KiB", 1448, 200, 5},
      {"small segments: 64 to a write at most", 500, 200, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The coalescer and the sink are reused after flush; only the sink's list is cleared between
    // rows.
    packets = burst(f, std::vector<std::size_t>(row.count, row.segment), 0);
    writes.list.clear();
    for (const Bytes& p : packets) coalescer.add(p);
    coalescer.flush();
    std::vector<Bytes> seen;
    for (const auto& [header, packet] : writes.list) {
      EXPECT_LE(packet.size(), kTunLargestOffloadPacket);
      for (Bytes& p : cut(header, packet)) seen.push_back(p);
    }
    EXPECT_EQ(writes.list.size(), row.writes);
    EXPECT_EQ(seen, packets);
  }
}

TEST(TunOffload, TheKernelsLargeSendIsCutIntoValidSegments) {
  // What the kernel hands over: one header, the whole payload, the checksum
  // field holding the pseudo-header's sum, PSH set.
  Flow f;
  // 4000 bytes with PSH and CWR set; at a segment size of 1448 it is cut into 1448, 1448 and 1104
  // bytes.
  Bytes big = segment(f, 4000, 0x08 | 0x80);
  TunOffloadHeader header;
  header.flags = kTunNeedsChecksum;
  header.gso_type = kTunGsoTcpV4;
  header.gso_size = 1448;
  // 20 bytes of IPv4 and 32 of TCP with options; TCP starts at 20 and its checksum field sits 16
  // bytes into it.
  header.hdr_len = 52;
  header.csum_start = 20;
  header.csum_offset = 16;
  std::vector<Bytes> got = cut(header, big);
  ASSERT_EQ(got.size(), 3u);
  // The payload bytes run on across the segments: compare them as one.
  Bytes payload;
  for (const Bytes& p : got) payload.insert(payload.end(), p.begin() + 52, p.end());
  EXPECT_EQ(payload, Bytes(big.begin() + 52, big.end()));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = got[i];
    // Each segment gets its own total length and identification: the first's id, then one more per
    // segment.
    EXPECT_EQ(u16(p, 2), p.size());
    EXPECT_EQ(u16(p, 4), f.id + i);
    // A valid header sums to 0xFFFF with its checksum field included.
    EXPECT_EQ(folded(slowSum(p.data(), 20)), 0xFFFF) << "IP checksum";
    // The pseudo-header is rebuilt from each segment's own TCP length.
    std::uint32_t pseudo_i = slowSum(p.data() + 12, 8) + 6 + static_cast<std::uint32_t>(p.size() - 20);
    EXPECT_EQ(folded(slowSum(p.data() + 20, p.size() - 20, pseudo_i)), 0xFFFF) << "TCP checksum";
    // Sequence numbers advance by the segment size: seq, seq + 1448, seq + 2896.
    EXPECT_EQ(u32(p, 24), f.seq + 1448 * i);
    EXPECT_EQ((p[33] & 0x08) != 0, i == 2) << "PSH on the last segment only";
    EXPECT_EQ((p[33] & 0x80) != 0, i == 0) << "CWR on the first segment only";
  }
}

// What the segmenter makes of one read with a limit on the packets it hands
// out.
std::vector<Bytes> cutTo(const TunOffloadHeader& header, Bytes packet, std::size_t largest) {
  TunSegmenter segmenter;
  std::vector<Bytes> out;
  // A limit of 0, passed by the IPv6 extension test, sets no limit.
  if (!segmenter.load(header, packet, largest)) return out;
  while (!segmenter.empty()) {
    std::span<const std::uint8_t> next = segmenter.next();
    out.emplace_back(next.begin(), next.end());
  }
  return out;
}

TEST(TunOffload, ALimitCutsTcpIntoSegmentsThatFitAndLeavesTheRestWhole) {
  Flow f;
  Flow v6{.v6 = true};
  // Fields in the order flags, gso_type, hdr_len, gso_size, csum_start, csum_offset, as the rows
  // below use them.
  const TunOffloadHeader large{kTunNeedsChecksum, kTunGsoTcpV4, 52, 1448, 20, 16};
  const TunOffloadHeader large_v6{kTunNeedsChecksum, kTunGsoTcpV6, 72, 1448, 40, 16};
  Bytes bad_checksum = segment(f, 1448);
  // A payload byte, so the TCP checksum fails while the IP header stays valid.
  bad_checksum[200] ^= 1;
  Bytes udp = segment(f, 1448);
  udp[9] = 17;
  // Only the IPv4 header checksum is redone; the bytes behind it are left as they were.
  put16(udp, 10, 0);
  put16(udp, 10, static_cast<std::uint16_t>(~folded(slowSum(udp.data(), 20))));
  Bytes fragment = segment(f, 1448);
  put16(fragment, 6, 0x2000);  // more fragments follow
  put16(fragment, 10, 0);
  put16(fragment, 10, static_cast<std::uint16_t>(~folded(slowSum(fragment.data(), 20))));
  struct Row {
    const char* name;
    TunOffloadHeader header;
    Bytes packet;
    std::size_t largest;
    std::size_t segments;  // 1: handed out as it came
    std::size_t each;      // payload of every segment but the last
  };
  // With a limit of 1405 and 52 header bytes each segment carries 1353, so 5000 bytes take 4 (3 *
  // 1353 = 4059, then 941); IPv6 has 72 header bytes, so 1453 - 72 = 1381 and again 4; a limit of
  // 40 leaves no room for payload, so the 1448 segment size applies; a lone 1448-byte segment over
  // the limit is cut into 1353 and 95, and the 1428-byte IPv6 one into 1333 and 95.
  const Row rows[] = {
      {"a large send, IPv4", large, segment(f, 5000, 0x08), 1405, 4, 1353},
      {"a large send, IPv6", large_v6, segment(v6, 5000, 0x08), 1453, 4, 1381},
      {"a limit above the segment size", large, segment(f, 2896), 1500, 2, 1448},
      {"a limit within the headers is none", large, segment(f, 2896), 40, 2, 1448},
      {"one full segment", TunOffloadHeader{}, segment(f, 1448, 0x08 | 0x01), 1405, 2, 1353},
      {"one full segment, IPv6", TunOffloadHeader{}, segment(v6, 1428), 1405, 2, 1333},
      {"one segment that fits", TunOffloadHeader{}, segment(f, 1353), 1405, 1, 0},
      {"a segment whose checksum fails", TunOffloadHeader{}, bad_checksum, 1405, 1, 0},
      {"a SYN", TunOffloadHeader{}, segment(f, 1448, 0x02), 1405, 1, 0},
      {"UDP", TunOffloadHeader{}, udp, 1405, 1, 0},
      {"an IPv4 fragment", TunOffloadHeader{}, fragment, 1405, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Bytes> got = cutTo(row.header, row.packet, row.largest);
    ASSERT_EQ(got.size(), row.segments);
    // Single results are passed on whole; only the rows without an offload header are compared
    // byte for byte.
    if (row.segments == 1) {
      // Untouched but for a checksum the kernel left open.
      if (row.header.gso_type == kTunGsoNone) {
        EXPECT_EQ(got[0], row.packet);
      }
      continue;
    }
    // The version nibble decides the family, and with it where TCP starts.
    const bool is_v6 = (row.packet[0] >> 4) == 6;
    const std::size_t ip = is_v6 ? 40 : 20;
    // 32 TCP header bytes: the 20 fixed ones and the flow's 12 option bytes.
    const std::size_t headers = ip + 32;
    Bytes payload;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& p = got[i];
      // A segment fits the limit unless the limit lies within the headers, where the segment size
      // bounds it instead.
      EXPECT_LE(p.size(), std::max(row.largest, headers + row.each));
      if (i + 1 < got.size()) {
        EXPECT_EQ(p.size(), headers + row.each);
      }
      // Sequence numbers advance by the per-segment payload, wrapping in 32-bit arithmetic.
      EXPECT_EQ(u32(p, ip + 4), u32(row.packet, ip + 4) + row.each * i) << "sequence";
      std::uint32_t pseudo = is_v6 ? slowSum(p.data() + 8, 32) : slowSum(p.data() + 12, 8);
      pseudo += 6 + static_cast<std::uint32_t>(p.size() - ip);
      EXPECT_EQ(folded(slowSum(p.data() + ip, p.size() - ip, pseudo)), 0xFFFF) << "TCP checksum";
      if (!is_v6) {
        EXPECT_EQ(u16(p, 2), p.size());
        EXPECT_EQ(folded(slowSum(p.data(), 20)), 0xFFFF) << "IP checksum";
      } else {
        // The IPv6 payload length excludes the 40-byte base header.
        EXPECT_EQ(u16(p, 4) + 40u, p.size());
      }
      const bool last = i + 1 == got.size();
      // Mask 0x09 is PSH plus FIN: earlier segments must have both clear, and the last keeps the
      // original's.
      EXPECT_EQ(p[ip + 13] & 0x09, last ? row.packet[ip + 13] & 0x09 : 0) << "PSH and FIN on the last only";
      payload.insert(payload.end(), p.begin() + static_cast<std::ptrdiff_t>(headers), p.end());
    }
    EXPECT_EQ(payload, Bytes(row.packet.begin() + static_cast<std::ptrdiff_t>(headers), row.packet.end()));
  }
}

TEST(TunOffload, APacketWithAPartialChecksumIsCompleted) {
  Flow f;
  Bytes done = segment(f, 300);
  Bytes partial = done;
  // The field gets the folded pseudo-header sum, not complemented: the form in which the checksum
  // is left to finish.
  std::uint32_t pseudo = slowSum(partial.data() + 12, 8) + 6 + static_cast<std::uint32_t>(partial.size() - 20);
  // Offset 36 is the TCP checksum field, 16 bytes into TCP behind the 20-byte IPv4 header.
  put16(partial, 36, folded(pseudo));
  TunOffloadHeader header;
  header.flags = kTunNeedsChecksum;
  header.csum_start = 20;
  header.csum_offset = 16;
  // Finishing the sum must produce exactly the segment with its full checksum.
  EXPECT_EQ(cut(header, partial), std::vector<Bytes>{done});
  // Untouched without the flag.
  EXPECT_EQ(cut(TunOffloadHeader{}, partial), std::vector<Bytes>{partial});
}

// A datagram whose checksum the kernel left to finish: the pseudo-header's
// sum in its field, csum_start and csum_offset in the offload header.
struct PartialDatagram {
  Bytes packet;
  TunOffloadHeader header;
};

// A UDP datagram (or, with tcp, a TCP segment) of the flow's addresses whose
// finished checksum comes out as zero: the last payload word is chosen so.
PartialDatagram partialSummingToZero(const Flow& f, bool tcp) {
  // Starts from a 200-byte TCP segment; for UDP the same bytes are reread from the transport
  // header on.
  Bytes p = segment(f, 200);
  const std::size_t ip = ipLen(f);
  std::size_t field = ip + 16;
  if (!tcp) {
    // The same bytes as UDP: an 8-byte header, then the rest as payload.
    if (f.v6) {
      p[6] = 17;
    } else {
      p[9] = 17;
      put16(p, 10, 0);
      put16(p, 10, static_cast<std::uint16_t>(~folded(slowSum(p.data(), 20))));
    }
    // The UDP length sits 4 bytes into the transport header, over what was TCP's sequence number,
    // and the checksum field moves to offset 6.
    put16(p, ip + 4, static_cast<std::uint16_t>(p.size() - ip));
    field = ip + 6;
  }
  // Protocol 6 or 17 and the transport length make up the pseudo-header along with the addresses.
  const std::uint32_t pseudo = (f.v6 ? slowSum(p.data() + 8, 32) : slowSum(p.data() + 12, 8)) +
                               (tcp ? 6u : 17u) + static_cast<std::uint32_t>(p.size() - ip);
  // With the field zero, make the whole sum 0xFFFF through the last word:
  // its checksum is then ~0xFFFF, zero.
  put16(p, field, 0);
  // The last word is cleared, the rest summed, and the last word set to the complement: a rest of
  // 0x1234 gives 0xEDCB, and 0x1234 + 0xEDCB = 0xFFFF.
  put16(p, p.size() - 2, 0);
  const std::uint16_t rest = folded(slowSum(p.data() + ip, p.size() - ip, pseudo));
  put16(p, p.size() - 2, static_cast<std::uint16_t>(~rest));
  EXPECT_EQ(folded(slowSum(p.data() + ip, p.size() - ip, pseudo)), 0xFFFF);
  // The field is filled only after the zero-sum check, holding the pseudo-header sum as a partial
  // checksum does.
  put16(p, field, folded(pseudo));
  TunOffloadHeader header;
  header.flags = kTunNeedsChecksum;
  // Where the transport header starts and, from it, where its checksum field lies: 16 for TCP, 6
  // for UDP.
  header.csum_start = static_cast<std::uint16_t>(ip);
  header.csum_offset = static_cast<std::uint16_t>(field - ip);
  return {p, header};
}

TEST(TunOffload, APartialChecksumThatComesOutZeroIsWrittenAsAllOnes) {
  // Zero means "no checksum" in UDP, which an IPv6 receiver drops; the
  // kernel writes 0xFFFF, the same sum, for every protocol.
  struct Row {
    const char* name;
    Flow flow;
    bool tcp;
  };
  // One UDP row per family and one TCP row, so the 0xFFFF rule is checked for every protocol.
  const Row rows[] = {
      {"UDP over IPv6", Flow{.v6 = true}, false},
      {"UDP over IPv4", Flow{}, false},
      {"TCP over IPv4", Flow{}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PartialDatagram d = partialSummingToZero(row.flow, row.tcp);
    std::vector<Bytes> got = cut(d.header, d.packet);
    ASSERT_EQ(got.size(), 1u);
    const std::size_t field = d.header.csum_start + d.header.csum_offset;
    EXPECT_EQ(u16(got[0], field), 0xFFFF);
    // Nothing else changed.
    Bytes expected = d.packet;
    // Only the checksum field may differ from the packet that came in.
    put16(expected, field, 0xFFFF);
    EXPECT_EQ(got[0], expected);
  }
}

// An extension header to put in front of TCP: its type and its bytes, whose
// first (the next header) the chain fills in.
struct Extension {
  std::uint8_t type;
  Bytes bytes;
};
using Address = std::array<std::uint8_t, 16>;

Extension destinationOptions(std::size_t eights) {
  // One PadN option fills it.
  Bytes bytes(eights * 8);
  // Header length in 8-byte units beyond the first 8: one unit gives 0.
  bytes[1] = static_cast<std::uint8_t>(eights - 1);
  // A PadN option (type 1) whose data length covers the rest: 8 - 4 = 4 bytes for one unit.
  bytes[2] = 1;
  bytes[3] = static_cast<std::uint8_t>(bytes.size() - 4);
  return {60, bytes};
}
Extension hopByHop() {
  Extension e = destinationOptions(1);
  // The same padding under next-header value 0, hop-by-hop options.
  e.type = 0;
  return e;
}
// A routing header of type 0 or 2 (a reserved word, then the addresses) or
// 4 (segment routing: last entry, flags and tag, then the segment list,
// the final destination first).
Extension routing(std::uint8_t type, std::uint8_t segments_left, const std::vector<Address>& addresses) {
  Bytes bytes(8);
  // Header length in 8-byte units: each 16-byte address adds 2.
  bytes[1] = static_cast<std::uint8_t>(addresses.size() * 2);
  bytes[2] = type;
  bytes[3] = segments_left;
  // For segment routing, byte 4 holds the index of the last list entry, one less than the count.
  if (type == 4) bytes[4] = static_cast<std::uint8_t>(addresses.size() - 1);
  for (const Address& a : addresses) bytes.insert(bytes.end(), a.begin(), a.end());
  return {43, bytes};
}
Address address(std::uint8_t last) {
  Address a{};
  // A 16-byte address with 0xFD first and the given value last; the rest is zero.
  a[0] = 0xFD;
  a[15] = last;
  return a;
}

// Where TCP starts behind a chain.
std::size_t tcpAt(const std::vector<Extension>& chain) {
  // TCP starts behind the 40-byte IPv6 header and every extension's bytes.
  std::size_t at = 40;
  for (const Extension& e : chain) at += e.bytes.size();
  return at;
}

// The IPv6 segment with the chain put between its header and TCP, and the
// TCP checksum made again against `destination` (the header's own when
// null), as a sender names the final destination of a routing header.
Bytes withExtensions(const Bytes& plain, const std::vector<Extension>& chain, const Address* destination = nullptr) {
  Bytes out(plain.begin(), plain.begin() + 40);
  // Offset 6 is the IPv6 next-header field; each extension's type goes into the previous header's
  // next-header byte, which is the first byte of each extension.
  std::size_t next_at = 6;
  for (const Extension& e : chain) {
    out[next_at] = e.type;
    next_at = out.size();
    out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  }
  // The last next-header byte in the chain names TCP.
  out[next_at] = 6;
  const std::size_t tcp_at = out.size();
  out.insert(out.end(), plain.begin() + 40, plain.end());
  // The payload length now covers the extensions as well as TCP.
  put16(out, 4, static_cast<std::uint16_t>(out.size() - 40));
  put16(out, tcp_at + 16, 0);
  const std::uint8_t* to = destination != nullptr ? destination->data() : out.data() + 24;
  // Source address, destination (the routing header's final one when given), protocol 6 and the
  // TCP length, which excludes the extension headers.
  const std::uint32_t pseudo =
      slowSum(out.data() + 8, 16) + slowSum(to, 16) + 6 + static_cast<std::uint32_t>(out.size() - tcp_at);
  put16(out, tcp_at + 16, static_cast<std::uint16_t>(~folded(slowSum(out.data() + tcp_at, out.size() - tcp_at, pseudo))));
  return out;
}

TEST(TunOffload, AnIpv6SendWithExtensionHeadersIsCutIntoValidSegments) {
  // The host's TCP may carry extension headers (socket options, a routing
  // header); the kernel's csum_start says where TCP starts, and a routing
  // header with segments left names the destination the checksums hold.
  const Flow f{.v6 = true};
  const Address home = address(0x77);
  const Address final_segment = address(0x99);
  struct Row {
    const char* name;
    std::vector<Extension> chain;
    const Address* destination;
  };
  // One 8-byte destination option puts TCP at 48 with 80 header bytes; a type 2 routing header
  // with one address adds 24 bytes.
  const Row rows[] = {
      {"destination options", {destinationOptions(1)}, nullptr},
      {"hop-by-hop and longer destination options", {hopByHop(), destinationOptions(3)}, nullptr},
      {"a type 2 routing header with a segment left", {routing(2, 1, {home})}, &home},
      {"a segment routing header with segments left",
       {routing(4, 1, {final_segment, address(0x55)}), destinationOptions(1)},
       &final_segment},
      {"a routing header with no segments left", {routing(4, 0, {address(0x40), address(0x55)})}, nullptr},
  };
  for (const Row& row : rows) {
    // Each chain is cut both by segment size alone (limit 0) and for a 1405-byte limit.
    for (std::size_t largest : {std::size_t{0}, std::size_t{1405}}) {
      SCOPED_TRACE(std::string(row.name) + (largest ? ", cut for the fast path" : ""));
      const Bytes send = withExtensions(segment(f, 5000, 0x08), row.chain, row.destination);
      const std::size_t at = tcpAt(row.chain);
      const std::size_t headers = at + 32;
      TunOffloadHeader header{kTunNeedsChecksum, kTunGsoTcpV6, static_cast<std::uint16_t>(headers), 1428,
                              static_cast<std::uint16_t>(at), 16};
      std::vector<Bytes> got = cutTo(header, send, largest);
      // At a limit of 1405 with TCP at 48, each segment carries 1405 - 80 = 1325, so 5000 bytes
      // take 4 segments.
      const std::size_t each = largest ? largest - headers : 1428;
      ASSERT_EQ(got.size(), (5000 + each - 1) / each);
      Bytes payload;
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& p = got[i];
        ASSERT_GT(p.size(), headers);
        EXPECT_EQ(u16(p, 4) + 40u, p.size()) << "IPv6 payload length";
        // Everything from the next-header byte on, the addresses and the extension headers, is
        // copied unchanged into each segment; only the payload length before it differs.
        EXPECT_TRUE(std::equal(p.begin() + 6, p.begin() + static_cast<std::ptrdiff_t>(at), send.begin() + 6))
            << "the addresses and extension headers as they were";
        EXPECT_EQ(u32(p, at + 4), u32(send, at + 4) + each * i) << "sequence";
        // Each segment's checksum must hold for the same destination as the send's.
        const std::uint8_t* to = row.destination != nullptr ? row.destination->data() : p.data() + 24;
        const std::uint32_t pseudo =
            slowSum(p.data() + 8, 16) + slowSum(to, 16) + 6 + static_cast<std::uint32_t>(p.size() - at);
        EXPECT_EQ(folded(slowSum(p.data() + at, p.size() - at, pseudo)), 0xFFFF) << "TCP checksum";
        payload.insert(payload.end(), p.begin() + static_cast<std::ptrdiff_t>(headers), p.end());
      }
      EXPECT_EQ(payload, Bytes(send.begin() + static_cast<std::ptrdiff_t>(headers), send.end()));
    }
  }
  // A single full segment with extension headers is cut for the fast path
  // like one without.
  const Bytes single = withExtensions(segment(f, 1400), {destinationOptions(1)});
  // 40 + 8 + 32 + 1400 = 1480 bytes exceeds 1405, so it is cut into two.
  EXPECT_EQ(cutTo(TunOffloadHeader{}, single, 1405).size(), 2u);
  Bytes broken = single;
  // A payload byte, so the TCP checksum fails and the packet is passed on whole.
  broken[900] ^= 1;
  EXPECT_EQ(cutTo(TunOffloadHeader{}, broken, 1405), std::vector<Bytes>{broken}) << "a failing checksum is not cut";
}

TEST(TunOffload, AReadThatDoesNotAddUpIsRefused) {
  Flow f;
  Bytes big = segment(f, 3000);
  struct Row {
    const char* name;
    TunOffloadHeader header;
    Bytes packet;
  };
  TunOffloadHeader gso{kTunNeedsChecksum, kTunGsoTcpV4, 52, 1448, 20, 16};
  TunOffloadHeader no_size = gso;
  no_size.gso_size = 0;
  TunOffloadHeader v6 = gso;
  v6.gso_type = kTunGsoTcpV6;
  TunOffloadHeader udp = gso;
  // A segmentation type other than the two TCP ones the tests use.
  udp.gso_type = 3;
  // No segmentation, but the checksum field at 60 + 16 lies beyond the 70-byte packet below.
  TunOffloadHeader far_checksum{kTunNeedsChecksum, kTunGsoNone, 0, 0, 60, 16};
  // IPv6 sends whose chain of extension headers does not lead to TCP
  // within the packet, or not where the kernel says it starts.
  const Flow f6{.v6 = true};
  const Bytes plain6 = segment(f6, 3000);
  const Bytes options = withExtensions(plain6, {destinationOptions(1)});
  // TCP at 48, behind one 8-byte destination option, with 80 header bytes and a 1428 segment size.
  const TunOffloadHeader gso6{kTunNeedsChecksum, kTunGsoTcpV6, 80, 1428, 48, 16};
  Bytes past_the_end = options;
  past_the_end[41] = 0xFF;  // 2 KiB of options
  Bytes short_chain = withExtensions(plain6, {destinationOptions(1)});
  // 44 bytes with a payload length of 4: the packet ends inside the 8-byte option header.
  short_chain.resize(44);
  put16(short_chain, 4, 4);
  Bytes to_udp = options;
  // Byte 40 is the option header's next-header byte; 17 sends the chain to UDP.
  to_udp[40] = 17;
  Extension fragment = destinationOptions(1);
  // The padding bytes reused under next-header value 44, the fragment header.
  fragment.type = 44;
  TunOffloadHeader at_ip = gso6;
  at_ip.csum_start = 40;
  TunOffloadHeader other_offset = gso6;
  // 6 is the checksum offset inside a UDP header, not TCP's 16.
  other_offset.csum_offset = 6;
  const Address somewhere = address(0x33);
  // Each row must be refused by load, leaving the segmenter with nothing to hand out.
  const Row rows[] = {
      {"no segment size", no_size, big},
      {"the wrong family", v6, big},
      {"UDP segmentation, never asked for", udp, big},
      {"headers longer than the packet", gso, Bytes(big.begin(), big.begin() + 40)},
      {"a checksum place beyond the end", far_checksum, Bytes(big.begin(), big.begin() + 70)},
      {"IPv6 options longer than the packet", gso6, past_the_end},
      {"IPv6 options cut short", gso6, short_chain},
      {"IPv6 options that lead to UDP", gso6, to_udp},
      {"an IPv6 fragment header", gso6, withExtensions(plain6, {fragment})},
      {"a routing header of a type whose final destination is unknown",
       TunOffloadHeader{kTunNeedsChecksum, kTunGsoTcpV6, 96, 1428, 64, 16},
       withExtensions(plain6, {routing(3, 1, {somewhere})}, &somewhere)},
      {"two routing headers", TunOffloadHeader{kTunNeedsChecksum, kTunGsoTcpV6, 120, 1428, 88, 16},
       withExtensions(plain6, {routing(2, 0, {somewhere}), routing(2, 0, {somewhere})})},
      {"csum_start at the end of the IPv6 header, before the options", at_ip, options},
      {"a checksum offset that is not TCP's", other_offset, options},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TunSegmenter segmenter;
    Bytes packet = row.packet;
    EXPECT_FALSE(segmenter.load(row.header, packet));
    // A refused load must not leave packets from the rejected read behind.
    EXPECT_TRUE(segmenter.empty());
  }
}

}  // namespace
}  // namespace varnel::platform

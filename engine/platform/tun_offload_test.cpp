#include "platform/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace varnel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t u16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }
std::uint32_t u32(const Bytes& p, std::size_t at) {
  return static_cast<std::uint32_t>(u16(p, at)) << 16 | u16(p, at + 2);
}
void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t folded(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
// Sum over 16-bit words written out the slow way, as the check.
std::uint32_t slowSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}

struct Flow {
  bool v6 = false;
  std::uint32_t seq = 1000;
  std::uint16_t id = 7;
  std::size_t options = 12;  // timestamps, padded
};

std::size_t ipLen(const Flow& f) { return f.v6 ? 40 : 20; }

// A TCP segment of the flow carrying payload bytes, flags ACK plus extra,
// its checksums valid.
Bytes segment(const Flow& f, std::size_t payload, std::uint8_t extra_flags = 0, std::uint8_t fill = 0) {
  const std::size_t ip = ipLen(f);
  const std::size_t tcp = 20 + f.options;
  Bytes p(ip + tcp + payload);
  if (f.v6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(tcp + payload));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<std::uint8_t>(0x20 + i);
      p[24 + i] = static_cast<std::uint8_t>(0x40 + i);
    }
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, f.id);
    put16(p, 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[8] = {10, 79, 0, 1, 10, 79, 0, 50};
    std::memcpy(p.data() + 12, addresses, 8);
    put16(p, 10, static_cast<std::uint16_t>(~folded(slowSum(p.data(), 20))));
  }
  put16(p, ip, 5201);
  put16(p, ip + 2, 40000);
  put32(p, ip + 4, f.seq);
  put32(p, ip + 8, 0xABCDEF01);
  p[ip + 12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  p[ip + 13] = static_cast<std::uint8_t>(0x10 | extra_flags);
  put16(p, ip + 14, 512);
  for (std::size_t i = 0; i < f.options; ++i) p[ip + 20 + i] = static_cast<std::uint8_t>(i == 0 ? 1 : 0x30 + i);
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(fill + i * 7 + f.seq);
  std::uint32_t pseudo = f.v6 ? slowSum(p.data() + 8, 32) + 6 + static_cast<std::uint32_t>(tcp + payload)
                              : slowSum(p.data() + 12, 8) + 6 + static_cast<std::uint32_t>(tcp + payload);
  put16(p, ip + 16, static_cast<std::uint16_t>(~folded(slowSum(p.data() + ip, tcp + payload, pseudo))));
  return p;
}

// The checksums of a segment made again after a change to its headers, so
// that the change and nothing else decides whether it joins.
void resum(Bytes& p, const Flow& f) {
  const std::size_t ip = ipLen(f);
  if (!f.v6) {
    put16(p, 10, 0);
    put16(p, 10, static_cast<std::uint16_t>(~folded(slowSum(p.data(), 20))));
  }
  put16(p, ip + 16, 0);
  std::uint32_t pseudo = f.v6 ? slowSum(p.data() + 8, 32) : slowSum(p.data() + 12, 8);
  pseudo += 6 + static_cast<std::uint32_t>(p.size() - ip);
  put16(p, ip + 16, static_cast<std::uint16_t>(~folded(slowSum(p.data() + ip, p.size() - ip, pseudo))));
}

// Consecutive segments of one send, as the kernel puts them on the wire.
std::vector<Bytes> burst(Flow f, std::vector<std::size_t> payloads, std::uint8_t last_flags = 0x08) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    out.push_back(segment(f, payloads[i], i + 1 == payloads.size() ? last_flags : 0));
    f.seq += static_cast<std::uint32_t>(payloads[i]);
    ++f.id;
  }
  return out;
}

struct Writes {
  std::vector<std::pair<TunOffloadHeader, Bytes>> list;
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
  if (!segmenter.load(header, packet)) return out;
  while (!segmenter.empty()) {
    std::span<const std::uint8_t> next = segmenter.next();
    out.emplace_back(next.begin(), next.end());
  }
  return out;
}

TEST(TunOffload, OnesComplementSumMatchesTheWordByWordSum) {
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
  const Row rows[] = {
      {"IPv4, three full segments and a short one", {}, {1448, 1448, 1448, 300}},
      {"IPv4, full segments only", {}, {1000, 1000, 1000, 1000, 1000}},
      {"IPv4 without options", Flow{false, 5, 65535, 0}, {1460, 1460, 1}},
      {"IPv6", Flow{true, 0xFFFFFF00, 0, 12}, {1428, 1428, 1428, 7}},
      {"a sequence number that wraps", Flow{false, 0xFFFFFA00, 9, 12}, {1448, 1448, 1448}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Bytes> packets = burst(row.flow, row.payloads);
    Writes writes;
    TunCoalescer coalescer;
  ASSERT_TRUE(coalescer.allocate());
    ASSERT_TRUE(coalescer.allocate());
    coalescer.setSink(&Writes::sink, &writes);
    for (const Bytes& p : packets) coalescer.add(p);
    EXPECT_TRUE(writes.list.empty()) << "nothing goes out before the flush but a closed run";
    coalescer.flush();
    ASSERT_EQ(writes.list.size(), 1u);
    const auto& [header, joined] = writes.list[0];
    EXPECT_EQ(header.gso_type, row.flow.v6 ? kTunGsoTcpV6 : kTunGsoTcpV4);
    EXPECT_EQ(header.flags, kTunNeedsChecksum);
    EXPECT_EQ(header.gso_size, row.payloads[0]);
    EXPECT_EQ(header.csum_start, ipLen(row.flow));
    EXPECT_EQ(header.csum_offset, 16);
    EXPECT_EQ(header.hdr_len, ipLen(row.flow) + 20 + row.flow.options);
    EXPECT_EQ(cut(header, joined), packets);
  }
}

TEST(TunOffload, PacketsThatCannotJoinGoOutAloneInOrder) {
  Flow f;
  Bytes first = segment(f, 1000);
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
  put16(other_port, 20, 5202);
  resum(other_port, next);
  Bytes other_options = segment(next, 1000);
  other_options[20 + 20 + 5] ^= 1;
  resum(other_options, next);
  Bytes udp = segment(next, 100);
  udp[9] = 17;
  resum(udp, next);
  Bytes fragment = segment(next, 1000);
  put16(fragment, 6, 0x2000);
  resum(fragment, next);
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
    EXPECT_EQ(seen, (std::vector<Bytes>{first, row.second}));
    if (row.writes == 2) {
      // A lone packet goes untouched, without offload.
      EXPECT_EQ(writes.list[0].first.gso_type, kTunGsoNone);
      EXPECT_EQ(writes.list[0].first.flags, 0);
      EXPECT_EQ(writes.list[0].second, first);
    }
  }
}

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
    p.back() ^= 0x40;
    return p;
  };
  auto damagedIpHeader = [](Bytes p) {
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
  const Row rows[] = {
      {"full segments: 45 to a write of at most 64 KiB", 1448, 200, 5},
      {"small segments: 64 to a write at most", 500, 200, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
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
  Bytes big = segment(f, 4000, 0x08 | 0x80);
  TunOffloadHeader header;
  header.flags = kTunNeedsChecksum;
  header.gso_type = kTunGsoTcpV4;
  header.gso_size = 1448;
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
    EXPECT_EQ(u16(p, 2), p.size());
    EXPECT_EQ(u16(p, 4), f.id + i);
    EXPECT_EQ(folded(slowSum(p.data(), 20)), 0xFFFF) << "IP checksum";
    std::uint32_t pseudo_i = slowSum(p.data() + 12, 8) + 6 + static_cast<std::uint32_t>(p.size() - 20);
    EXPECT_EQ(folded(slowSum(p.data() + 20, p.size() - 20, pseudo_i)), 0xFFFF) << "TCP checksum";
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
  const TunOffloadHeader large{kTunNeedsChecksum, kTunGsoTcpV4, 52, 1448, 20, 16};
  const TunOffloadHeader large_v6{kTunNeedsChecksum, kTunGsoTcpV6, 72, 1448, 40, 16};
  Bytes bad_checksum = segment(f, 1448);
  bad_checksum[200] ^= 1;
  Bytes udp = segment(f, 1448);
  udp[9] = 17;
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
    if (row.segments == 1) {
      // Untouched but for a checksum the kernel left open.
      if (row.header.gso_type == kTunGsoNone) EXPECT_EQ(got[0], row.packet);
      continue;
    }
    const bool is_v6 = (row.packet[0] >> 4) == 6;
    const std::size_t ip = is_v6 ? 40 : 20;
    const std::size_t headers = ip + 32;
    Bytes payload;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& p = got[i];
      EXPECT_LE(p.size(), std::max(row.largest, headers + row.each));
      if (i + 1 < got.size()) EXPECT_EQ(p.size(), headers + row.each);
      EXPECT_EQ(u32(p, ip + 4), u32(row.packet, ip + 4) + row.each * i) << "sequence";
      std::uint32_t pseudo = is_v6 ? slowSum(p.data() + 8, 32) : slowSum(p.data() + 12, 8);
      pseudo += 6 + static_cast<std::uint32_t>(p.size() - ip);
      EXPECT_EQ(folded(slowSum(p.data() + ip, p.size() - ip, pseudo)), 0xFFFF) << "TCP checksum";
      if (!is_v6) {
        EXPECT_EQ(u16(p, 2), p.size());
        EXPECT_EQ(folded(slowSum(p.data(), 20)), 0xFFFF) << "IP checksum";
      } else {
        EXPECT_EQ(u16(p, 4) + 40u, p.size());
      }
      const bool last = i + 1 == got.size();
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
  std::uint32_t pseudo = slowSum(partial.data() + 12, 8) + 6 + static_cast<std::uint32_t>(partial.size() - 20);
  put16(partial, 36, folded(pseudo));
  TunOffloadHeader header;
  header.flags = kTunNeedsChecksum;
  header.csum_start = 20;
  header.csum_offset = 16;
  EXPECT_EQ(cut(header, partial), std::vector<Bytes>{done});
  // Untouched without the flag.
  EXPECT_EQ(cut(TunOffloadHeader{}, partial), std::vector<Bytes>{partial});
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
  udp.gso_type = 3;
  TunOffloadHeader far_checksum{kTunNeedsChecksum, kTunGsoNone, 0, 0, 60, 16};
  const Row rows[] = {
      {"no segment size", no_size, big},
      {"the wrong family", v6, big},
      {"UDP segmentation, never asked for", udp, big},
      {"headers longer than the packet", gso, Bytes(big.begin(), big.begin() + 40)},
      {"a checksum place beyond the end", far_checksum, Bytes(big.begin(), big.begin() + 70)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TunSegmenter segmenter;
    Bytes packet = row.packet;
    EXPECT_FALSE(segmenter.load(row.header, packet));
    EXPECT_TRUE(segmenter.empty());
  }
}

}  // namespace
}  // namespace varnel::platform

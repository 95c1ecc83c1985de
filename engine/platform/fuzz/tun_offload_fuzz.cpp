// Drives the TUN module's segmentation offload with what a hostile tunnel
// and a confused kernel could hand it.
//
// First byte, bit 0 clear: the coalescer. Bits 1-2 are the number of flows
// less one; each flow then takes nine bytes: a byte with bit 0 for IPv6,
// bits 1-4 for the words of TCP options, bit 5 for no don't-fragment; the
// first sequence number; the first identification; the segment size (below
// 0xF000, 1 + value % 9000; above, near the largest packet). The rest is a
// list of operations, a byte each with its arguments after it. Bits 0-2:
//   0 flush; 1 a full segment; 2 a segment of a 16-bit payload length and
//   flags ACK ^ a byte; 3 a full segment with bytes changed: a byte (bits
//   0-2 the changes less one, bit 7 with bit 7 of the operation: a zero TCP
//   checksum written as 0xFFFF) and per change a 16-bit place and a byte to
//   XOR; 4 arbitrary bytes, a 16-bit length and that many; 5 a room of a
//   16-bit size taken, filled and never committed; 6 a gap: 16 bits added
//   to the sequence number, a byte to the identification; 7 the last packet
//   again.
// Bits 3-4 the flow, bit 5 written in place through room and commit, bit 6
// the flow stays where it was (a retransmission), bit 7 the changed bytes
// get their checksums made right again.
// Every write must be a lone packet exactly as it was added, or a
// well-formed offloaded run that the segmenter cuts back into exactly the
// packets added, in order; nothing is held once a flush has run.
//
// Bit 0 set: the segmenter, with reads of a 10-byte offload header, a
// 16-bit length and that many packet bytes, one after another. Every packet
// handed out for an accepted read must be a well-formed IP packet of at most
// the headers and one segment size, its payload the read's next bytes; an
// IPv6 send may carry extension headers in front of TCP, where the kernel's
// csum_start must point, and its checksums then name a routing header's
// final destination.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "platform/tun_offload.h"

namespace {

using varnel::platform::TunCoalescer;
using varnel::platform::TunOffloadHeader;
using varnel::platform::TunSegmenter;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLargest = varnel::platform::kTunLargestOffloadPacket;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tun_offload_fuzz: %s\n", what);
  std::abort();
}
#define EXPECT(condition, what) \
  do {                          \
    if (!(condition)) fail(what); \
  } while (0)

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool done() const { return pos >= size; }
  std::size_t left() const { return size - pos; }
  std::uint8_t u8() { return pos < size ? data[pos++] : 0; }
  std::uint16_t u16() {
    const std::uint8_t high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
  }
  std::uint32_t u32() {
    const std::uint16_t high = u16();
    return static_cast<std::uint32_t>(high) << 16 | u16();
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, left());
    std::span<const std::uint8_t> out(data + pos, n);
    pos += n;
    return out;
  }
};

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// The harness's own loops over packet bytes carry no coverage feedback: it
// would only slow the run and teach the fuzzer nothing about the module.
#define HARNESS_LOOP __attribute__((no_sanitize("coverage")))

// The Internet checksum word by word, independent of the module's own sum.
HARNESS_LOOP std::uint32_t slowSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  std::uint64_t total = sum;
  for (std::size_t i = 0; i + 1 < n; i += 2) total += get16(p + i);
  if (n % 2 != 0) total += static_cast<std::uint32_t>(p[n - 1]) << 8;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint32_t>(total);
}
// The TCP pseudo-header's sum; for IPv6 the destination it names lies at
// destination (the header's own, or a routing header's final address).
std::uint32_t pseudoSum(const std::uint8_t* ip, std::size_t tcp_length, std::size_t destination = 24) {
  if ((ip[0] >> 4) == 4) return slowSum(ip + 12, 8, 6 + static_cast<std::uint32_t>(tcp_length));
  return slowSum(ip + destination, 16,
                 slowSum(ip + 8, 16, 6 + static_cast<std::uint32_t>(tcp_length >> 16) +
                                         static_cast<std::uint32_t>(tcp_length & 0xFFFF)));
}
bool sumsToAllOnes(std::uint32_t sum) { return slowSum(nullptr, 0, sum) == 0xFFFF; }

// Where TCP starts in an IPv6 packet behind the extension headers a send
// may carry (hop-by-hop, destination options, one routing header) and where
// the pseudo-header's destination lies: a routing header with segments left
// names the final one (the last address of types 0 and 2, the first
// segment of type 4). False when the chain does not lead to TCP.
bool ipv6Tcp(std::span<const std::uint8_t> p, std::size_t& at, std::size_t& destination) {
  at = 40;
  destination = 24;
  if (p.size() < at) return false;
  std::uint8_t next = p[6];
  bool routed = false;
  while (next != 6) {
    if ((next != 0 && next != 43 && next != 60) || at + 8 > p.size()) return false;
    const std::size_t length = 8 + 8 * static_cast<std::size_t>(p[at + 1]);
    if (at + length > p.size()) return false;
    if (next == 43) {
      if (routed) return false;
      routed = true;
      const std::uint8_t type = p[at + 2];
      if (p[at + 3] != 0) {
        if ((type == 0 || type == 2) && length >= 24 && (length - 8) % 16 == 0) {
          destination = at + length - 16;
        } else if (type == 4 && length >= 24) {
          destination = at + 8;
        } else {
          return false;
        }
      }
    }
    next = p[at];
    at += length;
  }
  return true;
}

// A well-formed IPv4 or IPv6 packet carrying TCP: its lengths add up and its
// checksums hold. Gives the IP header's length, where TCP starts and its
// header's length.
bool wellFormedTcp(std::span<const std::uint8_t> p, std::size_t& ip, std::size_t& at, std::size_t& tcp) {
  if (p.size() < 20) return false;
  std::size_t destination = 24;
  if ((p[0] >> 4) == 4) {
    ip = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (ip < 20 || p.size() < ip || get16(p.data() + 2) != p.size() || p[9] != 6) return false;
    if (!sumsToAllOnes(slowSum(p.data(), ip))) return false;
    at = ip;
  } else if ((p[0] >> 4) == 6) {
    ip = 40;
    if (p.size() < ip || get16(p.data() + 4) + ip != p.size() || !ipv6Tcp(p, at, destination)) return false;
  } else {
    return false;
  }
  if (p.size() < at + 20) return false;
  tcp = static_cast<std::size_t>(p[at + 12] >> 4) * 4;
  if (tcp < 20 || at + tcp > p.size()) return false;
  return sumsToAllOnes(slowSum(p.data() + at, p.size() - at, pseudoSum(p.data(), p.size() - at, destination)));
}

// ------------------------------------------------------------ coalescer

struct Flow {
  bool v6 = false;
  bool dont_fragment = true;
  std::size_t options = 0;
  std::uint32_t seq = 0;
  std::uint16_t id = 0;
  std::size_t mss = 1;
  std::uint8_t salt = 0;
  std::size_t ip() const { return v6 ? 40 : 20; }
  std::size_t headers() const { return ip() + 20 + options; }
};

void setChecksums(Bytes& p, const Flow& f) {
  const std::size_t ip = f.ip();
  if (p.size() < ip + 20) return;
  if (!f.v6) {
    put16(p.data() + 10, 0);
    put16(p.data() + 10, static_cast<std::uint16_t>(~slowSum(p.data(), ip)));
  }
  put16(p.data() + ip + 16, 0);
  const std::uint32_t pseudo = pseudoSum(p.data(), p.size() - ip);
  put16(p.data() + ip + 16, static_cast<std::uint16_t>(~slowSum(p.data() + ip, p.size() - ip, pseudo)));
}

// Byte k of a flow's stream is pattern[k mod 256]: from here on, as many
// bytes as one packet holds.
const std::uint8_t* payloadBytes(std::size_t start) {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> bytes(256 + kLargest);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 0x9D);
    return bytes;
  }();
  return pattern.data() + start;
}

// Sets the first payload word so that the TCP checksum comes out zero, and
// writes that zero in its other form, 0xFFFF, which a receiver takes as well.
void writeZeroAsAllOnes(Bytes& p, const Flow& f) {
  const std::size_t ip = f.ip();
  const std::size_t at = f.headers();
  if (p.size() < at + 2) return;
  put16(p.data() + ip + 16, 0);
  const std::uint32_t sum = slowSum(p.data() + ip, p.size() - ip, pseudoSum(p.data(), p.size() - ip));
  put16(p.data() + at, static_cast<std::uint16_t>(slowSum(nullptr, 0, get16(p.data() + at) + (~sum & 0xFFFF))));
  if (slowSum(p.data() + ip, p.size() - ip, pseudoSum(p.data(), p.size() - ip)) != 0xFFFF) fail("no zero sum");
  put16(p.data() + ip + 16, 0xFFFF);
}

// A segment of the flow at its sequence number, valid checksums; the payload
// bytes follow from the sequence numbers they stand at, as a retransmission
// carries the same bytes again.
Bytes segment(const Flow& f, std::size_t payload, std::uint8_t flags) {
  payload = std::min(payload, kLargest - f.headers());
  const std::size_t ip = f.ip();
  const std::size_t tcp = 20 + f.options;
  Bytes p(ip + tcp + payload);
  if (f.v6) {
    p[0] = 0x60;
    p[1] = 0x0A;
    put16(p.data() + 4, static_cast<std::uint16_t>(tcp + payload));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<std::uint8_t>(i == 0 ? 0xFD : i);
      p[24 + i] = static_cast<std::uint8_t>(i == 0 ? 0xFD : 0x40 + i + f.salt);
    }
  } else {
    p[0] = 0x45;
    put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    put16(p.data() + 4, f.id);
    put16(p.data() + 6, f.dont_fragment ? 0x4000 : 0);
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[8] = {10, 79, 0, 1, 10, 79, 0, 50};
    std::memcpy(p.data() + 12, addresses, 8);
    p[19] = static_cast<std::uint8_t>(p[19] + f.salt);
  }
  std::uint8_t* th = p.data() + ip;
  put16(th, 443);
  put16(th + 2, static_cast<std::uint16_t>(40000 + f.salt));
  put32(th + 4, f.seq);
  put32(th + 8, 0x5EED0000u + f.salt);
  th[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  th[13] = flags;
  put16(th + 14, 1024);
  for (std::size_t i = 0; i < f.options; ++i) th[20 + i] = static_cast<std::uint8_t>(i == 0 ? 1 : 0x30 + i);
  if (payload > 0) std::memcpy(p.data() + ip + tcp, payloadBytes((f.seq + f.salt * 37u) & 0xFF), payload);
  setChecksums(p, f);
  return p;
}

// A segment cut from a joined run against the one added: the same bytes,
// but that its checksums are computed afresh, so a zero written as 0xFFFF
// (the same in ones' complement, and as valid) comes back as 0x0000.
HARNESS_LOOP bool sameSegment(std::span<const std::uint8_t> cut, const Bytes& added) {
  if (cut.size() != added.size()) return false;
  if (std::memcmp(cut.data(), added.data(), cut.size()) == 0) return true;
  const std::size_t ip = (added[0] >> 4) == 4 ? 20 : 40;
  for (std::size_t at = 0; at < cut.size(); ++at) {
    if (cut[at] == added[at]) continue;
    const bool checksum = ((added[0] >> 4) == 4 && (at == 10 || at == 11)) || at == ip + 16 || at == ip + 17;
    const std::size_t field = at & ~std::size_t{1};
    if (!checksum || get16(cut.data() + field) != 0x0000 || get16(added.data() + field) != 0xFFFF) return false;
  }
  return true;
}

struct Coalescing {
  TunCoalescer coalescer;
  // What was added and has not gone out yet, oldest first.
  std::deque<Bytes> pending;
  TunSegmenter segmenter;
  Bytes joined;

  Bytes takeOldest() {
    EXPECT(!pending.empty(), "a write of a packet never added (duplicated?)");
    Bytes oldest = std::move(pending.front());
    pending.pop_front();
    return oldest;
  }

  static void sink(void* context, std::span<const TunCoalescer::Piece> pieces) {
    static_cast<Coalescing*>(context)->check(pieces);
  }

  void check(std::span<const TunCoalescer::Piece> pieces) {
    EXPECT(pieces.size() >= 2, "a write without a packet");
    EXPECT(pieces[0].size() == varnel::platform::kTunOffloadHeaderSize, "an offload header of the wrong size");
    const TunOffloadHeader header = varnel::platform::parseTunOffloadHeader(pieces[0]);
    if (header.gso_type == varnel::platform::kTunGsoNone) {
      // Not joined: it goes as it came, with nothing for the kernel to do.
      EXPECT(header.flags == 0 && header.hdr_len == 0 && header.gso_size == 0 && header.csum_start == 0 &&
                 header.csum_offset == 0,
             "a lone packet's header is not empty");
      EXPECT(pieces.size() == 2, "a lone packet in more than one piece");
      const Bytes oldest = takeOldest();
      EXPECT(std::equal(pieces[1].begin(), pieces[1].end(), oldest.begin(), oldest.end()),
             "a lone packet changed on its way out");
      return;
    }

    // A joined run: the first segment whole, then the payloads of the others.
    EXPECT(pieces.size() >= 3 && pieces.size() <= TunCoalescer::kMaxSegments + 1,
           "a joined write of too few or too many segments");
    joined.clear();
    for (const auto& piece : pieces.subspan(1)) joined.insert(joined.end(), piece.begin(), piece.end());
    EXPECT(!joined.empty() && joined.size() <= kLargest, "a joined write empty or larger than the kernel takes");
    const std::uint8_t* ip = joined.data();
    const unsigned version = ip[0] >> 4;
    const std::size_t ip_len = version == 4 ? 20 : 40;
    EXPECT((version == 4 && header.gso_type == varnel::platform::kTunGsoTcpV4) ||
               (version == 6 && header.gso_type == varnel::platform::kTunGsoTcpV6),
           "the offload type does not match the IP version");
    EXPECT(header.flags == varnel::platform::kTunNeedsChecksum && header.csum_start == ip_len &&
               header.csum_offset == 16,
           "a joined write's checksum is not left to the kernel at the TCP field");
    EXPECT(joined.size() >= ip_len + 20, "a joined write shorter than its headers");
    const std::size_t tcp_len = static_cast<std::size_t>(ip[ip_len + 12] >> 4) * 4;
    EXPECT(header.hdr_len == ip_len + tcp_len, "hdr_len is not the run's headers");
    EXPECT(header.gso_size > 0 && pieces[1].size() == header.hdr_len + header.gso_size,
           "the segment size is not the first segment's payload");
    for (std::size_t i = 2; i < pieces.size(); ++i) {
      EXPECT(!pieces[i].empty() && pieces[i].size() <= header.gso_size, "a joined payload of the wrong size");
      EXPECT(i + 1 == pieces.size() || pieces[i].size() == header.gso_size, "a short segment inside a run");
    }
    if (version == 4) {
      EXPECT(get16(ip + 2) == joined.size(), "IPv4 length does not cover the run");
      EXPECT(sumsToAllOnes(slowSum(ip, 20)), "IPv4 header checksum of the run is wrong");
    } else {
      EXPECT(get16(ip + 4) + 40u == joined.size(), "IPv6 payload length does not cover the run");
    }
    // The kernel sums the segment from csum_start on, this field included:
    // it must hold the pseudo-header's sum for the whole run.
    EXPECT(get16(ip + ip_len + 16) == pseudoSum(ip, joined.size() - ip_len),
           "a joined write's checksum field is not its pseudo-header's sum");

    // Cut as the kernel would for a packet it passes on: exactly what came in.
    EXPECT(segmenter.load(header, joined), "the segmenter refuses a joined write");
    std::size_t count = 0;
    while (!segmenter.empty()) {
      const std::span<const std::uint8_t> next = segmenter.next();
      const Bytes oldest = takeOldest();
      EXPECT(sameSegment(next, oldest), "a joined run does not cut back into the packets added");
      ++count;
    }
    EXPECT(count + 1 == pieces.size(), "a joined run cuts into another number of segments");
  }
};

void runCoalescer(std::uint8_t mode, Reader& in) {
  // One for the whole run, as an adapter session keeps its own: a flush
  // leaves nothing held from the last input.
  static Coalescing state;
  static const bool allocated = state.coalescer.allocate();
  if (!allocated) return;
  state.coalescer.setSink(&Coalescing::sink, &state);
  EXPECT(!state.coalescer.holding() && state.pending.empty(), "held over from the last input");

  Flow flows[4];
  const std::size_t flow_count = ((mode >> 1) & 3) + 1;
  for (std::size_t i = 0; i < flow_count; ++i) {
    Flow& f = flows[i];
    const std::uint8_t config = in.u8();
    f.v6 = config & 1;
    f.options = std::min<std::size_t>((config >> 1) & 0x0F, 10) * 4;
    f.dont_fragment = (config & 0x20) == 0;
    f.seq = in.u32();
    f.id = in.u16();
    // Mostly the sizes links have; now and then one near the largest packet.
    const std::uint16_t mss = in.u16();
    f.mss = mss < 0xF000 ? 1 + mss % 9000u : kLargest - f.headers() - (mss & 0xFFF);
    f.salt = static_cast<std::uint8_t>(i);
  }
  for (std::size_t i = flow_count; i < 4; ++i) flows[i] = flows[0];

  Bytes last;
  // Bounds the work one input makes, however many large segments it asks for.
  std::size_t budget = std::size_t{256} << 10;
  auto add = [&](Bytes packet, bool in_place) {
    if (packet.size() > kLargest) return;
    budget -= std::min(budget, packet.size());
    if (in_place) {
      std::uint8_t* room = state.coalescer.room(packet.size());
      EXPECT(room != nullptr, "no room for a packet that fits");
      // Taking room may write out what is held; the packet is not in yet.
      state.pending.push_back(packet);
      if (!packet.empty()) std::memcpy(room, packet.data(), packet.size());
      state.coalescer.commit(packet.size());
    } else {
      state.pending.push_back(packet);
      state.coalescer.add(packet);
    }
    last = std::move(packet);
  };

  while (!in.done() && budget > 0) {
    const std::uint8_t op = in.u8();
    Flow& f = flows[(op >> 3) & 3];
    const bool in_place = op & 0x20;
    const bool stays = op & 0x40;
    Bytes packet;
    std::size_t payload = 0;
    switch (op & 7) {
      case 0:
        state.coalescer.flush();
        EXPECT(state.pending.empty(), "a flush left packets unwritten");
        continue;
      case 1:
        payload = f.mss;
        packet = segment(f, payload, 0x10);
        break;
      case 2:
        payload = in.u16();
        packet = segment(f, payload, static_cast<std::uint8_t>(0x10 ^ in.u8()));
        break;
      case 3: {
        payload = f.mss;
        packet = segment(f, payload, 0x10);
        const std::uint8_t how = in.u8();
        const std::size_t changes = how % 8 + 1;
        for (std::size_t i = 0; i < changes; ++i) {
          const std::size_t at = in.u16() % packet.size();
          packet[at] ^= in.u8();
        }
        if (op & 0x80) {
          setChecksums(packet, f);
          if (how & 0x80) writeZeroAsAllOnes(packet, f);
        }
        break;
      }
      case 4: {
        const auto bytes = in.bytes(in.u16());
        add(Bytes(bytes.begin(), bytes.end()), in_place);
        break;
      }
      case 5: {
        // A room asked for and never committed: what is held must not
        // change, whatever is written there.
        const std::size_t size = in.u16();
        if (std::uint8_t* room = state.coalescer.room(size)) std::memset(room, 0xEE, size);
        break;
      }
      case 6:
        f.seq += in.u16();
        f.id = static_cast<std::uint16_t>(f.id + in.u8());
        break;
      case 7:
        if (!last.empty()) add(last, in_place);
        break;
    }
    if (!packet.empty()) {
      add(std::move(packet), in_place);
      if (!stays) {
        f.seq += static_cast<std::uint32_t>(std::min(payload, kLargest - f.headers()));
        ++f.id;
      }
    }
    EXPECT(state.pending.size() <= TunCoalescer::kMaxSegments, "more packets held than a run joins");
    EXPECT(state.coalescer.holding() == !state.pending.empty(), "holding() does not tell what is held");
  }
  state.coalescer.flush();
  EXPECT(state.pending.empty(), "packets lost at the final flush");
  EXPECT(!state.coalescer.holding(), "still holding after a flush");
}

// ------------------------------------------------------------ segmenter

// The header bytes a segment may differ in from the read it was cut from
// (tcp: where its TCP header starts); the sequence number and flags are
// checked on their own.
bool rewrittenByCut(bool v4, bool several, std::size_t tcp, std::size_t at) {
  if (v4 && (at == 2 || at == 3 || at == 10 || at == 11)) return true;  // length, checksum
  if (at == 4 || at == 5) return !v4 || several;  // IPv6 length; IPv4 identification counting up
  return (at >= tcp + 4 && at < tcp + 8) || at == tcp + 13 || at == tcp + 16 || at == tcp + 17;
}

// Every packet the segmenter hands out for the read, checked as it comes.
HARNESS_LOOP void checkCut(const TunOffloadHeader& header, const Bytes& original, TunSegmenter& segmenter) {
  const std::uint8_t gso = header.gso_type & 0x7F;
  if (gso == varnel::platform::kTunGsoNone) {
    // Handed out as it came, but for the checksum the kernel left to finish.
    const std::span<const std::uint8_t> got = segmenter.next();
    EXPECT(segmenter.empty() && got.size() == original.size(), "a read without offload is not one packet");
    const bool finish = header.flags & varnel::platform::kTunNeedsChecksum;
    const std::size_t field = static_cast<std::size_t>(header.csum_start) + header.csum_offset;
    for (std::size_t i = 0; i < original.size(); ++i) {
      EXPECT(got[i] == original[i] || (finish && (i == field || i == field + 1)),
             "a read without offload changed beyond its checksum");
    }
    if (finish && header.csum_offset % 2 == 0) {
      const std::uint32_t sum = slowSum(got.data() + header.csum_start, got.size() - header.csum_start,
                                        get16(original.data() + field));
      EXPECT(sumsToAllOnes(sum), "the finished checksum does not hold");
    }
    EXPECT(segmenter.next().empty(), "a packet after the last one");
    return;
  }

  const std::uint8_t* o = original.data();
  const bool v4 = (o[0] >> 4) == 4;
  const std::size_t ip = v4 ? static_cast<std::size_t>(o[0] & 0x0F) * 4 : 40;
  std::size_t at = ip;
  std::size_t destination = 24;
  EXPECT(v4 || ipv6Tcp(original, at, destination), "an IPv6 send taken whose chain does not lead to TCP");
  EXPECT(!(header.flags & varnel::platform::kTunNeedsChecksum) || (header.csum_start == at && header.csum_offset == 16),
         "a send taken whose checksum place is not its TCP header's");
  const std::size_t tcp = static_cast<std::size_t>(o[at + 12] >> 4) * 4;
  const std::size_t headers = at + tcp;
  const std::size_t payload = original.size() - headers;
  const std::size_t count = payload <= header.gso_size ? 1 : (payload + header.gso_size - 1) / header.gso_size;
  std::size_t offset = 0;
  std::size_t i = 0;
  for (; !segmenter.empty(); ++i) {
    const std::span<const std::uint8_t> s = segmenter.next();
    EXPECT(i < count, "more segments than the payload needs");
    std::size_t ip_seen = 0, at_seen = 0, tcp_seen = 0;
    EXPECT(wellFormedTcp(s, ip_seen, at_seen, tcp_seen), "a segment that is not a well-formed TCP packet");
    EXPECT(ip_seen == ip && at_seen == at && tcp_seen == tcp, "a segment with other headers than the read");
    EXPECT(s.size() <= headers + header.gso_size, "a segment larger than the segment size");
    const std::size_t length = s.size() - headers;
    EXPECT(offset + length <= payload &&
               std::equal(s.begin() + static_cast<std::ptrdiff_t>(headers), s.end(), o + headers + offset),
           "a segment's payload is not the read's next bytes");
    EXPECT(get32(s.data() + at + 4) == static_cast<std::uint32_t>(get32(o + at + 4) + offset),
           "a segment's sequence number is off");
    const bool first = i == 0;
    const bool last = i + 1 == count;
    std::uint8_t flags = o[at + 13];
    if (!last) flags &= static_cast<std::uint8_t>(~0x09);  // FIN, PSH
    if (!first) flags &= static_cast<std::uint8_t>(~0x80);  // CWR
    EXPECT(s[at + 13] == flags, "a segment's flags are off");
    if (v4 && count > 1) {
      EXPECT(get16(s.data() + 4) == static_cast<std::uint16_t>(get16(o + 4) + i),
             "a segment's identification does not count up");
    }
    // Everything else is the read's header.
    for (std::size_t k = 0; k < headers; ++k) {
      EXPECT(rewrittenByCut(v4, count > 1, at, k) || s[k] == o[k], "a segment's header differs from the read's");
    }
    offset += length;
  }
  EXPECT(i == count, "fewer segments than the payload needs");
  EXPECT(offset == payload, "the segments do not add up to the read's payload");
  EXPECT(segmenter.next().empty(), "a packet after the last one");
}

void runSegmenter(Reader& in) {
  static TunSegmenter segmenter;
  static Bytes packet, original;
  while (in.left() >= varnel::platform::kTunOffloadHeaderSize) {
    const TunOffloadHeader header =
        varnel::platform::parseTunOffloadHeader(in.bytes(varnel::platform::kTunOffloadHeaderSize));
    const auto bytes = in.bytes(in.u16());
    packet.assign(bytes.begin(), bytes.end());
    original = packet;
    if (!segmenter.load(header, packet)) {
      EXPECT(segmenter.empty() && segmenter.next().empty(), "a refused read hands out packets");
      continue;
    }
    checkCut(header, original, segmenter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Reader in{data + 1, size - 1};
  if (data[0] & 1) {
    runSegmenter(in);
  } else {
    runCoalescer(data[0], in);
  }
  return 0;
}

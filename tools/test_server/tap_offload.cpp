#include "tap_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace varnel::testserver {
namespace {

constexpr std::size_t kEthernet = 14;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
// Segments one super-frame may take (and so the parts of one write).
constexpr std::size_t kMaxMergedSegments = 64;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// Where the headers of an Ethernet frame carrying IPv4 or IPv6 (no
// extension headers) and TCP lie; `end` is where the IP packet ends.
struct TcpLayout {
  bool v6 = false;
  std::size_t ip_header = 0;
  std::size_t tcp = 0;
  std::size_t tcp_header = 0;
  std::size_t payload = 0;
  std::size_t end = 0;
};

std::optional<TcpLayout> tcpLayout(std::span<const std::uint8_t> f) {
  if (f.size() < kEthernet) return std::nullopt;
  TcpLayout l;
  const std::uint16_t type = get16(f.data() + 12);
  if (type == 0x0800) {
    if (f.size() < kEthernet + 20 || f[14] >> 4 != 4 || f[23] != 6) return std::nullopt;
    l.ip_header = static_cast<std::size_t>(f[14] & 0x0F) * 4;
    l.end = kEthernet + get16(f.data() + 16);
  } else if (type == 0x86DD) {
    if (f.size() < kEthernet + 40 || f[14] >> 4 != 6 || f[20] != 6) return std::nullopt;
    l.v6 = true;
    l.ip_header = 40;
    l.end = kEthernet + 40 + get16(f.data() + 18);
  } else {
    return std::nullopt;
  }
  l.tcp = kEthernet + l.ip_header;
  if (l.ip_header < 20 || l.end > f.size() || l.tcp + 20 > l.end) return std::nullopt;
  l.tcp_header = static_cast<std::size_t>(f[l.tcp + 12] >> 4) * 4;
  l.payload = l.tcp + l.tcp_header;
  if (l.tcp_header < 20 || l.payload > l.end) return std::nullopt;
  return l;
}

// The pseudo-header's sum for a TCP segment of `tcp_length` bytes.
std::uint64_t pseudoSum(std::span<const std::uint8_t> f, const TcpLayout& l, std::size_t tcp_length) {
  const std::uint64_t addresses = l.v6 ? onesSum(f.subspan(kEthernet + 8, 32)) : onesSum(f.subspan(kEthernet + 12, 8));
  return addresses + 6 + tcp_length;
}

bool tcpChecksumValid(std::span<const std::uint8_t> f, const TcpLayout& l) {
  const std::size_t length = l.end - l.tcp;
  return foldSum(pseudoSum(f, l, length) + onesSum(f.subspan(l.tcp, length))) == 0xFFFF;
}

bool ipv4HeaderValid(std::span<const std::uint8_t> f, const TcpLayout& l) {
  return l.v6 || foldSum(onesSum(f.subspan(kEthernet, l.ip_header))) == 0xFFFF;
}

void setIpv4Checksum(std::uint8_t* frame, std::size_t ip_header) {
  frame[kEthernet + 10] = frame[kEthernet + 11] = 0;
  put16(frame + kEthernet + 10, static_cast<std::uint16_t>(~foldSum(onesSum(std::span(frame + kEthernet, ip_header)))));
}

// Equal bytes [from, to) of two frames.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// `b` carries the same flow's headers as `a` but for what changes from one
// segment to the next.
bool sameFlowHeaders(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const TcpLayout& l) {
  if (!same(a, b, 0, kEthernet)) return false;
  if (l.v6) {
    if (!same(a, b, kEthernet, kEthernet + 4) || !same(a, b, kEthernet + 6, kEthernet + 40)) return false;
  } else {
    // Version to type of service; flags and offset, TTL, protocol; addresses and options.
    if (!same(a, b, kEthernet, kEthernet + 2) || !same(a, b, kEthernet + 6, kEthernet + 10) ||
        !same(a, b, kEthernet + 12, l.tcp)) {
      return false;
    }
  }
  // Ports; acknowledgement, data offset; window; urgent pointer and options.
  return same(a, b, l.tcp, l.tcp + 4) && same(a, b, l.tcp + 8, l.tcp + 13) && same(a, b, l.tcp + 14, l.tcp + 16) &&
         same(a, b, l.tcp + 18, l.payload);
}

}  // namespace

VnetHeader readVnetHeader(std::span<const std::uint8_t, kVnetHeaderSize> b) {
  auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  VnetHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  h.header_length = le16(2);
  h.gso_size = le16(4);
  h.checksum_start = le16(6);
  h.checksum_offset = le16(8);
  return h;
}

void writeVnetHeader(const VnetHeader& h, std::span<std::uint8_t, kVnetHeaderSize> b) {
  auto le16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  b[0] = h.flags;
  b[1] = h.gso_type;
  le16(2, h.header_length);
  le16(4, h.gso_size);
  le16(6, h.checksum_start);
  le16(8, h.checksum_offset);
}

std::uint64_t onesSum(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // Summed in the machine's order a word at a time, then turned into
  // network order: the ones' complement sum does not care which order the
  // bytes of every word are added in, as long as it is the same for all.
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t native = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    native += (v & 0xFFFFFFFFu) + (v >> 32);
  }
  for (; i + 2 <= n; i += 2) {
    std::uint16_t v;
    std::memcpy(&v, p + i, 2);
    native += v;
  }
  std::uint16_t folded = foldSum(native);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  std::uint64_t result = sum + folded;
  if (i < n) result += std::uint32_t{p[i]} << 8;  // an odd last byte is the high half of its word
  return result;
}

std::uint16_t foldSum(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool expandDeviceFrame(const VnetHeader& h, std::span<std::uint8_t> f, FrameList& out, std::size_t largest) {
  const std::uint8_t gso = h.gso_type & static_cast<std::uint8_t>(~kVnetGsoEcn);
  if (gso == kVnetGsoNone) {
    if (h.flags & kVnetNeedsChecksum) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      const std::size_t start = h.checksum_start, field = start + h.checksum_offset;
      if (field + 2 > f.size()) return false;
      const std::uint16_t checksum = static_cast<std::uint16_t>(~foldSum(onesSum(f.subspan(start))));
      put16(f.data() + field, checksum == 0 ? 0xFFFF : checksum);
    }
    out.append(f);
    return true;
  }
  if (gso != kVnetGsoTcp4 && gso != kVnetGsoTcp6) return false;
  const auto l = tcpLayout(f);
  if (!l || l->v6 != (gso == kVnetGsoTcp6) || h.gso_size == 0) return false;
  const std::size_t headers = l->payload;
  // A limit that leaves no room for payload behind the headers is no limit.
  const std::size_t mss = largest > headers ? std::min<std::size_t>(h.gso_size, largest - headers) : h.gso_size;
  const std::size_t payload = l->end - l->payload;
  const std::size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  const std::uint32_t sequence = get32(f.data() + l->tcp + 4);
  const std::uint16_t id = l->v6 ? 0 : get16(f.data() + kEthernet + 4);
  const std::uint8_t flags = f[l->tcp + 13];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * mss, length = std::min(mss, payload - offset);
    std::span<std::uint8_t> s = out.extend(headers + length);
    std::memcpy(s.data(), f.data(), headers);
    std::memcpy(s.data() + headers, f.data() + l->payload + offset, length);
    const std::size_t tcp_length = l->tcp_header + length;
    if (l->v6) {
      put16(s.data() + kEthernet + 4, static_cast<std::uint32_t>(tcp_length));
    } else {
      put16(s.data() + kEthernet + 2, static_cast<std::uint32_t>(l->ip_header + tcp_length));
      put16(s.data() + kEthernet + 4, static_cast<std::uint16_t>(id + i));
      setIpv4Checksum(s.data(), l->ip_header);
    }
    std::uint8_t* tcp = s.data() + l->tcp;
    put32(tcp + 4, static_cast<std::uint32_t>(sequence + offset));
    std::uint8_t segment_flags = flags;
    if (i + 1 < count) segment_flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) segment_flags &= static_cast<std::uint8_t>(~kTcpCwr);
    tcp[13] = segment_flags;
    tcp[16] = tcp[17] = 0;
    const std::uint64_t sum = pseudoSum(s, *l, tcp_length) + onesSum(s.subspan(l->tcp, tcp_length));
    put16(tcp + 16, static_cast<std::uint16_t>(~foldSum(sum)));
  }
  return true;
}

std::size_t mergeSegments(const FrameList& frames, std::size_t first, SuperFrameHead& head) {
  const FrameSpan a = frames[first];
  const auto l = tcpLayout(a);
  // Only whole, plain data segments start a super-frame.
  if (!l || l->end != a.size() || a[l->tcp + 13] != kTcpAck) return 1;
  if (!l->v6 && (get16(a.data() + kEthernet + 6) & 0x3FFF) != 0) return 1;  // a fragment
  const std::size_t headers = l->payload, mss = a.size() - headers;
  if (mss == 0 || !ipv4HeaderValid(a, *l) || !tcpChecksumValid(a, *l)) return 1;
  const std::size_t header_bytes = l->ip_header + l->tcp_header;
  std::size_t total = mss, count = 1;
  std::uint32_t next = get32(a.data() + l->tcp + 4) + static_cast<std::uint32_t>(mss);
  bool push = false;
  for (std::size_t j = first + 1; j < frames.size() && count < kMaxMergedSegments; ++j) {
    const FrameSpan b = frames[j];
    if (b.size() <= headers || b.size() - headers > mss) break;
    const std::size_t length = b.size() - headers;
    if (header_bytes + total + length > 0xFFFF) break;
    const auto lb = tcpLayout(b);
    if (!lb || lb->payload != headers || lb->end != b.size() || lb->v6 != l->v6) break;
    const std::uint8_t flags = b[l->tcp + 13];
    if ((flags != kTcpAck && flags != (kTcpAck | kTcpPsh)) || get32(b.data() + l->tcp + 4) != next) break;
    if (!sameFlowHeaders(a, b, *l) || !ipv4HeaderValid(b, *lb) || !tcpChecksumValid(b, *lb)) break;
    total += length;
    next += static_cast<std::uint32_t>(length);
    ++count;
    if (flags & kTcpPsh) {
      push = true;
      break;
    }
    if (length < mss) break;  // only the last segment may be short
  }
  if (count == 1) return 1;

  VnetHeader v;
  v.flags = kVnetNeedsChecksum;
  v.gso_type = l->v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
  v.header_length = static_cast<std::uint16_t>(headers);
  v.gso_size = static_cast<std::uint16_t>(mss);
  v.checksum_start = static_cast<std::uint16_t>(l->tcp);
  v.checksum_offset = 16;
  writeVnetHeader(v, std::span(head.bytes).first<kVnetHeaderSize>());
  std::uint8_t* f = head.bytes.data() + kVnetHeaderSize;
  std::memcpy(f, a.data(), headers);
  const std::size_t tcp_length = l->tcp_header + total;
  if (l->v6) {
    put16(f + kEthernet + 4, static_cast<std::uint32_t>(tcp_length));
  } else {
    put16(f + kEthernet + 2, static_cast<std::uint32_t>(l->ip_header + tcp_length));
    setIpv4Checksum(f, l->ip_header);
  }
  if (push) f[l->tcp + 13] |= kTcpPsh;
  // A checksum the kernel completes: the pseudo-header's sum for now.
  put16(f + l->tcp + 16, foldSum(pseudoSum(std::span<const std::uint8_t>(f, headers), *l, tcp_length)));
  head.size = kVnetHeaderSize + headers;
  head.segment_header = headers;
  return count;
}

}  // namespace varnel::testserver

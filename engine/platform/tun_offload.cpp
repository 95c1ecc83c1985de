#include "platform/tun_offload.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace varnel::platform {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kIpv6HopByHop = 0;
constexpr std::uint8_t kIpv6Routing = 43;
constexpr std::uint8_t kIpv6DestinationOptions = 60;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpChecksumAt = 16;

std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t getU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t getHost16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void putHost16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Where an IPv6 packet's destination address lies.
constexpr std::size_t kIpv6DestinationAt = 24;

// The pseudo-header's sum for a TCP segment of tcp_length bytes in the IP
// packet at ip; for IPv6 the destination it names is the address at
// destination (the header's own, or a routing header's final one).
std::uint32_t pseudoHeaderSum(const std::uint8_t* ip, std::size_t tcp_length,
                              std::size_t destination = kIpv6DestinationAt) {
  if ((ip[0] >> 4) == 4) {
    std::uint32_t sum = onesComplementSum(std::span(ip + 12, 8));
    return sum + kProtocolTcp + static_cast<std::uint32_t>(tcp_length);
  }
  std::uint32_t sum = onesComplementSum(std::span(ip + 8, 16));
  sum = onesComplementSum(std::span(ip + destination, 16), sum);
  return sum + kProtocolTcp + static_cast<std::uint32_t>(tcp_length >> 16) +
         static_cast<std::uint32_t>(tcp_length & 0xFFFF);
}

void setIpv4Checksum(std::uint8_t* ip, std::size_t header_length) {
  putU16(ip + 10, 0);
  putU16(ip + 10, static_cast<std::uint16_t>(~fold(onesComplementSum(std::span(ip, header_length)))));
}

// The IP header's length, for the packet's version; 0 when it is neither a
// well-formed IPv4 nor IPv6 header.
std::size_t ipHeaderLength(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return 0;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    const std::size_t length = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    return length >= kIpv4Header && length <= packet.size() ? length : 0;
  }
  if (version == 6) return packet.size() >= kIpv6Header ? kIpv6Header : 0;
  return 0;
}

// Where TCP starts in a packet and where the address its pseudo-header
// names as the destination lies; tcp is 0 when the packet does not carry
// TCP within its bytes.
struct TcpPlace {
  std::size_t tcp = 0;
  std::size_t destination = kIpv6DestinationAt;
};

// IPv4: TCP right behind the header and its options. IPv6: TCP behind the
// header and the extension headers the kernel's own segmentation steps over
// (hop-by-hop and destination options, one routing header), each length
// checked against the packet. With segments left, a routing header names
// the final destination, which the pseudo-header holds: the last address of
// types 0 and 2, the first of the segment list of type 4; of other types it
// cannot be known, and the packet is not taken as TCP.
TcpPlace findTcp(std::span<const std::uint8_t> packet) {
  TcpPlace place;
  const std::size_t ip = ipHeaderLength(packet);
  if (ip == 0) return place;
  if ((packet[0] >> 4) == 4) {
    if (packet[9] == kProtocolTcp) place.tcp = ip;
    return place;
  }
  std::size_t at = ip;
  std::uint8_t next = packet[6];
  bool routed = false;
  while (next != kProtocolTcp) {
    if (next != kIpv6HopByHop && next != kIpv6Routing && next != kIpv6DestinationOptions) return place;
    if (packet.size() - at < 8) return place;
    const std::size_t length = (static_cast<std::size_t>(packet[at + 1]) + 1) * 8;
    if (packet.size() - at < length) return place;
    if (next == kIpv6Routing) {
      if (routed) return place;
      routed = true;
      const std::uint8_t type = packet[at + 2];
      const std::uint8_t segments_left = packet[at + 3];
      if (segments_left != 0) {
        if ((type == 0 || type == 2) && length >= 8 + 16 && (length - 8) % 16 == 0) {
          place.destination = at + length - 16;
        } else if (type == 4 && length >= 8 + 16) {
          place.destination = at + 8;
        } else {
          return place;
        }
      }
    }
    next = packet[at];
    at += length;
  }
  place.tcp = at;
  return place;
}

void setIpLength(std::uint8_t* ip, std::size_t ip_header, std::size_t total) {
  if ((ip[0] >> 4) == 4) {
    putU16(ip + 2, static_cast<std::uint16_t>(total));
    setIpv4Checksum(ip, ip_header);
  } else {
    putU16(ip + 4, static_cast<std::uint16_t>(total - kIpv6Header));
  }
}

}  // namespace

std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  // Summed in the machine's byte order and swapped at the end: the ones'
  // complement sum commutes with swapping the bytes of every word. Eight
  // bytes at a time into four accumulators that cannot overflow for any
  // packet this module sees.
  std::uint64_t acc[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  const std::uint8_t* p = bytes.data();
  for (; i + 16 <= bytes.size(); i += 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    acc[0] += a & 0xFFFFFFFF;
    acc[1] += a >> 32;
    acc[2] += b & 0xFFFFFFFF;
    acc[3] += b >> 32;
  }
  std::uint64_t total = acc[0] + acc[1] + acc[2] + acc[3];
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, p + i, 4);
    total += word;
  }
  if (i + 2 <= bytes.size()) {
    total += getHost16(p + i);
    i += 2;
  }
  if (i < bytes.size()) {
    std::uint8_t last[2] = {p[i], 0};
    total += getHost16(last);
  }
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  std::uint8_t be[2];
  putHost16(be, static_cast<std::uint16_t>(total));
  return fold(sum + getU16(be));
}

TunOffloadHeader parseTunOffloadHeader(std::span<const std::uint8_t> bytes) {
  TunOffloadHeader header;
  if (bytes.size() < kTunOffloadHeaderSize) return header;
  header.flags = bytes[0];
  header.gso_type = bytes[1];
  header.hdr_len = getHost16(bytes.data() + 2);
  header.gso_size = getHost16(bytes.data() + 4);
  header.csum_start = getHost16(bytes.data() + 6);
  header.csum_offset = getHost16(bytes.data() + 8);
  return header;
}

void writeTunOffloadHeader(const TunOffloadHeader& header, std::uint8_t* out) {
  out[0] = header.flags;
  out[1] = header.gso_type;
  putHost16(out + 2, header.hdr_len);
  putHost16(out + 4, header.gso_size);
  putHost16(out + 6, header.csum_start);
  putHost16(out + 8, header.csum_offset);
}

// ------------------------------------------------------------ segmenter

bool TunSegmenter::load(const TunOffloadHeader& header, std::span<std::uint8_t> packet, std::size_t largest) {
  remaining_ = 0;
  index_ = 0;
  offset_ = 0;
  header_ = header;
  const std::uint8_t gso = header.gso_type & 0x7F;
  if (gso == kTunGsoNone) {
    if ((header.flags & kTunNeedsChecksum) != 0 &&
        (static_cast<std::size_t>(header.csum_start) + header.csum_offset + 2 > packet.size())) {
      return false;
    }
    packet_ = packet;
    if ((header.flags & kTunNeedsChecksum) != 0) {
      // The field holds the pseudo-header's sum; the rest is summed here.
      std::uint8_t* field = packet_.data() + header.csum_start + header.csum_offset;
      std::uint16_t sum = fold(onesComplementSum(packet_.subspan(header.csum_start)));
      // A checksum that comes out as zero is written as 0xFFFF, its other
      // form, as the kernel does: in UDP a zero means there is none, and an
      // IPv6 receiver drops such a datagram.
      const auto check = static_cast<std::uint16_t>(~sum);
      putU16(field, check == 0 ? 0xFFFF : check);
    }
    whole_ = true;
    remaining_ = 1;
    if (largest != 0 && packet_.size() > largest) cutToFit(largest);
    return true;
  }
  if (gso != kTunGsoTcpV4 && gso != kTunGsoTcpV6) return false;
  const std::size_t ip = ipHeaderLength(packet);
  if (ip == 0 || (packet[0] >> 4) != (gso == kTunGsoTcpV4 ? 4u : 6u)) return false;
  const TcpPlace place = findTcp(packet);
  const std::size_t at = place.tcp;
  if (at == 0 || packet.size() - at < 20) return false;
  // The kernel says where the TCP checksum lies; a header that puts it
  // elsewhere than the packet's own TCP header does not add up.
  if ((header.flags & kTunNeedsChecksum) != 0 && (header.csum_start != at || header.csum_offset != kTcpChecksumAt)) {
    return false;
  }
  const std::size_t tcp = static_cast<std::size_t>(packet[at + 12] >> 4) * 4;
  if (tcp < 20 || packet.size() - at < tcp || header.gso_size == 0) return false;
  packet_ = packet;
  tcp_at_ = at;
  destination_at_ = place.destination;
  headers_ = at + tcp;
  segment_size_ = header.gso_size;
  // A limit that leaves no room for payload behind the headers is no limit.
  if (largest > headers_) segment_size_ = std::min(segment_size_, largest - headers_);
  const std::size_t payload = packet_.size() - headers_;
  whole_ = payload <= segment_size_;
  if (whole_) {
    // One segment's worth: its checksum is all that is left to do.
    std::uint8_t* th = packet_.data() + at;
    putU16(th + kTcpChecksumAt, 0);
    std::uint32_t sum =
        onesComplementSum(packet_.subspan(at), pseudoHeaderSum(packet_.data(), tcp + payload, destination_at_));
    putU16(th + kTcpChecksumAt, static_cast<std::uint16_t>(~fold(sum)));
    setIpLength(packet_.data(), ip, packet_.size());
    remaining_ = 1;
    return true;
  }
  remaining_ = (payload + segment_size_ - 1) / segment_size_;
  segment_.resize(headers_ + segment_size_);
  return true;
}

void TunSegmenter::cutToFit(std::size_t largest) {
  // Only a plain data segment is cut: IPv4 without fragmentation whose
  // length is the packet's, IPv6 with TCP behind its header and the
  // extension headers a send may carry, no flag but ACK, PSH, FIN and the
  // congestion bits, and checksums that hold (a cut gives every piece fresh
  // ones, which must not vouch for bytes that were broken).
  const std::span<const std::uint8_t> p = packet_;
  const std::size_t ip = ipHeaderLength(p);
  if (ip == 0) return;
  if ((p[0] >> 4) == 4) {
    if (getU16(p.data() + 2) != p.size() || (getU16(p.data() + 6) & 0x3FFF) != 0) return;
    if (onesComplementSum(p.first(ip)) != 0xFFFF) return;
  } else if (getU16(p.data() + 4) + kIpv6Header != p.size()) {
    return;
  }
  const TcpPlace place = findTcp(p);
  const std::size_t at = place.tcp;
  if (at == 0 || p.size() - at < 20) return;
  const std::uint8_t* th = p.data() + at;
  const std::size_t tcp = static_cast<std::size_t>(th[12] >> 4) * 4;
  constexpr std::uint8_t kCuttable = kTcpAck | kTcpPsh | kTcpFin | kTcpCwr | 0x40;  // 0x40: ECE
  if (tcp < 20 || p.size() - at <= tcp || largest <= at + tcp || (th[13] & ~kCuttable) != 0) return;
  if (onesComplementSum(p.subspan(at), pseudoHeaderSum(p.data(), p.size() - at, place.destination)) != 0xFFFF) {
    return;
  }
  tcp_at_ = at;
  destination_at_ = place.destination;
  headers_ = at + tcp;
  segment_size_ = largest - headers_;
  whole_ = false;
  remaining_ = (p.size() - headers_ + segment_size_ - 1) / segment_size_;
  segment_.resize(headers_ + segment_size_);
}

std::span<const std::uint8_t> TunSegmenter::next() {
  if (remaining_ == 0) return {};
  --remaining_;
  if (whole_) return packet_;
  const std::size_t ip = ipHeaderLength(packet_);
  const std::size_t payload = packet_.size() - headers_;
  const std::size_t length = std::min<std::size_t>(segment_size_, payload - offset_);
  std::uint8_t* out = segment_.data();
  std::memcpy(out, packet_.data(), headers_);
  std::memcpy(out + headers_, packet_.data() + headers_ + offset_, length);
  const std::size_t total = headers_ + length;
  if ((out[0] >> 4) == 4) {
    // The segments of one send count their identification up, as the
    // kernel's own segmentation does.
    putU16(out + 4, static_cast<std::uint16_t>(getU16(packet_.data() + 4) + index_));
  }
  setIpLength(out, ip, total);
  std::uint8_t* th = out + tcp_at_;
  putU32(th + 4, getU32(packet_.data() + tcp_at_ + 4) + static_cast<std::uint32_t>(offset_));
  const bool first = index_ == 0;
  const bool last = remaining_ == 0;
  if (!last) th[13] = static_cast<std::uint8_t>(th[13] & ~(kTcpFin | kTcpPsh));
  if (!first) th[13] = static_cast<std::uint8_t>(th[13] & ~kTcpCwr);
  putU16(th + kTcpChecksumAt, 0);
  std::uint32_t sum =
      onesComplementSum(std::span(th, total - tcp_at_), pseudoHeaderSum(out, total - tcp_at_, destination_at_));
  putU16(th + kTcpChecksumAt, static_cast<std::uint16_t>(~fold(sum)));
  offset_ += length;
  ++index_;
  return std::span<const std::uint8_t>(out, total);
}

// ------------------------------------------------------------ coalescer

bool TunCoalescer::allocate() {
  // Room for the longest run with the headers of its segments and one more
  // packet of the largest size.
  try {
    arena_.assign(2 * kTunLargestOffloadPacket + 2, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {

struct TcpShape {
  std::size_t ip = 0;
  std::size_t tcp = 0;
  std::size_t payload = 0;
};

// The shape of a packet that may join a run: IPv4 without options or
// fragments, or IPv6 without extension headers, carrying TCP data with no
// flag but ACK and PSH. Nothing for any other packet.
bool tcpShape(std::span<const std::uint8_t> packet, TcpShape& shape) {
  if (packet.size() < kIpv4Header) return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if ((packet[0] & 0x0F) != 5 || packet[9] != kProtocolTcp) return false;
    if (getU16(packet.data() + 2) != packet.size()) return false;
    if ((getU16(packet.data() + 6) & 0x3FFF) != 0) return false;  // a fragment
    shape.ip = kIpv4Header;
  } else if (version == 6) {
    if (packet.size() < kIpv6Header || packet[6] != kProtocolTcp) return false;
    if (getU16(packet.data() + 4) + kIpv6Header != packet.size()) return false;
    shape.ip = kIpv6Header;
  } else {
    return false;
  }
  if (packet.size() < shape.ip + 20) return false;
  const std::uint8_t* th = packet.data() + shape.ip;
  shape.tcp = static_cast<std::size_t>(th[12] >> 4) * 4;
  if (shape.tcp < 20 || shape.ip + shape.tcp >= packet.size()) return false;
  if ((th[13] & ~(kTcpAck | kTcpPsh)) != 0 || (th[13] & kTcpAck) == 0) return false;
  // The kernel takes a joined run's checksum as already checked, so a
  // segment whose own checksums fail never joins: alone and untouched, it is
  // dropped as it would be without the offload.
  if (version == 4 && onesComplementSum(packet.first(kIpv4Header)) != 0xFFFF) return false;
  const std::size_t tcp_length = packet.size() - shape.ip;
  if (onesComplementSum(packet.subspan(shape.ip), pseudoHeaderSum(packet.data(), tcp_length)) != 0xFFFF) {
    return false;
  }
  shape.payload = packet.size() - shape.ip - shape.tcp;
  return true;
}

}  // namespace

bool TunCoalescer::joins(std::span<const std::uint8_t> packet, std::size_t ip_len, std::size_t tcp_len) const {
  if (closed_ || count_ >= kMaxSegments || ip_len != ip_len_ || tcp_len != tcp_len_) return false;
  const std::size_t payload = packet.size() - ip_len - tcp_len;
  if (payload > gso_size_ || run_bytes_ + payload > kTunLargestOffloadPacket) return false;
  const std::uint8_t* first = pieces_[0].data();
  const std::uint8_t* p = packet.data();
  if (ip_len == kIpv4Header) {
    // Everything but the length, identification and checksum is the same,
    // and the identification counts up.
    if (std::memcmp(first, p, 2) != 0 || std::memcmp(first + 6, p + 6, 4) != 0 ||
        std::memcmp(first + 12, p + 12, 8) != 0 || getU16(p + 4) != next_id_) {
      return false;
    }
  } else if (std::memcmp(first, p, 4) != 0 || std::memcmp(first + 6, p + 6, 34) != 0) {
    return false;
  }
  const std::uint8_t* a = first + ip_len;
  const std::uint8_t* b = p + ip_len;
  // Same ports, acknowledgement, window, header and options; the sequence
  // follows on.
  return std::memcmp(a, b, 4) == 0 && getU32(b + 4) == next_seq_ && std::memcmp(a + 8, b + 8, 5) == 0 &&
         (a[13] & kTcpPsh) == 0 && std::memcmp(a + 14, b + 14, 2) == 0 && std::memcmp(a + 18, b + 18, 2) == 0 &&
         std::memcmp(a + 20, b + 20, tcp_len - 20) == 0;
}

std::uint8_t* TunCoalescer::room(std::size_t size) {
  if (arena_.empty() || size > kTunLargestOffloadPacket) return nullptr;
  if (tail_ + size > arena_.size()) {
    // Nothing after a flush is referenced any more: start at the front.
    flush();
  }
  return arena_.data() + tail_;
}

void TunCoalescer::add(std::span<const std::uint8_t> packet) {
  std::uint8_t* at = room(packet.size());
  if (at == nullptr) return;
  if (!packet.empty()) std::memcpy(at, packet.data(), packet.size());
  commit(packet.size());
}

void TunCoalescer::commit(std::size_t size) {
  if (tail_ + size > arena_.size()) return;
  std::span<std::uint8_t> packet(arena_.data() + tail_, size);
  TcpShape shape;
  if (!tcpShape(packet, shape)) {
    writeRun();
    const std::uint8_t header[kTunOffloadHeaderSize] = {};
    const Piece pieces[2] = {Piece(header), packet};
    emit(pieces);
    if (count_ == 0) tail_ = 0;
    return;
  }
  const std::uint8_t* th = packet.data() + shape.ip;
  if (count_ > 0 && joins(packet, shape.ip, shape.tcp)) {
    pieces_[count_++] = packet.subspan(shape.ip + shape.tcp);
    run_bytes_ += shape.payload;
    next_seq_ += static_cast<std::uint32_t>(shape.payload);
    ++next_id_;
    if ((th[13] & kTcpPsh) != 0) {
      // The run ends pushed, as its last segment did.
      arena_[static_cast<std::size_t>(pieces_[0].data() - arena_.data()) + ip_len_ + 13] |= kTcpPsh;
    }
    closed_ = shape.payload < gso_size_ || (th[13] & kTcpPsh) != 0;
    tail_ += size;
    return;
  }
  writeRun();
  pieces_[0] = packet;
  count_ = 1;
  run_bytes_ = size;
  ip_len_ = shape.ip;
  tcp_len_ = shape.tcp;
  gso_size_ = shape.payload;
  next_seq_ = getU32(th + 4) + static_cast<std::uint32_t>(shape.payload);
  next_id_ = shape.ip == kIpv4Header ? static_cast<std::uint16_t>(getU16(packet.data() + 4) + 1) : 0;
  closed_ = (th[13] & kTcpPsh) != 0;
  tail_ += size;
}

void TunCoalescer::flush() {
  writeRun();
  tail_ = 0;
}

void TunCoalescer::writeRun() {
  if (count_ == 0) return;
  std::uint8_t header[kTunOffloadHeaderSize] = {};
  std::array<Piece, kMaxSegments + 1> pieces;
  if (count_ == 1) {
    // A lone segment goes as it came, its checksums untouched.
    pieces[0] = Piece(header);
    pieces[1] = pieces_[0];
    count_ = 0;
    emit(std::span(pieces).first(2));
    return;
  }
  std::uint8_t* ip = arena_.data() + (pieces_[0].data() - arena_.data());
  setIpLength(ip, ip_len_, run_bytes_);
  // For the kernel to finish: the pseudo-header's sum in the field, the
  // segment's bytes summed from csum_start on.
  std::uint8_t* th = ip + ip_len_;
  putU16(th + kTcpChecksumAt, fold(pseudoHeaderSum(ip, run_bytes_ - ip_len_)));
  TunOffloadHeader offload;
  offload.flags = kTunNeedsChecksum;
  offload.gso_type = ip_len_ == kIpv4Header ? kTunGsoTcpV4 : kTunGsoTcpV6;
  offload.hdr_len = static_cast<std::uint16_t>(ip_len_ + tcp_len_);
  offload.gso_size = static_cast<std::uint16_t>(gso_size_);
  offload.csum_start = static_cast<std::uint16_t>(ip_len_);
  offload.csum_offset = kTcpChecksumAt;
  writeTunOffloadHeader(offload, header);
  pieces[0] = Piece(header);
  for (std::size_t i = 0; i < count_; ++i) pieces[i + 1] = pieces_[i];
  const std::size_t n = count_ + 1;
  count_ = 0;
  emit(std::span(pieces).first(n));
}

void TunCoalescer::emit(std::span<const Piece> pieces) {
  if (sink_ != nullptr) sink_(context_, pieces);
}

}  // namespace varnel::platform

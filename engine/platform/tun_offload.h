// The TUN interface's segmentation offload, kept inside the TUN module: the
// kernel hands over a TCP send of up to 64 KiB as one read, and takes a run
// of one connection's segments as one write, so a bulk transfer costs one
// system call and one pass through the kernel's stack per 64 KiB instead of
// one per packet. The module cuts what it reads back into the packets the
// kernel would have put on the wire, and joins only what the kernel's own
// receive offload would have joined, so what leaves and enters the adapter
// packet by packet is the same as without the offload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnel::platform {

// The header in front of every packet on an offloading TUN descriptor, in
// host byte order (the kernel's virtio_net_hdr).
struct TunOffloadHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
inline constexpr std::size_t kTunOffloadHeaderSize = 10;
inline constexpr std::uint8_t kTunNeedsChecksum = 1;
inline constexpr std::uint8_t kTunGsoNone = 0;
inline constexpr std::uint8_t kTunGsoTcpV4 = 1;
inline constexpr std::uint8_t kTunGsoTcpV6 = 4;
// The largest packet one offloaded read or write carries.
inline constexpr std::size_t kTunLargestOffloadPacket = 65535;

TunOffloadHeader parseTunOffloadHeader(std::span<const std::uint8_t> bytes);
void writeTunOffloadHeader(const TunOffloadHeader& header, std::uint8_t* out);

// One packet read from the kernel, handed out as the packets it stands for.
class TunSegmenter {
 public:
  // Takes the packet behind its offload header; the packet's bytes stay the
  // caller's and must stay in place until empty(). False for a packet that
  // cannot be cut (a length or header that does not add up): it is dropped.
  // largest, when not 0, is the longest packet to hand out: a TCP send is
  // cut into segments that fit it, and so is a single TCP segment longer
  // than that whose checksum holds, as a path of that MTU would have had
  // the kernel cut them. Any other packet is handed out as it came.
  bool load(const TunOffloadHeader& header, std::span<std::uint8_t> packet, std::size_t largest = 0);
  // The next packet, valid until the next call; empty when none is left.
  std::span<const std::uint8_t> next();
  bool empty() const { return remaining_ == 0; }

 private:
  // A single segment longer than largest, loaded whole, is set up to be cut.
  void cutToFit(std::size_t largest);

  std::span<std::uint8_t> packet_;
  std::vector<std::uint8_t> segment_;
  TunOffloadHeader header_{};
  std::size_t headers_ = 0;  // IP (with any extension headers) and TCP header bytes
  std::size_t tcp_at_ = 0;   // where the TCP header starts
  std::size_t destination_at_ = 24;  // IPv6: where the address the pseudo-header names lies
  std::size_t segment_size_ = 0;  // payload bytes of every segment but the last
  std::size_t offset_ = 0;   // payload bytes handed out so far
  std::size_t index_ = 0;
  std::size_t remaining_ = 0;
  bool whole_ = false;  // handed out as it came, apart from its checksum
};

// Packets written to the kernel, one connection's consecutive TCP segments
// joined into one offloaded write. The packets are written in place in the
// coalescer's own buffer and go to the kernel from there, the joined ones as
// pieces of one write: nothing is copied on the way. Only segments whose
// checksums hold are joined: the kernel takes a joined write's checksum as
// already checked, and cutting it again gives every segment a fresh one.
class TunCoalescer {
 public:
  // The most segments one write joins.
  static constexpr std::size_t kMaxSegments = 64;
  using Piece = std::span<const std::uint8_t>;
  // Where a finished write goes: the offload header, then the packet's
  // pieces in order.
  using Sink = void (*)(void* context, std::span<const Piece> pieces);

  // Takes the buffer, filled at once so that traffic never makes the process
  // grow; false when it cannot be had. Until then there is no room.
  bool allocate();
  void setSink(Sink sink, void* context) {
    sink_ = sink;
    context_ = context;
  }
  // Room for the next packet of size bytes, valid until commit or the next
  // room; nullptr when no packet of that size fits at all. What is held may
  // go out first to make room.
  std::uint8_t* room(std::size_t size);
  // The packet written into the last room; what is held goes out first
  // when the packet cannot join it.
  void commit(std::size_t size);
  // room, a copy of packet, commit.
  void add(std::span<const std::uint8_t> packet);
  // Everything held goes out now.
  void flush();
  bool holding() const { return count_ > 0; }

 private:
  bool joins(std::span<const std::uint8_t> packet, std::size_t ip_len, std::size_t tcp_len) const;
  void writeRun();
  void emit(std::span<const Piece> pieces);

  Sink sink_ = nullptr;
  void* context_ = nullptr;
  std::vector<std::uint8_t> arena_;
  std::size_t tail_ = 0;  // first free byte of arena_
  // pieces_[0] is the first segment whole, the others the payloads after it.
  std::array<Piece, kMaxSegments> pieces_{};
  std::size_t count_ = 0;
  std::size_t run_bytes_ = 0;
  std::size_t ip_len_ = 0;
  std::size_t tcp_len_ = 0;
  std::size_t gso_size_ = 0;
  std::uint32_t next_seq_ = 0;
  std::uint16_t next_id_ = 0;
  bool closed_ = false;  // a short or pushed segment ended the run
};

// The Internet checksum's 16-bit ones' complement sum of bytes, folded,
// starting from sum.
std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);

}  // namespace varnel::platform

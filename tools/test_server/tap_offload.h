// TCP segmentation and its reverse for the TAP bridge. With a virtio-net
// header before each frame, the kernel hands the bridge a TCP stream's data
// as super-frames of up to 64 KiB (and leaves some checksums to it), and
// takes such super-frames from it: one read or write, and one pass through
// the kernel's network stack, for dozens of frames. The hub and the clients
// still see ordinary frames of the link's size, each with its checksums, the
// same frames the kernel would have cut itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame_queue.h"

namespace varnel::testserver {

inline constexpr std::size_t kVnetHeaderSize = 10;
inline constexpr std::uint8_t kVnetNeedsChecksum = 1;
inline constexpr std::uint8_t kVnetGsoNone = 0;
inline constexpr std::uint8_t kVnetGsoTcp4 = 1;
inline constexpr std::uint8_t kVnetGsoTcp6 = 4;
inline constexpr std::uint8_t kVnetGsoEcn = 0x80;

// The header before each frame, little-endian on the device.
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kVnetGsoNone;
  std::uint16_t header_length = 0;  // Ethernet, IP and TCP headers of a super-frame
  std::uint16_t gso_size = 0;       // payload bytes of each segment but the last
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
};

VnetHeader readVnetHeader(std::span<const std::uint8_t, kVnetHeaderSize> bytes);
void writeVnetHeader(const VnetHeader& header, std::span<std::uint8_t, kVnetHeaderSize> bytes);

// The ones' complement sum of `bytes` added to `sum`, not yet folded.
std::uint64_t onesSum(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
// Folds a sum to 16 bits.
std::uint16_t foldSum(std::uint64_t sum);

// Appends to `out` the frames one frame read from the device stands for:
// a TCP super-frame cut into segments of gso_size payload bytes, each with
// its IP and TCP checksums, or the frame itself with the checksum the
// kernel left open filled in. largest, when not 0, is the longest frame a
// super-frame is cut into: its segments then carry less than gso_size where
// gso_size would not fit. False (nothing appended) for a frame that is not
// what its header says.
bool expandDeviceFrame(const VnetHeader& header, std::span<std::uint8_t> frame, FrameList& out,
                       std::size_t largest = 0);

// A TCP super-frame for the device made of consecutive segments of one
// flow: the virtio-net header and the first segment's headers, rewritten
// for the whole; the segments' payloads follow it.
struct SuperFrameHead {
  std::array<std::uint8_t, kVnetHeaderSize + 14 + 60 + 60> bytes{};
  std::size_t size = 0;
  std::size_t segment_header = 0;  // each merged segment's payload starts here
};

// How many frames from `first` on merge into one super-frame: at least 1,
// and when more, `head` holds the super-frame's head. Segments merge while
// they continue the first one's flow and stream exactly (same headers but
// for the sequence number, the IP identification and the checksums, every
// payload but the last one's as long as the first's, nothing but ACK and a
// final PSH), have valid checksums, and the whole stays within 64 KiB.
std::size_t mergeSegments(const FrameList& frames, std::size_t first, SuperFrameHead& head);

}  // namespace varnel::testserver

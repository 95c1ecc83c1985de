#include "flow_hash.h"

#include "dataplane/ip_packet.h"

namespace varnel::testserver {

namespace {

constexpr std::size_t kEthernetHeader = 14;

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::uint64_t flowHash(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeader) return flowKeyHash(frame);
  std::size_t at = 12;
  std::uint16_t type = readU16(frame, at);
  if (type == 0x8100 && frame.size() >= kEthernetHeader + 4) {  // one VLAN tag
    at += 4;
    type = readU16(frame, at);
  }
  std::span<const std::uint8_t> ip = frame.subspan(at + 2);
  // The engine's flow key, which keeps its uploads in order the same way.
  if ((type == 0x0800 && !ip.empty() && ip[0] >> 4 == 4) || (type == 0x86DD && !ip.empty() && ip[0] >> 4 == 6)) {
    return ipFlowHash(ip);
  }
  return flowKeyHash(frame.first(kEthernetHeader));
}

}  // namespace varnel::testserver

#include "vnic/wintun_device.h"

#include <cstring>

namespace varnel {

// The host-side adapter comes with the virtual-network layer; until then no
// session is ever open, so every packet operation finds nothing.

Status WintunDevice::configure(std::uint32_t ip, std::uint32_t mask, std::uint32_t gw) {
  address = ip;
  netmask = mask;
  gateway = gw;
  return EngineError::ConfigureFailed;
}

std::optional<std::span<const std::uint8_t>> WintunDevice::receivePacket() { return std::nullopt; }

void WintunDevice::releasePacket(std::span<const std::uint8_t>) {}

std::optional<std::span<std::uint8_t>> WintunDevice::allocateSendPacket(std::size_t) { return std::nullopt; }

void WintunDevice::sendPacket(std::span<std::uint8_t>) {}

Status WintunDevice::writeIpPacket(std::span<const std::uint8_t> packet) {
  if (!session_open) return EngineError::DeviceNotOpen;
  auto room = allocateSendPacket(packet.size());
  if (!room) return EngineError::WriteFailed;
  std::memcpy(room->data(), packet.data(), packet.size());
  sendPacket(*room);
  sent_packets.fetch_add(1, std::memory_order_relaxed);
  sent_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
  return success();
}

}  // namespace varnel

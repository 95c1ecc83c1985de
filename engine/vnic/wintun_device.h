// WintunDevice: the open virtual adapter with its packet session. On this
// platform the adapter stands behind the engine's own platform layer; the
// record keeps the shape the data loop and the virtual host rely on.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "vnic/mac_address.h"

namespace varnel {

class WintunDevice {
 public:
  std::string adapter_name;
  std::uint64_t luid = 0;
  MacAddress own_mac{};
  bool session_open = false;
  // The IPv4 settings last given to configure (first dotted part most
  // significant).
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::uint32_t gateway = 0;

  std::atomic<std::uint64_t> received_packets{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> sent_packets{0};
  std::atomic<std::uint64_t> sent_bytes{0};

  // Keeps the values and sets the adapter's IPv4 address, netmask and
  // gateway on the host; ConfigureFailed when that fails.
  Status configure(std::uint32_t ip, std::uint32_t mask, std::uint32_t gw);

  // One waiting packet, or nothing; valid until releasePacket.
  std::optional<std::span<const std::uint8_t>> receivePacket();
  void releasePacket(std::span<const std::uint8_t> packet);
  // Room for one outgoing packet, or nothing when the send ring is full.
  std::optional<std::span<std::uint8_t>> allocateSendPacket(std::size_t length);
  void sendPacket(std::span<std::uint8_t> packet);

  // Allocate, copy, submit and count one IP packet. DeviceNotOpen without a
  // session, WriteFailed when the ring is full.
  Status writeIpPacket(std::span<const std::uint8_t> packet);
};

}  // namespace varnel

#include "vnic/virtual_nic.h"

namespace varnel {

// The virtual host's frame handling and frame builders come with the
// virtual-network layer. Until then inbound frames are dropped, nothing is
// learned, and every send reports that this build cannot do it.

void handleInboundFrame(VarnelClient&, std::span<const std::uint8_t>, AdapterWrapper&, VirtualNic&, SendTarget,
                        std::uint32_t, const MacAddress&, bool&) {}

void noteArpRequestForUs(VirtualNic&, std::uint32_t, std::span<const std::uint8_t>) {}

void learnGatewayMac(VirtualNic&, std::uint32_t, std::span<const std::uint8_t>) {}

Status sendGarp(BlockCodec&, const MacAddress&, std::uint32_t) { return EngineError::UnsupportedPlatform; }

Status sendGatewayArpRequest(BlockCodec&, const MacAddress&, std::uint32_t, std::uint32_t) {
  return EngineError::UnsupportedPlatform;
}

Status sendArpReply(BlockCodec&, const MacAddress&, std::uint32_t, const MacAddress&, std::uint32_t) {
  return EngineError::UnsupportedPlatform;
}

Status sendDhcpDiscover(BlockCodec&, const MacAddress&, std::uint32_t) { return EngineError::UnsupportedPlatform; }

Status sendDhcpInform(BlockCodec&, const MacAddress&, std::uint32_t, std::optional<std::string_view>) {
  return EngineError::UnsupportedPlatform;
}

Status sendDhcpRequest(BlockCodec&, const MacAddress&, std::uint32_t, std::uint32_t, std::uint32_t) {
  return EngineError::UnsupportedPlatform;
}

Status sendDhcpv6Solicit(BlockCodec&, const MacAddress&, VarnelClient&) { return EngineError::UnsupportedPlatform; }

std::optional<std::size_t> encapsulateIpPacket(std::span<const std::uint8_t>, const MacAddress&,
                                               const std::optional<MacAddress>&, RandomSource&,
                                               std::span<std::uint8_t>) {
  return std::nullopt;
}

}  // namespace varnel

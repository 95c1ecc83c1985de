// Internet checksums of the frames the virtual host builds.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace varnel {

// The one's-complement sum of the bytes folded to 16 bits, added to start.
std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t start = 0);
// The IPv4 header checksum of a header whose checksum field is zero.
std::uint16_t ipv4HeaderChecksum(std::span<const std::uint8_t> header);
// The UDP or ICMPv6 checksum over the IPv6 pseudo-header and the upper-layer
// message (whose checksum field is zero); 0 comes out as 0xFFFF for UDP.
std::uint16_t ipv6UpperLayerChecksum(const std::array<std::uint8_t, 16>& source,
                                     const std::array<std::uint8_t, 16>& destination, std::uint8_t next_header,
                                     std::span<const std::uint8_t> message);

}  // namespace varnel

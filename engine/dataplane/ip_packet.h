// What the data plane reads of an IP packet on its way through: where its
// transport header starts, and which flow it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varnel {

struct IpTransport {
  std::uint8_t protocol = 0;  // of the transport header (44 for an IPv6 fragment header)
  std::size_t offset = 0;     // where it starts
  std::size_t end = 0;        // where the packet ends, by its IP length
  bool ipv6 = false;
  bool fragment = false;  // an IPv4 fragment, or IPv6 behind a fragment header
};

// The transport header of an IPv4 packet, or of an IPv6 packet behind any
// hop-by-hop, routing and destination options (at most 8 of them), when
// the IP header and its length add up within the bytes given.
std::optional<IpTransport> findIpTransport(std::span<const std::uint8_t> packet);

// FNV-1a over the bytes, mixed at the end so that the low bits, which pick
// a bucket or a connection, depend on every byte.
std::uint64_t flowKeyHash(std::span<const std::uint8_t> bytes);

// The same for every packet of one flow: IPv4 and IPv6 packets by their
// addresses and protocol and, for TCP, UDP, UDP-Lite and SCTP, their ports
// (behind any IPv6 extension headers); fragments and every other protocol
// by the address pair alone, so that all fragments of a datagram stay
// together. Reads only within the packet.
std::uint64_t ipFlowHash(std::span<const std::uint8_t> packet);

}  // namespace varnel

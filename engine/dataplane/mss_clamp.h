// The TCP MSS option of connections that cross the tunnel, lowered so that
// every segment either end sends fits one datagram of the UDP fast path:
// a segment that does not fit is cut in two, each half a datagram that can
// be lost on its own, or goes through the TLS stream instead, where it
// overtakes or falls behind the datagrams of its flow. Each end announces
// in its SYN (or SYN-ACK) the segment it takes, so both are rewritten on
// their way through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel {

// Whether the IP packet is a TCP segment with SYN set (a SYN or SYN-ACK),
// the only ones clampTcpMss may change. Cheap: for every packet.
bool isTcpSyn(std::span<const std::uint8_t> packet);

// The largest MSS a segment in an IP packet of at most largest_packet bytes
// carries: the packet without its IPv4 (20 bytes) or IPv6 (40) header and
// the TCP header (20). 0 for a packet too small for either.
std::uint16_t mssForPacketSize(std::size_t largest_packet, bool ipv6);

// Lowers, in place, the MSS option of a TCP SYN or SYN-ACK in an IPv4
// packet (not a fragment) or an IPv6 packet (TCP behind any hop-by-hop,
// routing or destination options) to mssForPacketSize(largest_packet),
// when it announces more, and mends the TCP checksum for the change. A
// segment without the option, with a smaller one, or whose header or
// options do not add up, stays as it is. True when it changed the packet.
bool clampTcpMss(std::span<std::uint8_t> packet, std::size_t largest_packet);

}  // namespace varnel

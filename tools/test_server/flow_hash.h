// Which flow a frame belongs to, as one number. A session's frames to the
// client are spread over its connections by flow: each connection has its
// own thread and TCP stream, so two frames of one flow sent on different
// connections may reach the client in either order, and a TCP connection
// inside the tunnel takes that reordering for loss.
#pragma once

#include <cstdint>
#include <span>

namespace varnel::testserver {

// The same for every frame of one flow: IPv4 and IPv6 by addresses and
// protocol, plus the ports of TCP, UDP, UDP-Lite and SCTP (fragments of a
// datagram carry no ports, so the addresses alone key every fragment);
// other frames by their MAC addresses and EtherType. Reads only within
// the frame.
std::uint64_t flowHash(std::span<const std::uint8_t> frame);

}  // namespace varnel::testserver

// Which flow a frame belongs to, as one number. A session's frames to the
// client are spread over its connections by flow: each connection has its
// own thread and TCP stream, so two frames of one flow sent on different
// connections may reach the client in either order, and a TCP connection
// inside the tunnel takes that reordering for loss.
#pragma once

#include <cstdint>
#include <span>

namespace varnel::testserver {

// The same for every frame of one flow: IPv4 and IPv6 by the engine's flow
// key (ipFlowHash: addresses, and protocol and ports for TCP, UDP, UDP-Lite
// and SCTP; fragments by the addresses alone), behind at most one VLAN
// tag; other frames by their MAC addresses and EtherType. Reads only
// within the frame.
std::uint64_t flowHash(std::span<const std::uint8_t> frame);

}  // namespace varnel::testserver

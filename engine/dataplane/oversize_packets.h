// Packets the adapter hands over that are larger than one frame of the
// tunnel carries (an interface MTU set above 1500 gives such packets to
// every TCP connection, which then stalls, as no packet arrives): they are
// dropped, counted in the session's statistics (the client's
// oversize_drops) and said once per session, with the count again when
// the session ends.
#pragma once

#include <cstddef>

struct VarnelClient;

namespace varnel {

// One dropped packet of `size` bytes; the first of a session is logged as
// a warning naming `largest`, the size the tunnel carries.
void countOversizePacket(VarnelClient& client, std::size_t size, std::size_t largest);
// At the end of a session's data loop: how many were dropped, when any.
void logOversizePackets(const VarnelClient& client);

}  // namespace varnel

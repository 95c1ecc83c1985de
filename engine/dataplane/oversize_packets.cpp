/*
 * Counts packets dropped as oversize in the client's atomic oversize_drops; the first drop of a
 * session logs a warning, later ones are only counted, and the total is logged once at the end.
 */
#include "dataplane/oversize_packets.h"

#include "base/log.h"
#include "session/client.h"

namespace varnel {

void countOversizePacket(VarnelClient& client, std::size_t size, std::size_t largest) {
  // fetch_add returns the previous count, so only the call that raised it from 0 logs, even when
  // callers race.
  if (client.oversize_drops.fetch_add(1, std::memory_order_relaxed) != 0) return;
  logWarning(
      "Dropped a packet of %zu bytes from the tunnel interface: the tunnel carries packets of at most %zu bytes "
      "(is the interface's MTU set above it?); later ones are counted",
      size, largest);
}

void logOversizePackets(const VarnelClient& client) {
  const std::uint64_t dropped = client.oversize_drops.load(std::memory_order_relaxed);
  if (dropped == 0) return;
  logInfo("Packets dropped as larger than the tunnel carries: %llu", static_cast<unsigned long long>(dropped));
}

}  // namespace varnel

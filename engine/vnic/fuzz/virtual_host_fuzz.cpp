// Feeds arbitrary frames from the hub to the virtual host after its start:
// ARP requests and replies, DHCP offers and acknowledgements, DHCPv6 Replies,
// neighbour solicitations and anything else, with the host's timers run
// between them and none of them left due. The first byte holds switches;
// with bit 0 set, the transaction ids of the host's DHCP and DHCPv6
// exchanges are written into frames that look like their answers, so the
// fuzzer reaches past the id checks. Then records of: clock step (1 byte,
// in 50 ms), length (2 bytes, big-endian), frame.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "vnic/test_vnic_rig.h"

namespace {

void silence(int32_t, const char*) {}

void patchTransactionIds(varnel::VnicRig& rig, std::span<std::uint8_t> frame) {
  if (frame.size() >= 50 && frame[12] == 0x08 && frame[13] == 0x00) {
    varnel::writeU32(frame, 46, rig.nic.dhcp.xid);
  } else if (frame.size() >= 66 && frame[12] == 0x86 && frame[13] == 0xDD) {
    const std::uint32_t xid = rig.client.dhcpv6->v6_xid;
    frame[63] = static_cast<std::uint8_t>(xid >> 16);
    frame[64] = static_cast<std::uint8_t>(xid >> 8);
    frame[65] = static_cast<std::uint8_t>(xid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::uint8_t switches = data[0];
  varnel::VnicRig rig;
  varnel::setLogCallback(&silence);
  if (switches & 0x02) rig.client.config.ip_version = 4;
  rig.openAdapter();
  rig.nic.random = &rig.random;
  rig.start();

  std::size_t at = 1;
  varnel::Bytes frame;
  while (at + 3 <= size) {
    const std::uint8_t step = data[at];
    const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    if (length > size - at) break;
    frame.assign(data + at, data + at + length);
    at += length;

    rig.clock.advance(std::int64_t{step} * 50);
    const std::int64_t now = rig.clock.nowMs();
    if (switches & 0x01) patchTransactionIds(rig, frame);
    if (!rig.take(frame)) rig.inbound(frame);
    varnel::runDhcpTimers(rig.nic, rig.link, now);
    varnel::runDhcpv6Timers(rig.client, rig.nic, rig.link, now);
    varnel::runArpDuties(rig.nic, rig.link, now, varnel::garpPeriodMs(rig.client.config.garp_interval));
    rig.link.frames.clear();
    // Once the duties have run, none may still be due: the data loop would
    // never sleep.
    if (varnel::nextVirtualHostTimerMs(rig.client, rig.nic, now) <= now) std::abort();
  }
  return 0;
}

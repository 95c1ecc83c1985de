// Frame encapsulation: an adapter packet wrapped into the Ethernet frame the
// hub takes, towards a known gateway and (before the gateway answered)
// towards a fresh local address for every frame.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/random_source.h"
#include "vnic/virtual_nic.h"

namespace {

void BM_EncapsulateIpPacket(benchmark::State& state) {
  varnel::VirtualNic nic;
  nic.own_mac = {0x5E, 0x00, 0x53, 0x00, 0x00, 0x10};
  nic.random = &varnel::systemRandom();
  nic.gateway_mac_known = state.range(1) != 0;
  nic.gateway_mac = {0x5E, 0x00, 0x53, 0x00, 0x00, 0x01};
  std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0xAB);
  packet[0] = 0x45;
  std::vector<std::uint8_t> frame(packet.size() + 14);
  for (auto _ : state) {
    auto length = varnel::encapsulateIpPacket(nic, packet, frame);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncapsulateIpPacket)->ArgsProduct({{64, 1400}, {1, 0}})->ArgNames({"packet", "gateway_known"});

}  // namespace

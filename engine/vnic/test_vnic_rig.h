// Test helpers of the virtual host: a hub link that records the frames the
// host sends, deterministic random bytes, a client with an open in-memory
// adapter and recorded host commands, and builders of the hub's answers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/log_capture.h"
#include "platform/host_addresses.h"
#include "platform/memory_wintun.h"
#include "platform/recording_process_runner.h"
#include "platform/route_lookup.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/dhcp_client.h"
#include "vnic/dhcpv6_client.h"
#include "vnic/ip_checksum.h"
#include "vnic/virtual_nic.h"

namespace varnel {

using Bytes = std::vector<std::uint8_t>;

class RecordingLink final : public HubLink {
 public:
  std::vector<Bytes> frames;
  std::deque<EngineError> failures;  // the next sends fail with these
  int widening_ends = 0;
  Status sendFrame(std::span<const std::uint8_t> frame) override {
    frames.emplace_back(frame.begin(), frame.end());
    if (!failures.empty()) {
      EngineError error = failures.front();
      failures.pop_front();
      return error;
    }
    return success();
  }
  void endDhcpWidening() override { ++widening_ends; }
  std::vector<Bytes> take() { return std::exchange(frames, {}); }
};

// The host's route to every address, as a test sets it: by default the
// address is one of this host's.
class FixedRouteLookup final : public RouteLookup {
 public:
  Result<RouteChoice> answer = RouteChoice{RouteChoice::Kind::local, 0, 0, 32};
  // Answers for single addresses, before `answer`.
  std::vector<std::pair<std::uint32_t, Result<RouteChoice>>> answers_for;
  std::vector<std::uint32_t> asked;
  Result<RouteChoice> choiceFor(std::uint32_t address) override {
    asked.push_back(address);
    for (const auto& [for_address, choice] : answers_for) {
      if (for_address == address) return choice;
    }
    return answer;
  }
};

// The host's own addresses and route gateways, as a test sets them: none
// by default, so no lease meets one of them.
class FixedHostAddresses final : public HostAddressBook {
 public:
  Result<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress>{};
  Result<std::vector<RouteGateway>> gateways = std::vector<RouteGateway>{};
  int reads = 0;
  Result<std::vector<InterfaceAddress>> ipv4Addresses() override {
    ++reads;
    return addresses;
  }
  Result<std::vector<RouteGateway>> ipv4Gateways() override { return gateways; }
};

// Counts up from a seed, so every draw differs and tests can predict them.
class CountingRandom final : public RandomSource {
 public:
  std::uint8_t next = 0x10;
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next++;
  }
};

struct EventLog {
  std::vector<ClientEvent> events;
  static void sink(const ClientEvent& event, void* context) {
    static_cast<EventLog*>(context)->events.push_back(event);
  }
};

inline constexpr MacAddress kHubMac = {0x5E, 0x00, 0x53, 0x00, 0x00, 0x01};
inline constexpr MacAddress kOtherMac = {0x5E, 0x00, 0x53, 0x00, 0x00, 0x02};
inline constexpr std::uint32_t kServerIp = 0xC6336407;  // 198.51.100.7, the VPN server

struct VnicRig {
  LogCapture log;
  MemoryWintun memory;
  RecordingProcessRunner runner;
  FixedRouteLookup routes;
  FixedHostAddresses host;
  CountingRandom random;
  ManualClock clock{1700000000000};
  VarnelClient client;
  RecordingLink link;
  VirtualNic nic;
  EventLog events;

  VnicRig() {
    client.random = &random;
    client.clock = &clock;
    client.adapter->loader = &memory;
    client.adapter->runner = &runner;
    client.adapter->route_lookup = &routes;
    client.adapter->host_addresses = &host;
    client.config.server_address = "198.51.100.7";
    recordServerAddress(client, IpEndpoint{IpAddress::fromIpv4Value(kServerIp), 443});
    installEventSink(client, &EventLog::sink, &events);
    nic.pause_ms = [](std::uint32_t) {};
  }
  void openAdapter() {
    Status opened = client.adapter->open(client);
    if (!opened) throw std::runtime_error("adapter did not open");
    runner.clear();
  }
  // The start's DHCP and DHCPv6 times are 300 ms after the given time.
  void start() { startVirtualHost(client, *client.adapter, nic, link, clock.nowMs() - 300); }
  void inbound(const Bytes& frame) { handleInboundFrame(client, frame, *client.adapter, nic, link, clock.nowMs()); }
  bool take(const Bytes& frame) {
    return takeVirtualHostFrame(client, frame, *client.adapter, nic, link, clock.nowMs());
  }
};

// A BOOTP reply from the hub's server (port 67 to 68) with the given
// options (code, length, data..., without the end option).
inline Bytes dhcpReply(std::uint32_t xid, std::uint32_t yiaddr, const Bytes& options, std::uint8_t op = 2,
                       std::uint32_t cookie = 0x63825363) {
  Bytes frame(282, 0);
  std::copy(kBroadcastMac.begin(), kBroadcastMac.end(), frame.begin());
  std::copy(kHubMac.begin(), kHubMac.end(), frame.begin() + 6);
  writeU16(frame, 12, kEtherTypeIpv4);
  frame[14] = 0x45;
  frame[22] = 64;
  frame[23] = 17;
  writeU32(frame, 26, 0x0A000001);
  writeU32(frame, 30, 0xFFFFFFFF);
  writeU16(frame, 34, 67);
  writeU16(frame, 36, 68);
  frame[42] = op;
  frame[43] = 1;
  frame[44] = 6;
  writeU32(frame, 46, xid);
  writeU32(frame, 58, yiaddr);
  writeU32(frame, 278, cookie);
  frame.insert(frame.end(), options.begin(), options.end());
  frame.push_back(255);
  writeU16(frame, 16, static_cast<std::uint16_t>(frame.size() - 14));
  writeU16(frame, 38, static_cast<std::uint16_t>(frame.size() - 34));
  return frame;
}

inline Bytes u32Option(std::uint8_t code, std::uint32_t value) {
  return {code, 4, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The usual OFFER/ACK of 10.0.0.1 handing out yiaddr in 10.0.0.0/24.
inline Bytes leaseReply(std::uint8_t type, std::uint32_t xid, std::uint32_t yiaddr,
                        std::uint32_t server_id = 0x0A000001, std::uint32_t lease = 3600) {
  return dhcpReply(xid, yiaddr,
                   concat({Bytes{53, 1, type}, u32Option(1, 0xFFFFFF00), u32Option(3, 0x0A000001),
                           Bytes{6, 8, 10, 0, 0, 53, 10, 0, 0, 54}, u32Option(51, lease), u32Option(54, server_id)}));
}

inline Bytes arpFrame(std::uint16_t opcode, const MacAddress& sender_mac, std::uint32_t sender_ip,
                      const MacAddress& target_mac, std::uint32_t target_ip, const MacAddress& destination) {
  auto built = buildArpFrame(destination, sender_mac, opcode, sender_ip, target_mac, target_ip);
  return Bytes(built.begin(), built.end());
}

inline Bytes ipv4Frame(std::size_t payload_length, const MacAddress& destination) {
  Bytes frame(14 + payload_length, 0);
  for (std::size_t i = 0; i < 6; ++i) {
    frame[i] = destination[i];
    frame[6 + i] = kHubMac[i];
  }
  writeU16(frame, 12, kEtherTypeIpv4);
  if (payload_length > 0) frame[14] = 0x45;
  return frame;
}

}  // namespace varnel

#include "api/loop_host_bridge.h"

#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/wintun_device.h"

namespace varnel {
namespace {

SendTarget targetOf(const SendChooser& send) { return SendTarget{send.pool, send.fallback}; }

}  // namespace

void EngineLoopHost::start(const SendChooser&, std::int64_t) {
  nic_ = VirtualNic{};
  nic_.own_mac = client_.adapter->mac;
  dhcp_xid_ = client_.random->nextU32();
}

void EngineLoopHost::handleFrame(std::span<const std::uint8_t> frame, const SendChooser& send, std::int64_t) {
  handleInboundFrame(client_, frame, *client_.adapter, nic_, targetOf(send), dhcp_xid_, nic_.own_mac, configured_);
}

void EngineLoopHost::runArpDuties(const SendChooser&, std::int64_t) {}

void EngineLoopHost::runDhcpTimers(const SendChooser&, std::int64_t) {}

std::int64_t EngineLoopHost::nextTimerDueMs(std::int64_t now_ms) const { return now_ms + 250; }

std::optional<std::size_t> EngineLoopHost::encapsulate(std::span<const std::uint8_t> packet,
                                                       std::span<std::uint8_t> out) {
  std::optional<MacAddress> gateway;
  if (nic_.gateway_mac_known) gateway = nic_.gateway_mac;
  return encapsulateIpPacket(packet, nic_.own_mac, gateway, *client_.random, out);
}

bool EngineLoopHost::adapterUsable() const { return client_.adapter->real_adapter && client_.adapter->device; }

platform::SocketHandle EngineLoopHost::adapterDescriptor() const {
  return adapterUsable() ? client_.adapter->device->pollDescriptor() : platform::kInvalidSocket;
}

std::optional<std::span<const std::uint8_t>> EngineLoopHost::receivePacket() {
  if (!adapterUsable()) return std::nullopt;
  std::optional<std::size_t> length = client_.adapter->device->read(read_buffer_);
  if (!length) return std::nullopt;
  return std::span<const std::uint8_t>(read_buffer_.data(), *length);
}

Status EngineLoopHost::writePacket(std::span<const std::uint8_t> packet) {
  if (!adapterUsable()) return EngineError::DeviceNotOpen;
  return client_.adapter->device->write(packet);
}

}  // namespace varnel

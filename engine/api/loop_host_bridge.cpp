/*
 * EngineLoopHost passes the data loop's LoopHost calls either to the client's adapter wrapper or
 * to the VirtualNic functions that run the virtual host. Every call that may send takes a
 * SendChooser, and linkFor points the one Link at it first, so the virtual host's frames leave
 * through sendBlocks on the codec the chooser picks. Adapter calls check adapterUsable first and
 * fall back to nullopt, kInvalidSocket or DeviceNotOpen. A failed adapter or a failed supervision
 * stores kReasonAdapterFailed in the client's disconnect_reason.
 */
#include "api/loop_host_bridge.h"

#include <algorithm>

#include "dataplane/block_codec.h"
#include "dataplane/connection_manager.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/dhcp_client.h"
#include "vnic/dhcpv6_client.h"
#include "vnic/wintun_device.h"

namespace varnel {

// Until a linkFor call has set send_, there is no chooser, so this returns NotConnected. After
// that, the chooser picks the codec and the frame goes out as a single block message.
Status EngineLoopHost::Link::sendFrame(std::span<const std::uint8_t> frame) {
  if (send_ == nullptr) return EngineError::NotConnected;
  return sendBlocks(send_->pick(), frame);
}

// Does nothing unless the pool is live and its primary was widened. It puts the primary back to
// its assigned direction and clears the flag even when no primary connection is found.
void EngineLoopHost::Link::endDhcpWidening() {
  ConnectionManager& pool = *client_.connection_manager;
  if (!pool.live || !pool.primary_widened) return;
  if (Connection* primary = primaryConnection(pool)) primary->direction = primary->assigned_direction;
  pool.primary_widened = false;
}

// The nic gets the client's random source and sleepMs as its pause before the virtual host starts.
// In the test, start alone sends an ARP probe, a DISCOVER and a Solicit.
void EngineLoopHost::start(const SendChooser& send, std::int64_t now_ms) {
  nic_.random = client_.random;
  nic_.pause_ms = &sleepMs;
  startVirtualHost(client_, *client_.adapter, nic_, linkFor(send), now_ms);
}

void EngineLoopHost::handleFrame(std::span<const std::uint8_t> frame, const SendChooser& send, std::int64_t now_ms) {
  handleInboundFrame(client_, frame, *client_.adapter, nic_, linkFor(send), now_ms);
}

// Bytes and packets are counted only for frames the virtual host takes. A frame it refuses is left
// to the loop and is not counted here.
bool EngineLoopHost::takeFrame(std::span<const std::uint8_t> frame, const SendChooser& send, std::int64_t now_ms) {
  if (!takeVirtualHostFrame(client_, frame, *client_.adapter, nic_, linkFor(send), now_ms)) return false;
  client_.bytes_received.fetch_add(frame.size(), std::memory_order_relaxed);
  client_.packets_received.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The gratuitous ARP period comes from the configured garp_interval through garpPeriodMs.
void EngineLoopHost::runArpDuties(const SendChooser& send, std::int64_t now_ms) {
  varnel::runArpDuties(nic_, linkFor(send), now_ms, garpPeriodMs(client_.config.garp_interval));
}

// The DHCPv4 and DHCPv6 timers run on the same link and the same loop time.
void EngineLoopHost::runDhcpTimers(const SendChooser& send, std::int64_t now_ms) {
  HubLink& link = linkFor(send);
  varnel::runDhcpTimers(nic_, link, now_ms);
  runDhcpv6Timers(client_, nic_, link, now_ms);
}

// The loop should wake for whichever comes first: the virtual host's next timer or the adapter
// supervisor's next check.
std::int64_t EngineLoopHost::nextTimerDueMs(std::int64_t now_ms) const {
  return std::min(nextVirtualHostTimerMs(client_, nic_, now_ms), client_.adapter->supervisor.nextDueMs());
}

std::optional<std::size_t> EngineLoopHost::encapsulate(std::span<const std::uint8_t> packet,
                                                       std::span<std::uint8_t> out) {
  return encapsulateIpPacket(nic_, packet, out);
}

// This reports only the wrapper's live flag, which needs no device; adapterUsable also requires a
// real adapter and an open device.
bool EngineLoopHost::hasAdapterWrapper() const { return client_.adapter->live; }

bool EngineLoopHost::adapterUsable() const { return client_.adapter->real_adapter && client_.adapter->device; }

// A negative poll descriptor from the device is reported as kInvalidSocket.
platform::SocketHandle EngineLoopHost::adapterDescriptor() const {
  if (!adapterUsable()) return platform::kInvalidSocket;
  int descriptor = client_.adapter->device->pollDescriptor();
  return descriptor < 0 ? platform::kInvalidSocket : descriptor;
}

// The span points into read_buffer_ and stays valid only until the next receivePacket overwrites
// it.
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

void EngineLoopHost::flushPackets() {
  if (adapterUsable()) client_.adapter->device->flush();
}

void EngineLoopHost::limitSegments(std::size_t largest_packet) {
  if (adapterUsable()) client_.adapter->device->limitSegments(largest_packet);
}

void EngineLoopHost::adapterFailed() {
  client_.adapter->supervisor.adapterFailed();
  client_.disconnect_reason.store(kReasonAdapterFailed);
}

platform::SocketHandle EngineLoopHost::hostWatchDescriptor() const {
  int descriptor = client_.adapter->supervisor.descriptor();
  return descriptor < 0 ? platform::kInvalidSocket : descriptor;
}

// The supervisor's status is returned unchanged, and a failure also records the adapter as the
// disconnect reason.
Status EngineLoopHost::superviseHost(bool watch_readable, std::int64_t now_ms) {
  Status kept = client_.adapter->supervisor.supervise(*client_.adapter, watch_readable, now_ms);
  if (!kept) client_.disconnect_reason.store(kReasonAdapterFailed);
  return kept;
}

}  // namespace varnel

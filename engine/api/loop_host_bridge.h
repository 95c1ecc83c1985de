// The engine's own LoopHost: the data loop's view of the client's adapter
// and of the virtual host (engine/vnic) that plays the engine's part on the
// virtual hub.
#pragma once

#include <array>
#include <cstdint>

#include "dataplane/loop_host.h"
#include "vnic/virtual_nic.h"

// Declared in the global namespace, outside varnel, to match the client type used in the varnel
// sources.
struct VarnelClient;

namespace varnel {

// Holds a reference to the client, so the client must outlive the host. The host owns the virtual
// host's state and the buffer that adapter reads land in.
class EngineLoopHost final : public LoopHost {
 public:
  explicit EngineLoopHost(VarnelClient& client) : client_(client), link_(client) {}

  void start(const SendChooser& send, std::int64_t now_ms) override;
  void handleFrame(std::span<const std::uint8_t> frame, const SendChooser& send, std::int64_t now_ms) override;
  bool takeFrame(std::span<const std::uint8_t> frame, const SendChooser& send, std::int64_t now_ms) override;
  // The tests show this becoming true after a DHCP ACK, or already at start when a static address
  // is configured.
  bool configured() const override { return nic_.configured; }
  void runArpDuties(const SendChooser& send, std::int64_t now_ms) override;
  void runDhcpTimers(const SendChooser& send, std::int64_t now_ms) override;
  std::int64_t nextTimerDueMs(std::int64_t now_ms) const override;
  std::optional<std::size_t> encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) override;

  bool hasAdapterWrapper() const override;
  bool adapterUsable() const override;
  platform::SocketHandle adapterDescriptor() const override;
  std::optional<std::span<const std::uint8_t>> receivePacket() override;
  // Nothing to release: receivePacket hands out a view of read_buffer_, which the next read
  // reuses.
  void releasePacket(std::span<const std::uint8_t>) override {}
  Status writePacket(std::span<const std::uint8_t> packet) override;
  void flushPackets() override;
  void limitSegments(std::size_t largest_packet) override;
  void adapterFailed() override;
  platform::SocketHandle hostWatchDescriptor() const override;
  Status superviseHost(bool watch_readable, std::int64_t now_ms) override;

 private:
  // The virtual host's frames go out through the loop's send choice.
  class Link final : public HubLink {
   public:
    explicit Link(VarnelClient& client) : client_(client) {}
    // Stores only a pointer, so the chooser must stay alive while the Link may send. Each linkFor
    // call points it at the caller's chooser again.
    void use(const SendChooser& send) { send_ = &send; }
    Status sendFrame(std::span<const std::uint8_t> frame) override;
    void endDhcpWidening() override;

   private:
    VarnelClient& client_;
    const SendChooser* send_ = nullptr;
  };

  // One Link serves every call; repointing it here keeps the virtual host sending through the
  // chooser of the current loop call.
  HubLink& linkFor(const SendChooser& send) {
    link_.use(send);
    return link_;
  }

  VarnelClient& client_;
  Link link_;
  VirtualNic nic_;
  // Each adapter read is bounded by these 2048 bytes.
  std::array<std::uint8_t, 2048> read_buffer_{};
};

}  // namespace varnel

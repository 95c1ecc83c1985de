// LoopHost: the data loop's view of what sits on the other side of the
// tunnel on this machine, the virtual adapter and the Ethernet host that
// the engine plays on the virtual hub (ARP, DHCP, DHCPv6). The data loop
// moves frames and keeps time; the host decides what the frames mean. The
// engine's own host is built above this layer; tests give their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "platform/socket_posix.h"

namespace varnel {

struct BlockCodec;
struct ConnectionManager;

// Where the host's own frames go: the codec pickSendConnection chooses for
// the pool when one is live, else the single connection's.
struct SendChooser {
  ConnectionManager* pool = nullptr;
  BlockCodec* fallback = nullptr;
  BlockCodec& pick() const;
};

class LoopHost {
 public:
  virtual ~LoopHost() = default;

  // ---- The Ethernet host. All times are the loop's monotonic milliseconds.
  // Before the first pass: the first announcement, DHCP and DHCPv6 start.
  virtual void start(const SendChooser& send, std::int64_t now_ms) = 0;
  // One frame from the tunnel that the loop does not hand to the adapter
  // itself (every frame before configured(), afterwards all but IP).
  virtual void handleFrame(std::span<const std::uint8_t> frame, const SendChooser& send, std::int64_t now_ms) = 0;
  // While configured(), each IP frame is offered here before the loop hands
  // it to the adapter; true when the host took it (an answer to its own
  // DHCP renewal, a DHCPv6 Reply, a neighbour solicitation for it).
  virtual bool takeFrame(std::span<const std::uint8_t>, const SendChooser&, std::int64_t) { return false; }
  // The host has its address: IP frames go straight to the adapter and the
  // adapter's packets to the tunnel.
  virtual bool configured() const = 0;
  // Once per pass after the frame paths: the ARP duties, and (after the
  // loop's keep-alive) the DHCP and DHCPv6 repetitions.
  virtual void runArpDuties(const SendChooser& send, std::int64_t now_ms) = 0;
  virtual void runDhcpTimers(const SendChooser& send, std::int64_t now_ms) = 0;
  // The next time the host wants a pass even if nothing arrives: in the
  // past when a duty is due, INT64_MAX when none waits. The loop sleeps
  // until then, so each duty's time must move on once it has run.
  virtual std::int64_t nextTimerDueMs(std::int64_t now_ms) const = 0;
  // The Ethernet frame for one adapter packet, written into out; its length,
  // or nothing for a packet that is neither IPv4 nor IPv6.
  virtual std::optional<std::size_t> encapsulate(std::span<const std::uint8_t> packet,
                                                 std::span<std::uint8_t> out) = 0;

  // ---- The adapter.
  // The session has its adapter wrapper (the connect opened it); without
  // one the loop does not run.
  virtual bool hasAdapterWrapper() const = 0;
  // There is an adapter to read and write (a real adapter with a device).
  virtual bool adapterUsable() const = 0;
  // A descriptor that polls readable while packets wait; kInvalidSocket when
  // the adapter has none (then the loop looks every millisecond).
  virtual platform::SocketHandle adapterDescriptor() const = 0;
  // One waiting packet, valid until releasePacket; nothing when none waits.
  virtual std::optional<std::span<const std::uint8_t>> receivePacket() = 0;
  virtual void releasePacket(std::span<const std::uint8_t> packet) = 0;
  // Hands one IP packet to the adapter: DeviceNotOpen without a session,
  // WriteFailed when its ring has no room.
  virtual Status writePacket(std::span<const std::uint8_t> packet) = 0;
  // What the adapter holds back of the packets written so far goes out now;
  // the loop calls it before it reads the adapter and before it waits.
  virtual void flushPackets() {}
  // TCP packets the adapter hands out from now on are at most largest_packet
  // bytes where it can cut them into segments (0: as they come).
  virtual void limitSegments(std::size_t) {}
  // The adapter's descriptor reported an error: the adapter is gone for the
  // session, which ends. Says why (one error line) and records the reason.
  virtual void adapterFailed() {}

  // ---- What the session set up on the host.
  // A descriptor that polls readable when the host's network changed
  // (kInvalidSocket: none).
  virtual platform::SocketHandle hostWatchDescriptor() const { return platform::kInvalidSocket; }
  // Once per pass, after the host's timers; watch_readable: that descriptor
  // polled readable. An error ends the session, whose reason the host has
  // logged and recorded. Its due times count among nextTimerDueMs.
  virtual Status superviseHost(bool, std::int64_t) { return success(); }
};

}  // namespace varnel

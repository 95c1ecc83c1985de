/*
 * Runs the UDP path that carries tunnel frames beside the TLS connection, in one of the states
 * idle, probing, established or failed. Incoming datagrams and the timers the loop schedules with
 * nextUdpAccelTimerMs and fires with runUdpAccelTimers move it between states. Any control
 * datagram from the server brings probing or failed up; a probe timeout or silence moves it to
 * failed, where probes repeat with a doubling wait. Frames go out sealed with a fresh counter
 * each, singly or in batches, and come in opened and checked against the highest counter seen.
 */
#include "dataplane/udp_accel.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "dataplane/udp_seal_helper.h"

namespace varnel {
namespace {

constexpr std::int64_t kProbeTimeoutMs = 30000;
constexpr std::int64_t kProbeIntervalMs = 3000;
constexpr std::int64_t kPathDeadMs = 15000;
constexpr std::int64_t kKeepAliveIntervalMs = 5000;
constexpr std::int64_t kWarningPeriodMs = 5000;

// Builds a fixed-size control packet of the given type, its filler drawn from `random`, and sends
// it once to the server address; a failed send comes back as its error.
Status sendControl(UdpAccel& accel, UdpAccelPacketType type, RandomSource& random) {
  std::array<std::uint8_t, kUdpControlPacketSize> packet;
  buildControlPacket(packet, type, random);
  Result<std::size_t> sent = platform::sendTo(accel.socket.get(), packet, accel.server_addr);
  if (!sent) return sent.error();
  return success();
}

// Sending needs both a known server address and an open socket; timers and sends skip quietly
// otherwise.
bool canSend(const UdpAccel& accel) { return accel.server_addr_set && accel.socket_open; }

// The session goes on over TLS; the path is probed again from now on.
void failPath(UdpAccel& accel, std::int64_t now_ms) {
  accel.state = UdpAccelState::failed;
  // Each failure restarts the reprobe wait at its first value, however long it had grown.
  accel.reprobe_wait_ms = kUdpFirstReprobeMs;
  accel.next_reprobe_ms = now_ms + accel.reprobe_wait_ms;
}

// Hands out bytes drawn ahead in one piece: a batch's IVs cost one draw
// from the system instead of one per datagram.
class DrawnAhead final : public RandomSource {
 public:
  DrawnAhead(std::span<const std::uint8_t> bytes, RandomSource& fallback) : bytes_(bytes), fallback_(fallback) {}
  void fill(std::span<std::uint8_t> out) override {
    // A request larger than what is left is served whole from the fallback, not split; used_ never
    // passes the span's size, so the subtraction cannot wrap.
    if (out.size() > bytes_.size() - used_) {
      fallback_.fill(out);
      return;
    }
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    used_ += out.size();
  }

 private:
  std::span<const std::uint8_t> bytes_;
  RandomSource& fallback_;
  std::size_t used_ = 0;
};

}  // namespace

bool udpWarningDue(std::int64_t& last_ms, std::int64_t now_ms) {
  // Zero in last_ms means no warning yet, so a now of 0 is stored as 1. A warning at 1000 mutes
  // others until 6000: 4000 returns false, 6000 returns true.
  if (last_ms != 0 && now_ms - last_ms < kWarningPeriodMs) return false;
  last_ms = now_ms == 0 ? 1 : now_ms;
  return true;
}

std::int64_t nextUdpAccelTimerMs(const UdpAccel& accel) {
  if (accel.state == UdpAccelState::probing) {
    // The timeout is tested with a strict greater-than, hence the extra ms: started at 0 with the
    // last probe at 9000 gives min(12000, 30001) = 12000.
    return std::min(accel.last_probe_ms + kProbeIntervalMs, accel.probe_started_ms + kProbeTimeoutMs + 1);
  }
  if (accel.state == UdpAccelState::established) {
    return std::min(accel.last_keepalive_ms + kKeepAliveIntervalMs, accel.last_rx_ms + kPathDeadMs + 1);
  }
  if (accel.state == UdpAccelState::failed && canSend(accel)) return accel.next_reprobe_ms;
  return INT64_MAX;
}

void runUdpAccelTimers(UdpAccel& accel, std::int64_t now_ms, RandomSource& random) {
  switch (accel.state) {
    case UdpAccelState::probing:
      if (now_ms - accel.probe_started_ms > kProbeTimeoutMs) {
        logScopedf(LogLevel::warning, LogScope::udp_accel, "NAT-T probing timed out after %lldms",
                   static_cast<long long>(kProbeTimeoutMs));
        failPath(accel, now_ms);
      } else if (now_ms - accel.last_probe_ms >= kProbeIntervalMs) {
        if (canSend(accel)) {
          Status sent = sendControl(accel, UdpAccelPacketType::nat_t_probe, random);
          if (!sent) {
            logScopedf(LogLevel::warning, LogScope::udp_accel, "Failed to send NAT-T probe: %s",
                       errorLabel(sent.error()));
          }
        }
        // The probe time moves on even when nothing could be sent, so an unusable socket is
        // retried once per interval.
        accel.last_probe_ms = now_ms;
      }
      break;
    case UdpAccelState::established:
      if (now_ms - accel.last_rx_ms > kPathDeadMs) {
        logScopedf(LogLevel::warning, LogScope::udp_accel, "UDP path dead (no recv for %lldms), failing",
                   static_cast<long long>(kPathDeadMs));
        failPath(accel, now_ms);
      } else if (now_ms - accel.last_keepalive_ms >= kKeepAliveIntervalMs) {
        if (canSend(accel)) (void)sendControl(accel, UdpAccelPacketType::keep_alive, random);
        accel.last_keepalive_ms = now_ms;
      }
      break;
    case UdpAccelState::failed:
      // A path that went quiet (a network that dropped it, a NAT binding
      // that expired) often comes back: each probe asks again, and an
      // answer takes it up.
      if (canSend(accel) && now_ms >= accel.next_reprobe_ms) {
        (void)sendControl(accel, UdpAccelPacketType::nat_t_probe, random);
        // The wait doubles after each reprobe up to kUdpLongestReprobeMs, whether or not the send
        // worked.
        accel.reprobe_wait_ms = std::min(accel.reprobe_wait_ms * 2, kUdpLongestReprobeMs);
        accel.next_reprobe_ms = now_ms + accel.reprobe_wait_ms;
      }
      break;
    case UdpAccelState::idle:
      break;
  }
}

bool udpAccelSend(UdpAccel& accel, std::span<const std::uint8_t> frame, RandomSource& random) {
  if (accel.state != UdpAccelState::established || !canSend(accel)) return false;
  // The counter advances before sealing, so a frame that cannot be built still spends its number.
  ++accel.tx_counter;
  std::optional<std::size_t> length = buildDataPacket(accel, accel.tx_counter, frame, random);
  if (!length) return false;
  Result<std::size_t> sent =
      platform::sendTo(accel.socket.get(), std::span(accel.tx_buf).first(*length), accel.server_addr);
  // A would-block send counts as done: the datagram is lost as it could be on the network.
  return sent.ok() || sent.error() == EngineError::WouldBlock;
}

std::optional<std::span<const std::uint8_t>> udpAccelHandleDatagram(UdpAccel& accel,
                                                                    std::span<const std::uint8_t> datagram,
                                                                    const platform::SocketAddress& from,
                                                                    std::int64_t now_ms, const PreOpened* pre) {
  if (datagram.empty() || datagram.size() > kUdpAccelBufferSize) return std::nullopt;
  if (!accel.server_addr_set || !(from == accel.server_addr)) return std::nullopt;
  // Any datagram from the server, even one that later fails to open, counts as life for the
  // dead-path timer.
  accel.last_rx_ms = now_ms;
  std::uint8_t type = datagram[0];
  // Bit 0x04 marks a control packet; while probing or failed it brings the path up and restarts
  // keep-alive timing.
  if ((type & 0x04) != 0) {
    if (accel.state == UdpAccelState::probing || accel.state == UdpAccelState::failed) {
      accel.state = UdpAccelState::established;
      accel.last_keepalive_ms = now_ms;
      logScopedf(LogLevel::info, LogScope::udp_accel, "UDP acceleration established");
    }
    return std::nullopt;
  }
  if ((type & 0x03) != 0x01) return std::nullopt;
  UdpDrop why{};
  std::optional<OpenedPacket> opened;
  // With `pre`, the outcome and drop reason of an earlier opening are taken as given, so the
  // datagram is not opened twice.
  if (pre != nullptr) {
    opened = pre->opened;
    why = pre->why;
  } else {
    opened = openDataPacket(accel, datagram, why);
  }
  if (!opened) {
    // Only a bad tag is counted and logged, its warning at most once per period.
    if (why == UdpDrop::bad_tag) {
      ++accel.tag_failures;
      if (udpWarningDue(accel.last_tag_warning_ms, now_ms)) {
        logScopedf(LogLevel::warning, LogScope::udp_accel, "UDP packet HMAC verification failed");
      }
    }
    return std::nullopt;
  }
  if (!acceptUdpCounter(accel.rx_highest_counter, opened->counter)) return std::nullopt;
  return opened->frame;
}

std::optional<std::span<const std::uint8_t>> udpAccelReceive(UdpAccel& accel, std::int64_t now_ms,
                                                             bool* read_one) {
  // read_one says whether a datagram left the socket, even one that is then rejected.
  if (read_one != nullptr) *read_one = false;
  if (!accel.socket_open) return std::nullopt;
  Result<platform::Datagram> got = platform::receiveFrom(accel.socket.get(), accel.rx_datagram);
  if (!got) return std::nullopt;
  if (read_one != nullptr) *read_one = true;
  return udpAccelHandleDatagram(accel, std::span(accel.rx_datagram).first(got->length), got->from, now_ms);
}

std::size_t udpAccelSendBatch(UdpAccel& accel, std::span<const std::span<const std::uint8_t>> frames,
                              std::span<std::uint8_t> scratch, RandomSource& random, UdpSealHelper* helper) {
  if (accel.state != UdpAccelState::established || !canSend(accel)) return 0;
  std::array<std::span<const std::uint8_t>, 64> datagrams;
  std::size_t built = 0;
  // At most 64 frames and no more than whole scratch slots: 100 frames with room for 10 slots give
  // 10.
  const std::size_t most = std::min({frames.size(), datagrams.size(), scratch.size() / kUdpAccelBufferSize});
  std::array<std::uint8_t, 64 * kUdpIvSize> ivs;
  // IVs for the whole batch come from one draw; without encryption the span is empty.
  std::span<std::uint8_t> drawn = std::span(ivs).first(accel.use_encryption ? most * kUdpIvSize : 0);
  random.fill(drawn);
  std::size_t batch_bytes = 0;
  for (std::size_t i = 0; i < most; ++i) batch_bytes += frames[i].size();
  const bool split = helper != nullptr && helper->running() && accel.use_encryption && batch_bytes >= kUdpSplitBytes &&
                     (accel.crypto.ready() ||
                      accel.crypto.prepare(accel.tx_key, accel.rx_key, accel.tx_hmac_key, accel.rx_hmac_key));
  if (split) {
    // Counters and IVs in the frames' order, as one by one; a frame that
    // does not fit ends the batch with its counter spent.
    std::array<UdpSealJob, 64> jobs;
    std::size_t count = 0;
    while (count < most) {
      ++accel.tx_counter;
      if (sealedCiphertextLength(frames[count].size()) > kUdpMaxCiphertext) break;
      jobs[count] = UdpSealJob{frames[count], accel.tx_counter, ivs.data() + count * kUdpIvSize,
                               scratch.data() + count * kUdpAccelBufferSize, 0};
      ++count;
    }
    // This thread seals the first half, rounded up: 5 jobs give 3 here and 2 to the helper, whose
    // outputs are read only after wait returns.
    const std::size_t own = (count + 1) / 2;
    if (count > own) helper->post(std::span(jobs).subspan(own, count - own));
    runSealJobs(accel.crypto, std::span(jobs).first(own));
    if (count > own) helper->wait();
    // Datagrams are taken up to the first job whose length stayed 0, so what is sent is a prefix
    // of the frames.
    while (built < count && jobs[built].length != 0) {
      datagrams[built] = std::span<const std::uint8_t>(jobs[built].out, jobs[built].length);
      ++built;
    }
  } else {
    DrawnAhead batch_random(drawn, random);
    // Each datagram is built in accel.tx_buf and copied to its own scratch slot, so all stay valid
    // for the batched send.
    while (built < most) {
      ++accel.tx_counter;
      std::optional<std::size_t> length = buildDataPacket(accel, accel.tx_counter, frames[built], batch_random);
      if (!length) break;
      std::uint8_t* slot = scratch.data() + built * kUdpAccelBufferSize;
      std::memcpy(slot, accel.tx_buf.data(), *length);
      datagrams[built++] = std::span<const std::uint8_t>(slot, *length);
    }
  }
  std::size_t sent = 0;
  // A send may take only some datagrams; the loop resumes after them, and one that takes none ends
  // it with the count so far.
  while (sent < built) {
    Result<std::size_t> took = platform::sendToManySegmented(
        accel.socket.get(), std::span(datagrams).subspan(sent, built - sent), accel.server_addr,
        accel.send_segmentation);
    if (!took) {
      // A full socket buffer loses the datagrams, as a would-block send
      // does; another error sends the rest through the tunnel.
      if (took.error() == EngineError::WouldBlock) return built;
      return sent;
    }
    if (*took == 0) return sent;
    sent += *took;
  }
  OPENSSL_cleanse(ivs.data(), ivs.size());
  return sent;
}

// Back at idle, canSend is false and nextUdpAccelTimerMs reports no timer.
void stopUdpAccel(UdpAccel& accel) {
  accel.socket.reset();
  accel.local_port = 0;
  accel.socket_open = false;
  accel.state = UdpAccelState::idle;
  logScopedf(LogLevel::info, LogScope::udp_accel, "UDP accel stopped");
}

}  // namespace varnel

// UdpAccel: the UDP fast path of one session. The login fills it and opens
// its socket (startUdpAcceleration); the data loop drives it from there and
// teardown closes it. The keys are session secrets: wiped on clear, never
// logged.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dataplane/udp_accel_packet.h"
#include "platform/clock.h"
#include "platform/random_source.h"
#include "platform/socket_posix.h"

struct VarnelClient;

namespace varnel {

struct AuthResult;

enum class UdpAccelState : std::uint8_t { idle = 0, probing = 1, established = 2, failed = 3 };

inline constexpr std::size_t kUdpAccelBufferSize = 1472;
inline constexpr int kUdpAccelSocketBufferBytes = 524288;

struct UdpAccel {
  std::string server_host;  // used only while starting
  std::uint16_t server_port = 0;
  bool use_encryption = false;
  std::array<std::uint8_t, 16> tx_key{};
  std::array<std::uint8_t, 16> rx_key{};
  std::array<std::uint8_t, 20> tx_hmac_key{};
  std::array<std::uint8_t, 20> rx_hmac_key{};
  platform::UniqueSocket socket;
  std::uint16_t local_port = 0;
  bool socket_open = false;
  std::int64_t last_probe_ms = 0;
  std::int64_t probe_started_ms = 0;
  std::int64_t last_rx_ms = 0;
  std::int64_t last_keepalive_ms = 0;
  platform::SocketAddress server_addr;
  bool server_addr_set = false;
  std::uint32_t tx_counter = 0;
  std::uint32_t rx_highest_counter = 0;
  UdpAccelState state = UdpAccelState::idle;
  std::array<std::uint8_t, kUdpAccelBufferSize> tx_buf{};
  std::array<std::uint8_t, kUdpAccelBufferSize> rx_buf{};
  bool live = false;

  // The datagram being read (one byte more than the largest, so a longer
  // one shows up as truncated).
  std::array<std::uint8_t, kUdpAccelBufferSize + 1> rx_datagram{};
  // Last time each repeated warning was logged, so a flood of bad packets
  // costs one line per period (monotonic milliseconds; 0: never).
  std::int64_t last_tag_warning_ms = 0;
  std::int64_t last_write_warning_ms = 0;
  std::uint64_t tag_failures = 0;
  // Set up from the keys on first use.
  UdpCryptoContexts crypto;
  // Batches go out as segmented sends until the system refuses one.
  bool send_segmentation = true;
  // While failed: when the next probe goes out, and the wait after it
  // (doubled after each probe up to its cap, started again at each failure).
  std::int64_t next_reprobe_ms = 0;
  std::int64_t reprobe_wait_ms = 0;

  UdpAccel() = default;
  UdpAccel(const UdpAccel&) = delete;
  UdpAccel& operator=(const UdpAccel&) = delete;
  ~UdpAccel() { clear(); }

  // Closes the socket, wipes the keys and buffers and returns every field
  // to its initial value, live included.
  void clear() {
    socket.reset();
    OPENSSL_cleanse(tx_key.data(), tx_key.size());
    OPENSSL_cleanse(rx_key.data(), rx_key.size());
    OPENSSL_cleanse(tx_hmac_key.data(), tx_hmac_key.size());
    OPENSSL_cleanse(rx_hmac_key.data(), rx_hmac_key.size());
    OPENSSL_cleanse(tx_buf.data(), tx_buf.size());
    OPENSSL_cleanse(rx_buf.data(), rx_buf.size());
    server_host.clear();
    server_port = 0;
    use_encryption = false;
    local_port = 0;
    socket_open = false;
    last_probe_ms = probe_started_ms = last_rx_ms = last_keepalive_ms = 0;
    server_addr = platform::SocketAddress();
    server_addr_set = false;
    tx_counter = rx_highest_counter = 0;
    state = UdpAccelState::idle;
    live = false;
    OPENSSL_cleanse(rx_datagram.data(), rx_datagram.size());
    last_tag_warning_ms = last_write_warning_ms = 0;
    tag_failures = 0;
    crypto.reset();
    send_segmentation = true;
    next_reprobe_ms = reprobe_wait_ms = 0;
  }
};

// Probes, keep-alives and the two time-outs; once per data-loop pass while
// the record is live. now_ms comes from the monotonic clock. A path that
// failed is probed again, first a second after it failed, then after
// waits that double up to 15 s, and is taken again once an answer comes.
inline constexpr std::int64_t kUdpFirstReprobeMs = 1000;
inline constexpr std::int64_t kUdpLongestReprobeMs = 15000;
void runUdpAccelTimers(UdpAccel& accel, std::int64_t now_ms, RandomSource& random);
// When runUdpAccelTimers next has something to do (a probe, a keep-alive or
// a time-out); INT64_MAX when the fast path is neither probing nor up.
std::int64_t nextUdpAccelTimerMs(const UdpAccel& accel);

// Offers one outbound frame to the fast path: true when it went out (a send
// that would block counts as sent, the datagram is lost).
bool udpAccelSend(UdpAccel& accel, std::span<const std::uint8_t> frame, RandomSource& random);

// Reads one datagram and handles it. A data packet that passes every check
// gives its frame (valid until the next receive); everything else gives
// nothing. read_one, when given, tells whether a datagram was read at all.
std::optional<std::span<const std::uint8_t>> udpAccelReceive(UdpAccel& accel, std::int64_t now_ms,
                                                             bool* read_one = nullptr);

// What was found opening a sealed data packet ahead of its handling (on
// another thread): the packet, its frame inside the datagram's own bytes,
// or why it was not taken.
struct PreOpened {
  std::optional<OpenedPacket> opened;
  UdpDrop why{};
};

// The receive's handling of one datagram already read (from `from`); with
// `pre`, a sealed data packet is not opened again but taken as found.
std::optional<std::span<const std::uint8_t>> udpAccelHandleDatagram(UdpAccel& accel,
                                                                    std::span<const std::uint8_t> datagram,
                                                                    const platform::SocketAddress& from,
                                                                    std::int64_t now_ms,
                                                                    const PreOpened* pre = nullptr);

// Offers the frames of one batch in order, as udpAccelSend does one by one,
// building each datagram in `scratch` (kUdpAccelBufferSize bytes per frame)
// and sending them with as few system calls as the system allows: one, with
// runs of equal-sized datagrams segmented by the system where it can. The
// number of leading frames that went out; the rest go through the tunnel.
// With a running helper, a sealed batch of at least kUdpSplitBytes of
// frames is sealed half by the helper's thread meanwhile (a smaller one
// costs less sealed at once than handed over); the datagrams are the same.
inline constexpr std::size_t kUdpSplitBytes = 16384;
class UdpSealHelper;
std::size_t udpAccelSendBatch(UdpAccel& accel, std::span<const std::span<const std::uint8_t>> frames,
                              std::span<std::uint8_t> scratch, RandomSource& random,
                              UdpSealHelper* helper = nullptr);

// Whether a repeated warning may be logged now (at most one per period).
bool udpWarningDue(std::int64_t& last_ms, std::int64_t now_ms);

// Closes the socket and leaves the record idle (live keeps its value).
void stopUdpAccel(UdpAccel& accel);

// Starts the fast path after an accepted login that both sides want it for
// (udp_accel_start.cpp). Any failure only costs the fast path: a warning,
// and the record stays cleared.
void startUdpAcceleration(VarnelClient& client, const AuthResult& answer);

}  // namespace varnel

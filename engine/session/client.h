// VarnelClient: the engine handle. One record per handle holding its whole
// configuration and all of its session state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/client_config.h"
#include "session/client_event.h"
#include "session/connection_state.h"
#include "base/ip_address.h"
#include "platform/atomic_flag.h"
#include "platform/clock.h"
#include "platform/random_source.h"
#include "platform/thread.h"
#include "platform/wake_signal.h"
#include "transport/tls_socket.h"

namespace varnel {

class AdapterWrapper;
class ConnectSteps;
struct Dhcpv6Client;
struct ConnectionManager;
struct UdpAccel;

// The data-loop thread of a session and its start record. varnel_connect
// creates it; disconnect, the next connect and destroy wait for the thread
// and release it, always under the client lock. The thread itself only
// marks the record ended: from then on the session counts as having no
// data-loop thread, though the record stays until someone joins it.
struct DataLoopThread {
  Thread thread;
  AtomicFlag ended;
  // A varnel_run_data_loop has waited for this loop (under the client lock).
  bool waited = false;
};

// The policy fields a server's answer may replace.
enum class PolicyField : std::uint8_t { max_connections, half_connection, use_compress, use_encrypt };

// disconnect_reason values.
enum DisconnectReason : std::uint8_t {
  kReasonNone = 0,
  kReasonUserRequest = 1,
  kReasonLoginFailed = 3,
  kReasonServerUnreachable = 5,
  kReasonAdapterFailed = 7,
};

}  // namespace varnel

struct VarnelClient {
  varnel::ClientConfig config;

  // ---- Event sink. Published through one pointer; every sink ever
  // installed stays allocated until the record is freed.
  std::atomic<const varnel::EventSink*> event_sink{nullptr};
  std::vector<std::unique_ptr<varnel::EventSink>> kept_event_sinks;
  std::vector<std::unique_ptr<varnel::FfiEventContext>> kept_ffi_contexts;

  // ---- Statistics: written by the session's threads, read by the queries
  // without the lock; each word is read whole.
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> connected_at_ms{0};
  std::atomic<std::uint32_t> reconnect_count{0};

  // ---- Session components.
  // Components of the layers above this record are held through pointers,
  // so that this header includes nothing above it; the record's constructor
  // and destructor live with the exports, which see every layer.
  std::unique_ptr<varnel::AdapterWrapper> adapter;  // never null
  std::unique_ptr<varnel::UdpAccel> udp_accel;       // never null
  std::unique_ptr<varnel::Dhcpv6Client> dhcpv6;      // never null; prepared by each DHCPv6 start
  // The data connections of a session with more than one; not live
  // otherwise.
  std::unique_ptr<varnel::ConnectionManager> connection_manager;  // never null
  // The connection the login ran on; with one data connection it carries
  // the tunnel alone.
  std::optional<varnel::TlsSocket> primary_socket;

  // ---- Control.
  std::mutex lock;  // the client lock
  // Read and replaced only under the lock, as one unit (see DataLoopThread).
  std::unique_ptr<varnel::DataLoopThread> data_loop_thread;
  varnel::AtomicFlag loop_running;
  varnel::AtomicFlag stop_requested;
  // In the data loop's poll set: the loop sleeps until its next timer, so
  // whatever another thread needs it to notice (a stop request above all)
  // is followed by a signal here.
  varnel::platform::WakeSignal loop_wake;
  std::atomic<std::uint8_t> disconnect_reason{0};
  // Why the data loop ended the session itself, in words for the user
  // (dataplane/session_end.h); empty when it did not. Written and read on
  // the data-loop thread only.
  std::string session_end_reason;
  std::atomic<varnel::ConnectionState> state{varnel::ConnectionState::disconnected};
  std::uint32_t reconnect_attempts = 0;
  std::uint32_t reconnect_delay_ms = 1000;

  // Raises stop_requested and wakes the data loop, which then leaves at
  // once; every stop request from outside the loop goes through here.
  void requestStop() {
    stop_requested.set();
    loop_wake.signal();
  }

  // ---- Addresses.
  std::optional<varnel::IpEndpoint> server_socket_address;
  std::optional<varnel::IpEndpoint> effective_server_address;
  // IPv4 form of effective_server_address for lock-free readers (0 when
  // absent or IPv6); kept in step by recordEffectiveServer.
  std::atomic<std::uint32_t> effective_server_ipv4{0};
  std::uint16_t dial_port = 0;
  // First dotted part in the most significant byte; every connect clears
  // them (clearSessionAddresses), so a session never reports an earlier
  // session's addresses.
  std::atomic<std::uint32_t> assigned_ip{0};
  std::atomic<std::uint32_t> assigned_mask{0};
  std::atomic<std::uint32_t> gateway_ip{0};
  std::atomic<std::uint32_t> assigned_dns1{0};
  std::atomic<std::uint32_t> assigned_dns2{0};
  std::optional<std::array<std::uint8_t, 16>> assigned_ipv6;
  std::atomic<bool> ring_full{false};
  std::atomic<std::uint64_t> ring_drops{0};  // printed as tun_eagain
  // Packets from the adapter too large for the tunnel, dropped this session
  // (dataplane/oversize_packets.h); zeroed with the statistics.
  std::atomic<std::uint64_t> oversize_drops{0};

  // ---- Login secrets of the current session; wiped by wipeLoginSecrets
  // at the start of every connect, at teardown and when the record goes.
  std::optional<std::array<std::uint8_t, 20>> session_key;
  // The UDP-acceleration keys this client offered: send key, receive key.
  std::optional<std::array<std::uint8_t, 32>> udp_accel_client_keys;
  // The configured policy values a server's answer replaced, so the next
  // connect starts from the configuration and not from the last answer.
  // A setter that stores a value after the answer keeps it: the host chose
  // it, whatever it equals.
  struct PolicyOverride {
    std::uint8_t configured_max_connections = 1;
    bool configured_half_connection = false;
    bool configured_use_compress = false;
    bool configured_use_encrypt = true;
    // By PolicyField: a setter stored a value since the answer.
    std::array<bool, 4> set_by_host{};
    bool setByHost(varnel::PolicyField field) const { return set_by_host[static_cast<std::size_t>(field)]; }
  };
  std::optional<PolicyOverride> policy_override;

  // ---- Seams: where the handle gets its time, randomness and connect
  // steps. Tests replace them before connecting.
  varnel::Clock* clock = &varnel::systemClock();
  varnel::RandomSource* random = &varnel::systemRandom();
  varnel::ConnectSteps* steps = nullptr;  // nullptr: the engine's own
  // The least silence from the server that ends a session, whatever the
  // keep-alive period; tests that end a session on a silent real server
  // shorten it.
  std::int64_t min_silence_ms = 60000;

  VarnelClient();
  ~VarnelClient();
  VarnelClient(const VarnelClient&) = delete;
  VarnelClient& operator=(const VarnelClient&) = delete;
};

namespace varnel {

// Records the server in use as server_socket_address and
// effective_server_address.
void recordServerAddress(VarnelClient& client, const IpEndpoint& endpoint);

// Wipes and drops the session key and the offered UDP-acceleration keys.
void wipeLoginSecrets(VarnelClient& client);

// Puts back the configured values of a server policy that an earlier login
// applied, where no setter has stored a value since.
void restoreConfiguredPolicy(VarnelClient& client);

// A setter of a policy field records here that it stored a value.
void notePolicySetter(VarnelClient& client, PolicyField field);

}  // namespace varnel

#include "api/connect_sequence.h"

#include <mutex>
#include <new>

#include "api/client_lifecycle.h"
#include "session/client.h"
#include "api/connect_steps.h"
#include "base/log.h"
#include "api/teardown.h"
#include "dataplane/udp_accel.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/static_addressing.h"
#include "vnic/vnic_log.h"

namespace varnel {
namespace {

bool stopRequested(VarnelClient& client) {
  if (!client.stop_requested.isSet()) return false;
  client.disconnect_reason.store(kReasonUserRequest);
  return true;
}

// Durations come from the monotonic clock, so a wall-clock step during a
// connect cannot make a phase take a negative or huge time.
std::int64_t monotonicNow(const VarnelClient& client) { return client.clock->monotonicMs(); }
std::int64_t elapsedSince(const VarnelClient& client, std::int64_t start) { return monotonicNow(client) - start; }

bool inSession(ConnectionState state) {
  auto value = static_cast<int>(state);
  return value >= static_cast<int>(ConnectionState::connecting_tcp) &&
         value <= static_cast<int>(ConnectionState::connected);
}

// A session that is still being torn down (a disconnect between its two
// lock holds, or a data loop that has not finished) must not be touched: a
// new connect would clear the stop flag the loop is waiting for.
bool tearingDown(const VarnelClient& client) {
  return client.state.load() == ConnectionState::disconnecting || client.loop_running.isSet();
}

}  // namespace

Status connectInternal(VarnelClient& client, std::int64_t started_ms) {
  ConnectSteps& steps = stepsOf(client);
  ClientConfig& config = client.config;

  // 1. Server address.
  std::optional<IpAddress> server = parseIpLiteral(config.server_address);
  if (!server) {
    logError("server_address is not a valid IP: %s", config.server_address.c_str());
    client.disconnect_reason.store(kReasonServerUnreachable);
    return EngineError::ConnectionFailed;
  }
  recordServerAddress(client, IpEndpoint{*server, config.port});
  client.dial_port = config.port;
  if (stopRequested(client)) return EngineError::OperationCancelled;

  // 2. Cluster probe.
  steps.clusterProbe(client);

  // 3. TLS connect.
  transitionTo(client, ConnectionState::connecting_tcp);
  transitionTo(client, ConnectionState::ssl_handshake);
  std::int64_t tls_start = monotonicNow(client);
  Status tls = steps.openPrimaryConnection(client);
  if (!tls && tls.error() == EngineError::OperationCancelled) {
    // The handshake's waits give up once a stop is requested.
    client.disconnect_reason.store(kReasonUserRequest);
    return EngineError::OperationCancelled;
  }
  if (!tls) {
    client.disconnect_reason.store(kReasonServerUnreachable);
    return EngineError::ConnectionFailed;
  }
  std::int64_t tls_ms = elapsedSince(client, tls_start);
  logInfo("TLS connect: %lldms", static_cast<long long>(tls_ms));
  if (stopRequested(client)) return EngineError::OperationCancelled;

  // 4. Login.
  transitionTo(client, ConnectionState::authenticating);
  std::int64_t auth_start = monotonicNow(client);
  Status auth = steps.authenticate(client);
  if (!auth && (auth.error() == EngineError::OperationCancelled || client.stop_requested.isSet())) {
    // The login's reads give up once a stop is requested.
    client.disconnect_reason.store(kReasonUserRequest);
    return EngineError::OperationCancelled;
  }
  if (!auth) {
    if (auth.error() == EngineError::ConnectionFailed) {
      logError("Connection failed for hub '%s' (redirect backend unreachable): %s", config.hub.c_str(),
               errorLabel(auth.error()));
      client.disconnect_reason.store(kReasonServerUnreachable);
      return EngineError::ConnectionFailed;
    }
    logError("Authentication failed for hub '%s': %s", config.hub.c_str(), errorLabel(auth.error()));
    client.disconnect_reason.store(kReasonLoginFailed);
    return EngineError::AuthenticationFailed;
  }
  std::int64_t auth_ms = elapsedSince(client, auth_start);
  logInfo("Auth handshake: %lldms", static_cast<long long>(auth_ms));
  if (stopRequested(client)) return EngineError::OperationCancelled;

  // 5. Session.
  transitionTo(client, ConnectionState::establishing_session);
  std::int64_t session_start = monotonicNow(client);
  (void)steps.establishConnections(client);
  std::int64_t session_ms = elapsedSince(client, session_start);
  logInfo("Session setup: %lldms", static_cast<long long>(session_ms));
  if (stopRequested(client)) return EngineError::OperationCancelled;

  // 6. Adapter.
  transitionTo(client, ConnectionState::configuring_adapter);
  bool external_handles = (config.tunnel_rx_fd && config.tunnel_tx_fd) || config.tunnel_fd;
  client.adapter->open_system_error = 0;
  Status adapter = steps.openAdapter(client);
  if (!adapter) {
    if (!external_handles) {
      logWintunOpenFailed(adapter.error());
      logAdapterOpenFailed(adapter.error());
      logAdapterOpenCause(adapter.error(), client.adapter->open_system_error);
    }
    client.disconnect_reason.store(kReasonAdapterFailed);
    return EngineError::AdapterConfigurationFailed;
  }
  // A stop during the adapter phase cancels the connect like any other:
  // the failed connect closes the adapter again.
  if (stopRequested(client)) return EngineError::OperationCancelled;

  // 7. Address, then the routes it allows.
  if (Status addressed = applyStaticAddressing(client); !addressed) {
    client.disconnect_reason.store(kReasonAdapterFailed);
    return EngineError::AdapterConfigurationFailed;
  }
  steps.requestRoutesAtConnect(client);
  if (stopRequested(client)) return EngineError::OperationCancelled;

  // 8. Connected.
  transitionTo(client, ConnectionState::connected);
  auto total_ms = static_cast<long long>(elapsedSince(client, started_ms));
  logInfo("Connected in %lldms (tls=%lld auth=%lld session=%lld)", total_ms, static_cast<long long>(tls_ms),
          static_cast<long long>(auth_ms), static_cast<long long>(session_ms));
  client.connected_at_ms.store(static_cast<std::uint64_t>(client.clock->nowMs()));
  std::uint32_t server_ip =
      client.server_socket_address ? client.server_socket_address->address.ipv4NetworkOrderWord() : 0;
  raiseEvent(client, ClientEvent::connectedTo(server_ip, client.assigned_ip.load(), client.gateway_ip.load()));
  return success();
}

std::int32_t connectClient(VarnelClient& client) {
  std::unique_lock<std::mutex> hold(client.lock);
  if (inSession(client.state.load()) || tearingDown(client)) return VARNEL_ALREADY_CONNECTED;
  // An earlier session's data-loop thread may still be raising its last
  // events and booking its reconnect, which read disconnect_reason and
  // raise reconnect_count: it ends before this connect resets them.
  reapDataLoopThread(client);
  // The policy an earlier answer wrote is put back first, so the checks
  // below see the configuration and not the last server's answer.
  restoreConfiguredPolicy(client);

  if (!client.config.use_encrypt) {
    logWarning(
        "use_encrypt=false is not supported (raw data channel unimplemented); forcing encryption ON to avoid a "
        "broken tunnel");
    client.config.use_encrypt = true;
  }
  client.stop_requested.clear();
  client.loop_wake.drain();  // what woke an earlier session's loop
  client.disconnect_reason.store(kReasonNone);
  client.bytes_sent.store(0);
  client.bytes_received.store(0);
  client.packets_sent.store(0);
  client.packets_received.store(0);
  client.reconnect_count.store(0);
  client.oversize_drops.store(0);
  clearSessionAddresses(client);
  client.connected_at_ms.store(static_cast<std::uint64_t>(client.clock->nowMs()));
  const std::int64_t started_ms = monotonicNow(client);
  // Nothing of an earlier session's login reaches this one.
  wipeLoginSecrets(client);
  client.udp_accel->clear();
  ConnectionState start = client.state.load();
  if (start == ConnectionState::error_state) {
    // The table refuses every forward move from these states; going through
    // reconnecting lets a second connect on the same handle run normally.
    // What a failed attempt left open is closed first.
    closeSession(client);
    transitionTo(client, ConnectionState::reconnecting);
  }

  Status result = connectInternal(client, started_ms);
  if (!result) {
    // What the failed attempt opened is closed now instead of waiting for
    // the next connect or destroy; its secrets go with it.
    closeSession(client);
    wipeLoginSecrets(client);
    transitionTo(client, ConnectionState::error_state);
    return apiResultCodeFor(result.error());
  }

  client.loop_running.set();
  // The record exists before the thread does; the thread only ever marks it
  // ended, so storing the handle after the start races with nothing.
  std::unique_ptr<DataLoopThread> record(new (std::nothrow) DataLoopThread());
  if (!record) {
    logError("Failed to spawn data loop thread: %s", errorLabel(EngineError::OutOfMemory));
    client.loop_running.clear();
    return VARNEL_OK;
  }
  VarnelClient* self = &client;
  DataLoopThread* started = record.get();
  Result<Thread> thread =
      stepsOf(client).startDataLoopThread([self, started] { dataLoopThreadMain(*self, *started); });
  if (!thread) {
    logError("Failed to spawn data loop thread: %s", errorLabel(thread.error()));
    client.loop_running.clear();
    return VARNEL_OK;
  }
  record->thread = std::move(thread.value());
  client.data_loop_thread = std::move(record);
  return VARNEL_OK;
}

}  // namespace varnel

#include "api/teardown.h"

#include <algorithm>
#include <mutex>

#include "api/client_lifecycle.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "api/connect_steps.h"
#include "base/log.h"
#include "platform/sleep.h"

namespace varnel {
namespace {

constexpr int kLoopEndPolls = 200;
constexpr std::uint32_t kPollStepMs = 10;

// Reconnects are left to the host, which retries with a fresh handle; the
// engine only keeps the counters. The session is already disconnected here,
// and the state table has no move from there to reconnecting, so none is
// asked for.
void reconnectBookkeeping(VarnelClient& client) {
  const ClientConfig& config = client.config;
  if (!config.reconnect_enabled) return;
  std::uint8_t reason = client.disconnect_reason.load();
  if (reason != 2 && reason != 4 && reason != 5 && reason != 6 && reason != 8) return;
  if (config.reconnect_max_attempts != 0 && client.reconnect_attempts >= config.reconnect_max_attempts) return;
  ++client.reconnect_attempts;
  float grown = static_cast<float>(client.reconnect_delay_ms) * config.reconnect_backoff;
  float capped = std::min(static_cast<float>(config.reconnect_max_delay_ms), grown);
  client.reconnect_delay_ms = capped <= 0.0f ? 0u : static_cast<std::uint32_t>(capped);
  // Last: whoever sees the count grow also sees the delay written.
  client.reconnect_count.fetch_add(1);
}

// The loop found the session no longer connected at its start because the
// host's disconnect had already begun: nothing went wrong.
bool endedByTheHostsDisconnect(const VarnelClient& client, const Status& result) {
  return !result && result.error() == EngineError::NotConnected &&
         client.state.load() == ConnectionState::disconnecting;
}

// The session's last error line, the reason the host shows for the session
// that ended on its own: what the data loop recorded, or its error in words
// when it recorded nothing.
void logWhyTheSessionEnded(VarnelClient& client, const Status& result) {
  if (!client.session_end_reason.empty()) {
    logError("%s", client.session_end_reason.c_str());
    client.session_end_reason.clear();
  } else if (!result && !endedByTheHostsDisconnect(client, result)) {
    if (result.error() == EngineError::OutOfMemory) {
      logError("The session ended: the engine ran out of memory");
    } else {
      logError("The session ended on an internal error (%s)", errorLabel(result.error()));
    }
  }
}

}  // namespace

void closeSession(VarnelClient& client) {
  ConnectSteps& steps = stepsOf(client);
  steps.stopUdpAcceleration(client);
  if (client.adapter->live) client.adapter->close();
  steps.closeConnections(client);
  wipeLoginSecrets(client);
}

void disconnect(VarnelClient& client) {
  std::unique_lock<std::mutex> hold(client.lock);
  ConnectionState old_state = client.state.load();
  switch (old_state) {
    case ConnectionState::disconnected:
    case ConnectionState::disconnecting:
      // Nothing to end; the flag stays raised as for a connect in progress.
      client.requestStop();
      return;
    case ConnectionState::reconnecting:
    case ConnectionState::error_state: {
      std::string_view name = connectionStateName(old_state);
      logWarning("disconnect: invalid transition from %.*s", static_cast<int>(name.size()), name.data());
      return;
    }
    default:
      break;
  }
  client.state.store(ConnectionState::disconnecting);
  hold.unlock();
  raiseEvent(client, ClientEvent::stateChanged(old_state, ConnectionState::disconnecting));

  hold.lock();
  client.disconnect_reason.store(kReasonUserRequest);
  client.requestStop();
  for (int i = 0; i < kLoopEndPolls && client.loop_running.isSet(); ++i) sleepMs(kPollStepMs);
  reapDataLoopThread(client);
  closeSession(client);
  client.state.store(ConnectionState::disconnected);
  hold.unlock();

  raiseEvent(client, ClientEvent::stateChanged(ConnectionState::disconnecting, ConnectionState::disconnected));
  raiseEvent(client, ClientEvent::disconnectedFor(client.disconnect_reason.load()));
}

bool dataLoopRecorded(const VarnelClient& client) {
  return client.data_loop_thread && !client.data_loop_thread->ended.isSet();
}

void reapDataLoopThread(VarnelClient& client) {
  std::unique_ptr<DataLoopThread> record = std::move(client.data_loop_thread);
  if (record) record->thread.join();
}

void dataLoopThreadMain(VarnelClient& client, DataLoopThread& record) {
  Status result = stepsOf(client).runDataLoop(client);
  if (!result && !endedByTheHostsDisconnect(client, result)) {
    logError("Data loop thread exited with error: %s", errorLabel(result.error()));
  }
  closeSession(client);
  // Last before the state changes, so that nothing the closing steps logged
  // comes after it.
  logWhyTheSessionEnded(client, result);
  client.state.store(ConnectionState::disconnected);
  record.ended.set();
  // Only now, with everything closed, may varnel_run_data_loop return and a
  // disconnect or destroy go on.
  client.loop_running.clear();
  raiseEvent(client, ClientEvent::stateChanged(ConnectionState::connected, ConnectionState::disconnected));
  raiseEvent(client, ClientEvent::disconnectedFor(client.disconnect_reason.load()));
  reconnectBookkeeping(client);
}

}  // namespace varnel

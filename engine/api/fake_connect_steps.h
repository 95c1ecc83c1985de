// Test helper: connect steps whose outcomes a test chooses, and an event
// recorder for the C callback.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "api/connect_steps.h"
#include "platform/sleep.h"

namespace varnel {

class FakeConnectSteps : public ConnectSteps {
 public:
  Status tls = success();
  Status auth = success();
  Status session = success();
  Status adapter = success();
  bool fail_thread_start = false;
  Status loop_result = success();
  // Runs inside the named step, e.g. to raise the stop flag mid-login.
  std::function<void(VarnelClient&)> during_tls;
  std::function<void(VarnelClient&)> during_auth;
  std::function<void(VarnelClient&)> during_probe;
  // Milliseconds each step takes on the test's clock.
  ManualClock* clock = nullptr;
  std::int64_t tls_ms = 0, auth_ms = 0, session_ms = 0, probe_ms = 0;
  // The data loop runs until stopped, unless told to leave at once.
  bool loop_returns_at_once = false;
  // The loop keeps raising events (as the virtual host does) until stopped.
  bool loop_raises_events = false;
  std::uint8_t loop_sets_reason = 0;

  std::atomic<int> udp_stops{0};
  std::atomic<int> connection_closes{0};
  std::atomic<int> route_requests{0};

  void clusterProbe(VarnelClient& client) override {
    advance(probe_ms);
    if (during_probe) during_probe(client);
  }
  Status openPrimaryConnection(VarnelClient& client) override {
    advance(tls_ms);
    if (during_tls) during_tls(client);
    return tls;
  }
  Status authenticate(VarnelClient& client) override {
    advance(auth_ms);
    if (during_auth) during_auth(client);
    return auth;
  }
  Status establishConnections(VarnelClient&) override {
    advance(session_ms);
    return session;
  }
  Status openAdapter(VarnelClient& client) override {
    client.adapter->live = true;
    return adapter;
  }
  void requestRoutesAtConnect(VarnelClient&) override { ++route_requests; }
  Result<Thread> startDataLoopThread(std::function<void()> body) override {
    if (fail_thread_start) return EngineError::Unexpected;
    return Thread::start(std::move(body));
  }
  Status runDataLoop(VarnelClient& client) override {
    if (loop_raises_events) {
      while (!client.stop_requested.isSet()) {
        raiseEvent(client, ClientEvent::stateChanged(ConnectionState::connected, ConnectionState::connected));
      }
    } else if (!loop_returns_at_once) {
      while (!client.stop_requested.isSet()) sleepMs(1);
    }
    if (loop_sets_reason != 0) client.disconnect_reason.store(loop_sets_reason);
    return loop_result;
  }
  void stopUdpAcceleration(VarnelClient&) override { ++udp_stops; }
  void closeConnections(VarnelClient&) override { ++connection_closes; }

 private:
  void advance(std::int64_t ms) {
    if (clock != nullptr) clock->advance(ms);
  }
};

struct RecordedEvent {
  int type;
  int value;
  bool operator==(const RecordedEvent& other) const { return type == other.type && value == other.value; }
};

class EventRecorder {
 public:
  static void callback(int32_t type, int32_t value, void* user_data) {
    auto* self = static_cast<EventRecorder*>(user_data);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->events_.push_back({type, value});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_.size();
  }
  // Waits (bounded) until at least n events arrived.
  bool waitFor(std::size_t n, int max_ms = 5000) const {
    for (int i = 0; i < max_ms; ++i) {
      if (count() >= n) return true;
      sleepMs(1);
    }
    return count() >= n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace varnel

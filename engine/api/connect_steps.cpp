#include "api/connect_steps.h"

#include "dataplane/connection_manager.h"
#include "dataplane/udp_accel.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/host_routes.h"
#include "base/log.h"
#include "platform/sleep.h"

namespace varnel {
namespace {

// The transport, login and data plane are not part of this build yet: a
// connect reaches the TLS step and fails there, so the later steps are never
// asked for.
class EngineConnectSteps final : public ConnectSteps {
 public:
  void clusterProbe(VarnelClient&) override {}

  Status openPrimaryConnection(VarnelClient& client) override {
    logError("TLS: no secure transport in this build; cannot connect to %s:%u",
             client.config.server_address.c_str(), static_cast<unsigned>(client.config.port));
    return EngineError::ConnectionFailed;
  }

  Status authenticate(VarnelClient&) override { return EngineError::NotInitialized; }

  Status establishConnections(VarnelClient& client) override {
    varnel::establishConnections(client);
    return success();
  }

  Status openAdapter(VarnelClient& client) override { return client.adapter->open(client); }

  void requestRoutesAtConnect(VarnelClient& client) override { varnel::requestRoutesAtConnect(client); }

  Result<Thread> startDataLoopThread(std::function<void()> body) override {
    return Thread::start(std::move(body), Thread::kDataLoopStackSize);
  }

  Status runDataLoop(VarnelClient& client) override {
    if (client.state.load() != ConnectionState::connected) return EngineError::NotConnected;
    while (!client.stop_requested.isSet()) sleepMs(10);
    return success();
  }

  void stopUdpAcceleration(VarnelClient& client) override {
    UdpAccel& accel = *client.udp_accel;
    if (accel.live) stopUdpAccel(accel);
    accel.clear();
  }

  void closeConnections(VarnelClient& client) override {
    ConnectionManager& pool = *client.connection_manager;
    if (pool.live) pool.reset();
    if (client.primary_socket) {
      client.primary_socket->close();
      client.primary_socket.reset();
    }
  }
};

}  // namespace

ConnectSteps& defaultConnectSteps() {
  static EngineConnectSteps steps;
  return steps;
}

}  // namespace varnel

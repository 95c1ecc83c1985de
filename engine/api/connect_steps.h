// The steps of a connect and of a session that belong to the transport, the
// login, the data plane and the virtual adapter. The control layer drives
// them in order; tests replace them to walk every path of the sequence.
#pragma once

#include <functional>

#include "base/result.h"
#include "platform/thread.h"
#include "transport/dial.h"

struct VarnelClient;

namespace varnel {

class ConnectSteps {
 public:
  virtual ~ConnectSteps() = default;

  // May replace the recorded server address; never fails the connect.
  virtual void clusterProbe(VarnelClient& client) = 0;
  // Opens the primary TLS connection to server_address; its failure lines
  // are logged by the step.
  virtual Status openPrimaryConnection(VarnelClient& client) = 0;
  virtual Status authenticate(VarnelClient& client) = 0;
  // Sets up the additional data connections; its outcome does not stop a
  // connect.
  virtual Status establishConnections(VarnelClient& client) = 0;
  virtual Status openAdapter(VarnelClient& client) = 0;
  // Runs after the static address step; cannot fail the connect.
  virtual void requestRoutesAtConnect(VarnelClient& client) = 0;
  virtual Result<Thread> startDataLoopThread(std::function<void()> body) = 0;
  // The session's data loop, on the data-loop thread.
  virtual Status runDataLoop(VarnelClient& client) = 0;
  // Closing steps: UDP acceleration first, then (after the adapter) the
  // pooled and the primary connections.
  virtual void stopUdpAcceleration(VarnelClient& client) = 0;
  virtual void closeConnections(VarnelClient& client) = 0;
};

// The engine's own steps. Tests may make their own instance to give the
// cluster probe a resolver of their choosing.
class EngineConnectSteps : public ConnectSteps {
 public:
  void clusterProbe(VarnelClient& client) override;
  Status openPrimaryConnection(VarnelClient& client) override;
  Status authenticate(VarnelClient& client) override;
  Status establishConnections(VarnelClient& client) override;
  Status openAdapter(VarnelClient& client) override;
  void requestRoutesAtConnect(VarnelClient& client) override;
  Result<Thread> startDataLoopThread(std::function<void()> body) override;
  Status runDataLoop(VarnelClient& client) override;
  void stopUdpAcceleration(VarnelClient& client) override;
  void closeConnections(VarnelClient& client) override;

  // Empty: the system resolver.
  TcpResolver probe_resolver;
};

ConnectSteps& defaultConnectSteps();

}  // namespace varnel

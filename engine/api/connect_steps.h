// The steps of a connect and of a session that belong to the transport, the
// login, the data plane and the virtual adapter. The control layer drives
// them in order; tests replace them to walk every path of the sequence.
#pragma once

#include <functional>

#include "base/result.h"
#include "platform/thread.h"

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

// The engine's own steps.
ConnectSteps& defaultConnectSteps();

}  // namespace varnel

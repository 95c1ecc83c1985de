// Ending a session: the host's disconnect, the data-loop thread's own end,
// and the closing steps both run.
#pragma once

struct VarnelClient;

namespace varnel {

// The host-side teardown behind varnel_disconnect and varnel_destroy.
void disconnect(VarnelClient& client);

struct DataLoopThread;

// The body of the data-loop thread.
void dataLoopThreadMain(VarnelClient& client, DataLoopThread& record);

// Under the client lock: a data-loop thread is recorded and has not ended.
bool dataLoopRecorded(const VarnelClient& client);
// Under the client lock: waits for a recorded thread (no time limit) and
// releases its record. A thread never takes the lock, so this always ends.
void reapDataLoopThread(VarnelClient& client);

// Closing steps: UDP acceleration, adapter, pooled connections, primary
// connection. Each finds nothing to do when its part was never opened.
void closeSession(VarnelClient& client);

}  // namespace varnel

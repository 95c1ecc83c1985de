// The data loop: the body of a session's data-loop thread. It moves
// Ethernet frames between the tunnel (one TLS connection, or the pool) and
// the virtual adapter, with the UDP fast path beside the tunnel, keeps the
// tunnel alive and ends the session on the losses it detects.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "dataplane/loop_host.h"
#include "transport/tls_socket.h"

struct VarnelClient;

namespace varnel {

// Runs until the session leaves the connected state or a stop is asked for
// (success), or until the loop ends the session itself (ConnectionLost,
// BrokenPipe, OutOfMemory; NotConnected when there is nothing to run).
// The loop closes nothing of the session but lost pooled connections:
// teardown does that after it returns.
Status dataChannelLoop(VarnelClient& client, LoopHost& host);

// Socket options of a data connection: no receive or send time-outs,
// keep-alive probing with a bounded number of probes, sent data allowed to
// stay unacknowledged for unacknowledged_limit_ms (the session's silence
// limit: an outage the session outlives does not end the connection
// first), 2 MiB of send and 4 MiB of receive buffering. Failures are
// ignored.
void tuneDataSocket(TlsSocket& tls, std::int64_t unacknowledged_limit_ms);

// The poll's time-out in milliseconds for a timer due at due_ms: 0 when it
// is due already, never negative, at most INT32_MAX however far off.
int pollWaitMs(std::int64_t now_ms, std::int64_t due_ms);

}  // namespace varnel

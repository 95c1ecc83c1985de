// varnel_connect: brings a configured client to a running session on the
// caller's thread, holding the client lock throughout.
#pragma once

#include <cstdint>

#include "base/result.h"

struct VarnelClient;

namespace varnel {

// The result code of varnel_connect.
std::int32_t connectClient(VarnelClient& client);

// The phases, in order; the client lock is held by the caller.
// started_ms: the monotonic time the connect began.
Status connectInternal(VarnelClient& client, std::int64_t started_ms);

}  // namespace varnel

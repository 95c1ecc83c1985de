// The address step of a connect: the static IPv4 and IPv6 configuration,
// applied once the adapter is open.
#pragma once

#include "base/result.h"

struct VarnelClient;

namespace varnel {

// Nothing without a static_ip block. A static IPv4 address the host may
// not take (lease_guard.h: one it already uses, a network shorter than /8)
// is not applied and fails the connect with AdapterConfigurationFailed
// after its error line; other failures are logged and the connect goes on.
Status applyStaticAddressing(VarnelClient& client);

// Forgets the addresses an earlier session of the handle learned or set, so
// a new connect neither reports them nor routes through an old gateway.
void clearSessionAddresses(VarnelClient& client);

}  // namespace varnel

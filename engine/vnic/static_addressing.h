// The address step of a connect: the static IPv4 and IPv6 configuration,
// applied once the adapter is open.
#pragma once

struct VarnelClient;

namespace varnel {

// Nothing without a static_ip block. Failures are logged; the connect goes
// on.
void applyStaticAddressing(VarnelClient& client);

// Forgets the addresses an earlier session of the handle learned or set, so
// a new connect neither reports them nor routes through an old gateway.
void clearSessionAddresses(VarnelClient& client);

}  // namespace varnel

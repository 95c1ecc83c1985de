// The address step of a connect: the static IPv4 and IPv6 configuration,
// applied once the adapter is open.
#pragma once

struct VarnelClient;

namespace varnel {

// Nothing without a static_ip block. Failures are logged; the connect goes
// on.
void applyStaticAddressing(VarnelClient& client);

}  // namespace varnel

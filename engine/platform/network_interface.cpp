/*
 * Maps an interface name to its kernel index through if_nametoindex.
 */
#include "platform/network_interface.h"

#include <net/if.h>

namespace varnel {

std::uint32_t interfaceIndex(const char* name) { return ::if_nametoindex(name); }

}  // namespace varnel

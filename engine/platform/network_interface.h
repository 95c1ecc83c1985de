// Network interface lookups of the host.
#pragma once

#include <cstdint>

namespace varnel {

// The interface's index, 0 when no interface has that name.
std::uint32_t interfaceIndex(const char* name);

}  // namespace varnel

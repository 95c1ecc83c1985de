// Sleeping the calling thread. Waits in the engine sleep in short steps and
// look at their stop condition between steps.
#pragma once

#include <cstdint>

namespace varnel {

void sleepMs(std::uint32_t ms);

}  // namespace varnel

// The public header must compile as C++ without any engine definitions.
#include "varnel.h"

#include <type_traits>

static_assert(sizeof(CStats) == 48, "CStats is 48 bytes");
static_assert(std::is_same_v<decltype(&varnel_version), const char* (*)()>, "C linkage and signature");

extern "C" int varnelHeaderCompilesAsCxx(void) {
  CStats stats{};
  return varnel_get_stats(nullptr, &stats) == VARNEL_INVALID_ARGUMENT ? 1 : 0;
}

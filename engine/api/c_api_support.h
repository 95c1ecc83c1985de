// Helpers shared by the exported functions.
#pragma once

#include <string_view>

namespace varnel {

// A NULL text counts as the empty one.
inline std::string_view textArg(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

// Runs f and keeps every exception on this side of the C boundary.
template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace varnel

#pragma once

// Temporary: the transport code logs through these until the engine's log
// sink is in the tree.

#include <cstdio>
#include <string_view>

namespace varnel {

inline void logTransport(const char* level, std::string_view message) {
  std::fprintf(stderr, "%s: %.*s\n", level, static_cast<int>(message.size()), message.data());
}
inline void logError(std::string_view message) { logTransport("error", message); }
inline void logWarning(std::string_view message) { logTransport("warning", message); }
inline void logInfo(std::string_view message) { logTransport("info", message); }

}  // namespace varnel

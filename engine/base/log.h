// The engine's log: one process-wide sink (the host's LogCallback, or
// standard error when none is installed), three levels and named scopes.
// Callable from any engine thread, also while a client lock is held; a line
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnel.h"

#define VARNEL_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace varnel {

enum class LogLevel : std::int32_t { error = 0, warning = 1, info = 2, debug = 3 };

// Prefixes such as "[ROUTING] " belong to the message text, not to a scope.
enum class LogScope : std::uint8_t { general, udp_accel };

// A line handed to the callback, its NUL included, fits this buffer.
inline constexpr std::size_t kLogLineBufferSize = 2048;
inline constexpr std::size_t kLogLineMaxLength = kLogLineBufferSize - 1;

// Lines above this level are never produced; fixed when the engine is built.
inline constexpr LogLevel kBuildLogLevel = LogLevel::info;

std::string_view logScopeName(LogScope scope);
std::string_view logLevelWord(LogLevel level);

// Delivers one line whose message is already complete.
void logLine(LogLevel level, LogScope scope, std::string_view message);

// printf-style forms. An EngineError goes in as %s with errorLabel(error).
void logf(LogLevel level, const char* format, ...) VARNEL_PRINTF_LIKE(2, 3);
void logScopedf(LogLevel level, LogScope scope, const char* format, ...) VARNEL_PRINTF_LIKE(3, 4);
void logError(const char* format, ...) VARNEL_PRINTF_LIKE(1, 2);
void logWarning(const char* format, ...) VARNEL_PRINTF_LIKE(1, 2);
void logInfo(const char* format, ...) VARNEL_PRINTF_LIKE(1, 2);

// Logs every entry of the calling thread's OpenSSL error queue as one
// "OpenSSL: {s}" line at error level, emptying the queue.
void logOpenSslErrors();

// The process-wide sink slot (varnel_set_log_callback).
void setLogCallback(LogCallback callback);
LogCallback logCallback();

// Length of the longest prefix of text that is at most limit bytes and does
// not end inside a UTF-8 sequence that the cut would break.
std::size_t utf8SafePrefixLength(std::string_view text, std::size_t limit);

}  // namespace varnel

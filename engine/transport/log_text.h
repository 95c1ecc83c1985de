#pragma once

// Text that a peer sent, made safe to put into a log line: it can neither
// start a forged line nor leave broken UTF-8 behind.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

// Printable ASCII and well-formed UTF-8 characters stay as they are. Control
// characters (C0, DEL, C1, the Unicode line and paragraph separators), bytes
// that are not well-formed UTF-8 and the backslash itself become \xHH per
// byte, so the original bytes can still be read back from the log.
std::string escapeLogText(std::span<const std::uint8_t> bytes);
std::string escapeLogText(std::string_view text);

}  // namespace varnel

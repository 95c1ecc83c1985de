// EngineError: the one numbered set of errors every engine subsystem returns,
// and its mapping onto the C interface's ApiResultCode values.
#pragma once

#include <cstdint>
#include <string_view>

#include "varnel.h"

namespace varnel {

enum class EngineError : std::uint16_t {
#define X(value, name) name = value,
#include "base/engine_error_list.inc"
#undef X
};

inline constexpr std::uint16_t kEngineErrorCount = 221;

// The bare name ("ConnectionFailed"); "" for a value outside 1..221.
std::string_view errorName(EngineError error);

// The form log lines print: "error." followed by the name
// ("error.ConnectionFailed"); a NUL-terminated static text.
const char* errorLabel(EngineError error);

// The result code varnel_connect returns for a failed connect sequence:
// values 2..16 by table, everything else internal_error (-99).
ApiResultCode apiResultCodeFor(EngineError error);

}  // namespace varnel

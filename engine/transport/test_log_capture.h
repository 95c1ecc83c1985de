#pragma once

// The transport tests name the engine's log capture from their own namespace,
// with the level numbers they compare against.

#include "base/log_capture.h"

namespace varnel::testing {

using varnel::LogCapture;
using varnel::LoggedLine;

inline constexpr int kLogError = 0;
inline constexpr int kLogWarning = 1;
inline constexpr int kLogInfo = 2;

}  // namespace varnel::testing

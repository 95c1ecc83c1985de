#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

namespace app {

// A byte count in 1024-based units named B, KB, MB and GB, exact halves
// rounded up ("1.3 KB" for 1280).
QString formatBytes(std::int64_t bytes);

// A duration as "42s", "5m 7s" or "2h 3m"; parts truncate toward zero, so a
// negative duration prints as its whole seconds ("-90s").
QString formatDuration(std::chrono::milliseconds duration);

}  // namespace app

#include "models/formatting.h"

namespace app {
namespace {

// n / unit rounded half up to `decimals` places, as text. Works on the
// quotient and remainder separately so large counts cannot overflow.
QString scaled(std::int64_t n, std::int64_t unit, int decimals) {
  const std::int64_t scale = decimals == 1 ? 10 : 100;
  const std::int64_t whole = n / unit;
  const std::int64_t rest = n % unit;
  const std::int64_t fraction = (rest * scale + unit / 2) / unit;  // may carry to `scale`
  const std::int64_t units = whole * scale + fraction;
  return QStringLiteral("%1.%2")
      .arg(units / scale)
      .arg(units % scale, decimals, 10, QLatin1Char('0'));
}

}  // namespace

QString formatBytes(std::int64_t bytes) {
  constexpr std::int64_t kKib = 1024;
  constexpr std::int64_t kMib = kKib * 1024;
  constexpr std::int64_t kGib = kMib * 1024;
  if (bytes < kKib) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < kMib) return scaled(bytes, kKib, 1) + QStringLiteral(" KB");
  if (bytes < kGib) return scaled(bytes, kMib, 1) + QStringLiteral(" MB");
  return scaled(bytes, kGib, 2) + QStringLiteral(" GB");
}

QString formatDuration(std::chrono::milliseconds duration) {
  const std::int64_t seconds = duration.count() / 1000;
  const std::int64_t minutes = seconds / 60;
  const std::int64_t hours = minutes / 60;
  if (hours < 1 && minutes < 1) return QStringLiteral("%1s").arg(seconds);
  if (hours < 1) return QStringLiteral("%1m %2s").arg(minutes).arg(seconds % 60);
  return QStringLiteral("%1h %2m").arg(hours).arg(minutes % 60);
}

}  // namespace app

/*
 * Derives display values from live connection counters: time since connect, byte counts as text, a
 * one-line summary and a hash. Each time-dependent method has an overload taking nowMs, so callers
 * and tests can fix the clock. The overload without it reads the current time.
 */
#include "models/connection_stats.h"

#include <QDateTime>
#include <QHashFunctions>

#include "models/formatting.h"

namespace app {

// A function-local static, so every caller shares one default-constructed instance built on first
// use.
const ConnectionStats& ConnectionStats::zero() {
  static const ConnectionStats kZero;
  return kZero;
}

std::chrono::milliseconds ConnectionStats::connectDuration() const {
  return connectDuration(QDateTime::currentMSecsSinceEpoch());
}

// A connectTimeMs of 0 means no start time and gives 0. A clock behind the start is clamped too:
// with now 1000 and start 1500, the result is 0, not -500.
std::chrono::milliseconds ConnectionStats::connectDuration(std::int64_t nowMs) const {
  if (connectTimeMs == 0) return std::chrono::milliseconds{0};
  const std::int64_t elapsed = nowMs - connectTimeMs;
  return std::chrono::milliseconds{elapsed > 0 ? elapsed : 0};
}

QString ConnectionStats::formattedDuration() const {
  return formatDuration(connectDuration());
}

QString ConnectionStats::formattedDuration(std::int64_t nowMs) const {
  return formatDuration(connectDuration(nowMs));
}

QString ConnectionStats::formattedBytesSent() const { return formatBytes(bytesSent); }

QString ConnectionStats::formattedBytesReceived() const { return formatBytes(bytesReceived); }

QString ConnectionStats::toString() const {
  return toString(QDateTime::currentMSecsSinceEpoch());
}

// Uses one nowMs for the duration part, so a fixed clock gives fixed text.
QString ConnectionStats::toString(std::int64_t nowMs) const {
  return QStringLiteral("Stats(") + QChar(0x2191) + formattedBytesSent() + QLatin1Char(' ') +
         QChar(0x2193) + formattedBytesReceived() + QStringLiteral(", ") +
         formattedDuration(nowMs) + QLatin1Char(')');
}

// Mixes the seed with all six counters, so stats that differ in any of them usually hash
// differently.
std::size_t qHash(const ConnectionStats& stats, std::size_t seed) {
  return qHashMulti(seed, stats.bytesSent, stats.bytesReceived, stats.packetsSent,
                    stats.packetsReceived, stats.connectTimeMs, stats.reconnectCount);
}

}  // namespace app

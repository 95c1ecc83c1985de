#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <cstddef>

namespace app {

// The traffic counters of the running session.
struct ConnectionStats {
  std::int64_t bytesSent = 0;
  std::int64_t bytesReceived = 0;
  std::int64_t packetsSent = 0;
  std::int64_t packetsReceived = 0;
  // When the engine began the connect, in ms since the Unix epoch; 0 = unknown.
  std::int64_t connectTimeMs = 0;
  std::int64_t reconnectCount = 0;

  static const ConnectionStats& zero();

  // Time since the connect began; 0 when unknown or not in the past.
  std::chrono::milliseconds connectDuration() const;
  std::chrono::milliseconds connectDuration(std::int64_t nowMs) const;

  QString formattedDuration() const;
  QString formattedDuration(std::int64_t nowMs) const;
  QString formattedBytesSent() const;
  QString formattedBytesReceived() const;
  // "Stats(↑1.5 KB ↓0 B, 42s)"
  QString toString() const;
  QString toString(std::int64_t nowMs) const;

  bool operator==(const ConnectionStats&) const = default;
};

std::size_t qHash(const ConnectionStats& stats, std::size_t seed = 0);

}  // namespace app

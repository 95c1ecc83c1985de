#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <cstddef>

namespace app {

// The traffic counters of the running session.
struct ConnectionStats {
  Q_GADGET
  Q_PROPERTY(qint64 bytesSent MEMBER bytesSent)
  Q_PROPERTY(qint64 bytesReceived MEMBER bytesReceived)
  Q_PROPERTY(qint64 packetsSent MEMBER packetsSent)
  Q_PROPERTY(qint64 packetsReceived MEMBER packetsReceived)
  Q_PROPERTY(qint64 connectTimeMs MEMBER connectTimeMs)
  Q_PROPERTY(qint64 reconnectCount MEMBER reconnectCount)
  Q_PROPERTY(QString formattedDuration READ formattedDuration)
  Q_PROPERTY(QString formattedBytesSent READ formattedBytesSent)
  Q_PROPERTY(QString formattedBytesReceived READ formattedBytesReceived)

 public:
  qint64 bytesSent = 0;
  qint64 bytesReceived = 0;
  qint64 packetsSent = 0;
  qint64 packetsReceived = 0;
  // When the engine began the connect, in ms since the Unix epoch; 0 = unknown.
  qint64 connectTimeMs = 0;
  qint64 reconnectCount = 0;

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

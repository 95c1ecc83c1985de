#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/ordered_json.h"
#include "core/result.h"

namespace app {

// One entry of the connection history.
struct ConnectionRecord {
  Q_GADGET
  Q_PROPERTY(QString profileName MEMBER profileName)
  Q_PROPERTY(QString address MEMBER address)
  Q_PROPERTY(QString hub MEMBER hub)
  Q_PROPERTY(QDateTime connectedAt MEMBER connectedAt)
  Q_PROPERTY(QDateTime disconnectedAt MEMBER disconnectedAt)
  Q_PROPERTY(qint64 bytesSent MEMBER bytesSent)
  Q_PROPERTY(qint64 bytesReceived MEMBER bytesReceived)
  Q_PROPERTY(bool hasError READ hasError)
  Q_PROPERTY(QString errorText READ errorText)
  Q_PROPERTY(QString formattedDuration READ formattedDuration)

 public:
  QString profileName;
  QString address;
  QString hub;
  QDateTime connectedAt;
  QDateTime disconnectedAt;
  qint64 bytesSent = 0;
  qint64 bytesReceived = 0;
  // Absent when the session ended without error; an empty text still counts
  // as an error.
  std::optional<QString> error;

  bool hasError() const { return error.has_value(); }
  QString errorText() const { return error.value_or(QString()); }

  std::chrono::milliseconds duration() const;
  QString formattedDuration() const;

  json::Object toJson() const;
  // Fails with a format error for a missing required value, a value of the
  // wrong type or an unparsable time.
  static Result<ConnectionRecord> fromJson(const json::Object& object);

  bool operator==(const ConnectionRecord&) const = default;
};

}  // namespace app

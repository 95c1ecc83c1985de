#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/ordered_json.h"
#include "core/result.h"

namespace app {

// One entry of the connection history.
struct ConnectionRecord {
  QString profileName;
  QString address;
  QString hub;
  QDateTime connectedAt;
  QDateTime disconnectedAt;
  std::int64_t bytesSent = 0;
  std::int64_t bytesReceived = 0;
  // Absent when the session ended without error; an empty text still counts
  // as an error.
  std::optional<QString> error;

  std::chrono::milliseconds duration() const;
  QString formattedDuration() const;

  json::Object toJson() const;
  // Fails with a format error for a missing required value, a value of the
  // wrong type or an unparsable time.
  static Result<ConnectionRecord> fromJson(const json::Object& object);

  bool operator==(const ConnectionRecord&) const = default;
};

}  // namespace app

#pragma once

#include <QDateTime>
#include <QString>

#include "models/enumerations.h"

namespace app {

// One line of the in-app log.
struct LogEntry {
  QDateTime timestamp;  // local time
  LogLevel level = LogLevel::info;
  QString message;

  // "[09:05:03] [WRN] x", the time of day as the timestamp holds it.
  QString formatted() const;
  bool operator==(const LogEntry&) const = default;
};

// "DBG", "INF", "WRN" or "ERR".
QString levelTag(LogLevel level);

}  // namespace app

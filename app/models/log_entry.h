#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include "models/enumerations.h"

namespace app {

// One line of the in-app log.
struct LogEntry {
  Q_GADGET
  Q_PROPERTY(QDateTime timestamp MEMBER timestamp)
  Q_PROPERTY(app::enums::LogLevel level MEMBER level)
  Q_PROPERTY(QString message MEMBER message)
  Q_PROPERTY(QString formatted READ formatted)

 public:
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

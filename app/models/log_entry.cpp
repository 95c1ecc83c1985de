/*
 * Turns a log level into a three-letter tag and builds an entry's display line from the time of
 * day, that tag and the message, each part in brackets.
 */
#include "models/log_entry.h"

namespace app {

QString levelTag(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return QStringLiteral("DBG");
    case LogLevel::info: return QStringLiteral("INF");
    case LogLevel::warning: return QStringLiteral("WRN");
    case LogLevel::error: return QStringLiteral("ERR");
  }
  return {};
}

QString LogEntry::formatted() const {
  return QLatin1Char('[') + timestamp.toString(QStringLiteral("HH:mm:ss")) +
         QStringLiteral("] [") + levelTag(level) + QStringLiteral("] ") + message;
}

}  // namespace app

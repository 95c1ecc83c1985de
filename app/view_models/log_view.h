#pragma once

// The log screen's filtering and export.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include "core/result.h"
#include "models/log_entry.h"

namespace app {

// The entries at or above `minimum` (all without one) whose message
// contains `filter`, compared without regard to case; the time and the level
// tag are not searched.
QList<LogEntry> filterLog(const QList<LogEntry>& entries, std::optional<LogLevel> minimum,
                          const QString& filter);

// The formatted lines joined by "\n", none after the last.
QString logText(const QList<LogEntry>& entries);

// "varnel_log_" + local time as 2026-12-14T16-05-03 + ".txt".
QString logExportFileName(const QDateTime& localTime);

// Writes `text` in UTF-8 to a new file in `folder` (created when missing)
// and gives its full path. The file is named after `localTime`; when that
// name is taken, "-2", "-3" and so on stand before ".txt", so an export never
// replaces an earlier one. The file is the user's alone (mode 0600), as the
// log file is. A failure names the path and the reason.
Result<QString> exportLog(const QString& folder, const QString& text, const QDateTime& localTime);

}  // namespace app

/*
 * Filters and formats log entries for display, and writes them to an export file. exportLog makes
 * the folder, then claims a new file name with an exclusive create and writes the UTF-8 text. It
 * removes a partly written file when the write or the flush fails, and each failure message names
 * the path and the reason.
 */
#include "view_models/log_view.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/atomic_file.h"

namespace app {

QList<LogEntry> filterLog(const QList<LogEntry>& entries, std::optional<LogLevel> minimum,
                          const QString& filter) {
  QList<LogEntry> shown;
  for (const LogEntry& entry : entries) {
    // Levels are compared by enum value, so a minimum admits its own level and every later one; an
    // empty filter admits every message.
    if (minimum && static_cast<int>(entry.level) < static_cast<int>(*minimum)) continue;
    if (!filter.isEmpty() && !entry.message.contains(filter, Qt::CaseInsensitive)) continue;
    shown.append(entry);
  }
  return shown;
}

QString logText(const QList<LogEntry>& entries) {
  QStringList lines;
  lines.reserve(entries.size());
  for (const LogEntry& entry : entries) lines.append(entry.formatted());
  return lines.join(QLatin1Char('\n'));
}

QString logExportFileName(const QDateTime& localTime) {
  return QStringLiteral("varnel_log_") + localTime.toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss")) +
         QStringLiteral(".txt");
}

Result<QString> exportLog(const QString& folder, const QString& text, const QDateTime& localTime) {
  if (folder.isEmpty()) {
    return Failure{Exception(QStringLiteral("Export failed: no Documents folder"))};
  }
  QDir dir(folder);
  // A missing folder is made owner-only, as the log file's is.
  if (!makePrivateFolders(folder)) {
    return Failure{Exception(QStringLiteral("Export failed: cannot create %1").arg(folder))};
  }
  // chopped(4) drops ".txt", so that a counter can stand before the extension.
  const QString base = logExportFileName(localTime).chopped(4);
  const QByteArray bytes = text.toUtf8();
  constexpr int kMaxAttempts = 1000;
  // Tries the plain name first, then base-2.txt up to base-1000.txt. For example, a second export
  // within the same second gets "-2".
  for (int n = 1; n <= kMaxAttempts; ++n) {
    const QString name = n == 1 ? base + QStringLiteral(".txt")
                                : QStringLiteral("%1-%2.txt").arg(base).arg(n);
    const QString path = dir.filePath(name);
    QFile file(path);
    // NewOnly creates the file or fails when it exists, in one step, so two
    // exports cannot pick the same name. Owner-only, like the log file whose
    // lines it holds.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      // Only a name that already exists moves on to the next number; any other open failure ends
      // the export with the system's reason.
      if (QFileInfo::exists(path)) continue;
      return Failure{Exception(QStringLiteral("Export failed: %1: %2").arg(path, file.errorString()))};
    }
    // A short write or a failed flush removes the file, so no partial export stays under that
    // name.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      const QString reason = file.errorString();
      file.close();
      file.remove();
      return Failure{Exception(QStringLiteral("Export failed: %1: %2").arg(path, reason))};
    }
    file.close();
    // The error state is checked once more after close, and any error found there fails the
    // export.
    if (file.error() != QFileDevice::NoError) {
      return Failure{Exception(QStringLiteral("Export failed: %1: %2").arg(path, file.errorString()))};
    }
    return Success<QString>{path};
  }
  // Reached only when all 1000 names already exist.
  return Failure{Exception(QStringLiteral("Export failed: too many exports named %1").arg(base))};
}

}  // namespace app

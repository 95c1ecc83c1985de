/*
 * Tests the log screen's helpers. filterLog narrows entries by an inclusive minimum level and by
 * case-insensitive text searched in the message only, and keeps their order. logText renders
 * "[hh:mm:ss] [TAG] message" lines joined by "\n". exportLog writes UTF-8 text into a folder it
 * creates if needed, names the file after the local time to the second, and adds "-2", "-3"
 * instead of replacing an earlier file. Owner-only permissions are checked under a zero umask, and
 * failures return a result whose message starts with "Export failed: ".
 */
#include "view_models/log_view.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

// Every entry gets the same timestamp, so entries differ only in level and message, and logText
// shows each with the time 16:05:03.
LogEntry entry(LogLevel level, const char* message) {
  return LogEntry{QDateTime(QDate(2026, 12, 14), QTime(16, 5, 3)), level, QString::fromUtf8(message)};
}

// There is one entry per level, in ascending order from debug to error. The expected lists below
// follow this order, so filterLog must keep the input order.
const QList<LogEntry> kLog = {
    entry(LogLevel::debug, "dial 203.0.113.7"),
    entry(LogLevel::info, "Connected"),
    entry(LogLevel::warning, "Slow tick"),
    entry(LogLevel::error, "Connect failed: Error 5"),
};

// A minimum of nullopt means no level threshold, and an empty filter means no text filter.
// messages holds the expected messages in order.
struct FilterCase {
  const char* name;
  std::optional<LogLevel> minimum;
  const char* filter;
  QStringList messages;
};

class LogFilters : public testing::TestWithParam<FilterCase> {};

// Only the messages are compared, so the time and the level tags play no part in this check.
TEST_P(LogFilters, ShowTheMatchingEntries) {
  QStringList messages;
  for (const LogEntry& e : filterLog(kLog, GetParam().minimum, QString::fromUtf8(GetParam().filter))) {
    messages.append(e.message);
  }
  EXPECT_EQ(messages, GetParam().messages);
}

// "FromWarning" keeps warning itself, so the minimum is inclusive. "TimeIsNotSearched" finds
// nothing even though every entry's time contains 16:05. In "LevelAndText", the info minimum drops
// the debug "dial" entry, and "connect" matches both "Connected" and "Connect failed" whatever
// their case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilters,
    testing::Values(
        FilterCase{"All", std::nullopt, "", {"dial 203.0.113.7", "Connected", "Slow tick", "Connect failed: Error 5"}},
        FilterCase{"FromWarning", LogLevel::warning, "", {"Slow tick", "Connect failed: Error 5"}},
        FilterCase{"FromError", LogLevel::error, "", {"Connect failed: Error 5"}},
        FilterCase{"TextIgnoresCase", std::nullopt, "error", {"Connect failed: Error 5"}},
        FilterCase{"TagIsNotSearched", std::nullopt, "ERR", {"Connect failed: Error 5"}},
        FilterCase{"TimeIsNotSearched", std::nullopt, "16:05", {}},
        FilterCase{"LevelAndText", LogLevel::info, "connect", {"Connected", "Connect failed: Error 5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The output has a 24-hour time without a date and a three-letter tag. There is no "\n" after the
// last line, and an empty list gives a null QString.
TEST(LogText, JoinsTheLinesWithoutATrailingBreak) {
  EXPECT_EQ(logText({kLog[1], kLog[2]}), QStringLiteral("[16:05:03] [INF] Connected\n[16:05:03] [WRN] Slow tick"));
  EXPECT_EQ(logText({}), QString());
}

// The 250 ms are dropped, and the colons of the time become hyphens in the name.
TEST(LogExport, NamesTheFileAfterTheLocalTime) {
  EXPECT_EQ(logExportFileName(QDateTime(QDate(2026, 12, 14), QTime(16, 5, 3, 250))),
            QStringLiteral("varnel_log_2026-12-14T16-05-03.txt"));
}

// Three exports in the same second go to the plain name, then "-2" and "-3" before ".txt". Empty
// text still succeeds and writes a file.
TEST(LogExport, WritesUtf8AndNeverReplacesAnEarlierExport) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("Documents"));  // missing: created
  const QDateTime at(QDate(2026, 12, 14), QTime(16, 5, 3));
  const auto first = exportLog(folder, QStringLiteral("first \u2713"), at);
  const auto second = exportLog(folder, QStringLiteral("second"), at);
  const auto third = exportLog(folder, QString(), at);
  ASSERT_TRUE(first.isSuccess() && second.isSuccess() && third.isSuccess());
  EXPECT_EQ(*first.valueOrNull(), folder + QStringLiteral("/varnel_log_2026-12-14T16-05-03.txt"));
  EXPECT_EQ(*second.valueOrNull(), folder + QStringLiteral("/varnel_log_2026-12-14T16-05-03-2.txt"));
  EXPECT_EQ(*third.valueOrNull(), folder + QStringLiteral("/varnel_log_2026-12-14T16-05-03-3.txt"));
  QFile file(*first.valueOrNull());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The raw bytes equal toUtf8 of the text, so the check mark is written as UTF-8 with nothing
  // before it.
  EXPECT_EQ(file.readAll(), QStringLiteral("first \u2713").toUtf8());
  EXPECT_EQ(QFileInfo(*third.valueOrNull()).size(), 0);
}

// The export holds the log file's lines, so it is as private as that file,
// whatever the umask, and so is the Documents folder it makes.
TEST(LogExport, AnExportIsOwnerOnly) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("Documents"));
  // With a zero umask the process mask removes no bits, so the 0600 and 0700 checks below must
  // come from exportLog itself. The old mask is restored right after.
  const mode_t saved = ::umask(0);
  const auto exported = exportLog(folder, QStringLiteral("Connected to data backend 198.51.100.4"),
                                  QDateTime(QDate(2026, 12, 14), QTime(16, 5, 3)));
  ::umask(saved);
  ASSERT_TRUE(exported.isSuccess());
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(*exported.valueOrNull()).constData(), &info), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so 0600 also means none
  // of those is set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A regular file at "file" makes "file/Documents" impossible to create. An empty folder gets its
// own fixed message.
TEST(LogExport, ReportsAFolderThatCannotBeMade) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath(QStringLiteral("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const auto result = exportLog(dir.filePath(QStringLiteral("file/Documents")), QStringLiteral("x"),
                                QDateTime::currentDateTime());
  ASSERT_TRUE(result.isFailure());
  EXPECT_TRUE(result.errorOrNull()->message().startsWith(QStringLiteral("Export failed: ")));
  const auto none = exportLog(QString(), QStringLiteral("x"), QDateTime::currentDateTime());
  ASSERT_TRUE(none.isFailure());
  EXPECT_EQ(none.errorOrNull()->message(), QStringLiteral("Export failed: no Documents folder"));
}

TEST(LogExport, ReportsAFolderThatCannotBeWritten) {
  // /proc/self exists, and nobody, root included, may create files in it.
  const auto result = exportLog(QStringLiteral("/proc/self"), QStringLiteral("x"), QDateTime::currentDateTime());
  ASSERT_TRUE(result.isFailure());
  // The message carries the path of the file it tried to write, folder and name prefix included.
  EXPECT_TRUE(result.errorOrNull()->message().startsWith(QStringLiteral("Export failed: /proc/self/varnel_log_")));
}

}  // namespace
}  // namespace app

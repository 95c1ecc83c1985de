/*
 * Tests LogViewModel against a FakeVpn holding three entries at one fixed time, so each formatted
 * line is predictable. Each Screen gives a fresh model whose Documents folder lies in a temporary
 * directory, and a signal spy collects its messages. Tests change the filters, the VPN's entries
 * or call notify(), then check the shown text, the signals, the clipboard and the exported files.
 */
#include "view_models/log_view_model.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/gtest_qt_printers.h"
#include "view_models/clipboard.h"
#include "view_models/fake_ports.h"

namespace app {
namespace {

using testing::FakeVpn;

// A fixed date and time make every formatted line begin with "[16:05:03]".
LogEntry entry(LogLevel level, const char* message) {
  return {QDateTime(QDate(2026, 12, 14), QTime(16, 5, 3)), level, QLatin1String(message)};
}

struct Screen {
  // Members are built before this body runs, so the model already exists when the entries are set,
  // and notify() is needed for it to see them.
  Screen() {
    vpn.entries = {entry(LogLevel::debug, "probe"), entry(LogLevel::info, "Connected"),
                   entry(LogLevel::error, "Error: handshake")};
    vpn.notify();
  }
  // This order creates the directory and the VPN before the model that uses them, and destroys
  // them after it.
  QTemporaryDir dir;
  FakeVpn vpn;
  LogViewModel model{&vpn, dir.filePath(QStringLiteral("Documents")), nullptr};
  QSignalSpy messages{&model, &LogViewModel::message};
};

TEST(LogViewModel, FiltersByLevelAndText) {
  Screen s;
  // Three lines joined by newlines contain two newlines.
  EXPECT_EQ(s.model.shownText().count(QLatin1Char('\n')), 2);
  // A minimum of warning drops the debug and info entries, leaving the error line.
  s.model.setMinimumLevel(static_cast<int>(LogLevel::warning));
  EXPECT_EQ(s.model.shownText(), QStringLiteral("[16:05:03] [ERR] Error: handshake"));
  s.model.setMinimumLevel(-1);
  // "CONN" matches "Connected" regardless of case.
  s.model.setFilterText(QStringLiteral("CONN"));
  EXPECT_EQ(s.model.shownText(), QStringLiteral("[16:05:03] [INF] Connected"));
  s.model.setFilterText(QStringLiteral("nothing"));
  EXPECT_FALSE(s.model.hasShownEntries());
  EXPECT_EQ(s.model.emptyText(), QStringLiteral("No matching entries"));
  s.model.setFilterText({});
  // The fake emits changed, so logEmpty turns true, and emptyText returns to its no-entries text
  // now that the filter is cleared.
  s.vpn.clearLog();
  EXPECT_TRUE(s.model.logEmpty());
  EXPECT_EQ(s.model.emptyText(), QStringLiteral("No log entries"));
}

TEST(LogViewModel, ScrollsToTheEndOnlyWhenShownEntriesChange) {
  Screen s;
  QSignalSpy scrolls(&s.model, &LogViewModel::scrollToEnd);
  QSignalSpy texts(&s.model, &LogViewModel::shownTextChanged);
  // The same entries after a notify leave the text as it was, so nothing is emitted.
  s.vpn.notify();  // a statistics tick: nothing new
  EXPECT_EQ(texts.size(), 0);
  s.vpn.entries.append(entry(LogLevel::info, "more"));
  s.vpn.notify();
  EXPECT_EQ(texts.size(), 1);
  EXPECT_EQ(scrolls.size(), 1);
  s.model.setAutoScroll(false);
  s.vpn.entries.append(entry(LogLevel::info, "again"));
  s.vpn.notify();
  EXPECT_EQ(scrolls.size(), 1);
}

TEST(LogViewModel, CopyPutsTheShownTextOnTheClipboard) {
  Screen s;
  s.model.setFilterText(QStringLiteral("probe"));
  s.model.copyAll();
  EXPECT_EQ(lastClipboardText(), QStringLiteral("[16:05:03] [DBG] probe"));
  EXPECT_EQ(s.messages.last().at(0).toString(), QStringLiteral("Log copied to clipboard"));
  EXPECT_EQ(s.messages.last().at(1).toInt(), 3000);
}

TEST(LogViewModel, TwoExportsWriteTwoFiles) {
  Screen s;
  s.model.exportToFile();
  s.model.exportToFile();
  ASSERT_EQ(s.messages.size(), 2);
  const QString first = s.messages.at(0).at(0).toString();
  const QString second = s.messages.at(1).at(0).toString();
  ASSERT_TRUE(first.startsWith(QStringLiteral("Exported to "))) << first.toStdString();
  ASSERT_TRUE(second.startsWith(QStringLiteral("Exported to "))) << second.toStdString();
  // 12 is the length of "Exported to ".
  const QString firstPath = first.mid(12);
  const QString secondPath = second.mid(12);
  // Whether or not both exports fall within the same second, the second gets a name of its own.
  EXPECT_NE(firstPath, secondPath);
  EXPECT_TRUE(QFileInfo(firstPath).fileName().startsWith(QStringLiteral("varnel_log_")));
  QFile file(firstPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()), s.model.shownText());
}

TEST(LogViewModel, AFailedExportIsReported) {
  QTemporaryDir dir;
  // A regular file stands where a folder is needed, so the Documents folder under it cannot be
  // created.
  const QString blocker = dir.filePath(QStringLiteral("file"));
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  FakeVpn vpn;
  LogViewModel model(&vpn, blocker + QStringLiteral("/Documents"), nullptr);
  QSignalSpy messages(&model, &LogViewModel::message);
  model.exportToFile();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages.at(0).at(0).toString().startsWith(QStringLiteral("Export failed: ")))
      << messages.at(0).at(0).toString().toStdString();
}

TEST(LogViewModel, VerboseSwitchGoesToTheService) {
  Screen s;
  s.model.setVerboseLogging(true);
  EXPECT_TRUE(s.model.verboseLogging());
  s.model.setVerboseLogging(false);
  // The fake appends a log entry naming the new state, and the refresh that follows puts it last
  // in the shown text.
  EXPECT_TRUE(s.model.shownText().endsWith(QStringLiteral("Verbose logging disabled")));
}

}  // namespace
}  // namespace app

/*
 * Drives the log, history, about and account screens through a harness that loads each QML file
 * and finds its items by object name, and checks what they show and what they change. The fixture
 * points ScreenServices at a fake VPN and a fake account before each test and resets it
 * afterwards. Each test fills the fakes, loads one screen, then clicks or types and asserts on the
 * item text, the fakes' recorded calls, the clipboard or the emitted signals.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "platform/test_event_loop.h"
#include "services/test_backend.h"
#include "shell/screen_harness.h"
#include "view_models/fake_ports.h"
#include "view_models/link_policy.h"

namespace app {
namespace {

using testing::FakeAccount;
using testing::FakeVpn;

// Each test gets a new temporary folder, new fakes and a new harness, so nothing carries over
// between tests.
struct SmallScreenTest : ::testing::Test {
  void SetUp() override {
    test::installTestSettings();
    // The screens reach the fakes only through ScreenServices, so this must run before ui.load;
    // the Documents folder lies inside the temporary folder, which is why the export test can
    // predict the path.
    ScreenServices::current() = {.vpn = &vpn, .account = &account, .documentsFolder = dir.filePath(QStringLiteral("Documents"))};
  }
  // Clears the pointers so no later code reaches fakes that are about to be destroyed.
  void TearDown() override { ScreenServices::current() = {}; }

  // Every entry gets the same fixed time, so a formatted line is always predictable, for example
  // "[16:05:03] [ERR] Error: refused".
  static LogEntry entry(LogLevel level, const char* message) {
    return {QDateTime(QDate(2026, 12, 14), QTime(16, 5, 3)), level, QLatin1String(message)};
  }

  // Members are destroyed in reverse order, so ui goes first, then the fakes, then the temporary
  // folder.
  QTemporaryDir dir;
  FakeVpn vpn;
  FakeAccount account;
  test::ScreenHarness ui;
};

// With no entries, the copy, export and clear tools are disabled and the empty text shows.
TEST_F(SmallScreenTest, LogEmptyDisablesItsTools) {
  ASSERT_NE(ui.load(QStringLiteral("LogScreen.qml"), {420, 760}), nullptr);
  EXPECT_EQ(ui.text(QStringLiteral("emptyText")), QStringLiteral("No log entries"));
  EXPECT_FALSE(ui.item(QStringLiteral("copyButton"))->isEnabled());
  EXPECT_FALSE(ui.item(QStringLiteral("exportButton"))->isEnabled());
  EXPECT_FALSE(ui.item(QStringLiteral("clearButton"))->isEnabled());
}

TEST_F(SmallScreenTest, LogFilterCopyExportClear) {
  vpn.entries = {entry(LogLevel::info, "Connected"), entry(LogLevel::error, "Error: refused"),
                 entry(LogLevel::debug, "probe")};
  ASSERT_NE(ui.load(QStringLiteral("LogScreen.qml"), {600, 760}), nullptr);
  // Only the second entry contains "error" (its level, ERR, and its text both match), so a single
  // line is left.
  ui.type(QStringLiteral("filterField"), QStringLiteral("error"));
  EXPECT_EQ(ui.text(QStringLiteral("logText")), QStringLiteral("[16:05:03] [ERR] Error: refused"));
  ASSERT_TRUE(ui.shown(QStringLiteral("clearFilterButton")));
  ui.click(QStringLiteral("clearFilterButton"));
  EXPECT_FALSE(ui.shown(QStringLiteral("clearFilterButton")));
  // With the filter cleared, all three entries show again; three lines joined by newlines have two
  // newlines.
  EXPECT_EQ(ui.text(QStringLiteral("logText")).count(QLatin1Char('\n')), 2);

  // With the WRN chip chosen, the info and debug entries are hidden and only the ERR line remains.
  ui.click(QStringLiteral("levelChipWRN"));
  EXPECT_EQ(ui.text(QStringLiteral("logText")), QStringLiteral("[16:05:03] [ERR] Error: refused"));
  // Copy takes the text as it is filtered now, so the clipboard holds only the one visible line.
  ui.click(QStringLiteral("copyButton"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("[16:05:03] [ERR] Error: refused"));
  EXPECT_EQ(ui.message(), QStringLiteral("Log copied to clipboard"));
  ui.click(QStringLiteral("exportButton"));
  // The file name continues after the varnel_log_ prefix, so only the start of the message is
  // compared.
  EXPECT_TRUE(ui.message().startsWith(QStringLiteral("Exported to ") + dir.filePath(QStringLiteral("Documents/varnel_log_"))))
      << ui.message().toStdString();
  ui.click(QStringLiteral("levelChipAll"));
  EXPECT_EQ(ui.text(QStringLiteral("logText")).count(QLatin1Char('\n')), 2);

  ui.click(QStringLiteral("verboseSwitch"));
  EXPECT_TRUE(vpn.verbose);
  ui.click(QStringLiteral("autoScrollButton"));
  // The auto-scroll state is read from the view model held in the screen's vm property.
  EXPECT_FALSE(ui.screen()->property("vm").value<QObject*>()->property("autoScroll").toBool());
  ui.click(QStringLiteral("clearButton"));
  EXPECT_TRUE(vpn.entries.isEmpty());
  EXPECT_TRUE(ui.shown(QStringLiteral("emptyText")));
}

TEST_F(SmallScreenTest, HistoryCardsAndClearing) {
  ASSERT_NE(ui.load(QStringLiteral("HistoryScreen.qml"), {420, 760}), nullptr);
  EXPECT_TRUE(ui.shown(QStringLiteral("emptyHistory")));
  EXPECT_FALSE(ui.shown(QStringLiteral("clearHistoryButton")));

  ConnectionRecord record;
  record.profileName = QStringLiteral("203.0.113.7 - HUB");
  record.address = QStringLiteral("203.0.113.7");
  record.hub = QStringLiteral("HUB");
  record.connectedAt = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
  record.disconnectedAt = record.connectedAt.addSecs(42);
  record.error = QStringLiteral("Authentication failed");
  vpn.records = {record};
  // The screen does not see the new records until the fake signals a change and the event loop
  // settles.
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.shown(QStringLiteral("historyCard")));
  // connectedAt appears as year-month-day hour:minute; the seconds are dropped.
  EXPECT_EQ(ui.text(QStringLiteral("historyTime")), QStringLiteral("2026-03-03 09:05"));
  EXPECT_EQ(ui.text(QStringLiteral("historyError")), QStringLiteral("Authentication failed"));

  ui.click(QStringLiteral("clearHistoryButton"));
  ASSERT_TRUE(ui.shown(QStringLiteral("clearHistoryDialog")));
  ui.click(QStringLiteral("clearHistoryDialogCancel"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("clearHistoryDialog")); }, 5000));  // the closing transition
  // Cancel leaves the record in place; only Confirm empties it.
  EXPECT_EQ(vpn.records.size(), 1);
  ui.click(QStringLiteral("clearHistoryButton"));
  ui.click(QStringLiteral("clearHistoryDialogConfirm"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("clearHistoryDialog")); }, 5000));  // the closing transition
  EXPECT_TRUE(vpn.records.isEmpty());
  EXPECT_TRUE(ui.shown(QStringLiteral("emptyHistory")));
}

TEST_F(SmallScreenTest, AboutShowsVersionsAndOpensTheMakerSite) {
  QList<QUrl> opened;
  // The recorder takes the place of the real opener, so a click records the URL instead of opening
  // a browser.
  LinkOpener::setOpener([&](const QUrl& url) {
    opened.append(url);
    return true;
  });
  vpn.library = QStringLiteral("unknown");
  ASSERT_NE(ui.load(QStringLiteral("AboutScreen.qml"), {420, 760}), nullptr);
  EXPECT_EQ(ui.object(QStringLiteral("appRow"))->property("subtitle").toString(), QStringLiteral("v1.3.3"));
  // The library version is shown with a "v" prefix even when it is not a number.
  EXPECT_EQ(ui.object(QStringLiteral("libraryRow"))->property("subtitle").toString(), QStringLiteral("vunknown"));
  EXPECT_EQ(ui.object(QStringLiteral("makerRow"))->property("subtitle").toString(), QStringLiteral("www.example.invalid"));
  ui.click(QStringLiteral("makerRow"));
  ASSERT_EQ(opened.size(), 1);
  // The site subtitle, which has no scheme, opens as an https URL with a trailing slash.
  EXPECT_EQ(opened.first(), QUrl(QStringLiteral("https://www.example.invalid/")));
  // Restores the default opener so later tests are not affected.
  LinkOpener::setOpener({});
}

TEST_F(SmallScreenTest, AccountRowsAndActions) {
  ConnectionInfo info;
  info.username = QStringLiteral("alice");
  // This expiry is already past, so the badge reads EXPIRED.
  info.expiry = QStringLiteral("20200101");
  account.info = info;
  account.adminCall.answer = QStringLiteral("https://admin.example.invalid/panel");
  ASSERT_NE(ui.load(QStringLiteral("AccountScreen.qml"), {420, 1400}), nullptr);
  // The spy is created after load, so it counts only the pages that the clicks push.
  QSignalSpy pages(ui.screen(), SIGNAL(pushPage(QString, QString, bool)));
  EXPECT_EQ(ui.object(QStringLiteral("usernameRow"))->property("subtitle").toString(), QStringLiteral("alice"));
  EXPECT_EQ(ui.text(QStringLiteral("badgeText")), QStringLiteral("EXPIRED"));

  ui.click(QStringLiteral("adminRow"));
  ASSERT_EQ(pages.size(), 1);
  EXPECT_EQ(pages.at(0).at(1).toString(), QStringLiteral("Administration"));
  // Acts as the pushed admin page closing with true, which makes the screen refresh the account
  // once.
  QMetaObject::invokeMethod(ui.screen(), "pageClosed", Q_ARG(QVariant, true));
  EXPECT_EQ(account.refreshCall.calls, 1);

  account.refreshCall.answer = RefreshOutcome::unreachable;
  ui.click(QStringLiteral("refreshRow"));
  EXPECT_EQ(ui.message(), QStringLiteral("Could not refresh connection info: the KelvraVPN servers did not answer"));

  ui.click(QStringLiteral("supportRow"));
  EXPECT_EQ(ui.message(), QStringLiteral("Support: support@example.invalid"));
  // The message action copies only the address, not the "Support: " prefix.
  ui.click(QStringLiteral("messageAction"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("support@example.invalid"));
}

TEST_F(SmallScreenTest, LogoutAsksThenClearsAndLeaves) {
  account.info = ConnectionInfo{};
  // The connected state and the single profile let the test check that confirming logout
  // disconnects and removes the profiles.
  vpn.profileList = {VpnProfile{}};
  vpn.vpnState = VpnState::connected;
  ASSERT_NE(ui.load(QStringLiteral("AccountScreen.qml"), {420, 1400}), nullptr);
  QSignalSpy routes(ui.screen(), SIGNAL(navigate(QString)));
  ui.click(QStringLiteral("logoutRow"));
  ASSERT_TRUE(ui.shown(QStringLiteral("logoutDialog")));
  ui.click(QStringLiteral("logoutDialogCancel"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("logoutDialog")); }, 5000));  // the closing transition
  // Cancel neither clears the account nor disconnects.
  EXPECT_EQ(account.clears, 0);
  ui.click(QStringLiteral("logoutRow"));
  ui.click(QStringLiteral("logoutDialogConfirm"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("logoutDialog")); }, 5000));  // the closing transition
  EXPECT_EQ(vpn.disconnectCall.calls, 1);
  EXPECT_TRUE(vpn.profileList.isEmpty());
  EXPECT_EQ(account.clears, 1);
  ASSERT_EQ(routes.size(), 1);
  EXPECT_EQ(routes.at(0).at(0).toString(), QStringLiteral("/startup"));
}

// With no account info set, only the title is shown and the account card stays hidden.
TEST_F(SmallScreenTest, AccountWithoutAnAccountShowsOnlyTheTitle) {
  ASSERT_NE(ui.load(QStringLiteral("AccountScreen.qml"), {420, 760}), nullptr);
  EXPECT_EQ(ui.text(QStringLiteral("titleText")), QStringLiteral("Account"));
  EXPECT_FALSE(ui.shown(QStringLiteral("accountCard")));
}

}  // namespace
}  // namespace app

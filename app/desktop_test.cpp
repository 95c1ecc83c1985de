// The program as started, in a real window on a desktop session with a
// window manager and a tray host: clicks on the tray icon, closing the
// window, and a later start while it runs. The tests that connect reach the
// project's test VPN server inside a network namespace of their own, so
// they need root; the others run as anyone.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>


#include "ffi/testing/test_tunnel_namespace.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_desktop.h"
#include "platform/test_event_loop.h"
#include "platform/test_silent_server.h"
#include "services/profile_repository.h"
#include "services/test_program_home.h"
#include "services/test_server_profile.h"
#include "test_server_fixture.h"

namespace app {
namespace {

using test::DesktopSession;
using test::DesktopWindow;
using test::spinUntil;
using varnel::testing::TestServer;

constexpr int kWaitMs = 30000;
// How long the tests leave the program after its window hid in the tray
// before they open the tray's menu (openTrayMenu).
constexpr int kSettleAfterHidingMs = 2000;

// Where the pointer rests between clicks: away from the tray icon (no
// tooltip) and from the window.
constexpr QPoint kRestingPoint{1270, 790};

// A menu on the screen: a window of the program's own placing on the
// screen itself (not inside the tray, as its icon is) that is no tooltip.
std::optional<DesktopWindow> menuIn(const std::vector<DesktopWindow>& windows) {
  for (const DesktopWindow& w : windows) {
    if (w.viewable && w.overrideRedirect && w.topLevel && !w.tooltip) return w;
  }
  return std::nullopt;
}
bool menuShownIn(const std::vector<DesktopWindow>& windows) { return menuIn(windows).has_value(); }

// A message at the tray icon: a window of the program's own placing, on
// the screen itself, typed as a tooltip.
bool trayMessageShownIn(const std::vector<DesktopWindow>& windows) {
  for (const DesktopWindow& w : windows) {
    if (w.viewable && w.overrideRedirect && w.topLevel && w.tooltip) return true;
  }
  return false;
}

// How many pixels of `area` are drawn in the connected state's green of
// the light theme.
int connectedGreenIn(const QImage& screen, const QRect& area) {
  int count = 0;
  const QRect r = area.intersected(screen.rect());
  for (int y = r.top(); y <= r.bottom(); y += 2) {
    for (int x = r.left(); x <= r.right(); x += 2) {
      const QColor c = screen.pixelColor(x, y);
      count += std::abs(c.red() - 0x38) < 12 && std::abs(c.green() - 0x8E) < 12 && std::abs(c.blue() - 0x3C) < 12;
    }
  }
  return count;
}

class DesktopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (desktop && HasFailure()) picture(QStringLiteral("failure"));
    end(program);
    end(later);
    desktop.reset();
  }

  static void end(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
      process.kill();
      process.waitForFinished(5000);
    }
  }

  void startDesktop(bool tray) {
    desktop = std::make_unique<DesktopSession>(DesktopSession::Options{.tray = tray});
    ASSERT_TRUE(desktop->start()) << desktop->error().toStdString();
  }

  QString dataFolder() const { return test::programDataFolder(home); }

  void seed(const std::optional<VpnProfile>& profile = std::nullopt, bool autoConnect = false) {
    test::seedProgramHome(home, profile, autoConnect);
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment e = desktop->environmentFor(QProcessEnvironment::systemEnvironment());
    e.insert(extraEnvironment);
    test::pointAtProgramHome(e, home);
    return e;
  }

  // Starts the program and waits for its window (and, on a session with a
  // tray, its icon) to show.
  void startProgram(bool withTray) {
    program.setProcessEnvironment(environment());
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(home.filePath(QStringLiteral("program.log")));
    program.start(QStringLiteral(VARNEL_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(kWaitMs));
    ASSERT_TRUE(spinUntil([&] { return mainWindowViewable(); }, kWaitMs)) << output().toStdString() << describeWindows();
    if (withTray) {
      ASSERT_TRUE(spinUntil([&] { return trayIcon().has_value(); }, kWaitMs)) << output().toStdString();
    }
  }

  std::vector<DesktopWindow> windows() const { return desktop->windowsOf(program.processId()); }
  std::optional<DesktopWindow> mainWindow() const { return mainWindowOf(windows()); }
  bool mainWindowViewable() const {
    const std::optional<DesktopWindow> main = mainWindow();
    return main && main->viewable;
  }
  bool menuShown() const { return menuShownIn(windows()); }
  std::optional<DesktopWindow> trayIcon() const { return trayIconOf(windows()); }
  // The end of the process is noticed by the event loop.
  bool running() const {
    QCoreApplication::processEvents();
    return program.state() == QProcess::Running;
  }

  // What the screen shows of the program, for failure messages.
  std::string describeWindows() const {
    std::string text;
    for (const DesktopWindow& w : windows()) {
      text += QStringLiteral("window %1 \"%2\" %3x%4+%5+%6%7%8%9%10\n")
                  .arg(w.id, 0, 16)
                  .arg(w.title)
                  .arg(w.geometry.width())
                  .arg(w.geometry.height())
                  .arg(w.geometry.x())
                  .arg(w.geometry.y())
                  .arg(w.viewable ? QStringLiteral(" viewable") : QString())
                  .arg(w.overrideRedirect ? QStringLiteral(" override-redirect") : QString())
                  .arg(w.topLevel ? QStringLiteral(" top-level") : QString())
                  .arg(w.tooltip ? QStringLiteral(" tooltip") : QString())
                  .toStdString();
    }
    return text;
  }

  QString output() const {
    QFile file(home.filePath(QStringLiteral("program.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
  }
  // The program's log file: one line per entry of its in-app log.
  QString log() const {
    QFile file(home.filePath(QStringLiteral("Documents/varnel_vpn.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // How far the log has grown, to look for lines written after it.
  qsizetype logMark() const { return log().size(); }
  bool loggedSince(qsizetype mark, const QString& line) const {
    return log().mid(mark).contains(QStringLiteral("] ") + line + u'\n');
  }
  // The history the program stored, newest first.
  QList<ConnectionRecord> storedHistory() const {
    PreferenceStore preferences(dataFolder() + QStringLiteral("/preferences.json"));
    MemorySecureStore secrets;
    ProfileRepository repository({}, preferences, secrets);
    repository.loadHistory();
    return repository.history();
  }

  // Each click lands on another spot of the icon than the one before, so
  // that two quick ones never count as a double click.
  void clickIcon(int button) {
    const std::optional<DesktopWindow> icon = trayIcon();
    ASSERT_TRUE(icon.has_value()) << "no tray icon";
    const QRect r = icon->geometry;
    const QPoint spot = (++iconClicks % 2 == 0) ? QPoint(r.left() + r.width() / 4, r.top() + r.height() / 4)
                                                : QPoint(r.left() + 3 * r.width() / 4, r.top() + 3 * r.height() / 4);
    ASSERT_TRUE(desktop->click(spot, button)) << desktop->error().toStdString();
  }
  // Opens the tray's menu with a right click, and waits until it takes the
  // keys: pressed before it holds the keyboard, they go elsewhere (and a
  // Return that reaches it without the Up before runs its first item).
  void openTrayMenu() {
    // A menu opened in the moment after the window hid was seen, on a busy
    // machine, to close again at once (about one run in fifteen, the menu
    // mapped and gone within milliseconds, with no event from outside the
    // program between): a user sees it flash and clicks again. That moment
    // passes before the test clicks.
    if (sinceHidden.isValid()) {
      spinUntil([&] { return sinceHidden.elapsed() >= kSettleAfterHidingMs; }, kSettleAfterHidingMs + 1000);
    }
    ASSERT_NO_FATAL_FAILURE(clickIcon(3));
    ASSERT_TRUE(spinUntil([&] { return menuShown(); }, kWaitMs))
        << "no menu after a right click\n" << describeWindows() << output().toStdString();
    ASSERT_TRUE(spinUntil([&] { return desktop->keyboardGrabbed(); }, kWaitMs)) << "the menu never took the keys";
  }
  // Closes the window as its title bar's close does; with a tray icon shown
  // that hides it there.
  void closeToTray() {
    ASSERT_TRUE(desktop->closeWindow(mainWindow()->id));
    ASSERT_TRUE(spinUntil([&] { return !mainWindowViewable(); }, kWaitMs)) << "the close did not hide the window";
    sinceHidden.start();
  }
  // Opens the tray's menu with a right click and chooses the item that many
  // steps up from its end (1 "Quit", 3 "Connect" or "Disconnect").
  void chooseFromTrayMenu(int stepsUp) {
    ASSERT_NO_FATAL_FAILURE(openTrayMenu());
    QStringList keys;
    for (int i = 0; i < stepsUp; ++i) keys << QStringLiteral("Up");
    keys << QStringLiteral("Return");
    ASSERT_TRUE(desktop->pressKeys(keys)) << desktop->error().toStdString();
    ASSERT_TRUE(spinUntil([&] { return !menuShown(); }, kWaitMs));
    ASSERT_TRUE(desktop->movePointer(kRestingPoint));
  }
  // A right click opens the menu and Escape closes it; a left click on the
  // minimised window's icon brings that window back, and no menu with it.
  void clickAround() {
    ASSERT_NO_FATAL_FAILURE(openTrayMenu());
    ASSERT_TRUE(desktop->pressKeys({QStringLiteral("Escape")}));
    ASSERT_TRUE(spinUntil([&] { return !menuShown(); }, kWaitMs)) << "the menu stayed after Escape";
    const std::optional<DesktopWindow> main = mainWindow();
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(desktop->minimizeWindow(main->id));
    ASSERT_TRUE(spinUntil([&] { return !mainWindowViewable(); }, kWaitMs)) << "the window was not minimised";
    ASSERT_NO_FATAL_FAILURE(clickIcon(1));
    ASSERT_TRUE(desktop->movePointer(kRestingPoint));
    spinUntil([&] { return mainWindowViewable() || menuShown(); }, kWaitMs);
    EXPECT_FALSE(menuShown()) << "a left click showed the tray's menu";
    ASSERT_TRUE(mainWindowViewable()) << "a left click did not bring the window back";
  }

  // Left and right clicks on the icon as fast as they come, whatever they
  // open; then whatever is open closes and the pointer rests.
  void burstOfClicks(int clicks) {
    for (int i = 0; i < clicks; ++i) ASSERT_NO_FATAL_FAILURE(clickIcon(i % 3 == 2 ? 3 : 1));
    ASSERT_TRUE(desktop->pressKeys({QStringLiteral("Escape")}));
    if (spinUntil([&] { return !menuShown(); }, 2000)) return;
    // The last right click's menu took the keys elsewhere: a click away
    // closes it as it would for a user.
    ASSERT_TRUE(desktop->click(kRestingPoint, 1));
    ASSERT_TRUE(spinUntil([&] { return !menuShown(); }, kWaitMs)) << "a menu stayed open after the burst";
  }

  // Saves a picture of the screen when the run asks for pictures.
  void picture(const QString& name) const {
    const QString folder = qEnvironmentVariable("VARNEL_SCREENSHOT_DIR");
    if (folder.isEmpty() || !desktop) return;
    QDir().mkpath(folder);
    const QString test = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
    desktop->screenshot().save(QDir(folder).filePath(QStringLiteral("desktop-%1-%2.png").arg(test, name)));
  }

  QTemporaryDir home;
  std::unique_ptr<DesktopSession> desktop;
  // Given to the program on top of the session's environment.
  QProcessEnvironment extraEnvironment;
  QProcess program;
  QProcess later;
  int iconClicks = 0;
  // Since the window last hid in the tray.
  QElapsedTimer sinceHidden;
};

// The program on a session that reaches the test VPN server and nothing
// else: a network namespace of the test's own, where the tunnel adapter of
// the session stays apart from everyone else's.
class DesktopTunnelTest : public DesktopTest {
 protected:
  void SetUp() override {
    if (auto why = varnel::namespacesUnavailable()) GTEST_SKIP() << *why;
    tunnel = std::make_unique<test::TunnelNamespace>("vndesktop", QString());
    server = std::make_unique<TestServer>(varnel::testing::TestServerConfig{.users = {{"alice", "Secret"}}, .extra_args = {}, .launcher = {}});
    ASSERT_TRUE(server->start()) << server->error();
  }
  void TearDown() override {
    DesktopTest::TearDown();
    server.reset();
    tunnel.reset();
  }

  // The tunnel carries traffic: the hub's gateway answers through it.
  static bool tunnelAnswers() { return test::pingUntilAnswered("10.77.0.1", 15000) == 0; }
  // The session's adapter, which goes with the session's end.
  static bool tunnelAdapterExists() { return varnel::runProgram({"ip", "link", "show", "varnel-vpn"}) == 0; }

  std::unique_ptr<test::TunnelNamespace> tunnel;
  std::unique_ptr<TestServer> server;
};

// A left click on the tray icon brings up the program's window and nothing
// else; the tray's menu opens only with a right click. Connects and
// disconnects from the menu rebuild it while the clicks go on, some of them
// in quick bursts, and the program outlives all of it.
TEST_F(DesktopTunnelTest, TrayClicksShowTheWindowAloneAndTheProgramOutlivesThemThroughConnects) {
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_NO_FATAL_FAILURE(seed(test::testServerProfile(*server)));
  ASSERT_NO_FATAL_FAILURE(startProgram(true));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(clickAround());
    qsizetype mark = logMark();
    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(3));  // Connect
    // While it connects and then ticks, the menu changes under the clicks,
    // a burst of them first.
    ASSERT_NO_FATAL_FAILURE(burstOfClicks(30));
    ASSERT_TRUE(running()) << output().toStdString();
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(clickAround());
    ASSERT_TRUE(spinUntil([&] { return loggedSince(mark, QStringLiteral("Connector state: Connected")); }, kWaitMs))
        << log().toStdString();
    if (round == 1) picture(QStringLiteral("connected"));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(clickAround());
    mark = logMark();
    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(3));  // Disconnect
    ASSERT_NO_FATAL_FAILURE(burstOfClicks(30));
    ASSERT_TRUE(spinUntil([&] { return loggedSince(mark, QStringLiteral("Disconnected.")); }, kWaitMs))
        << log().toStdString();
    ASSERT_TRUE(running()) << output().toStdString();
    // The burst left the icon as it was: a right click opens the menu, a
    // left click brings up the window alone.
    ASSERT_NO_FATAL_FAILURE(clickAround());
  }
  EXPECT_FALSE(output().contains(QStringLiteral("QBackingStore::flush()"))) << output().toStdString();

  ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(1));  // Quit
  ASSERT_TRUE(program.waitForFinished(kWaitMs))
      << "the tray's Quit did not end the program\n" << describeWindows() << output().toStdString() << log().toStdString();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
}

// With a tray icon shown, closing the window hides it and the session goes
// on until the tray's "Quit"; without a tray the close ends the program and
// its session.
TEST_F(DesktopTunnelTest, ClosingTheWindowHidesItToTheTrayOrEndsTheProgramWithoutOne) {
  struct Case {
    const char* name;
    bool tray;
  } cases[] = {{"with a tray", true}, {"without a tray", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (desktop) {
      DesktopTest::TearDown();
      home.remove();
      ASSERT_TRUE(QDir().mkpath(home.path()));
    }
    ASSERT_NO_FATAL_FAILURE(startDesktop(c.tray));
    ASSERT_NO_FATAL_FAILURE(seed(test::testServerProfile(*server), /*autoConnect=*/true));
    ASSERT_NO_FATAL_FAILURE(startProgram(c.tray));
    ASSERT_TRUE(spinUntil([&] { return loggedSince(0, QStringLiteral("Connector state: Connected")); }, kWaitMs))
        << log().toStdString() << output().toStdString();
    ASSERT_TRUE(tunnelAnswers());

    ASSERT_TRUE(desktop->closeWindow(mainWindow()->id));
    if (!c.tray) {
      ASSERT_TRUE(program.waitForFinished(kWaitMs)) << "the close did not end the program";
      EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output().toStdString();
      EXPECT_EQ(program.exitCode(), 0);
      EXPECT_FALSE(tunnelAdapterExists()) << "the session outlived the program";
      continue;
    }
    ASSERT_TRUE(spinUntil([&] { return !mainWindowViewable(); }, kWaitMs)) << "the close did not hide the window";
    picture(QStringLiteral("closed-to-the-tray"));
    ASSERT_TRUE(tunnelAnswers()) << "the session ended with the window";
    EXPECT_TRUE(running()) << output().toStdString();
    EXPECT_TRUE(trayIcon().has_value());
    EXPECT_FALSE(loggedSince(0, QStringLiteral("Disconnecting..."))) << log().toStdString();

    // The icon brings the window back, and a close hides it again.
    ASSERT_NO_FATAL_FAILURE(clickIcon(1));
    ASSERT_TRUE(spinUntil([&] { return mainWindowViewable(); }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(closeToTray());

    ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(1));  // Quit
    ASSERT_TRUE(program.waitForFinished(kWaitMs)) << "the tray's Quit did not end the program";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output().toStdString();
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(loggedSince(0, QStringLiteral("Disconnected."))) << log().toStdString();
    EXPECT_FALSE(tunnelAdapterExists());
  }
}

// The session drops while the user has the tray's menu open: the menu
// changes its shape under the pointer (no duration row any more) and stays
// the open menu, which Escape closes and the keys drive.
TEST_F(DesktopTunnelTest, AnOpenTrayMenuStaysUsableWhenTheSessionDropsUnderIt) {
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_NO_FATAL_FAILURE(seed(test::testServerProfile(*server), /*autoConnect=*/true));
  ASSERT_NO_FATAL_FAILURE(startProgram(true));
  ASSERT_TRUE(spinUntil([&] { return loggedSince(0, QStringLiteral("Connector state: Connected")); }, kWaitMs))
      << log().toStdString() << output().toStdString();

  ASSERT_NO_FATAL_FAILURE(openTrayMenu());
  const QRect connectedMenu = menuIn(windows())->geometry;
  const qsizetype mark = logMark();
  server->stop();
  ASSERT_TRUE(spinUntil([&] { return loggedSince(mark, QStringLiteral("Session ended.")); }, kWaitMs))
      << log().toStdString();
  // The menu lost its duration row while it was open.
  ASSERT_TRUE(spinUntil(
      [&] {
        const std::optional<DesktopWindow> menu = menuIn(windows());
        return menu && menu->geometry.height() < connectedMenu.height();
      },
      kWaitMs))
      << describeWindows();
  picture(QStringLiteral("menu-after-the-drop"));
  ASSERT_TRUE(desktop->pressKeys({QStringLiteral("Escape")}));
  EXPECT_TRUE(spinUntil([&] { return !menuShown(); }, kWaitMs)) << "the menu stayed after Escape";
  ASSERT_TRUE(desktop->movePointer(kRestingPoint));

  ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(1));  // Quit
  ASSERT_TRUE(program.waitForFinished(kWaitMs)) << "the tray's Quit did not end the program";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output().toStdString();
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_FALSE(tunnelAdapterExists());
}

// The server killed under the session while the window is hidden in the
// tray: the program says that the session was lost and why (the log's
// error line, one message at the tray icon), History keeps it as failed,
// the tunnel is gone, and the retry brings the session back once the
// server is there again. Killed again with the window shown, the window
// shows the loss.
TEST_F(DesktopTunnelTest, AServerKilledUnderTheSessionIsShownLostAndRetried) {
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_NO_FATAL_FAILURE(seed(test::testServerProfile(*server), /*autoConnect=*/true));
  ASSERT_NO_FATAL_FAILURE(startProgram(true));
  ASSERT_TRUE(spinUntil([&] { return loggedSince(0, QStringLiteral("Connector state: Connected")); }, kWaitMs))
      << log().toStdString() << output().toStdString();
  ASSERT_TRUE(tunnelAnswers());
  ASSERT_NO_FATAL_FAILURE(closeToTray());
  ASSERT_TRUE(desktop->movePointer(kRestingPoint));
  EXPECT_FALSE(trayMessageShownIn(windows()));

  qsizetype mark = logMark();
  server->kill();
  const QString lostLine = QStringLiteral("] [ERR] Connection lost: ");
  ASSERT_TRUE(spinUntil([&] { return log().mid(mark).contains(lostLine); }, kWaitMs)) << log().toStdString();
  EXPECT_TRUE(spinUntil([&] { return trayMessageShownIn(windows()); }, kWaitMs))
      << "no message at the tray icon\n" << describeWindows();
  picture(QStringLiteral("lost-told-by-the-tray"));
  ASSERT_TRUE(spinUntil([&] { return !storedHistory().isEmpty(); }, kWaitMs));
  const QList<ConnectionRecord> history = storedHistory();
  ASSERT_TRUE(history.first().error.has_value());
  EXPECT_TRUE(history.first().error->startsWith(QLatin1String("Connection lost: "))) << history.first().error->toStdString();
  EXPECT_TRUE(log().mid(mark).contains(QStringLiteral("] [INF] Auto-reconnect in 2s (attempt 1/10)\n")));
  EXPECT_FALSE(tunnelAdapterExists());

  // The retry finds the server there again.
  mark = logMark();
  ASSERT_TRUE(server->restart()) << server->error();
  ASSERT_TRUE(spinUntil([&] { return loggedSince(mark, QStringLiteral("Connector state: Connected")); }, kWaitMs))
      << log().toStdString();
  ASSERT_TRUE(tunnelAnswers());

  // With the window shown (brought up by a later start, on the tab it
  // had), the window itself shows the loss.
  later.setProcessEnvironment(environment());
  later.start(QStringLiteral(VARNEL_PROGRAM), {});
  ASSERT_TRUE(later.waitForFinished(kWaitMs));
  ASSERT_TRUE(spinUntil([&] { return mainWindowViewable(); }, kWaitMs));
  ASSERT_TRUE(desktop->movePointer(kRestingPoint));
  mark = logMark();
  server->kill();
  ASSERT_TRUE(spinUntil([&] { return log().mid(mark).contains(lostLine); }, kWaitMs)) << log().toStdString();
  // Retried: a session lost within a minute of the retry that brought it
  // up goes on with that series (attempt 2), a later loss starts a new one.
  ASSERT_TRUE(spinUntil(
      [&] {
        return loggedSince(mark, QStringLiteral("Auto-reconnect in 4s (attempt 2/10)")) ||
               loggedSince(mark, QStringLiteral("Auto-reconnect in 2s (attempt 1/10)"));
      },
      kWaitMs))
      << log().mid(mark).toStdString();
  // The window draws the loss on its next frame: the connected session's
  // green (the ring, its label, the quality bars) goes.
  EXPECT_TRUE(spinUntil([&] { return connectedGreenIn(desktop->screenshot(), mainWindow()->geometry) == 0; }, kWaitMs))
      << "the window still shows the session connected";
  picture(QStringLiteral("lost-in-the-window"));
  ASSERT_TRUE(spinUntil([&] { return storedHistory().size() == 2; }, kWaitMs));

  ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(1));  // Quit
  ASSERT_TRUE(program.waitForFinished(kWaitMs)) << "the tray's Quit did not end the program";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output().toStdString();
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_EQ(storedHistory().size(), 2);  // the Quit ended a retry, not a session
}

// A later start without a link says that the program runs and ends, and the
// running program's window comes to the front, wherever it was.
TEST_F(DesktopTest, AStartWithoutALinkBringsTheRunningWindowToTheFront) {
  struct Case {
    const char* name;
    bool minimise;  // else closed to the tray
  } cases[] = {{"minimised", true}, {"closed to the tray", false}};
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(startProgram(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t main = mainWindow()->id;
    ASSERT_TRUE(c.minimise ? desktop->minimizeWindow(main) : desktop->closeWindow(main));
    ASSERT_TRUE(spinUntil([&] { return !mainWindowViewable(); }, kWaitMs));
    ASSERT_TRUE(spinUntil([&] { return desktop->activeWindow() != std::optional<std::uint32_t>(main); }, kWaitMs));

    later.setProcessEnvironment(environment());
    later.setProcessChannelMode(QProcess::MergedChannels);
    later.start(QStringLiteral(VARNEL_PROGRAM), {});
    ASSERT_TRUE(later.waitForFinished(kWaitMs)) << "the later start kept running";
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_TRUE(later.readAll().contains("KelvraVPN is already running for this user"));

    ASSERT_TRUE(spinUntil([&] { return mainWindowViewable(); }, kWaitMs)) << "the window stayed hidden";
    EXPECT_TRUE(spinUntil([&] { return desktop->activeWindow() == std::optional<std::uint32_t>(main); }, kWaitMs))
        << "the window is not the active one";
    EXPECT_FALSE(menuShown());
    picture(QStringLiteral("brought-up-%1").arg(c.minimise ? QStringLiteral("minimised") : QStringLiteral("hidden")));
  }
  EXPECT_TRUE(running());
}


// A panel that starts after the program (as at a login whose programs start
// together) takes the program's icon, and from then on closing the window
// hides it there.
TEST_F(DesktopTest, ATrayThatComesAfterTheProgramTakesItsIcon) {
  ASSERT_NO_FATAL_FAILURE(startDesktop(false));
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(startProgram(false));
  ASSERT_FALSE(trayIcon().has_value());
  ASSERT_TRUE(desktop->startTrayHost()) << desktop->error().toStdString();
  ASSERT_TRUE(spinUntil([&] { return trayIcon().has_value(); }, kWaitMs)) << "no icon in the later tray\n"
                                                                         << describeWindows();
  picture(QStringLiteral("icon-in-the-later-tray"));

  ASSERT_NO_FATAL_FAILURE(closeToTray());
  EXPECT_TRUE(running()) << output().toStdString();
  ASSERT_NO_FATAL_FAILURE(clickIcon(1));
  ASSERT_TRUE(spinUntil([&] { return mainWindowViewable(); }, kWaitMs)) << "the icon did not bring the window back";

  ASSERT_TRUE(desktop->movePointer(kRestingPoint));
  ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(1));  // Quit
  ASSERT_TRUE(program.waitForFinished(kWaitMs))
      << "the tray's Quit did not end the program\n" << describeWindows() << output().toStdString() << log().toStdString();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_FALSE(output().contains(QStringLiteral("QSystemTrayIcon"))) << output().toStdString();
}

// The tray goes away while the window is hidden in it: the window comes
// back, as nothing else could bring it back; a tray that comes again takes
// the icon again.
TEST_F(DesktopTest, AWindowHiddenToTheTrayComesBackWhenTheTrayGoes) {
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(startProgram(true));
  ASSERT_NO_FATAL_FAILURE(closeToTray());

  ASSERT_TRUE(desktop->stopTrayHost()) << desktop->error().toStdString();
  EXPECT_TRUE(spinUntil([&] { return mainWindowViewable(); }, kWaitMs))
      << "the window stayed hidden without a tray to come back through";
  EXPECT_TRUE(running()) << output().toStdString();
  picture(QStringLiteral("back-without-the-tray"));

  ASSERT_TRUE(desktop->startTrayHost()) << desktop->error().toStdString();
  ASSERT_TRUE(spinUntil([&] { return trayIcon().has_value(); }, kWaitMs)) << "no icon in the tray that came again";
  ASSERT_NO_FATAL_FAILURE(closeToTray());
  EXPECT_TRUE(running());
  ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(1));  // Quit
  ASSERT_TRUE(program.waitForFinished(kWaitMs))
      << "the tray's Quit did not end the program\n" << describeWindows() << output().toStdString() << log().toStdString();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
}

// A user who set up a server has its profile stored; without a backend (no
// deployment's settings here) the start leads to the connection tab, where
// the tray's "Show Settings" has a settings tab to open.
TEST_F(DesktopTest, AStartWithoutABackendLeadsAUserWithAProfileToTheConnectTab) {
  test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const VpnProfile profile = test::silentServerProfile(silent.port());
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_NO_FATAL_FAILURE(seed(profile));
  ASSERT_NO_FATAL_FAILURE(startProgram(true));
  ASSERT_TRUE(spinUntil([&] { return output().contains(QStringLiteral("router: go /home/connection")); }, kWaitMs))
      << "the start stayed on the start-up screen\n" << output().toStdString();
  picture(QStringLiteral("connect-tab"));
  ASSERT_NO_FATAL_FAILURE(chooseFromTrayMenu(2));  // Show Settings
  EXPECT_TRUE(spinUntil([&] { return output().contains(QStringLiteral("router: go /home/settings")); }, kWaitMs))
      << "the tray's Show Settings opened no settings tab\n" << output().toStdString();
  EXPECT_FALSE(loggedSince(0, QStringLiteral("Connecting to"))) << "a start without auto-connect connected";
}

// The frames the program's window paints, as the software scene graph
// reports them: the rectangles of each repainted region.
QList<QList<QRect>> paintedRegions(const QString& output) {
  static const QRegularExpression frame(QStringLiteral("softwarecontext.renderer: render QRegion\\(([^\n]*)\\)"));
  static const QRegularExpression rect(QStringLiteral("(-?\\d+),(-?\\d+) (\\d+)x(\\d+)"));
  QList<QList<QRect>> frames;
  for (auto match = frame.globalMatch(output); match.hasNext();) {
    QString region = match.next().captured(1);
    if (region == u"null") continue;
    // A region of several rectangles names their bounds first.
    if (const qsizetype list = region.indexOf(u'['); list >= 0) region = region.mid(list);
    QList<QRect> rects;
    for (auto r = rect.globalMatch(region); r.hasNext();) {
      const QRegularExpressionMatch m = r.next();
      rects.append(QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()));
    }
    frames.append(rects);
  }
  return frames;
}

// Where OpenGL is drawn by the processor (Mesa's llvmpipe, as on a virtual
// machine), the program draws with the software scene graph, and while a
// connect is in progress the pulsing ring (and the Cancel button's spinner)
// is all it repaints; hidden in the tray, the window paints nothing, and
// shown again, the ring pulses on. The figures are bench/app's.
TEST_F(DesktopTest, WhileAConnectIsInProgressOnlyTheRingIsRepaintedAndNothingWhileHidden) {
  test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const VpnProfile profile = test::silentServerProfile(silent.port());
  extraEnvironment.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
  extraEnvironment.insert(QStringLiteral("QT_LOGGING_RULES"),
                          QStringLiteral("qt.scenegraph.softwarecontext.renderer.debug=true"));
  ASSERT_NO_FATAL_FAILURE(startDesktop(true));
  ASSERT_NO_FATAL_FAILURE(seed(profile, /*autoConnect=*/true));
  ASSERT_NO_FATAL_FAILURE(startProgram(true));
  ASSERT_TRUE(spinUntil([&] { return output().contains(QStringLiteral("router: go /home/connection")); }, kWaitMs))
      << output().toStdString();
  // The engine waits in the TLS handshake: no state changes from here on
  // until the program's 30 s for a connect are up.
  ASSERT_TRUE(spinUntil([&] { return loggedSince(0, QStringLiteral("Connector state: TLS Handshake...")); }, kWaitMs))
      << log().toStdString();
  EXPECT_TRUE(output().contains(QStringLiteral("the windows are drawn by the software scene graph")))
      << output().toStdString();

  // Frames painted from a moment after the last state change on.
  spinUntil([&] { return !paintedRegions(output()).isEmpty(); }, kWaitMs);
  const qsizetype mark = paintedRegions(output()).size() + 2;
  ASSERT_TRUE(spinUntil([&] { return paintedRegions(output()).size() >= mark + 20; }, kWaitMs))
      << "the ring did not pulse\n" << output().right(4000).toStdString();
  const QList<QList<QRect>> frames = paintedRegions(output()).mid(mark);
  for (qsizetype i = 0; i < frames.size(); ++i) {
    for (const QRect& r : frames[i]) {
      EXPECT_LE(r.width(), 200) << "frame " << i << " repainted " << r.width() << "x" << r.height();
      EXPECT_LE(r.height(), 200) << "frame " << i << " repainted " << r.width() << "x" << r.height();
    }
  }
  picture(QStringLiteral("connecting"));

  ASSERT_NO_FATAL_FAILURE(closeToTray());
  const qsizetype hidden = paintedRegions(output()).size() + 1;
  // The menu waits for the moment after the hide to pass; it is a window
  // of its own, not drawn by the scene graph.
  ASSERT_NO_FATAL_FAILURE(openTrayMenu());
  ASSERT_TRUE(desktop->pressKeys({QStringLiteral("Escape")}));
  ASSERT_TRUE(spinUntil([&] { return !menuShown(); }, kWaitMs));
  EXPECT_LE(paintedRegions(output()).size(), hidden) << "the hidden window went on painting";
  EXPECT_FALSE(loggedSince(0, QStringLiteral("Connector state: Disconnected"))) << "the connect ended meanwhile";

  // A later start brings the window up as it was, on the connection tab.
  const qsizetype beforeShown = paintedRegions(output()).size();
  later.setProcessEnvironment(environment());
  later.start(QStringLiteral(VARNEL_PROGRAM), {});
  ASSERT_TRUE(later.waitForFinished(kWaitMs)) << "the later start kept running";
  ASSERT_TRUE(spinUntil([&] { return mainWindowViewable(); }, kWaitMs));
  EXPECT_TRUE(spinUntil([&] { return paintedRegions(output()).size() >= beforeShown + 10; }, kWaitMs))
      << "the ring did not pulse again once the window was shown\n" << output().right(3000).toStdString();
}

}  // namespace
}  // namespace app

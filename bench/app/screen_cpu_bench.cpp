// The processor the program takes in a real window, drawn in software as on
// a machine without a GPU driver (Mesa's llvmpipe): a desktop of its own
// (Xvfb, a window manager, a tray host), the program as started, and its
// CPU time over a span while a connect is in progress (a server that
// accepts the connection and never answers) and while a session to the
// test VPN server is connected, each with the window shown and then closed
// to the tray. It prints the figures in per cent of one core; it checks
// none of them (a benchmark, not a test). It needs root: the sessions run
// in a network namespace of its own, with the tunnel adapter.
//
//   screen_cpu_bench [--program PATH] [--seconds N]
//
// PATH is the program to measure (the build's own by default), N the
// seconds of each span (default 8). The environment reaches the program, so
// QT_QUICK_BACKEND=software (or =rhi) measures that scene graph.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "ffi/testing/test_tunnel_namespace.h"
#include "platform/test_desktop.h"
#include "platform/test_event_loop.h"
#include "platform/test_silent_server.h"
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
// After the window first shows (its first frames build the scene and its
// shaders), and after it hides, before a span begins.
constexpr int kSettleMs = 3000;

QString gProgram = QStringLiteral(VARNEL_PROGRAM);
int gSeconds = 8;

// The process's user and system time so far, in seconds.
std::optional<double> cpuSeconds(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray line = stat.readAll();
  // The fields after the command's closing parenthesis, from the state on.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return std::nullopt;
  const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class ScreenCpu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = varnel::namespacesUnavailable()) GTEST_SKIP() << *why;
    tunnel = std::make_unique<test::TunnelNamespace>("vnscreencpu", QString());
    desktop = std::make_unique<DesktopSession>(DesktopSession::Options{.tray = true});
    ASSERT_TRUE(desktop->start()) << desktop->error().toStdString();
  }
  void TearDown() override {
    if (program.state() != QProcess::NotRunning) {
      program.terminate();
      if (!program.waitForFinished(15000)) program.kill();
      program.waitForFinished(5000);
    }
    desktop.reset();
    tunnel.reset();
  }

  void startProgram() {
    QProcessEnvironment e = desktop->environmentFor(QProcessEnvironment::systemEnvironment());
    test::pointAtProgramHome(e, home);
    // Drawn by the processor, as without a GPU driver; the scene graph's
    // own report names the renderer in the program's output.
    e.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    e.insert(QStringLiteral("QSG_INFO"), QStringLiteral("1"));
    program.setProcessEnvironment(e);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(home.filePath(QStringLiteral("program.log")));
    program.start(gProgram, {});
    ASSERT_TRUE(program.waitForStarted(kWaitMs));
    ASSERT_TRUE(spinUntil([&] { return windowShown(); }, kWaitMs)) << output().toStdString();
    ASSERT_TRUE(spinUntil([&] { return trayIconOf(desktop->windowsOf(program.processId())).has_value(); }, kWaitMs));
  }

  bool windowShown() const {
    const std::optional<DesktopWindow> main = mainWindowOf(desktop->windowsOf(program.processId()));
    return main && main->viewable;
  }
  void hideToTray() {
    const std::optional<DesktopWindow> main = mainWindowOf(desktop->windowsOf(program.processId()));
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(desktop->closeWindow(main->id));
    ASSERT_TRUE(spinUntil([&] { return !windowShown(); }, kWaitMs)) << "the close did not hide the window";
  }

  QString output() const {
    QFile file(home.filePath(QStringLiteral("program.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
  }
  QString log() const {
    QFile file(home.filePath(QStringLiteral("Documents/varnel_vpn.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  bool logged(const QString& text) const { return log().contains(text); }

  // The program's processor over `seconds`, in per cent of one core; the
  // event loop of the bench runs meanwhile (it draws nothing).
  double measure(int seconds) {
    spinUntil([] { return false; }, kSettleMs);
    const std::optional<double> before = cpuSeconds(program.processId());
    QElapsedTimer wall;
    wall.start();
    spinUntil([] { return false; }, seconds * 1000);
    const std::optional<double> after = cpuSeconds(program.processId());
    const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
    if (!before || !after || elapsed <= 0) {
      ADD_FAILURE() << "the program's processor time could not be read";
      return -1;
    }
    return 100.0 * (*after - *before) / elapsed;
  }

  // The renderer the scene graph reports (QSG_INFO), for the figures' line.
  QString renderer() const {
    QStringList named;
    for (const QString& line : output().split(u'\n')) {
      if (line.contains(QStringLiteral("Using QRhi with backend")) || line.contains(QStringLiteral("RENDERER:")) ||
          line.contains(QStringLiteral("software"), Qt::CaseInsensitive) || line.contains(QStringLiteral("render loop"))) {
        named.append(line.trimmed());
      }
    }
    return named.isEmpty() ? QStringLiteral("(the program named no renderer)") : named.join(QStringLiteral("\n    "));
  }

  void report(const char* state, double shown, double hidden) const {
    std::printf("%-28s window shown %6.1f %%   hidden in the tray %6.1f %%\n", state, shown, hidden);
    std::printf("  renderer: %s\n", qPrintable(renderer()));
    std::fflush(stdout);
  }

  QTemporaryDir home;
  std::unique_ptr<test::TunnelNamespace> tunnel;
  std::unique_ptr<DesktopSession> desktop;
  QProcess program;
};

TEST_F(ScreenCpu, WhileAConnectIsInProgress) {
  test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const VpnProfile profile = test::silentServerProfile(silent.port());
  ASSERT_NO_FATAL_FAILURE(test::seedProgramHome(home, profile, /*autoConnect=*/true));
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(spinUntil([&] { return logged(QStringLiteral("Connecting to 127.0.0.1")); }, kWaitMs)) << log().toStdString();
  const double shown = measure(gSeconds);
  ASSERT_NO_FATAL_FAILURE(hideToTray());
  const double hidden = measure(gSeconds);
  // The program gives a connect 30 s to come up: both spans must lie within.
  EXPECT_FALSE(logged(QStringLiteral("Connector state: Disconnected"))) << "the connect ended during the spans";
  report("connecting", shown, hidden);
}

TEST_F(ScreenCpu, WhileASessionIsConnected) {
  TestServer server(varnel::testing::TestServerConfig{.users = {{"alice", "Secret"}}, .extra_args = {}, .launcher = {}});
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_NO_FATAL_FAILURE(test::seedProgramHome(home, test::testServerProfile(server), /*autoConnect=*/true));
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(spinUntil([&] { return logged(QStringLiteral("Connector state: Connected")); }, kWaitMs))
      << log().toStdString();
  const double shown = measure(gSeconds);
  ASSERT_NO_FATAL_FAILURE(hideToTray());
  const double hidden = measure(gSeconds);
  report("connected", shown, hidden);
  program.terminate();
  program.waitForFinished(kWaitMs);
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == u"--program") app::gProgram = QFileInfo(arguments[i + 1]).absoluteFilePath();
    if (arguments[i] == u"--seconds") app::gSeconds = std::max(1, arguments[i + 1].toInt());
  }
  return RUN_ALL_TESTS();
}

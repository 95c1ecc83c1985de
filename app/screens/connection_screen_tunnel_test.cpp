// The connection screen over the real VPN service and engine: "Connect"
// pressed on a stored profile brings up a session to the project's test VPN
// server (TUN adapter in a network namespace of the test's own), the screen
// shows it with its addresses and traffic, and "Disconnect" ends it. Needs
// root; skipped otherwise.

#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <thread>

#include "platform/test_event_loop.h"
#include "ffi/testing/test_tunnel_fixture.h"
#include "shell/screen_harness.h"
#include "services/test_real_service.h"
#include "services/test_server_profile.h"
#include "services/vpn_service.h"
#include "view_models/vpn_view_model.h"

namespace app {
namespace {

using test::spinUntil;

class ConnectionScreenTunnelTest : public test::TunnelTest {
 protected:
  ConnectionScreenTunnelTest() : TunnelTest("vnscreen") {}
  void TearDown() override {
    screen.reset();
    ScreenServices::current() = {};
    viewModel.reset();
    real.reset();
    TunnelTest::TearDown();
  }

  // The server started, its profile stored, the service under the
  // connection screen, and "Connect" pressed: the screen shows the session
  // connected.
  void connectOnTheScreen() {
    ASSERT_TRUE(startServer());
    real = std::make_unique<test::RealService>(test::testServerProfile(*server));
    viewModel = std::make_unique<VpnViewModel>();
    viewModel->setVpn(real->service.get());
    ScreenServices::current() = {.vpn = viewModel.get(), .preferences = &real->preferences};
    screen = std::make_unique<test::ScreenHarness>();
    ASSERT_NE(screen->load(QStringLiteral("ConnectionScreen.qml"), {420, 1400}), nullptr);
    screen->click(QStringLiteral("connectButton"));
    ASSERT_TRUE(spinUntil([&] { return screen->text(QStringLiteral("stateLabel")) == QStringLiteral("Connected"); },
                          20000))
        << screen->text(QStringLiteral("stateLabel")).toStdString() << "\n" << server->output();
  }

  std::string tileValue(test::ScreenHarness& ui, const char* tile) {
    QObject* found = ui.object(QLatin1String(tile));
    QObject* value = found ? found->findChild<QObject*>(QStringLiteral("tileValue")) : nullptr;
    return value ? value->property("text").toString().toStdString() : "<missing>";
  }

  // With VARNEL_SCREENSHOT_DIR set, keeps a picture of the screen.
  static void picture(test::ScreenHarness& ui, const QString& name) {
    const QByteArray folder = qgetenv("VARNEL_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    ui.window()->grabWindow().save(QDir(QString::fromLocal8Bit(folder)).filePath(name + QStringLiteral(".png")));
  }

  std::unique_ptr<test::RealService> real;
  std::unique_ptr<VpnViewModel> viewModel;
  std::unique_ptr<test::ScreenHarness> screen;
};

TEST_F(ConnectionScreenTunnelTest, ConnectShowsTheLiveSessionAndDisconnectEndsIt) {
  ASSERT_NO_FATAL_FAILURE(connectOnTheScreen());
  test::ScreenHarness& ui = *screen;
  ASSERT_TRUE(spinUntil([&] { return tileValue(ui, "vpnIpTile").rfind("10.77.0.", 0) == 0; }, 15000))
      << tileValue(ui, "vpnIpTile");
  EXPECT_EQ(tileValue(ui, "gatewayTile"), "10.77.0.1");
  EXPECT_EQ(tileValue(ui, "serverTile"), "127.0.0.1");
  EXPECT_TRUE(ui.shown(QStringLiteral("sessionCard")));
  EXPECT_TRUE(ui.shown(QStringLiteral("durationChip")));

  std::atomic<int> pinged{-1};
  std::thread ping([&] { pinged = test::pingUntilAnswered("10.77.0.1", 10000); });
  ASSERT_TRUE(spinUntil([&] { return pinged.load() != -1; }, 15000));
  ping.join();
  EXPECT_EQ(pinged.load(), 0);
  QObject* download = ui.object(QStringLiteral("downloadCard"));
  ASSERT_NE(download, nullptr);
  auto downloaded = [&] {
    return download->findChild<QObject*>(QStringLiteral("trafficValue"))->property("text").toString();
  };
  ASSERT_TRUE(spinUntil([&] { return downloaded() != QStringLiteral("0 B"); }, 5000)) << downloaded().toStdString();
  picture(ui, QStringLiteral("connection-live-session"));

  ui.click(QStringLiteral("disconnectButton"));
  ASSERT_TRUE(spinUntil([&] { return ui.text(QStringLiteral("stateLabel")) == QStringLiteral("Disconnected"); }, 15000));
  EXPECT_FALSE(ui.shown(QStringLiteral("networkGrid")));
  EXPECT_TRUE(ui.shown(QStringLiteral("connectButton")));
  ASSERT_EQ(viewModel->history().size(), 1);
}

// The server killed under the live session: the screen shows the session
// as lost, with the engine's reason in the error banner and the retry to
// come, whose Cancel ends it; the history lists the session as failed.
TEST_F(ConnectionScreenTunnelTest, AServerKilledUnderTheSessionShowsItLostAndItsRetry) {
  ASSERT_NO_FATAL_FAILURE(connectOnTheScreen());
  VpnService& service = *real->service;
  test::ScreenHarness& ui = *screen;
  EXPECT_FALSE(ui.shown(QStringLiteral("errorBanner")));

  server->kill();
  ASSERT_TRUE(spinUntil([&] { return ui.text(QStringLiteral("stateLabel")) == QStringLiteral("Error"); }, 15000))
      << ui.text(QStringLiteral("stateLabel")).toStdString();
  EXPECT_TRUE(ui.shown(QStringLiteral("errorBanner")));
  EXPECT_TRUE(ui.text(QStringLiteral("errorBannerText")).startsWith(QLatin1String("Connection lost: ")))
      << ui.text(QStringLiteral("errorBannerText")).toStdString();
  EXPECT_FALSE(ui.shown(QStringLiteral("networkGrid")));
  EXPECT_EQ(ui.text(QStringLiteral("reconnectStatus")), QStringLiteral("Reconnecting\u2026 attempt 1/10"));
  ASSERT_TRUE(ui.shown(QStringLiteral("cancelButton")));
  picture(ui, QStringLiteral("connection-lost-session"));
  ASSERT_EQ(viewModel->history().size(), 1);
  EXPECT_EQ(viewModel->history()[0].error, std::optional<QString>(ui.text(QStringLiteral("errorBannerText"))));

  ui.click(QStringLiteral("cancelButton"));
  ASSERT_TRUE(spinUntil([&] { return ui.text(QStringLiteral("stateLabel")) == QStringLiteral("Disconnected"); }, 15000));
  EXPECT_TRUE(ui.shown(QStringLiteral("connectButton")));
  EXPECT_FALSE(service.reconnectPending());
}

}  // namespace
}  // namespace app

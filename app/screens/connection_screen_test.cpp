/*
 * Drives the connection screen through a screen harness over a fake VPN that the fixture installs
 * as the screen's VPN service. Each test sets the fake's fields (state, attempt, profiles, error,
 * canned answers), calls notify() and then settle() so the screen takes the change in, and then
 * checks items by objectName. It also counts the calls the screen makes back on the fake. TearDown
 * clears the services again so no test starts with another's fake.
 */
#include <gtest/gtest.h>

#include "shell/screen_harness.h"
#include "view_models/fake_ports.h"

namespace app {
namespace {

using testing::FakeVpn;

struct ConnectionScreenTest : ::testing::Test {
  void SetUp() override {
    // Installed before any test loads the screen, so the screen finds this fixture's fake.
    ScreenServices::current() = {.vpn = &vpn};
  }
  // Resetting keeps the services from pointing at the fake once the fixture that owns it is
  // destroyed.
  void TearDown() override { ScreenServices::current() = {}; }

  // Gives a fresh profile on each call, whose name is "address - hub", so tests can list it and
  // make it the active one by value.
  VpnProfile profile() {
    VpnProfile p;
    p.name = QStringLiteral("203.0.113.7 - HUB");
    p.address = QStringLiteral("203.0.113.7");
    p.hub = QStringLiteral("HUB");
    return p;
  }

  // Declared before ui, so ui is destroyed first: the screen goes away before the fake it reads.
  FakeVpn vpn;
  test::ScreenHarness ui;
};

TEST_F(ConnectionScreenTest, NoProfileOffersNoConnect) {
  ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 900}), nullptr);
  EXPECT_EQ(ui.text(QStringLiteral("stateLabel")), QStringLiteral("Disconnected"));
  EXPECT_TRUE(ui.shown(QStringLiteral("noProfile")));
  EXPECT_FALSE(ui.shown(QStringLiteral("connectButton")));
  EXPECT_EQ(ui.text(QStringLiteral("titleText")), QStringLiteral("KelvraVPN"));
}

TEST_F(ConnectionScreenTest, ConnectFailureShowsTheMessage) {
  vpn.profileList = {profile()};
  vpn.connectCall.answer = Failure{Exception(QStringLiteral("Authentication failed"))};
  ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 900}), nullptr);
  ui.click(QStringLiteral("connectButton"));
  EXPECT_EQ(vpn.connectCall.calls, 1);
  EXPECT_TRUE(ui.shown(QStringLiteral("messageBar")));
  EXPECT_EQ(ui.message(), QStringLiteral("Connection failed: Authentication failed"));
}

TEST_F(ConnectionScreenTest, StatesDecideTheSections) {
  vpn.profileList = {profile()};
  ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 1400}), nullptr);

  vpn.vpnState = VpnState::reconnecting;
  vpn.attempt = 3;
  // notify() reports the change and settle() lets the screen process it; the checks below read the
  // settled state.
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.shown(QStringLiteral("cancelButton")));
  // In the reconnecting state the fake's attempt is shown as it stands: 3 gives "attempt 3/10".
  EXPECT_EQ(ui.text(QStringLiteral("reconnectStatus")), QStringLiteral("Reconnecting\u2026 attempt 3/10"));
  EXPECT_TRUE(ui.object(QStringLiteral("pulseAnimation"))->property("running").toBool());
  ui.click(QStringLiteral("cancelButton"));
  // Cancel during a reconnect is a disconnect call; the fake has no separate cancel.
  EXPECT_EQ(vpn.disconnectCall.calls, 1);

  vpn.vpnState = VpnState::disconnecting;
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_EQ(ui.text(QStringLiteral("cancelButton")), QStringLiteral("Disconnecting\u2026"));
  // While disconnecting, the button stays but is disabled, the pulse stops and the ring is back at
  // scale 1.0.
  EXPECT_FALSE(ui.item(QStringLiteral("cancelButton"))->isEnabled());
  EXPECT_FALSE(ui.object(QStringLiteral("pulseAnimation"))->property("running").toBool());
  EXPECT_DOUBLE_EQ(ui.item(QStringLiteral("statusRing"))->scale(), 1.0);

  vpn.vpnState = VpnState::connected;
  vpn.active = profile();
  vpn.assigned = QStringLiteral("10.8.0.2");
  vpn.sessionStats.bytesReceived = 1048576;
  vpn.rttMs = 80;
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.shown(QStringLiteral("durationChip")));
  EXPECT_TRUE(ui.shown(QStringLiteral("networkGrid")));
  EXPECT_TRUE(ui.shown(QStringLiteral("sessionCard")));
  // With 1048576 bytes received and an 80 ms round trip, the screen rates the quality good.
  EXPECT_EQ(ui.text(QStringLiteral("qualityText")), QStringLiteral("Connection quality: good"));
  EXPECT_TRUE(ui.shown(QStringLiteral("disconnectButton")));
  const QObject* vpnIp = ui.object(QStringLiteral("vpnIpTile"));
  ASSERT_NE(vpnIp, nullptr);
  EXPECT_EQ(vpnIp->findChild<QObject*>(QStringLiteral("tileValue"))->property("text").toString(),
            QStringLiteral("10.8.0.2"));
  ui.click(QStringLiteral("disconnectButton"));
  // The fake's call counter never resets, so the cancel above and this disconnect make 2.
  EXPECT_EQ(vpn.disconnectCall.calls, 2);

  vpn.vpnState = VpnState::disconnected;
  vpn.error = QStringLiteral("Server closed the session");
  vpn.keychainDown = true;
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_FALSE(ui.shown(QStringLiteral("durationChip")));
  EXPECT_FALSE(ui.shown(QStringLiteral("networkGrid")));
  EXPECT_FALSE(ui.shown(QStringLiteral("sessionCard")));
  EXPECT_TRUE(ui.shown(QStringLiteral("warningBanner")));
  EXPECT_TRUE(ui.shown(QStringLiteral("errorBanner")));
  // When both show, the keychain warning is placed above the session's error.
  EXPECT_LT(ui.item(QStringLiteral("warningBanner"))->y(), ui.item(QStringLiteral("errorBanner"))->y());
}

// After a failed connect the session shows as ended while its automatic
// reconnect waits for its turn: the screen says which attempt comes and
// offers to call it off, and offers Connect again once nothing is pending.
TEST_F(ConnectionScreenTest, AReconnectWaitingForItsTurnCanBeCalledOff) {
  // The disconnected and error states each show the pending retry, and so does a later attempt.
  struct Case {
    const char* name;
    VpnState state;
    int attempt;
    const char* status;
  } cases[] = {
      {"after the clean-up", VpnState::disconnected, 0, "Reconnecting\u2026 attempt 1/10"},
      {"before the clean-up has ended", VpnState::errorState, 0, "Reconnecting\u2026 attempt 1/10"},
      {"a later attempt", VpnState::disconnected, 4, "Reconnecting\u2026 attempt 5/10"},
  };
  vpn.profileList = {profile()};
  vpn.error = QStringLiteral("Connection failed");
  ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 1400}), nullptr);
  int cancels = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vpn.vpnState = c.state;
    vpn.attempt = c.attempt;
    // Only this flag keeps Cancel in place of Connect; the state alone is not enough.
    vpn.retryPending = true;
    vpn.notify();
    test::ScreenHarness::settle();
    EXPECT_FALSE(ui.shown(QStringLiteral("connectButton")));
    ASSERT_TRUE(ui.shown(QStringLiteral("cancelButton")));
    EXPECT_EQ(ui.text(QStringLiteral("cancelButton")), QStringLiteral("Cancel"));
    EXPECT_TRUE(ui.item(QStringLiteral("cancelButton"))->isEnabled());
    EXPECT_TRUE(ui.shown(QStringLiteral("reconnectStatus")));
    // While a retry waits, the next attempt is shown: attempt 4 reads "attempt 5/10".
    EXPECT_EQ(ui.text(QStringLiteral("reconnectStatus")), QString::fromUtf8(c.status));
    ui.click(QStringLiteral("cancelButton"));
    // The counter runs over all cases, so each cancel must add exactly one.
    EXPECT_EQ(vpn.disconnectCall.calls, ++cancels);
    EXPECT_EQ(vpn.connectCall.calls, 0);
  }
  vpn.vpnState = VpnState::disconnected;
  vpn.retryPending = false;
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.shown(QStringLiteral("connectButton")));
  EXPECT_FALSE(ui.shown(QStringLiteral("cancelButton")));
  EXPECT_FALSE(ui.shown(QStringLiteral("reconnectStatus")));
}

TEST_F(ConnectionScreenTest, Breakpoints) {
  vpn.profileList = {profile()};
  vpn.vpnState = VpnState::connected;
  // At 719 pixels wide the theme button shows, and at 720 it is hidden.
  ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {719, 1400}), nullptr);
  EXPECT_TRUE(ui.shown(QStringLiteral("themeButton")));
  ui.resize({720, 1400});
  test::ScreenHarness::settle();
  EXPECT_FALSE(ui.shown(QStringLiteral("themeButton")));
  // The grid's own width decides its columns: 299 gives one, 300 two.
  QQuickItem* grid = ui.item(QStringLiteral("networkGrid"));
  // Setting the grid's width directly tests its own column rule, whatever the window's width.
  grid->setWidth(299);
  test::ScreenHarness::settle();
  EXPECT_EQ(grid->property("columns").toInt(), 1);
  grid->setWidth(300);
  test::ScreenHarness::settle();
  EXPECT_EQ(grid->property("columns").toInt(), 2);
}

}  // namespace
}  // namespace app

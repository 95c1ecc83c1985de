/*
 * Checks ConnectionViewModel against a FakeVpn and a fake startup port. The tests use case tables
 * for the action, ring, reconnect line and start-up notice, traced values of a connected session,
 * and a connect failure that arrives after the model is gone. The same file also exercises
 * HistoryViewModel, AboutViewModel and WebPageViewModel. Each case builds its own fake and model.
 * Because the model reads the fake on every getter call, changing a fake field mid-test changes
 * the next answer without any signal.
 */
#include "view_models/connection_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/gtest_qt_printers.h"
#include "view_models/fake_ports.h"
#include "view_models/fake_startup_port.h"
#include "view_models/link_policy.h"
#include "view_models/page_view_models.h"

namespace app {
namespace {

using testing::FakeVpn;

TEST(ConnectionViewModel, ActionAndRingPerState) {
  struct Case {
    VpnState state;
    bool hasProfile;
    const char* action;
    const char* ring;
    bool pulsing;
  };
  const Case cases[] = {
      {VpnState::disconnected, true, "connect", "idle", false},
      {VpnState::disconnected, false, "noProfile", "idle", false},
      {VpnState::sslHandshake, true, "cancel", "progress", true},
      {VpnState::reconnecting, true, "cancel", "progress", true},
      {VpnState::disconnecting, true, "disconnecting", "progress", false},
      {VpnState::connected, true, "disconnect", "connected", false},
      {VpnState::errorState, false, "noProfile", "error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(valueName(c.state).toStdString());
    FakeVpn vpn;
    vpn.vpnState = c.state;
    if (c.hasProfile) vpn.profileList = {VpnProfile{}};
    // No startup port is given, since these cases concern only the session.
    ConnectionViewModel model(&vpn, nullptr);
    EXPECT_EQ(model.action(), QLatin1String(c.action));
    EXPECT_EQ(model.ringKind(), QLatin1String(c.ring));
    EXPECT_EQ(model.pulsing(), c.pulsing);
  }
}

// A reconnect waiting for its turn is coming although the session shows
// as ended: the action calls it off, and the line names the coming attempt.
TEST(ConnectionViewModel, AReconnectWaitingForItsTurnOffersCancel) {
  struct Case {
    const char* name;
    VpnState state;
    bool pending;
    int attempt;
    const char* action;
    const char* status;
  };
  const Case cases[] = {
      {"pending after the clean-up", VpnState::disconnected, true, 0, "cancel", "Reconnecting\u2026 attempt 1/10"},
      {"pending in the error state", VpnState::errorState, true, 2, "cancel", "Reconnecting\u2026 attempt 3/10"},
      {"nothing pending", VpnState::disconnected, false, 0, "connect", ""},
      {"the attempt under way", VpnState::sslHandshake, true, 1, "cancel", ""},
      {"the user's disconnect", VpnState::disconnecting, true, 1, "disconnecting", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVpn vpn;
    vpn.vpnState = c.state;
    vpn.retryPending = c.pending;
    vpn.attempt = c.attempt;
    vpn.profileList = {VpnProfile{}};
    ConnectionViewModel model(&vpn, nullptr);
    EXPECT_EQ(model.action(), QLatin1String(c.action));
    EXPECT_EQ(model.reconnectStatus(), QString::fromUtf8(c.status));
  }
}

TEST(ConnectionViewModel, ConnectedValues) {
  FakeVpn vpn;
  vpn.vpnState = VpnState::connected;
  VpnProfile profile;
  profile.address = QStringLiteral("203.0.113.7");
  profile.hub = QStringLiteral("HUB");
  // Turning encryption off in the profile does not change the encryption text.
  profile.useEncryption = false;
  profile.defaultRoute = false;
  vpn.active = profile;
  vpn.sessionStats.bytesSent = 1024;
  vpn.sessionStats.reconnectCount = 2;
  // 700 ms is the first value past good, so the session reads throttled with 3 bars.
  vpn.rttMs = 700;
  ConnectionViewModel model(&vpn, nullptr);
  EXPECT_EQ(model.server(), QStringLiteral("203.0.113.7"));
  // There is no assigned IP, so the value is a dash.
  EXPECT_EQ(model.vpnIp(), QStringLiteral("\u2014"));
  // ConnectionStats formats 1024 bytes as "1.0 KB".
  EXPECT_EQ(model.upload(), QStringLiteral("1.0 KB"));
  EXPECT_EQ(model.reconnects(), QStringLiteral("2"));
  // The engine carries every session in TLS, whatever the profile says; it
  // names no cipher.
  EXPECT_EQ(model.encryption(), QStringLiteral("TLS"));
  // The model reads the active profile on each call, so editing the fake's copy changes the next
  // answer.
  vpn.active->udpAcceleration = true;
  EXPECT_EQ(model.encryption(), QStringLiteral("TLS (UDP: server's choice)"));
  vpn.active->udpAcceleration = false;
  EXPECT_EQ(model.tunnelMode(), QStringLiteral("Split"));
  EXPECT_EQ(model.quality(), QStringLiteral("throttled"));
  EXPECT_EQ(model.qualityBars(), 3);
  // Once a hostname is set, it replaces the address as the server value.
  vpn.active->hostname = QStringLiteral("vpn.example.invalid");
  EXPECT_EQ(model.server(), QStringLiteral("vpn.example.invalid"));
}

// After a start-up run that found no backend, the Connect tab says why
// (and offers the run's report), also once a manual configuration saved
// after it made the stage ready; otherwise it says nothing of it.
TEST(ConnectionViewModel, TheStartupNoticeSaysWhyNoBackendWasFound) {
  struct Case {
    const char* name;
    StartupStage stage;
    bool configured;
    const char* notice;
    bool unusable = false;
    std::optional<bool> runFailed{};  // follows the stage when none
  } cases[] = {
      {"unreachable", StartupStage::error, true, "The KelvraVPN servers could not be reached at start-up."},
      {"not configured", StartupStage::error, false, "No service configuration is present."},
      {"a configuration that cannot be used", StartupStage::error, false, "The service configuration cannot be used.",
       true},
      {"a manual save after a run without a configuration", StartupStage::ready, false,
       "No service configuration is present.", false, true},
      {"a manual save after a run that reached no backend", StartupStage::ready, true,
       "The KelvraVPN servers could not be reached at start-up.", false, true},
      {"ready", StartupStage::ready, true, ""},
      {"running", StartupStage::probingApi, true, ""},
  };
  for (const Case& c : cases) {
    FakeVpn vpn;
    test::FakeStartupPort startup;
    startup.configured = c.configured;
    startup.configurationUnusable = c.unusable;
    startup.runFailed = c.runFailed;
    ConnectionViewModel model(&vpn, &startup, nullptr);
    QSignalSpy changed(&model, &ConnectionViewModel::changed);
    // Entering a stage must reach the model as exactly one changed emission through the forwarded
    // connection.
    startup.enter(c.stage);
    EXPECT_EQ(changed.count(), 1) << c.name;
    EXPECT_EQ(model.startupNotice(), QString::fromUtf8(c.notice)) << c.name;
  }
}

TEST(ConnectionViewModel, ReconnectStatusAndOtherDevice) {
  FakeVpn vpn;
  vpn.vpnState = VpnState::reconnecting;
  ConnectionViewModel model(&vpn, nullptr);
  // Reconnecting with no attempt counted yet gives no line.
  EXPECT_EQ(model.reconnectStatus(), QString());
  vpn.attempt = 3;
  // The attempt shows as is, without + 1, because the state is reconnecting rather than waiting.
  EXPECT_EQ(model.reconnectStatus(), QStringLiteral("Reconnecting\u2026 attempt 3/10"));
  vpn.vpnState = VpnState::disconnected;
  vpn.reason = DisconnectReason::otherDeviceConnected;
  EXPECT_TRUE(model.otherDeviceEnded());
  EXPECT_EQ(model.stateLabel(), QStringLiteral("Disconnected (another device)"));
}

TEST(ConnectionViewModel, AFailedConnectIsShownOnlyWhileTheScreenLives) {
  FakeVpn vpn;
  vpn.profileList = {VpnProfile{}};
  // The fake answers at once, so the failure message is emitted before connectVpn returns.
  vpn.connectCall.answer = Failure{Exception(QStringLiteral("Authentication failed"))};
  ConnectionViewModel model(&vpn, nullptr);
  QSignalSpy messages(&model, &ConnectionViewModel::message);
  model.connectVpn();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("Connection failed: Authentication failed"));

  // The answer is held back until the model is deleted; deliver then runs the callback, which must
  // find the QPointer null and emit nothing.
  vpn.connectCall.hold = true;
  auto* gone = new ConnectionViewModel(&vpn, nullptr);
  gone->connectVpn();
  delete gone;
  vpn.connectCall.deliver();
}

TEST(PageViewModels, HistoryAndAboutTexts) {
  FakeVpn vpn;
  ConnectionRecord record;
  record.profileName = QStringLiteral("p");
  record.address = QStringLiteral("203.0.113.7");
  record.hub = QStringLiteral("HUB");
  record.connectedAt = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
  record.disconnectedAt = record.connectedAt.addSecs(65);
  // This is 2^30 bytes, which formats as "1.00 GB".
  record.bytesSent = 1073741824;
  // An error set to an empty string still gives hasError true, so the presence of the error
  // decides, not its content.
  record.error = QString();
  vpn.records = {record};
  HistoryViewModel history(&vpn, nullptr);
  const QVariantMap row = history.records().first().toMap();
  EXPECT_EQ(row.value(QStringLiteral("place")).toString(), QStringLiteral("203.0.113.7 / HUB"));
  EXPECT_EQ(row.value(QStringLiteral("connectedAt")).toString(), QStringLiteral("2026-03-03 09:05"));
  EXPECT_EQ(row.value(QStringLiteral("sent")).toString(), QStringLiteral("1.00 GB"));
  EXPECT_TRUE(row.value(QStringLiteral("hasError")).toBool());
  history.clear();
  EXPECT_TRUE(history.empty());

  AboutViewModel about(&vpn, nullptr);
  EXPECT_EQ(about.appVersion(), QStringLiteral("v1.3.3"));
  vpn.library = QStringLiteral("unknown");
  EXPECT_EQ(about.libraryVersion(), QStringLiteral("vunknown"));
  AboutViewModel unbound(nullptr, nullptr);
  // With no port, the version is empty and only the "v" prefix remains.
  EXPECT_EQ(unbound.appVersion(), QStringLiteral("v"));
}

TEST(PageViewModels, WebPageCaptionAndRefusal) {
  WebPageViewModel page;
  EXPECT_EQ(page.caption(), QStringLiteral("Administration"));
  page.setTitle(QStringLiteral("Sign Up"));
  EXPECT_EQ(page.caption(), QStringLiteral("Sign Up"));
  QUrl opened;
  // Replaces the process-wide opener so the test captures the URL instead of launching anything.
  LinkOpener::setOpener([&](const QUrl& url) {
    opened = url;
    return true;
  });
  // A javascript: link is refused: an error text is set and the opener is never called.
  page.setUrl(QStringLiteral("javascript:alert(1)"));
  page.openExternal();
  EXPECT_FALSE(page.openError().isEmpty());
  EXPECT_TRUE(opened.isEmpty());
  page.setUrl(QStringLiteral("http://signup.example.invalid/start"));
  page.openExternal();
  EXPECT_EQ(page.openError(), QString());
  // The http link reaches the opener as https.
  EXPECT_EQ(opened, QUrl(QStringLiteral("https://signup.example.invalid/start")));
  // Resets the opener so later tests do not call a lambda that captures this test's local
  // variable.
  LinkOpener::setOpener({});
}

}  // namespace
}  // namespace app

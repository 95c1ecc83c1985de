// Pictures of every screen in both themes at both breakpoints, for looking
// at: with VARNEL_SCREENSHOT_DIR set, each case writes
// <screen>-<theme>-<width>.png there; without it the cases are skipped.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include "platform/preference_store.h"
#include "platform/test_event_loop.h"
#include "shell/screen_harness.h"
#include "services/test_backend.h"
#include "screens/screen_fixtures.h"
#include "view_models/fake_ports.h"
#include "view_models/fake_startup_port.h"

namespace app {
namespace {

using testing::FakeAccount;
using testing::FakeVpn;

struct Shot {
  const char* file;
  const char* name;
  // What differs from the connected session, and what is pressed first.
  void (*prepare)(FakeVpn&, FakeAccount&) = nullptr;
  const char* press = nullptr;
  int height = 900;
  // Done after the press, before the picture.
  void (*act)(test::ScreenHarness&) = nullptr;
  QVariantMap properties = {};
  // The start-up's outcome the connection screen tells of; none: a start
  // that found its backend.
  void (*startup)(test::FakeStartupPort&) = nullptr;
};

void connecting(FakeVpn& vpn, FakeAccount&) { test::setReconnecting(vpn); }
void failed(FakeVpn& vpn, FakeAccount&) { test::setFailedWithBanners(vpn); }
void reconnectWaiting(FakeVpn& vpn, FakeAccount&) {
  test::setFailedWithBanners(vpn);
  vpn.vpnState = VpnState::disconnected;
  vpn.retryPending = true;
  vpn.attempt = 2;
}
void lost(FakeVpn& vpn, FakeAccount&) { test::setLost(vpn); }
// Without the account's settings the authentication section shows.
void noAccountSettings(FakeVpn&, FakeAccount& account) { account.info.reset(); }
// A certificate longer than its field, and a key.
void certificate(FakeVpn& vpn, FakeAccount& account) {
  account.info.reset();
  QStringList pem{QStringLiteral("-----BEGIN CERTIFICATE-----")};
  for (int i = 0; i < 12; ++i) pem.append(QStringLiteral("MIIBszCCAVmgAwIBAgIUJ0vN3zq%1Xr8Vf2mHqLkE1wFzW0swCgYIKoZIzj0E").arg(i, 2, 10, QLatin1Char('0')));
  pem.append(QStringLiteral("-----END CERTIFICATE-----"));
  vpn.profileList.first().authType = VpnAuthType::certificate;
  vpn.profileList.first().certPem = pem.join(u'\n');
  vpn.profileList.first().keyPem = QStringLiteral("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ\n-----END PRIVATE KEY-----");
}
void noProfile(FakeVpn& vpn, FakeAccount&) {
  vpn.vpnState = VpnState::disconnected;
  vpn.profileList.clear();
  vpn.active.reset();
}
void disconnecting(FakeVpn& vpn, FakeAccount&) { vpn.vpnState = VpnState::disconnecting; }
// A long log: its line height, its wrapping and its end.
void longLog(FakeVpn& vpn, FakeAccount&) {
  const QDateTime at(QDate(2026, 12, 14), QTime(16, 5, 3));
  for (int i = 0; i < 60; ++i) {
    vpn.entries.append({at, i % 7 == 0 ? LogLevel::warning : LogLevel::info,
                        QStringLiteral("DIAG conn=%1 sent=1536000 received=52428800 queue=0 rtt=%2ms "
                                       "after the session's keep-alive answered in time")
                            .arg(i % 4)
                            .arg(20 + i)});
  }
}
void emptyHistory(FakeVpn& vpn, FakeAccount&) { vpn.records.clear(); }
// A start that found no backend, its stored profile ready to connect.
void disconnectedWithProfile(FakeVpn& vpn, FakeAccount&) {
  vpn.vpnState = VpnState::disconnected;
  vpn.active.reset();
}
void offline(test::FakeStartupPort& port) {
  port.stageValue = StartupStage::error;
  port.error = QStringLiteral("Connection refused");
}
void notConfigured(test::FakeStartupPort& port) {
  offline(port);
  port.configured = false;
}
void configurationUnusable(test::FakeStartupPort& port) {
  notConfigured(port);
  port.configurationUnusable = true;
}
// A refresh without a service configuration.
void refreshNotConfigured(FakeVpn&, FakeAccount& account) { account.refreshCall.answer = RefreshOutcome::notConfigured; }
// A retry's connect the user called off, at the top of the history.
void cancelledConnect(FakeVpn& vpn, FakeAccount&) {
  ConnectionRecord cancelled = vpn.records.first();
  cancelled.connectedAt = cancelled.connectedAt.addSecs(7200);
  cancelled.disconnectedAt = cancelled.connectedAt;
  cancelled.bytesSent = 0;
  cancelled.bytesReceived = 0;
  cancelled.error = QStringLiteral("Operation cancelled");
  vpn.records.prepend(cancelled);
}
// A session that asked for UDP acceleration.
void udpSession(FakeVpn& vpn, FakeAccount&) {
  vpn.profileList.first().udpAcceleration = true;
  vpn.active->udpAcceleration = true;
}
// The session runs with settings the stored profile no longer has.
void changedDuringTheSession(FakeVpn& vpn, FakeAccount&) {
  vpn.profileList.first().defaultRoute = false;
  vpn.profileList.first().acceptPushedRoutes = false;
}
// The onboarding's last page, its main button under the mouse.
void lastPageHovered(test::ScreenHarness& ui) {
  for (int i = 0; i < 3; ++i) {
    ui.click(QStringLiteral("onboardingNext"));
    QTest::qWait(600);
  }
  QQuickItem* button = ui.item(QStringLiteral("onboardingNext"));
  ASSERT_NE(button, nullptr);
  QTest::mouseMove(ui.window(), button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  ASSERT_TRUE(test::spinUntil([&] { return button->property("hovered").toBool(); }, 2000));
}
// Routes of both families, one of them no route, in lists longer than the
// field is wide.
void routeLists(FakeVpn& vpn, FakeAccount&) {
  VpnProfile& p = vpn.profileList.first();
  p.ipv4IncludedRoutes = QStringLiteral("10.0.0.0/8, 192.168.0.0/16; 172.20.0.0/14\n100.64.0.0/10  198.18.0.0/15");
  p.ipv4ExcludedRoutes = QStringLiteral("172.16.0.0/12,not-a-route");
  p.ipv6IncludedRoutes = QStringLiteral("fd00::/8,2001:db8::/32");
  p.ipv6ExcludedRoutes = QStringLiteral("fe80::/10");
}

class ScreenShots : public ::testing::TestWithParam<Shot> {};

TEST_P(ScreenShots, Draw) {
  const QByteArray folder = qgetenv("VARNEL_SCREENSHOT_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "VARNEL_SCREENSHOT_DIR is not set";
  test::installTestSettings();
  QTemporaryDir dir;
  PreferenceStore preferences(dir.filePath(QStringLiteral("p.json")));
  FakeVpn vpn;
  FakeAccount account;
  test::FakeStartupPort startup;
  test::fillConnected(vpn, account);
  if (GetParam().prepare) GetParam().prepare(vpn, account);
  if (GetParam().startup) GetParam().startup(startup);
  ScreenServices::current() = {.vpn = &vpn,
                               .account = &account,
                               .preferences = &preferences,
                               .documentsFolder = dir.path(),
                               .startup = GetParam().startup ? &startup : nullptr};
  for (bool dark : {false, true}) {
    for (int width : {420, 1000}) {
      test::ScreenHarness ui;
      QQuickItem* screen = ui.load(QLatin1String(GetParam().file), {width, GetParam().height}, GetParam().properties);
      ASSERT_NE(screen, nullptr);
      screen->setProperty("dark", dark);
      test::ScreenHarness::settle();
      if (GetParam().press) ui.click(QLatin1String(GetParam().press));
      if (GetParam().act) GetParam().act(ui);
      QTest::qWait(300);
      const QImage image = ui.window()->grabWindow();
      const QString path = QDir(QString::fromLocal8Bit(folder))
                               .filePath(QStringLiteral("%1-%2-%3.png")
                                             .arg(QLatin1String(GetParam().name), dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                             .arg(width));
      EXPECT_TRUE(image.save(path)) << path.toStdString();
    }
  }
  ScreenServices::current() = {};
}

INSTANTIATE_TEST_SUITE_P(Every, ScreenShots,
                         ::testing::Values(Shot{"ConnectionScreen.qml", "connection"},
                                           Shot{"ConnectionScreen.qml", "connecting", connecting},
                                           Shot{"ConnectionScreen.qml", "disconnecting", disconnecting},
                                           Shot{"ConnectionScreen.qml", "connectionFailed", failed},
                                           Shot{"ConnectionScreen.qml", "reconnectWaiting", reconnectWaiting},
                                           Shot{"ConnectionScreen.qml", "connectionLost", lost},
                                           Shot{"HistoryScreen.qml", "historyLost", lost},
                                           Shot{"ConnectionScreen.qml", "noProfile", noProfile},
                                           Shot{"LogScreen.qml", "log", nullptr, "levelChipWRN"},
                                           Shot{"LogScreen.qml", "logLong", longLog},
                                           Shot{"SettingsScreen.qml", "settingsCertificate", certificate, nullptr, 2600},
                                           Shot{"HistoryScreen.qml", "historyEmpty", emptyHistory},
                                           Shot{"HistoryScreen.qml", "clearHistoryDialog", nullptr, "clearHistoryButton"},
                                           Shot{"AccountScreen.qml", "account"},
                                           Shot{"AccountScreen.qml", "accountSupport", nullptr, "supportRow"},
                                           Shot{"AccountScreen.qml", "logoutDialog", nullptr, "logoutRow"},
                                           Shot{"SettingsScreen.qml", "settings", noAccountSettings, "proxyHTTP", 2600},
                                           Shot{"RoutingScreen.qml", "routing"}, Shot{"HistoryScreen.qml", "history"},
                                           Shot{"AboutScreen.qml", "about"}, Shot{"LoginScreen.qml", "login"},
                                           Shot{"LoginScreen.qml", "credentialDialog", nullptr, "manualButton"},
                                           Shot{"LoginScreen.qml", "linkConfirmDialog", nullptr, nullptr, 900, nullptr,
                                                {{QStringLiteral("page"), QVariantMap{{QStringLiteral("extra"), QStringLiteral("cGF5bG9hZA==")}}}}},
                                           Shot{"OnboardingScreen.qml", "onboardingLastHovered", nullptr, nullptr, 900, lastPageHovered},
                                           Shot{"RoutingScreen.qml", "routingLists", routeLists},
                                           Shot{"LoginScreen.qml", "scanner", nullptr, "scanButton"},
                                           Shot{"SignupScreen.qml", "signup"}, Shot{"WebViewScreen.qml", "webview"},
                                           Shot{"ConnectionScreen.qml", "connectionOffline", disconnectedWithProfile, nullptr, 900,
                                                nullptr, {}, offline},
                                           Shot{"ConnectionScreen.qml", "connectionNotConfigured", disconnectedWithProfile, nullptr,
                                                900, nullptr, {}, notConfigured},
                                           Shot{"ConnectionScreen.qml", "connectionConfigurationUnusable",
                                                disconnectedWithProfile, nullptr, 900, nullptr, {}, configurationUnusable},
                                           Shot{"AccountScreen.qml", "accountRefreshNotConfigured", refreshNotConfigured,
                                                "refreshRow"},
                                           Shot{"HistoryScreen.qml", "historyCancelled", cancelledConnect},
                                           Shot{"SettingsScreen.qml", "settingsNextConnect", changedDuringTheSession},
                                           Shot{"RoutingScreen.qml", "routingNextConnect", changedDuringTheSession},
                                           Shot{"ConnectionScreen.qml", "connectionUdp", udpSession}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app

// Every text and icon the screens draw, measured against what is drawn
// behind it (test::ContrastCheck), in both themes at both widths; every
// label shown as written and every icon one the icon font has.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <utility>

#include "platform/preference_store.h"
#include "platform/test_event_loop.h"
#include "screens/contrast_check.h"
#include "screens/screen_fixtures.h"
#include "services/test_backend.h"
#include "shell/screen_harness.h"
#include "view_models/fake_startup_port.h"

namespace app {
namespace {

using test::ContrastCheck;
using test::Finding;

struct Services {
  testing::FakeVpn vpn;
  testing::FakeAccount account;
  test::FakeStartupPort startup;
};

struct LookCase {
  const char* name;
  const char* file;
  std::function<void(Services&)> prepare;
  std::function<void(test::ScreenHarness&)> act;
  // Tall enough for the whole content: what lies below the window is not
  // measured.
  int height = 900;
  QVariantMap properties = {};
  // How many texts and icons the state shows at least.
  int measuredAtLeast = 4;
};

using Act = std::function<void(test::ScreenHarness&)>;
Act press(const char* name) {
  return [name](test::ScreenHarness& ui) { ui.click(QLatin1String(name)); };
}
// The onboarding's main button pressed `times` times, each page move
// given its 400 ms.
Act nextPage(int times) {
  return [times](test::ScreenHarness& ui) {
    for (int i = 0; i < times; ++i) {
      ui.click(QStringLiteral("onboardingNext"));
      QTest::qWait(600);
    }
  };
}

void connecting(Services& s) { test::setReconnecting(s.vpn); }
void disconnecting(Services& s) { s.vpn.vpnState = VpnState::disconnecting; }
// A failed connect's reconnect waiting for its turn.
void reconnectWaiting(Services& s) {
  test::setFailedWithBanners(s.vpn);
  s.vpn.vpnState = VpnState::disconnected;
  s.vpn.retryPending = true;
  s.vpn.attempt = 2;
}
void failed(Services& s) { test::setFailedWithBanners(s.vpn); }
void lost(Services& s) { test::setLost(s.vpn); }
void noProfile(Services& s) {
  s.vpn.vpnState = VpnState::disconnected;
  s.vpn.profileList.clear();
  s.vpn.active.reset();
}
void otherDevice(Services& s) {
  s.vpn.vpnState = VpnState::disconnected;
  s.vpn.reason = DisconnectReason::otherDeviceConnected;
}
void expired(Services& s) { s.account.info->expiry = QStringLiteral("20200101"); }
void activeAccount(Services& s) { s.account.info->expiry = QStringLiteral("29991231"); }
void emptyLog(Services& s) { s.vpn.entries.clear(); }
void emptyHistory(Services& s) { s.vpn.records.clear(); }
// Without the account's settings the settings screen shows the
// authentication section.
void authentication(Services& s) { s.account.info.reset(); }
void certificate(Services& s) {
  authentication(s);
  s.vpn.profileList.first().authType = VpnAuthType::certificate;
  s.vpn.profileList.first().certPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----");
}
void anonymous(Services& s) {
  authentication(s);
  s.vpn.profileList.first().authType = VpnAuthType::anonymous;
}
void startupStage(Services& s, StartupStage stage) { s.startup.stageValue = stage; }
void offline(Services& s) {
  s.startup.stageValue = StartupStage::error;
  s.startup.error = QStringLiteral("Connection refused");
  s.startup.lines = {QStringLiteral("=== Startup Diagnostics ==="), QStringLiteral("App version: 1.3.3"),
                     QStringLiteral("Default API probe failed: Connection refused")};
}
void notConfigured(Services& s) {
  offline(s);
  s.startup.configured = false;
  s.startup.error = QStringLiteral("No service configuration is present (provisioning.json). Manual Configuration works without it.");
}
// A start without a backend that went on to the connection tab with the
// stored profile.
void disconnectedOffline(Services& s) {
  offline(s);
  s.vpn.vpnState = VpnState::disconnected;
  s.vpn.active.reset();
}
void disconnectedNotConfigured(Services& s) {
  disconnectedOffline(s);
  notConfigured(s);
}
// The session runs with settings the stored profile no longer has.
void changedDuringTheSession(Services& s) {
  s.vpn.profileList.first().defaultRoute = false;
  s.vpn.profileList.first().acceptPushedRoutes = false;
}
const QVariantMap kDiagnosticsVisit{
    {QStringLiteral("page"), QVariantMap{{QStringLiteral("extra"), QVariantMap{{QStringLiteral("diagnostics"), true}}}}}};
void typeManualForm(test::ScreenHarness& ui) {
  ui.click(QStringLiteral("manualConfigurationButton"));
  ui.type(QStringLiteral("manual_address"), QStringLiteral("vpn.example.invalid"));
  ui.type(QStringLiteral("manual_username"), QStringLiteral("alice"));
  ui.type(QStringLiteral("manual_password"), QStringLiteral("secret"));
}

const LookCase kCases[] = {
    {"connected", "ConnectionScreen.qml", {}, {}},
    {"connecting", "ConnectionScreen.qml", connecting, {}},
    // The title, the ring's icon and the state; the button is disabled.
    {"disconnecting", "ConnectionScreen.qml", disconnecting, {}, 900, {}, 3},
    {"failedWithBanners", "ConnectionScreen.qml", failed, {}},
    {"reconnectWaiting", "ConnectionScreen.qml", reconnectWaiting, {}},
    {"sessionLost", "ConnectionScreen.qml", lost, {}},
    {"noProfile", "ConnectionScreen.qml", noProfile, {}},
    {"endedByAnotherDevice", "ConnectionScreen.qml", otherDevice, {}},
    {"startedOffline", "ConnectionScreen.qml", disconnectedOffline, {}},
    {"startedNotConfigured", "ConnectionScreen.qml", disconnectedNotConfigured, {}},
    {"log", "LogScreen.qml", {}, {}},
    {"logLevelChosen", "LogScreen.qml", {}, press("levelChipWRN")},
    {"logNoMatch", "LogScreen.qml", {}, [](test::ScreenHarness& ui) { ui.type(QStringLiteral("filterField"), QStringLiteral("zzz")); }},
    {"logEmpty", "LogScreen.qml", emptyLog, {}},
    {"logCopied", "LogScreen.qml", {}, press("copyButton")},
    {"accountExpiringSoon", "AccountScreen.qml", {}, {}},
    {"accountExpired", "AccountScreen.qml", expired, {}},
    {"accountActive", "AccountScreen.qml", activeAccount, {}},
    {"accountSupportMessage", "AccountScreen.qml", {}, press("supportRow")},
    {"logoutDialog", "AccountScreen.qml", {}, press("logoutRow")},
    {"settings", "SettingsScreen.qml", {}, {}, 3000},
    {"settingsPassword", "SettingsScreen.qml", authentication, {}, 3000},
    {"settingsCertificate", "SettingsScreen.qml", certificate, {}, 3000},
    {"settingsAnonymous", "SettingsScreen.qml", anonymous, {}, 3000},
    {"settingsProxy", "SettingsScreen.qml", {}, press("proxyHTTP"), 3000},
    {"settingsChangedDuringTheSession", "SettingsScreen.qml", changedDuringTheSession, {}, 3000},
    {"routing", "RoutingScreen.qml", {}, {}},
    {"routingChangedDuringTheSession", "RoutingScreen.qml", changedDuringTheSession, {}},
    {"history", "HistoryScreen.qml", {}, {}},
    {"historyWithALostSession", "HistoryScreen.qml", lost, {}},
    {"historyEmpty", "HistoryScreen.qml", emptyHistory, {}},
    {"clearHistoryDialog", "HistoryScreen.qml", {}, press("clearHistoryButton")},
    {"about", "AboutScreen.qml", {}, {}},
    {"onboardingFirst", "OnboardingScreen.qml", {}, {}},
    {"onboardingSecond", "OnboardingScreen.qml", {}, nextPage(1)},
    {"onboardingThird", "OnboardingScreen.qml", {}, nextPage(2)},
    {"onboardingLast", "OnboardingScreen.qml", {}, nextPage(3)},
    // The stage's label beside the spinner and the wordmark's image.
    {"startupProgress", "ApiSetupScreen.qml", [](Services& s) { startupStage(s, StartupStage::discoveringCluster); }, {}, 900, {}, 1},
    {"startupOffline", "ApiSetupScreen.qml", offline, press("diagnosticLogHeader")},
    {"startupNotConfigured", "ApiSetupScreen.qml", notConfigured, press("diagnosticLogHeader")},
    {"startupDiagnosticsVisit", "ApiSetupScreen.qml", notConfigured, {}, 900, kDiagnosticsVisit},
    {"startupManualRefused", "ApiSetupScreen.qml", offline,
     [](test::ScreenHarness& ui) {
       ui.click(QStringLiteral("manualConfigurationButton"));
       ui.retype(QStringLiteral("manual_port"), QStringLiteral("0"));
       ui.click(QStringLiteral("manualConnectButton"));
     }},
    {"startupManualSaving", "ApiSetupScreen.qml", offline,
     [](test::ScreenHarness& ui) {
       typeManualForm(ui);
       ui.click(QStringLiteral("manualConnectButton"));
     }},
    {"login", "LoginScreen.qml", {}, {}},
    {"linkConfirmDialog", "LoginScreen.qml", {}, {}, 900, {{QStringLiteral("page"), QVariantMap{{QStringLiteral("extra"), QStringLiteral("cGF5bG9hZA==")}}}}},
    {"credentialDialog", "LoginScreen.qml", {}, press("manualButton")},
    {"scanner", "LoginScreen.qml", {}, press("scanButton")},
    {"signup", "SignupScreen.qml", {}, {}},
    {"webPage", "WebViewScreen.qml", {}, {}},
};

class ScreenContrast : public ::testing::TestWithParam<LookCase> {};

TEST_P(ScreenContrast, EveryTextAndIconIsReadableAndAsWritten) {
  test::installTestSettings();
  QTemporaryDir dir;
  PreferenceStore preferences(dir.filePath(QStringLiteral("p.json")));
  Services s;
  test::fillConnected(s.vpn, s.account);
  if (GetParam().prepare) GetParam().prepare(s);
  ScreenServices::current() = {.vpn = &s.vpn, .account = &s.account, .preferences = &preferences,
                               .documentsFolder = dir.path(), .startup = &s.startup};
  for (bool dark : {false, true}) {
    for (int width : {420, 1000}) {
      test::ScreenHarness ui;
      QQuickItem* screen = ui.load(QLatin1String(GetParam().file), {width, GetParam().height}, GetParam().properties);
      ASSERT_NE(screen, nullptr);
      // The pages before the home frame have no theme of their own.
      screen->setProperty("dark", dark);
      test::ScreenHarness::settle();
      if (GetParam().act) GetParam().act(ui);
      // The state at rest (a tool tip the press brought gone again); the
      // buttons under the mouse come below.
      QTest::mouseMove(ui.window(), QPoint(0, 0));
      QTest::qWait(100);
      test::spinUntil([&] { return !test::popupFading(ui.window()); }, 1000);
      ContrastCheck check(ui.window(), ui.window()->grabWindow());
      const QList<Finding> findings = check.findings();
      const QString where = QStringLiteral("%1 %2 at %3 px").arg(QLatin1String(GetParam().name), dark ? u"dark" : u"light").arg(width);
      EXPECT_GE(check.measured(), GetParam().measuredAtLeast) << where.toStdString();
      for (const Finding& f : findings) {
        ADD_FAILURE() << where.toStdString() << ": " << f.what.toStdString() << " is " << f.ratio
                      << ":1, needs " << f.needed << ":1";
      }
      for (const QString& text : check.recased()) {
        ADD_FAILURE() << where.toStdString() << ": " << text.toStdString() << " is not shown as written";
      }
      for (const QString& icon : check.unknownIcons()) {
        ADD_FAILURE() << where.toStdString() << ": " << icon.toStdString() << " is no icon of the icon font";
      }
      for (const QString& text : check.unpinnedFonts(test::programFamilies())) {
        ADD_FAILURE() << where.toStdString() << ": " << text.toStdString() << " is in a family the program does not name";
      }
      // Each button under the mouse: a hovered fill must not take the
      // contrast of its label away.
      for (QQuickItem* button : test::shownButtons(ui.window()->contentItem(), ui.window()->size())) {
        const QPoint middle = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseMove(ui.window(), middle);
        QCoreApplication::processEvents();
        if (!button->property("hovered").toBool()) continue;
        ContrastCheck hovered(ui.window(), ui.window()->grabWindow());
        for (const Finding& f : hovered.findingsWithin(button)) {
          ADD_FAILURE() << where.toStdString() << ", hovered: " << f.what.toStdString() << " is " << f.ratio
                        << ":1, needs " << f.needed << ":1";
        }
      }
      // A manual save still waiting ends before its screen goes.
      if (s.startup.finishManual) std::exchange(s.startup.finishManual, {})(false);
    }
  }
  ScreenServices::current() = {};
}

INSTANTIATE_TEST_SUITE_P(Every, ScreenContrast, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A window drawn at a scale (QT_SCALE_FACTOR, a font DPI above 96) is
// grabbed in device pixels: the check finds each item's background where
// the item is drawn, as in an unscaled grab (it sampled the grab's top-left
// part and reported texts on colours that lie elsewhere).
TEST(ContrastCheckScale, AScaledGrabIsMeasuredWhereTheItemsAre) {
  test::installTestSettings();
  QTemporaryDir dir;
  PreferenceStore preferences(dir.filePath(QStringLiteral("p.json")));
  Services s;
  test::fillConnected(s.vpn, s.account);
  ScreenServices::current() = {.vpn = &s.vpn, .account = &s.account, .preferences = &preferences,
                               .documentsFolder = dir.path(), .startup = &s.startup};
  test::ScreenHarness ui;
  ASSERT_NE(ui.load(QStringLiteral("ConnectionScreen.qml"), {420, 900}), nullptr);
  test::ScreenHarness::settle();
  QTest::mouseMove(ui.window(), QPoint(0, 0));
  QTest::qWait(100);
  const QImage grab = ui.window()->grabWindow();
  ContrastCheck plain(ui.window(), grab);
  ASSERT_TRUE(plain.findings().isEmpty());
  QImage scaled = grab.scaled(grab.size() * 3 / 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  scaled.setDevicePixelRatio(grab.devicePixelRatio() * 1.5);
  ContrastCheck check(ui.window(), scaled);
  for (const Finding& f : check.findings()) {
    ADD_FAILURE() << f.what.toStdString() << " is " << f.ratio << ":1, needs " << f.needed << ":1";
  }
  EXPECT_EQ(check.measured(), plain.measured());
  ScreenServices::current() = {};
}

}  // namespace
}  // namespace app

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QRectF>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "platform/preference_store.h"
#include "services/test_backend.h"
#include "shell/screen_harness.h"
#include "view_models/fake_ports.h"
#include "view_models/route_list.h"

namespace app {
namespace {

using testing::FakeAccount;
using testing::FakeVpn;

VpnProfile profile() {
  VpnProfile p;
  p.name = QStringLiteral("203.0.113.7 - HUB");
  p.address = QStringLiteral("203.0.113.7");
  p.hub = QStringLiteral("HUB");
  p.username = QStringLiteral("alice");
  p.certPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nAAAA\n");
  p.keyPem = QStringLiteral("-----BEGIN PRIVATE KEY-----\nBBBB\n");
  p.ipv4IncludedRoutes = QStringLiteral("10.0.0.0/8, 192.168.0.0/16");
  p.enableCustomRoutes = true;
  return p;
}

struct SettingsScreenTest : ::testing::Test {
  void SetUp() override {
    test::installTestSettings();
    vpn.profileList = {profile()};
    ScreenServices::current() = {.vpn = &vpn, .account = &account, .preferences = &preferences};
  }
  void TearDown() override { ScreenServices::current() = {}; }

  VpnProfile first() const { return vpn.profileList.first(); }

  QTemporaryDir dir;
  PreferenceStore preferences{dir.filePath(QStringLiteral("preferences.json"))};
  FakeVpn vpn;
  FakeAccount account;
  test::ScreenHarness ui;
};

TEST_F(SettingsScreenTest, EditsAreStoredAtOnce) {
  ASSERT_NE(ui.load(QStringLiteral("SettingsScreen.qml"), {420, 3200}), nullptr);
  EXPECT_EQ(ui.text(QStringLiteral("titleText")), QStringLiteral("Settings"));
  EXPECT_TRUE(ui.shown(QStringLiteral("authSection")));
  EXPECT_EQ(ui.text(QStringLiteral("usernameField")), QStringLiteral("alice"));

  ui.type(QStringLiteral("usernameField"), QStringLiteral("  "));
  EXPECT_EQ(first().username, QStringLiteral("alice")) << "blanks around the name are dropped";
  ui.retype(QStringLiteral("mtuField"), QStringLiteral("13x"));
  EXPECT_EQ(first().mtu, 1400);
  EXPECT_TRUE(ui.shown(QStringLiteral("mtuError")) || !ui.text(QStringLiteral("mtuError")).isEmpty());
  ui.retype(QStringLiteral("mtuField"), QStringLiteral("1300"));
  EXPECT_EQ(first().mtu, 1300);
  ui.retype(QStringLiteral("connectTimeoutField"), QStringLiteral("5"));
  EXPECT_EQ(first().connectTimeoutMs, 5000);

  ui.click(QStringLiteral("qosSwitch"));
  EXPECT_TRUE(first().qos);
  ui.click(QStringLiteral("verifyCertificateSwitch"));
  EXPECT_FALSE(first().verifyCertificate);
  EXPECT_TRUE(ui.shown(QStringLiteral("verifyWarning")));
}

// A paste of megabytes into a route list: the field keeps what a list
// takes, stores it and says that the rest was not kept.
TEST_F(SettingsScreenTest, RoutingScreenCutsAPasteBeyondWhatAListTakes) {
  ASSERT_NE(ui.load(QStringLiteral("RoutingScreen.qml"), {420, 1400}), nullptr);
  QStringList lines;
  for (int i = 0; i < 180000; ++i) lines << QStringLiteral("10.%1.%2.0/24").arg((i >> 8) & 255).arg(i & 255);
  const QString pasted = lines.join(QStringLiteral("\r\n"));
  QGuiApplication::clipboard()->setText(pasted);
  QQuickItem* field = ui.item(QStringLiteral("ipv4ExcludedField"));
  ASSERT_NE(field, nullptr);
  field->forceActiveFocus();
  QMetaObject::invokeMethod(field, "paste");
  ui.settle();
  const QString kept = ui.text(QStringLiteral("ipv4ExcludedField"));
  EXPECT_EQ(kept.size(), kRouteListMaxLength);
  // The field holds the pasted line ends as line feeds.
  EXPECT_TRUE(QString(pasted).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).startsWith(kept));
  EXPECT_EQ(first().ipv4ExcludedRoutes, normaliseRoutes(kept));
  ASSERT_TRUE(ui.shown(QStringLiteral("ipv4ExcludedError")));
  EXPECT_TRUE(ui.text(QStringLiteral("ipv4ExcludedError")).endsWith(u"Only the first 16384 characters are kept"));
}

TEST_F(SettingsScreenTest, LoginKindKeepsTheCertificate) {
  ASSERT_NE(ui.load(QStringLiteral("SettingsScreen.qml"), {420, 3200}), nullptr);
  ui.click(QStringLiteral("authCertificate"));
  EXPECT_EQ(first().authType, VpnAuthType::certificate);
  EXPECT_TRUE(ui.shown(QStringLiteral("certPemField")));
  EXPECT_TRUE(ui.shown(QStringLiteral("keyPemMask"))) << "the private key is masked";
  ui.click(QStringLiteral("authPassword"));
  EXPECT_FALSE(ui.shown(QStringLiteral("certPemField")));
  ui.click(QStringLiteral("authCertificate"));
  EXPECT_EQ(first().certPem, profile().certPem);
  EXPECT_EQ(first().keyPem, profile().keyPem);
  ui.click(QStringLiteral("authAnonymous"));
  EXPECT_TRUE(ui.shown(QStringLiteral("anonymousNote")));
}

TEST_F(SettingsScreenTest, ProxyFieldsShowWithAKind) {
  ASSERT_NE(ui.load(QStringLiteral("SettingsScreen.qml"), {420, 3200}), nullptr);
  EXPECT_FALSE(ui.shown(QStringLiteral("proxyServerField")));
  ui.click(QStringLiteral("proxySOCKS5"));
  EXPECT_EQ(first().proxyType, ProxyType::socks5);
  ASSERT_TRUE(ui.shown(QStringLiteral("proxyServerField")));
  ui.type(QStringLiteral("proxyServerField"), QStringLiteral("proxy.example.invalid"));
  EXPECT_EQ(first().proxyServer, QStringLiteral("proxy.example.invalid"));
  ui.click(QStringLiteral("proxyNone"));
  EXPECT_TRUE(first().proxyServer.isEmpty());
}

TEST_F(SettingsScreenTest, AccountSettingsHideTheAuthenticationAndNoProfileHidesTheProfile) {
  account.info = ConnectionInfo{};
  ASSERT_NE(ui.load(QStringLiteral("SettingsScreen.qml"), {420, 3200}), nullptr);
  EXPECT_FALSE(ui.shown(QStringLiteral("authSection")));
  EXPECT_TRUE(ui.shown(QStringLiteral("protocolSection")));
  vpn.profileList.clear();
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_FALSE(ui.shown(QStringLiteral("protocolSection")));
  EXPECT_FALSE(ui.shown(QStringLiteral("proxySection")));
  EXPECT_TRUE(ui.shown(QStringLiteral("startupCard")));
}

TEST_F(SettingsScreenTest, DiagnosticsAndNavigation) {
  vpn.entries = {LogEntry{}};
  ASSERT_NE(ui.load(QStringLiteral("SettingsScreen.qml"), {420, 3200}), nullptr);
  QSignalSpy pushes(ui.screen(), SIGNAL(pushRoute(QString)));
  ui.click(QStringLiteral("autoConnectSwitch"));
  EXPECT_EQ(preferences.getBool(u"auto_connect_on_launch"), true);
  ui.click(QStringLiteral("verboseSwitch"));
  EXPECT_TRUE(vpn.verbose);
  ui.click(QStringLiteral("clearLogRow"));
  EXPECT_TRUE(vpn.entries.isEmpty());
  EXPECT_EQ(ui.message(), QStringLiteral("Log cleared"));
  ui.click(QStringLiteral("historyRow"));
  ui.click(QStringLiteral("advancedRoutingRow"));
  ASSERT_EQ(pushes.size(), 2);
  EXPECT_EQ(pushes.at(0).at(0).toString(), QStringLiteral("/history"));
  EXPECT_EQ(pushes.at(1).at(0).toString(), QStringLiteral("/settings/routing"));
}

TEST_F(SettingsScreenTest, RoutingScreenStoresTypedRoutesAndNamesTheOthers) {
  ASSERT_NE(ui.load(QStringLiteral("RoutingScreen.qml"), {420, 1400}), nullptr);
  EXPECT_EQ(ui.text(QStringLiteral("ipv4IncludedField")), QStringLiteral("10.0.0.0/8\n192.168.0.0/16"));
  ui.type(QStringLiteral("ipv6ExcludedField"), QStringLiteral("fe80::/10, bogus"));
  EXPECT_EQ(first().ipv6ExcludedRoutes, QStringLiteral("fe80::/10\nbogus"));
  EXPECT_TRUE(ui.shown(QStringLiteral("ipv6ExcludedError")));
  ui.click(QStringLiteral("customRoutesSwitch"));
  EXPECT_FALSE(first().enableCustomRoutes);
  EXPECT_FALSE(ui.shown(QStringLiteral("routeLists")));
  ui.click(QStringLiteral("customRoutesSwitch"));
  EXPECT_EQ(ui.text(QStringLiteral("ipv6ExcludedField")), QStringLiteral("fe80::/10, bogus"));
  ui.click(QStringLiteral("acceptPushedSwitch"));
  EXPECT_FALSE(first().acceptPushedRoutes);
}

// A session takes its settings at the connect: a change while it runs
// (Default Route turned off keeps the full tunnel) says that it takes
// effect when the user connects again, on both screens that change them.
TEST_F(SettingsScreenTest, AChangeWhileConnectedSaysItTakesEffectAtTheNextConnect) {
  const QString notice =
      QStringLiteral("This session keeps the settings it started with: changes take effect when you connect again.");
  vpn.vpnState = VpnState::connected;
  vpn.active = first();
  // A window of a usual height, scrolled to the switch.
  ASSERT_NE(ui.load(QStringLiteral("SettingsScreen.qml"), {420, 760}), nullptr);
  EXPECT_FALSE(ui.shown(QStringLiteral("nextConnectNotice")));
  QQuickItem* scroll = ui.item(QStringLiteral("settingsScroll"));
  QQuickItem* defaultRoute = ui.item(QStringLiteral("defaultRouteSwitch"));
  ASSERT_NE(scroll, nullptr);
  ASSERT_NE(defaultRoute, nullptr);
  auto* content = scroll->property("contentItem").value<QQuickItem*>();
  scroll->setProperty("contentY", defaultRoute->mapToItem(content, QPointF()).y() - 300);
  test::ScreenHarness::settle();
  const qreal switchAt = defaultRoute->mapToScene(QPointF()).y();
  ui.click(QStringLiteral("defaultRouteSwitch"));
  ASSERT_FALSE(first().defaultRoute);
  EXPECT_TRUE(ui.shown(QStringLiteral("nextConnectNotice")));
  EXPECT_EQ(ui.text(QStringLiteral("nextConnectNoticeText")), notice);
  // Where the user is, and the switch just pressed stays where it was.
  QQuickItem* shownNotice = ui.item(QStringLiteral("nextConnectNotice"));
  const QRectF noticeRect = shownNotice->mapRectToScene(QRectF(QPointF(), shownNotice->size()));
  EXPECT_TRUE(QRectF(QPointF(), QSizeF(ui.window()->size())).contains(noticeRect)) << noticeRect.y();
  EXPECT_EQ(defaultRoute->mapToScene(QPointF()).y(), switchAt);
  // Changed back, the stored settings are the session's again.
  ui.click(QStringLiteral("defaultRouteSwitch"));
  EXPECT_FALSE(ui.shown(QStringLiteral("nextConnectNotice")));

  ASSERT_NE(ui.load(QStringLiteral("RoutingScreen.qml"), {420, 1400}), nullptr);
  ui.click(QStringLiteral("acceptPushedSwitch"));
  EXPECT_EQ(ui.text(QStringLiteral("nextConnectNoticeText")), notice);
  EXPECT_TRUE(ui.shown(QStringLiteral("nextConnectNotice")));

  // A session that ended leaves nothing to wait for.
  vpn.vpnState = VpnState::disconnected;
  vpn.notify();
  test::ScreenHarness::settle();
  EXPECT_FALSE(ui.shown(QStringLiteral("nextConnectNotice")));
}

// The notice comes while the user works at the bottom of the view (a
// field typed into, a switch pressed): what the user works on stays in
// view, whole, above the notice.
TEST_F(SettingsScreenTest, TheNextConnectNoticeLeavesWhatTheUserWorksOnInView) {
  struct Case {
    const char* name;
    const char* file;
    const char* scroll;
    const char* control;
    const char* typed;  // typed into the control, else it is clicked
    int height;         // of the window
  } cases[] = {
      {"a field typed into", "SettingsScreen.qml", "settingsScroll", "mtuField", "1300", 760},
      {"a switch pressed", "SettingsScreen.qml", "settingsScroll", "defaultRouteSwitch", nullptr, 760},
      {"a route list typed into", "RoutingScreen.qml", "routingScroll", "ipv6ExcludedField", "fe80::/10", 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vpn.profileList = {profile()};
    vpn.vpnState = VpnState::connected;
    vpn.active = first();
    ASSERT_NE(ui.load(QLatin1String(c.file), {420, c.height}), nullptr);
    QQuickItem* scroll = ui.item(QLatin1String(c.scroll));
    QQuickItem* control = ui.item(QLatin1String(c.control));
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(control, nullptr);
    // Scrolled so that the control is the last thing in view.
    auto* content = scroll->property("contentItem").value<QQuickItem*>();
    const qreal bottom = control->mapToItem(content, QPointF(0, control->height())).y();
    scroll->setProperty("contentY", bottom - scroll->height() + 2);
    test::ScreenHarness::settle();
    ASSERT_NEAR(control->mapToItem(scroll, QPointF(0, control->height())).y(), scroll->height() - 2, 1);
    if (c.typed) {
      ui.retype(QLatin1String(c.control), QLatin1String(c.typed));
    } else {
      ui.click(QLatin1String(c.control));
    }
    ASSERT_TRUE(ui.shown(QStringLiteral("nextConnectNotice")));
    const QRectF shown = control->mapRectToItem(scroll, QRectF(QPointF(), control->size()));
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), scroll->height()) << "hidden below the view by " << shown.bottom() - scroll->height();
  }
}

TEST_F(SettingsScreenTest, RoutingScreenWithoutAProfile) {
  vpn.profileList.clear();
  ASSERT_NE(ui.load(QStringLiteral("RoutingScreen.qml"), {420, 1400}), nullptr);
  EXPECT_TRUE(ui.shown(QStringLiteral("noProfileText")));
  EXPECT_FALSE(ui.shown(QStringLiteral("routeLists")));
}

}  // namespace
}  // namespace app

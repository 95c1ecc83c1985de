#include "view_models/settings_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/gtest_qt_printers.h"
#include "platform/preference_store.h"
#include "services/test_backend.h"
#include "view_models/fake_ports.h"

namespace app {
namespace {

using testing::FakeAccount;
using testing::FakeVpn;

VpnProfile storedProfile() {
  VpnProfile p;
  p.name = QStringLiteral("203.0.113.7 - HUB");
  p.address = QStringLiteral("203.0.113.7");
  p.hub = QStringLiteral("HUB");
  p.authType = VpnAuthType::certificate;
  p.certPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nC\n");
  p.keyPem = QStringLiteral("-----BEGIN PRIVATE KEY-----\nK\n");
  p.mtu = 1300;
  p.connectTimeoutMs = 1500;
  p.autoReconnect = false;
  p.maxReconnectAttempts = 3;
  return p;
}

struct Screen {
  Screen() {
    vpn.profileList = {storedProfile()};
    model = std::make_unique<SettingsViewModel>(&vpn, &account, &preferences, nullptr);
  }
  QTemporaryDir dir;
  PreferenceStore preferences{dir.filePath(QStringLiteral("preferences.json"))};
  FakeVpn vpn;
  FakeAccount account;
  std::unique_ptr<SettingsViewModel> model;

  VpnProfile first() const { return vpn.profileList.first(); }
};

TEST(SettingsViewModel, FieldsLoadFromTheFirstProfile) {
  Screen s;
  const QVariantMap texts = s.model->texts();
  EXPECT_EQ(texts.value(QStringLiteral("mtu")).toString(), QStringLiteral("1300"));
  EXPECT_EQ(texts.value(QStringLiteral("connectTimeout")).toString(), QStringLiteral("1"));
  EXPECT_EQ(texts.value(QStringLiteral("readTimeout")).toString(), QStringLiteral("60"));
  EXPECT_EQ(s.model->authType(), static_cast<int>(VpnAuthType::certificate));
  EXPECT_TRUE(s.model->hasProfile());
  EXPECT_TRUE(s.model->showAuthentication());
  s.account.info = ConnectionInfo{};
  EXPECT_FALSE(s.model->showAuthentication());
}

TEST(SettingsViewModel, NumberFieldsStoreOnlyValidValuesAndOnlyTheirField) {
  struct Case {
    const char* name;
    const char* field;
    const char* text;
    bool stored;
    int VpnProfile::*member;
    int expected;
  };
  const Case cases[] = {
      {"mtu", "mtu", "1280", true, &VpnProfile::mtu, 1280},
      {"mtu not a number", "mtu", "12a", false, &VpnProfile::mtu, 1300},
      {"mtu empty", "mtu", "", false, &VpnProfile::mtu, 1300},
      {"mtu too small", "mtu", "100", false, &VpnProfile::mtu, 1300},
      {"connect timeout in seconds", "connectTimeout", "5", true, &VpnProfile::connectTimeoutMs, 5000},
      {"read timeout zero", "readTimeout", "0", false, &VpnProfile::readTimeoutMs, 60000},
      {"keepalive", "keepalive", " 15 ", true, &VpnProfile::keepaliveIntervalMs, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    s.model->setText(QLatin1String(c.field), QLatin1String(c.text));
    EXPECT_EQ(s.first().*c.member, c.expected);
    EXPECT_EQ(s.vpn.updates, c.stored ? 1 : 0);
    EXPECT_EQ(s.model->errors().contains(QLatin1String(c.field)), !c.stored);
    // Nothing else moved: the profile's own 1500 ms and reconnect settings stay.
    VpnProfile rest = s.first();
    rest.*c.member = storedProfile().*c.member;
    EXPECT_EQ(rest, storedProfile());
  }
}

TEST(SettingsViewModel, ACorrectedFieldClearsItsError) {
  Screen s;
  s.model->setText(QStringLiteral("mtu"), QStringLiteral("x"));
  EXPECT_FALSE(s.model->errors().value(QStringLiteral("mtu")).toString().isEmpty());
  s.model->setText(QStringLiteral("mtu"), QStringLiteral("1400"));
  EXPECT_FALSE(s.model->errors().contains(QStringLiteral("mtu")));
}

TEST(SettingsViewModel, CertificateAndKeyComeBackWithTheCertificateKind) {
  Screen s;
  s.model->setAuthType(static_cast<int>(VpnAuthType::password));
  EXPECT_EQ(s.first().authType, VpnAuthType::password);
  s.model->setAuthType(static_cast<int>(VpnAuthType::certificate));
  EXPECT_EQ(s.first().authType, VpnAuthType::certificate);
  EXPECT_EQ(s.first().certPem, storedProfile().certPem);
  EXPECT_EQ(s.first().keyPem, storedProfile().keyPem);

  // A text edited while the kind is certificate is what comes back later.
  s.model->setText(QStringLiteral("keyPem"), QStringLiteral("-----BEGIN PRIVATE KEY-----\nNEW\n"));
  s.model->setAuthType(static_cast<int>(VpnAuthType::anonymous));
  s.model->setAuthType(static_cast<int>(VpnAuthType::certificate));
  EXPECT_EQ(s.first().keyPem, QStringLiteral("-----BEGIN PRIVATE KEY-----\nNEW\n"));
}

TEST(SettingsViewModel, ChoicesAreStored) {
  Screen s;
  s.model->setIpVersion(static_cast<int>(IpVersion::v6));
  EXPECT_EQ(s.first().ipVersion, IpVersion::v6);
  EXPECT_EQ(s.model->ipVersion(), static_cast<int>(IpVersion::v6));
  s.model->setConnectionMode(static_cast<int>(ConnectionMode::half));
  EXPECT_EQ(s.first().connectionMode, ConnectionMode::half);
  s.model->setIpVersion(7);  // not a version: nothing stored
  EXPECT_EQ(s.first().ipVersion, IpVersion::v6);
  s.model->setOption(QStringLiteral("verifyCertificate"), false);
  EXPECT_FALSE(s.first().verifyCertificate);
  EXPECT_FALSE(s.model->options().value(QStringLiteral("verifyCertificate")).toBool());
  s.model->setOption(QStringLiteral("qos"), true);
  EXPECT_TRUE(s.first().qos);
}

TEST(SettingsViewModel, ProxyFieldsKeepTheirTextsWhileTheKindIsNone) {
  Screen s;
  s.model->setText(QStringLiteral("proxyServer"), QStringLiteral(" proxy.example.invalid "));
  s.model->setText(QStringLiteral("proxyPort"), QStringLiteral("3128"));
  EXPECT_TRUE(s.first().proxyServer.isEmpty());
  s.model->setProxyType(static_cast<int>(ProxyType::http));
  EXPECT_EQ(s.first().proxyServer, QStringLiteral("proxy.example.invalid"));
  EXPECT_EQ(s.first().proxyPort, 3128);
  s.model->setProxyType(static_cast<int>(ProxyType::none));
  EXPECT_TRUE(s.first().proxyServer.isEmpty());
  EXPECT_EQ(s.first().proxyPort, 8080);
  EXPECT_EQ(s.model->texts().value(QStringLiteral("proxyServer")).toString(),
            QStringLiteral(" proxy.example.invalid "));
}

TEST(SettingsViewModel, FieldsReloadOnlyForAnotherProfile) {
  Screen s;
  QSignalSpy reloads(s.model.get(), &SettingsViewModel::textsChanged);
  VpnProfile merged = s.first();
  merged.mtu = 1200;  // a server-pushed value: same identity
  s.vpn.profileList = {merged};
  s.vpn.notify();
  EXPECT_EQ(reloads.size(), 0);
  VpnProfile other = merged;
  other.hub = QStringLiteral("OTHER");
  s.vpn.profileList = {other};
  s.vpn.notify();
  EXPECT_EQ(reloads.size(), 1);
  EXPECT_EQ(s.model->texts().value(QStringLiteral("mtu")).toString(), QStringLiteral("1200"));
}

TEST(SettingsViewModel, WithoutAProfileNothingIsStored) {
  QTemporaryDir dir;
  PreferenceStore preferences(dir.filePath(QStringLiteral("p.json")));
  FakeVpn vpn;
  SettingsViewModel model(&vpn, nullptr, &preferences, nullptr);
  EXPECT_FALSE(model.hasProfile());
  model.setText(QStringLiteral("mtu"), QStringLiteral("1400"));
  model.setIpVersion(1);
  EXPECT_EQ(vpn.updates, 0);
}

TEST(SettingsViewModel, PreferencesAreReadAndStored) {
  Screen s;
  EXPECT_TRUE(s.model->preferencesLoaded());
  EXPECT_FALSE(s.model->autoConnect());
  s.model->setAutoConnect(true);
  s.model->setVerboseLogging(true);
  EXPECT_TRUE(s.vpn.verbose);
  EXPECT_EQ(s.preferences.getBool(preferences::autoConnectOnLaunch.key), true);
  EXPECT_EQ(s.preferences.getBool(preferences::verboseLogging.key), true);
  SettingsViewModel again(&s.vpn, &s.account, &s.preferences, nullptr);
  EXPECT_TRUE(again.autoConnect());
  EXPECT_TRUE(again.verboseLogging());
}

TEST(SettingsViewModel, AStoreFailureIsShown) {
  Screen s;
  QSignalSpy messages(s.model.get(), &SettingsViewModel::message);
  s.vpn.storeFailure = QStringLiteral("disk full");
  s.model->setOption(QStringLiteral("qos"), true);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("Settings could not be saved: disk full"));
}

TEST(SettingsViewModel, TextsOfTheScreen) {
  test::installTestSettings();
  Screen s;
  s.vpn.records = {ConnectionRecord{}};
  EXPECT_EQ(s.model->historySubtitle(), QStringLiteral("1 sessions recorded"));
  EXPECT_EQ(s.model->dnsOverrideText(),
            QStringLiteral("If DNS is blocked, the app automatically falls back to Example DNS (192.0.2.53)."));
  EXPECT_EQ(s.model->supportText(),
            QStringLiteral("Contact support at support@example.invalid \u2014 include your diagnostic log."));
  QSignalSpy messages(s.model.get(), &SettingsViewModel::message);
  s.vpn.entries = {LogEntry{}};
  s.model->clearLog();
  EXPECT_TRUE(s.vpn.entries.isEmpty());
  EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("Log cleared"));
}

// A deployment without a support address: the text would have a hole, so
// there is none (and the screen leaves its row out).
TEST(SettingsViewModel, NoSupportTextWithoutAnAddress) {
  ProvisioningSettings settings = test::testSettings();
  settings.supportEmail.clear();
  ProvisioningSettings::setCurrent(settings);
  Screen s;
  EXPECT_EQ(s.model->supportText(), QString());
  test::installTestSettings();
}

}  // namespace
}  // namespace app

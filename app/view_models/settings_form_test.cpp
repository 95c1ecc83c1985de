#include "view_models/settings_form.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

VpnProfile stored() {
  VpnProfile p;
  p.name = QStringLiteral("203.0.113.7 - HUB");
  p.address = QStringLiteral("203.0.113.7");
  p.hub = QStringLiteral("HUB");
  p.username = QStringLiteral("alice");
  p.password = QStringLiteral("pw");
  p.mtu = 1300;
  p.connectTimeoutMs = 1500;
  p.readTimeoutMs = 60000;
  p.keepaliveIntervalMs = 10000;
  p.autoReconnect = false;
  p.maxReconnectAttempts = 3;
  return p;
}

TEST(SettingsText, LoadsTheFieldsAsTheScreenShowsThem) {
  VpnProfile p = stored();
  p.proxyPort = 3128;
  EXPECT_EQ(settingsText(p, SettingsText::mtu), QStringLiteral("1300"));
  EXPECT_EQ(settingsText(p, SettingsText::connectTimeout), QStringLiteral("1"));  // 1500 ms truncated
  EXPECT_EQ(settingsText(p, SettingsText::readTimeout), QStringLiteral("60"));
  EXPECT_EQ(settingsText(p, SettingsText::keepalive), QStringLiteral("10"));
  EXPECT_EQ(settingsText(p, SettingsText::proxyPort), QStringLiteral("3128"));
  EXPECT_EQ(settingsText(p, SettingsText::certPem), QString());
}

// What one edit stores: the field's value in the stored profile, or nothing.
struct EditCase {
  const char* name;
  SettingsText field;
  const char* text;
  bool stored;
  std::function<bool(const VpnProfile&)> check;
};

class SettingsEdits : public testing::TestWithParam<EditCase> {};

TEST_P(SettingsEdits, StoreOnlyValidValuesOfTheEditedField) {
  const VpnProfile before = stored();
  const SettingsEdit edit = applySettingsText(before, GetParam().field, QString::fromUtf8(GetParam().text));
  ASSERT_EQ(edit.profile.has_value(), GetParam().stored) << edit.error.toStdString();
  // A number that is not taken says why; a proxy text without a proxy is
  // simply not stored.
  const bool number = settingsRange(GetParam().field).has_value();
  const bool refusedNumber = !GetParam().stored && number && GetParam().field != SettingsText::proxyPort;
  EXPECT_EQ(!edit.error.isEmpty(), refusedNumber);
  if (!edit.profile) return;
  EXPECT_TRUE(GetParam().check(*edit.profile));
  // Everything else, the reconnect settings included, stays as stored.
  VpnProfile rest = *edit.profile;
  rest.username = before.username;
  rest.password = before.password;
  rest.certPem = before.certPem;
  rest.keyPem = before.keyPem;
  rest.mtu = before.mtu;
  rest.connectTimeoutMs = before.connectTimeoutMs;
  rest.readTimeoutMs = before.readTimeoutMs;
  rest.keepaliveIntervalMs = before.keepaliveIntervalMs;
  EXPECT_EQ(rest, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsEdits,
    testing::Values(
        EditCase{"Mtu", SettingsText::mtu, "1280", true, [](const VpnProfile& p) { return p.mtu == 1280; }},
        EditCase{"MtuBlanks", SettingsText::mtu, " 1280 ", true, [](const VpnProfile& p) { return p.mtu == 1280; }},
        EditCase{"MtuLowest", SettingsText::mtu, "576", true, [](const VpnProfile& p) { return p.mtu == 576; }},
        EditCase{"MtuHighest", SettingsText::mtu, "9000", true, [](const VpnProfile& p) { return p.mtu == 9000; }},
        EditCase{"MtuTooSmall", SettingsText::mtu, "575", false, {}},
        EditCase{"MtuTooLarge", SettingsText::mtu, "9001", false, {}},
        EditCase{"MtuEmpty", SettingsText::mtu, "", false, {}},
        EditCase{"MtuNotANumber", SettingsText::mtu, "abc", false, {}},
        EditCase{"MtuNegative", SettingsText::mtu, "-1400", false, {}},
        EditCase{"MtuHuge", SettingsText::mtu, "99999999999999", false, {}},
        EditCase{"ConnectTimeout", SettingsText::connectTimeout, "5", true,
                 [](const VpnProfile& p) { return p.connectTimeoutMs == 5000; }},
        EditCase{"ConnectTimeoutZero", SettingsText::connectTimeout, "0", false, {}},
        EditCase{"ConnectTimeoutTooLong", SettingsText::connectTimeout, "301", false, {}},
        EditCase{"ReadTimeout", SettingsText::readTimeout, "3600", true,
                 [](const VpnProfile& p) { return p.readTimeoutMs == 3600000; }},
        EditCase{"ReadTimeoutEmpty", SettingsText::readTimeout, "", false, {}},
        EditCase{"Keepalive", SettingsText::keepalive, "15", true,
                 [](const VpnProfile& p) { return p.keepaliveIntervalMs == 15000; }},
        EditCase{"KeepaliveFraction", SettingsText::keepalive, "1.5", false, {}},
        EditCase{"UsernameTrimmed", SettingsText::username, "  bob ", true,
                 [](const VpnProfile& p) { return p.username == QStringLiteral("bob"); }},
        EditCase{"PasswordAsTyped", SettingsText::password, " p w ", true,
                 [](const VpnProfile& p) { return p.password == QStringLiteral(" p w "); }},
        EditCase{"CertPem", SettingsText::certPem, "-----BEGIN CERTIFICATE-----", true,
                 [](const VpnProfile& p) { return p.certPem == QStringLiteral("-----BEGIN CERTIFICATE-----"); }},
        EditCase{"EmptyKeyPemRemovesIt", SettingsText::keyPem, "", true,
                 [](const VpnProfile& p) { return !p.keyPem.has_value(); }},
        EditCase{"ProxyTextWithoutProxy", SettingsText::proxyServer, "proxy.test", false, {}},
        EditCase{"ProxyPortWithoutProxy", SettingsText::proxyPort, "3128", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsEdits, ErrorNamesTheRange) {
  EXPECT_EQ(applySettingsText(stored(), SettingsText::mtu, QStringLiteral("x")).error,
            QStringLiteral("Enter a whole number from 576 to 9000"));
  EXPECT_EQ(applySettingsText(stored(), SettingsText::connectTimeout, QStringLiteral("0")).error,
            QStringLiteral("Enter a whole number from 1 to 300 seconds"));
}

TEST(SettingsEdits, ProxyFieldsWithAProxyKind) {
  VpnProfile p = stored();
  p.proxyType = ProxyType::http;
  auto server = applySettingsText(p, SettingsText::proxyServer, QStringLiteral(" proxy.test "));
  ASSERT_TRUE(server.profile);
  EXPECT_EQ(server.profile->proxyServer, QStringLiteral("proxy.test"));
  auto port = applySettingsText(p, SettingsText::proxyPort, QStringLiteral("3128"));
  ASSERT_TRUE(port.profile);
  EXPECT_EQ(port.profile->proxyPort, 3128);
  EXPECT_FALSE(applySettingsText(p, SettingsText::proxyPort, QStringLiteral("65536")).profile);
  auto user = applySettingsText(p, SettingsText::proxyUsername, QStringLiteral(" u "));
  EXPECT_EQ(user.profile->proxyUsername, QStringLiteral("u"));
  auto pass = applySettingsText(p, SettingsText::proxyPassword, QStringLiteral(" p "));
  EXPECT_EQ(pass.profile->proxyPassword, QStringLiteral(" p "));
}

TEST(SettingsEdits, CertificateStaysWhenTheLoginKindChangesBack) {
  VpnProfile p = stored();
  p.authType = VpnAuthType::certificate;
  p = *applySettingsText(p, SettingsText::certPem, QStringLiteral("CERT")).profile;
  p = *applySettingsText(p, SettingsText::keyPem, QStringLiteral("KEY")).profile;
  p.authType = VpnAuthType::password;  // the login kind alone changes
  p = *applySettingsText(p, SettingsText::password, QStringLiteral("pw2")).profile;
  EXPECT_EQ(p.certPem, QStringLiteral("CERT"));
  EXPECT_EQ(p.keyPem, QStringLiteral("KEY"));
}

TEST(ProxyKind, NoneClearsTheProxyAndAKindTakesTheFields) {
  const ProxyTexts texts{QStringLiteral(" proxy.test "), QStringLiteral("3128"), QStringLiteral(" u "),
                         QStringLiteral(" p ")};
  const VpnProfile http = applyProxyKind(stored(), ProxyType::http, texts);
  EXPECT_EQ(http.proxyType, ProxyType::http);
  EXPECT_EQ(http.proxyServer, QStringLiteral("proxy.test"));
  EXPECT_EQ(http.proxyPort, 3128);
  EXPECT_EQ(http.proxyUsername, QStringLiteral("u"));
  EXPECT_EQ(http.proxyPassword, QStringLiteral(" p "));
  const VpnProfile none = applyProxyKind(http, ProxyType::none, texts);
  EXPECT_EQ(none.proxyType, ProxyType::none);
  EXPECT_EQ(none.proxyServer, QString());
  EXPECT_EQ(none.proxyPort, 8080);
  EXPECT_EQ(none.proxyUsername, QString());
  EXPECT_EQ(none.proxyPassword, QString());
  const VpnProfile badPort =
      applyProxyKind(http, ProxyType::socks5, {QStringLiteral("s"), QStringLiteral("x"), {}, {}});
  EXPECT_EQ(badPort.proxyPort, 3128);
}

TEST(NextConnectNotice, OnlyWhileASessionRunsWithOtherSettings) {
  VpnProfile stored;
  stored.name = QStringLiteral("Home");
  VpnProfile changed = stored;
  changed.defaultRoute = false;
  struct Case {
    const char* name;
    VpnState state;
    bool retryPending;
    std::optional<VpnProfile> session;
    QList<VpnProfile> profiles;
    bool says;
  } cases[] = {
      {"connected, changed", VpnState::connected, false, stored, {changed}, true},
      {"connecting, changed", VpnState::sslHandshake, false, stored, {changed}, true},
      {"a retry pending, changed", VpnState::disconnected, true, stored, {changed}, true},
      {"connected, the same", VpnState::connected, false, stored, {stored}, false},
      {"disconnected, changed", VpnState::disconnected, false, stored, {changed}, false},
      {"connected, no profile", VpnState::connected, false, stored, {}, false},
      {"connected, no session profile", VpnState::connected, false, std::nullopt, {changed}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!nextConnectNotice(c.state, c.retryPending, c.session, c.profiles).isEmpty(), c.says) << c.name;
  }
}

TEST(ProfileKey, JoinsNameAddressPortAndHub) {
  EXPECT_EQ(profileKey(stored()), QStringLiteral("203.0.113.7 - HUB|203.0.113.7|443|HUB"));
}

}  // namespace
}  // namespace app

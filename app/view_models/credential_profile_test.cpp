/*
 * Checks the profile helpers on fixed inputs: account() gives a ConnectionInfo with every mapped
 * field set, and other() gives a stored profile with old credentials and an MTU of its own, so a
 * test can tell which side each field came from. The placement tests compare whole profiles to
 * show that only the credentials, the port and, for a resolved host name, the address are taken
 * from the account. Parameterised cases cover trimming and escaping of typed credentials, and a
 * last test the case-sensitive prefix of scanned codes.
 */
#include "view_models/credential_profile.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

// skipTlsVerify true shows the negation as verifyCertificate false, and timeoutSeconds 20 shows as
// 20000 ms.
ConnectionInfo account() {
  ConnectionInfo info;
  info.address = QStringLiteral("203.0.113.7");
  info.hostname = QStringLiteral("vpn.example.test");
  info.port = 5555;
  info.hub = QStringLiteral("HUB");
  info.username = QStringLiteral("alice");
  info.password = QStringLiteral("s3cret");
  info.useEncrypt = true;
  info.useCompress = true;
  info.mtu = 1300;
  info.connectionMode = ConnectionMode::half;
  info.skipTlsVerify = true;
  info.udpAccel = true;
  info.qos = true;
  info.timeoutSeconds = 20;
  info.rDefaultRoute = false;
  info.rAcceptPushedRoutes = false;
  info.rIpv4Include = QStringLiteral("10.0.0.0/8");
  info.rIpv4Exclude = QStringLiteral("10.1.0.0/16");
  return info;
}

TEST(CredentialProfile, CarriesTheAccountAndEveryMergedSetting) {
  const VpnProfile p = credentialProfile(account());
  EXPECT_EQ(p.name, QStringLiteral("203.0.113.7 - HUB"));
  EXPECT_EQ(p.address, QStringLiteral("203.0.113.7"));
  EXPECT_EQ(p.hostname, QStringLiteral("vpn.example.test"));
  EXPECT_EQ(p.port, 5555);
  EXPECT_EQ(p.hub, QStringLiteral("HUB"));
  EXPECT_EQ(p.authType, VpnAuthType::password);
  EXPECT_EQ(p.username, QStringLiteral("alice"));
  EXPECT_EQ(p.password, QStringLiteral("s3cret"));
  // credentialProfile never sets a certificate.
  EXPECT_FALSE(p.certPem.has_value());
  EXPECT_TRUE(p.useEncryption);
  EXPECT_TRUE(p.useCompression);
  EXPECT_EQ(p.mtu, 1300);
  EXPECT_EQ(p.connectionMode, ConnectionMode::half);
  EXPECT_FALSE(p.verifyCertificate);
  EXPECT_TRUE(p.udpAcceleration);
  EXPECT_TRUE(p.qos);
  EXPECT_EQ(p.connectTimeoutMs, 20000);
  EXPECT_EQ(p.readTimeoutMs, 20000);
  // Keepalive, reconnect, proxy and custom-route values are fixed in credentialProfile, not taken
  // from the account.
  EXPECT_EQ(p.keepaliveIntervalMs, 10000);
  EXPECT_FALSE(p.defaultRoute);
  EXPECT_FALSE(p.acceptPushedRoutes);
  EXPECT_EQ(p.ipv4IncludedRoutes, QStringLiteral("10.0.0.0/8"));
  EXPECT_EQ(p.ipv4ExcludedRoutes, QStringLiteral("10.1.0.0/16"));
  EXPECT_TRUE(p.autoReconnect);
  EXPECT_EQ(p.maxReconnectAttempts, 10);
  EXPECT_EQ(p.proxyType, ProxyType::none);
  EXPECT_EQ(p.proxyPort, 8080);
  EXPECT_FALSE(p.enableCustomRoutes);
}

VpnProfile other(const char* name, const char* address, const char* hub) {
  VpnProfile p;
  p.name = QString::fromLatin1(name);
  p.address = QString::fromLatin1(address);
  p.hub = QString::fromLatin1(hub);
  p.port = 5555;  // the account's own
  p.username = QStringLiteral("old");
  p.password = QStringLiteral("old-pass");
  // An MTU of 1200, unlike the account's 1300, shows whether a profile's own settings were kept.
  p.mtu = 1200;
  return p;
}

TEST(PlaceCredentialProfile, PutsANewAccountFirst) {
  const auto placement = placeCredentialProfile({other("a", "198.51.100.1", "HUB")}, account());
  ASSERT_EQ(placement.profiles.size(), 2);
  // A new account's profile equals exactly what credentialProfile builds.
  EXPECT_EQ(placement.profiles[0], credentialProfile(account()));
  EXPECT_EQ(placement.profiles[1].name, QStringLiteral("a"));
  EXPECT_FALSE(placement.replaced.has_value());
}

// A profile of the account's address and hub is not added again: the one
// there moves first (the program connects with the first) with the account's
// credentials, and every other setting of its own stays.
TEST(PlaceCredentialProfile, ReloginTakesTheExistingProfileWithItsOwnSettings) {
  VpnProfile mine = other("mine", "203.0.113.7", "HUB");
  mine.authType = VpnAuthType::certificate;
  mine.hostname = QStringLiteral("own.example.test");
  mine.certPem = QStringLiteral("CERT");
  // Only the third matches both address and hub; "b" shares the address but not the hub.
  const QList<VpnProfile> before = {other("a", "198.51.100.1", "HUB"), other("b", "203.0.113.7", "OTHER"), mine};
  const auto placement = placeCredentialProfile(before, account());
  ASSERT_EQ(placement.profiles.size(), 3);
  // replaced is the profile's index before the move.
  EXPECT_EQ(placement.replaced, 2);
  VpnProfile expected = mine;
  expected.username = QStringLiteral("alice");
  expected.password = QStringLiteral("s3cret");
  // Certificate auth, its own host name and certificate stay; only the credentials change, the
  // port being the same 5555.
  EXPECT_EQ(placement.profiles[0], expected);
  // The other profiles keep their relative order behind it.
  EXPECT_EQ(placement.profiles[1], before[0]);
  EXPECT_EQ(placement.profiles[2], before[1]);
}

// The manual form typed again for the same server and hub with another
// port (the first one mistyped): the profile takes the new port, which no
// screen could change otherwise; the rest of its own settings stay.
TEST(PlaceCredentialProfile, AnotherPortForTheSameServerReachesTheProfile) {
  VpnProfile mine = other("mine", "203.0.113.7", "HUB");
  // The stored port differs from the account's 5555, so the takeover is visible.
  mine.port = 5556;
  mine.verifyCertificate = false;
  ConnectionInfo info = account();
  info.port = 5555;
  const auto placement = placeCredentialProfile({mine}, info);
  ASSERT_EQ(placement.profiles.size(), 1);
  EXPECT_EQ(placement.profiles[0].port, 5555);
  EXPECT_FALSE(placement.profiles[0].verifyCertificate);
  // Other settings stay, such as the MTU of 1200 rather than the account's 1300.
  EXPECT_EQ(placement.profiles[0].mtu, 1200);
  // An answer without a port leaves the profile's.
  info.port = 0;
  EXPECT_EQ(placeCredentialProfile({mine}, info).profiles[0].port, 5556);
}

// An account answer without credentials takes nothing from the profile.
TEST(PlaceCredentialProfile, AnAnswerWithoutCredentialsLeavesTheProfilesOwn) {
  ConnectionInfo info = account();
  // With empty credentials and the same port 5555 nothing changes, so the whole profile compares
  // equal.
  info.username.clear();
  info.password.clear();
  const QList<VpnProfile> before = {other("mine", "203.0.113.7", "HUB")};
  const auto placement = placeCredentialProfile(before, info);
  ASSERT_EQ(placement.profiles.size(), 1);
  EXPECT_EQ(placement.profiles[0], before[0]);
  EXPECT_EQ(placement.profiles[0].password, QStringLiteral("old-pass"));
}

// The manual form opened with the first profile and saved: while the
// server typed is still that profile's, that profile takes what was typed
// and keeps every other setting, its hub among them (the manual
// configuration names "VPN"); another server gets a profile of its own.
TEST(PlaceEditedProfile, TheFormSavesOverTheProfileItOpenedWith) {
  // The profile the form opened with; its hub differs from the manual configuration's "VPN", which
  // must not reach it.
  VpnProfile mine = other("Office", "192.0.2.44", "OFFICE");
  mine.hostname = QStringLiteral("vpn.example.invalid");
  mine.verifyCertificate = false;
  // Ends last and unchanged in every case.
  const VpnProfile second = other("b", "198.51.100.1", "VPN");
  struct Case {
    const char* name;
    const char* address;   // the manual configuration's, after its lookup
    const char* hostname;  // the name it resolved, if it did
    qsizetype profiles;
    const char* firstAddress;
  } cases[] = {
      {"its address typed", "192.0.2.44", "", 2, "192.0.2.44"},
      {"its host name, which does not resolve now", "vpn.example.invalid", "", 2, "192.0.2.44"},
      {"its host name, resolved to another address", "192.0.2.45", "vpn.example.invalid", 2, "192.0.2.45"},
      {"another server", "203.0.113.9", "", 3, "203.0.113.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionInfo info;
    info.address = QString::fromLatin1(c.address);
    info.hostname = QString::fromLatin1(c.hostname);
    info.port = 5556;
    info.hub = QStringLiteral("VPN");
    info.username = QStringLiteral("alice");
    info.password = QStringLiteral("typed");
    // mine is both the first profile and the edited one.
    const auto placement = placeEditedProfile({mine, second}, info, mine);
    ASSERT_EQ(placement.profiles.size(), c.profiles);
    EXPECT_EQ(placement.profiles[0].address, QString::fromLatin1(c.firstAddress));
    EXPECT_EQ(placement.profiles.last(), second);
    // Another server: a fresh profile is prepended and mine stays second, unchanged.
    if (c.profiles == 3) {
      EXPECT_EQ(placement.profiles[0], credentialProfile(info));
      EXPECT_EQ(placement.profiles[1], mine);
      continue;
    }
    // Otherwise mine with the case's address, the typed port and credentials; its hub stays
    // "OFFICE".
    VpnProfile expected = mine;
    expected.address = placement.profiles[0].address;
    expected.port = 5556;
    expected.username = QStringLiteral("alice");
    expected.password = QStringLiteral("typed");
    EXPECT_EQ(placement.profiles[0], expected);
    EXPECT_EQ(placement.replaced, 0);
  }
}

struct TypedCase {
  const char* name;
  const char* username;
  const char* password;
  std::optional<QString> json;
};

class TypedCredentials : public testing::TestWithParam<TypedCase> {};

// The Quotes case shows that a quote and a backslash are escaped in the JSON text, not rejected.
TEST_P(TypedCredentials, AreTrimmedAndRequired) {
  EXPECT_EQ(typedCredentialsJson(QString::fromUtf8(GetParam().username), QString::fromUtf8(GetParam().password)),
            GetParam().json);
}

// Each case's name field names its test.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedCredentials,
    testing::Values(TypedCase{"Plain", "alice", "pw", QStringLiteral(R"({"username":"alice","password":"pw"})")},
                    TypedCase{"Blanks", "  alice ", "\tpw  ", QStringLiteral(R"({"username":"alice","password":"pw"})")},
                    TypedCase{"Quotes", "a\"b", "p\\w", QStringLiteral(R"({"username":"a\"b","password":"p\\w"})")},
                    TypedCase{"EmptyUser", "", "pw", std::nullopt},
                    TypedCase{"BlankPassword", "alice", "   ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScannedPayload, DropsOnlyTheLowerCaseScheme) {
  // The lower-case scheme goes and the rest, with its +, / and =, is kept as is.
  EXPECT_EQ(scannedPayload(QStringLiteral("xxkelvra://abc+/=")), QStringLiteral("abc+/="));
  // Upper case does not match, so the code is kept whole.
  EXPECT_EQ(scannedPayload(QStringLiteral("XXKELVRA://abc")), QStringLiteral("XXKELVRA://abc"));
  EXPECT_EQ(scannedPayload(QStringLiteral("abc")), QStringLiteral("abc"));
}

}  // namespace
}  // namespace app

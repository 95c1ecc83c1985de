/*
 * Tests how a profile is read from and written to its stored JSON form. The cases cover defaults
 * for absent fields, the key order of a profile made in code, secrets kept out of the stored form,
 * the legacy host-name and connection-mode fields, enumeration names, and which stored forms are
 * refused. A value of the wrong kind, or an integer beyond 32 bits, must leave only its field at
 * the default and be reported, while the profile is kept. A profile read from stored text must
 * write that text back unchanged until a field changes, and then rewrite only that field.
 */
#include "models/vpn_profile.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

// Parses a literal that must hold a JSON object. On bad input the test is marked failed and an
// empty object comes back, so the caller's read fails instead of the test crashing.
json::Object object(const char* text) {
  const auto value = json::parse(QString::fromUtf8(text));
  EXPECT_TRUE(value && value->isObject()) << text;
  return value ? value->toObject() : json::Object{};
}

Result<VpnProfile> read(const char* text) { return VpnProfile::fromJson(object(text)); }

// Reads a profile the test expects to succeed. On failure it reports the error and returns a
// default profile, so the later checks fail with visible values.
VpnProfile readOk(const char* text) {
  const auto result = read(text);
  EXPECT_TRUE(result.isSuccess()) << text << ": " << result.errorOrNull()->toString().toStdString();
  return result.valueOrNull().value_or(VpnProfile{});
}

// The stored form of a profile made in code with only name "P" and hub "VPN". It holds every
// required and always field in table order and no whenSet field, since each of those is empty or
// zero.
constexpr char kMinimalStored[] =
    R"({"name":"P","address":"","port":443,"hub":"VPN","authType":"password","username":"",)"
    R"("useEncryption":true,"useCompression":false,"defaultRoute":true,"mtu":1400,)"
    R"("connectionMode":"full","qos":false,"autoReconnect":true,"maxReconnectAttempts":10,)"
    R"("verifyCertificate":true,"udpAcceleration":false,"connectTimeoutMs":30000,)"
    R"("readTimeoutMs":60000,"keepaliveIntervalMs":10000,"ipVersion":"any","proxyType":"none",)"
    R"("proxyPort":8080,"acceptPushedRoutes":true,"enableCustomRoutes":false})";

TEST(VpnProfileTest, NameAndHubAloneTakeEveryDefault) {
  // Only name and hub are given; every other field must take its declared default, and neither PEM
  // text may be set.
  const VpnProfile p = readOk(R"({"name":"P","hub":"VPN"})");
  VpnProfile expected;
  expected.name = "P";
  expected.hub = "VPN";
  EXPECT_EQ(p, expected);
  EXPECT_EQ(p.address, "");
  EXPECT_EQ(p.port, 443);
  EXPECT_EQ(p.mtu, 1400);
  EXPECT_EQ(p.connectionMode, ConnectionMode::full);
  EXPECT_EQ(p.authType, VpnAuthType::password);
  EXPECT_EQ(p.connectTimeoutMs, 30000);
  EXPECT_EQ(p.readTimeoutMs, 60000);
  EXPECT_EQ(p.keepaliveIntervalMs, 10000);
  EXPECT_EQ(p.proxyPort, 8080);
  EXPECT_TRUE(p.useEncryption && p.defaultRoute && p.autoReconnect && p.verifyCertificate &&
              p.acceptPushedRoutes);
  EXPECT_FALSE(p.useCompression || p.qos || p.udpAcceleration || p.enableCustomRoutes);
  EXPECT_EQ(p.maxReconnectAttempts, 10);
  EXPECT_EQ(p.ipVersion, IpVersion::any);
  EXPECT_EQ(p.proxyType, ProxyType::none);
  EXPECT_FALSE(p.certPem.has_value());
  EXPECT_FALSE(p.keyPem.has_value());

  // Made in code, the profile writes every field; read, it writes what it
  // was read from.
  EXPECT_EQ(json::encode(expected.toJson()), QString::fromLatin1(kMinimalStored));
  // The read profile has a stored record and no changed field, so only its two stored keys come
  // back.
  EXPECT_EQ(json::encode(p.toJson()), QStringLiteral(R"({"name":"P","hub":"VPN"})"));
}

TEST(VpnProfileTest, EveryFieldStoredInOrder) {
  VpnProfile p;
  // Every field gets a non-default value, so every whenSet key is written too, and the expected
  // text checks the table's exact key order.
  p.name = "Office";
  p.address = "192.0.2.7";
  p.hostname = "vpn.example.net";
  p.port = 992;
  p.hub = "HUB";
  p.authType = VpnAuthType::certificate;
  p.username = "ann";
  p.password = "pw";
  p.certPem = "CERT";
  p.keyPem = "KEY";
  p.useEncryption = false;
  p.useCompression = true;
  p.defaultRoute = false;
  p.mtu = 1300;
  p.connectionMode = ConnectionMode::half;
  p.qos = true;
  p.autoReconnect = false;
  p.maxReconnectAttempts = 3;
  p.verifyCertificate = false;
  p.udpAcceleration = true;
  p.connectTimeoutMs = 1;
  p.readTimeoutMs = 2;
  p.keepaliveIntervalMs = 3;
  p.ipVersion = IpVersion::v6;
  p.proxyType = ProxyType::socks5;
  p.proxyServer = "127.0.0.1";
  p.proxyPort = 1080;
  p.proxyUsername = "pu";
  p.proxyPassword = "pp";
  p.acceptPushedRoutes = false;
  p.enableCustomRoutes = true;
  p.ipv4IncludedRoutes = "10.0.0.0/8";
  p.ipv4ExcludedRoutes = "10.1.0.0/16";
  p.ipv6IncludedRoutes = "fd00::/8";
  p.ipv6ExcludedRoutes = "fd01::/16";
  p.staticIpv4 = "10.0.0.2";
  p.staticIpv4Netmask = "255.0.0.0";
  p.staticIpv4Gateway = "10.0.0.1";
  p.staticIpv6 = "fd00::2";
  p.staticIpv6Prefix = 64;
  p.staticIpv6Gateway = "fd00::1";
  p.dnsServers = "10.0.0.53";
  // A quote and a non-ASCII letter test escaping: the quote is escaped, and the letter is written
  // as itself.
  p.clientStr = "Client \"\u00e9\"";
  p.clientVer = 5;
  p.clientBuild = 9;
  p.osName = "Linux";
  p.osVersion = "6.1";
  p.osTitle = "Debian";

  const QString stored = json::encode(p.toJson());
  EXPECT_EQ(stored,
            QString::fromUtf8(
                R"({"name":"Office","address":"192.0.2.7","hostname":"vpn.example.net","port":992,)"
                R"("hub":"HUB","authType":"certificate","username":"ann","useEncryption":false,)"
                R"("useCompression":true,"defaultRoute":false,"mtu":1300,"connectionMode":"half",)"
                R"("qos":true,"autoReconnect":false,"maxReconnectAttempts":3,)"
                R"("verifyCertificate":false,"udpAcceleration":true,"connectTimeoutMs":1,)"
                R"("readTimeoutMs":2,"keepaliveIntervalMs":3,"ipVersion":"v6",)"
                R"("proxyType":"socks5","proxyServer":"127.0.0.1","proxyPort":1080,)"
                R"("acceptPushedRoutes":false,"enableCustomRoutes":true,)"
                R"("ipv4IncludedRoutes":"10.0.0.0/8","ipv4ExcludedRoutes":"10.1.0.0/16",)"
                R"("ipv6IncludedRoutes":"fd00::/8","ipv6ExcludedRoutes":"fd01::/16",)"
                R"("staticIpv4":"10.0.0.2","staticIpv4Netmask":"255.0.0.0",)"
                R"("staticIpv4Gateway":"10.0.0.1","staticIpv6":"fd00::2","staticIpv6Prefix":64,)"
                R"("staticIpv6Gateway":"fd00::1","dnsServers":"10.0.0.53",)"
                R"("clientStr":"Client \"é\"","clientVer":5,"clientBuild":9,"osName":"Linux",)"
                R"("osVersion":"6.1","osTitle":"Debian"})"));

  // The secrets never enter the stored form; reading back gives them empty.
  const auto back = VpnProfile::fromJson(json::parse(stored)->toObject());
  ASSERT_TRUE(back.isSuccess());
  // The expected round trip keeps the table fields as set and brings the five secrets back empty
  // or unset.
  VpnProfile expected = p;
  expected.password.clear();
  expected.proxyUsername.clear();
  expected.proxyPassword.clear();
  expected.certPem.reset();
  expected.keyPem.reset();
  EXPECT_EQ(*back.valueOrNull(), expected);
}

TEST(VpnProfileTest, SecretsIgnoredWhenReading) {
  // Secret keys in a stored object have no table row, so fromJson ignores them.
  const VpnProfile p = readOk(
      R"({"name":"P","hub":"H","password":"x","proxyUsername":"u","proxyPassword":"y",)"
      R"("certPem":"C","keyPem":"K"})");
  EXPECT_EQ(p.password, "");
  EXPECT_EQ(p.proxyUsername, "");
  EXPECT_EQ(p.proxyPassword, "");
  EXPECT_FALSE(p.certPem.has_value());
  EXPECT_FALSE(p.keyPem.has_value());
}

TEST(VpnProfileTest, ConnectionModeAndLegacyFields) {
  struct Row {
    const char* name;
    const char* stored;
    ConnectionMode expected;
  };
  // A mode that reads always wins. Only when connectionMode is absent, null, or unknown do
  // maxConnections 2 and halfConnection true, both needed, give half. A count stored as the text
  // "2" is not a number and gives full.
  const Row rows[] = {
      {"legacy two half-duplex connections", R"("maxConnections":2,"halfConnection":true)",
       ConnectionMode::half},
      {"legacy two connections alone", R"("maxConnections":2)", ConnectionMode::full},
      {"legacy half-duplex alone", R"("halfConnection":true)", ConnectionMode::full},
      {"legacy one half-duplex connection", R"("maxConnections":1,"halfConnection":true)",
       ConnectionMode::full},
      {"stored mode wins", R"("connectionMode":"half","maxConnections":1)", ConnectionMode::half},
      {"stored full wins over legacy half",
       R"("connectionMode":"full","maxConnections":2,"halfConnection":true)",
       ConnectionMode::full},
      {"unknown mode falls back to legacy",
       R"("connectionMode":"triple","maxConnections":2,"halfConnection":true)",
       ConnectionMode::half},
      {"null mode falls back to legacy",
       R"("connectionMode":null,"maxConnections":2,"halfConnection":true)",
       ConnectionMode::half},
      {"legacy count of wrong type", R"("maxConnections":"2","halfConnection":true)",
       ConnectionMode::full},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row's members follow name and hub; the mode read must also decide maxConnections, 2 for
    // half and 1 for full.
    const std::string text = std::string(R"({"name":"P","hub":"H",)") + row.stored + "}";
    const VpnProfile p = readOk(text.c_str());
    EXPECT_EQ(p.connectionMode, row.expected);
    EXPECT_EQ(p.maxConnections(), row.expected == ConnectionMode::half ? 2 : 1);
  }
}

TEST(VpnProfileTest, HostnameAndLegacyServer) {
  struct Row {
    const char* name;
    const char* stored;
    const char* expected;
  };
  // The host name comes from "hostname" when it reads as a string, and otherwise from legacy
  // "server"; with neither it stays empty.
  const Row rows[] = {
      {"hostname", R"("hostname":"a.example")", "a.example"},
      {"legacy server", R"("server":"b.example")", "b.example"},
      {"hostname wins", R"("hostname":"a.example","server":"b.example")", "a.example"},
      {"null hostname falls back", R"("hostname":null,"server":"b.example")", "b.example"},
      {"neither", R"("port":443)", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = std::string(R"({"name":"P","hub":"H",)") + row.stored + "}";
    EXPECT_EQ(readOk(text.c_str()).hostname, QString::fromLatin1(row.expected));
  }
  // The legacy key stays as stored until the host name changes, which then
  // replaces it, also when it is emptied.
  const VpnProfile p = readOk(R"({"name":"P","hub":"H","server":"b.example"})");
  // While the host name is unchanged, the legacy key is written back as stored.
  EXPECT_EQ(json::encode(p.toJson()), QStringLiteral(R"({"name":"P","hub":"H","server":"b.example"})"));
  VpnProfile renamed = p;
  renamed.hostname = QStringLiteral("c.example");
  // The new name is written as "hostname" and "server" is removed.
  EXPECT_EQ(json::encode(renamed.toJson()), QStringLiteral(R"({"name":"P","hub":"H","hostname":"c.example"})"));
  VpnProfile emptied = p;
  emptied.hostname = QString();
  // An empty host name is whenSet and not written, and "server" is removed, so neither key
  // remains; reading that back gives an empty host name.
  EXPECT_EQ(json::encode(emptied.toJson()), QStringLiteral(R"({"name":"P","hub":"H"})"));
  EXPECT_EQ(readOk(json::encode(emptied.toJson()).toUtf8().constData()).hostname, "");
}

// The stored text itself comes back while nothing changed; dropping a member
// (the repository drops migrated legacy secrets) or changing a field writes
// the object anew, and a text that is no object is refused with the reason.
TEST(VpnProfileTest, StoredTextComesBackAsItWas) {
  // The text has a leading space, a trailing line feed and a member the table does not know; all
  // of them survive while nothing changes.
  const QString stored = QStringLiteral(" {\"name\":\"P\",\"hub\":\"H\",\"password_b64\":\"cHc=\"}\n");
  const auto read = VpnProfile::fromJsonText(stored);
  ASSERT_TRUE(read.isSuccess());
  const VpnProfile p = *read.valueOrNull();
  EXPECT_EQ(p.toJsonText(), stored);
  EXPECT_EQ(p.toJsonText({QStringLiteral("absent")}), stored);
  // Dropping a member that is present counts as a change, so the object is encoded anew in compact
  // form and the white space is gone.
  EXPECT_EQ(p.toJsonText({QStringLiteral("password_b64")}), QStringLiteral(R"({"name":"P","hub":"H"})"));
  VpnProfile edited = p;
  edited.qos = true;
  // The changed field is appended after the unknown member, which is kept.
  EXPECT_EQ(edited.toJsonText(), QStringLiteral(R"({"name":"P","hub":"H","password_b64":"cHc=","qos":true})"));
  VpnProfile made;
  made.name = "P";
  made.hub = "H";
  // A profile made in code has no stored record, so toJsonText is the compact encoding of toJson.
  EXPECT_EQ(made.toJsonText(), json::encode(made.toJson()));
  EXPECT_EQ(VpnProfile::fromJsonText(QStringLiteral("[1]")).errorOrNull()->message(), "not a JSON object");
  // Unparsable text fails too; only the failure is checked here.
  EXPECT_TRUE(VpnProfile::fromJsonText(QStringLiteral("{")).isFailure());
}

TEST(VpnProfileTest, EnumerationNames) {
  struct Row {
    const char* name;
    const char* stored;
    VpnAuthType auth;
    IpVersion ip;
    ProxyType proxy;
  };
  // Enumerations are read only by their value names. A qualified text form, an unknown name, or
  // null leaves the defaults password, any and none.
  const Row rows[] = {
      {"all known", R"("authType":"plainPassword","ipVersion":"v4","proxyType":"http")",
       VpnAuthType::plainPassword, IpVersion::v4, ProxyType::http},
      {"anonymous socks", R"("authType":"anonymous","ipVersion":"v6","proxyType":"socks5")",
       VpnAuthType::anonymous, IpVersion::v6, ProxyType::socks5},
      {"unknown names take defaults", R"("authType":"ticket","ipVersion":"v5","proxyType":"ftp")",
       VpnAuthType::password, IpVersion::any, ProxyType::none},
      {"text forms are not names",
       R"("authType":"VpnAuthType.certificate","ipVersion":"IpVersion.v4")",
       VpnAuthType::password, IpVersion::any, ProxyType::none},
      {"nulls take defaults", R"("authType":null,"ipVersion":null,"proxyType":null)",
       VpnAuthType::password, IpVersion::any, ProxyType::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = std::string(R"({"name":"P","hub":"H",)") + row.stored + "}";
    const VpnProfile p = readOk(text.c_str());
    EXPECT_EQ(p.authType, row.auth);
    EXPECT_EQ(p.ipVersion, row.ip);
    EXPECT_EQ(p.proxyType, row.proxy);
  }
}

TEST(VpnProfileTest, RejectedStoredForms) {
  struct Row {
    const char* name;
    const char* stored;
  };
  // Each row lacks a usable name or hub. The last row also has an mtu of the wrong kind, which
  // must not turn the failure into a success.
  const Row rows[] = {
      {"no name", R"({"hub":"H"})"},
      {"no hub", R"({"name":"P"})"},
      {"null name", R"({"name":null,"hub":"H"})"},
      {"numeric hub", R"({"name":"P","hub":5})"},
      {"hub as object", R"({"name":"P","hub":{},"mtu":"1400"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The list is filled in advance so the check below shows that a refused read leaves it
    // untouched.
    QStringList defaulted{QStringLiteral("untouched")};
    const auto result = VpnProfile::fromJson(object(row.stored), &defaulted);
    ASSERT_TRUE(result.isFailure());
    EXPECT_EQ(result.errorOrNull()->kind(), Exception::Kind::format);
    EXPECT_EQ(defaulted, QStringList{QStringLiteral("untouched")});
  }
}

// A value that cannot be its field's leaves that field at its default; the
// profile is kept, every other field is read, and the reader says which
// fields it could not use.
TEST(VpnProfileTest, AValueOfTheWrongKindTakesItsDefaultAndTheProfileIsKept) {
  struct Row {
    const char* name;
    const char* stored;
    std::function<bool(const VpnProfile&)> holdsDefault;
    QStringList defaulted;
  };
  // Each row holds one or two odd values and the check that their fields kept the default. Even
  // "mtu":1300.0 is refused although its value is whole. A hostname that is not read falls back to
  // "server", and a mode that is not read falls back to the legacy pair.
  const Row rows[] = {
      {"port as text", R"("port":"443")", [](const VpnProfile& p) { return p.port == 443; },
       {R"("port" is not an integer)"}},
      {"mtu as text", R"("mtu":"1300")", [](const VpnProfile& p) { return p.mtu == 1400; },
       {R"("mtu" is not an integer)"}},
      {"mtu as fraction", R"("mtu":1300.5)", [](const VpnProfile& p) { return p.mtu == 1400; },
       {R"("mtu" is not an integer)"}},
      {"mtu written as a double", R"("mtu":1300.0)", [](const VpnProfile& p) { return p.mtu == 1400; },
       {R"("mtu" is not an integer)"}},
      {"switch as text", R"("useEncryption":"false")", [](const VpnProfile& p) { return p.useEncryption; },
       {R"("useEncryption" is not a boolean)"}},
      {"switch as number", R"("qos":1)", [](const VpnProfile& p) { return !p.qos; },
       {R"("qos" is not a boolean)"}},
      {"address as number", R"("address":1)", [](const VpnProfile& p) { return p.address.isEmpty(); },
       {R"("address" is not a string)"}},
      {"hostname as array falls back to the legacy server", R"("hostname":[],"server":"b.example")",
       [](const VpnProfile& p) { return p.hostname == "b.example"; }, {R"("hostname" is not a string)"}},
      {"legacy server as number", R"("server":7)", [](const VpnProfile& p) { return p.hostname.isEmpty(); },
       {R"("server" is not a string)"}},
      {"mode as number falls back to the legacy rule", R"("connectionMode":2,"maxConnections":2,"halfConnection":true)",
       [](const VpnProfile& p) { return p.connectionMode == ConnectionMode::half; },
       {R"("connectionMode" is not a string)"}},
      {"auth kind as number", R"("authType":1)", [](const VpnProfile& p) { return p.authType == VpnAuthType::password; },
       {R"("authType" is not a string)"}},
      {"timeout beyond 32 bits", R"("connectTimeoutMs":3000000000)",
       [](const VpnProfile& p) { return p.connectTimeoutMs == 30000; }, {R"("connectTimeoutMs" is out of range)"}},
      {"two of them", R"("qos":"yes","proxyPort":[8080])",
       [](const VpnProfile& p) { return !p.qos && p.proxyPort == 8080; },
       {R"("qos" is not a boolean)", R"("proxyPort" is not an integer)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The odd values sit between username and keepaliveIntervalMs, to show that fields before and
    // after them are still read.
    const std::string text = std::string(R"({"name":"P","hub":"H","username":"u",)") + row.stored +
                             R"(,"keepaliveIntervalMs":5000})";
    QStringList defaulted;
    const auto result = VpnProfile::fromJson(object(text.c_str()), &defaulted);
    ASSERT_TRUE(result.isSuccess()) << result.errorOrNull()->toString().toStdString();
    const VpnProfile p = *result.valueOrNull();
    EXPECT_TRUE(row.holdsDefault(p));
    EXPECT_EQ(p.name, "P");
    EXPECT_EQ(p.username, "u");
    EXPECT_EQ(p.keepaliveIntervalMs, 5000);  // read after the odd value
    // defaulted lists each unusable value in read order, which for the last row puts qos before
    // proxyPort, as in the table.
    EXPECT_EQ(defaulted, row.defaulted);
  }
  // A well-formed profile has nothing to report.
  QStringList defaulted{QStringLiteral("stale")};
  // The list starts non-empty to show that a clean read replaces it with an empty one.
  ASSERT_TRUE(VpnProfile::fromJson(object(kMinimalStored), &defaulted).isSuccess());
  EXPECT_TRUE(defaulted.isEmpty());
}

TEST(VpnProfileTest, AnIntegerBeyond32BitsTakesItsDefaultAndTheProfileIsKept) {
  struct Row {
    const char* name;
    const char* stored;
  };
  // Each value lies beyond 32 bits, positive or negative. Port, connectTimeoutMs and readTimeoutMs
  // must keep their defaults while the mtu after them is read.
  const Row rows[] = {
      {"port", R"({"name":"P","hub":"H","port":4294967739,"mtu":1300})"},
      {"connect timeout", R"({"name":"P","hub":"H","connectTimeoutMs":3000000000,"mtu":1300})"},
      {"negative", R"({"name":"P","hub":"H","readTimeoutMs":-3000000000,"mtu":1300})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const VpnProfile p = readOk(row.stored);
    EXPECT_EQ(p.name, "P");
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.connectTimeoutMs, 30000);
    EXPECT_EQ(p.readTimeoutMs, 60000);
    EXPECT_EQ(p.mtu, 1300);  // the other fields are still read
  }
}

// A stored profile as another version or the user wrote it: read, it writes
// back byte for byte; with one field changed, only that field is rewritten
// (in its place, or added at the end), and what this version cannot use or
// does not know stays as stored.
struct StoredRecord {
  // Names the instantiated case through the lambda at the end and through PrintTo.
  const char* name;
  const char* stored;
  const char* withMtu1300;  // after mtu = 1300
};
// Prints only the case name so that failure output stays short.
void PrintTo(const StoredRecord& c, std::ostream* os) { *os << c.name; }

class StoredRecordTest : public ::testing::TestWithParam<StoredRecord> {};

TEST_P(StoredRecordTest, KeepsWhatNobodyChanged) {
  const StoredRecord& c = GetParam();
  json::ParseDetails details;
  details.keepSourceText = true;
  // keepSourceText keeps the source text in the parsed object, which toJson needs in order to
  // write the unchanged parts exactly as they were read.
  const std::optional<json::Value> parsed = json::parse(QString::fromUtf8(c.stored), nullptr, &details);
  ASSERT_TRUE(parsed && parsed->isObject());
  const auto read = VpnProfile::fromJson(parsed->toObject());
  ASSERT_TRUE(read.isSuccess()) << read.errorOrNull()->toString().toStdString();
  const VpnProfile p = *read.valueOrNull();
  // Unedited, the written form must equal the stored text byte for byte, odd values included.
  EXPECT_EQ(json::encode(p.toJson()).toStdString(), std::string(c.stored));
  VpnProfile edited = p;
  edited.mtu = 1300;
  // Changing mtu rewrites only mtu: in place when it was stored, even as a fraction, and otherwise
  // appended at the end.
  EXPECT_EQ(json::encode(edited.toJson()).toStdString(), std::string(c.withMtu1300));
  // What is written reads back as the edited profile.
  const auto back = VpnProfile::fromJson(edited.toJson());
  ASSERT_TRUE(back.isSuccess());
  EXPECT_EQ(*back.valueOrNull(), edited);
}

// Each case holds something this version cannot use or does not know. The mtu_as_fraction case
// shows the odd mtu rewritten in place; white_space_and_escapes shows that the rest of the text
// keeps its spacing and escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredRecordTest,
    ::testing::Values(
        StoredRecord{"port_as_text", R"({"name":"P","hub":"H","port":"5556","mtu":1400})",
                     R"({"name":"P","hub":"H","port":"5556","mtu":1300})"},
        StoredRecord{"port_beyond_32_bits", R"({"name":"P","port":99999999999,"hub":"H"})",
                     R"({"name":"P","port":99999999999,"hub":"H","mtu":1300})"},
        StoredRecord{"switches_as_text", R"({"name":"P","hub":"H","useEncryption":"false","verifyCertificate":"no"})",
                     R"({"name":"P","hub":"H","useEncryption":"false","verifyCertificate":"no","mtu":1300})"},
        StoredRecord{"mtu_as_fraction", R"({"name":"P","hub":"H","mtu":1400.5,"qos":true})",
                     R"({"name":"P","hub":"H","mtu":1300,"qos":true})"},
        StoredRecord{"unknown_field", R"({"name":"P","futureField":{"a":[1,2.50]},"hub":"H"})",
                     R"({"name":"P","futureField":{"a":[1,2.50]},"hub":"H","mtu":1300})"},
        StoredRecord{"legacy_server_and_mode",
                     R"({"name":"P","hub":"H","server":"b.example","maxConnections":2,"halfConnection":true})",
                     R"({"name":"P","hub":"H","server":"b.example","maxConnections":2,"halfConnection":true,"mtu":1300})"},
        StoredRecord{"unknown_names", R"({"name":"P","hub":"H","authType":"kerberos","ipVersion":"v5"})",
                     R"({"name":"P","hub":"H","authType":"kerberos","ipVersion":"v5","mtu":1300})"},
        StoredRecord{"white_space_and_escapes", R"({ "name" : "P\u00e9", "hub":"H" , "mtu" : 1400 })",
                     R"({ "name" : "P\u00e9", "hub":"H" , "mtu" : 1300 })"},
        StoredRecord{"a_full_record", kMinimalStored,
                     R"({"name":"P","address":"","port":443,"hub":"VPN","authType":"password","username":"",)"
                     R"("useEncryption":true,"useCompression":false,"defaultRoute":true,"mtu":1300,)"
                     R"("connectionMode":"full","qos":false,"autoReconnect":true,"maxReconnectAttempts":10,)"
                     R"("verifyCertificate":true,"udpAcceleration":false,"connectTimeoutMs":30000,)"
                     R"("readTimeoutMs":60000,"keepaliveIntervalMs":10000,"ipVersion":"any","proxyType":"none",)"
                     R"("proxyPort":8080,"acceptPushedRoutes":true,"enableCustomRoutes":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Profiles are equal when every field is, the secrets too, whatever text
// each was read from.
TEST(VpnProfileTest, EqualityComparesEveryFieldAndNotTheStoredText) {
  // The two texts differ in spacing, in an escaped name and in an unknown member, yet read as
  // equal profiles.
  const VpnProfile plain = *VpnProfile::fromJsonText(QStringLiteral(R"({"name":"P","hub":"H"})")).valueOrNull();
  const VpnProfile escaped =
      *VpnProfile::fromJsonText(QStringLiteral(R"({ "name" : "\u0050", "hub":"H", "x":1 })")).valueOrNull();
  EXPECT_EQ(plain, escaped);
  VpnProfile made;
  made.name = "P";
  made.hub = "H";
  // A profile made in code equals one read from text with the same fields.
  EXPECT_EQ(made, plain);
  VpnProfile other = made;
  // Each change below, to a secret, a PEM text or a whenSet text, must break equality.
  other.password = "pw";
  EXPECT_NE(other, plain);
  other = made;
  other.keyPem = "K";
  EXPECT_NE(other, plain);
  other = made;
  other.osTitle = "Debian";
  EXPECT_NE(other, plain);
}

TEST(VpnProfileTest, OptionalTextsAndNumbersWrittenOnlyWhenSet) {
  VpnProfile p;
  p.name = "P";
  p.hub = "H";
  // The whenSet numbers are set negative or to zero, and the always-written proxyPort to 0.
  p.staticIpv6Prefix = -1;
  p.clientVer = 0;
  p.proxyPort = 0;
  const json::Object o = p.toJson();
  // No whenSet field that is empty, zero or negative may appear, and no secret either.
  for (const char* absent : {"hostname", "proxyServer", "staticIpv6Prefix", "clientVer",
                             "clientBuild", "osTitle", "dnsServers", "password", "proxyUsername",
                             "proxyPassword", "certPem", "keyPem"}) {
    EXPECT_FALSE(o.contains(QString::fromLatin1(absent))) << absent;
  }
  // proxyPort is stored always, so 0 is written. Empty always texts are written as empty strings.
  EXPECT_EQ(o.value(u"proxyPort").toInteger(), 0);
  EXPECT_EQ(o.value(u"address").toString(), "");
  EXPECT_EQ(o.value(u"username").toString(), "");
}

}  // namespace
}  // namespace app

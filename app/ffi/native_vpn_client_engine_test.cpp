// The engine binding against the real engine library: handles for every
// login kind with every setting, the version, and a connect that fails
// because nothing listens on the server's port.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ffi/native_vpn_client.h"
#include "ffi/testing/test_profiles.h"
#include "platform/test_event_loop.h"
#include "platform/test_ports.h"

namespace app {
namespace {

using test::runTask;
using test::setEveryRouteAndStaticAddress;
using test::spinUntil;

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override { setEngineLibraryPath(QStringLiteral(VARNEL_ENGINE_LIBRARY)); }
  void TearDown() override {
    EXPECT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(20)));
    setEngineLibraryPath({});
  }

  std::shared_ptr<NativeVpnClient> open() {
    auto opened = NativeVpnClient::open();
    if (!opened.isSuccess()) {
      ADD_FAILURE() << opened.errorOrNull()->toString().toStdString();
      return nullptr;
    }
    return opened.asSuccess()->value;
  }
};

VpnProfile fullProfile(VpnAuthType kind) {
  VpnProfile p;
  p.name = QStringLiteral("Real");
  p.address = QStringLiteral("127.0.0.1");
  p.hostname = QStringLiteral("vpn.example.test");
  p.hub = QStringLiteral("VPN");
  p.authType = kind;
  p.username = kind == VpnAuthType::anonymous ? QString() : QStringLiteral("alice");
  p.password = QStringLiteral("secret");
  p.connectionMode = ConnectionMode::half;
  p.udpAcceleration = true;
  p.ipVersion = IpVersion::v4;
  p.proxyType = ProxyType::http;
  p.proxyServer = QStringLiteral("127.0.0.1");
  p.proxyPort = 3128;
  setEveryRouteAndStaticAddress(p);
  p.dnsServers = QStringLiteral("10.9.0.1");
  p.clientStr = QStringLiteral("Client");
  p.clientVer = 1;
  p.clientBuild = 2;
  p.osName = QStringLiteral("Linux");
  p.osVersion = QStringLiteral("6");
  p.osTitle = QStringLiteral("Debian");
  if (kind == VpnAuthType::certificate) {
    p.certPem = QStringLiteral("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    p.keyPem = QStringLiteral("-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n");
  }
  return p;
}

TEST_F(RealEngine, EveryLoginKindCreatesAConfiguredHandle) {
  for (VpnAuthType kind : {VpnAuthType::password, VpnAuthType::plainPassword, VpnAuthType::certificate,
                           VpnAuthType::anonymous}) {
    auto client = open();
    ASSERT_TRUE(client);
    const VoidResult created = client->createFromProfile(fullProfile(kind));
    ASSERT_TRUE(created.isSuccess()) << valueName(kind).toStdString() << ": "
                                     << created.errorOrNull()->toString().toStdString();
    EXPECT_EQ(client->state(), VpnState::disconnected);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->assignedIp(), QString());
    EXPECT_EQ(client->getStats(), ConnectionStats::zero());
    client->dispose();
  }
}

TEST_F(RealEngine, TheEngineRefusesAnEmptyHub) {
  auto client = open();
  ASSERT_TRUE(client);
  VpnProfile p = fullProfile(VpnAuthType::password);
  p.hub.clear();
  const VoidResult created = client->createFromProfile(p);
  ASSERT_TRUE(created.isFailure());
  EXPECT_EQ(created.errorOrNull()->toString(), QStringLiteral("Bad state: Failed to create native VPN client"));
}

TEST_F(RealEngine, VersionIsReadable) {
  const std::optional<QString> version = getLibraryVersion();
  ASSERT_TRUE(version.has_value());
  EXPECT_FALSE(version->isEmpty());
}

TEST_F(RealEngine, AConnectToAClosedPortFailsWithTheEnginesCodeAndErrorState) {
  auto client = open();
  ASSERT_TRUE(client);
  std::vector<std::pair<LogLevel, QString>> lines;
  client->setLogger([&](LogLevel level, const QString& text) { lines.emplace_back(level, text); });
  VpnProfile p;
  p.name = QStringLiteral("Closed");
  p.address = QStringLiteral("127.0.0.1");
  p.port = test::closedLoopbackPort();
  p.hub = QStringLiteral("VPN");
  p.username = QStringLiteral("alice");
  p.password = QStringLiteral("secret");
  p.connectTimeoutMs = 2000;
  ASSERT_TRUE(client->createFromProfile(p).isSuccess());
  QSignalSpy events(client.get(), &NativeVpnClient::eventRaised);
  const VpnStatus run = runTask(client->connectAndRun());
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(std::holds_alternative<NativeVpnException>(*run)) << errorText(*run).toStdString();
  EXPECT_NE(std::get<NativeVpnException>(*run).code(), VarnelError::success);
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& args : events) {
      if (args.at(0).value<VpnEvent>().state == VpnState::errorState) return true;
    }
    return false;
  }));
  EXPECT_EQ(client->state(), VpnState::errorState);
  ASSERT_TRUE(spinUntil([&] { return !lines.empty(); }));
  for (const auto& [level, text] : lines) EXPECT_FALSE(text.contains(QLatin1String("secret"))) << text.toStdString();
  client->dispose();
}

}  // namespace
}  // namespace app

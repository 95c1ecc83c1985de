// The whole road through the real engine: a stored profile connected by
// VpnService (through VpnViewModel) to the project's test VPN server, with
// the engine's TUN adapter in a network namespace of the test's own; and the
// binding alone for each login kind the server offers. Needs root; skipped
// otherwise.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "ffi/testing/test_tunnel_namespace.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "services/test_server_profile.h"
#include "services/vpn_service.h"
#include "test_server_fixture.h"
#include "view_models/vpn_view_model.h"

namespace app {
namespace {

using test::runTask;
using test::spinUntil;
using varnel::testing::TestServer;

// Each test runs in a fresh network namespace with its loopback up.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = varnel::namespacesUnavailable()) GTEST_SKIP() << *why;
    tunnel = std::make_unique<test::TunnelNamespace>("vnapp", QStringLiteral(VARNEL_ENGINE_LIBRARY));
  }
  void TearDown() override { tunnel.reset(); }

  std::unique_ptr<test::TunnelNamespace> tunnel;
};

VpnProfile serverProfile(const TestServer& server) {
  VpnProfile p = test::testServerProfile(server);
  p.enableCustomRoutes = true;
  p.ipv4IncludedRoutes = QStringLiteral("10.66.0.0/16");
  return p;
}

TEST_F(TunnelTest, AStoredProfileConnectsShowsTrafficAndDisconnectsCleanly) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  QTemporaryDir dir;
  PreferenceStore preferences(dir.filePath(QStringLiteral("preferences.json")));
  MemorySecureStore secrets;
  {
    ProfileRepository seed({}, preferences, secrets);
    ASSERT_TRUE(seed.addProfile(serverProfile(server)).isSuccess());
  }
  TrayService::resetForTesting();
  VpnService::Dependencies d;
  d.preferences = &preferences;
  d.secrets = &secrets;
  d.documentsFolder = dir.path();
  VpnService service(std::move(d));
  VpnViewModel vm;
  vm.setVpn(&service);
  runTask(service.loadProfiles());
  ASSERT_EQ(vm.profiles().size(), 1);
  EXPECT_FALSE(vm.libraryVersion().isEmpty());

  const VoidResult connected = runTask(vm.connect());
  ASSERT_TRUE(connected.isSuccess()) << connected.errorOrNull()->message().toStdString() << "\n" << server.output();
  EXPECT_TRUE(vm.isConnected());
  EXPECT_EQ(vm.stateLabel(), QStringLiteral("Connected"));
  ASSERT_TRUE(spinUntil([&] { return !vm.assignedIp().isEmpty(); }, 15000)) << server.output();
  EXPECT_TRUE(vm.assignedIp().startsWith(QLatin1String("10.77.0.")));
  EXPECT_EQ(vm.gatewayIp(), QStringLiteral("10.77.0.1"));
  // Traffic through the tunnel shows in the statistics.
  std::atomic<int> pinged{-1};
  std::thread ping([&] { pinged = test::pingUntilAnswered("10.77.0.1", 10000); });
  ASSERT_TRUE(spinUntil([&] { return pinged.load() != -1; }, 15000));
  ping.join();
  EXPECT_EQ(pinged.load(), 0);
  ASSERT_TRUE(spinUntil([&] { return vm.stats().packetsReceived > 0 && vm.stats().bytesSent > 0; }, 5000));
  EXPECT_GT(vm.stats().connectTimeMs, 0);
  EXPECT_EQ(vm.connectionQuality(), ConnectionQuality::good);
  EXPECT_EQ(preferences.getString(u"last_assigned_ip"), std::optional<QString>(vm.assignedIp()));

  const ConnectionStats last = vm.stats();
  ASSERT_TRUE(runTask(vm.disconnect()).isSuccess());
  EXPECT_EQ(vm.state(), VpnState::disconnected);
  EXPECT_EQ(varnel::runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
  const QList<ConnectionRecord> history = vm.history();
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].profileName, QStringLiteral("Test server"));
  EXPECT_EQ(history[0].hub, QString::fromStdString(server.hub()));
  EXPECT_FALSE(history[0].error.has_value());
  EXPECT_GE(history[0].bytesReceived, last.bytesReceived);
  EXPECT_FALSE(preferences.contains(u"last_assigned_ip"));

  QStringList lines;
  for (const LogEntry& e : vm.log()) lines << e.message;
  const QStringList expected = {
      QStringLiteral("Connecting to 127.0.0.1:%1...").arg(server.port()),
      QStringLiteral("Connector state: Connecting..."),
      QStringLiteral("Connector state: Connected"),
      QStringLiteral("Disconnecting..."),
      QStringLiteral("Connector state: Disconnected"),
      QStringLiteral("Session recorded"),
      QStringLiteral("Session ended."),
      QStringLiteral("Disconnected."),
  };
  qsizetype at = 0;
  for (const QString& line : expected) {
    const qsizetype found = lines.indexOf(line, at);
    EXPECT_GE(found, 0) << line.toStdString() << "\n" << lines.join('\n').toStdString();
    if (found >= 0) at = found + 1;
  }
  for (const QString& line : lines) EXPECT_FALSE(line.contains(QLatin1String("Secret")));
  service.dispose();
  EXPECT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(20)));
  TrayService::resetForTesting();
}

struct KindCase {
  const char* name;
  VpnAuthType kind;
  QString username;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class TunnelBinding : public TunnelTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(TunnelBinding, ConnectsReportsAddressesAndStatisticsAndIsDestroyedWhileRunning) {
  const KindCase& c = GetParam();
  TestServer server({.users = {{"alice", "Secret"}}, .allow_anonymous = true});
  ASSERT_TRUE(server.start()) << server.error();
  auto opened = NativeVpnClient::open();
  ASSERT_TRUE(opened.isSuccess()) << opened.errorOrNull()->toString().toStdString();
  std::shared_ptr<NativeVpnClient> client = opened.asSuccess()->value;
  VpnProfile p = serverProfile(server);
  p.authType = c.kind;
  p.username = c.username;
  ASSERT_TRUE(client->createFromProfile(p).isSuccess());
  std::optional<VpnStatus> run;
  startTask(client->connectAndRun(), [&](VpnStatus s) { run = s; });
  ASSERT_TRUE(spinUntil([&] { return client->isConnected() || run.has_value(); }, 15000)) << server.output();
  ASSERT_FALSE(run.has_value()) << errorText(**run).toStdString() << "\n" << server.output();
  ASSERT_TRUE(spinUntil([&] { return !client->assignedIp().isEmpty(); }, 15000));
  EXPECT_EQ(client->gatewayIp(), QStringLiteral("10.77.0.1"));
  EXPECT_EQ(client->effectiveServerIp(), QStringLiteral("127.0.0.1"));
  EXPECT_GT(client->getStats().connectTimeMs, 0);
  // Destroying the running client returns at once; the engine ends the
  // session and the handle goes once the worker has left it.
  client->destroy();
  EXPECT_FALSE(client->hasHandle());
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(20)));
  EXPECT_EQ(varnel::runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
  ASSERT_TRUE(spinUntil([&] { return run.has_value(); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TunnelBinding,
                         ::testing::Values(KindCase{"Password", VpnAuthType::password, "alice"},
                                           KindCase{"PlainPassword", VpnAuthType::plainPassword, "alice"},
                                           KindCase{"Anonymous", VpnAuthType::anonymous, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app

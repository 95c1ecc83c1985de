// The whole road through the real engine: a stored profile connected by
// VpnService (through VpnViewModel) to the project's test VPN server, with
// the engine's TUN adapter in a network namespace of the test's own; and the
// binding alone for each login kind the server offers. Needs root; skipped
// otherwise.

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include "core/console.h"
#include "core/gtest_qt_printers.h"
#include "ffi/testing/test_tunnel_namespace.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "platform/test_pki.h"
#include "services/test_real_service.h"
#include "services/test_server_profile.h"
#include "services/vpn_service.h"
#include "test_server_fixture.h"
#include "view_models/vpn_view_model.h"

namespace app {
namespace {

using test::RealService;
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
  QStringList loggerLines;
  QStringList errorLines;
  d.logger = [&](LogLevel level, const QString& text) {
    loggerLines << text;
    if (level == LogLevel::error) errorLines << text;
  };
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
  // Each of the session's states is one line, and so is its data backend.
  EXPECT_EQ(lines.count(QStringLiteral("Connector state: Connected")), 1) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.count(QStringLiteral("Connector state: Disconnected")), 1);
  EXPECT_EQ(loggerLines.filter(QStringLiteral("Connected to data backend")).size(), 1)
      << loggerLines.join('\n').toStdString();
  EXPECT_EQ(loggerLines.count(QStringLiteral("Connector state: Disconnected")), 1);
  // The user's own disconnect is no error, neither the engine's nor the
  // program's.
  EXPECT_TRUE(errorLines.isEmpty()) << errorLines.join('\n').toStdString();
  service.dispose();
  EXPECT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(20)));
  TrayService::resetForTesting();
}

// The server killed under a connected session (SIGKILL: its sockets close
// without a word): the session is lost, shown as the error with the
// engine's reason, recorded as failed, and retried; the retry finds the
// server started again. Killed a second time, the Cancel of the waiting
// retry ends the series.
TEST_F(TunnelTest, AServerKilledUnderASessionIsALossThatIsRetried) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  RealService real(test::testServerProfile(server));
  VpnService& service = *real.service;
  ASSERT_FALSE(runTask(service.connectWith(service.profiles().first())).has_value()) << server.output();
  ASSERT_TRUE(spinUntil([&] { return !service.assignedIp().isEmpty(); }, 15000)) << server.output();
  // Killed while the session is quiet (with bytes of the client's unread
  // the kernel would answer with a reset instead).
  spinUntil([] { return false; }, 500);

  server.kill();
  ASSERT_TRUE(spinUntil([&] { return service.state() == VpnState::errorState; }, 15000))
      << real.messages().join('\n').toStdString();
  const QString error = service.errorMessage().value_or(QString());
  // The engine's reason, in the user's words.
  EXPECT_EQ(error, QStringLiteral("Connection lost: The server closed the connection (127.0.0.1:%1)").arg(server.port()));
  ASSERT_EQ(service.history().size(), 1);
  EXPECT_EQ(service.history()[0].error, std::optional<QString>(error));
  EXPECT_TRUE(real.logFile().contains(QStringLiteral("] [ERR] ") + error + u'\n')) << real.logFile().toStdString();
  EXPECT_TRUE(service.reconnectPending());
  EXPECT_EQ(varnel::runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);

  // The retry, 2 s later, finds the server there again.
  ASSERT_TRUE(server.restart()) << server.error();
  ASSERT_TRUE(spinUntil([&] { return service.state() == VpnState::connected; }, 20000))
      << real.messages().join('\n').toStdString() << server.output();
  EXPECT_TRUE(real.messages().contains(QStringLiteral("Auto-reconnecting (attempt 1/10)...")));
  EXPECT_FALSE(service.errorMessage().has_value());

  server.kill();
  ASSERT_TRUE(spinUntil([&] { return service.reconnectPending(); }, 15000));
  runTask(service.disconnect());
  EXPECT_FALSE(service.reconnectPending());
  EXPECT_EQ(service.state(), VpnState::disconnected);
  ASSERT_TRUE(server.restart()) << server.error();
  test::spinUntil([] { return false; }, 2500);  // past the retry's turn, which is called off
  EXPECT_EQ(service.state(), VpnState::disconnected);
  EXPECT_EQ(service.history().size(), 2);
}

// The server's side ends the session in the tunnel: the error shown is the
// engine's own words for it, the session's last error line.
TEST_F(TunnelTest, ALostSessionShowsWhatTheEngineSaidOfIt) {
  struct Case {
    const char* name;
    const char* misbehaviour;
    const char* says;
  } cases[] = {{"connection_reset", "session:reset=2", "The connection to the server was reset"},
               {"tls_close", "session:close=2", "The server closed the connection"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.users = {{"alice", "Secret"}}, .extra_args = {"--misbehave", c.misbehaviour}});
    ASSERT_TRUE(server.start()) << server.error();
    RealService real(test::testServerProfile(server));
    VpnService& service = *real.service;
    ASSERT_FALSE(runTask(service.connectWith(service.profiles().first())).has_value()) << server.output();
    ASSERT_TRUE(spinUntil([&] { return service.state() == VpnState::errorState; }, 15000))
        << real.messages().join('\n').toStdString();
    EXPECT_EQ(service.errorMessage().value_or(QString()),
              QStringLiteral("Connection lost: %1 (127.0.0.1:%2)").arg(QLatin1String(c.says)).arg(server.port()));
    runTask(service.disconnect());  // the retry is called off
  }
}

// No secret reaches any sink of the log (the console, the in-app log, the
// log file), whatever the login; the engine's own lines do reach them.
TEST_F(TunnelTest, TheEnginesLinesReachEverySinkAndNoSecretDoes) {
  const test::ServerIdentity& identity = test::TestPki::instance().trusted;
  const QString keyPem = QString::fromLatin1(identity.key.toPem());
  QStringList secrets{QStringLiteral("Pw-7c1e5a9b")};
  for (const QString& line : keyPem.split(u'\n', Qt::SkipEmptyParts)) {
    if (!line.startsWith(QLatin1String("-----"))) secrets << line;
  }
  struct Case {
    const char* name;
    VpnAuthType kind;
  } cases[] = {{"password", VpnAuthType::password}, {"certificate", VpnAuthType::certificate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.users = {{"alice", "Pw-7c1e5a9b"}}});
    ASSERT_TRUE(server.start()) << server.error();
    VpnProfile profile = test::testServerProfile(server);
    profile.password = QStringLiteral("Pw-7c1e5a9b");
    profile.authType = c.kind;
    if (c.kind == VpnAuthType::certificate) {
      profile.certPem = QString::fromLatin1(identity.certificate.toPem());
      profile.keyPem = keyPem;
    }
    QStringList console;
    const ConsoleSink previous = setConsoleSink([&](const QString& line) { console << line; });
    {
      RealService real(profile, /*verbose=*/true);
      const auto failure = runTask(real.service->connectWith(real.service->profiles().first()));
      ASSERT_FALSE(failure.has_value()) << VpnService::errorText(*failure).toStdString() << server.output();
      ASSERT_TRUE(spinUntil([&] { return !real.service->assignedIp().isEmpty(); }, 15000));
      runTask(real.service->disconnect());
      const QString log = real.messages().join(u'\n');
      const QString file = real.logFile();
      const QString all = console.join(u'\n');
      // The engine's own lines (its login's timing) are in each.
      EXPECT_TRUE(log.contains(QLatin1String("Auth handshake: "))) << log.toStdString();
      EXPECT_TRUE(file.contains(QLatin1String("] [INF] Auth handshake: "))) << file.toStdString();
      EXPECT_TRUE(all.contains(QLatin1String("] [INF] VpnService: Auth handshake: "))) << all.toStdString();
      for (const QString& secret : secrets) {
        for (const QString* sink : {&log, &file, &all}) EXPECT_FALSE(sink->contains(secret)) << secret.toStdString();
      }
    }
    setConsoleSink(previous);
  }
}

// Each failed connect names its real cause, from what the engine said of
// it, and only a cause a retry may outlast is retried. The certificates'
// authority is trusted as the system's own (SSL_CERT_FILE); the namespace
// has no route beyond its loopback.
TEST_F(TunnelTest, EachFailedConnectNamesItsCauseAndIsRetriedOnlyWhenThatMayHelp) {
  QTemporaryDir pem;
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(pem.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    return pem.filePath(name).toStdString();
  };
  const test::TestPki& pki = test::TestPki::instance();
  const std::string authority = write(QStringLiteral("ca.pem"), pki.authority.toPem());
  const auto identity = [&](const char* name, const test::ServerIdentity& id) {
    return std::vector<std::string>{"--cert", write(QString::fromLatin1(name) + ".pem", id.certificate.toPem()),
                                    "--key", write(QString::fromLatin1(name) + ".key", id.key.toPem())};
  };
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 refusedPort = closed.serverPort();
  closed.close();
  const QString advice = QStringLiteral(
      "\nCheck the server address. Turn off \"Verify Server Certificate\" in Settings only for a server you trust.");
  struct Row {
    const char* name;
    std::vector<std::string> server;  // its certificate
    QString address;
    quint16 port;  // the server's when 0
    QString text;
    bool retried;
  };
  const Row rows[] = {
      {"a certificate of the test authority", identity("trusted", pki.trusted), "127.0.0.1", 0, {}, false},
      {"an expired certificate", identity("expired", pki.expired), "127.0.0.1", 0,
       "Connection failed: The server's certificate has expired" + advice, false},
      {"a certificate for another name", identity("other", pki.otherName), "127.0.0.1", 0,
       "Connection failed: The server's certificate was issued for another name" + advice, false},
      {"a self-signed certificate", {}, "127.0.0.1", 0,
       "Connection failed: The server's certificate is not trusted" + advice, false},
      {"a refused port", {}, "127.0.0.1", refusedPort,
       QStringLiteral("Connection failed: Server refused the connection. The server may be down or blocking your "
                      "region.\nUnable to reach the server. Verify the address and port."),
       true},
      {"no route to the server", {}, "203.0.113.5", 443,
       QStringLiteral("Connection failed: The server cannot be reached from this network. Check your internet "
                      "connection.\nUnable to reach the server. Verify the address and port."),
       true},
      {"a host name never resolved", {}, "vpn.example.invalid", 443,
       QStringLiteral("DNS resolution failed: Could not resolve the VPN server address. Check your DNS settings.\n"
                      "Check your network connection and server address."),
       false},
  };
  qputenv("SSL_CERT_FILE", QByteArray::fromStdString(authority));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server({.users = {{"alice", "Secret"}}, .extra_args = row.server});
    ASSERT_TRUE(server.start()) << server.error();
    VpnProfile profile = test::testServerProfile(server);
    profile.verifyCertificate = true;
    profile.defaultRoute = false;
    profile.address = row.address;
    if (row.port != 0) profile.port = row.port;
    RealService real(profile);
    const auto failure = runTask(real.service->connectWith(profile));
    if (row.text.isEmpty()) {
      EXPECT_FALSE(failure.has_value()) << VpnService::errorText(*failure).toStdString() << server.output();
      runTask(real.service->disconnect());
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(VpnService::errorText(*failure).toStdString(), row.text.toStdString());
    EXPECT_EQ(real.service->reconnectPending(), row.retried);
  }
  qunsetenv("SSL_CERT_FILE");
}

// The engine's failures without a tunnel: the texts follow what the engine
// said of them. Any user; no network namespace needed.
class RealEngineFailures : public ::testing::Test {
 protected:
  void SetUp() override { setEngineLibraryPath(QStringLiteral(VARNEL_ENGINE_LIBRARY)); }
  void TearDown() override { setEngineLibraryPath({}); }
};

// A server certificate the program does not trust is named as such, with
// the setting that decides it, and not retried.
TEST_F(RealEngineFailures, AnUntrustedCertificateIsNamedAndNotRetried) {
  TestServer server({.users = {{"alice", "Secret"}}});
  ASSERT_TRUE(server.start()) << server.error();
  VpnProfile profile = test::testServerProfile(server);
  profile.verifyCertificate = true;  // the server's certificate is its own
  RealService real(profile);
  const auto failure = runTask(real.service->connectWith(profile));
  ASSERT_TRUE(failure.has_value());
  const QString text = VpnService::errorText(*failure);
  EXPECT_EQ(text, QStringLiteral("Connection failed: The server's certificate is not trusted\nCheck the server address. "
                                 "Turn off \"Verify Server Certificate\" in Settings only for a server you trust."));
  EXPECT_FALSE(real.service->reconnectPending());
  EXPECT_TRUE(real.messages().filter(QStringLiteral("Auto-reconnect")).isEmpty());
}

// A login the server refused (a wrong password, an unknown user, a refusal
// in the server's own words) says that the server refused the user name
// or password and is tried once: retrying it can lock the account out. A
// login the server broke off, or answered with garbage, says that and is
// retried.
TEST_F(RealEngineFailures, ARefusedLoginIsNamedAndTriedOnceWhileOneThatBrokeOffIsRetried) {
  const QString check = QStringLiteral("\nCheck your username, password, and hub name.");
  const QString notTheCredentials =
      QStringLiteral("\nThis says nothing against your user name or password. Try again in a moment.");
  struct Row {
    const char* name;
    const char* username;
    const char* password;
    std::vector<std::string> misbehaviour;
    QString text;
    bool retried;
  };
  const Row rows[] = {
      {"a wrong password", "alice", "Wrong", {},
       "Authentication failed: The server refused the user name or password (code 9: authentication failed)" + check,
       false},
      {"an unknown user", "mallory", "Secret", {},
       "Authentication failed: The server refused the user name or password (code 9: authentication failed)" + check,
       false},
      {"a refusal of the server's own", "alice", "Secret", {"--misbehave", "login:refuse=9"},
       "Authentication failed: The server refused the user name or password (code 9: refused by the test server)" +
           check,
       false},
      {"a login the server closes", "alice", "Secret", {"--misbehave", "login:close"},
       "Authentication failed: The connection ended during the login, before the server answered it "
       "(ConnectionFailed)" + notTheCredentials,
       true},
      {"a login the server resets", "alice", "Secret", {"--misbehave", "login:reset"},
       "Authentication failed: The connection ended during the login, before the server answered it "
       "(BrokenPipe)" + notTheCredentials,
       true},
      {"a login answered with garbage", "alice", "Secret", {"--misbehave", "login:malformed"},
       "Authentication failed: The server's answer to the login could not be read (TooManyElements)" +
           notTheCredentials,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server({.users = {{"alice", "Secret"}}, .extra_args = row.misbehaviour});
    ASSERT_TRUE(server.start()) << server.error();
    VpnProfile profile = test::testServerProfile(server);
    profile.username = QString::fromLatin1(row.username);
    profile.password = QString::fromLatin1(row.password);
    RealService real(profile);
    const auto failure = runTask(real.service->connectWith(profile));
    ASSERT_TRUE(failure.has_value()) << server.output();
    EXPECT_EQ(VpnService::errorText(*failure).toStdString(), row.text.toStdString())
        << real.messages().join(u'\n').toStdString();
    EXPECT_EQ(real.service->errorMessage(), std::optional<QString>(QStringLiteral("Authentication failed")));
    EXPECT_EQ(real.service->reconnectPending(), row.retried);
    EXPECT_EQ(real.messages().filter(QStringLiteral("Auto-reconnect in")).size(), row.retried ? 1 : 0);
    EXPECT_FALSE(real.messages().join(u'\n').contains(profile.password));
  }
}

// A server that takes the connection and never answers the handshake: the
// connect timed out, which is what the text says.
TEST_F(RealEngineFailures, AHandshakeThatTimesOutSaysSo) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  VpnProfile profile;
  profile.name = QStringLiteral("Silent");
  profile.address = QStringLiteral("127.0.0.1");
  profile.port = silent.serverPort();
  profile.hub = QStringLiteral("VPN");
  profile.username = QStringLiteral("alice");
  profile.password = QStringLiteral("Secret");
  profile.verifyCertificate = false;
  profile.connectTimeoutMs = 1500;
  RealService real(profile);
  const auto failure = runTask(real.service->connectWith(profile));
  ASSERT_TRUE(failure.has_value());
  const VpnException& e = std::get<VpnException>(*failure);
  EXPECT_EQ(e.code(), VarnelError::timeout) << e.toString().toStdString();
  EXPECT_EQ(e.toString(), QStringLiteral("Connection timed out: Connection timed out \u2014 your network may be "
                                         "throttling VPN traffic. Try switching to mobile data or a different Wi-Fi "
                                         "network.\nThe server may be unreachable. Check your network or try again."));
  EXPECT_TRUE(real.service->reconnectPending());  // a time-out may pass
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

// A first run end to end: a fresh user (empty data folder) starts the real
// window over the program's own services, passes onboarding, meets the
// start-up screen's offline report (no backend is reachable inside the
// test's network namespace), enters the manual configuration for the
// project's test VPN server and reaches the home screen, where "Connect"
// brings up a live session. Needs root; skipped otherwise.

#include <gtest/gtest.h>

#include <QFile>

#include <cstdlib>

#include "ffi/testing/test_tunnel_namespace.h"
#include "platform/secure_store.h"
#include "platform/test_pki.h"
#include "services/credential_store.h"
#include "services/provisioning_settings.h"
#include "services/test_backend.h"
#include "services/tray_service.h"
#include "shell/qml_test_support.h"
#include "test_server_fixture.h"
#include "view_models/program_services.h"
#include "view_models/screen_ports.h"
#include "view_models/vpn_view_model.h"

namespace app {
namespace {

using test::spinUntil;
using varnel::testing::TestServer;

// The engine trusts what OpenSSL's default locations name; the test points
// them at the test authority for its own run and puts back what was there.
class TrustedAuthorityFile {
 public:
  explicit TrustedAuthorityFile(const QString& path) {
    if (const char* before = std::getenv("SSL_CERT_FILE")) _before = before;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(test::TestPki::instance().authority.toPem());
    file.close();
    ::setenv("SSL_CERT_FILE", path.toLocal8Bit().constData(), 1);
  }
  ~TrustedAuthorityFile() {
    if (_before) {
      ::setenv("SSL_CERT_FILE", _before->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> _before;
};

class FirstRunTunnelTest : public test::ShellFixture {
 protected:
  void SetUp() override {
    if (auto why = varnel::namespacesUnavailable()) GTEST_SKIP() << *why;
    tunnel = std::make_unique<test::TunnelNamespace>("vnfirstrun", QStringLiteral(VARNEL_ENGINE_LIBRARY));
    test::installTestSettings();
    TrayService::resetForTesting();
  }
  void TearDown() override {
    ShellFixture::TearDown();
    ProvisioningSettings::setCurrent({});
    tunnel.reset();
  }

  QString text(const char* objectName) { return property(find(objectName), "text").toString(); }
  void type(const char* objectName, const QString& value) {
    QObject* field = find(objectName);
    ASSERT_NE(field, nullptr) << objectName;
    QQmlProperty::write(field, QStringLiteral("text"), value);
    settle();
  }
  QString writeFile(const QString& name, const QByteArray& contents) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
    return path;
  }
  // Starts the window as the program does, with the long-lived services
  // made once onboarding is done.
  void startProgram() {
    startShell(QString(), [this] { return std::make_unique<ProgramServices>(preferences, secrets, credentials); });
  }

  std::unique_ptr<test::TunnelNamespace> tunnel;
  MemorySecureStore secrets;
  CredentialStore credentials{preferences, secrets};
};

TEST_F(FirstRunTunnelTest, AFreshUserReachesAConnectedSessionThroughTheManualConfiguration) {
  const test::ServerIdentity& identity = test::TestPki::instance().trusted;
  TrustedAuthorityFile trust(dir.filePath(QStringLiteral("authority.pem")));
  TestServer server({.users = {{"alice", "Secret"}},
                     .extra_args = {"--cert", writeFile(QStringLiteral("server.pem"), identity.certificate.toPem())
                                                  .toStdString(),
                                    "--key", writeFile(QStringLiteral("server.key"), identity.key.toPem())
                                                 .toStdString()}});
  ASSERT_TRUE(server.start()) << server.error();

  startProgram();
  ASSERT_EQ(application->phase(), VarnelApp::Onboarding);
  ASSERT_NE(waitFor("onboardingScreen"), nullptr);
  for (int page = 0; page < 3; ++page) click(find("onboardingNext"));
  ASSERT_EQ(text("onboardingNext"), QStringLiteral("Get Started"));
  click(find("onboardingNext"));
  ASSERT_EQ(application->phase(), VarnelApp::Main);
  EXPECT_EQ(preferences.getBool(u"onboarding_completed"), true);
  ASSERT_NE(ScreenServices::current().vpn, nullptr);

  // No backend answers here: the start-up ends in the offline report.
  ASSERT_NE(waitFor("manualConfigurationButton", 60000), nullptr) << text("startupStageLabel").toStdString();
  click(find("manualConfigurationButton"));
  ASSERT_NE(waitFor("manualForm"), nullptr);
  type("manual_address", QStringLiteral("127.0.0.1"));
  type("manual_port", QString::number(server.port()));
  type("manual_username", QStringLiteral("alice"));
  type("manual_password", QStringLiteral("Secret"));
  click(find("manualConnectButton"));
  ASSERT_TRUE(spinUntil([&] { return application->router()->location() == u"/home/connection"; }, 15000))
      << application->router()->location().toStdString();

  // What the manual form stored is the profile the home screen connects.
  VpnViewModel& vm = application->services()->vpnViewModel();
  ASSERT_TRUE(spinUntil([&] { return !vm.profiles().isEmpty(); }, 5000));
  EXPECT_EQ(vm.profiles().first().address, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(vm.profiles().first().port, server.port());
  ASSERT_NE(waitFor("connectButton"), nullptr);
  click(find("connectButton"));
  ASSERT_TRUE(spinUntil([&] { return vm.isConnected(); }, 20000))
      << vm.stateLabel().toStdString() << " " << vm.errorMessageText().toStdString() << "\n" << server.output();
  ASSERT_TRUE(spinUntil([&] { return text("stateLabel") == QStringLiteral("Connected"); }, 5000))
      << text("stateLabel").toStdString();
  ASSERT_TRUE(spinUntil([&] { return vm.assignedIp().startsWith(QStringLiteral("10.77.0.")); }, 15000))
      << vm.assignedIp().toStdString();
  EXPECT_EQ(vm.gatewayIp(), QStringLiteral("10.77.0.1"));
  EXPECT_TRUE(find("sessionCard") != nullptr);
  EXPECT_EQ(application->router()->location(), QStringLiteral("/home/connection"));

  click(find("disconnectButton"));
  ASSERT_TRUE(spinUntil([&] { return text("stateLabel") == QStringLiteral("Disconnected"); }, 15000));
}

}  // namespace
}  // namespace app

// Every screen reached through the program's router in the real window,
// over the program's own services (stores in a folder of the test's own).

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/gtest_qt_printers.h"
#include "platform/secure_store.h"
#include "platform/test_files.h"
#include "services/credential_store.h"
#include "services/profile_repository.h"
#include "services/provisioning_settings.h"
#include "services/startup_service.h"
#include "services/test_backend.h"
#include "services/vpn_service.h"
#include "shell/qml_test_support.h"
#include "shell/router.h"
#include "view_models/link_policy.h"
#include "view_models/program_services.h"
#include "view_models/screen_models.h"

namespace app {
namespace {

class ShellScreensTest : public test::ShellFixture {
 protected:
  void SetUp() override {
    test::installTestSettings();
    registerScreenModels();
    ASSERT_TRUE(preferences.setBool(u"onboarding_completed", true).ok());
    services = std::make_unique<ProgramServices>(preferences, secure, credentials);
    LinkOpener::setOpener([this](const QUrl& url) {
      opened.append(url);
      return true;
    });
  }
  void TearDown() override {
    // The start-up screen's provisioning run uses the test's stores: let it
    // end (offline it fails fast) before they go.
    test::spinUntil([this] {
      const StartupStage stage = services->startup().stage();
      return stage == StartupStage::ready || stage == StartupStage::error || stage == StartupStage::initializing;
    }, 10000);
    ShellFixture::TearDown();
    services.reset();
    LinkOpener::setOpener({});
    ProvisioningSettings::setUnavailableReason({});
  }

  // The program's services as a start without the deployment's settings
  // makes them: `reason` is why they could not be loaded, `fileFound`
  // whether their file was there.
  void withoutServiceConfiguration(const QString& reason, bool fileFound) {
    services.reset();
    ProvisioningSettings::setCurrent(ProvisioningSettings{});
    ProvisioningSettings::setUnavailableReason(reason, fileFound);
    services = std::make_unique<ProgramServices>(preferences, secure, credentials);
  }
  QString text(const char* objectName) { return property(shown(objectName), "text").toString(); }
  void type(const char* objectName, const QString& value) {
    QObject* field = shown(objectName);
    ASSERT_NE(field, nullptr) << objectName;
    field->setProperty("text", value);
  }
  // The message bar's text, once one shows.
  QString message() {
    QObject* bar = nullptr;
    test::spinUntil([&] {
      bar = find("messageText");
      return bar != nullptr && !property(bar, "text").toString().isEmpty();
    });
    return property(bar, "text").toString();
  }

  QQuickItem* shown(const char* objectName) { return qobject_cast<QQuickItem*>(waitFor(objectName)); }

  // alice's profile of a server set up by hand, stored.
  VpnProfile storeProfile(const char* name, const char* hub) {
    VpnProfile profile;
    profile.name = QString::fromLatin1(name);
    profile.address = QStringLiteral("127.0.0.1");
    profile.port = 5555;
    profile.hub = QString::fromLatin1(hub);
    profile.username = QStringLiteral("alice");
    profile.password = QStringLiteral("Secret");
    EXPECT_TRUE(services->vpn().addProfile(profile).isSuccess());
    return profile;
  }

  MemorySecureStore secure;
  CredentialStore credentials{preferences, secure};
  std::unique_ptr<ProgramServices> services;
  QList<QUrl> opened;
};

TEST_F(ShellScreensTest, EveryScreenIsReachable) {
  startShell();
  Router* router = application->router();
  ASSERT_NE(router, nullptr);
  const struct {
    const char* location;
    const char* screen;
  } routes[] = {
      {"/home/connection", "connectionScreen"}, {"/home/log", "logScreen"},
      {"/home/account", "accountScreen"},       {"/home/settings", "settingsScreen"},
      {"/home/about", "aboutScreen"},           {"/login", "loginScreen"},
      {"/signup", "signupScreen"},
  };
  for (const auto& route : routes) {
    router->go(QString::fromLatin1(route.location));
    EXPECT_NE(shown(route.screen), nullptr) << route.location;
  }
  router->go(QStringLiteral("/home/settings"));
  ASSERT_NE(shown("settingsScreen"), nullptr);
  click(shown("historyRow"));
  EXPECT_NE(shown("historyScreen"), nullptr);
  click(shown("backButton"));
  EXPECT_EQ(router->location(), QStringLiteral("/home/settings"));
  router->push(QStringLiteral("/settings/routing"));
  EXPECT_NE(shown("noProfileText"), nullptr) << "the routing screen without a profile";
}

TEST_F(ShellScreensTest, TheConnectionTabWithoutAProfileAndTheAboutVersions) {
  startShell();
  application->router()->go(QStringLiteral("/home/connection"));
  EXPECT_NE(shown("noProfile"), nullptr);
  application->router()->go(QStringLiteral("/home/about"));
  QObject* app = shown("appRow");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(property(app, "subtitle").toString(), QStringLiteral("v1.3.3"));
}

TEST_F(ShellScreensTest, TypedCredentialsBeforeProvisioningSayTheServersCannotBeReached) {
  startShell();
  application->router()->go(QStringLiteral("/login"));
  click(shown("manualButton"));
  ASSERT_NE(waitFor("usernameField"), nullptr);
  qobject_cast<QQuickItem*>(find("usernameField"))->setProperty("text", QStringLiteral("alice"));
  qobject_cast<QQuickItem*>(find("passwordField"))->setProperty("text", QStringLiteral("pw"));
  click(find("dialogSaveButton"));
  QObject* message = nullptr;
  ASSERT_TRUE(test::spinUntil([&] {
    message = find("messageText");
    return message != nullptr && !property(message, "text").toString().isEmpty();
  }));
  EXPECT_EQ(property(message, "text").toString(),
            QStringLiteral("Cannot reach the KelvraVPN servers. Check your internet connection and try again."));
  EXPECT_EQ(application->router()->location(), QStringLiteral("/login"));
}

// A user who set up a server by hand, at a start that reaches no backend:
// the connection tab with the stored profile (not the offline report), the
// run's report a push away with the manual form holding the profile's
// values, and the account tab with the account as stored.
TEST_F(ShellScreensTest, AStartWithoutABackendLeadsToTheConnectTabWithTheReportAPushAway) {
  const VpnProfile profile = storeProfile("127.0.0.1 - VPN", "VPN");
  ConnectionInfo info;
  info.address = profile.address;
  info.port = profile.port;
  info.hub = profile.hub;
  info.username = profile.username;
  info.password = profile.password;
  ASSERT_TRUE(credentials.saveEncryptedCredentials(QStringLiteral("sealed")));
  ASSERT_TRUE(credentials.saveConnectionInfo(info));

  startShell();
  Router* router = application->router();
  ASSERT_TRUE(test::spinUntil([&] { return router->location() == u"/home/connection"; }, 15000))
      << router->location().toStdString();
  EXPECT_NE(shown("connectButton"), nullptr);
  EXPECT_EQ(property(shown("startupNoticeText"), "text").toString(),
            QStringLiteral("The KelvraVPN servers could not be reached at start-up."));

  click(shown("startupNoticeButton"));
  ASSERT_NE(shown("offlineReport"), nullptr);
  EXPECT_EQ(router->depth(), 2);
  EXPECT_EQ(services->startup().stage(), StartupStage::error) << "the visit ran again";
  click(shown("manualConfigurationButton"));
  ASSERT_NE(shown("manualForm"), nullptr);
  const std::pair<const char*, const char*> fields[] = {{"manual_address", "127.0.0.1"},
                                                        {"manual_port", "5555"},
                                                        {"manual_username", "alice"},
                                                        {"manual_password", "Secret"}};
  for (const auto& [field, value] : fields) {
    EXPECT_EQ(property(shown(field), "text").toString(), QString::fromLatin1(value)) << field;
  }
  click(shown("backToDiagnosticsButton"));
  click(shown("reportBackButton"));
  EXPECT_EQ(router->location(), QStringLiteral("/home/connection"));

  router->go(QStringLiteral("/home/account"));
  EXPECT_EQ(property(shown("usernameRow"), "subtitle").toString(), QStringLiteral("alice"));
  EXPECT_NE(shown("logoutRow"), nullptr);
}

// The manual form opened with a stored profile of a hub of its own (not
// the manual configuration's "VPN") and settings of its own, its port typed
// anew: the save reaches that profile, as stored, and changes nothing else
// of it; no second profile stands in front with other settings.
TEST_F(ShellScreensTest, TheManualFormSavesOverTheStoredProfileItOpenedWith) {
  VpnProfile profile = storeProfile("Office", "OFFICE");
  profile.verifyCertificate = false;
  profile.udpAcceleration = true;
  ASSERT_TRUE(services->vpn().updateProfile(profile).isSuccess());

  startShell();
  Router* router = application->router();
  ASSERT_TRUE(test::spinUntil([&] { return router->location() == u"/home/connection"; }, 15000))
      << router->location().toStdString();
  click(shown("startupNoticeButton"));
  click(shown("manualConfigurationButton"));
  QObject* port = shown("manual_port");
  ASSERT_NE(port, nullptr);
  port->setProperty("text", QStringLiteral("5556"));
  click(shown("manualConnectButton"));
  ASSERT_TRUE(test::spinUntil([&] { return router->depth() == 1 && router->location() == u"/home/connection"; }, 15000))
      << router->location().toStdString();

  VpnProfile expected = profile;
  expected.port = 5556;
  ProfileRepository stored({}, preferences, secure);
  ASSERT_TRUE(stored.loadProfiles().isSuccess());
  ASSERT_EQ(stored.profiles().size(), 1) << stored.profiles().first().name.toStdString();
  EXPECT_EQ(stored.profiles().first(), expected);
  EXPECT_EQ(services->vpn().profiles().first(), expected);
}

// Without a service configuration, a server set up by hand with a wrong
// port: after the save the Connect tab still leads to the run's report, and
// from it to the form with the values typed, where the port is mended in
// the same run. The account tab's refresh says that nothing can be
// refreshed, not that a server did not answer.
TEST_F(ShellScreensTest, AManualSaveWithoutABackendCanBeMendedInTheSameRun) {
  withoutServiceConfiguration(QStringLiteral("provisioning settings: none of /opt/kelvravpn/provisioning.json exists"),
                              false);
  startShell();
  Router* router = application->router();
  ASSERT_NE(shown("offlineReport"), nullptr);
  click(shown("manualConfigurationButton"));
  type("manual_address", QStringLiteral("127.0.0.1"));
  type("manual_port", QStringLiteral("5556"));
  type("manual_username", QStringLiteral("alice"));
  type("manual_password", QStringLiteral("Secret"));
  click(shown("manualConnectButton"));
  ASSERT_TRUE(test::spinUntil([&] { return router->location() == u"/home/connection"; }, 15000))
      << router->location().toStdString();
  EXPECT_NE(shown("connectButton"), nullptr);
  EXPECT_EQ(text("startupNoticeText"), QStringLiteral("No service configuration is present."));

  click(shown("startupNoticeButton"));
  ASSERT_NE(shown("offlineReport"), nullptr);
  EXPECT_EQ(text("offlineErrorText"), StartupService::kNoServiceConfiguration.toString());
  click(shown("manualConfigurationButton"));
  ASSERT_NE(shown("manualForm"), nullptr);
  EXPECT_EQ(text("manual_port"), QStringLiteral("5556"));
  type("manual_port", QStringLiteral("5555"));
  click(shown("manualConnectButton"));
  ASSERT_TRUE(test::spinUntil([&] { return router->depth() == 1 && router->location() == u"/home/connection"; }, 15000))
      << router->location().toStdString();
  ProfileRepository stored({}, preferences, secure);
  ASSERT_TRUE(stored.loadProfiles().isSuccess());
  ASSERT_EQ(stored.profiles().size(), 1);
  EXPECT_EQ(stored.profiles().first().port, 5555);
  EXPECT_EQ(text("startupNoticeText"), QStringLiteral("No service configuration is present."));

  router->go(QStringLiteral("/home/account"));
  click(shown("refreshRow"));
  EXPECT_EQ(message(), QStringLiteral("Connection info cannot be refreshed without a usable service configuration"));
}

// A deployment file that is there but cannot be used: the start-up report
// and the Connect tab say that the service configuration cannot be used,
// and why, not that there is none.
TEST_F(ShellScreensTest, AServiceConfigurationThatCannotBeUsedIsNamedWithItsCause) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("provisioning.json"));
  ASSERT_NO_FATAL_FAILURE(test::writeFile(path, "{\"defaultApiHost\":\"api.test.invalid\"}"));
  const Result<ProvisioningSettings> loaded = ProvisioningSettings::loadFile(path);
  ASSERT_TRUE(loaded.isFailure());
  withoutServiceConfiguration(loaded.asFailure()->error.message(), true);
  const QString why = QStringLiteral(
      "The service configuration (provisioning.json) cannot be used: \"apiCnameName\" must be a non-empty text. "
      "Manual Configuration works without it.");

  startShell();
  ASSERT_NE(shown("offlineReport"), nullptr);
  EXPECT_EQ(text("offlineTitle"), QStringLiteral("NOT CONFIGURED"));
  EXPECT_EQ(text("offlineLine"), QStringLiteral("The service configuration cannot be used"));
  EXPECT_EQ(text("offlineErrorText"), why);
  EXPECT_TRUE(services->startup().diagnostics().contains(
      QStringLiteral("The service configuration cannot be used: provisioning settings: \"apiCnameName\" must be a "
                     "non-empty text")));

  // With a server set up by hand the start leads to the Connect tab, which
  // says the same.
  storeProfile("127.0.0.1 - VPN", "VPN");
  application->router()->go(QStringLiteral("/home/connection"));
  EXPECT_EQ(text("startupNoticeText"), QStringLiteral("The service configuration cannot be used."));
}

TEST_F(ShellScreensTest, TheWebPageOpensItsLinkAndGoesBack) {
  startShell();
  Router* router = application->router();
  router->go(QStringLiteral("/home/account"));
  router->push(QStringLiteral("/webview"),
               QVariantMap{{QStringLiteral("url"), QStringLiteral("https://admin.example.invalid/panel")},
                           {QStringLiteral("title"), QStringLiteral("Administration")}});
  ASSERT_NE(shown("webViewScreen"), nullptr);
  ASSERT_TRUE(test::spinUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened.first(), QUrl(QStringLiteral("https://admin.example.invalid/panel")));
  click(shown("doneButton"));
  EXPECT_EQ(router->location(), QStringLiteral("/home/account"));
}

}  // namespace
}  // namespace app

// Every screen reached through the program's router in the real window,
// over the program's own services (stores in a folder of the test's own).

#include <QSignalSpy>

#include "core/gtest_qt_printers.h"
#include "platform/secure_store.h"
#include "services/credential_store.h"
#include "services/startup_service.h"
#include "services/test_backend.h"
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
  }

  QQuickItem* shown(const char* objectName) { return qobject_cast<QQuickItem*>(waitFor(objectName)); }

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

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "platform/test_event_loop.h"
#include "services/cipher_service.h"
#include "services/test_backend.h"
#include "shell/screen_harness.h"
#include "view_models/credential_flow.h"
#include "view_models/fake_ports.h"
#include "view_models/link_policy.h"

namespace app {
namespace {

using testing::FakeAccount;

struct CredentialScreenTest : ::testing::Test {
  void SetUp() override {
    test::installTestSettings();
    ScreenServices::current() = {.account = &account};
  }
  void TearDown() override { ScreenServices::current() = {}; }


  FakeAccount account;
  test::ScreenHarness ui;
};

TEST_F(CredentialScreenTest, LoginWelcomeView) {
  ASSERT_NE(ui.load(QStringLiteral("LoginScreen.qml"), {420, 760}), nullptr);
  EXPECT_TRUE(ui.shown(QStringLiteral("welcomeView")));
  EXPECT_TRUE(ui.shown(QStringLiteral("appLogo")));
  EXPECT_FALSE(ui.shown(QStringLiteral("validatingView")));
  EXPECT_TRUE(account.payloads.isEmpty());
}

TEST_F(CredentialScreenTest, RoutePayloadIsValidatedThenTheConnectionTab) {
  account.signInCall.hold = true;
  ASSERT_NE(ui.load(QStringLiteral("LoginScreen.qml"), {420, 760},
                    {{QStringLiteral("routeExtra"), QStringLiteral("DEEPLINKPAYLOAD")}}),
            nullptr);
  QSignalSpy navigations(ui.screen(), SIGNAL(navigate(QString)));
  // Nothing is sent before the user confirms the link.
  ASSERT_TRUE(ui.shown(QStringLiteral("linkConfirmDialog")));
  EXPECT_TRUE(account.payloads.isEmpty());
  ui.click(QStringLiteral("linkConfirmDialogConfirm"));
  EXPECT_TRUE(ui.shown(QStringLiteral("validatingView")));
  EXPECT_FALSE(ui.shown(QStringLiteral("welcomeView")));
  account.signInCall.deliver();
  test::ScreenHarness::settle();
  EXPECT_EQ(account.payloads, QStringList{QStringLiteral("DEEPLINKPAYLOAD")});
  ASSERT_EQ(navigations.size(), 1);
  EXPECT_EQ(navigations.at(0).at(0).toString(), QStringLiteral("/home/connection"));
}

TEST_F(CredentialScreenTest, ADeclinedLinkLeavesTheWelcomeView) {
  ASSERT_NE(ui.load(QStringLiteral("LoginScreen.qml"), {420, 760},
                    {{QStringLiteral("routeExtra"), QStringLiteral("DEEPLINKPAYLOAD")}}),
            nullptr);
  ASSERT_TRUE(ui.shown(QStringLiteral("linkConfirmDialog")));
  ui.click(QStringLiteral("linkConfirmDialogCancel"));
  EXPECT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("linkConfirmDialog")); }, 3000));
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.shown(QStringLiteral("welcomeView")));
  EXPECT_TRUE(account.payloads.isEmpty());
}

TEST_F(CredentialScreenTest, ScanShowsTheUnavailableCameraUntilCancel) {
  ASSERT_NE(ui.load(QStringLiteral("LoginScreen.qml"), {420, 760}), nullptr);
  ui.click(QStringLiteral("scanButton"));
  EXPECT_TRUE(ui.shown(QStringLiteral("qrScanner")));
  EXPECT_TRUE(ui.shown(QStringLiteral("cameraUnavailable")));
  EXPECT_TRUE(ui.shown(QStringLiteral("crossedCamera")));
  EXPECT_FALSE(ui.shown(QStringLiteral("welcomeView")));
  ui.click(QStringLiteral("scanCancelButton"));
  EXPECT_FALSE(ui.shown(QStringLiteral("qrScanner")));
  EXPECT_TRUE(ui.shown(QStringLiteral("welcomeView")));
}

TEST_F(CredentialScreenTest, TypedCredentialsRejectedShowTheMessage) {
  account.signInCall.answer = SignInOutcome::rejected;
  ASSERT_NE(ui.load(QStringLiteral("LoginScreen.qml"), {420, 760}), nullptr);
  ui.click(QStringLiteral("manualButton"));
  ASSERT_TRUE(ui.shown(QStringLiteral("credentialDialog")));
  ui.type(QStringLiteral("usernameField"), QStringLiteral(" alice "));
  ui.click(QStringLiteral("dialogSaveButton"));
  EXPECT_TRUE(ui.shown(QStringLiteral("credentialDialog"))) << "a blank password cannot be saved";
  EXPECT_TRUE(account.payloads.isEmpty());
  ui.type(QStringLiteral("passwordField"), QStringLiteral("pw"));
  EXPECT_EQ(ui.object(QStringLiteral("passwordField"))->property("echoMode").toInt(), 2);
  ui.click(QStringLiteral("dialogSaveButton"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("credentialDialog")); }, 5000));  // the closing transition
  ASSERT_EQ(account.payloads.size(), 1);
  EXPECT_EQ(*CipherService::decrypt(account.payloads.first()).valueOrNull(),
            QStringLiteral(R"({"username":"alice","password":"pw"})"));
  EXPECT_EQ(ui.message(), QStringLiteral("Invalid credentials. Please try again."));
  EXPECT_TRUE(ui.shown(QStringLiteral("welcomeView")));
}

// Without a usable service configuration the typed credentials go nowhere,
// and the screen says why instead of that the servers cannot be reached.
TEST_F(CredentialScreenTest, TypedCredentialsWithoutAServiceConfigurationSaySoAndAskNobody) {
  account.configured = false;
  ASSERT_NE(ui.load(QStringLiteral("LoginScreen.qml"), {420, 760}), nullptr);
  ui.click(QStringLiteral("manualButton"));
  ASSERT_TRUE(ui.shown(QStringLiteral("credentialDialog")));
  ui.type(QStringLiteral("usernameField"), QStringLiteral("alice"));
  ui.type(QStringLiteral("passwordField"), QStringLiteral("pw"));
  ui.click(QStringLiteral("dialogSaveButton"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("credentialDialog")); }, 5000));
  EXPECT_EQ(ui.message(), QStringLiteral("Signing in with a user name and password needs a usable service "
                                         "configuration. Manual Configuration works without it."));
  EXPECT_TRUE(account.payloads.isEmpty());
  EXPECT_TRUE(ui.shown(QStringLiteral("welcomeView")));
  EXPECT_FALSE(ui.shown(QStringLiteral("validatingView")));
}

TEST_F(CredentialScreenTest, DialogCancelGivesNothing) {
  ASSERT_NE(ui.load(QStringLiteral("LoginScreen.qml"), {420, 760}), nullptr);
  ui.click(QStringLiteral("manualButton"));
  ui.type(QStringLiteral("usernameField"), QStringLiteral("alice"));
  ui.click(QStringLiteral("dialogCancelButton"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("credentialDialog")); }, 5000));  // the closing transition
  EXPECT_TRUE(account.payloads.isEmpty());
  ui.click(QStringLiteral("manualButton"));
  EXPECT_EQ(ui.text(QStringLiteral("usernameField")), QString()) << "the dialog starts empty";
}

TEST_F(CredentialScreenTest, SignupFetchesTheLinkAndOpensThePage) {
  account.signupCall.hold = true;
  account.signupCall.answer = QStringLiteral("https://signup.example.invalid/start");
  ASSERT_NE(ui.load(QStringLiteral("SignupScreen.qml"), {420, 760}), nullptr);
  QSignalSpy pages(ui.screen(), SIGNAL(pushPage(QString, QString, bool)));
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.shown(QStringLiteral("validatingView")));
  account.signupCall.deliver();
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.shown(QStringLiteral("welcomeView")));
  EXPECT_TRUE(ui.text(QStringLiteral("primaryButton")).endsWith(QStringLiteral("Subscribe Now")));
  ui.click(QStringLiteral("primaryButton"));
  ASSERT_EQ(pages.size(), 1);
  EXPECT_EQ(pages.at(0).at(0).toString(), QStringLiteral("https://signup.example.invalid/start"));
  EXPECT_EQ(pages.at(0).at(1).toString(), QStringLiteral("Sign Up"));
}

TEST_F(CredentialScreenTest, SignupWithoutALinkAndAnUnreachableBackend) {
  account.signInCall.answer = SignInOutcome::unreachable;
  ASSERT_NE(ui.load(QStringLiteral("SignupScreen.qml"), {420, 760}), nullptr);
  test::ScreenHarness::settle();
  EXPECT_TRUE(ui.text(QStringLiteral("primaryButton")).endsWith(QStringLiteral("Get Started")));
  ui.click(QStringLiteral("primaryButton"));
  EXPECT_EQ(account.signupCall.calls, 2);
  ui.click(QStringLiteral("haveCredentialsButton"));
  ui.type(QStringLiteral("usernameField"), QStringLiteral("bob"));
  ui.type(QStringLiteral("passwordField"), QStringLiteral("pw"));
  ui.click(QStringLiteral("dialogSaveButton"));
  ASSERT_TRUE(test::spinUntil([&] { return !ui.shown(QStringLiteral("credentialDialog")); }, 5000));  // the closing transition
  EXPECT_EQ(ui.message(), CredentialFlow::unreachableText());
}

TEST_F(CredentialScreenTest, WebPageOpensTheLinkAndCloses) {
  QList<QUrl> opened;
  LinkOpener::setOpener([&](const QUrl& url) {
    opened.append(url);
    return true;
  });
  ASSERT_NE(ui.load(QStringLiteral("WebViewScreen.qml"), {420, 760},
                    {{QStringLiteral("url"), QStringLiteral(" http://pay.example.invalid:80/x ")},
                     {QStringLiteral("pageTitle"), QString()}}),
            nullptr);
  QSignalSpy closes(ui.screen(), SIGNAL(closeRequested()));
  test::ScreenHarness::settle();
  EXPECT_EQ(ui.text(QStringLiteral("titleText")), QStringLiteral("Administration"));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.first(), QUrl(QStringLiteral("https://pay.example.invalid/x")));
  ui.click(QStringLiteral("openBrowserButton"));
  EXPECT_EQ(opened.size(), 2);
  ui.click(QStringLiteral("doneButton"));
  ui.click(QStringLiteral("closeButton"));
  EXPECT_EQ(closes.size(), 2);
  LinkOpener::setOpener({});
}

TEST_F(CredentialScreenTest, WebPageRefusesALinkThatIsNotHttps) {
  int opened = 0;
  LinkOpener::setOpener([&](const QUrl&) { return ++opened > 0; });
  ASSERT_NE(ui.load(QStringLiteral("WebViewScreen.qml"), {420, 760},
                    {{QStringLiteral("url"), QStringLiteral("file:///etc/passwd")},
                     {QStringLiteral("pageTitle"), QStringLiteral("Sign Up")}}),
            nullptr);
  test::ScreenHarness::settle();
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(ui.message(), QStringLiteral("This link cannot be opened: only secure https links are allowed."));
  LinkOpener::setOpener({});
}

}  // namespace
}  // namespace app

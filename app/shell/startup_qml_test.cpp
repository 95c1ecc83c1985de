// The start-up screen in the real window over a fake start-up port: the
// progress labels, the offline report, the manual form and the routes.

#include <QColor>
#include <QQuickItem>

#include "core/gtest_qt_printers.h"
#include "shell/qml_test_support.h"
#include "view_models/fake_startup_port.h"
#include "view_models/screen_ports.h"

namespace app {
namespace {

// Drives the start-up screen in the real window over a fake start-up port, so each test moves the
// port through stages and reads what the screen shows. SetUp installs the fake in the shared
// screen services, marks onboarding done, starts the shell and waits for the start-up screen.
// TearDown ends the shell before taking the fake back out. The fail helper fills the port with an
// error and four diagnostic lines and enters the error stage, which brings up the offline report.
// Tests then count the port's runs, forwards and manual configurations to check what the screen
// asked of it.
class StartupScreenTest : public test::ShellFixture {
 protected:
  test::FakeStartupPort port;

  void SetUp() override {
    // The fake must be in place before startShell, because opening the screen already starts a
    // run: the first test counts one.
    ScreenServices::current().startup = &port;
    ASSERT_TRUE(preferences.setBool(u"onboarding_completed", true).ok());
    startShell();
    // With onboarding marked done, the start is expected to land on apiSetupScreen.
    ASSERT_NE(waitFor("apiSetupScreen"), nullptr);
    // Lets pending bindings and layout finish so the tests read settled values.
    settle();
  }
  void TearDown() override {
    ShellFixture::TearDown();
    ScreenServices::current().startup = nullptr;
  }

  QString text(const char* objectName) { return property(find(objectName), "text").toString(); }
  void type(const char* objectName, const QString& value) {
    QObject* field = find(objectName);
    ASSERT_NE(field, nullptr) << objectName;
    // Writes the text without key events, so a field's input filter does not apply; the port check
    // below types real keys instead.
    QQmlProperty::write(field, QStringLiteral("text"), value);
    settle();
  }
  void fail(const QString& message) {
    port.error = message;
    // Four lines, the empty one included, which the report's header counts as "Diagnostic Log (4
    // entries)".
    port.lines = {QStringLiteral("=== Startup Diagnostics ==="), QStringLiteral("App version: 1.3.3"),
                  QString(), QStringLiteral("=== STARTUP FAILED ===")};
    // The error and lines are set first so the report reads them when the stage changes.
    port.enter(StartupStage::error);
    settle();
  }
};

TEST_F(StartupScreenTest, OpeningRunsOnceAndShowsEachStage) {
  // Opening the screen alone gives exactly one run and one forward.
  EXPECT_EQ(port.runs, 1);
  EXPECT_EQ(port.forwards, 1);
  const std::pair<StartupStage, const char*> stages[] = {
      {StartupStage::resolvingDns, "Resolving servers..."},
      {StartupStage::probingApi, "Verifying API..."},
      {StartupStage::discoveringCluster, "Finding best server..."},
      {StartupStage::loadingAccount, "Loading account..."},
  };
  for (const auto& [stage, label] : stages) {
    port.enter(stage);
    settle();
    EXPECT_EQ(text("startupStageLabel"), QString::fromUtf8(label));
    EXPECT_NE(find("startupWordmark"), nullptr);
  }
}

TEST_F(StartupScreenTest, ReadyRoutesByTheRule) {
  port.existingUser = true;
  port.enter(StartupStage::ready);
  ASSERT_TRUE(test::spinUntil([&] { return application->router()->location() == u"/login"; }, 3000))
      << application->router()->location().toStdString();
}

TEST_F(StartupScreenTest, OfflineReportWithDiagnosticsAndRetry) {
  // An empty error message is shown as "Unknown error".
  fail(QString());
  ASSERT_NE(find("offlineReport"), nullptr);
  EXPECT_EQ(text("offlineTitle"), QStringLiteral("APP IS OFFLINE"));
  EXPECT_EQ(text("offlineErrorText"), QStringLiteral("Unknown error"));
  EXPECT_EQ(text("diagnosticLogTitle"), QStringLiteral("Diagnostic Log (4 entries)"));
  EXPECT_EQ(text("supportEmail"), QStringLiteral("support@example.invalid"));
  // The log lines stay hidden until the header is clicked, which also turns the chevron to
  // expand_less.
  EXPECT_EQ(find("diagnosticLogLines"), nullptr);
  click(find("diagnosticLogHeader"));
  EXPECT_NE(find("diagnosticLogLines"), nullptr);
  EXPECT_EQ(property(find("diagnosticLogChevron"), "name").toString(), QStringLiteral("expand_less"));

  click(find("tryAgainButton"));
  // Try again asks the port for a second run, and the screen follows the next stage back to its
  // progress label.
  EXPECT_EQ(port.runs, 2);
  port.enter(StartupStage::resolvingDns);
  settle();
  EXPECT_EQ(text("startupStageLabel"), QStringLiteral("Resolving servers..."));
}

TEST_F(StartupScreenTest, SpinnerAndButtonsDrawAsTheirKinds) {
  auto* spinner = qobject_cast<QQuickItem*>(find("startupSpinner"));
  ASSERT_NE(spinner, nullptr);
  auto* ring = property(spinner, "contentItem").value<QQuickItem*>();
  ASSERT_NE(ring, nullptr);
  EXPECT_GE(ring->width(), 15);
  fail(QStringLiteral("Connection refused"));
  auto* manual = property(find("manualConfigurationButton"), "background").value<QQuickItem*>();
  ASSERT_NE(manual, nullptr);
  // The manual button draws as an outline: a fully transparent fill with a one-pixel border.
  EXPECT_EQ(property(manual, "color").value<QColor>().alpha(), 0);
  EXPECT_EQ(property(property(manual, "border").value<QObject*>(), "width").toInt(), 1);
  click(find("manualConfigurationButton"));
  QObject* connect = find("manualConnectButton");
  ASSERT_NE(connect, nullptr);
  auto* icon = connect->findChild<QObject*>(QStringLiteral("buttonIcon"));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(property(icon, "name").toString(), QStringLiteral("power_settings_new"));
}

// Without the deployment's settings the report does not say the program is
// offline: it says that no service configuration is present.
TEST_F(StartupScreenTest, WithoutAServiceConfigurationTheReportSaysSo) {
  // With configured false the title becomes NOT CONFIGURED instead of APP IS OFFLINE.
  port.configured = false;
  fail(QStringLiteral("No service configuration is present (provisioning.json). Manual Configuration works without it."));
  ASSERT_NE(find("offlineReport"), nullptr);
  EXPECT_EQ(text("offlineTitle"), QStringLiteral("NOT CONFIGURED"));
  EXPECT_EQ(text("offlineLine"), QStringLiteral("No service configuration is present"));
  EXPECT_EQ(property(find("offlineIcon"), "name").toString(), QStringLiteral("cloud_off"));
  EXPECT_EQ(text("offlineErrorText"),
            QStringLiteral("No service configuration is present (provisioning.json). Manual Configuration works without it."));
  EXPECT_NE(find("manualConfigurationButton"), nullptr);
  EXPECT_EQ(find("reportBackButton"), nullptr) << "a start has nothing to go back to";
}

TEST_F(StartupScreenTest, NoSupportCardWithoutAnAddress) {
  // An empty support address removes the support card altogether.
  port.email.clear();
  fail(QStringLiteral("Connection refused"));
  EXPECT_NE(find("offlineReport"), nullptr);
  EXPECT_EQ(find("supportCard"), nullptr);
}

TEST_F(StartupScreenTest, NoDiagnosticCardWithoutLines) {
  // An error entered with no diagnostic lines shows no log card.
  port.error = QStringLiteral("boom");
  port.enter(StartupStage::error);
  settle();
  EXPECT_EQ(text("offlineErrorText"), QStringLiteral("boom"));
  EXPECT_EQ(find("diagnosticLog"), nullptr);
}

TEST_F(StartupScreenTest, ManualFormChecksKeepsTypedTextsAndConnects) {
  fail(QStringLiteral("API unreachable"));
  click(find("manualConfigurationButton"));
  ASSERT_NE(find("manualForm"), nullptr);
  // The port field starts filled with 443.
  EXPECT_EQ(text("manual_port"), QStringLiteral("443"));

  type("manual_address", QStringLiteral("   "));
  // 65536 is one above the accepted range 1-65535, and an address of spaces counts as empty; while
  // any field fails, no configuration reaches the port.
  type("manual_port", QStringLiteral("65536"));
  click(find("manualConnectButton"));
  EXPECT_EQ(text("manual_address_error"), QStringLiteral("Required"));
  EXPECT_EQ(text("manual_port_error"), QStringLiteral("Invalid port (1-65535)"));
  EXPECT_EQ(text("manual_username_error"), QStringLiteral("Required"));
  EXPECT_TRUE(port.manualConfigs.isEmpty());

  // Letters cannot be typed into the port field.
  QObject* portField = find("manual_port");
  QQmlProperty::write(portField, QStringLiteral("text"), QString());
  settle();
  QMetaObject::invokeMethod(portField, "forceActiveFocus");
  // Keys 5, a, 5 leave "55": the letter is dropped by the field.
  for (char key : {'5', 'a', '5'}) QTest::keyClick(window(), key);
  settle();
  EXPECT_EQ(text("manual_port"), QStringLiteral("55"));

  type("manual_address", QStringLiteral("127.0.0.1"));
  type("manual_username", QStringLiteral("alice"));
  type("manual_password", QStringLiteral("secret"));
  // Going back to the report and reopening the form keeps the typed address and username.
  click(find("backToDiagnosticsButton"));
  click(find("manualConfigurationButton"));
  EXPECT_EQ(text("manual_address"), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(text("manual_username"), QStringLiteral("alice"));

  click(find("manualConnectButton"));
  // The fake records each configuration as address|port|username|password, and the button reads
  // "Saving..." until finishManual answers.
  EXPECT_EQ(port.manualConfigs, QStringList{QStringLiteral("127.0.0.1|55|alice|secret")});
  EXPECT_EQ(text("manualConnectButton"), QStringLiteral("Saving..."));
  ConnectionInfo info;
  info.address = QStringLiteral("127.0.0.1");
  info.port = 55;
  info.hub = QStringLiteral("VPN");
  port.info = info;
  port.existingUser = true;
  port.enter(StartupStage::ready);
  // After ready with an existing user and a successful manual finish, the screen routes to
  // /home/connection and places the connection info once.
  port.finishManual(true);
  ASSERT_TRUE(test::spinUntil([&] { return application->router()->location() == u"/home/connection"; }, 3000));
  ASSERT_EQ(port.placed.size(), 1);
}

}  // namespace
}  // namespace app

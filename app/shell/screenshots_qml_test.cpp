// Screenshots of the shell's screens in the light and dark themes, for
// looking at by eye. Runs only when VARNEL_SCREENSHOT_DIR names a folder.

#include <QDir>
#include <QImage>
#include <QTest>
#include <QVariantMap>

#include "models/vpn_profile.h"
#include "shell/qml_test_support.h"
#include "view_models/fake_startup_port.h"
#include "view_models/screen_ports.h"
#include "view_models/theme_provider.h"

namespace app {
namespace {

// Runs the whole shell with a fake start-up port installed as the start-up service. Its stage,
// error, diagnostic lines and stored profile then decide what the start-up screen shows in each
// shot.
class ScreenshotTest : public test::ShellFixture {
 protected:
  // Read when the fixture is built. An empty value skips each test in SetUp.
  QString folder = qEnvironmentVariable("VARNEL_SCREENSHOT_DIR");
  test::FakeStartupPort port;

  void SetUp() override {
    if (folder.isEmpty()) GTEST_SKIP() << "VARNEL_SCREENSHOT_DIR is not set";
    // Installed before the shell starts. TearDown clears it only after the shell is gone, so no
    // loaded screen sees a missing port.
    ScreenServices::current().startup = &port;
  }
  void TearDown() override {
    ShellFixture::TearDown();
    ScreenServices::current().startup = nullptr;
  }
  // <name>-<mode>-<width>.png at the narrow and the wide width, each once
  // its animations (spinners, page moves) have run a while.
  void shoot(const QString& name, const char* mode) {
    // The two widths lie either side of the 720-pixel width where the home frame switches between
    // its rail and its bottom bar.
    for (int width : {420, 1000}) {
      resizeWindow(width, width == 420 ? 760 : 720);
      settle();
      // The 300 ms wait lets spinners and page moves get under way, so the shot is not taken of a
      // first frame.
      QTest::qWait(300);
      settle();
      QImage image = window()->grabWindow();
      ASSERT_FALSE(image.isNull());
      // For example, the wide dark onboarding shot is saved as "onboarding-dark-1000.png".
      const QString file = QStringLiteral("%1-%2-%3.png").arg(name, QString::fromLatin1(mode)).arg(width);
      ASSERT_TRUE(image.save(QDir(folder).filePath(file)));
    }
  }
};

TEST_F(ScreenshotTest, EveryShellScreen) {
  for (const char* mode : {"light", "dark"}) {
    // Each mode starts from a new shell. The port has to be installed again because TearDown
    // cleared it. The onboarding flag is removed so the shell opens at onboarding, and the port
    // goes back to its first stage with no error or lines.
    TearDown();
    ScreenServices::current().startup = &port;
    ASSERT_TRUE(preferences.remove(u"onboarding_completed").ok());
    ASSERT_TRUE(preferences.setString(u"theme_mode", QString::fromLatin1(mode)).ok());
    port.stageValue = StartupStage::initializing;
    port.error.reset();
    port.lines.clear();
    startShell();
    shoot(QStringLiteral("onboarding"), mode);
    // Three steps forward reach the last onboarding page; the 500 ms wait lets the page move
    // finish.
    click(find("onboardingNext"));
    click(find("onboardingNext"));
    click(find("onboardingNext"));
    QTest::qWait(500);
    shoot(QStringLiteral("onboardingLast"), mode);
    // Completing onboarding builds the router at "/startup". port.enter then drives the screen
    // through its stages.
    application->completeOnboarding();
    settle();
    port.enter(StartupStage::discoveringCluster);
    shoot(QStringLiteral("startupProgress"), mode);
    port.error = QStringLiteral("Connection refused");
    port.lines = {QStringLiteral("=== Startup Diagnostics ==="), QStringLiteral("App version: 1.3.3"),
                  QString(), QStringLiteral("Default API probe failed: Connection refused"),
                  QStringLiteral("Cluster discovery failed: no internet connection, check the network settings "
                                 "of this device and try again"),
                  QStringLiteral("=== STARTUP FAILED ===")};
    port.enter(StartupStage::error);
    // Expands the diagnostic log so the staged lines appear in the shot.
    click(find("diagnosticLogHeader"));
    shoot(QStringLiteral("startupOffline"), mode);
    click(find("manualConfigurationButton"));
    click(find("manualConnectButton"));
    shoot(QStringLiteral("startupManual"), mode);
    // Without the deployment's settings.
    port.configured = false;
    port.error = QStringLiteral("No service configuration is present (provisioning.json). Manual Configuration "
                                "works without it.");
    port.lines = {QStringLiteral("=== Startup Diagnostics ==="),
                  QStringLiteral("No service configuration: /opt/kelvravpn/provisioning.json: No such file or directory"),
                  QString(), QStringLiteral("=== STARTUP FAILED ==="),
                  QStringLiteral("No service configuration is present, so no KelvraVPN server can be looked for."),
                  QStringLiteral("Manual Configuration works without it: enter your server and credentials.")};
    // Navigates to "/startup" again so the screen reads the unconfigured port afresh.
    application->router()->go(QStringLiteral("/startup"));
    settle();
    click(find("diagnosticLogHeader"));
    shoot(QStringLiteral("startupNotConfigured"), mode);
    // A deployment file that is there but cannot be used.
    port.configurationUnusable = true;
    port.error = QStringLiteral("The service configuration (provisioning.json) cannot be used: "
                                "/home/alice/.local/share/KelvraVPN/provisioning.json is not a JSON object (unexpected "
                                "character). Manual Configuration works without it.");
    port.lines = {QStringLiteral("=== Startup Diagnostics ==="),
                  QStringLiteral("The service configuration cannot be used: provisioning settings: "
                                 "/home/alice/.local/share/KelvraVPN/provisioning.json is not a JSON object (unexpected "
                                 "character)"),
                  QString(), QStringLiteral("=== STARTUP FAILED ==="),
                  QStringLiteral("The service configuration cannot be used, so no KelvraVPN server can be looked for."),
                  QStringLiteral("Manual Configuration works without it: enter your server and credentials.")};
    // Here only the stage is entered again, without navigating, to show the unusable-configuration
    // error.
    port.enter(StartupStage::error);
    settle();
    shoot(QStringLiteral("startupConfigurationUnusable"), mode);
    // Reset so that later shots, and the next mode, do not show this error.
    port.configurationUnusable = false;
    // With a stored profile the start goes on to the connection tab: the
    // report is a push away, and its manual form opens with the profile.
    VpnProfile stored;
    stored.address = QStringLiteral("203.0.113.7");
    stored.hostname = QStringLiteral("vpn.example.invalid");
    stored.port = 5555;
    stored.username = QStringLiteral("alice");
    stored.password = QStringLiteral("secret");
    port.profile = stored;
    application->router()->go(QStringLiteral("/home/connection"));
    settle();
    // Pushed over the tab with {"diagnostics": true} as the extra value, so the start-up screen
    // opens as a visit on top of the connection tab.
    application->router()->push(QStringLiteral("/startup"), QVariantMap{{QStringLiteral("diagnostics"), true}});
    settle();
    shoot(QStringLiteral("startupDiagnosticsVisit"), mode);
    click(find("manualConfigurationButton"));
    shoot(QStringLiteral("startupManualStored"), mode);
    // The loop start resets only the stage, error and lines, so the profile and the configured
    // flag are restored here for the next mode.
    port.profile.reset();
    port.configured = true;
    application->router()->go(QStringLiteral("/home/connection"));
    shoot(QStringLiteral("homeConnection"), mode);
    application->router()->go(QStringLiteral("/home/about"));
    shoot(QStringLiteral("homeAbout"), mode);
    // No route matches, so the not-found page is captured.
    application->router()->go(QStringLiteral("/nowhere"));
    shoot(QStringLiteral("notFound"), mode);
  }
}

}  // namespace
}  // namespace app

// Screenshots of the shell's screens in the light and dark themes, for
// looking at by eye. Runs only when VARNEL_SCREENSHOT_DIR names a folder.

#include <QDir>
#include <QImage>

#include "components/theme_provider.h"
#include "screens/qml_test_support.h"
#include "view_models/fake_startup_port.h"
#include "view_models/screen_ports.h"

namespace app {
namespace {

class ScreenshotTest : public test::ShellFixture {
 protected:
  QString folder = qEnvironmentVariable("VARNEL_SCREENSHOT_DIR");
  test::FakeStartupPort port;

  void SetUp() override {
    if (folder.isEmpty()) GTEST_SKIP() << "VARNEL_SCREENSHOT_DIR is not set";
    ScreenServices::current().startup = &port;
  }
  void TearDown() override {
    ShellFixture::TearDown();
    ScreenServices::current().startup = nullptr;
  }
  void shoot(const QString& name) {
    settle();
    QImage image = window()->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QDir(folder).filePath(name + QStringLiteral(".png"))));
  }
};

TEST_F(ScreenshotTest, EveryShellScreen) {
  for (const char* mode : {"light", "dark"}) {
    TearDown();
    ScreenServices::current().startup = &port;
    ASSERT_TRUE(preferences.remove(u"onboarding_completed").ok());
    ASSERT_TRUE(preferences.setString(u"theme_mode", QString::fromLatin1(mode)).ok());
    port.stageValue = StartupStage::initializing;
    startShell();
    resizeWindow(1000, 700);
    const QString suffix = QStringLiteral("_") + QString::fromLatin1(mode);
    shoot(QStringLiteral("onboarding") + suffix);
    application->completeOnboarding();
    settle();
    port.enter(StartupStage::discoveringCluster);
    shoot(QStringLiteral("startup_progress") + suffix);
    port.error = QStringLiteral("Connection refused");
    port.lines = {QStringLiteral("=== Startup Diagnostics ==="), QStringLiteral("App version: 1.3.3"),
                  QString(), QStringLiteral("Default API probe failed: Connection refused"),
                  QStringLiteral("=== STARTUP FAILED ===")};
    port.enter(StartupStage::error);
    click(find("diagnosticLogHeader"));
    shoot(QStringLiteral("startup_offline") + suffix);
    click(find("manualConfigurationButton"));
    click(find("manualConnectButton"));
    shoot(QStringLiteral("startup_manual") + suffix);
    application->router()->go(QStringLiteral("/home/about"));
    shoot(QStringLiteral("home_wide") + suffix);
    resizeWindow(480, 760);
    shoot(QStringLiteral("home_narrow") + suffix);
    application->router()->go(QStringLiteral("/nowhere"));
    shoot(QStringLiteral("not_found") + suffix);
  }
}

}  // namespace
}  // namespace app

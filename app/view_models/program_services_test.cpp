// The program's own services at a start, over stores of the test's own.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/console.h"
#include "ffi/testing/test_profiles.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "services/credential_store.h"
#include "services/profile_repository.h"
#include "services/tray_service.h"
#include "services/vpn_service.h"
#include "view_models/program_services.h"

namespace app {
namespace {

// The program is the native host of its own screens, and the engine runs
// inside it: the start's status query finds no session that outlived the
// program, and says nothing of it.
TEST(ProgramServicesTest, AStartFindsNoSessionLeftAndSaysNothingOfIt) {
  QTemporaryDir dir;
  // The service's log file goes to the Documents folder of this home.
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", dir.path().toUtf8());
  PreferenceStore preferences(dir.filePath(QStringLiteral("preferences.json")));
  MemorySecureStore secrets;
  CredentialStore credentials(preferences, secrets);
  {
    ProfileRepository seed({}, preferences, secrets);
    ASSERT_TRUE(seed.addProfile(test::workProfile(QString())).isSuccess());
  }
  // A start that would connect, and does not for want of a password: its
  // warning comes after the status query.
  ASSERT_TRUE(preferences.setBool(u"auto_connect_on_launch", true).ok());
  TrayService::resetForTesting();
  VpnPlatformChannel::instance().setSource({});  // none until the program's services install theirs
  QStringList console;
  const ConsoleSink previous = setConsoleSink([&](const QString& line) { console << line; });
  {
    ProgramServices services(preferences, secrets, credentials);
    EXPECT_TRUE(test::spinUntil([&] { return !console.filter(QStringLiteral("Auto-connect skipped")).isEmpty(); }, 10000))
        << console.join('\n').toStdString();
    EXPECT_EQ(services.vpn().state(), VpnState::disconnected);
    EXPECT_FALSE(services.vpn().reattaching());
  }
  setConsoleSink(previous);
  VpnPlatformChannel::instance().setSource({});
  TrayService::resetForTesting();
  qputenv("HOME", home);
  EXPECT_TRUE(console.filter(QStringLiteral("Failed to check stale VpnService state")).isEmpty())
      << console.join('\n').toStdString();
  EXPECT_TRUE(console.filter(QStringLiteral("Detected stale VpnService session")).isEmpty());
}

}  // namespace
}  // namespace app

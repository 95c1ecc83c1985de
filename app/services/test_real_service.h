#pragma once

// For the tests that connect through the real engine: a VpnService over
// preferences and secrets of its own (in a temporary folder) that hold the
// one profile given, its profiles loaded. At its end it is disposed and the
// engine's handles are waited for.

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

#include "ffi/native_vpn_client.h"
#include "models/vpn_profile.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "platform/test_files.h"
#include "services/profile_repository.h"
#include "services/tray_service.h"
#include "services/vpn_service.h"

namespace app::test {

struct RealService {
  explicit RealService(const VpnProfile& profile, bool verbose = false)
      : preferences(dir.filePath(QStringLiteral("preferences.json"))) {
    {
      ProfileRepository seed({}, preferences, secrets);
      EXPECT_TRUE(seed.addProfile(profile).isSuccess());
    }
    EXPECT_TRUE(preferences.setBool(u"verbose_logging", verbose).ok());
    TrayService::resetForTesting();
    service = std::make_unique<VpnService>(
        VpnService::Dependencies{.preferences = &preferences, .secrets = &secrets, .documentsFolder = dir.path()});
    runTask(service->loadProfiles());
  }
  ~RealService() {
    service->dispose();
    EXPECT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(20)));
    TrayService::resetForTesting();
  }
  QString logFile() const { return QString::fromUtf8(readFile(dir.filePath(QStringLiteral("varnel_vpn.log")))); }
  QStringList messages() const {
    QStringList out;
    for (const LogEntry& e : service->log()) out << e.message;
    return out;
  }

  QTemporaryDir dir;
  PreferenceStore preferences;
  MemorySecureStore secrets;
  std::unique_ptr<VpnService> service;
};

}  // namespace app::test

#pragma once

// The home folder of the program as started by a test or a benchmark: its
// folders, a user past onboarding with a stored profile, and the
// environment that points the program at them.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "models/vpn_profile.h"
#include "platform/data_protector.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "services/profile_repository.h"

namespace app::test {

// Where the program keeps its data below `home`.
inline QString programDataFolder(const QTemporaryDir& home) { return home.filePath(QStringLiteral("data/KelvraVPN")); }

// A user past onboarding, with `profile` stored when given, connected at
// start when `autoConnect`.
inline void seedProgramHome(const QTemporaryDir& home, const std::optional<VpnProfile>& profile = std::nullopt,
                            bool autoConnect = false) {
  const QString data = programDataFolder(home);
  ASSERT_TRUE(QDir().mkpath(data));
  ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("Documents"))));
  ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("run"))));
  for (const char* folder : {"data", "data/KelvraVPN", "run"}) {
    ::chmod(QFile::encodeName(home.filePath(QString::fromLatin1(folder))).constData(), 0700);
  }
  PreferenceStore preferences(data + QStringLiteral("/preferences.json"));
  ASSERT_TRUE(preferences.setBool(u"onboarding_completed", true).ok());
  if (autoConnect) {
    ASSERT_TRUE(preferences.setBool(u"auto_connect_on_launch", true).ok());
  }
  if (profile) {
    FileSecureStore secrets(data, std::make_shared<UserKeyProtector>(data + u'/' +
                                                                     UserKeyProtector::kKeyFileName.toString()));
    ProfileRepository repository({}, preferences, secrets);
    ASSERT_TRUE(repository.addProfile(*profile).isSuccess());
  }
  preferences.flush();
}

// `e` with the home, data, configuration and runtime folders below `home`.
inline void pointAtProgramHome(QProcessEnvironment& e, const QTemporaryDir& home) {
  e.insert(QStringLiteral("HOME"), home.path());
  e.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  e.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  e.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
}

}  // namespace app::test

// A start over n stored profiles, each with a password and a key in the
// secure store, and the save of one edited profile among them, over the real
// files in a temporary folder: fitted to O(n), the time per profile must not
// grow with n. Every secret read or written on its own opened the whole
// secure store, which made both quadratic: 10000 such profiles took over
// five minutes to start.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <memory>

#include "platform/data_protector.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "services/profile_repository.h"

namespace {

struct StoredProfiles {
  QTemporaryDir dir;
  std::unique_ptr<app::FileSecureStore> secrets;

  explicit StoredProfiles(int count) {
    secrets = std::make_unique<app::FileSecureStore>(
        dir.path(), std::make_shared<app::UserKeyProtector>(dir.filePath(QStringLiteral("secure_store.key"))));
    app::PreferenceStore preferences(preferencesPath());
    app::ProfileRepository seed({}, preferences, *secrets);
    QList<app::VpnProfile> profiles;
    for (int n = 0; n < count; ++n) {
      app::VpnProfile profile;
      profile.name = QStringLiteral("Profile %1").arg(n);
      profile.hub = QStringLiteral("VPN");
      profile.password = QStringLiteral("password %1").arg(n);
      profile.keyPem = QStringLiteral("key %1").arg(n);
      profiles << profile;
    }
    (void)seed.replaceProfiles(profiles);
  }
  QString preferencesPath() const { return dir.filePath(QStringLiteral("preferences.json")); }
};

void BM_StartOverProfilesWithSecrets(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  StoredProfiles stored(count);
  for (auto _ : state) {
    app::PreferenceStore preferences(stored.preferencesPath());
    app::ProfileRepository repository({}, preferences, *stored.secrets);
    if (!repository.loadProfiles().isSuccess() || repository.profiles().size() != count ||
        repository.profiles().last().password.isEmpty()) {
      state.SkipWithError("the profiles did not load with their secrets");
      return;
    }
  }
  state.SetComplexityN(count);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

void BM_SaveOneEditAmongProfiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  StoredProfiles stored(count);
  app::PreferenceStore preferences(stored.preferencesPath());
  app::ProfileRepository repository({}, preferences, *stored.secrets);
  (void)repository.loadProfiles();
  int mtu = 1300;
  for (auto _ : state) {
    mtu = mtu == 1300 ? 1301 : 1300;
    app::VpnProfile edited = repository.profiles().first();
    edited.mtu = mtu;
    // The write leaves on the store's writer thread; waiting for it keeps
    // the file's write in what is measured.
    if (!repository.updateProfile(edited).isSuccess() || !preferences.flush().ok()) {
      state.SkipWithError("the edit was not saved");
      return;
    }
  }
  state.SetComplexityN(count);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

BENCHMARK(BM_StartOverProfilesWithSecrets)->RangeMultiplier(4)->Range(64, 4096)->Complexity(benchmark::oN);
BENCHMARK(BM_SaveOneEditAmongProfiles)->RangeMultiplier(4)->Range(64, 4096)->Complexity(benchmark::oN);

}  // namespace

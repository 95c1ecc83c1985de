// VpnViewModel: its defaults without a service, the binding, and the values
// it derives from the service's fields.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>

#include "core/gtest_qt_printers.h"
#include "platform/atomic_file.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "services/vpn_service.h"
#include "view_models/page_view_models.h"
#include "view_models/routing_view_model.h"
#include "view_models/settings_view_model.h"
#include "view_models/vpn_view_model.h"

namespace app {
namespace {

using test::runTask;
using test::spinUntil;

// Without setVpn, every getter answers from the view model's own defaults, and connect(), run to
// completion by runTask, still reports success.
TEST(VpnViewModel, WithoutAServiceEveryValueHasItsDefault) {
  VpnViewModel vm;
  EXPECT_EQ(vm.state(), VpnState::disconnected);
  EXPECT_EQ(vm.stateLabel(), QStringLiteral("Disconnected"));
  EXPECT_EQ(vm.stats(), ConnectionStats::zero());
  EXPECT_FALSE(vm.isConnected());
  EXPECT_FALSE(vm.isConnecting());
  EXPECT_FALSE(vm.isDisconnecting());
  EXPECT_EQ(vm.reconnectAttempt(), 0);
  // The unbound maximum is 10, the same limit the reconnect-status cases below pass in.
  EXPECT_EQ(vm.maxReconnectAttempts(), 10);
  EXPECT_FALSE(vm.reconnectStatus().has_value());
  // The unbound quality is degraded, the value qualityFor gives below for a state that is not
  // connected.
  EXPECT_EQ(vm.connectionQuality(), ConnectionQuality::degraded);
  EXPECT_FALSE(vm.errorMessage().has_value());
  EXPECT_TRUE(vm.profiles().isEmpty());
  EXPECT_TRUE(vm.history().isEmpty());
  EXPECT_TRUE(vm.log().isEmpty());
  EXPECT_EQ(vm.appVersion(), QString());
  EXPECT_EQ(vm.libraryVersion(), QString());
  EXPECT_FALSE(vm.activeProfileValue().isValid());
  EXPECT_TRUE(runTask(vm.connect()).isSuccess());
}

// The fixture holds a temporary folder for the preference file, a PreferenceStore whose writes can
// be made to fail, an in-memory secure store and an unbound view model. The service is built only
// in startService, so a test can seed the preferences before the service reads them.
class BoundViewModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset here and again in TearDown, so each test starts and ends with the same tray state.
    TrayService::resetForTesting();
    // The writer captures its own copy of the shared_ptr, so it reads the same flag the test
    // flips. The flag is atomic, so the read is defined on whatever thread the write runs.
    preferences = std::make_unique<PreferenceStore>(
        dir.filePath(QStringLiteral("preferences.json")),
        [full = diskFull](const QString& file, QByteArrayView content) -> StoreStatus {
          // This error text is the same as `full` in the write test, so the message shown there
          // can be matched exactly.
          if (*full) return StoreError{QStringLiteral("No space left on device")};
          // When the disk is not full, the file is written for real, readable and writable by its
          // owner only.
          return writeFileAtomically(file, content, 0600);
        });
  }
  void startService() {
    VpnService::Dependencies d;
    d.preferences = preferences.get();
    d.secrets = &secrets;
    d.documentsFolder = dir.path();
    // The library version is reported as nullopt here, which the view model is expected to show as
    // "unknown".
    d.libraryVersion = [] { return std::nullopt; };
    service = std::make_unique<VpnService>(std::move(d));
  }
  void TearDown() override {
    vm.dispose();
    if (service) service->dispose();
    TrayService::resetForTesting();
  }

  // Members are destroyed in reverse order: vm first, then the service, the store, and the folder
  // last. The folder therefore outlives the store that writes into it.
  QTemporaryDir dir;
  // Set: every write of the preference file fails as on a full disk.
  std::shared_ptr<std::atomic<bool>> diskFull = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PreferenceStore> preferences;
  MemorySecureStore secrets;
  std::unique_ptr<VpnService> service;
  VpnViewModel vm;
};

// A second setVpn with the same service neither notifies again nor connects a second time. Each
// later service change therefore raises the count by exactly one.
TEST_F(BoundViewModel, BindingTheSameServiceTwiceNotifiesOnceAndListensOnce) {
  startService();
  int notified = 0;
  QObject::connect(&vm, &VpnPort::changed, [&] { ++notified; });
  vm.setVpn(service.get());
  vm.setVpn(service.get());
  EXPECT_EQ(notified, 1);
  emit service->changed();
  EXPECT_EQ(notified, 2);
}

// Once bound, the versions come through the view model: the app's is "1.3.3", and the library's,
// given as nullopt by the fixture, reads "unknown".
TEST_F(BoundViewModel, ReadsTheServiceAndItsVersions) {
  startService();
  vm.setVpn(service.get());
  EXPECT_EQ(vm.appVersion(), QStringLiteral("1.3.3"));
  EXPECT_EQ(vm.libraryVersion(), QStringLiteral("unknown"));
  EXPECT_EQ(vm.stateLabel(), QStringLiteral("Disconnected"));
  EXPECT_TRUE(runTask(vm.connect()).isSuccess());  // no profile: nothing happens
}

// The preference file is written after a change returns. A write that then
// fails (a full disk) is told once, on the screen where the change was made
// and when it was made, not at the user's next change; one that goes
// through is told nowhere.
TEST_F(BoundViewModel, AWriteThatFailsLaterIsShownOnTheScreenOfTheChange) {
  // One history record is stored before the service starts, so loadProfiles reads it and the
  // "history cleared" case has a record to clear.
  ConnectionRecord record;
  record.profileName = QStringLiteral("Work");
  record.connectedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
  record.disconnectedAt = record.connectedAt.addSecs(60);
  ASSERT_TRUE(preferences->setStringList(preferences::connectionHistory.key, {json::encode(record.toJson())}).ok());
  startService();
  runTask(service->loadProfiles());
  VpnProfile profile;
  profile.name = QStringLiteral("Work");
  profile.address = QStringLiteral("203.0.113.7");
  profile.hub = QStringLiteral("HUB");
  ASSERT_TRUE(service->addProfile(profile).isSuccess());
  ASSERT_EQ(service->history().size(), 1);
  vm.setVpn(service.get());
  // Pending writes are waited out while the disk still has room, so each case starts with nothing
  // left over that could fail.
  ASSERT_TRUE(preferences->flush().ok());

  SettingsViewModel settings(&vm, nullptr, preferences.get(), nullptr);
  RoutingViewModel routing(&vm, nullptr);
  HistoryViewModel history(&vm, nullptr);
  const QString full = QStringLiteral("No space left on device");
  struct Case {
    const char* name;
    QObject* screen;
    std::function<void()> change;
    QString shown;
  };
  // Each case pairs a change with the screen whose message signal must carry the expected text.
  // The prefix names the kind of change, and the suffix is the writer's error.
  const Case cases[] = {
      {"auto-connect", &settings, [&] { settings.setAutoConnect(true); },
       QStringLiteral("The setting could not be stored: ") + full},
      {"verbose logging", &settings, [&] { settings.setVerboseLogging(true); },
       QStringLiteral("The setting could not be stored: ") + full},
      {"a connection setting", &settings, [&] { settings.setOption(QStringLiteral("qos"), true); },
       QStringLiteral("Settings could not be saved: ") + full},
      {"pushed routes", &routing, [&] { routing.setAcceptPushedRoutes(false); },
       QStringLiteral("Routes could not be saved: ") + full},
      {"the history cleared", &history, [&] { history.clear(); },
       QStringLiteral("The history could not be cleared: ") + full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh spy per case counts only the messages caused by this case's change on its own
    // screen.
    QSignalSpy messages(c.screen, SIGNAL(message(QString, int)));
    *diskFull = true;
    c.change();
    // The failing write happens after change() returns, so the event loop is spun for up to 5000
    // ms until the message arrives.
    EXPECT_TRUE(spinUntil([&] { return !messages.isEmpty(); }, 5000)) << "nothing was shown";
    EXPECT_EQ(messages.value(0).value(0).toString(), c.shown);
    // The disk has room again: the next change's write, which holds this
    // one too, goes through, and nobody hears of the earlier failure.
    *diskFull = false;
    // Toggling auto-connect forces a new write that also holds the failed change. flush waits for
    // that write, and processEvents delivers anything queued, so a second message would show up by
    // the check.
    settings.setAutoConnect(!settings.autoConnect());
    ASSERT_TRUE(preferences->flush().ok());
    QCoreApplication::processEvents();
    EXPECT_LE(messages.size(), 1);
  }
  // The file is read anew. verboseLogging is true because a later successful write carried it. The
  // history key must exist and be empty, because value_or supplies a non-empty list when the key
  // is missing, and that would fail the check.
  PreferenceStore reread(preferences->filePath());
  EXPECT_EQ(reread.getBool(preferences::verboseLogging.key), true);
  EXPECT_TRUE(reread.getStringList(preferences::connectionHistory.key).value_or(QStringList{QStringLiteral("x")}).isEmpty());
}

// The cases sit on the boundaries: 699 is good and 700 throttled, 1499 is throttled and 1500
// degraded. While reconnecting, the quality is degraded even at 80.
TEST(VpnViewModelQuality, FollowsTheIntervalBetweenTicksWhileConnected) {
  struct Case {
    VpnState state;
    int rtt;
    ConnectionQuality quality;
  };
  const Case cases[] = {
      {VpnState::connected, 80, ConnectionQuality::good},       {VpnState::connected, 500, ConnectionQuality::good},
      {VpnState::connected, 699, ConnectionQuality::good},      {VpnState::connected, 700, ConnectionQuality::throttled},
      {VpnState::connected, 1499, ConnectionQuality::throttled}, {VpnState::connected, 1500, ConnectionQuality::degraded},
      {VpnState::reconnecting, 80, ConnectionQuality::degraded},
  };
  for (const Case& c : cases) {
    // The state's name and the interval are printed with a failure, so it names the case that
    // broke.
    EXPECT_EQ(VpnViewModel::qualityFor(c.state, c.rtt), c.quality) << valueName(c.state).toStdString() << " " << c.rtt;
  }
}

// A status appears only while reconnecting with an attempt above zero: (3, 10) gives
// "Reconnecting… attempt 3/10". Attempt 0, or the error state, gives nullopt.
TEST(VpnViewModelReconnectStatus, OnlyWhileReconnectingWithAnAttempt) {
  EXPECT_EQ(VpnViewModel::reconnectStatusFor(VpnState::reconnecting, 0, 10), std::nullopt);
  EXPECT_EQ(VpnViewModel::reconnectStatusFor(VpnState::reconnecting, 3, 10),
            std::optional<QString>(QStringLiteral("Reconnecting\u2026 attempt 3/10")));
  EXPECT_EQ(VpnViewModel::reconnectStatusFor(VpnState::errorState, 3, 10), std::nullopt);
}

}  // namespace
}  // namespace app

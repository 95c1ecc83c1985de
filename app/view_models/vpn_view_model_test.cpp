// VpnViewModel: its defaults without a service, the binding, and the values
// it derives from the service's fields.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "services/vpn_service.h"
#include "view_models/vpn_view_model.h"

namespace app {
namespace {

using test::runTask;

TEST(VpnViewModel, WithoutAServiceEveryValueHasItsDefault) {
  VpnViewModel vm;
  EXPECT_EQ(vm.state(), VpnState::disconnected);
  EXPECT_EQ(vm.stateLabel(), QStringLiteral("Disconnected"));
  EXPECT_EQ(vm.stats(), ConnectionStats::zero());
  EXPECT_FALSE(vm.isConnected());
  EXPECT_FALSE(vm.isConnecting());
  EXPECT_FALSE(vm.isDisconnecting());
  EXPECT_EQ(vm.reconnectAttempt(), 0);
  EXPECT_EQ(vm.maxReconnectAttempts(), 10);
  EXPECT_FALSE(vm.reconnectStatus().has_value());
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

class BoundViewModel : public ::testing::Test {
 protected:
  void SetUp() override {
    TrayService::resetForTesting();
    preferences = std::make_unique<PreferenceStore>(dir.filePath(QStringLiteral("preferences.json")));
    VpnService::Dependencies d;
    d.preferences = preferences.get();
    d.secrets = &secrets;
    d.documentsFolder = dir.path();
    d.libraryVersion = [] { return std::nullopt; };
    service = std::make_unique<VpnService>(std::move(d));
  }
  void TearDown() override {
    vm.dispose();
    service->dispose();
    TrayService::resetForTesting();
  }

  QTemporaryDir dir;
  std::unique_ptr<PreferenceStore> preferences;
  MemorySecureStore secrets;
  std::unique_ptr<VpnService> service;
  VpnViewModel vm;
};

TEST_F(BoundViewModel, BindingTheSameServiceTwiceNotifiesOnceAndListensOnce) {
  int notified = 0;
  QObject::connect(&vm, &VpnPort::changed, [&] { ++notified; });
  vm.setVpn(service.get());
  vm.setVpn(service.get());
  EXPECT_EQ(notified, 1);
  emit service->changed();
  EXPECT_EQ(notified, 2);
}

TEST_F(BoundViewModel, ReadsTheServiceAndItsVersions) {
  vm.setVpn(service.get());
  EXPECT_EQ(vm.appVersion(), QStringLiteral("1.3.3"));
  EXPECT_EQ(vm.libraryVersion(), QStringLiteral("unknown"));
  EXPECT_EQ(vm.stateLabel(), QStringLiteral("Disconnected"));
  EXPECT_TRUE(runTask(vm.connect()).isSuccess());  // no profile: nothing happens
}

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
    EXPECT_EQ(VpnViewModel::qualityFor(c.state, c.rtt), c.quality) << valueName(c.state).toStdString() << " " << c.rtt;
  }
}

TEST(VpnViewModelReconnectStatus, OnlyWhileReconnectingWithAnAttempt) {
  EXPECT_EQ(VpnViewModel::reconnectStatusFor(VpnState::reconnecting, 0, 10), std::nullopt);
  EXPECT_EQ(VpnViewModel::reconnectStatusFor(VpnState::reconnecting, 3, 10),
            std::optional<QString>(QStringLiteral("Reconnecting\u2026 attempt 3/10")));
  EXPECT_EQ(VpnViewModel::reconnectStatusFor(VpnState::errorState, 3, 10), std::nullopt);
}

}  // namespace
}  // namespace app

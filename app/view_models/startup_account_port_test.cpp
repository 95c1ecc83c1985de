// The account seam of the screens over the start-up service.
#include <gtest/gtest.h>

#include "platform/test_event_loop.h"
#include "services/profile_repository.h"
#include "services/startup_service_fixture.h"
#include "view_models/service_ports.h"

namespace app {
namespace {

using test::FakeReply;
using test::runTask;

TEST_F(StartupServiceTest, AccountSeamSignsInPlacesTheProfileAndReportsWhatHappened) {
  auto service = makeService();
  EXPECT_TRUE(StartupAccountPort(*service, store, {}).serviceConfigured());
  ProfileRepository repository({}, preferences, secure);
  StartupAccountPort account(*service, store, [&](const ConnectionInfo& info) {
    return placeAccountProfile(repository, info);
  });

  // No provisioning run yet: nobody could be asked.
  EXPECT_EQ(runTask(account.signIn(QStringLiteral("x"))), SignInOutcome::unreachable);
  EXPECT_EQ(runTask(account.refresh()), RefreshOutcome::noAccount);

  runTask(service->runAsync());
  EXPECT_EQ(runTask(account.signIn(QStringLiteral("x"))), SignInOutcome::rejected);

  VpnProfile other;
  other.name = QStringLiteral("other");
  other.address = QStringLiteral("198.51.100.1");
  other.hub = QStringLiteral("VPN");
  VpnProfile old;
  old.name = QStringLiteral("old");
  old.address = QStringLiteral("192.0.2.8");
  old.hub = QStringLiteral("VPN");
  old.username = QStringLiteral("erin");
  old.password = QStringLiteral("old password");
  old.mtu = 1300;
  ASSERT_TRUE(repository.addProfile(other).isSuccess());
  ASSERT_TRUE(repository.addProfile(old).isSuccess());

  // A re-login of the same server updates that profile and puts it first.
  storePayload(QStringLiteral("erin"), QStringLiteral("new password"));
  infoReply = accountReply(QStringLiteral(R"({"account":{"username":"erin"},"connection":{"address":"192.0.2.8","hub":"VPN"}})"));
  EXPECT_EQ(runTask(account.signIn(QString::fromLatin1(payload))), SignInOutcome::accepted);
  ASSERT_EQ(repository.profiles().size(), 2);
  EXPECT_EQ(repository.profiles().first().name, QStringLiteral("old"));
  EXPECT_EQ(repository.profiles().first().password, QStringLiteral("new password"));
  EXPECT_EQ(repository.profiles().first().mtu, 1300);
  EXPECT_EQ(store.loadEncryptedCredentials().value(), QString::fromLatin1(payload));

  // Neither the answer nor the payload carries a password: the profile keeps
  // its own, in memory and in the secure store.
  storePayload(QStringLiteral("erin"), QString());
  EXPECT_EQ(runTask(account.signIn(QString::fromLatin1(payload))), SignInOutcome::accepted);
  ASSERT_EQ(repository.profiles().size(), 2);
  EXPECT_EQ(repository.profiles().first().password, QStringLiteral("new password"));
  EXPECT_EQ(secure.read(QStringLiteral("profile_old_password")).value(), QStringLiteral("new password"));

  EXPECT_EQ(runTask(account.refresh()), RefreshOutcome::refreshed);
  infoReply = FakeReply::text("ERR: expired");
  EXPECT_EQ(runTask(account.refresh()), RefreshOutcome::rejected);
  down(kDefaultApi);
  EXPECT_EQ(runTask(account.refresh()), RefreshOutcome::unreachable);

  ASSERT_TRUE(account.clearCredentials().isSuccess());
  EXPECT_FALSE(store.hasEncryptedCredentials().value());
}

// Without a service configuration the seam says so, and a sign-in's
// outcome tells it from a backend that did not answer.
TEST_F(StartupServiceTest, AccountSeamWithoutAServiceConfiguration) {
  provisioning = ProvisioningSettings{};
  auto service = makeService();
  StartupAccountPort account(*service, store, {});
  EXPECT_FALSE(account.serviceConfigured());
  runTask(service->runAsync());
  EXPECT_EQ(runTask(account.signIn(QStringLiteral("x"))), SignInOutcome::notConfigured);
  EXPECT_EQ(runTask(account.refresh()), RefreshOutcome::notConfigured);
  EXPECT_TRUE(traffic.isEmpty()) << traffic.join(u", ").toStdString();
}

}  // namespace
}  // namespace app

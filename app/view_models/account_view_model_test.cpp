/*
 * Tests AccountViewModel against fake VPN and account ports through a Screen fixture that pins the
 * clock and settings and spies on the model's message, openPage and navigate signals. Each test
 * builds its own Screen, drives one model call or changes the fakes' state, then checks the
 * emitted signal arguments and the calls the fakes recorded. Logout is checked with a held
 * disconnect answer and at both points where it can fail, and each failure leaves the route
 * unchanged.
 */
#include "view_models/account_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimeZone>

#include "core/gtest_qt_printers.h"
#include "services/test_backend.h"
#include "view_models/fake_ports.h"

namespace app {
namespace {

using testing::FakeAccount;
using testing::FakeVpn;

// One screen's worth of state: the constructor installs the test settings, gives the account the
// user "alice" and a far expiry, stores one empty profile and pins the model's clock to a fixed
// instant, so expiry badges do not depend on the real date.
struct Screen {
  Screen() {
    test::installTestSettings();
    ConnectionInfo info;
    info.username = QStringLiteral("alice");
    info.expiry = QStringLiteral("20270101");
    account.info = info;
    vpn.profileList = {VpnProfile{}};
    model.setClock([] { return QDateTime(QDate(2026, 12, 20), QTime(12, 0), Qt::UTC); });
  }
  FakeVpn vpn;
  FakeAccount account;
  // Members are constructed in declaration order, so both fakes exist before the model receives
  // their addresses, and the spies attach only after the model exists.
  AccountViewModel model{&vpn, &account, nullptr};
  QSignalSpy messages{&model, &AccountViewModel::message};
  QSignalSpy pages{&model, &AccountViewModel::openPage};
  QSignalSpy routes{&model, &AccountViewModel::navigate};

  // Returns the first argument of the latest message signal, or an empty string when none was
  // emitted, so a missing message fails the comparison instead of indexing an empty spy.
  QString lastMessage() const { return messages.isEmpty() ? QString() : messages.last().at(0).toString(); }
};

TEST(AccountViewModel, ShowsTheAccountAndItsBadge) {
  Screen s;
  EXPECT_TRUE(s.model.hasAccount());
  EXPECT_EQ(s.model.username(), QStringLiteral("alice"));
  EXPECT_TRUE(s.model.showExpiry());
  EXPECT_EQ(s.model.badgeText(), QStringLiteral("Active"));
  // An expiry two days after the pinned clock is expected to switch the badge to the "soon" kind,
  // while the far expiry from the fixture reads "Active".
  s.account.info->expiry = QStringLiteral("20261222");
  EXPECT_EQ(s.model.badgeText(), QStringLiteral("EXPIRING SOON"));
  EXPECT_EQ(s.model.badgeKind(), QStringLiteral("soon"));
  // A dashed expiry still counts as shown, but is expected to give no badge text.
  s.account.info->expiry = QStringLiteral("2026-12-22");
  EXPECT_TRUE(s.model.showExpiry());
  EXPECT_EQ(s.model.badgeText(), QString());
  s.account.info->expiry = QStringLiteral("");
  EXPECT_FALSE(s.model.showExpiry());
  // Resetting the optional info removes the account altogether.
  s.account.info.reset();
  EXPECT_FALSE(s.model.hasAccount());
}

TEST(AccountViewModel, RefreshSaysWhatHappened) {
  struct Case {
    RefreshOutcome outcome;
    QString text;
  };
  const Case cases[] = {
      {RefreshOutcome::refreshed, QStringLiteral("Connection info refreshed")},
      {RefreshOutcome::noAccount, QStringLiteral("No account to refresh")},
      {RefreshOutcome::unreachable,
       QStringLiteral("Could not refresh connection info: the KelvraVPN servers did not answer")},
      {RefreshOutcome::storeFailed,
       QStringLiteral("Connection info refreshed, but it could not be saved on this device")},
  };
  // Each outcome runs on a fresh Screen, so the spy holds only that refresh's message, and
  // SCOPED_TRACE names a failing case by its expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    Screen s;
    s.account.refreshCall.answer = c.outcome;
    s.model.refresh();
    EXPECT_EQ(s.lastMessage(), c.text);
  }
}

TEST(AccountViewModel, BackendPagesOpenNormalisedAndRefreshWhenClosed) {
  Screen s;
  // With the fakes as the fixture sets them up, the admin page opens nothing and only a failure
  // message is emitted.
  s.model.openAdminPage();
  EXPECT_EQ(s.lastMessage(), QStringLiteral("Failed to open administration page"));
  EXPECT_TRUE(s.pages.isEmpty());

  // The fake's answer has padding blanks, http and an explicit port 80; the page is expected to
  // open trimmed, as https and without the port.
  s.account.extendCall.answer = QStringLiteral(" http://pay.example.invalid:80/extend?t=1 ");
  s.model.openExtendPage();
  ASSERT_EQ(s.pages.size(), 1);
  EXPECT_EQ(s.pages.at(0).at(0).toString(), QStringLiteral("https://pay.example.invalid/extend?t=1"));
  EXPECT_EQ(s.pages.at(0).at(1).toString(), QStringLiteral("Extend Subscription"));
  // The third openPage argument is true for the extend page, and pageClosed(true) then asks the
  // account for one refresh; the help page carries false, and pageClosed(false) refreshes nothing,
  // so the count stays at 1.
  EXPECT_TRUE(s.pages.at(0).at(2).toBool());
  s.model.pageClosed(true);
  EXPECT_EQ(s.account.refreshCall.calls, 1);
  s.model.openHelpPage();
  EXPECT_EQ(s.pages.last().at(0).toString(), QStringLiteral("https://help.example.invalid/faq"));
  EXPECT_FALSE(s.pages.last().at(2).toBool());
  s.model.pageClosed(false);
  EXPECT_EQ(s.account.refreshCall.calls, 1);
}

TEST(AccountViewModel, LogoutDisconnectsClearsAndGoesToStartup) {
  Screen s;
  s.vpn.vpnState = VpnState::connected;
  // Holding the disconnect answer exposes the in-between state, busy with no route yet; deliver()
  // releases it, and logout then removes the profiles, clears and resets the account and routes to
  // startup.
  s.vpn.disconnectCall.hold = true;
  s.model.logout();
  EXPECT_TRUE(s.model.busy());
  EXPECT_TRUE(s.routes.isEmpty());
  s.vpn.disconnectCall.deliver();
  EXPECT_EQ(s.vpn.disconnectCall.calls, 1);
  EXPECT_TRUE(s.vpn.profileList.isEmpty());
  EXPECT_EQ(s.account.clears, 1);
  EXPECT_EQ(s.account.resets, 1);
  ASSERT_EQ(s.routes.size(), 1);
  EXPECT_EQ(s.routes.at(0).at(0).toString(), QStringLiteral("/startup"));
}

TEST(AccountViewModel, AFailedDisconnectStopsTheLogoutAndSaysSo) {
  Screen s;
  s.vpn.vpnState = VpnState::connected;
  // The disconnect fails, so logout stops before anything is removed: the one profile stays,
  // nothing is cleared, no route is taken and busy is off again, while the message carries the
  // failure's text.
  s.vpn.disconnectCall.answer = Failure{Exception(QStringLiteral("engine did not stop"))};
  s.model.logout();
  EXPECT_EQ(s.lastMessage(),
            QStringLiteral("Logout stopped: the VPN session could not be disconnected: engine did not stop"));
  EXPECT_EQ(s.vpn.profileList.size(), 1);
  EXPECT_EQ(s.account.clears, 0);
  EXPECT_TRUE(s.routes.isEmpty());
  EXPECT_FALSE(s.model.busy());
}

TEST(AccountViewModel, AFailedClearIsReported) {
  Screen s;
  // The VPN keeps the fixture's default state, so logout has no session to disconnect and goes
  // straight to clearing, which fails with the fake's text.
  s.account.clearFailure = QStringLiteral("store locked");
  s.model.logout();
  EXPECT_EQ(s.lastMessage(), QStringLiteral("Logout failed: the credentials could not be removed: store locked"));
  EXPECT_TRUE(s.routes.isEmpty());
  EXPECT_EQ(s.vpn.disconnectCall.calls, 0) << "nothing to disconnect";
}

TEST(AccountViewModel, SupportMessageStaysAndCopies) {
  Screen s;
  s.model.showSupport();
  EXPECT_EQ(s.lastMessage(), QStringLiteral("Support: support@example.invalid"));
  // The second argument of the support message is expected to be 0.
  EXPECT_EQ(s.messages.last().at(1).toInt(), 0);
}

TEST(AccountViewModel, UnconfiguredSupportAndHelpAreLeftOut) {
  // Not configured: absent, or only blanks.
  for (const QString& unset : {QString(), QStringLiteral("  ")}) {
    Screen s;
    ProvisioningSettings settings = test::testSettings();
    settings.supportEmail = unset;
    settings.helpPageLink = unset;
    ProvisioningSettings::setCurrent(settings);
    EXPECT_EQ(s.model.supportEmail(), QString());
    EXPECT_FALSE(s.model.hasHelpPage());
    s.model.showSupport();
    s.model.openHelpPage();
    EXPECT_TRUE(s.messages.isEmpty());
    EXPECT_TRUE(s.pages.isEmpty());
  }
  // Restores the test settings replaced in the loop before the configured case runs.
  test::installTestSettings();
  Screen configured;
  EXPECT_TRUE(configured.model.hasHelpPage());
  EXPECT_EQ(configured.model.supportEmail(), test::testSettings().supportEmail);
}

}  // namespace
}  // namespace app

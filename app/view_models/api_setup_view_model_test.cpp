/*
 * Tests the start-up screen's free functions and ApiSetupViewModel over FakeStartupPort, whose
 * fields set what the port answers and record what it was asked: runs, forwards, propagated
 * addresses, manual saves and placed profiles. A test sets up the fake, opens the model, moves the
 * fake's stage with enter(), and checks the view string, the port calls and the navigate signal.
 * Navigation is posted with a zero-delay timer, so tests spin the event loop before counting
 * navigate emissions and call processEvents before asserting that none came. Later cases cover the
 * error stage with and without a stored profile, report visits and the manual form's save,
 * including a save that ends after the model is destroyed.
 */
#include "view_models/api_setup_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/gtest_qt_printers.h"
#include "platform/test_event_loop.h"
#include "view_models/fake_startup_port.h"

namespace app {
namespace {

using test::FakeStartupPort;

// Builds connection info with a fixed host name, hub and user around the given address; an empty
// address lets a test check that nothing is propagated.
ConnectionInfo infoWithAddress(const QString& address) {
  ConnectionInfo info;
  info.address = address;
  info.hostname = QStringLiteral("vpn.example.invalid");
  info.hub = QStringLiteral("VPN");
  info.username = QStringLiteral("user");
  return info;
}

TEST(ApiSetupViewModelTest, StageLabels) {
  const std::pair<StartupStage, const char*> cases[] = {
      {StartupStage::initializing, "Initializing..."},
      {StartupStage::resolvingDns, "Resolving servers..."},
      {StartupStage::probingApi, "Verifying API..."},
      {StartupStage::discoveringCluster, "Finding best server..."},
      {StartupStage::requestingSignupLink, "Preparing signup..."},
      {StartupStage::loadingAccount, "Loading account..."},
      {StartupStage::ready, "Ready"},
      {StartupStage::error, "Error"},
  };
  for (const auto& [stage, label] : cases) EXPECT_EQ(startupStageLabel(stage), QString::fromUtf8(label));
}

// A new user goes to signup whether or not connection info exists; only an existing user's route
// depends on it.
TEST(ApiSetupViewModelTest, RouteRule) {
  struct Case {
    bool existing;
    bool info;
    const char* route;
  } cases[] = {
      {false, false, "/signup"},
      {false, true, "/signup"},
      {true, false, "/login"},
      {true, true, "/home/connection"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startupRoute(c.existing, c.info), QString::fromUtf8(c.route)) << c.existing << c.info;
  }
}

// Ports 1 and 65535 pass, 0 and 65536 fail, and "44x" fails to parse as a whole number; a port of
// only blanks is trimmed to empty and reported as Required rather than invalid, and fields of tabs
// or spaces likewise count as empty.
TEST(ApiSetupViewModelTest, ManualFormChecks) {
  struct Case {
    const char* name;
    const char* address;
    const char* port;
    const char* username;
    const char* password;
    QVariantMap errors;
  } cases[] = {
      {"all good", "vpn.example.invalid", "443", "user", "pass", {}},
      {"port bounds", "a", "65535", "u", "p", {}},
      {"port 1", "a", "1", "u", "p", {}},
      {"port 0", "a", "0", "u", "p", {{"port", "Invalid port (1-65535)"}}},
      {"port 65536", "a", "65536", "u", "p", {{"port", "Invalid port (1-65535)"}}},
      {"port letters", "a", "44x", "u", "p", {{"port", "Invalid port (1-65535)"}}},
      {"port empty", "a", "", "u", "p", {{"port", "Required"}}},
      {"port blanks", "a", "  ", "u", "p", {{"port", "Required"}}},
      {"blank fields", "  ", "443", " ", "\t", {{"address", "Required"}, {"username", "Required"}, {"password", "Required"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateManualConfig(QString::fromUtf8(c.address), QString::fromUtf8(c.port),
                                   QString::fromUtf8(c.username), QString::fromUtf8(c.password)),
              c.errors)
        << c.name;
  }
}

TEST(ApiSetupViewModelTest, OpenForwardsAndRunsThenActsOnReadyOnce) {
  FakeStartupPort port;
  ApiSetupViewModel model(&port);
  QSignalSpy navigate(&model, &ApiSetupViewModel::navigate);
  model.open();
  // The second open() returns at the _opened guard, so the port is forwarded to and run only once.
  model.open();
  EXPECT_EQ(port.forwards, 1);
  EXPECT_EQ(port.runs, 1);
  EXPECT_EQ(model.view(), QStringLiteral("progress"));

  port.existingUser = true;
  port.info = infoWithAddress(QStringLiteral("192.0.2.7"));
  port.enter(StartupStage::ready);
  // actOnReady has set _navigated, so view() gives "progress" rather than "pending"; the fake
  // records the propagated address, host name and hub joined by bars.
  EXPECT_EQ(model.view(), QStringLiteral("progress"));  // acted on: progress with "Ready"
  EXPECT_EQ(model.stageLabel(), QStringLiteral("Ready"));
  EXPECT_EQ(port.propagated, QStringList{QStringLiteral("192.0.2.7|vpn.example.invalid|VPN")});
  // navigate is emitted from a zero-delay single shot, so it arrives only once the event loop
  // runs.
  ASSERT_TRUE(test::spinUntil([&] { return navigate.count() == 1; }, 2000));
  EXPECT_EQ(navigate[0][0].toString(), QStringLiteral("/home/connection"));

  // With _navigated set, onPortChanged skips actOnReady, so there is no second propagation and no
  // second route.
  port.enter(StartupStage::ready);  // later notifications do not navigate again
  QCoreApplication::processEvents();
  EXPECT_EQ(navigate.count(), 1);
  EXPECT_EQ(port.propagated.size(), 1);
}

TEST(ApiSetupViewModelTest, EmptyAddressIsNotPropagated) {
  FakeStartupPort port;
  ApiSetupViewModel model(&port);
  QSignalSpy navigate(&model, &ApiSetupViewModel::navigate);
  model.open();
  port.existingUser = true;
  port.info = infoWithAddress(QString());
  // actOnReady propagates only a non-empty address, but it still schedules the route.
  port.enter(StartupStage::ready);
  ASSERT_TRUE(test::spinUntil([&] { return navigate.count() == 1; }, 2000));
  EXPECT_TRUE(port.propagated.isEmpty());
}

TEST(ApiSetupViewModelTest, ConnectedSessionSkipsTheRunAndMovesOn) {
  FakeStartupPort port;
  // With a session up and the stage not ready, open() forwards, takes the stored account and
  // schedules the connection tab without calling run().
  port.connected = true;
  ApiSetupViewModel model(&port);
  QSignalSpy navigate(&model, &ApiSetupViewModel::navigate);
  model.open();
  EXPECT_EQ(port.runs, 0);
  EXPECT_EQ(port.forwards, 1);
  ASSERT_TRUE(test::spinUntil([&] { return navigate.count() == 1; }, 2000));
  EXPECT_EQ(navigate[0][0].toString(), QStringLiteral("/home/connection"));
}

// After an automatic connect the account tab still shows the account.
TEST(ApiSetupViewModelTest, ASkippedRunTakesTheStoredAccount) {
  FakeStartupPort port;
  port.connected = true;
  ApiSetupViewModel model(&port);
  model.open();
  EXPECT_EQ(port.storedAccountsTaken, 1);
}

// Builds a stored profile whose host name the test chooses; storedServer shows that name in place
// of the address when it is non-empty.
VpnProfile storedProfile(const QString& hostname) {
  VpnProfile p;
  p.name = QStringLiteral("Home");
  p.address = QStringLiteral("192.0.2.44");
  p.hostname = hostname;
  p.port = 5555;
  p.username = QStringLiteral("alice");
  p.password = QStringLiteral("Secret");
  return p;
}

// Without a backend a user who set up a server goes on to the connection
// tab with it, and with the account as stored; without a profile the
// report stays, and so it does on a visit to see it.
TEST(ApiSetupViewModelTest, AFailedRunWithAStoredProfileLeadsToTheConnectionTab) {
  struct Case {
    const char* name;
    bool profile;
    bool diagnosticsVisit;
    bool leaves;
  } cases[] = {
      {"a stored profile", true, false, true},
      {"no profile", false, false, false},
      {"a visit to see the report", true, true, false},
  };
  // A stored profile outside a visit leaves through leaveWithStoredProfile, and view() then
  // reports "pending" because the stage is error and _navigated is set, which is also why the
  // repeated error notice is ignored. Without a profile the offline report stays. A visit never
  // calls run() in open(), so its run count is 0 before tryAgain and 1 after, against 1 and 2
  // otherwise.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStartupPort port;
    if (c.profile) port.profile = storedProfile(QString());
    ApiSetupViewModel model(&port);
    model.setDiagnosticsVisit(c.diagnosticsVisit);
    QSignalSpy navigate(&model, &ApiSetupViewModel::navigate);
    model.open();
    EXPECT_EQ(port.runs, c.diagnosticsVisit ? 0 : 1);
    port.error = QStringLiteral("No service configuration is present");
    port.enter(StartupStage::error);
    port.enter(StartupStage::error);  // later notifications change nothing
    if (c.leaves) {
      ASSERT_TRUE(test::spinUntil([&] { return navigate.count() == 1; }, 2000));
      EXPECT_EQ(navigate[0][0].toString(), QStringLiteral("/home/connection"));
      EXPECT_EQ(model.view(), QStringLiteral("pending"));
      EXPECT_EQ(port.storedAccountsTaken, 1);
      continue;
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(navigate.count(), 0);
    EXPECT_EQ(model.view(), QStringLiteral("offline"));
    EXPECT_EQ(port.storedAccountsTaken, 0);
    model.tryAgain();
    EXPECT_EQ(port.runs, c.diagnosticsVisit ? 1 : 2);
  }
}

TEST(ApiSetupViewModelTest, TheReportSaysWhetherTheServiceIsConfigured) {
  struct Case {
    const char* name;
    bool configured;
    const char* icon;
    const char* title;
    const char* line;
    // Defaults to false, so the first two cases leave it out; the report line depends on it only
    // when the service is not configured.
    bool unusable = false;
  } cases[] = {
      {"offline", true, "wifi_off", "APP IS OFFLINE", "Unable to connect to KelvraVPN servers"},
      {"not configured", false, "cloud_off", "NOT CONFIGURED", "No service configuration is present"},
      {"a configuration that cannot be used", false, "cloud_off", "NOT CONFIGURED",
       "The service configuration cannot be used", true},
  };
  for (const Case& c : cases) {
    FakeStartupPort port;
    port.configured = c.configured;
    port.configurationUnusable = c.unusable;
    ApiSetupViewModel model(&port);
    EXPECT_EQ(model.reportIcon(), QString::fromUtf8(c.icon)) << c.name;
    EXPECT_EQ(model.reportTitle(), QString::fromUtf8(c.title)) << c.name;
    EXPECT_EQ(model.reportLine(), QString::fromUtf8(c.line)) << c.name;
  }
}

TEST(ApiSetupViewModelTest, TheManualFormOpensWithTheStoredProfile) {
  struct Case {
    const char* name;
    std::optional<VpnProfile> profile;
    QVariantMap form;
  } cases[] = {
      {"no profile", std::nullopt, {}},
      {"an address", storedProfile(QString()),
       {{"address", "192.0.2.44"}, {"port", "5555"}, {"username", "alice"}, {"password", "Secret"}}},
      {"a host name", storedProfile(QStringLiteral("vpn.example.invalid")),
       {{"address", "vpn.example.invalid"}, {"port", "5555"}, {"username", "alice"}, {"password", "Secret"}}},
  };
  // The port is shown as its decimal text, and an absent profile gives an empty map.
  for (const Case& c : cases) {
    FakeStartupPort port;
    port.profile = c.profile;
    ApiSetupViewModel model(&port);
    EXPECT_EQ(model.storedServer(), c.form) << c.name;
  }
}

TEST(ApiSetupViewModelTest, ErrorShowsTheReportAndTheFormAndRetryStartsAgain) {
  FakeStartupPort port;
  ApiSetupViewModel model(&port);
  model.open();
  port.lines = {QStringLiteral("=== Startup Diagnostics ==="), QStringLiteral("x")};
  port.enter(StartupStage::error);
  // No message has been set on the fake, so errorText falls back to "Unknown error", as it also
  // does for an empty one; the title counts the two diagnostic lines.
  EXPECT_EQ(model.view(), QStringLiteral("offline"));
  EXPECT_EQ(model.errorText(), QStringLiteral("Unknown error"));
  EXPECT_EQ(model.diagnosticsTitle(), QStringLiteral("Diagnostic Log (2 entries)"));
  port.error = QStringLiteral("");
  EXPECT_EQ(model.errorText(), QStringLiteral("Unknown error"));
  port.error = QStringLiteral("timeout");
  EXPECT_EQ(model.errorText(), QStringLiteral("timeout"));

  model.showManualEntry();
  EXPECT_EQ(model.view(), QStringLiteral("manual"));
  model.backToDiagnostics();
  EXPECT_EQ(model.view(), QStringLiteral("offline"));
  model.showManualEntry();
  // tryAgain leaves the form and runs again, but the fake still reports the error stage, so view()
  // stays "offline" until the stage moves.
  model.tryAgain();
  EXPECT_EQ(port.runs, 2);
  EXPECT_EQ(model.view(), QStringLiteral("offline"));  // until the service moves on
  port.enter(StartupStage::resolvingDns);
  EXPECT_EQ(model.view(), QStringLiteral("progress"));
  EXPECT_EQ(model.stageLabel(), QStringLiteral("Resolving servers..."));
}

TEST(ApiSetupViewModelTest, ManualConnectChecksSavesTrimmedAndPlacesTheProfile) {
  FakeStartupPort port;
  ApiSetupViewModel model(&port);
  QSignalSpy navigate(&model, &ApiSetupViewModel::navigate);
  model.open();
  port.enter(StartupStage::error);
  model.showManualEntry();

  // A blank address and port 0 give two field errors and no save.
  model.connectManual(QStringLiteral(" "), QStringLiteral("0"), QStringLiteral("u"), QStringLiteral("p"));
  EXPECT_EQ(model.fieldErrors().size(), 2);
  EXPECT_TRUE(port.manualConfigs.isEmpty());

  // The fields are saved trimmed, and " 5555" parses as 5555.
  model.connectManual(QStringLiteral(" 10.0.0.1 "), QStringLiteral(" 5555"), QStringLiteral(" user "),
                      QStringLiteral(" secret "));
  EXPECT_TRUE(model.fieldErrors().isEmpty());
  EXPECT_TRUE(model.saving());
  EXPECT_EQ(port.manualConfigs, QStringList{QStringLiteral("10.0.0.1|5555|user|secret")});
  // While the first save is still open, _saving makes any further connectManual return at once.
  model.connectManual(QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("b"), QStringLiteral("c"));
  EXPECT_EQ(port.manualConfigs.size(), 1);  // one save at a time

  // The service reports ready with the manual settings, then answers.
  port.existingUser = true;
  port.info = infoWithAddress(QStringLiteral("10.0.0.1"));
  // Outside a visit the ready stage is acted on at once; finishManual then answers the save, which
  // places the account's profile from the port's connection info over no edited profile, since
  // none was stored when the form was submitted.
  port.enter(StartupStage::ready);
  ASSERT_TRUE(port.finishManual);
  port.finishManual(true);
  EXPECT_FALSE(model.saving());
  ASSERT_EQ(port.placed.size(), 1);
  EXPECT_EQ(port.placed[0].address, QStringLiteral("10.0.0.1"));
  EXPECT_EQ(port.placedOver[0], std::nullopt);  // no stored profile to save over
  ASSERT_TRUE(test::spinUntil([&] { return navigate.count() == 1; }, 2000));
  EXPECT_EQ(navigate[0][0].toString(), QStringLiteral("/home/connection"));
}

// A visit to the report after a manual configuration was saved in this
// run (the run reached no backend, the save made the stage ready): it shows
// the run's report and the form with the stored values, so a value typed
// wrong can be mended; it stays while the services notify, and leaves for
// the connection tab once its own save is done.
TEST(ApiSetupViewModelTest, AVisitAfterAManualSaveShowsTheReportUntilItsOwnSave) {
  FakeStartupPort port;
  port.profile = storedProfile(QString());
  port.existingUser = true;
  port.info = infoWithAddress(QStringLiteral("192.0.2.44"));
  // The fake starts ready with runFailed set, as after a manual save in a run that reached no
  // backend; with the visit flag, open() neither runs nor acts, and view() shows the report
  // because the last run failed and the user has not yet asked for anything.
  port.stageValue = StartupStage::ready;
  port.runFailed = true;
  ApiSetupViewModel model(&port);
  model.setDiagnosticsVisit(true);
  QSignalSpy navigate(&model, &ApiSetupViewModel::navigate);
  model.open();
  EXPECT_EQ(port.runs, 0);
  EXPECT_EQ(model.view(), QStringLiteral("offline"));
  // A ready notice changes nothing here, because in a visit onPortChanged acts on ready only once
  // _visitAsked is set.
  port.enter(StartupStage::ready);  // the services notify (a session's statistics)
  QCoreApplication::processEvents();
  EXPECT_EQ(navigate.count(), 0);
  EXPECT_EQ(model.view(), QStringLiteral("offline"));

  model.showManualEntry();
  EXPECT_EQ(model.view(), QStringLiteral("manual"));
  EXPECT_EQ(model.storedServer().value(QStringLiteral("port")), QStringLiteral("5555"));
  model.connectManual(QStringLiteral("192.0.2.44"), QStringLiteral("5556"), QStringLiteral("alice"),
                      QStringLiteral("Secret"));
  // The save's own ready stage arrives while _visitAsked is still clear, so the view stays on the
  // form.
  port.enter(StartupStage::ready);  // the save's own stage, before it answers
  QCoreApplication::processEvents();
  EXPECT_EQ(navigate.count(), 0);
  EXPECT_EQ(model.view(), QStringLiteral("manual"));
  ASSERT_TRUE(port.finishManual);
  // The successful answer sets _visitAsked and reruns onPortChanged, which acts on the ready stage
  // and routes an existing user with info to the connection tab.
  port.finishManual(true);
  ASSERT_TRUE(test::spinUntil([&] { return navigate.count() == 1; }, 2000));
  EXPECT_EQ(navigate[0][0].toString(), QStringLiteral("/home/connection"));
  EXPECT_EQ(port.manualConfigs, QStringList{QStringLiteral("192.0.2.44|5556|alice|Secret")});
}

TEST(ApiSetupViewModelTest, FailedManualSaveKeepsTheFormAndPlacesNothing) {
  FakeStartupPort port;
  ApiSetupViewModel model(&port);
  model.open();
  port.enter(StartupStage::error);
  model.showManualEntry();
  model.connectManual(QStringLiteral("h"), QStringLiteral("443"), QStringLiteral("u"), QStringLiteral("p"));
  port.error = QStringLiteral("Failed to save configuration: disk");
  port.enter(StartupStage::error);
  // saved is false, so nothing is placed; _showManualEntry is still set and the stage is error, so
  // the form stays, and the port's new message shows once the user is back on the report.
  port.finishManual(false);
  EXPECT_FALSE(model.saving());
  EXPECT_TRUE(port.placed.isEmpty());
  EXPECT_EQ(model.view(), QStringLiteral("manual"));
  model.backToDiagnostics();
  EXPECT_EQ(model.errorText(), QStringLiteral("Failed to save configuration: disk"));
}

// The form opened with the stored profile saves over it, also when the
// screen is gone before the save ends.
TEST(ApiSetupViewModelTest, ViewModelGoneBeforeTheSaveEndsIsSafe) {
  FakeStartupPort port;
  port.profile = storedProfile(QString());
  auto model = std::make_unique<ApiSetupViewModel>(&port);
  model->open();
  port.enter(StartupStage::error);
  model->connectManual(QStringLiteral("h"), QStringLiteral("443"), QStringLiteral("u"), QStringLiteral("p"));
  // The model is destroyed while the save is open; the callback's QPointer to the model is then
  // null but the port pointer is still live, so the profile is placed anyway, over the stored
  // profile captured when connectManual was called.
  model.reset();
  port.info = infoWithAddress(QStringLiteral("h"));
  port.finishManual(true);
  EXPECT_EQ(port.placed.size(), 1);  // the profile still goes first
  EXPECT_EQ(port.placedOver.value(0), port.profile);
}

}  // namespace
}  // namespace app

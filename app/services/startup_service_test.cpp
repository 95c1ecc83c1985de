#include "services/startup_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJSEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <string>
#include <vector>

#include "core/console.h"
#include "platform/test_event_loop.h"
#include "platform/test_files.h"
#include "platform/test_https_server.h"
#include "services/dns_resolver.h"
#include "services/profile_repository.h"
#include "services/startup_service_fixture.h"
#include "services/test_backend.h"

namespace app {
namespace {

using test::CapturedRequest;
using test::FakeReply;
using test::runTask;
using test::TestHttpsServer;

// Converts to std::string so that gtest prints each line of a mismatch readably.
std::vector<std::string> lines(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& line : list) out.push_back(line.toStdString());
  return out;
}

// The lines of one section of the diagnostics: from its heading up to the
// next heading or the end.
std::vector<std::string> section(const QStringList& diagnostics, const QString& heading) {
  std::vector<std::string> out;
  bool inside = false;
  for (const QString& line : diagnostics) {
    // The heading itself starts with "---"; the else-if keeps it from ending its own section. A
    // "===" banner does not end one, and a missing heading gives an empty result.
    if (line == heading) {
      inside = true;
    } else if (inside && line.startsWith(u"---")) {
      break;
    }
    if (inside) out.push_back(line.toStdString());
  }
  return out;
}

// Everything from the first line equal to first through the end, including banners; empty when
// first never appears.
std::vector<std::string> after(const QStringList& diagnostics, const QString& first) {
  const qsizetype from = diagnostics.indexOf(first);
  return from < 0 ? std::vector<std::string>{} : lines(diagnostics.mid(from));
}

// --- API discovery ---

TEST_F(StartupServiceTest, CachedApiHostThatPassesEndsDiscoveryWithoutDns) {
  // The cached domain is saved before the service is built, so the run finds it.
  ASSERT_TRUE(store.saveApiDomain(QStringLiteral("api-cached.example.invalid")));
  serveApi(QStringLiteral("api-cached.example.invalid"));
  auto service = makeService();
  runTask(service->runAsync());
  EXPECT_EQ(section(service->diagnostics(), QStringLiteral("--- API Discovery ---")),
            (std::vector<std::string>{"--- API Discovery ---",
                                      "[cache] Trying cached API: api-cached.example.invalid",
                                      "[cache] API reachable: api-cached.example.invalid",
                                      "API resolved: api-cached.example.invalid"}));
  EXPECT_EQ(service->apiDomain(), QStringLiteral("api-cached.example.invalid"));
  ASSERT_TRUE(service->apiProbe().has_value());
  EXPECT_TRUE(service->apiProbe()->passes());
  // The cached probe comes before any DNS question, and a passing probe skips the CNAME methods
  // entirely.
  EXPECT_FALSE(traffic.first().startsWith(u"DoH")) << traffic.first().toStdString();
  EXPECT_FALSE(traffic.contains(QStringLiteral("DoH CNAME api-host.disc.example.invalid")));
  EXPECT_EQ(traffic.first(), QStringLiteral("API api-cached.example.invalid test.php"));
}

TEST_F(StartupServiceTest, ApiDiscoveryWalksEveryMethodInOrder) {
  ASSERT_TRUE(store.saveApiDomain(QStringLiteral("api-old.example.invalid")));
  serveApi(QStringLiteral("api-old.example.invalid"));
  // A probe answer stamped 400 seconds before the test clock fails the cached host as "timestamp
  // drift: 400s".
  probeReplies[QStringLiteral("api-old.example.invalid")] = FakeReply::text(test::probeAnswer(test::testNow().addSecs(-400)));
  // All three CNAME questions get the same answer: one resolver stands behind the labels.
  cnames[QStringLiteral("api-host.disc.example.invalid")] = {QStringLiteral("api-cname.example.invalid.")};
  serveApi(QStringLiteral("api-cname.example.invalid"));
  // A 500 from the CNAME target fails all three CNAME methods the same way, with the friendly HTTP
  // 500 message.
  probeReplies[QStringLiteral("api-cname.example.invalid")] = FakeReply::text("broken", 500);
  // The first record is quoted and comma-separated with a blank piece in the middle; the blank
  // piece is never tried, and the second record is never reached because the third piece passes
  // first.
  txts[QStringLiteral("api-list.disc.example.invalid")] = {
      QStringLiteral("\"https://api-204.example.invalid/, ,https://api-txt.example.invalid/api\""),
      QStringLiteral("no-scheme.example.invalid")};
  serveApi(QStringLiteral("api-204.example.invalid"));
  // A 204 counts as a failed probe ("HTTP 204"), not as reachable.
  probeReplies[QStringLiteral("api-204.example.invalid")] = FakeReply::text("", 204);
  serveApi(QStringLiteral("api-txt.example.invalid"));

  auto service = makeService();
  runTask(service->runAsync());
  const std::string friendly500 = "Exception: Server returned an error (HTTP 500).";
  EXPECT_EQ(section(service->diagnostics(), QStringLiteral("--- API Discovery ---")),
            (std::vector<std::string>{
                "--- API Discovery ---",
                "[cache] Trying cached API: api-old.example.invalid",
                "[cache] Failed: timestamp drift: 400s",
                "[2A] CNAME lookup: api-host.disc.example.invalid @ 192.0.2.53",
                "[2A] Resolved: api-cname.example.invalid",
                "[2A] Probe error: " + friendly500,
                "[2B] CNAME lookup: api-host.disc.example.invalid @ 198.51.100.53",
                "[2B] Resolved: api-cname.example.invalid",
                "[2B] Probe error: " + friendly500,
                "[2C] CNAME lookup: api-host.disc.example.invalid @ 203.0.113.53",
                "[2C] Resolved: api-cname.example.invalid",
                "[2C] Probe error: " + friendly500,
                "[2D] TXT lookup: api-list.disc.example.invalid @ 203.0.113.53",
                "[2D] Trying TXT URL: https://api-204.example.invalid/",
                "[2D] Probe failed: HTTP 204",
                "[2D] Trying TXT URL: https://api-txt.example.invalid/api",
                "[2D] API reachable: api-txt.example.invalid",
                "API resolved: api-txt.example.invalid",
            }));
  // Later traffic belongs to cluster discovery and feedback, so only the first ten requests are
  // pinned.
  EXPECT_EQ(lines(traffic.mid(0, 9)),
            (std::vector<std::string>{"API api-old.example.invalid test.php",
                                      "DoH CNAME api-host.disc.example.invalid",
                                      "API api-cname.example.invalid test.php",
                                      "DoH CNAME api-host.disc.example.invalid",
                                      "API api-cname.example.invalid test.php",
                                      "DoH CNAME api-host.disc.example.invalid",
                                      "API api-cname.example.invalid test.php",
                                      "DoH TXT api-list.disc.example.invalid",
                                      "API api-204.example.invalid test.php"}));
  EXPECT_EQ(traffic.value(9), QStringLiteral("API api-txt.example.invalid test.php"));
  // The host that passed is saved as the API domain.
  EXPECT_EQ(preferences.getString(CredentialStore::kApiDomainKey), QStringLiteral("api-txt.example.invalid"));
  EXPECT_EQ(service->stage(), StartupStage::ready);
}

TEST_F(StartupServiceTest, TxtPiecesThatAreNotUrlsOfAHostFailTheirProbe) {
  // One record with two pieces: a bare host with no scheme and a URL that cannot be parsed.
  txts[QStringLiteral("api-list.disc.example.invalid")] = {QStringLiteral("api-bare.example.invalid,https://[::1")};
  auto service = makeService();
  runTask(service->runAsync());
  const std::vector<std::string> got = section(service->diagnostics(), QStringLiteral("--- API Discovery ---"));
  ASSERT_GE(got.size(), 7u);
  // Counting back from the end skips the CNAME lines, which come first.
  const std::size_t n = got.size();
  EXPECT_EQ(got[n - 7], "[2D] Trying TXT URL: api-bare.example.invalid");
  EXPECT_EQ(got[n - 6], "[2D] Probe error: Exception: Unexpected error. Please try again.");
  EXPECT_EQ(got[n - 5], "[2D] Trying TXT URL: https://[::1");
  // Only the prefix of the parse error is pinned, so the test does not depend on the parser's
  // wording after it.
  EXPECT_EQ(got[n - 4].rfind("[2D] URL parse/request error: FormatException: ", 0), 0u) << got[n - 4];
  EXPECT_EQ(got[n - 3], "All API discovery methods failed, using default");
  // The default is probed by the run itself, after discovery.
  EXPECT_EQ(got[n - 2], "No cached/default API result, probing default...");
  EXPECT_EQ(got[n - 1], "API resolved: api.example.invalid");
}

TEST_F(StartupServiceTest, HostileNamesFromDnsNeverBecomeRequests) {
  // Each DNS answer carries extra URL parts, such as a path, a query, user info, a port or "..",
  // around a host name; none of them may become a request.
  cnames[QStringLiteral("api-host.disc.example.invalid")] = {QStringLiteral("api.example.invalid/x?token=")};
  txts[QStringLiteral("api-list.disc.example.invalid")] = {QStringLiteral("https://user@api.example.invalid@evil/")};
  cnames[QStringLiteral("cluster-host.disc.example.invalid")] = {QStringLiteral("vpn.example.invalid:443/a")};
  txts[QStringLiteral("cluster-ip.disc.example.invalid")] = {QStringLiteral("192.0.2.1/../x")};
  auto service = makeService();
  runTask(service->runAsync());
  const QStringList diagnostics = service->diagnostics();
  EXPECT_TRUE(diagnostics.contains(QStringLiteral("[2A] Probe error: Exception: Unexpected error. Please try again.")));
  EXPECT_TRUE(diagnostics.contains(QStringLiteral("[3A] Probe failed (status/content-length mismatch)")));
  // The TXT text with a path is not taken as an address, so both the 443 and the 992 attempts fail
  // without a request.
  EXPECT_TRUE(diagnostics.contains(QStringLiteral("[3D] Port 992 also failed")));
  // Only the default host was asked, and no VPN server at all.
  for (const QString& request : traffic) {
    EXPECT_TRUE(request.startsWith(u"DoH") || request.startsWith(u"API api.example.invalid ")) << request.toStdString();
  }
  EXPECT_TRUE(vpn.requests.isEmpty());
}

TEST_F(StartupServiceTest, TokensAndPhrasesNeverReachTheReportOrTheConsole) {
  // Storing a payload makes the run ask getinfo, and the refusal text below goes through the error
  // path.
  storePayload(QStringLiteral("gus"), QStringLiteral("pw"));
  infoReply = FakeReply::text("ERR: token mismatch", 200);
  // A 204 from the default host ends the run in error, so the secrets are also checked on the
  // failure report.
  probeReplies[kDefaultApi] = FakeReply::text("", 204);
  auto service = makeService();
  runTask(service->runAsync());
  // Sign-up and sign-up link each send their own token, so every token the settings hold is used
  // at least once before the check.
  runTask(service->saveCredentialsFromSignupAsync(QStringLiteral("x")));
  runTask(service->fetchSignupLinkAsync());
  const ProvisioningSettings s = test::testSettings();
  for (const QString& line : service->diagnostics() + console) {
    for (const QString& secret : {s.infoToken, s.linkToken, s.feedbackToken, s.cipherKeyPhrase, s.cipherIvPhrase}) {
      EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
  }
}

// --- the run when nothing answers ---

TEST_F(StartupServiceTest, UnreachableDefaultHostEndsTheRunInError) {
  // With the default host on a closed port and no DNS answers configured, every discovery method
  // fails and the default probe fails too.
  down(kDefaultApi);
  auto service = makeService();
  QSignalSpy finished(service.get(), &StartupService::runFinished);
  runTask(service->runAsync());
  const std::string unreachable = "Exception: Could not reach the server. Check your network or VPN server address.";
  EXPECT_EQ(lines(service->diagnostics()),
            (std::vector<std::string>{
                "=== Startup Diagnostics ===",
                "App version: 1.3.3",
                "",
                "--- API Discovery ---",
                "[2A] CNAME lookup: api-host.disc.example.invalid @ 192.0.2.53",
                "[2A] CNAME lookup failed",
                "[2B] CNAME lookup: api-host.disc.example.invalid @ 198.51.100.53",
                "[2B] CNAME lookup failed",
                "[2C] CNAME lookup: api-host.disc.example.invalid @ 203.0.113.53",
                "[2C] CNAME lookup failed",
                "[2D] TXT lookup: api-list.disc.example.invalid @ 203.0.113.53",
                "[2D] TXT record empty",
                "All API discovery methods failed, using default",
                "No cached/default API result, probing default...",
                "Default API probe failed: " + unreachable,
                "",
                "=== STARTUP FAILED ===",
                "Unable to reach KelvraVPN API servers. Check your internet connection.",
                "If you are in a restricted region, try a different network.",
                "Support: support@example.invalid",
            }));
  EXPECT_EQ(service->stage(), StartupStage::error);
  EXPECT_EQ(service->errorMessage(), QString::fromStdString(unreachable));
  // Exactly three stage changes, and runFinished fires once even though the run failed.
  EXPECT_EQ(stages, (QList<StartupStage>{StartupStage::resolvingDns, StartupStage::probingApi, StartupStage::error}));
  EXPECT_EQ(finished.count(), 1);
  // The API domain key already holds the default host, but no start-up time is saved after a
  // failed run.
  EXPECT_EQ(preferences.getString(CredentialStore::kApiDomainKey), kDefaultApi);
  EXPECT_FALSE(preferences.contains(CredentialStore::kLastStartupKey));
}

// The report of a run without the deployment's settings: `cause` is the
// line that says why, `meaning` the line after the failure's banner.
std::vector<std::string> unconfiguredReport(const std::string& cause, const char* meaning) {
  return {"=== Startup Diagnostics ===", "App version: 1.3.3", "", cause, "", "=== STARTUP FAILED ===", meaning,
          "Manual Configuration works without it: enter your server and credentials."};
}

// Without the deployment's file there is no backend to look for: the run
// says so and that a manual configuration works, asks nobody, and the
// manual configuration then works.
TEST_F(StartupServiceTest, ARunWithoutTheDeploymentsSettingsSaysSoAndTheManualConfigurationWorks) {
  // Empty settings mean the service is not configured. The reason is global, so it is cleared
  // right after the run before it can leak into other tests.
  provisioning = ProvisioningSettings{};
  const QString reason = QStringLiteral("provisioning settings: none of /home/u/.local/share/KelvraVPN/"
                                        "provisioning.json, /opt/kelvravpn/provisioning.json exists");
  ProvisioningSettings::setUnavailableReason(reason);
  auto service = makeService();
  EXPECT_FALSE(service->serviceConfigured());
  runTask(service->runAsync());
  ProvisioningSettings::setUnavailableReason({});
  EXPECT_EQ(lines(service->diagnostics()),
            unconfiguredReport("No service configuration: " + reason.toStdString(),
                               "No service configuration is present, so no KelvraVPN server can be looked for."));
  EXPECT_EQ(service->stage(), StartupStage::error);
  EXPECT_EQ(service->errorMessage(),
            QStringLiteral("No service configuration is present (provisioning.json). Manual Configuration works "
                           "without it."));
  // An unconfigured run asks no server at all.
  EXPECT_TRUE(traffic.isEmpty()) << traffic.join(u", ").toStdString();

  // The manual form needs no backend; it stores the settings and the run reaches ready.
  EXPECT_TRUE(runTask(service->applyManualConfigAsync(QStringLiteral("192.0.2.44"), 992, QStringLiteral("alice"),
                                                      QStringLiteral("pw"))));
  EXPECT_EQ(service->stage(), StartupStage::ready);
  ASSERT_TRUE(service->connectionInfo().has_value());
  EXPECT_EQ(store.loadConnectionInfo()->address, QStringLiteral("192.0.2.44"));
  EXPECT_TRUE(traffic.isEmpty()) << traffic.join(u", ").toStdString();
}

// A deployment file that is there but cannot be used is not reported as
// missing: the run says that the service configuration cannot be used and
// why (the settings loader's reason, as the program noted it at start-up),
// and asks nobody.
TEST_F(StartupServiceTest, ARunWhoseServiceConfigurationCannotBeUsedSaysWhy) {
  // This local dir hides the fixture's; the file rows and the folder row all share this one path.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("provisioning.json"));
  struct Row {
    const char* name;
    std::optional<QByteArray> content;  // a folder when none
    QString cause;                      // what the error names after "cannot be used: "
  };
  const Row rows[] = {
      {"an empty file", QByteArray(), path + " is not a JSON object (unexpected end of JSON text)"},
      {"garbage", QByteArray("not json at all"), path + " is not a JSON object (unexpected character)"},
      {"a folder", std::nullopt, "not a regular file: " + path},
      {"keys missing", QByteArray("{\"defaultApiHost\":\"api.test.invalid\"}"),
       "\"apiCnameName\" must be a non-empty text"},
  };
  provisioning = ProvisioningSettings{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both a file and a folder are removed, so the previous row's kind of entry does not carry
    // over.
    QFile::remove(path);
    QDir(path).removeRecursively();
    if (row.content) {
      ASSERT_NO_FATAL_FAILURE(test::writeFile(path, *row.content));
    } else {
      ASSERT_TRUE(QDir().mkpath(path));
    }
    // The real loader must refuse each row, and its message becomes the reason the run reports.
    const Result<ProvisioningSettings> loaded = ProvisioningSettings::loadFile(path);
    ASSERT_TRUE(loaded.isFailure());
    const QString reason = loaded.asFailure()->error.message();
    // fileFound set to true is what tells "cannot be used" apart from "none exists" in the report
    // and in serviceConfigurationUnusable.
    ProvisioningSettings::setUnavailableReason(reason, /*fileFound=*/true);
    auto service = makeService();
    EXPECT_FALSE(service->serviceConfigured());
    EXPECT_TRUE(service->serviceConfigurationUnusable());
    runTask(service->runAsync());
    ProvisioningSettings::setUnavailableReason({});
    EXPECT_EQ(lines(service->diagnostics()),
              unconfiguredReport("The service configuration cannot be used: " + reason.toStdString(),
                                 "The service configuration cannot be used, so no KelvraVPN server can be looked "
                                 "for."));
    EXPECT_EQ(service->stage(), StartupStage::error);
    // The error message uses only the row's cause, while the report carries the loader's full
    // reason.
    EXPECT_EQ(service->errorMessage().value_or(QString()).toStdString(),
              ("The service configuration (provisioning.json) cannot be used: " + row.cause +
               ". Manual Configuration works without it.")
                  .toStdString());
    EXPECT_TRUE(traffic.isEmpty()) << traffic.join(u", ").toStdString();
  }
}

// Without a service configuration nothing can be refreshed, and the refresh
// says so rather than that a backend did not answer; nothing is asked. The
// run that reached no backend stays the last one after a manual save.
TEST_F(StartupServiceTest, WithoutAServiceConfigurationARefreshAsksNobodyAndSaysSo) {
  provisioning = ProvisioningSettings{};
  auto service = makeService();
  runTask(service->runAsync());
  // The unconfigured run is recorded as failed, and the manual save below does not clear that.
  EXPECT_TRUE(service->lastRunFailed());
  ASSERT_TRUE(runTask(service->applyManualConfigAsync(QStringLiteral("192.0.2.44"), 992, QStringLiteral("alice"),
                                                      QStringLiteral("pw"))));
  EXPECT_EQ(service->stage(), StartupStage::ready);
  EXPECT_TRUE(service->lastRunFailed());
  runTask(service->refreshConnectionInfoAsync());
  // The outcome says that nothing is configured, not that a backend was unreachable.
  EXPECT_EQ(service->lastRefreshOutcome(), StartupService::BackendOutcome::notConfigured);
  EXPECT_TRUE(traffic.isEmpty()) << traffic.join(u", ").toStdString();
}

// When no run of this start loaded the account (a session was up first, or
// no backend answered), the stored one stands in; nothing is asked.
TEST_F(StartupServiceTest, TheStoredAccountStandsInWhenNoRunLoadedIt) {
  ConnectionInfo stored;
  stored.address = QStringLiteral("192.0.2.44");
  stored.port = 992;
  stored.hub = QStringLiteral("VPN");
  stored.username = QStringLiteral("alice");
  struct Case {
    const char* name;
    bool payload;
    bool settings;
    bool taken;
  } cases[] = {
      {"payload and settings stored", true, true, true},
      {"settings without a payload", false, true, false},
      {"a payload without settings", true, false, false},
      {"nothing stored", false, false, false},
  };
  // Each case starts from an empty store. The account is taken only when both the payload and the
  // settings are stored, and then changed fires exactly once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.clearAll());
    if (c.payload) storePayload(QStringLiteral("alice"), QStringLiteral("pw"));
    if (c.settings) ASSERT_TRUE(store.saveConnectionInfo(stored));
    auto service = makeService();
    QSignalSpy changed(service.get(), &StartupService::changed);
    service->takeStoredAccount();
    EXPECT_EQ(service->connectionInfo().has_value(), c.taken);
    EXPECT_EQ(service->isExistingUser(), c.taken);
    EXPECT_EQ(changed.count(), c.taken ? 1 : 0);
    if (c.taken) EXPECT_EQ(service->connectionInfo()->toJsonText(), stored.toJsonText());
  }
  EXPECT_TRUE(traffic.isEmpty()) << traffic.join(u", ").toStdString();

  // The settings a run (here the manual form) gave stay.
  auto service = makeService();
  ASSERT_TRUE(runTask(service->applyManualConfigAsync(QStringLiteral("198.51.100.9"), 443, QStringLiteral("bob"),
                                                      QStringLiteral("pw"))));
  ASSERT_TRUE(store.saveConnectionInfo(stored));
  // The stored account saved afterwards does not replace the settings the run gave: the username
  // stays the manual one.
  service->takeStoredAccount();
  EXPECT_EQ(service->connectionInfo()->username, QStringLiteral("bob"));
}

TEST_F(StartupServiceTest, AFailedRunWithoutASupportAddressEndsWithoutASupportLine) {
  down(kDefaultApi);
  // With no support address the report has no support line, so it ends on the hint about
  // restricted regions.
  provisioning.supportEmail.clear();
  auto service = makeService();
  runTask(service->runAsync());
  ASSERT_EQ(service->stage(), StartupStage::error);
  const std::vector<std::string> shown = lines(service->diagnostics());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "If you are in a restricted region, try a different network.");
  for (const std::string& line : shown) EXPECT_EQ(line.find("Support:"), std::string::npos) << line;
}

TEST_F(StartupServiceTest, FailedRunLeavesAUsableClientForTheSignUp) {
  // The only probe answer is a 204, so the run fails with "HTTP 204".
  probeReplies[kDefaultApi] = FakeReply::text("", 204);
  auto service = makeService();
  runTask(service->runAsync());
  ASSERT_EQ(service->stage(), StartupStage::error);
  EXPECT_EQ(service->errorMessage(), QStringLiteral("HTTP 204"));
  // The failed run still leaves a backend client: the sign-up link is fetched, and the stage
  // returns to ready.
  EXPECT_EQ(runTask(service->fetchSignupLinkAsync()), QStringLiteral("https://signup.example.invalid/start?k=1"));
  EXPECT_EQ(service->stage(), StartupStage::ready);
}

TEST_F(StartupServiceTest, DefaultHostThatAnswersWithoutAValidProbePasses) {
  // A 200 whose body is not a valid probe answer still passes the default host: reachable, with
  // the timestamp marked invalid.
  probeReplies[kDefaultApi] = FakeReply::text("not an encrypted answer");
  auto service = makeService();
  runTask(service->runAsync());
  EXPECT_EQ(service->stage(), StartupStage::ready);
  ASSERT_TRUE(service->apiProbe().has_value());
  EXPECT_TRUE(service->apiProbe()->reachable);
  EXPECT_FALSE(service->apiProbe()->timestampValid);
}

TEST_F(StartupServiceTest, ANewRunClearsTheProbesOfTheLastOne) {
  ASSERT_TRUE(store.saveApiDomain(QStringLiteral("api-cached.example.invalid")));
  serveApi(QStringLiteral("api-cached.example.invalid"));
  ASSERT_TRUE(store.saveClusterServer(QStringLiteral("vpn.example.invalid:443")));
  serveVpn(QStringLiteral("vpn.example.invalid"));
  auto service = makeService();
  runTask(service->runAsync());
  ASSERT_TRUE(service->apiProbe().has_value());
  ASSERT_TRUE(service->clusterProbe().has_value());

  // Now nothing answers: the default host must be probed, not waved
  // through on the last run's result.
  down(QStringLiteral("api-cached.example.invalid"));
  down(kDefaultApi);
  runTask(service->runAsync());
  EXPECT_EQ(service->stage(), StartupStage::error);
  // Neither probe result from the first run is left behind.
  EXPECT_FALSE(service->apiProbe().has_value());
  EXPECT_FALSE(service->clusterProbe().has_value());
  EXPECT_TRUE(service->diagnostics().contains(QStringLiteral("No cached/default API result, probing default...")));
}

// --- cluster discovery ---

struct CachedClusterCase {
  // cached is what is stored before the run, and saved is the form written back after the probe
  // passes.
  const char* name;
  const char* cached;
  const char* probedHost;  // the Host header the VPN server sees
  const char* reachableLine;
  const char* saved;
};
// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const CachedClusterCase& c, std::ostream* os) { *os << c.name; }

class CachedClusterTest : public StartupServiceTest, public ::testing::WithParamInterface<CachedClusterCase> {};

TEST_P(CachedClusterTest, IsProbedFirst) {
  const CachedClusterCase& c = GetParam();
  // One server each on 443 and on 992 for the name, and one on 992 for the IPv6 literal, so every
  // case has a server to reach.
  serveVpn(QStringLiteral("vpn.example.invalid"));
  serveVpn(QStringLiteral("vpn.example.invalid"), 992);
  serveVpn(QStringLiteral("2001:db8::7"), 992);
  ASSERT_TRUE(store.saveClusterServer(QString::fromLatin1(c.cached)));
  auto service = makeService();
  runTask(service->runAsync());
  EXPECT_EQ(section(service->diagnostics(), QStringLiteral("--- Cluster Discovery ---")),
            (std::vector<std::string>{"--- Cluster Discovery ---", std::string("[cache] Trying cached cluster: ") + c.cached,
                                      c.reachableLine, std::string("Cluster resolved: ") + c.saved,
                                      "Sending feedback to API...", "Feedback sent"}));
  // Only one VPN request: the cached server passes, so no other method runs.
  ASSERT_EQ(vpn.requests.size(), 1);
  EXPECT_EQ(vpn.requests.front().header("Host"), QByteArray(c.probedHost));
  EXPECT_EQ(preferences.getString(CredentialStore::kClusterServerKey), QString::fromLatin1(c.saved));
  ASSERT_TRUE(service->clusterProbe().has_value());
  EXPECT_TRUE(service->clusterProbe()->reachable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CachedClusterTest,
    ::testing::Values(
        CachedClusterCase{"no_port", "vpn.example.invalid", "vpn.example.invalid",
                          "[cache] Cluster reachable: vpn.example.invalid:443", "vpn.example.invalid:443"},
        CachedClusterCase{"port_not_a_number", "vpn.example.invalid:abc", "vpn.example.invalid",
                          "[cache] Cluster reachable: vpn.example.invalid:443", "vpn.example.invalid:443"},
        CachedClusterCase{"port_992", "vpn.example.invalid:992", "vpn.example.invalid:992",
                          "[cache] Cluster reachable: vpn.example.invalid:992", "vpn.example.invalid:992"},
        CachedClusterCase{"ipv6_with_port", "[2001:db8::7]:992", "[2001:db8::7]:992",
                          "[cache] Cluster reachable: [2001:db8::7]:992", "[2001:db8::7]:992"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClusterServerTest, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  // Text after a second colon is ignored, a bare IPv6 literal is all host with port 443, and a
  // port that is not a number falls back to 443.
  for (const Case& c : {Case{"vpn.example.invalid:992", "vpn.example.invalid", 992},
                        Case{"vpn.example.invalid", "vpn.example.invalid", 443},
                        Case{"vpn.example.invalid:992:5", "vpn.example.invalid", 992},
                        Case{"192.0.2.7:1194", "192.0.2.7", 1194},
                        Case{"[2001:db8::7]:992", "2001:db8::7", 992},
                        Case{"[2001:db8::7]", "2001:db8::7", 443},
                        Case{"2001:db8::7", "2001:db8::7", 443},
                        Case{"[::1]:x", "::1", 443}}) {
    const ClusterServer server = ClusterServer::parse(QString::fromLatin1(c.text));
    EXPECT_EQ(server.host, QString::fromLatin1(c.host)) << c.text;
    EXPECT_EQ(server.port, c.port) << c.text;
  }
  // toString brackets an IPv6 host and does not double brackets already given; a name is joined to
  // its port plainly.
  EXPECT_EQ(ClusterServer({QStringLiteral("2001:db8::7"), 992}).toString(), QStringLiteral("[2001:db8::7]:992"));
  EXPECT_EQ(ClusterServer({QStringLiteral("[2001:db8::7]"), 992}).toString(), QStringLiteral("[2001:db8::7]:992"));
  EXPECT_EQ(ClusterServer({QStringLiteral("vpn.example.invalid"), 443}).toString(),
            QStringLiteral("vpn.example.invalid:443"));
}

TEST_F(StartupServiceTest, ClusterDiscoveryWalksEveryMethodInOrder) {
  ASSERT_TRUE(store.saveClusterServer(QStringLiteral("vpn-old.example.invalid:443")));
  // The cached cluster is down, so the cache step fails with no detail.
  down(QStringLiteral("vpn-old.example.invalid"));
  cnames[QStringLiteral("cluster-host.disc.example.invalid")] = {QStringLiteral("vpn-cname.example.invalid.")};
  serveVpn(QStringLiteral("vpn-cname.example.invalid"));
  // "{ }" does not match the expected status body, so the CNAME target fails the length check in
  // both 3A and 3B.
  vpnReplies[QStringLiteral("vpn-cname.example.invalid")] = FakeReply::text("{ }");
  // The first IP is padded with spaces and is trimmed before use. Its 443 is down and its 992 is
  // served, so 3D succeeds, and the second IP is never tried.
  txts[QStringLiteral("cluster-ip.disc.example.invalid")] = {QStringLiteral(" 192.0.2.77 "), QStringLiteral("192.0.2.99")};
  down(QStringLiteral("192.0.2.77"));
  serveVpn(QStringLiteral("192.0.2.77"), 992);

  auto service = makeService();
  runTask(service->runAsync());
  EXPECT_EQ(section(service->diagnostics(), QStringLiteral("--- Cluster Discovery ---")),
            (std::vector<std::string>{"--- Cluster Discovery ---",
                                      "[cache] Trying cached cluster: vpn-old.example.invalid:443",
                                      "[cache] Failed",
                                      "[3A] CNAME lookup: cluster-host.disc.example.invalid @ 192.0.2.53",
                                      "[3A] Resolved: vpn-cname.example.invalid",
                                      "[3A] Probe failed (status/content-length mismatch)",
                                      "[3B] CNAME lookup: cluster-host.disc.example.invalid @ 198.51.100.53",
                                      "[3B] Resolved: vpn-cname.example.invalid",
                                      "[3B] Probe failed (status/content-length mismatch)",
                                      "[3C] TXT lookup: cluster-ip.disc.example.invalid @ 203.0.113.53",
                                      "[3C] Resolved IP: 192.0.2.77",
                                      "[3C] Port 443 failed, trying fallback 992",
                                      "[3D] Cluster reachable: 192.0.2.77:992",
                                      "Cluster resolved: 192.0.2.77:992",
                                      "Sending feedback to API...",
                                      "Feedback sent"}));
  EXPECT_EQ(service->clusterHost(), QStringLiteral("192.0.2.77"));
  EXPECT_EQ(service->clusterPort(), 992);
  // clusterfail=0 and the cluster host without its port go to the default API together with the
  // feedback token and app version.
  EXPECT_EQ(feedbackQuery(),
            "token=testfeedbacktoken00000001&api=api.example.invalid&clusterfail=0&cluster=192.0.2.77&appver=windows1.3.3");
  // Every VPN probe sends the same fixed User-Agent and a path under /api/VPN/dt.
  for (const CapturedRequest& r : vpn.requests) {
    EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)");
    EXPECT_TRUE(r.path().startsWith("/api/VPN/dt")) << r.target.toStdString();
  }
}

TEST_F(StartupServiceTest, NoClusterFoundIsReportedAndTheRunStillEndsReady) {
  // An ERR answer to feedback logs "Feedback failed" but does not change the run's outcome.
  feedbackReply = FakeReply::text("ERR: later");
  auto service = makeService();
  runTask(service->runAsync());
  // after() is used because the cluster lines run to the end of the report.
  EXPECT_EQ(after(service->diagnostics(), QStringLiteral("--- Cluster Discovery ---")),
            (std::vector<std::string>{"--- Cluster Discovery ---",
                                      "[3A] CNAME lookup: cluster-host.disc.example.invalid @ 192.0.2.53",
                                      "[3A] CNAME lookup failed",
                                      "[3B] CNAME lookup: cluster-host.disc.example.invalid @ 198.51.100.53",
                                      "[3B] CNAME lookup failed",
                                      "[3C] TXT lookup: cluster-ip.disc.example.invalid @ 203.0.113.53",
                                      "[3C] TXT record empty",
                                      "All cluster discovery methods failed",
                                      "WARNING: No cluster server discovered",
                                      "Sending feedback to API...",
                                      "Feedback failed"}));
  // The report says that no cluster was found.
  EXPECT_EQ(feedbackQuery(), "token=testfeedbacktoken00000001&api=api.example.invalid&clusterfail=1&appver=windows1.3.3");
  EXPECT_FALSE(service->clusterHost().has_value());
  // With no cluster found, the port still reports the default 443 while the host is empty.
  EXPECT_EQ(service->clusterPort(), 443);
  EXPECT_EQ(service->stage(), StartupStage::ready);
  // Nothing is saved for the cluster, but the start-up time is saved, because the run itself
  // succeeded.
  EXPECT_FALSE(preferences.contains(CredentialStore::kClusterServerKey));
  EXPECT_TRUE(preferences.contains(CredentialStore::kLastStartupKey));
}

// --- start-up scenarios ---

TEST_F(StartupServiceTest, NewUserEndsReadyWithoutAskingForAnAccount) {
  // No payload is stored, so the run never asks getinfo and ends with the feedback line.
  auto service = makeService();
  runTask(service->runAsync());
  EXPECT_EQ(service->stage(), StartupStage::ready);
  EXPECT_FALSE(service->isExistingUser());
  EXPECT_FALSE(service->connectionInfo().has_value());
  // A new user skips the account stage: four stage changes.
  EXPECT_EQ(stages, (QList<StartupStage>{StartupStage::resolvingDns, StartupStage::probingApi,
                                          StartupStage::discoveringCluster, StartupStage::ready}));
  for (const QString& request : traffic) EXPECT_FALSE(request.endsWith(u"getinfo.php"));
  // The start-up time is the fixed test clock, written as ISO text with milliseconds in UTC.
  EXPECT_EQ(preferences.getString(CredentialStore::kLastStartupKey), QStringLiteral("2026-12-16T13:00:00.000Z"));
  EXPECT_EQ(service->diagnostics().last(), QStringLiteral("Feedback sent"));
}

TEST_F(StartupServiceTest, ExistingUserWithValidSettingsIsNotAskedAgain) {
  // A payload plus settings whose expiry lies after the test clock means the stored account is
  // used without asking the backend.
  storePayload(QStringLiteral("alice"), QStringLiteral("pw"));
  ConnectionInfo stored;
  stored.address = QStringLiteral("192.0.2.5");
  stored.username = QStringLiteral("alice");
  stored.password = QStringLiteral("pw");
  stored.expiry = QStringLiteral("2027-01-31");
  ASSERT_TRUE(store.saveConnectionInfo(stored));
  cnames[QStringLiteral("cluster-host.disc.example.invalid")] = {QStringLiteral("vpn.example.invalid")};
  serveVpn(QStringLiteral("vpn.example.invalid"));
  // The lookup returns IPv6 first and IPv4 second; the diagnostics and the settings show that the
  // IPv4 address is chosen.
  hostAddresses[QStringLiteral("vpn.example.invalid")] = {QHostAddress(QStringLiteral("2001:db8::5")),
                                                           QHostAddress(QStringLiteral("192.0.2.10"))};
  auto service = makeService();
  std::vector<std::pair<ConnectionInfo, std::optional<ConnectionInfo>>> delivered;
  // The callback receives the new settings and the stored ones they replace.
  service->setOnConnectionInfo([&](const ConnectionInfo& info, const std::optional<ConnectionInfo>& previous) {
    delivered.emplace_back(info, previous);
  });
  runTask(service->runAsync());

  EXPECT_EQ(after(service->diagnostics(), QStringLiteral("Loading account info...")),
            (std::vector<std::string>{"Loading account info...", "[DNS] Resolving vpn.example.invalid...",
                                      "[DNS] Resolved vpn.example.invalid -> 192.0.2.10",
                                      "Account loaded: alice (expires: 2027-01-31)"}));
  for (const QString& request : traffic) EXPECT_FALSE(request.endsWith(u"getinfo.php"));
  ASSERT_TRUE(service->connectionInfo().has_value());
  // The cluster's address and port, resolved, with the cluster's name kept.
  EXPECT_EQ(service->connectionInfo()->address, QStringLiteral("192.0.2.10"));
  EXPECT_EQ(service->connectionInfo()->hostname, QStringLiteral("vpn.example.invalid"));
  EXPECT_EQ(service->connectionInfo()->port, 443);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, *service->connectionInfo());
  EXPECT_EQ(delivered[0].second, stored);
  // The resolved settings are also written back to the store.
  EXPECT_EQ(store.loadConnectionInfo(), service->connectionInfo());
  // The first two stages are the API steps and are left out of this comparison.
  EXPECT_EQ(stages.mid(2), (QList<StartupStage>{StartupStage::discoveringCluster, StartupStage::loadingAccount,
                                                StartupStage::ready}));
}

TEST_F(StartupServiceTest, ExpiredSettingsAreReplacedByTheBackendsAnswer) {
  storePayload(QStringLiteral("bob"), QStringLiteral("from-payload"));
  ConnectionInfo stored;
  stored.address = QStringLiteral("192.0.2.5");
  stored.username = QStringLiteral("bob");
  // A compact expiry date before the test clock counts as expired, so the backend is asked.
  stored.expiry = QStringLiteral("20240101");
  ASSERT_TRUE(store.saveConnectionInfo(stored));
  // The port comes as text and the MTU as a number; the empty password in the answer leaves the
  // payload's password in use.
  infoReply = accountReply(QStringLiteral(
      R"({"account":{"username":"bob","password":"","expiry":"2027-06-01T00:00:00Z"},)"
      R"("connection":{"server":"192.0.2.6","port":"992","hub":"HUB","mtu":1300}})"));
  auto service = makeService();
  runTask(service->runAsync());
  ASSERT_TRUE(service->connectionInfo().has_value());
  const ConnectionInfo& info = *service->connectionInfo();
  EXPECT_EQ(info.address, QStringLiteral("192.0.2.6"));
  EXPECT_EQ(info.port, 992);
  EXPECT_EQ(info.hub, QStringLiteral("HUB"));
  EXPECT_EQ(info.mtu, 1300);
  EXPECT_EQ(info.password, QStringLiteral("from-payload"));
  EXPECT_EQ(service->diagnostics().last(), QStringLiteral("Account loaded: bob (expires: 2027-06-01T00:00:00Z)"));
  const auto infoRequest = std::find_if(api.requests.begin(), api.requests.end(),
                                        [](const CapturedRequest& r) { return r.path().endsWith("getinfo.php"); });
  ASSERT_NE(infoRequest, api.requests.end());
  // The getinfo request posts the credentials in a "creds" form field.
  EXPECT_TRUE(infoRequest->body.startsWith("creds=")) << infoRequest->body.toStdString();
}

TEST_F(StartupServiceTest, ExpiredSettingsAreKeptWhenTheBackendFails) {
  storePayload(QStringLiteral("bob"), QStringLiteral("pw"));
  ConnectionInfo stored;
  stored.address = QStringLiteral("192.0.2.5");
  stored.username = QStringLiteral("bob");
  // One second before the test clock, so these settings are expired too.
  stored.expiry = QStringLiteral("2026-12-16 12:59:59Z");
  ASSERT_TRUE(store.saveConnectionInfo(stored));
  // When the backend fails, the expired settings are kept and the run still ends ready.
  infoReply = FakeReply::text("gone", 500);
  auto service = makeService();
  runTask(service->runAsync());
  ASSERT_TRUE(service->connectionInfo().has_value());
  EXPECT_EQ(service->connectionInfo()->address, QStringLiteral("192.0.2.5"));
  EXPECT_EQ(service->stage(), StartupStage::ready);
  EXPECT_EQ(service->diagnostics().last(), QStringLiteral("Account loaded: bob (expires: 2026-12-16 12:59:59Z)"));
}

TEST_F(StartupServiceTest, AccountThatCannotBeLoadedStillEndsReady) {
  // A payload with no stored settings, and the default getinfo reply refuses.
  storePayload(QStringLiteral("carol"), QStringLiteral("pw"));
  auto service = makeService();
  runTask(service->runAsync());
  EXPECT_EQ(service->stage(), StartupStage::ready);
  EXPECT_TRUE(service->isExistingUser());
  EXPECT_FALSE(service->connectionInfo().has_value());
  // An account that cannot be loaded is logged but does not fail the run.
  EXPECT_EQ(service->diagnostics().last(), QStringLiteral("Failed to load account info"));
}

// --- errors of the stores and of conversions end the run ---

struct RunErrorCase {
  const char* name;
  // arrange runs on the fixture before makeService, so it can break the stores or set replies that
  // the run will meet.
  std::function<void(StartupServiceTest&)> arrange;
  const char* lastLine;
};
void PrintTo(const RunErrorCase& c, std::ostream* os) { *os << c.name; }

struct RunErrorCases {
  static std::vector<RunErrorCase> all() {
    return {
        {"secure_store_unreadable",
         [](StartupServiceTest& t) { t.secure.failReads = QStringLiteral("store unreadable"); },
         "Startup error: Exception: store unreadable"},
        {"account_answer_of_the_wrong_kind",
         [](StartupServiceTest& t) {
           t.storePayload(QStringLiteral("dave"), QStringLiteral("pw"));
           // A hub that is a number instead of text is a format error of the account answer.
           t.infoReply = StartupServiceTest::accountReply(QStringLiteral(R"({"account":{},"connection":{"hub":7}})"));
         },
         "Startup error: FormatException: account information: \"hub\" is not a text"},
        {"connection_settings_not_saved",
         [](StartupServiceTest& t) {
           t.storePayload(QStringLiteral("dave"), QStringLiteral("pw"));
           t.infoReply = StartupServiceTest::accountReply(QStringLiteral(R"({"account":{"username":"dave"},"connection":{}})"));
           // The account loads, but saving its settings fails on the write.
           t.secure.failWrites = QStringLiteral("disk full");
         },
         "Startup error: Exception: disk full"},
    };
  }
};

class StoreErrorRunTest : public StartupServiceTest, public ::testing::WithParamInterface<RunErrorCase> {};

TEST_P(StoreErrorRunTest, EndsInTheErrorStage) {
  GetParam().arrange(*this);
  auto service = makeService();
  QSignalSpy finished(service.get(), &StartupService::runFinished);
  runTask(service->runAsync());
  EXPECT_EQ(service->stage(), StartupStage::error);
  // The error message is the last diagnostics line without its "Startup error: " prefix.
  EXPECT_EQ(service->diagnostics().last().toStdString(), GetParam().lastLine);
  EXPECT_EQ(service->errorMessage().value_or(QString()).toStdString(),
            std::string(GetParam().lastLine).substr(std::string("Startup error: ").size()));
  EXPECT_EQ(stages.last(), StartupStage::error);
  EXPECT_EQ(finished.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreErrorRunTest, ::testing::ValuesIn(RunErrorCases::all()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupServiceTest, UnwritablePreferencesEndTheRunInError) {
  // A preference store with an empty path cannot be written.
  PreferenceStore unwritable{QString()};
  CredentialStore broken(unwritable, secure);
  StartupService::Dependencies deps;
  // This service is built without the fixture's clock or host lookup, so the Dependencies defaults
  // apply.
  deps.store = &broken;
  deps.settings = std::make_shared<const ProvisioningSettings>(test::testSettings());
  deps.apiOptions = test::testApiOptions();
  StartupService service(std::move(deps));
  runTask(service.runAsync());
  EXPECT_EQ(service.stage(), StartupStage::error);
  EXPECT_TRUE(service.diagnostics().last().startsWith(u"Startup error: Exception: ")) << service.diagnostics().last().toStdString();
  // The run stops before cluster discovery begins.
  EXPECT_EQ(section(service.diagnostics(), QStringLiteral("--- Cluster Discovery ---")).size(), 0u);
}

// --- sign-up and credential codes ---

TEST_F(StartupServiceTest, SignupPayloadIsValidatedAndStored) {
  auto service = makeService();
  // The run comes first, so a backend client exists for the validation.
  runTask(service->runAsync());
  storePayload(QStringLiteral("erin"), QStringLiteral("secret"));
  // storePayload saved the payload, and it is cleared again so that the service's own save is what
  // the check below reads.
  ASSERT_TRUE(store.saveEncryptedCredentials(QString()));
  infoReply = accountReply(QStringLiteral(R"({"account":{"username":"erin"},"connection":{"address":"192.0.2.8"}})"));
  const int changes = stages.size();
  EXPECT_TRUE(runTask(service->saveCredentialsFromQrAsync(QString::fromLatin1(payload))));
  EXPECT_TRUE(service->isExistingUser());
  ASSERT_TRUE(service->connectionInfo().has_value());
  // The password comes from the payload, since the account answer has none.
  EXPECT_EQ(service->connectionInfo()->password, QStringLiteral("secret"));
  EXPECT_EQ(store.loadEncryptedCredentials().value(), QString::fromLatin1(payload));
  EXPECT_EQ(store.loadConnectionInfo(), service->connectionInfo());
  // Saving from a QR code emits no stage change.
  EXPECT_EQ(stages.size(), changes);
  EXPECT_EQ(console.last(), QStringLiteral("saveCredentialsFromSignup: API validation OK"));
}

TEST_F(StartupServiceTest, SignupFailures) {
  auto service = makeService();
  // Before any run there is no backend client, so sign-up fails at once.
  EXPECT_FALSE(runTask(service->saveCredentialsFromSignupAsync(QStringLiteral("x"))));
  EXPECT_EQ(console.last(), QStringLiteral("saveCredentialsFromSignup: _apiClient is null"));

  runTask(service->runAsync());
  EXPECT_FALSE(runTask(service->saveCredentialsFromSignupAsync(QStringLiteral("x"))));
  // After a run, the default getinfo refusal fails the validation.
  EXPECT_EQ(console.last(), QStringLiteral("saveCredentialsFromSignup: getInfo failed: Exception: getInfo: ERR: no account"));

  // A payload whose credentials could not be kept is not a sign-in.
  infoReply = accountReply(QStringLiteral(R"({"account":{"username":"erin"},"connection":{"address":"192.0.2.8"}})"));
  secure.failWrites = QStringLiteral("disk full");
  // The account answers, but the credentials cannot be written, so the user is not signed in and
  // no settings are kept.
  EXPECT_FALSE(runTask(service->saveCredentialsFromSignupAsync(QStringLiteral("x"))));
  EXPECT_EQ(console.last(), QStringLiteral("saveCredentialsFromSignup: storage error: disk full"));
  EXPECT_FALSE(service->isExistingUser());
  EXPECT_FALSE(service->connectionInfo().has_value());
}

TEST_F(StartupServiceTest, SignupLinkRequests) {
  auto service = makeService();
  // Before any run there is no backend client.
  EXPECT_EQ(runTask(service->fetchSignupLinkAsync()), std::nullopt);
  EXPECT_EQ(service->stage(), StartupStage::error);
  EXPECT_EQ(service->errorMessage(), QStringLiteral("Unexpected error. Please try again."));
  // Only the prefix is pinned, since the rest of the console line carries the error's wording.
  EXPECT_EQ(console.last().left(17), QStringLiteral("fetchSignupLink: "));

  runTask(service->runAsync());
  stages.clear();
  EXPECT_EQ(runTask(service->fetchSignupLinkAsync()), QStringLiteral("https://signup.example.invalid/start?k=1"));
  // A successful link request passes through two stages and leaves the service ready.
  EXPECT_EQ(stages, (QList<StartupStage>{StartupStage::requestingSignupLink, StartupStage::ready}));
  // An empty link opens nothing: it is no link.
  startLinkReply = FakeReply::text(" \n");
  EXPECT_EQ(runTask(service->fetchSignupLinkAsync()), std::nullopt);
  EXPECT_EQ(service->stage(), StartupStage::ready);
}

// --- manual configuration ---

TEST_F(StartupServiceTest, ManualConfigurationIsStoredAndUsedByTheNextRun) {
  auto service = makeService();
  // No run is needed beforehand; the form does not ask the backend.
  EXPECT_TRUE(runTask(service->applyManualConfigAsync(QStringLiteral("192.0.2.44"), 992, QStringLiteral("alice"),
                                                      QStringLiteral("pw"))));
  EXPECT_EQ(lines(service->diagnostics()),
            (std::vector<std::string>{"--- Manual Configuration ---", "Address: 192.0.2.44:992", "Username: alice",
                                      "Manual configuration saved successfully"}));
  EXPECT_EQ(service->stage(), StartupStage::ready);
  EXPECT_TRUE(service->isExistingUser());
  const std::optional<QString> sealed = store.loadEncryptedCredentials().value();
  ASSERT_TRUE(sealed.has_value());
  const ProvisioningSettings s = test::testSettings();
  // The stored payload decrypts with the settings' phrases to JSON holding the username and
  // password.
  EXPECT_EQ(CipherService(s.cipherKeyPhrase, s.cipherIvPhrase).decryptText(*sealed).valueOrNull(),
            QStringLiteral(R"({"username":"alice","password":"pw"})"));
  const std::optional<ConnectionInfo> info = store.loadConnectionInfo();
  ASSERT_TRUE(info.has_value());
  // The saved settings hold every default, with hub "VPN" and MTU 1400, next to the given address,
  // port and credentials.
  EXPECT_EQ(info->toJsonText(),
            QStringLiteral(R"({"address":"192.0.2.44","port":992,"hub":"VPN","username":"alice","password":"pw",)"
                           R"("skip_tls_verify":false,"use_encrypt":true,"use_compress":false,"mtu":1400,)"
                           R"("connectionMode":"full","routing":{},"nat_traversal":false,"udp_accel":false,"qos":false,)"
                           R"("timeout_seconds":30,"r_default_route":true,"r_accept_pushed_routes":true})"));
  EXPECT_EQ(preferences.getString(CredentialStore::kApiDomainKey), kDefaultApi);
  // The cluster key holds the address and port, so the next run's cache step probes that server.
  EXPECT_EQ(preferences.getString(CredentialStore::kClusterServerKey), QStringLiteral("192.0.2.44:992"));

  // The next run probes that server first and uses the settings without
  // asking the backend: they never expire.
  serveVpn(QStringLiteral("192.0.2.44"), 992);
  runTask(service->runAsync());
  EXPECT_EQ(service->stage(), StartupStage::ready);
  EXPECT_TRUE(service->diagnostics().contains(QStringLiteral("[cache] Cluster reachable: 192.0.2.44:992")));
  // Manual settings have no expiry ("N/A"), so the next run never asks getinfo.
  EXPECT_EQ(service->diagnostics().last(), QStringLiteral("Account loaded: alice (expires: N/A)"));
  for (const QString& request : traffic) EXPECT_FALSE(request.endsWith(u"getinfo.php"));
  EXPECT_EQ(service->connectionInfo()->address, QStringLiteral("192.0.2.44"));
  EXPECT_EQ(service->connectionInfo()->port, 992);
}

TEST_F(StartupServiceTest, ManualConfigurationOfANameOrAnIpv6Server) {
  auto service = makeService();
  // The name resolves to one IPv6 address.
  hostAddresses[QStringLiteral("vpn.example.invalid")] = {QHostAddress(QStringLiteral("2001:db8::9"))};
  EXPECT_TRUE(runTask(service->applyManualConfigAsync(QStringLiteral("vpn.example.invalid"), 443,
                                                      QStringLiteral("u"), QStringLiteral("p"))));
  EXPECT_EQ(store.loadConnectionInfo()->address, QStringLiteral("2001:db8::9"));
  // The resolved address is stored, and the name is kept as the hostname.
  EXPECT_EQ(store.loadConnectionInfo()->hostname, QStringLiteral("vpn.example.invalid"));

  EXPECT_TRUE(runTask(service->applyManualConfigAsync(QStringLiteral("2001:db8::44"), 992, QStringLiteral("u"),
                                                      QStringLiteral("p"))));
  // An IPv6 literal is not looked up: the only lookup is the name, and the cluster key brackets
  // the literal.
  EXPECT_EQ(preferences.getString(CredentialStore::kClusterServerKey), QStringLiteral("[2001:db8::44]:992"));
  EXPECT_EQ(lookups, QStringList{QStringLiteral("vpn.example.invalid")});
}

TEST_F(StartupServiceTest, ManualConfigurationFailures) {
  auto service = makeService();
  // 70000 is above 65535, so the port fails with a RangeError before anything is saved.
  EXPECT_FALSE(runTask(service->applyManualConfigAsync(QStringLiteral("192.0.2.44"), 70000, QStringLiteral("u"),
                                                       QStringLiteral("p"))));
  EXPECT_EQ(service->stage(), StartupStage::error);
  EXPECT_EQ(service->errorMessage(),
            QStringLiteral("Failed to save configuration: RangeError: port 70000 is not between 1 and 65535"));

  secure.failWrites = QStringLiteral("disk full");
  EXPECT_FALSE(runTask(service->applyManualConfigAsync(QStringLiteral("192.0.2.44"), 443, QStringLiteral("u"),
                                                       QStringLiteral("p"))));
  EXPECT_EQ(service->diagnostics().last(), QStringLiteral("Manual config failed: Exception: disk full"));
  EXPECT_EQ(service->errorMessage(), QStringLiteral("Failed to save configuration: Exception: disk full"));
  // A failed save leaves no signed-in user.
  EXPECT_FALSE(service->isExistingUser());
}

// --- addresses ---

TEST(StartupAddressTest, IpLiteralOnlyWhenItParses) {
  struct Case {
    const char* text;
    bool ip;
  };
  // An address needs exactly four dotted parts, each at most 255; IPv6 literals pass, while a
  // leading space, a port or an empty text does not.
  for (const Case& c : {Case{"192.0.2.1", true}, Case{"0.0.0.0", true}, Case{"255.255.255.255", true},
                        Case{"999.1.1.1", false}, Case{"1.2.3", false}, Case{"1.2.3.4.5", false},
                        Case{"vpn.example.invalid:443", false}, Case{"::1", true}, Case{"2001:db8::1", true},
                        Case{"host:with:colons", false}, Case{"", false}, Case{" 192.0.2.1", false}}) {
    EXPECT_EQ(StartupService::isIpAddress(QString::fromLatin1(c.text)), c.ip) << c.text;
  }
}

TEST_F(StartupServiceTest, ServerAddressThatIsNotALiteralIsResolved) {
  auto service = makeService();
  EXPECT_TRUE(runTask(service->applyManualConfigAsync(QStringLiteral("999.1.1.1"), 443, QStringLiteral("u"),
                                                      QStringLiteral("p"))));
  EXPECT_EQ(after(service->diagnostics(), QStringLiteral("[DNS] Resolving 999.1.1.1...")),
            (std::vector<std::string>{"[DNS] Resolving 999.1.1.1...",
                                      "[DNS] Failed to resolve 999.1.1.1: Exception: Host not found",
                                      "Manual configuration saved successfully"}));
  // When the lookup fails, the address is stored as typed and the save still succeeds.
  EXPECT_EQ(store.loadConnectionInfo()->address, QStringLiteral("999.1.1.1"));
}

TEST(StartupExpiryTest, ReadsTheBackendsDates) {
  const QDateTime now(QDate(2026, 12, 16), QTime(13, 0, 0), Qt::UTC);
  struct Case {
    const char* expiry;
    bool valid;
  };
  // Expiry must lie strictly after now: an instant equal to now is invalid and one a second later
  // is valid. "+01:30" brings its time exactly onto now, while "+0130" with a time a minute later
  // lands a minute past it. A lowercase z and an extended year both parse. Text that is not a
  // date, an impossible month and an empty text all count as valid.
  for (const Case& c : {Case{"20240101", false}, Case{"20270101", true}, Case{"2026-12-16T13:00:00Z", false},
                        Case{"2026-12-16T13:00:01Z", true}, Case{"2026-12-16 14:30:00+01:30", false},
                        Case{"2026-12-16 14:31+0130", true}, Case{"2026-12-16T12:59:59.999z", false},
                        Case{"+002027-01-01", true}, Case{"not a date", true}, Case{"2026-13-01", true},
                        Case{"", true}}) {
    EXPECT_EQ(StartupService::isExpiryValid(QString::fromLatin1(c.expiry), now), c.valid) << c.expiry;
  }
  // A missing expiry also counts as valid.
  EXPECT_TRUE(StartupService::isExpiryValid(std::nullopt, now));
}

// --- refresh, links, reset ---

TEST_F(StartupServiceTest, RefreshAndPageLinks) {
  auto service = makeService();
  // Before any run there is no backend client, so there is no link.
  EXPECT_EQ(runTask(service->getAdminLinkAsync()), std::nullopt);
  storePayload(QStringLiteral("fay"), QStringLiteral("pw"));
  runTask(service->runAsync());
  ASSERT_EQ(service->stage(), StartupStage::ready);

  int deliveries = 0;
  service->setOnConnectionInfo([&](const ConnectionInfo&, const std::optional<ConnectionInfo>&) { ++deliveries; });
  const int changes = stages.size();
  // The default getinfo refusal makes this refresh deliver nothing and change no stage.
  runTask(service->refreshConnectionInfoAsync());
  EXPECT_EQ(deliveries, 0);
  EXPECT_EQ(stages.size(), changes);

  infoReply = accountReply(QStringLiteral(R"({"account":{"username":"fay"},"connection":{"address":"192.0.2.12"}})"));
  // A successful refresh delivers once and emits changed once, and it keeps the payload's
  // password.
  runTask(service->refreshConnectionInfoAsync());
  EXPECT_EQ(deliveries, 1);
  EXPECT_EQ(stages.size(), changes + 1);
  EXPECT_EQ(service->connectionInfo()->address, QStringLiteral("192.0.2.12"));
  EXPECT_EQ(service->connectionInfo()->password, QStringLiteral("pw"));

  // Both links go out with the stored payload; each answer is a link.
  EXPECT_EQ(runTask(service->getAdminLinkAsync()), std::nullopt);  // the fake answers 404
  // reset returns to the first stage, clears the account and the diagnostics, and sets the API
  // domain back to the default.
  service->reset();
  EXPECT_EQ(service->stage(), StartupStage::initializing);
  EXPECT_FALSE(service->connectionInfo().has_value());
  EXPECT_FALSE(service->isExistingUser());
  EXPECT_TRUE(service->diagnostics().isEmpty());
  EXPECT_EQ(service->apiDomain(), kDefaultApi);
}

// --- QML ---

TEST_F(StartupServiceTest, QmlSeesPropertiesAndGetsAnswers) {
  auto service = makeService();
  QJSEngine engine;
  // The unique_ptr owns the service, so the JS engine must not delete it.
  QJSEngine::setObjectOwnership(service.get(), QJSEngine::CppOwnership);
  engine.globalObject().setProperty(QStringLiteral("startup"), engine.newQObject(service.get()));
  // run takes a JS callback, and spinUntil pumps events until the callback has set done.
  engine.evaluate(QStringLiteral("var done = false; startup.run(function() { done = true; });"));
  ASSERT_TRUE(test::spinUntil([&] { return engine.globalObject().property(QStringLiteral("done")).toBool(); }));
  EXPECT_EQ(engine.evaluate(QStringLiteral("startup.apiDomain")).toString(), kDefaultApi);
  EXPECT_EQ(engine.evaluate(QStringLiteral("startup.hasConnectionInfo")).toBool(), false);
  EXPECT_EQ(engine.evaluate(QStringLiteral("startup.diagnostics[0]")).toString(),
            QStringLiteral("=== Startup Diagnostics ==="));
  EXPECT_EQ(service->property("stage").value<StartupStage>(), StartupStage::ready);
  // With no settings, connectionInfo is null in JS, not an empty object.
  EXPECT_TRUE(engine.evaluate(QStringLiteral("startup.connectionInfo === null")).toBool());

  // A refresh hands the new settings to the function QML installed.
  engine.evaluate(QStringLiteral("var got = []; startup.setOnConnectionInfo(function(info, previous) {"
                                 " got.push(info.address, previous === null); });"));
  storePayload(QStringLiteral("hal"), QStringLiteral("pw"));
  infoReply = accountReply(QStringLiteral(R"({"account":{"username":"hal"},"connection":{"address":"192.0.2.13"}})"));
  runTask(service->refreshConnectionInfoAsync());
  EXPECT_EQ(engine.evaluate(QStringLiteral("got.join(',')")).toString(), QStringLiteral("192.0.2.13,true"));

  // applyManualConfig reports its result as a bool to the JS callback.
  engine.evaluate(QStringLiteral("var saved; startup.applyManualConfig('192.0.2.44', 992, 'alice', 'pw', "
                                 "function(ok) { saved = ok; });"));
  ASSERT_TRUE(test::spinUntil([&] { return !engine.globalObject().property(QStringLiteral("saved")).isUndefined(); }));
  EXPECT_TRUE(engine.globalObject().property(QStringLiteral("saved")).toBool());
  EXPECT_EQ(engine.evaluate(QStringLiteral("startup.connectionInfo.username")).toString(), QStringLiteral("alice"));
  EXPECT_EQ(engine.evaluate(QStringLiteral("startup.connectionInfo.port")).toInt(), 992);
  EXPECT_TRUE(engine.evaluate(QStringLiteral("startup.isExistingUser")).toBool());

  engine.evaluate(QStringLiteral("var link; startup.fetchSignupLink(function(l) { link = l; });"));
  ASSERT_TRUE(test::spinUntil([&] { return !engine.globalObject().property(QStringLiteral("link")).isUndefined(); }));
  EXPECT_EQ(engine.globalObject().property(QStringLiteral("link")).toString(),
            QStringLiteral("https://signup.example.invalid/start?k=1"));
}

// --- the screens' account seam over the service ---

TEST_F(StartupServiceTest, FailedAnswersTellRefusalFromNoAnswer) {
  struct Case {
    const char* message;
    StartupService::BackendOutcome outcome;
  };
  // Answers the backend gave (an ERR line, an HTTP status, an empty body) count as rejected;
  // failures where no answer came count as unreachable.
  const Case cases[] = {
      {"getInfo: ERR: no account", StartupService::BackendOutcome::rejected},
      {"getInfo: HTTP 403", StartupService::BackendOutcome::rejected},
      {"getInfo: empty response", StartupService::BackendOutcome::rejected},
      {"getInfo exception: Connection refused", StartupService::BackendOutcome::unreachable},
      {"getInfo exception: invalid API host name", StartupService::BackendOutcome::unreachable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartupService::outcomeOfFailedAnswer(Exception(QLatin1String(c.message))), c.outcome) << c.message;
  }
}

}  // namespace
}  // namespace app

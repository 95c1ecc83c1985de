// The start-up service against loopback stand-ins: one for the DoH
// resolver, one for every API host and one for every VPN server, shared by
// the service's own tests and those of the account seam over it.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUrlQuery>

#include <memory>
#include <string>

#include "core/console.h"
#include "platform/secure_store.h"
#include "platform/test_https_server.h"
#include "services/credential_store.h"
#include "services/dns_resolver.h"
#include "services/startup_service.h"
#include "services/test_backend.h"

namespace app {

inline const QString kDefaultApi = QStringLiteral("api.example.invalid");

// One stand-in for the DoH resolver, one for every API host and one for
// every VPN server; each host the tests name is mapped onto one of them or
// onto a closed loopback port, so nothing leaves the machine.
class StartupServiceTest : public ::testing::Test {
 public:
  // The handlers read the fixture's tables and replies each time a request arrives, so a test may
  // change them after SetUp and before it runs the service. The resolver options are reset before
  // any server starts, and the earlier console sink is kept so that TearDown can put it back.
  void SetUp() override {
    test::installTestSettings();
    DnsResolver::useOptions(DnsResolver::defaultOptions());
    doh.serve(QStringLiteral("doh.example.invalid"));
    doh.handler = [this](const test::CapturedRequest& r) { return dohAnswer(r); };
    api.handler = [this](const test::CapturedRequest& r) { return apiAnswer(r); };
    vpn.handler = [this](const test::CapturedRequest& r) { return vpnAnswer(r); };
    serveApi(kDefaultApi);
    previousConsole = setConsoleSink([this](const QString& line) { console.append(line); });
  }
  void TearDown() override {
    // Put the earlier sink back first; otherwise a later test's console lines would still go to
    // this fixture's list after the fixture is destroyed.
    setConsoleSink(previousConsole);
    // The resolver's kept connections close while the application lives.
    DnsResolver::useOptions(DnsResolver::defaultOptions());
  }

  void serveApi(const QString& host) { api.serve(host); }
  void serveVpn(const QString& host, quint16 port = 443) { vpn.serve(host, port); }
  // A host mapped to a closed loopback port makes connections fail at once rather than time out.
  void down(const QString& host, quint16 port = 443) { test::TestNetwork::mapToClosedPort(host, port); }

  // Reads "name" and "type" from the query and logs "DoH <type> <name>". It then answers with one
  // record per configured string: TTL 60, type 5 for CNAME and 16 otherwise (the DNS codes for
  // CNAME and TXT), and data JSON-encoded so the quotes inside TXT strings survive. Two TXT
  // strings give two records joined by a comma.
  test::FakeReply dohAnswer(const test::CapturedRequest& r) {
    const QUrlQuery query(QString::fromLatin1(r.query()));
    const QString name = query.queryItemValue(QStringLiteral("name"));
    const QString type = query.queryItemValue(QStringLiteral("type"));
    traffic.append(QStringLiteral("DoH %1 %2").arg(type, name));
    // Any type other than CNAME is looked up in the TXT table.
    const QStringList data = (type == u"CNAME" ? cnames : txts).value(name);
    QString answer = QStringLiteral("{\"Status\":0,\"Answer\":[");
    for (qsizetype i = 0; i < data.size(); ++i) {
      if (i > 0) answer += u',';
      answer += QStringLiteral("{\"name\":\"%1.\",\"type\":%2,\"TTL\":60,\"data\":%3}")
                    .arg(name)
                    .arg(type == u"CNAME" ? 5 : 16)
                    .arg(json::encode(json::Value(data[i])));
    }
    answer += QStringLiteral("]}");
    // With no strings, the built "[]" answer is replaced by status 3 (name does not exist), so the
    // service sees a failed lookup rather than an empty list.
    if (data.isEmpty()) answer = QStringLiteral("{\"Status\":3}");
    test::FakeReply reply = test::FakeReply::text(answer.toUtf8());
    reply.contentType = "application/dns-json";
    return reply;
  }

  // The host comes from the Host header and the file from the last path segment, so any path
  // ending in "test.php" is a probe. A probe gets the host's entry in probeReplies if there is
  // one, else a fresh probe answer for the fixed test clock. The other files share one reply for
  // every host, and unknown files get 404.
  test::FakeReply apiAnswer(const test::CapturedRequest& r) {
    const QString host = QString::fromLatin1(r.header("Host"));
    const QString file = QString::fromLatin1(r.path()).section(u'/', -1);
    traffic.append(QStringLiteral("API %1 %2").arg(host, file));
    if (file == u"test.php") {
      return probeReplies.contains(host) ? probeReplies.value(host) : test::FakeReply::text(test::probeAnswer(test::testNow()));
    }
    if (file == u"feedback.php") return feedbackReply;
    if (file == u"getinfo.php") return infoReply;
    if (file == u"getstartlink.php") return startLinkReply;
    return test::FakeReply::text("ERR: unknown", 404);
  }

  // A VPN server answers the probe with 200 and the service's 15-byte body
  // unless told otherwise for its host and port.
  test::FakeReply vpnAnswer(const test::CapturedRequest& r) {
    const QString host = QString::fromLatin1(r.header("Host"));
    traffic.append(QStringLiteral("VPN %1").arg(host));
    if (vpnReplies.contains(host)) return vpnReplies.value(host);
    return test::FakeReply::text("{\"status\":\"ok\"}");
  }

  // Wraps plain account JSON the way the service expects a getinfo answer to be encrypted.
  static test::FakeReply accountReply(const QString& plainJson) { return test::FakeReply::text(test::encrypted(plainJson)); }

  // Copies provisioning at this call, so a test must change it before this. lookupHost records
  // every name it is asked and fails with "Host not found" unless hostAddresses holds that name.
  // The changed connection appends the stage on every emission, including repeats. The lambdas
  // capture this, so the service must not outlive the fixture.
  std::unique_ptr<StartupService> makeService() {
    StartupService::Dependencies deps;
    deps.store = &store;
    deps.settings = std::make_shared<const ProvisioningSettings>(provisioning);
    deps.apiOptions = test::testApiOptions();
    deps.now = [] { return test::testNow(); };
    deps.lookupHost = [this](QString name) -> Task<HostAddresses> {
      lookups.append(name);
      if (!hostAddresses.contains(name)) co_return Failure{Exception(QStringLiteral("Host not found"))};
      co_return Success<QList<QHostAddress>>{hostAddresses.value(name)};
    };
    auto service = std::make_unique<StartupService>(std::move(deps));
    QObject::connect(service.get(), &StartupService::changed, [this, s = service.get()] { stages.append(s->stage()); });
    return service;
  }

  // Keeps the ciphertext in payload for tests that hand it to the service. The ASSERT returns only
  // from this helper.
  void storePayload(const QString& user, const QString& password) {
    payload = test::encrypted(QStringLiteral("{\"username\":\"%1\",\"password\":\"%2\"}").arg(user, password));
    ASSERT_TRUE(store.saveEncryptedCredentials(QString::fromLatin1(payload)));
  }

  // Returns the query of the first feedback request, or "none" if there was none.
  std::string feedbackQuery() const {
    for (const test::CapturedRequest& r : api.requests) {
      if (r.path().endsWith("feedback.php")) return r.query().toStdString();
    }
    return "none";
  }

  ProvisioningSettings provisioning = test::testSettings();
  test::TestNetwork network;
  test::TestHttpsServer doh;
  test::TestHttpsServer api;
  test::TestHttpsServer vpn;
  QHash<QString, QStringList> cnames;
  QHash<QString, QStringList> txts;
  QHash<QString, test::FakeReply> probeReplies;
  QHash<QString, test::FakeReply> vpnReplies;
  // By default feedback is accepted, getinfo refuses with an ERR answer and the start link is a
  // fixed URL.
  test::FakeReply feedbackReply = test::FakeReply::text("OK: noted");
  test::FakeReply infoReply = test::FakeReply::text("ERR: no account");
  test::FakeReply startLinkReply = test::FakeReply::text("https://signup.example.invalid/start?k=1");
  QHash<QString, QList<QHostAddress>> hostAddresses;
  QStringList lookups;
  QStringList traffic;
  QList<StartupStage> stages;
  QStringList console;
  ConsoleSink previousConsole;
  QByteArray payload;

  // dir is declared before preferences so that its path exists when preferences is built; store,
  // declared last, is destroyed first.
  QTemporaryDir dir;
  PreferenceStore preferences{dir.filePath(QStringLiteral("preferences.json"))};
  MemorySecureStore secure;
  CredentialStore store{preferences, secure, [] { return test::testNow(); }};
};

}  // namespace app

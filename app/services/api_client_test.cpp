/*
 * Exercises ApiClient against fake HTTPS servers on a test network: a backend serving the API
 * host, plus a second server for cluster probes. Each test sets a reply through answer or a
 * handler, runs a task to completion with runTask, then checks the Result and the requests the
 * server captured. Parameterized suites tabulate the answers of the account and link requests, the
 * outcomes of the API probe and the texts of friendlyError. The fixture also redirects console
 * lines into a list so logging can be checked.
 */
#include "services/api_client.h"

#include <gtest/gtest.h>

#include <string>

#include "core/console.h"
#include "platform/test_event_loop.h"
#include "platform/test_https_server.h"
#include "services/test_backend.h"

namespace app {
namespace {

using test::CapturedRequest;
using test::FakeReply;
using test::runTask;
using test::TestHttpsServer;
using namespace std::chrono_literals;

// Most suites derive from this fixture; its client member carries its own settings and the test
// options with their clock.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the process-wide settings that ApiClients built without settings, such as down and
    // slow below, pick up through ProvisioningSettings::current().
    test::installTestSettings();
    backend.serve(QStringLiteral("api.example.invalid"));
    // setConsoleSink answers the sink it replaces, which is kept so TearDown can restore it for
    // later tests.
    previousConsole = setConsoleSink([this](const QString& line) { console.append(line); });
  }
  void TearDown() override { setConsoleSink(previousConsole); }

  // Every later request gets this same reply until answer is called again.
  void answer(FakeReply reply) {
    backend.handler = [reply](const CapturedRequest&) { return reply; };
  }
  static FakeReply jsonReply() {
    FakeReply reply = FakeReply::text("{\"a\":1}");
    reply.contentType = "application/json";
    return reply;
  }

  // Declared before the servers, so it is built before them and destroyed after them.
  test::TestNetwork network;
  TestHttpsServer backend;
  // Made before SetUp runs, so it is given the settings itself.
  ApiClient client{QStringLiteral("api.example.invalid"), test::testApiOptions(),
                   std::make_shared<const ProvisioningSettings>(test::testSettings())};
  QStringList console;
  ConsoleSink previousConsole;
};

// Pins the default timeouts and certificate settings, including the HttpClient defaults that
// ApiClientOptions leaves alone, and the shapes of both URLs.
TEST_F(ApiClientTest, ClientTimeoutsAndUrls) {
  const ApiClientOptions defaults;
  EXPECT_EQ(defaults.api.connectTimeout, 15s);
  EXPECT_EQ(defaults.api.receiveTimeout, 15s);
  EXPECT_FALSE(defaults.api.sendTimeout.has_value());
  EXPECT_FALSE(defaults.api.acceptAnyCertificate);
  EXPECT_EQ(defaults.api.maxRedirects, 5);
  EXPECT_EQ(defaults.cluster.connectTimeout, 2s);
  EXPECT_EQ(defaults.cluster.receiveTimeout, 2s);
  EXPECT_TRUE(defaults.cluster.acceptAnyCertificate);
  EXPECT_EQ(defaults.feedbackTimeout, 10s);
  EXPECT_EQ(defaults.probeTimeout, 2s);
  EXPECT_EQ(client.baseUrl(), QStringLiteral("https://api.example.invalid/api"));
  EXPECT_EQ(client.url(QStringLiteral("test.php")), QStringLiteral("https://api.example.invalid/api/test.php"));
}

// Sends one of each request and compares method, target, body, Host header and form content type,
// in order, with the backend's captures. The reply "OK: fine" serves all of them because only the
// requests are checked.
TEST_F(ApiClientTest, RequestsCarryTheirFieldsInOrder) {
  answer(FakeReply::text("OK: fine"));
  runTask(client.getInfo(QStringLiteral("pay+load/=")));
  runTask(client.getStartLink());
  runTask(client.getAdminLink(QStringLiteral("c1")));
  runTask(client.getExtendLink(QStringLiteral("c2")));
  runTask(client.sendFeedback(QStringLiteral("api.example.invalid"), QStringLiteral("windows1.3.3"),
                              QStringLiteral("vpn.example.invalid"), true));
  runTask(client.sendFeedback(std::nullopt, QStringLiteral("windows1.3.3"), std::nullopt, false));
  runTask(client.probeApi());
  // The parentheses of the JS function are percent-encoded in the form body, as are "+", "/" and
  // "=" in the getInfo payload.
  const char* js = "jsfunction=window.KelvraVPNBridge.postMessage%28%29";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST /api/getinfo.php", "creds=pay%2Bload%2F%3D&token=testinfotoken0000000000001&app=windows"},
      {"POST /api/getstartlink.php", std::string("token=testlinktoken0000000001&app=windows&") + js},
      {"POST /api/getadminlink.php", std::string("creds=c1&token=testlinktoken0000000001&app=windows&") + js},
      {"POST /api/getextendlink.php", std::string("creds=c2&token=testlinktoken0000000001&app=windows&") + js},
      {"GET /api/feedback.php?token=testfeedbacktoken00000001&api=api.example.invalid&clusterfail=1"
       "&cluster=vpn.example.invalid&appver=windows1.3.3",
       ""},
      {"GET /api/feedback.php?token=testfeedbacktoken00000001&clusterfail=0&appver=windows1.3.3", ""},
      {"GET /api/test.php", ""},
  };
  // Seven requests: four posts, two reports and one probe, in the order they were sent.
  ASSERT_EQ(backend.requests.size(), static_cast<qsizetype>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CapturedRequest& r = backend.requests[static_cast<qsizetype>(i)];
    EXPECT_EQ((r.method + " " + r.target).toStdString(), expected[i].first);
    EXPECT_EQ(r.body.toStdString(), expected[i].second) << expected[i].first;
    EXPECT_EQ(r.header("Host"), "api.example.invalid");
    if (r.method == "POST") EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

// One reply, and the outcome it should give each of the four account and link requests.
struct LinkCase {
  const char* name;
  FakeReply reply;
  // Outcomes of getInfo, getStartLink, getAdminLink, getExtendLink: "=" and
  // the value for a success, else the failure text.
  std::array<const char*, 4> outcomes;
};
// Lets gtest name the case in failure messages.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ApiAnswerTest : public ApiClientTest, public ::testing::WithParamInterface<LinkCase> {};

// Renders a Result for comparison with the table: the failure message, "=" and the text for a
// QString success, or "=object" for any other success.
template <typename T>
std::string outcomeText(const Result<T>& result) {
  if (const Failure* f = result.asFailure()) return f->error.message().toStdString();
  if constexpr (std::is_same_v<T, QString>) return "=" + result.asSuccess()->value.toStdString();
  return "=object";
}

// The same reply is served to all four requests, so each row shows how getInfo's decrypting path
// and the plain link path differ on one answer.
TEST_P(ApiAnswerTest, AnswersOfTheRequests) {
  answer(GetParam().reply);
  const auto& want = GetParam().outcomes;
  EXPECT_EQ(outcomeText(runTask(client.getInfo(QStringLiteral("c")))), want[0]);
  EXPECT_EQ(outcomeText(runTask(client.getStartLink())), want[1]);
  EXPECT_EQ(outcomeText(runTask(client.getAdminLink(QStringLiteral("c")))), want[2]);
  EXPECT_EQ(outcomeText(runTask(client.getExtendLink(QStringLiteral("c")))), want[3]);
}

// The default body "x" is non-empty, so only the status decides.
FakeReply withStatus(int status, QByteArray body = "x") { return FakeReply::text(std::move(body), status); }
// The body is a JSON string holding a link, so it would pass as a link if the content type were
// ignored.
FakeReply jsonTyped() {
  FakeReply reply = FakeReply::text("\"https://x\"");
  reply.contentType = "application/json";
  return reply;
}

// An "ERR:" body keeps its trimmed text, and a whitespace body counts as empty. A link body fails
// getInfo's decrypt but succeeds for the links, and 204 is refused by the status check. A 500
// arrives as the client's error, which only getInfo labels "exception", and a JSON answer fails
// every request.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiAnswerTest,
    ::testing::Values(
        LinkCase{"err_body",
                 FakeReply::text("  ERR: no such account \n"),
                 {"getInfo: ERR: no such account", "getStartLink: ERR: no such account",
                  "getAdminLink: ERR: no such account", "getExtendLink: ERR: no such account"}},
        LinkCase{"empty_body",
                 FakeReply::text(" \r\n"),
                 {"getInfo: empty response", "getStartLink: empty response", "getAdminLink: empty response",
                  "getExtendLink: empty response"}},
        LinkCase{"link_body",
                 FakeReply::text(" https://pay.example.invalid/p?x=1\n"),
                 {"getInfo exception: Exception: credential payload is not base64", "=https://pay.example.invalid/p?x=1",
                  "=https://pay.example.invalid/p?x=1", "=https://pay.example.invalid/p?x=1"}},
        LinkCase{"status_204",
                 withStatus(204, ""),
                 {"getInfo: HTTP 204", "getStartLink: HTTP 204", "getAdminLink: HTTP 204", "getExtendLink: HTTP 204"}},
        LinkCase{"status_500",
                 withStatus(500),
                 {"getInfo exception: bad response: status 500", "getStartLink: bad response: status 500",
                  "getAdminLink: bad response: status 500", "getExtendLink: bad response: status 500"}},
        LinkCase{"json_answer",
                 jsonTyped(),
                 {"getInfo exception: request error: the answer is JSON, not text",
                  "getStartLink: request error: the answer is JSON, not text",
                  "getAdminLink: request error: the answer is JSON, not text",
                  "getExtendLink: request error: the answer is JSON, not text"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An encrypted object is decrypted, parsed and re-encoded with its key order intact.
TEST_F(ApiClientTest, GetInfoDecryptsTheAccountObject) {
  answer(FakeReply::text(test::encrypted(QStringLiteral(R"({"account":{"username":"u"},"connection":{}})")) + "\n"));
  const Result<json::Object> info = runTask(client.getInfo(QStringLiteral("c")));
  ASSERT_TRUE(info.isSuccess()) << info.errorOrNull()->message().toStdString();
  EXPECT_EQ(json::encode(info.asSuccess()->value), QStringLiteral(R"({"account":{"username":"u"},"connection":{}})"));

  // Valid JSON that is not an object is refused at the object check.
  answer(FakeReply::text(test::encrypted(QStringLiteral("[1,2]"))));
  EXPECT_TRUE(runTask(client.getInfo(QStringLiteral("c"))).errorOrNull()->message().startsWith(u"getInfo exception: "));
  // Malformed JSON fails in the parser, under the same prefix.
  answer(FakeReply::text(test::encrypted(QStringLiteral("{oops"))));
  EXPECT_TRUE(runTask(client.getInfo(QStringLiteral("c"))).errorOrNull()->message().startsWith(u"getInfo exception: "));
}

// Leading space is trimmed and passes; lower case, "ERR:", statuses other than 200 and a JSON type
// are all false.
TEST_F(ApiClientTest, FeedbackIsTrueOnlyForOk) {
  const std::vector<std::pair<FakeReply, bool>> cases = {
      {FakeReply::text(" OK: stored"), true}, {FakeReply::text("ok: stored"), false},
      {FakeReply::text("ERR: no"), false},    {withStatus(201, "OK: x"), false},
      {withStatus(500, "OK: x"), false},      {jsonTyped(), false}};
  for (const auto& [reply, expected] : cases) {
    answer(reply);
    EXPECT_EQ(runTask(client.sendFeedback(std::nullopt, QStringLiteral("v"), std::nullopt, false)), expected)
        << reply.body.toStdString() << " " << reply.status;
  }
}

// One probe reply, and the rendered outcome expected from probeApi.
struct ProbeCase {
  const char* name;
  FakeReply reply;
  // "reachable/timestampValid/error" for a success, "!" and the message for
  // a failure.
  const char* outcome;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeApiTest : public ApiClientTest, public ::testing::WithParamInterface<ProbeCase> {};

// Renders reachable and timestampValid as 1 or 0, then the error or "none", as in "1/0/empty
// response"; a failure renders as "!" and its message.
std::string probeText(const Result<ApiProbeResult>& result) {
  if (const Failure* f = result.asFailure()) return "!" + f->error.message().toStdString();
  const ApiProbeResult& r = result.asSuccess()->value;
  return std::string(r.reachable ? "1" : "0") + "/" + (r.timestampValid ? "1" : "0") + "/" +
         (r.error ? r.error->toStdString() : "none");
}

TEST_P(ProbeApiTest, Outcome) {
  answer(GetParam().reply);
  EXPECT_EQ(probeText(runTask(client.probeApi())), GetParam().outcome);
}

// Encrypts the given plain text as the probe answer, so its fields can be malformed on purpose.
QByteArray stampedWith(const QString& plain) { return test::encrypted(plain); }

// The drift rows sit on the limit: 300 s behind passes, while 301 s ahead and two hours behind
// fail. Status 204 is a Success with nothing reachable. Bodies that fail to decrypt, or to split
// into marker and fourteen-digit stamp, keep reachable true. A 500 or JSON answer is a failure
// with friendlyError's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeApiTest,
    ::testing::Values(
        ProbeCase{"valid", FakeReply::text(test::probeAnswer(test::testNow().addSecs(-300))), "1/1/none"},
        ProbeCase{"drift_ahead", FakeReply::text(test::probeAnswer(test::testNow().addSecs(301))),
                  "1/0/timestamp drift: 301s"},
        ProbeCase{"drift_behind", FakeReply::text(test::probeAnswer(test::testNow().addSecs(-7200))),
                  "1/0/timestamp drift: 7200s"},
        ProbeCase{"status_204", withStatus(204, ""), "0/0/HTTP 204"},
        ProbeCase{"empty", FakeReply::text("  "), "1/0/empty response"},
        ProbeCase{"not_encrypted", FakeReply::text("hello"), "1/0/decrypt failed: Exception: credential payload is not base64"},
        ProbeCase{"one_field", FakeReply::text(stampedWith("kelvraapi")), "1/0/unexpected format"},
        ProbeCase{"other_marker", FakeReply::text(stampedWith("other|20261216130000")), "1/0/unexpected format"},
        ProbeCase{"thirteen_digits", FakeReply::text(stampedWith("kelvraapi|2026121613000")),
                  "1/0/invalid timestamp format: 2026121613000"},
        ProbeCase{"letters", FakeReply::text(stampedWith("kelvraapi|2026121613000x")),
                  "1/0/invalid timestamp format: 2026121613000x"},
        ProbeCase{"status_500", withStatus(500), "!Server returned an error (HTTP 500)."},
        ProbeCase{"json", jsonTyped(), "!Unexpected error. Please try again."}),
    [](const auto& info) { return std::string(info.param.name); });

// The result gets friendlyError's sentence while the console gets the client's own error text
// after "probeApi: ".
TEST_F(ApiClientTest, ProbeFailuresGoToTheConsole) {
  answer(withStatus(503));
  EXPECT_EQ(probeText(runTask(client.probeApi())), "!Server returned an error (HTTP 503).");
  EXPECT_EQ(console, QStringList{QStringLiteral("probeApi: bad response: status 503")});
}

TEST_F(ApiClientTest, UnreachableOrSlowHostFailsTheProbe) {
  // Points the host at a closed port, so the connect fails with a connection error.
  test::TestNetwork::mapToClosedPort(QStringLiteral("down.example.invalid"));
  // Built without settings, so it relies on the ones SetUp installed.
  ApiClient down(QStringLiteral("down.example.invalid"), test::testApiOptions());
  EXPECT_EQ(probeText(runTask(down.probeApi())),
            "!Could not reach the server. Check your network or VPN server address.");

  // A reply that never comes; with a 100 ms probe timeout the receive times out and friendlyError
  // gives the timeout sentence.
  FakeReply hang;
  hang.hang = true;
  answer(hang);
  ApiClientOptions quick = test::testApiOptions();
  quick.probeTimeout = 100ms;
  ApiClient slow(QStringLiteral("api.example.invalid"), quick);
  EXPECT_EQ(probeText(runTask(slow.probeApi())), "!Server took too long to respond. Check your network and try again.");
}

// Hosts with a path, a space, a user part, nothing, a port or a leading hyphen are refused by
// every request before it is sent, which the empty capture list confirms.
TEST_F(ApiClientTest, HostFromOutsideIsCheckedBeforeItBecomesAUrl) {
  answer(FakeReply::text("OK: x"));
  for (const char* host : {"evil.example.invalid/x?y=", "a b.example.invalid", "user@api.example.invalid", "",
                           "api.example.invalid:443", "-bad.example.invalid"}) {
    ApiClient bad(QString::fromLatin1(host), test::testApiOptions());
    EXPECT_TRUE(runTask(bad.probeApi()).isFailure()) << host;
    EXPECT_TRUE(runTask(bad.getInfo(QStringLiteral("c"))).isFailure()) << host;
    EXPECT_FALSE(runTask(bad.sendFeedback(std::nullopt, QStringLiteral("v"), std::nullopt, false))) << host;
    // probeCluster takes its host as an argument, so the fixture client is used, with the default
    // port 443.
    EXPECT_TRUE(runTask(client.probeCluster(QString::fromLatin1(host))).isFailure()) << host;
  }
  EXPECT_TRUE(backend.requests.isEmpty());
  // A final dot, an IPv4 literal and an IPv6 literal are all accepted.
  for (const char* host : {"api.example.invalid", "a-b.c0.example.invalid.", "192.0.2.1", "2001:db8::1"}) {
    EXPECT_TRUE(isValidHost(QString::fromLatin1(host))) << host;
  }
}

// After dispose, requests through both the API and cluster clients fail and none reaches the
// backend.
TEST_F(ApiClientTest, DisposedClientFailsEveryRequest) {
  answer(FakeReply::text(test::probeAnswer(test::testNow())));
  client.dispose();
  EXPECT_TRUE(runTask(client.probeApi()).isFailure());
  EXPECT_TRUE(runTask(client.getStartLink()).isFailure());
  EXPECT_TRUE(runTask(client.probeCluster(QStringLiteral("api.example.invalid"))).isFailure());
  EXPECT_TRUE(backend.requests.isEmpty());
}

// Adds a VPN server on port 992 that probeCluster reaches through the cluster client.
class ProbeClusterTest : public ApiClientTest {
 protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    vpn.serve(QStringLiteral("vpn.example.invalid"), 992);
  }
  // The cases below choose the compared Content-Length through the body's size.
  static FakeReply probeReply(int status, QByteArray body) {
    FakeReply reply = FakeReply::text(std::move(body), status);
    reply.contentType = "text/html";
    return reply;
  }
  // Renders the probe as "reachable", "not reachable", or "!" and the failure message.
  std::string probe() {
    const Result<ClusterProbeResult> r = runTask(client.probeCluster(QStringLiteral("vpn.example.invalid"), 992));
    if (const Failure* f = r.asFailure()) return "!" + f->error.message().toStdString();
    return r.asSuccess()->value.reachable ? "reachable" : "not reachable";
  }
  // A server whose certificate no one trusts: the cluster client takes it.
  TestHttpsServer vpn{test::TestPki::instance().untrusted};
};

TEST_F(ProbeClusterTest, RequestLineAndUserAgent) {
  vpn.handler = [](const CapturedRequest&) { return probeReply(200, QByteArray(15, 'x')); };
  EXPECT_EQ(probe(), "reachable");
  ASSERT_EQ(vpn.requests.size(), 1);
  // The path carries the test clock's seconds since the epoch, so the expected target is built
  // from testNow.
  EXPECT_EQ(vpn.requests[0].target.toStdString(),
            "/api/VPN/dt" + std::to_string(test::testNow().toSecsSinceEpoch()));
  EXPECT_EQ(vpn.requests[0].header("User-Agent"), "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)");
  // The non-default port appears in the Host header.
  EXPECT_EQ(vpn.requests[0].header("Host"), "vpn.example.invalid:992");
}

// Only status 200 with a Content-Length of exactly 15 is reachable; lengths 1, 2 and 20, statuses
// 404 and 500, and a missing header are not.
TEST_F(ProbeClusterTest, StatusAndLengthDecide) {
  const std::vector<std::pair<FakeReply, std::string>> cases = {
      {probeReply(200, QByteArray(15, 'x')), "reachable"},
      {probeReply(200, QByteArray(1, 'x')), "not reachable"},
      {probeReply(200, QByteArray(20, 'x')), "not reachable"},
      {probeReply(200, QByteArray(2, 'x')), "not reachable"},
      {probeReply(404, QByteArray(15, 'x')), "not reachable"},
      {probeReply(500, QByteArray(15, 'x')), "not reachable"},
  };
  for (const auto& [reply, expected] : cases) {
    vpn.handler = [reply](const CapturedRequest&) { return reply; };
    EXPECT_EQ(probe(), expected) << reply.status << " " << reply.body.size();
  }
  FakeReply noLength = probeReply(200, QByteArray(15, 'x'));
  noLength.contentLength = false;
  vpn.handler = [noLength](const CapturedRequest&) { return noLength; };
  EXPECT_EQ(probe(), "not reachable");
}

// The raw response repeats Content-Length with matching values and is still a failure. Only the
// 21-character prefix "!Cluster unreachable:" is compared, which each failure path of probeCluster
// produces.
TEST_F(ProbeClusterTest, TwoContentLengthsAreAFailure) {
  FakeReply raw;
  raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nContent-Length: 15\r\n\r\n" + QByteArray(15, 'x');
  vpn.handler = [raw](const CapturedRequest&) { return raw; };
  EXPECT_EQ(probe().substr(0, 21), "!Cluster unreachable:");
}

// A refused connection is a failure carrying the client's error text, not a Success with reachable
// false.
TEST_F(ProbeClusterTest, UnreachableServerIsAFailure) {
  test::TestNetwork::mapToClosedPort(QStringLiteral("vpn.example.invalid"), 992);
  EXPECT_EQ(probe(), "!Cluster unreachable: connection error: Connection refused");
}

struct FriendlyCase {
  const char* name;
  std::optional<HttpError> error;
  const char* text;
};
void PrintTo(const FriendlyCase& c, std::ostream* os) { *os << c.name; }

// Cause, status and message default to none, so each row sets only what its branch reads.
HttpError httpError(HttpError::Kind kind, HttpError::Cause cause = HttpError::Cause::none,
                    std::optional<int> status = std::nullopt, QString message = {}) {
  HttpError e;
  e.kind = kind;
  e.cause = cause;
  e.status = status;
  e.message = std::move(message);
  return e;
}

class FriendlyErrorTest : public ::testing::TestWithParam<FriendlyCase> {};

// friendlyError is static, so no fixture or client is needed.
TEST_P(FriendlyErrorTest, Text) { EXPECT_EQ(ApiClient::friendlyError(GetParam().error).toStdString(), GetParam().text); }

using K = HttpError::Kind;
using C = HttpError::Cause;
// One row for each path through friendlyError: no error, the three timeouts, certificate, bad
// response with and without a status, cancel, connection error, and unknown with a socket cause, a
// TLS cause or neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, FriendlyErrorTest,
    ::testing::Values(
        FriendlyCase{"not_http", std::nullopt, "Unexpected error. Please try again."},
        FriendlyCase{"connect_timeout", httpError(K::connectionTimeout),
                     "Server took too long to respond. Check your network and try again."},
        FriendlyCase{"send_timeout", httpError(K::sendTimeout),
                     "Server took too long to respond. Check your network and try again."},
        FriendlyCase{"receive_timeout", httpError(K::receiveTimeout),
                     "Server took too long to respond. Check your network and try again."},
        FriendlyCase{"certificate", httpError(K::badCertificate), "Server certificate is invalid."},
        FriendlyCase{"status", httpError(K::badResponse, C::none, 502), "Server returned an error (HTTP 502)."},
        FriendlyCase{"no_status", httpError(K::badResponse), "Server returned an unexpected response."},
        FriendlyCase{"cancel", httpError(K::cancel), "Request was cancelled."},
        FriendlyCase{"connection", httpError(K::connectionError),
                     "Could not reach the server. Check your network or VPN server address."},
        FriendlyCase{"socket", httpError(K::unknown, C::socket, std::nullopt, QStringLiteral("Network failure")),
                     "Network unreachable: Network failure"},
        FriendlyCase{"tls", httpError(K::unknown, C::tlsHandshake), "TLS handshake failed."},
        FriendlyCase{"other", httpError(K::unknown), "Network error. Please try again."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app

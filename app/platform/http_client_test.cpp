/*
 * Exercises HttpClient against local HTTPS test servers. The tests cover form encoding as a table
 * of cases, the host mapping with its Host header, the 2xx rule and JSON detection by content
 * type. They also cover UTF-8 replacement, certificate checks, refused connections and per-phase
 * timeouts. Further tests check close(), the body size limit and each redirect rule. The fixture
 * serves api.example.invalid in every test; runTask returns a send()'s outcome, and each server's
 * requests list shows what actually reached it.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <string>

#include "platform/network_environment.h"
#include "platform/test_event_loop.h"
#include "platform/test_https_server.h"

namespace app {
namespace {

using test::CapturedRequest;
using test::FakeReply;
using test::runTask;
using test::TestHttpsServer;
using namespace std::chrono_literals;

// Members are built in declaration order: the network, then the server, then a client with default
// options (15 s connect and receive timeouts, five redirects, certificates verified).
class HttpClientTest : public ::testing::Test {
 protected:
  // Each test starts with the server answering for this name. Tests that need another name call
  // serve() again or build their own server.
  void SetUp() override { server.serve(QStringLiteral("api.example.invalid")); }

  // A bare GET with no query, form or extra headers, using the given client rather than always the
  // fixture's.
  HttpOutcome get(const QString& url, HttpClient& client) {
    HttpRequest request;
    request.url = QUrl(url);
    return runTask(client.send(request));
  }

  test::TestNetwork network;
  TestHttpsServer server;
  HttpClient client{HttpClient::Options{}};
};

// name labels the instantiated test, fields go into formEncode, and encoded is the expected byte
// text.
struct FormCase {
  const char* name;
  FormFields fields;
  const char* encoded;
};
// Lets gtest print a case by its name when a check fails.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class FormEncodeTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormEncodeTest, EncodesAsHtmlForms) {
  EXPECT_EQ(formEncode(GetParam().fields).toStdString(), GetParam().encoded);
}

// "reserved" shows every mark outside *-._ escaped, '+' included, so a literal plus never reads as
// a space. "space_plus" shows that names are encoded like values.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormEncodeTest,
    ::testing::Values(
        FormCase{"plain", {{"a", "b"}, {"c", "d"}}, "a=b&c=d"},
        FormCase{"kept_marks", {{"k", "AZaz09*-._"}}, "k=AZaz09*-._"},
        FormCase{"space_plus", {{"a b", "c d"}}, "a+b=c+d"},
        FormCase{"reserved", {{"k", "=&+/?#%~!'()"}}, "k=%3D%26%2B%2F%3F%23%25%7E%21%27%28%29"},
        FormCase{"utf8", {{"k", QString::fromUtf8("\xc3\xa9")}}, "k=%C3%A9"},
        FormCase{"script_call", {{"jsfunction", "window.KelvraVPNBridge.postMessage()"}},
                 "jsfunction=window.KelvraVPNBridge.postMessage%28%29"},
        FormCase{"empty_value", {{"k", ""}}, "k="}),
    [](const auto& info) { return std::string(info.param.name); });

// A POST with both query and form. The query lands on the target with its space as '+', the form
// goes in the body, and the Host header names the requested host.
TEST_F(HttpClientTest, MappedHostKeepsItsNameForHostHeaderAndCertificate) {
  server.handler = [](const CapturedRequest&) { return FakeReply::text("hello"); };
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = QUrl(QStringLiteral("https://api.example.invalid/api/x.php"));
  request.form = {{"a", "1 2"}};
  request.query = {{"q", "v w"}};
  const HttpOutcome outcome = runTask(client.send(request));
  // The streamed text is evaluated only when the check fails, when outcome holds the error.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << std::get<HttpError>(outcome).toString().toStdString();
  EXPECT_EQ(std::get<HttpResponse>(outcome).text, QStringLiteral("hello"));
  ASSERT_EQ(server.requests.size(), 1);
  const CapturedRequest& seen = server.requests.front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/x.php?q=v+w");
  EXPECT_EQ(seen.header("Host"), "api.example.invalid");
  EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body, "a=1+2");
}

// The default rule turns 404 into badResponse and keeps the status. acceptAnyStatus then returns
// the same 404 as a response with its body.
TEST_F(HttpClientTest, StatusesOutside2xxAreErrorsUnlessEveryStatusIsAnAnswer) {
  server.handler = [](const CapturedRequest&) { return FakeReply::text("gone", 404); };
  const HttpOutcome refused = get(QStringLiteral("https://api.example.invalid/a"), client);
  ASSERT_TRUE(std::holds_alternative<HttpError>(refused));
  EXPECT_EQ(std::get<HttpError>(refused).kind, HttpError::Kind::badResponse);
  EXPECT_EQ(std::get<HttpError>(refused).status, 404);

  HttpRequest request;
  request.url = QUrl(QStringLiteral("https://api.example.invalid/a"));
  request.acceptAnyStatus = true;
  const HttpOutcome taken = runTask(client.send(request));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(taken));
  EXPECT_EQ(std::get<HttpResponse>(taken).status, 404);
  EXPECT_EQ(std::get<HttpResponse>(taken).text, QStringLiteral("gone"));
}

struct ContentCase {
  const char* name;
  QByteArray contentType;
  QByteArray body;
  bool json;
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

// Combines the server fixture with a parameter, so each case gets a fresh server and client.
class HttpContentTypeTest : public HttpClientTest, public ::testing::WithParamInterface<ContentCase> {};

// The server sends each case's body under its Content-Type; json must be set exactly for the JSON
// types.
TEST_P(HttpContentTypeTest, JsonOnlyForJsonTypes) {
  const ContentCase& c = GetParam();
  server.handler = [&c](const CapturedRequest&) {
    FakeReply reply = FakeReply::text(c.body);
    reply.contentType = c.contentType;
    return reply;
  };
  const HttpOutcome outcome = get(QStringLiteral("https://api.example.invalid/a"), client);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome));
  const auto& response = std::get<HttpResponse>(outcome);
  EXPECT_EQ(response.json.has_value(), c.json);
  if (!c.json) EXPECT_EQ(response.text, QString::fromUtf8(c.body).replace(QChar(0xfffd), QChar(0xfffd)));
}

// "dns_json_not_by_default" shows that a type ending in "-json" without a '+' is text unless
// listed in extraJsonTypes. "text" shows that valid JSON under text/plain stays text.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpContentTypeTest,
    ::testing::Values(ContentCase{"application_json", "application/json; charset=utf-8", "{\"a\":1}", true},
                      ContentCase{"text_json", "text/json", "[1]", true},
                      ContentCase{"plus_json", "application/problem+json", "{}", true},
                      ContentCase{"dns_json_not_by_default", "application/dns-json", "{}", false},
                      ContentCase{"text", "text/plain", "{\"a\":1}", false},
                      ContentCase{"html", "text/html", "<p>", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A lone 0xFF is invalid UTF-8 and becomes one replacement character in text. On the JSON path, a
// body that does not parse becomes an unknown error instead.
TEST_F(HttpClientTest, MalformedUtf8IsReplacedAndBadJsonIsAnError) {
  server.handler = [](const CapturedRequest& r) {
    if (r.path() == "/json") {
      FakeReply reply = FakeReply::text("{not json");
      reply.contentType = "application/json";
      return reply;
    }
    // Split into two literals so the hex escape stops after ff; in "\xffb" the 'b' would be read
    // as another hex digit.
    return FakeReply::text("a\xff" "b");
  };
  const HttpOutcome text = get(QStringLiteral("https://api.example.invalid/text"), client);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(text));
  EXPECT_EQ(std::get<HttpResponse>(text).text, QStringLiteral("a\uFFFDb"));
  const HttpOutcome json = get(QStringLiteral("https://api.example.invalid/json"), client);
  ASSERT_TRUE(std::holds_alternative<HttpError>(json));
  EXPECT_EQ(std::get<HttpError>(json).kind, HttpError::Kind::unknown);
}

// The handshake with the untrusted server fails before any request is written, so it records none.
// A client accepting any certificate gets an answer from the same server.
TEST_F(HttpClientTest, CertificateOfAnUntrustedAuthorityIsRefusedUnlessAnyIsAccepted) {
  TestHttpsServer rogue(test::TestPki::instance().untrusted);
  rogue.serve(QStringLiteral("rogue.example.invalid"));
  rogue.handler = [](const CapturedRequest&) { return FakeReply::text("x"); };
  const HttpOutcome refused = get(QStringLiteral("https://rogue.example.invalid/a"), client);
  ASSERT_TRUE(std::holds_alternative<HttpError>(refused));
  EXPECT_EQ(std::get<HttpError>(refused).kind, HttpError::Kind::badCertificate);
  EXPECT_TRUE(rogue.requests.isEmpty());

  HttpClient::Options any;
  any.acceptAnyCertificate = true;
  HttpClient lenient(any);
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(get(QStringLiteral("https://rogue.example.invalid/a"), lenient)));
}

// Expects the mismatch to come out as badCertificate, the kind finish() gives when sslErrors fired
// before the handshake failed.
TEST_F(HttpClientTest, NameNotInTheCertificateIsRefused) {
  server.serve(QStringLiteral("api.other.invalid"));
  server.handler = [](const CapturedRequest&) { return FakeReply::text("x"); };
  const HttpOutcome outcome = get(QStringLiteral("https://api.other.invalid/a"), client);
  ASSERT_TRUE(std::holds_alternative<HttpError>(outcome));
  EXPECT_EQ(std::get<HttpError>(outcome).kind, HttpError::Kind::badCertificate);
}

// A closed port yields ConnectionRefusedError, which finish() maps to connectionError.
TEST_F(HttpClientTest, RefusedConnectionIsAConnectionError) {
  test::TestNetwork::mapToClosedPort(QStringLiteral("down.example.invalid"));
  const HttpOutcome outcome = get(QStringLiteral("https://down.example.invalid/a"), client);
  ASSERT_TRUE(std::holds_alternative<HttpError>(outcome));
  EXPECT_EQ(std::get<HttpError>(outcome).kind, HttpError::Kind::connectionError);
}

TEST_F(HttpClientTest, TimeoutsByPhase) {
  // A peer that takes the connection and never speaks TLS.
  QTcpServer silent;
  // Port 0 lets the system pick a free port, read back through serverPort().
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  // The name is mapped to the silent listener; start() dials it while still verifying the original
  // name.
  NetworkEnvironment::current().mapHost(QStringLiteral("silent.example.invalid"), 443, QStringLiteral("127.0.0.1"),
                                        silent.serverPort());
  HttpClient::Options options;
  options.connectTimeout = 150ms;
  options.receiveTimeout = 60s;
  HttpClient quickToConnect(options);
  // The TCP connection is accepted but TLS never completes. encrypted never fires, so the phase is
  // still connecting when the 150 ms timer ends.
  const HttpOutcome connect = get(QStringLiteral("https://silent.example.invalid/a"), quickToConnect);
  ASSERT_TRUE(std::holds_alternative<HttpError>(connect));
  EXPECT_EQ(std::get<HttpError>(connect).kind, HttpError::Kind::connectionTimeout);

  // The receive phase has its own limit. The connect limit is generous here:
  // the test server's TLS handshake shares this thread, and on a loaded
  // machine it may take longer than a short limit.
  server.handler = [](const CapturedRequest&) {
    FakeReply reply;
    // The test expects the request to be sent and then no answer to follow, so the receive timer
    // is what runs out.
    reply.hang = true;
    return reply;
  };
  options.connectTimeout = 60s;
  options.receiveTimeout = 150ms;
  HttpClient quickToAnswer(options);
  const HttpOutcome receive = get(QStringLiteral("https://api.example.invalid/a"), quickToAnswer);
  ASSERT_TRUE(std::holds_alternative<HttpError>(receive));
  EXPECT_EQ(std::get<HttpError>(receive).kind, HttpError::Kind::receiveTimeout);

  // A request's own receive timeout replaces the client's.
  HttpClient::Options slow;
  slow.receiveTimeout = 60s;
  HttpClient patient(slow);
  HttpRequest request;
  request.url = QUrl(QStringLiteral("https://api.example.invalid/a"));
  // Only the request sets 150 ms. The client's 60 s would not run out during the test, so a
  // receiveTimeout shows the override won.
  request.receiveTimeout = 150ms;
  const HttpOutcome own = runTask(patient.send(request));
  ASSERT_TRUE(std::holds_alternative<HttpError>(own));
  EXPECT_EQ(std::get<HttpError>(own).kind, HttpError::Kind::receiveTimeout);
}

TEST_F(HttpClientTest, ClosedClientFinishesRequestsUnderWayAndFailsNewOnes) {
  server.handler = [](const CapturedRequest&) { return FakeReply::text("done"); };
  HttpRequest request;
  request.url = QUrl(QStringLiteral("https://api.example.invalid/a"));
  std::optional<HttpOutcome> underWay;
  // Started but not awaited before close(). It still completes with a response, while the send
  // after close() fails at once.
  startTask(client.send(request), [&underWay](HttpOutcome o) { underWay = std::move(o); });
  client.close();
  const HttpOutcome later = runTask(client.send(request));
  ASSERT_TRUE(std::holds_alternative<HttpError>(later));
  // Waits on the event loop until the earlier request has delivered its outcome.
  ASSERT_TRUE(test::spinUntil([&] { return underWay.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(*underWay));
}

TEST_F(HttpClientTest, AnswerLargerThanTheLimitIsRefused) {
  // 5 MiB is above the 4 MiB limit, so downloadProgress aborts the reply and finish() reports the
  // refusal as an error.
  server.handler = [](const CapturedRequest&) { return FakeReply::text(QByteArray(5 * 1024 * 1024, 'x')); };
  const HttpOutcome outcome = get(QStringLiteral("https://api.example.invalid/a"), client);
  ASSERT_TRUE(std::holds_alternative<HttpError>(outcome));
}

// Adds a second server under another name, so tests can check whether anything reached it.
class RedirectTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    other.serve(QStringLiteral("other.example.invalid"));
    other.handler = [](const CapturedRequest&) { return FakeReply::text("other"); };
  }
  // A redirect answer with an empty body and a single Location header.
  static FakeReply redirect(int status, QByteArray location) {
    FakeReply reply = FakeReply::text("");
    reply.status = status;
    reply.headers = {{"Location", location}};
    return reply;
  }
  // A POST whose form carries a credential and which sends an extra header: the two things a
  // cross-host redirect must not carry along.
  HttpOutcome post(const QString& url) {
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = QUrl(url);
    request.form = {{"creds", "secret"}};
    request.headers = {{"X-Extra", "1"}};
    return runTask(client.send(request));
  }
  TestHttpsServer other;
};

// A relative Location on the same host, so the second request is still a POST with the same body.
TEST_F(RedirectTest, SameHost307KeepsMethodAndBody) {
  server.handler = [](const CapturedRequest& r) {
    if (r.path() == "/first") return redirect(307, "/second");
    return FakeReply::text("second");
  };
  const HttpOutcome outcome = post(QStringLiteral("https://api.example.invalid/first"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome));
  ASSERT_EQ(server.requests.size(), 2);
  EXPECT_EQ(server.requests[1].method, "POST");
  EXPECT_EQ(server.requests[1].body, "creds=secret");
}

// A 307 to another host is refused before any connection to it is made, so the other server
// records nothing.
TEST_F(RedirectTest, OtherHost307IsRefusedAndNothingReachesIt) {
  server.handler = [](const CapturedRequest&) { return redirect(307, "https://other.example.invalid/x"); };
  const HttpOutcome outcome = post(QStringLiteral("https://api.example.invalid/first"));
  ASSERT_TRUE(std::holds_alternative<HttpError>(outcome));
  EXPECT_EQ(std::get<HttpError>(outcome).kind, HttpError::Kind::badResponse);
  EXPECT_TRUE(other.requests.isEmpty());
}

// A 302 across hosts. The follow-up is a GET with the target's own query, no body and no X-Extra
// header.
TEST_F(RedirectTest, OtherHost302BecomesAGetWithoutBodyOrOwnHeaders) {
  server.handler = [](const CapturedRequest&) { return redirect(302, "https://other.example.invalid/x?y=1"); };
  const HttpOutcome outcome = post(QStringLiteral("https://api.example.invalid/first"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome));
  EXPECT_EQ(std::get<HttpResponse>(outcome).text, QStringLiteral("other"));
  ASSERT_EQ(other.requests.size(), 1);
  EXPECT_EQ(other.requests[0].method, "GET");
  EXPECT_EQ(other.requests[0].target, "/x?y=1");
  EXPECT_TRUE(other.requests[0].body.isEmpty());
  EXPECT_TRUE(other.requests[0].headerValues("X-Extra").isEmpty());
}

// An http target fails the HTTPS check in send() and comes back as an error.
TEST_F(RedirectTest, PlainHttpTargetIsRefused) {
  server.handler = [](const CapturedRequest&) { return redirect(302, "http://other.example.invalid/x"); };
  EXPECT_TRUE(std::holds_alternative<HttpError>(post(QStringLiteral("https://api.example.invalid/first"))));
}

// Each answer redirects /n to /n+1. Requests /0 to /5 make six in all, and the sixth redirect
// exceeds maxRedirects.
TEST_F(RedirectTest, AtMostFiveAreFollowed) {
  server.handler = [](const CapturedRequest& r) {
    const int n = r.path().mid(1).toInt();
    return redirect(302, "/" + QByteArray::number(n + 1));
  };
  const HttpOutcome outcome = get(QStringLiteral("https://api.example.invalid/0"), client);
  ASSERT_TRUE(std::holds_alternative<HttpError>(outcome));
  EXPECT_EQ(server.requests.size(), 6);
}

}  // namespace
}  // namespace app

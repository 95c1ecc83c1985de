/*
 * Checks the CNAME and TXT readers on parsed answers of many shapes, then runs the lookups end to
 * end against a local HTTPS server that stands in for the resolver host. The end-to-end tests
 * check the request path, query and Host header, and that both lookups share one connection. They
 * also check which replies count as answers, and that an unreachable or silent resolver gives
 * empty results within shortened timeouts.
 */
#include "services/dns_resolver.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <string>

#include "platform/network_environment.h"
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

// Every answer text given to it is well-formed JSON; malformed bodies are tested through the
// server instead.
json::Value parsed(const char* text) { return json::parse(QString::fromUtf8(text)).value(); }

struct CnameCase {
  const char* name;
  const char* answer;
  // None when no target is expected; an empty string when a CNAME with empty data is expected.
  std::optional<const char*> target;
};
void PrintTo(const CnameCase& c, std::ostream* os) { *os << c.name; }

class CnameShapeTest : public ::testing::TestWithParam<CnameCase> {};

TEST_P(CnameShapeTest, Target) {
  const DnsCnameResult result = DnsResolver::cnameFromAnswer(parsed(GetParam().answer));
  ASSERT_EQ(result.target.has_value(), GetParam().target.has_value());
  if (GetParam().target) EXPECT_EQ(result.target->toStdString(), *GetParam().target);
  // isResolved must be true only for a present, non-empty target, so the empty_data case yields a
  // target and is still unresolved.
  EXPECT_EQ(result.isResolved(), GetParam().target && **GetParam().target != '\0');
}

// first_cname_wins skips an A record and takes b. over c.; element_not_object gives no target
// because the bad element comes before the valid CNAME.
INSTANTIATE_TEST_SUITE_P(
    Cases, CnameShapeTest,
    ::testing::Values(
        CnameCase{"trailing_dot", R"({"Status":0,"Answer":[{"name":"a.","type":5,"TTL":60,"data":"api.example.invalid."}]})",
                  "api.example.invalid"},
        CnameCase{"no_dot", R"({"Answer":[{"type":5,"data":"api.example.invalid"}]})", "api.example.invalid"},
        CnameCase{"one_dot_only", R"({"Answer":[{"type":5,"data":"a.."}]})", "a."},
        CnameCase{"first_cname_wins", R"({"Answer":[{"type":1,"data":"192.0.2.1"},{"type":5,"data":"b."},{"type":5,"data":"c."}]})",
                  "b"},
        CnameCase{"only_a_records", R"({"Answer":[{"type":1,"data":"192.0.2.1"}]})", std::nullopt},
        CnameCase{"empty_data", R"({"Answer":[{"type":5,"data":""}]})", ""},
        CnameCase{"no_answer", R"({"Status":3})", std::nullopt},
        CnameCase{"answer_not_list", R"({"Answer":{"type":5}})", std::nullopt},
        CnameCase{"element_not_object", R"({"Answer":[7,{"type":5,"data":"b."}]})", std::nullopt},
        CnameCase{"data_not_text", R"({"Answer":[{"type":5,"data":5}]})", std::nullopt},
        CnameCase{"not_object", R"([1])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct TxtCase {
  const char* name;
  const char* answer;
  QStringList records;
};
void PrintTo(const TxtCase& c, std::ostream* os) { *os << c.name; }

class TxtShapeTest : public ::testing::TestWithParam<TxtCase> {};

TEST_P(TxtShapeTest, Records) {
  EXPECT_EQ(DnsResolver::txtFromAnswer(parsed(GetParam().answer)).records, GetParam().records);
}

// two_quotes strips to an empty record, single_quote_char stays because one character cannot be
// quoted at both ends, and data_not_text empties the whole list despite the valid record before
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TxtShapeTest,
    ::testing::Values(
        TxtCase{"quoted", R"({"Answer":[{"type":16,"data":"\"https://a.example.invalid\""}]})",
                {"https://a.example.invalid"}},
        TxtCase{"one_quote_kept", R"({"Answer":[{"type":16,"data":"\"abc"}]})", {"\"abc"}},
        TxtCase{"single_quote_char", R"({"Answer":[{"type":16,"data":"\""}]})", {"\""}},
        TxtCase{"two_quotes", R"({"Answer":[{"type":16,"data":"\"\""}]})", {""}},
        TxtCase{"several_strings", R"({"Answer":[{"type":16,"data":"\"a\" \"b\""}]})", {"a\" \"b"}},
        TxtCase{"in_order_other_types_skipped",
                R"({"Answer":[{"type":16,"data":"x"},{"type":5,"data":"c."},{"type":16,"data":"y"}]})", {"x", "y"}},
        TxtCase{"no_answer", R"({"Status":3})", {}},
        TxtCase{"element_not_object", R"({"Answer":[{"type":16,"data":"x"},null]})", {}},
        TxtCase{"data_not_text", R"({"Answer":[{"type":16,"data":"x"},{"type":16,"data":[1]}]})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

class DnsResolverTest : public ::testing::Test {
 public:
  // Defaults to the DNS JSON content type and status 200; tests change either to see how the
  // lookup reacts.
  static FakeReply jsonReply(QByteArray body, QByteArray type = "application/dns-json", int status = 200) {
    FakeReply reply = FakeReply::text(std::move(body), status);
    reply.contentType = std::move(type);
    return reply;
  }

 protected:
  // The resolver host that the installed settings name is served by doh, as the Host header check
  // confirms.
  void SetUp() override {
    test::installTestSettings();
    doh.serve(QStringLiteral("doh.example.invalid"));
  }
  // The client is process-wide, so shortened timeouts set in a test are undone here before the
  // next test.
  void TearDown() override { DnsResolver::useOptions(DnsResolver::defaultOptions()); }
  test::TestNetwork network;
  TestHttpsServer doh;
};

TEST_F(DnsResolverTest, DefaultClientTimeouts) {
  const HttpClient::Options options = DnsResolver::defaultOptions();
  EXPECT_EQ(options.connectTimeout, 5s);
  EXPECT_EQ(options.receiveTimeout, 5s);
  EXPECT_FALSE(options.acceptAnyCertificate);
}

TEST_F(DnsResolverTest, QueriesGoToTheResolverHost) {
  // The TXT answer is served as application/json to check that this type is read as JSON too.
  doh.handler = [](const CapturedRequest& r) {
    if (r.query().endsWith("type=CNAME")) return jsonReply(R"({"Answer":[{"type":5,"data":"t.example.invalid."}]})");
    return jsonReply(R"({"Answer":[{"type":16,"data":"\"v\""}]})", "application/json");
  };
  const Result<DnsCnameResult> cname =
      runTask(DnsResolver::resolveCnameFromNs(QStringLiteral("api-host.disc.example.invalid"), QStringLiteral("label")));
  EXPECT_EQ(cname.valueOrNull()->target, QStringLiteral("t.example.invalid"));
  const Result<DnsTxtResult> txt = runTask(DnsResolver::resolveTxtFromNs(QStringLiteral("api-list.disc.example.invalid")));
  EXPECT_EQ(txt.valueOrNull()->records, QStringList{QStringLiteral("v")});
  ASSERT_EQ(doh.requests.size(), 2);
  // The name comes before the type, and the path is /resolve on the resolver host.
  EXPECT_EQ(doh.requests[0].target, "/resolve?name=api-host.disc.example.invalid&type=CNAME");
  EXPECT_EQ(doh.requests[1].target, "/resolve?name=api-list.disc.example.invalid&type=TXT");
  EXPECT_EQ(doh.requests[0].header("Host"), "doh.example.invalid");
  // One client serves every lookup: both went over one connection.
  EXPECT_EQ(doh.connections, 1);
}

struct ServedCase {
  const char* name;
  FakeReply reply;
  bool resolved;
};
void PrintTo(const ServedCase& c, std::ostream* os) { *os << c.name; }

class DnsServedTest : public DnsResolverTest, public ::testing::WithParamInterface<ServedCase> {};

// Every reply must give success; only replies read as JSON, with status 200 and a complete body,
// resolve.
TEST_P(DnsServedTest, EveryFailureIsAnEmptySuccess) {
  doh.handler = [](const CapturedRequest&) { return GetParam().reply; };
  const Result<DnsCnameResult> result =
      runTask(DnsResolver::resolveCnameFromNs(QStringLiteral("n.example.invalid"), QStringLiteral("l")));
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.valueOrNull()->isResolved(), GetParam().resolved);
}

const QByteArray kCname = R"({"Answer":[{"type":5,"data":"t."}]})";
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsServedTest,
    ::testing::Values(ServedCase{"dns_json", DnsResolverTest::jsonReply(kCname), true},
                      ServedCase{"json", DnsResolverTest::jsonReply(kCname, "application/json"), true},
                      ServedCase{"text_plain", DnsResolverTest::jsonReply(kCname, "text/plain"), false},
                      ServedCase{"status_201", DnsResolverTest::jsonReply(kCname, "application/json", 201), false},
                      ServedCase{"status_500", DnsResolverTest::jsonReply(kCname, "application/json", 500), false},
                      ServedCase{"bad_json", DnsResolverTest::jsonReply("{\"Answer\":", "application/json"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DnsResolverTest, UnreachableOrSilentResolverGivesEmptyResults) {
  QTcpServer silent;
  // Accepts connections but never answers, so the first lookup waits for the receive timeout.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  // Sends the resolver host on port 443 to the silent local listener.
  NetworkEnvironment::current().mapHost(QStringLiteral("doh.example.invalid"), 443, QStringLiteral("127.0.0.1"),
                                        silent.serverPort());
  HttpClient::Options quick = DnsResolver::defaultOptions();
  // 100 ms instead of 5 s keeps the test short for both the receive failure and the connect
  // failure.
  quick.connectTimeout = 100ms;
  quick.receiveTimeout = 100ms;
  DnsResolver::useOptions(quick);
  const Result<DnsTxtResult> txt = runTask(DnsResolver::resolveTxtFromNs(QStringLiteral("n.example.invalid")));
  ASSERT_TRUE(txt.isSuccess());
  EXPECT_TRUE(txt.valueOrNull()->records.isEmpty());
  // Nothing listens on the port after this, so the second lookup cannot connect.
  silent.close();
  const Result<DnsCnameResult> cname =
      runTask(DnsResolver::resolveCnameFromNs(QStringLiteral("n.example.invalid"), QStringLiteral("l")));
  ASSERT_TRUE(cname.isSuccess());
  // No target at all, not an empty one.
  EXPECT_FALSE(cname.valueOrNull()->target.has_value());
}

}  // namespace
}  // namespace app

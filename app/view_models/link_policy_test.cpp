/*
 * Tests the link rules by example: a table of normalisation cases, the redacted log line, a table
 * of allowed and refused links, and opening through a recording opener. The LinkOpening fixture
 * replaces the shared opener for each test and restores the platform one afterwards, so no browser
 * starts and no test sees another's opener.
 */
#include "view_models/link_policy.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

// One row: the test name, the input, the expected url and the expected notes in their order.
struct NormalizeCase {
  const char* name;
  const char* text;
  const char* url;
  QStringList notes;
};

class NormalizeLinks : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeLinks, GiveTheUrlAndTheNotes) {
  const NormalizedLink link = normalizeLink(QString::fromUtf8(GetParam().text));
  EXPECT_EQ(link.url, QString::fromUtf8(GetParam().url));
  EXPECT_EQ(link.notes, GetParam().notes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeLinks,
    testing::Values(
        NormalizeCase{"AllThree", "  http://pay.example.test:80/renew  ", "https://pay.example.test/renew",
                      {"trimmed", "upgraded to https", "stripped :80"}},
        NormalizeCase{"HttpsUnchanged", "https://pay.example.test/renew", "https://pay.example.test/renew", {}},
        NormalizeCase{"HttpsDefaultPort", "https://pay.example.test:443/x", "https://pay.example.test:443/x", {}},
        NormalizeCase{"HttpsPort80", "https://pay.example.test:80/x", "https://pay.example.test/x",
                      {"stripped :80"}},
        NormalizeCase{"UpperCaseScheme", "HTTP://pay.example.test/x", "HTTP://pay.example.test/x", {}},
        NormalizeCase{"UpperCaseSchemePort80", "HTTP://pay.example.test:80/x", "HTTP://pay.example.test:80/x", {}},
        NormalizeCase{"OtherPort", "http://pay.example.test:8080/x", "https://pay.example.test:8080/x",
                      {"upgraded to https"}},
        NormalizeCase{"OnlyBlanks", "\thttps://a.test ", "https://a.test", {"trimmed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The input has a leading blank, http, :80, and a query with a fragment. All three notes appear,
// and both quoted texts lose ?token=secret#frag, while the original keeps its scheme and port. A
// link that needs no change gives an empty line.
TEST(NormalizeLogLine, NamesTheNotesAndLeavesOutTheQuery) {
  const QString original = QStringLiteral(" http://pay.example.test:80/renew?token=secret#frag");
  const QString line = normalizeLogLine(original, normalizeLink(original));
  EXPECT_EQ(line, QString::fromUtf8("WebViewScreen.normalizeUrl: trimmed, upgraded to https, stripped :80 \u2014 "
                                    "original=\"http://pay.example.test:80/renew\" \u2192 "
                                    "normalized=\"https://pay.example.test/renew\""));
  EXPECT_FALSE(line.contains(QStringLiteral("secret")));
  EXPECT_EQ(normalizeLogLine(QStringLiteral("https://a.test"), normalizeLink(QStringLiteral("https://a.test"))),
            QString());
}

// The user info u:p goes along with the query and the fragment. Text without a scheme falls back
// to being cut at the ?.
TEST(RedactedLink, DropsQueryFragmentAndUserInfo) {
  EXPECT_EQ(redactedLink(QStringLiteral("https://u:p@a.test/p?x=1#y")), QStringLiteral("https://a.test/p"));
  EXPECT_EQ(redactedLink(QStringLiteral("not a link?secret")), QStringLiteral("not a link"));
}

struct RefusalCase {
  const char* name;
  const char* url;
  bool allowed;
};

class LinkRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(LinkRefusals, AllowOnlyHttpsWithAHost) {
  EXPECT_EQ(linkRefusal(QString::fromUtf8(GetParam().url)).isEmpty(), GetParam().allowed);
}

// The refused rows cover a wrong scheme, an empty host, a relative path, the empty string and a
// host with a space.
INSTANTIATE_TEST_SUITE_P(Cases, LinkRefusals,
                         testing::Values(RefusalCase{"Https", "https://a.test/x?y=1", true},
                                         RefusalCase{"HttpsWithPort", "https://a.test:8443/", true},
                                         RefusalCase{"Http", "http://a.test/", false},
                                         RefusalCase{"File", "file:///etc/passwd", false},
                                         RefusalCase{"NoHost", "https:///path", false},
                                         RefusalCase{"Javascript", "javascript:alert(1)", false},
                                         RefusalCase{"Relative", "/path", false},
                                         RefusalCase{"Empty", "", false},
                                         RefusalCase{"Blank", "https://a b.test/", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class LinkOpening : public testing::Test {
 protected:
  // The lambda captures the fixture, which outlives each test body. It records every URL it is
  // given and answers with succeed.
  void SetUp() override {
    LinkOpener::setOpener([this](const QUrl& url) {
      opened.append(url.toString());
      return succeed;
    });
  }
  // The opener is static, so leaving the recorder installed would reach later tests.
  void TearDown() override { LinkOpener::setOpener({}); }
  QStringList opened;
  bool succeed = true;
};

TEST_F(LinkOpening, OpensTheNormalizedLink) {
  EXPECT_EQ(LinkOpener::open(QStringLiteral(" http://a.test:80/x ")), QString());
  EXPECT_EQ(opened, QStringList{QStringLiteral("https://a.test/x")});
}

// Both open and openAsIs return the refusal without ever reaching the opener.
TEST_F(LinkOpening, RefusesWithAMessageAndOpensNothing) {
  EXPECT_EQ(LinkOpener::open(QStringLiteral("file:///etc/passwd")),
            QStringLiteral("This link cannot be opened: only secure https links are allowed."));
  EXPECT_EQ(LinkOpener::openAsIs(QStringLiteral("http://a.test/")),
            QStringLiteral("This link cannot be opened: only secure https links are allowed."));
  EXPECT_TRUE(opened.isEmpty());
}

// An opener that returns false gives the browser message rather than an empty string.
TEST_F(LinkOpening, ReportsABrowserThatDoesNotStart) {
  succeed = false;
  EXPECT_EQ(LinkOpener::openAsIs(QStringLiteral("https://a.test/")),
            QStringLiteral("The default browser could not be started."));
}

}  // namespace
}  // namespace app

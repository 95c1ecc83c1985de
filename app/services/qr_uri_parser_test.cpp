/*
 * Table-driven checks of QrUriParser. Each LinkCase gives an input text together with the expected
 * matches() answer and the expected extracted payload, and one parameterized test asserts both for
 * every case.
 */
#include "services/qr_uri_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace app {
namespace {

struct LinkCase {
  const char* name;
  QString text;
  bool matches;
  std::optional<QString> payload;
};
// Test output names a failing case instead of printing its fields.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class QrUriParserTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(QrUriParserTest, Parses) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(QrUriParser::matches(c.text), c.matches);
  EXPECT_EQ(QrUriParser::extractEncryptedData(c.text), c.payload);
}

// The upper-case three-slash case shows that only the lower-case form drops the extra slash, so
// the payload becomes "/abc". Prefix-only texts match but yield no payload, and a scheme that is
// not at the start fails both checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, QrUriParserTest,
    ::testing::Values(
        LinkCase{"two_slashes", QStringLiteral("xxkelvra://abc"), true, QStringLiteral("abc")},
        LinkCase{"two_slashes_upper_case", QStringLiteral("XXKELVRA://abc"), true, QStringLiteral("abc")},
        LinkCase{"three_slashes_with_blanks", QStringLiteral("  xxkelvra:///abc \n"), true, QStringLiteral("abc")},
        LinkCase{"three_slashes_upper_case_keeps_slash", QStringLiteral("XXKELVRA:///abc"), true,
                 QStringLiteral("/abc")},
        LinkCase{"payload_case_kept", QStringLiteral("xxKelvra://AbC=="), true, QStringLiteral("AbC==")},
        LinkCase{"prefix_only", QStringLiteral("xxkelvra://"), true, std::nullopt},
        LinkCase{"three_slashes_only", QStringLiteral("xxkelvra:///"), true, std::nullopt},
        LinkCase{"other_scheme", QStringLiteral("https://abc"), false, std::nullopt},
        LinkCase{"scheme_without_slashes", QStringLiteral("xxkelvra:abc"), false, std::nullopt},
        LinkCase{"scheme_not_at_start", QStringLiteral("see xxkelvra://abc"), false, std::nullopt},
        LinkCase{"empty", QString(), false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app

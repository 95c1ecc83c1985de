/*
 * Table-driven tests for the route-list helpers. The normalise cases pin down which runs of
 * separators or white space split the text. The check cases show that every piece is kept in the
 * stored text, while only the pieces that are no network of the family are listed as invalid. A
 * last test checks the error message built from a check.
 */
#include "view_models/route_list.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

// text is the input, and expected is the normalised result.
struct NormaliseCase {
  const char* name;
  const char* text;
  const char* expected;
};

class NormaliseRoutes : public testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseRoutes, GivesOneRoutePerLine) {
  EXPECT_EQ(normaliseRoutes(QString::fromUtf8(GetParam().text)), QString::fromUtf8(GetParam().expected));
}

// A single space or tab never splits, but any two white-space characters do. "\r\n" splits as two
// white-space characters, and the trailing "\r\n" leaves an empty piece that is dropped. Input
// that is only separators, or empty, gives an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormaliseRoutes,
    testing::Values(
        NormaliseCase{"CommaAndSpace", "10.0.0.0/8, 192.168.0.0/16", "10.0.0.0/8\n192.168.0.0/16"},
        NormaliseCase{"SingleSpaceDoesNotSplit", "10.0.0.0/8 192.168.0.0/16", "10.0.0.0/8 192.168.0.0/16"},
        NormaliseCase{"TwoSpaces", "10.0.0.0/8  192.168.0.0/16", "10.0.0.0/8\n192.168.0.0/16"},
        NormaliseCase{"TabAndSpace", "10.0.0.0/8\t 192.168.0.0/16", "10.0.0.0/8\n192.168.0.0/16"},
        NormaliseCase{"SingleTabDoesNotSplit", "10.0.0.0/8\t192.168.0.0/16", "10.0.0.0/8\t192.168.0.0/16"},
        NormaliseCase{"NoBreakSpaceAndSpace", "10.0.0.0/8\u00a0 192.168.0.0/16", "10.0.0.0/8\n192.168.0.0/16"},
        NormaliseCase{"BlanksAroundPieces", "  10.0.0.0/8 ;\t192.168.0.0/16 ", "10.0.0.0/8\n192.168.0.0/16"},
        NormaliseCase{"CarriageReturns", "10.0.0.0/8\r\n192.168.0.0/16\r\n", "10.0.0.0/8\n192.168.0.0/16"},
        NormaliseCase{"SeparatorRuns", ";;10.0.0.0/8,,;\n\n\n192.168.0.0/16;", "10.0.0.0/8\n192.168.0.0/16"},
        NormaliseCase{"OnlySeparators", " ;, \n ; ", ""},
        NormaliseCase{"Empty", "", ""},
        NormaliseCase{"AlreadyNormal", "fd00::/8\n2001:db8::/32", "fd00::/8\n2001:db8::/32"}),
    [](const auto& info) { return std::string(info.param.name); });

// listed is the expected stored text, and invalid holds the expected rejected pieces, as typed.
struct CheckCase {
  const char* name;
  RouteFamily family;
  const char* text;
  const char* listed;
  QStringList invalid;
};

class CheckRoutes : public testing::TestWithParam<CheckCase> {};

// What was typed is kept, the pieces that are no network named.
TEST_P(CheckRoutes, KeepsEveryPieceAndNamesThoseThatAreNoNetworkOfTheFamily) {
  const RouteListCheck check = checkRoutes(QString::fromUtf8(GetParam().text), GetParam().family);
  EXPECT_EQ(check.text, QString::fromUtf8(GetParam().listed));
  EXPECT_EQ(check.invalid, GetParam().invalid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckRoutes,
    testing::Values(
        CheckCase{"Ipv4Networks", RouteFamily::ipv4, "10.0.0.0/8,192.168.0.0/16  0.0.0.0/0",
                  "10.0.0.0/8\n192.168.0.0/16\n0.0.0.0/0", {}},
        CheckCase{"Ipv4HostRoute", RouteFamily::ipv4, "203.0.113.7/32", "203.0.113.7/32", {}},
        CheckCase{"Ipv4HostBitsSet", RouteFamily::ipv4, "10.0.0.1/8", "10.0.0.1/8", {"10.0.0.1/8"}},
        CheckCase{"Ipv4NoPrefix", RouteFamily::ipv4, "10.0.0.0", "10.0.0.0", {"10.0.0.0"}},
        CheckCase{"Ipv4PrefixTooLong", RouteFamily::ipv4, "10.0.0.0/33", "10.0.0.0/33", {"10.0.0.0/33"}},
        CheckCase{"Ipv4ShortForm", RouteFamily::ipv4, "10/8", "10/8", {"10/8"}},
        CheckCase{"Ipv4SignedPrefix", RouteFamily::ipv4, "10.0.0.0/+8", "10.0.0.0/+8", {"10.0.0.0/+8"}},
        CheckCase{"Ipv4TwoSlashes", RouteFamily::ipv4, "10.0.0.0/8/8", "10.0.0.0/8/8", {"10.0.0.0/8/8"}},
        CheckCase{"Ipv4Garbage", RouteFamily::ipv4, "10.0.0.0/8, x;  172.16.0.0/12", "10.0.0.0/8\nx\n172.16.0.0/12",
                  {"x"}},
        CheckCase{"Ipv4TwoRoutesOneBlankApart", RouteFamily::ipv4, "10.0.0.0/8 172.16.0.0/12",
                  "10.0.0.0/8 172.16.0.0/12", {"10.0.0.0/8 172.16.0.0/12"}},
        CheckCase{"Ipv6InIpv4List", RouteFamily::ipv4, "fd00::/8", "fd00::/8", {"fd00::/8"}},
        CheckCase{"Ipv6Networks", RouteFamily::ipv6, "fd00::/8,2001:db8::/32\n::/0", "fd00::/8\n2001:db8::/32\n::/0",
                  {}},
        CheckCase{"Ipv6HostBitsSet", RouteFamily::ipv6, "fe80::1/10", "fe80::1/10", {"fe80::1/10"}},
        CheckCase{"Ipv6PrefixTooLong", RouteFamily::ipv6, "2001:db8::/129", "2001:db8::/129", {"2001:db8::/129"}},
        CheckCase{"Ipv6Scoped", RouteFamily::ipv6, "fe80::%eth0/10", "fe80::%eth0/10", {"fe80::%eth0/10"}},
        CheckCase{"Ipv4InIpv6List", RouteFamily::ipv6, "10.0.0.0/8", "10.0.0.0/8", {"10.0.0.0/8"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The invalid pieces are joined with ", " in typed order, and a list with none gives a null
// QString.
TEST(RouteErrorText, NamesTheFamilyAndEveryInvalidPiece) {
  EXPECT_EQ(routeErrorText(checkRoutes(QStringLiteral("x, 10.0.0.1/8"), RouteFamily::ipv4), RouteFamily::ipv4),
            QStringLiteral("Not an IPv4 route: x, 10.0.0.1/8"));
  EXPECT_EQ(routeErrorText(checkRoutes(QStringLiteral("fd00::/8"), RouteFamily::ipv6), RouteFamily::ipv6),
            QString());
}

}  // namespace
}  // namespace app

/*
 * Checks expiryBadge at the end instant, at the seven-day line, with a now outside UTC and with
 * malformed strings, then the badge words and the padding of history times.
 */
#include "view_models/account_format.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

// Builds an instant in UTC so that the remaining time against the midnight-UTC end is exact.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

struct BadgeCase {
  const char* name;
  const char* expiry;
  QDateTime now;
  ExpiryBadge badge;
};

class ExpiryBadges : public testing::TestWithParam<BadgeCase> {};

TEST_P(ExpiryBadges, FollowTheRemainingTime) {
  // Each case's name becomes the test's name through the lambda passed to
  // INSTANTIATE_TEST_SUITE_P.
  EXPECT_EQ(expiryBadge(QString::fromLatin1(GetParam().expiry), GetParam().now), GetParam().badge);
}

// At midnight itself 0 remains, which is not below zero, so the badge is soon and not expired.
// "+2026122" has eight characters but fails the digit check before any toInt runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiryBadges,
    testing::Values(
        BadgeCase{"NoonTheDayBefore", "20261220", utc(2026, 12, 19, 12), ExpiryBadge::expiringSoon},
        BadgeCase{"MidnightStartOfDay", "20261220", utc(2026, 12, 20), ExpiryBadge::expiringSoon},
        BadgeCase{"OneSecondAfter", "20261220", utc(2026, 12, 20, 0, 0, 1), ExpiryBadge::expired},
        BadgeCase{"ExactlySevenDays", "20261220", utc(2026, 12, 13), ExpiryBadge::active},
        BadgeCase{"SevenDaysLessOneSecond", "20261220", utc(2026, 12, 13, 0, 0, 1),
                  ExpiryBadge::expiringSoon},
        BadgeCase{"FarAhead", "20271231", utc(2026, 12, 16), ExpiryBadge::active},
        BadgeCase{"LocalTimeOfNowCounts", "20261220",
                  QDateTime(QDate(2026, 12, 20), QTime(1, 0), QTimeZone(3600)), ExpiryBadge::expiringSoon},
        BadgeCase{"Dashes", "2026-12-20", utc(2026, 12, 16), ExpiryBadge::none},
        BadgeCase{"SevenDigits", "2026122", utc(2026, 12, 16), ExpiryBadge::none},
        BadgeCase{"SignedNumber", "+2026122", utc(2026, 12, 16), ExpiryBadge::none},
        BadgeCase{"NoSuchMonth", "20261320", utc(2026, 12, 16), ExpiryBadge::none},
        BadgeCase{"NoSuchDay", "20260230", utc(2026, 12, 16), ExpiryBadge::none},
        BadgeCase{"Empty", "", utc(2026, 12, 16), ExpiryBadge::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExpiryBadgeText, IsTheShownWord) {
  EXPECT_EQ(expiryBadgeText(ExpiryBadge::expired), QStringLiteral("EXPIRED"));
  EXPECT_EQ(expiryBadgeText(ExpiryBadge::expiringSoon), QStringLiteral("EXPIRING SOON"));
  EXPECT_EQ(expiryBadgeText(ExpiryBadge::active), QStringLiteral("Active"));
  EXPECT_EQ(expiryBadgeText(ExpiryBadge::none), QString());
}

// With no zone given these are local times; the date and clock are read as held and seconds are
// dropped, so 23:59:59 shows 23:59.
TEST(HistoryTime, PadsEverythingButTheYear) {
  EXPECT_EQ(formatHistoryTime(QDateTime(QDate(2026, 3, 3), QTime(9, 5))), QStringLiteral("2026-03-03 09:05"));
  EXPECT_EQ(formatHistoryTime(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59))),
            QStringLiteral("2026-12-31 23:59"));
  EXPECT_EQ(formatHistoryTime(QDateTime(QDate(987, 1, 2), QTime(0, 0))), QStringLiteral("987-01-02 00:00"));
}

}  // namespace
}  // namespace app

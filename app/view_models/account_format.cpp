/*
 * Turns an eight-digit subscription end date and the current time into an expiry badge and its
 * shown word, and writes history times as year-month-day hour:minute. expiryBadge only classifies;
 * callers pass its result to expiryBadgeText to get the word.
 */
#include "view_models/account_format.h"

#include <QDate>
#include <QTimeZone>

namespace app {

ExpiryBadge expiryBadge(const QString& expiry, const QDateTime& now) {
  if (expiry.size() != 8) return ExpiryBadge::none;
  for (QChar c : expiry) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return ExpiryBadge::none;
  }
  // Every character is a digit by now, so each toInt parses; a date that does not exist, such as
  // 20260230, still gives an invalid QDate.
  const QDate day(expiry.left(4).toInt(), expiry.mid(4, 2).toInt(), expiry.mid(6, 2).toInt());
  if (!day.isValid()) return ExpiryBadge::none;
  const QDateTime end(day, QTime(0, 0), QTimeZone::utc());
  // msecsTo compares instants, so the zone of now counts: 01:00 at +01:00 on 2026-12-20 is
  // midnight UTC, which leaves 0 for "20261220", not below zero.
  const qint64 remainingMs = now.msecsTo(end);
  if (remainingMs < 0) return ExpiryBadge::expired;
  constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
  // Integer division drops the remainder: 6 days 23 hours gives 6, which is soon; exactly 7 days
  // gives 7, which is active.
  if (remainingMs / kDayMs < 7) return ExpiryBadge::expiringSoon;
  return ExpiryBadge::active;
}

QString expiryBadgeText(ExpiryBadge badge) {
  switch (badge) {
    case ExpiryBadge::expired: return QStringLiteral("EXPIRED");
    case ExpiryBadge::expiringSoon: return QStringLiteral("EXPIRING SOON");
    case ExpiryBadge::active: return QStringLiteral("Active");
    case ExpiryBadge::none: break;
  }
  return {};
}

QString formatHistoryTime(const QDateTime& time) {
  const QDate date = time.date();
  const QTime clock = time.time();
  // Only the parts after the year are padded, so year 987 stays "987" while month 1 becomes "01".
  const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(QString::number(date.year()), two(date.month()), two(date.day()), two(clock.hour()),
           two(clock.minute()));
}

}  // namespace app

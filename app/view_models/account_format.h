#pragma once

// Display logic of the account and history screens.

#include <QDateTime>
#include <QString>

namespace app {

enum class ExpiryBadge { none, expired, expiringSoon, active };

// The badge of a subscription end written as eight digits (year, month,
// day; midnight UTC at the start of that day). Anything else, a date that
// does not exist included, gives none. Below zero remaining: expired; fewer
// than seven whole days: expiring soon; else active.
ExpiryBadge expiryBadge(const QString& expiry, const QDateTime& now);
// "EXPIRED", "EXPIRING SOON", "Active"; empty for none.
QString expiryBadgeText(ExpiryBadge badge);

// A history record's connect time: year, "-", month, "-", day, " ", hour,
// ":", minute, the last four zero-padded to two digits, as the record holds
// the time.
QString formatHistoryTime(const QDateTime& time);

}  // namespace app

/*
 * Writes and reads the ISO-8601 text the history holds. toIso8601 marks only UTC times with "Z",
 * and parseIso8601 returns UTC for any zone designator and local time otherwise.
 */
#include "models/iso_date_time.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace app {

QString toIso8601(const QDateTime& time) {
  const bool utc = time.timeSpec() == Qt::UTC;
  const QDateTime shown = utc ? time : time.toLocalTime();
  return shown.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
         (utc ? QStringLiteral("Z") : QString());
}

std::optional<QDateTime> parseIso8601(const QString& text) {
  // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction, 8 the whole designator, 9 the
  // offset sign and 10 to 11 the offset.
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
      R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // An absent group captures empty text, which toInt reads as 0, so a date alone becomes midnight.
  const auto number = [&m](int group) { return m.captured(group).toInt(); };

  const QDate date(number(1), number(2), number(3));
  int millis = 0;
  if (const QString fraction = m.captured(7); !fraction.isEmpty()) {
    // Pads, then keeps three digits: "5" gives 500 ms and "0421" gives 42 ms.
    millis = (fraction + QStringLiteral("00")).left(3).toInt();
  }
  const QTime time(number(4), number(5), number(6), millis);
  if (!date.isValid() || !time.isValid()) return std::nullopt;

  if (m.captured(8).isEmpty()) return QDateTime(date, time, Qt::LocalTime);
  int offsetSeconds = 0;
  if (!m.captured(9).isEmpty()) {
    if (number(10) > 23 || number(11) > 59) return std::nullopt;
    offsetSeconds = (number(10) * 60 + number(11)) * 60;
    if (m.captured(9) == QLatin1String("-")) offsetSeconds = -offsetSeconds;
  }
  // Subtracting the offset gives UTC: 10:00 with "+02:00" becomes 08:00Z.
  return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

}  // namespace app

/*
 * Builds the text forms of Exception: a timeout remembers how long it waited, and toString puts
 * each kind's label before its message, with the waited time formatted for timeouts.
 */
#include "core/result.h"

namespace app {

Exception Exception::timeout(std::chrono::microseconds waited) {
  Exception e(Kind::timeout, QStringLiteral("Future not completed"));
  // Only this factory sets the waited time; every other kind keeps zero.
  e._waited = waited;
  return e;
}

QString formatWaitedDuration(std::chrono::microseconds waited) {
  const bool negative = waited.count() < 0;
  // The sign is printed apart and the fields come from the magnitude; e.g. 3723004005 µs gives
  // 4005 µs, 3 s, 62 % 60 = 2 min and 1 h, so 1:02:03.004005.
  const long long total = negative ? -waited.count() : waited.count();
  const long long micros = total % 1000000;
  const long long seconds = (total / 1000000) % 60;
  const long long minutes = (total / 60000000) % 60;
  const long long hours = total / 3600000000LL;
  return QStringLiteral("%1%2:%3:%4.%5")
      .arg(negative ? QStringLiteral("-") : QString())
      .arg(hours)
      .arg(minutes, 2, 10, QLatin1Char('0'))
      .arg(seconds, 2, 10, QLatin1Char('0'))
      .arg(micros, 6, 10, QLatin1Char('0'));
}

QString Exception::toString() const {
  switch (_kind) {
    case Kind::plain: return QStringLiteral("Exception: ") + _message;
    case Kind::badState: return QStringLiteral("Bad state: ") + _message;
    case Kind::unsupported: return QStringLiteral("Unsupported operation: ") + _message;
    case Kind::timeout:
      return QStringLiteral("TimeoutException after ") + formatWaitedDuration(_waited) +
             QStringLiteral(": ") + _message;
    case Kind::format: return QStringLiteral("FormatException: ") + _message;
    case Kind::range: return QStringLiteral("RangeError: ") + _message;
  }
  return _message;
}

}  // namespace app

/*
 * Turns route-list text into one route per line and names the pieces that are no network of a
 * family. pieces splits on separator runs or on two or more white-space characters, trims, and
 * drops empty pieces. normaliseRoutes and checkRoutes both build on it, and checkRoutes passes
 * each piece to isNetwork. routeListPrefix caps a text at kRouteListMaxLength, and routeErrorText
 * turns the invalid pieces into one message.
 */
#include "view_models/route_list.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace app {
namespace {

bool isNetwork(const QString& piece, RouteFamily family) {
  const qsizetype slash = piece.indexOf(QLatin1Char('/'));
  if (slash <= 0 || slash != piece.lastIndexOf(QLatin1Char('/'))) return false;
  const QString addressText = piece.left(slash);
  const QString prefixText = piece.mid(slash + 1);
  if (prefixText.isEmpty() || prefixText.size() > 3) return false;
  for (QChar c : prefixText) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  const int prefix = prefixText.toInt();
  QHostAddress address;
  if (!address.setAddress(addressText)) return false;
  // Scoped addresses ("fe80::1%eth0") name an interface, not a network.
  if (!address.scopeId().isEmpty()) return false;
  const bool v4 = address.protocol() == QHostAddress::IPv4Protocol;
  if (family == RouteFamily::ipv4) {
    // Only dotted quads: setAddress also takes "10" or "10.1" as IPv4.
    if (!v4 || addressText.count(QLatin1Char('.')) != 3 || prefix > 32) return false;
    const quint32 value = address.toIPv4Address();
    // A prefix of 0 is handled apart, because shifting a 32-bit value by 32 is undefined.
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return (value & ~mask) == 0;
  }
  if (address.protocol() != QHostAddress::IPv6Protocol || prefix > 128) return false;
  const Q_IPV6ADDR bytes = address.toIPv6Address();
  // Every bit from prefix to 127 must be clear. For example, bit 10 is byte 1, mask 0x20, and
  // "fe80::1/10" fails at bit 127.
  for (int bit = prefix; bit < 128; ++bit) {
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

QStringList pieces(const QString& text) {
  // The expression is compiled once. With the Unicode option, \s also matches a no-break space.
  static const QRegularExpression separators(QStringLiteral("[\\n;,]+|\\s{2,}"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  QStringList out;
  for (const QString& piece : text.split(separators)) {
    const QString trimmed = piece.trimmed();
    if (!trimmed.isEmpty()) out.append(trimmed);
  }
  return out;
}

}  // namespace

QString normaliseRoutes(const QString& text) { return pieces(text).join(QLatin1Char('\n')); }

RouteListCheck checkRoutes(const QString& text, RouteFamily family) {
  const QStringList all = pieces(text);
  RouteListCheck check;
  for (const QString& piece : all) {
    if (!isNetwork(piece, family)) check.invalid.append(piece);
  }
  check.text = all.join(QLatin1Char('\n'));
  return check;
}

QString routeListPrefix(const QString& text) {
  if (text.size() <= kRouteListMaxLength) return text;
  qsizetype end = kRouteListMaxLength;
  // If the last kept unit is a high surrogate it is dropped, so the result is 16383 units long
  // instead of ending in half a pair.
  if (text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end);
}

QString routeListCutText() {
  return QStringLiteral("Only the first %1 characters are kept").arg(kRouteListMaxLength);
}

QString routeErrorText(const RouteListCheck& check, RouteFamily family) {
  if (check.invalid.isEmpty()) return {};
  const QString name = family == RouteFamily::ipv4 ? QStringLiteral("IPv4") : QStringLiteral("IPv6");
  return QStringLiteral("Not an %1 route: %2").arg(name, check.invalid.join(QStringLiteral(", ")));
}

}  // namespace app

#pragma once

// The route-list texts of the routing screen: one route per line, joined by
// "\n", no empty lines and no white space around a route.

#include <QString>
#include <QStringList>

namespace app {

enum class RouteFamily { ipv4, ipv6 };

// The most characters one route list takes (a thousand routes and more):
// the field lays out every line of its text (a paste of megabytes took
// gigabytes of memory), and the engine runs one route command per line.
inline constexpr qsizetype kRouteListMaxLength = 16384;

// The first kRouteListMaxLength characters of `text` (one fewer where that
// would split a surrogate pair).
QString routeListPrefix(const QString& text);

// "Only the first 16384 characters are kept", said of a list cut to its bound.
QString routeListCutText();

struct RouteListCheck {
  // Every piece in list form, in the order typed: what is stored (the
  // engine passes over a line that is no route).
  QString text;
  // Pieces that are not a network of the family in slash notation, as typed.
  QStringList invalid;

  bool operator==(const RouteListCheck&) const = default;
};

// Splits wherever line breaks, semicolons or commas follow each other and
// wherever two or more white-space characters do ("[\n;,]+|\s{2,}"; a
// single blank does not split), removes the white space around each piece,
// drops the empty ones and joins the rest with "\n".
QString normaliseRoutes(const QString& text);

// The normalised list, and its pieces that are not a network of `family`:
// an address, "/" and a prefix length within the family's range, with no
// host bits set (the route commands refuse those).
RouteListCheck checkRoutes(const QString& text, RouteFamily family);

// "Not an IPv4 route: 10.0.0.1/8, x" for the invalid pieces; empty when
// there are none.
QString routeErrorText(const RouteListCheck& check, RouteFamily family);

}  // namespace app

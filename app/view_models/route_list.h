#pragma once

// The route-list texts of the routing screen: one route per line, joined by
// "\n", no empty lines and no white space around a route.

#include <QString>
#include <QStringList>

namespace app {

enum class RouteFamily { ipv4, ipv6 };

struct RouteListCheck {
  // The valid routes in list form, in the order they were typed.
  QString text;
  // Pieces that are not a network of the family in slash notation, as typed.
  QStringList invalid;

  bool operator==(const RouteListCheck&) const = default;
};

// Splits on every run of white space, line breaks, semicolons and commas,
// drops empty pieces and joins the rest with "\n". A single space separates
// too: no route contains one, so two routes typed "a b" are two routes.
QString normaliseRoutes(const QString& text);

// The normalised list with only the pieces that are a network of `family`:
// an address, "/" and a prefix length within the family's range, with no
// host bits set (the route commands refuse those).
RouteListCheck checkRoutes(const QString& text, RouteFamily family);

// "Not an IPv4 route: 10.0.0.1/8, x" for the invalid pieces; empty when
// there are none.
QString routeErrorText(const RouteListCheck& check, RouteFamily family);

}  // namespace app

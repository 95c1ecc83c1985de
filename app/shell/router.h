#pragma once

// The application's screen router: a route table of path patterns with path
// parameters, one redirect rule, shell routes whose pages live inside a
// shared frame, and a page stack that the window's StackView follows.
//
// Locations are texts like "/home/log" or "/qr-import/abc%2Bdef". A pattern
// segment ":name" matches one non-empty segment; its value is
// percent-decoded, so a payload encoded as one segment keeps its "/" and "+".
// A query or fragment is kept in the location but ignored for matching.
//
// `go` replaces the whole stack with the target's page; `push` puts the
// target's page on top, and `back` closes the top page (never the last one).
// The window's StackView mirrors the stack through the `replaced`, `pushed`
// and `popped` signals; each page is a map with the keys "location",
// "screen" (the QML type of the screen, empty for the not-found page),
// "shell" (the QML type of the frame around it, or empty), "params" and
// "extra" (the navigation's extra value).
//
// Routes may mark a parameter as sensitive (a credential payload): the
// location is then never logged, and `displayLocation` hides the value.

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace app {

struct RouteDefinition {
  QString pattern;
  QString screen;
  // The QML type of the frame the screen is shown in, or empty for a
  // top-level screen.
  QString shell{};
  // The path parameter whose value must never be logged or shown, if any.
  QString sensitiveParam{};
};

struct RouteMatch {
  const RouteDefinition* route = nullptr;
  QVariantMap params;
};

class RouteTable {
 public:
  void add(RouteDefinition route);
  // The first route whose pattern matches the location's path, or none.
  std::optional<RouteMatch> match(const QString& location) const;
  const QList<RouteDefinition>& routes() const noexcept { return _routes; }

 private:
  QList<RouteDefinition> _routes;
};

// The path part of a location: without query and fragment.
QString locationPath(const QString& location);

// Answers the location to go to instead, or none to stay with the target.
using RedirectRule = std::function<std::optional<QString>(const QString& location)>;

class Router : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString location READ location NOTIFY locationChanged)
  Q_PROPERTY(int depth READ depth NOTIFY locationChanged)
  Q_PROPERTY(QVariantMap currentPage READ currentPage NOTIFY locationChanged)

 public:
  Router(RouteTable routes, QString initialLocation, RedirectRule redirect = {},
         QObject* parent = nullptr);

  // The location of the top page.
  QString location() const;
  int depth() const { return static_cast<int>(_stack.size()); }
  QVariantMap currentPage() const;
  QList<QVariantMap> pages() const { return _stack; }
  QString initialLocation() const { return _initialLocation; }

  // Replaces the stack with the page of `location` (after redirects).
  Q_INVOKABLE void go(const QString& location, const QVariant& extra = {});
  // Puts the page of `location` (after redirects) on top.
  Q_INVOKABLE void push(const QString& location, const QVariant& extra = {});
  // Closes the top page; false (and nothing happens) when only one is left.
  Q_INVOKABLE bool back();
  // Builds the stack of the initial location; the window calls it once its
  // StackView listens.
  Q_INVOKABLE void start();
  // The location with the value of a sensitive parameter hidden.
  Q_INVOKABLE QString displayLocation(const QString& location) const;

  // The page a location leads to after redirects (the not-found page when
  // no route matches).
  QVariantMap resolve(const QString& location, const QVariant& extra = {}) const;

 signals:
  void replaced(const QVariantMap& page);
  void pushed(const QVariantMap& page);
  void popped();
  void locationChanged();

 private:
  QString applyRedirects(const QString& location) const;
  void logNavigation(const char* action, const QVariantMap& page) const;

  RouteTable _routes;
  QString _initialLocation;
  RedirectRule _redirect;
  QList<QVariantMap> _stack;
  bool _started = false;
};

}  // namespace app

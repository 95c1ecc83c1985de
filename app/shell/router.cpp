/*
 * Maps slash-separated locations to screens and keeps a navigation stack of page maps. RouteTable
 * tries its patterns in the order they were added and captures ":name" segments as percent-decoded
 * parameters. Router::resolve runs the redirect rule before matching, so each page records the
 * final location along with its screen, shell, params, pattern and extra. go replaces the whole
 * stack, push appends a page, and back pops one; each emits its own signal before locationChanged.
 * Every navigation is logged, with any sensitive parameter masked.
 */
#include "shell/router.h"

#include <QStringList>
#include <QUrl>

#include <utility>

#include "core/console.h"

namespace app {
namespace {

// Redirects that keep pointing elsewhere end after this many steps, at the
// location reached then.
constexpr int kMaxRedirects = 8;

// For example, "/home/log/" gives ["home", "log"] and "/" gives []. Interior empty segments such
// as in "/a//b" are kept.
QStringList pathSegments(const QString& path) {
  QStringList segments = path.split(u'/');
  // A leading "/" gives an empty first segment; a trailing one an empty last.
  if (!segments.isEmpty() && segments.front().isEmpty()) segments.removeFirst();
  if (!segments.isEmpty() && segments.back().isEmpty()) segments.removeLast();
  return segments;
}

}  // namespace

// The path ends at the earlier of '?' or '#': "/qr-import/abc?x=1#y" gives "/qr-import/abc".
QString locationPath(const QString& location) {
  qsizetype end = location.size();
  for (QChar stop : {u'?', u'#'}) {
    const qsizetype at = location.indexOf(stop);
    if (at >= 0 && at < end) end = at;
  }
  return location.left(end);
}

void RouteTable::add(RouteDefinition route) { _routes.append(std::move(route)); }

std::optional<RouteMatch> RouteTable::match(const QString& location) const {
  const QString path = locationPath(location);
  // Locations that do not start with "/" never match any route.
  if (!path.startsWith(u'/')) return std::nullopt;
  const QStringList segments = pathSegments(path);
  for (const RouteDefinition& route : _routes) {
    const QStringList pattern = pathSegments(route.pattern);
    // Segment counts must be equal, so "/home" never matches "/home/log".
    if (pattern.size() != segments.size()) continue;
    RouteMatch match{&route, {}};
    bool matched = true;
    for (qsizetype i = 0; i < pattern.size() && matched; ++i) {
      if (pattern[i].startsWith(u':')) {
        if (segments[i].isEmpty()) {
          matched = false;
        } else {
          // The captured value is percent-decoded, so "a%2Fb" becomes "a/b".
          match.params.insert(pattern[i].mid(1), QUrl::fromPercentEncoding(segments[i].toUtf8()));
        }
      } else {
        matched = pattern[i] == segments[i];
      }
    }
    // The first route that matches wins, in the order the routes were added.
    if (matched) return match;
  }
  return std::nullopt;
}

Router::Router(RouteTable routes, QString initialLocation, RedirectRule redirect, QObject* parent)
    : QObject(parent),
      _routes(std::move(routes)),
      _initialLocation(std::move(initialLocation)),
      _redirect(std::move(redirect)) {}

QString Router::location() const {
  // This is empty until the first navigation.
  return _stack.isEmpty() ? QString() : _stack.back().value(QStringLiteral("location")).toString();
}

QVariantMap Router::currentPage() const { return _stack.isEmpty() ? QVariantMap() : _stack.back(); }

QString Router::applyRedirects(const QString& location) const {
  QString target = location;
  // Each step feeds on the previous result. The loop stops when the rule returns nullopt, when a
  // target points to itself, or after 8 steps, returning the last target reached.
  for (int step = 0; _redirect && step < kMaxRedirects; ++step) {
    std::optional<QString> next = _redirect(target);
    if (!next || *next == target) break;
    target = *next;
  }
  return target;
}

QVariantMap Router::resolve(const QString& location, const QVariant& extra) const {
  // Redirects run before matching, so the page stores where navigation actually lands.
  const QString target = applyRedirects(location);
  QVariantMap page;
  page.insert(QStringLiteral("location"), target);
  page.insert(QStringLiteral("extra"), extra);
  if (std::optional<RouteMatch> match = _routes.match(target)) {
    page.insert(QStringLiteral("screen"), match->route->screen);
    page.insert(QStringLiteral("shell"), match->route->shell);
    page.insert(QStringLiteral("params"), match->params);
    page.insert(QStringLiteral("pattern"), match->route->pattern);
  } else {
    page.insert(QStringLiteral("screen"), QString());
    page.insert(QStringLiteral("shell"), QString());
    page.insert(QStringLiteral("params"), QVariantMap());
    page.insert(QStringLiteral("pattern"), QString());
  }
  return page;
}

void Router::start() {
  // Any earlier go or push also sets _started, so start then never visits the initial location.
  if (_started) return;
  _started = true;
  go(_initialLocation);
}

void Router::go(const QString& location, const QVariant& extra) {
  _started = true;
  QVariantMap page = resolve(location, extra);
  logNavigation("go", page);
  // Replacing the stack drops all history, so back right after go returns false.
  _stack = {page};
  emit replaced(page);
  emit locationChanged();
}

void Router::push(const QString& location, const QVariant& extra) {
  _started = true;
  QVariantMap page = resolve(location, extra);
  logNavigation("push", page);
  _stack.append(page);
  emit pushed(page);
  emit locationChanged();
}

bool Router::back() {
  // The last page is never popped.
  if (_stack.size() <= 1) return false;
  _stack.removeLast();
  emit popped();
  emit locationChanged();
  return true;
}

QString Router::displayLocation(const QString& location) const {
  std::optional<RouteMatch> match = _routes.match(location);
  // Routes without a sensitive parameter are logged as given, query included.
  if (!match || match->route->sensitiveParam.isEmpty()) return location;
  // Rebuild from the pattern so that nothing of the hidden value survives,
  // not even its length.
  QStringList shown;
  for (const QString& segment : pathSegments(match->route->pattern)) {
    // For example, "/qr-import/abc" is logged as "/qr-import/<hidden>". Because the text is
    // rebuilt from the pattern, any query or fragment is dropped.
    if (segment == u':' + match->route->sensitiveParam) {
      shown.append(QStringLiteral("<hidden>"));
    } else if (segment.startsWith(u':')) {
      // Other parameters are re-encoded from their decoded values.
      shown.append(QString::fromUtf8(QUrl::toPercentEncoding(match->params.value(segment.mid(1)).toString())));
    } else {
      shown.append(segment);
    }
  }
  return u'/' + shown.join(u'/');
}

void Router::logNavigation(const char* action, const QVariantMap& page) const {
  const QString location = page.value(QStringLiteral("location")).toString();
  // A page counts as found when its screen is non-empty, which only a matched route provides.
  const bool found = !page.value(QStringLiteral("screen")).toString().isEmpty();
  consoleLine(QStringLiteral("router: %1 %2%3")
                  .arg(QLatin1String(action), displayLocation(location),
                       found ? QString() : QStringLiteral(" (no route)")));
}

}  // namespace app

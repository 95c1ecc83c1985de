/*
 * Normalises, redacts, checks and opens links. open() runs normalizeLink, logs a redacted line
 * when the link changed, and hands the result to openAsIs. openAsIs refuses anything but an https
 * link with a host before it calls the opener. The opener is one function for the whole process
 * that tests replace; while it is empty, QDesktopServices opens the link.
 */
#include "view_models/link_policy.h"

#include <QDebug>
#include <QDesktopServices>
#include <QRegularExpression>

namespace app {
namespace {

// A function-local static that stays empty until setOpener installs a function; every LinkOpener
// call shares it.
LinkOpener::Opener& opener() {
  static LinkOpener::Opener current;
  return current;
}

// Other schemes give -1, so port 80 never counts as their default.
int defaultPort(const QString& scheme) {
  if (scheme == QLatin1String("https")) return 443;
  if (scheme == QLatin1String("http")) return 80;
  return -1;
}

}  // namespace

NormalizedLink normalizeLink(const QString& text) {
  NormalizedLink link{text.trimmed(), {}};
  if (link.url != text) link.notes.append(QStringLiteral("trimmed"));
  if (link.url.startsWith(QLatin1String("http://"))) {
    link.url = QStringLiteral("https://") + link.url.mid(7);
    link.notes.append(QStringLiteral("upgraded to https"));
  }
  const QUrl parsed(link.url, QUrl::StrictMode);
  if (parsed.isValid() && parsed.port() == 80 && defaultPort(parsed.scheme()) != 80) {
    const qsizetype at = link.url.indexOf(QLatin1String(":80"));
    if (at >= 0) {
      link.url.remove(at, 3);
      link.notes.append(QStringLiteral("stripped :80"));
    }
  }
  return link;
}

QString redactedLink(const QString& text) {
  const QUrl url(text.trimmed());
  // For example, "not a link?secret" is cut at its first ? and gives "not a link".
  if (!url.isValid() || url.scheme().isEmpty()) {
    // Not a link we can take apart: keep only what stands before a query.
    const qsizetype cut = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    return cut < 0 ? text : text.left(cut);
  }
  return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString();
}

QString normalizeLogLine(const QString& original, const NormalizedLink& link) {
  if (link.notes.isEmpty()) return {};
  return QStringLiteral("WebViewScreen.normalizeUrl: %1 \u2014 original=\"%2\" \u2192 normalized=\"%3\"")
      .arg(link.notes.join(QStringLiteral(", ")), redactedLink(original), redactedLink(link.url));
}

QString linkRefusal(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty()) {
    return QStringLiteral("This link cannot be opened: only secure https links are allowed.");
  }
  return {};
}

QString LinkOpener::open(const QString& text) {
  const NormalizedLink link = normalizeLink(text);
  const QString line = normalizeLogLine(text, link);
  if (!line.isEmpty()) qInfo().noquote() << line;
  return openAsIs(link.url);
}

QString LinkOpener::openAsIs(const QString& text) {
  if (QString refusal = linkRefusal(text); !refusal.isEmpty()) return refusal;
  const QUrl url(text, QUrl::StrictMode);
  // A refused link has already returned, so the opener only ever sees https links with a host.
  const bool opened = opener() ? opener()(url) : QDesktopServices::openUrl(url);
  if (!opened) return QStringLiteral("The default browser could not be started.");
  return {};
}

void LinkOpener::setOpener(Opener replacement) { opener() = std::move(replacement); }

}  // namespace app

#pragma once

// Links that the program hands to the default browser.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace app {

struct NormalizedLink {
  QString url;
  // "trimmed", "upgraded to https", "stripped :80", in that order.
  QStringList notes;
};

// Blanks around the text removed; a leading "http://" (lower case only)
// becomes "https://"; an explicit port 80 that is not the scheme's default
// is removed.
NormalizedLink normalizeLink(const QString& text);

// The console line of a normalisation that changed something; empty when
// nothing changed. Both texts are written without their query and fragment,
// which can carry an account's tokens.
QString normalizeLogLine(const QString& original, const NormalizedLink& link);

// A link written for a log: scheme, host, port and path only.
QString redactedLink(const QString& text);

// Empty when `url` may be opened: an https link with a host. Otherwise the
// message shown to the user.
QString linkRefusal(const QString& url);

// Opens links in the default browser after linkRefusal allowed them. The
// opener is replaceable so tests see what would have been opened.
class LinkOpener {
 public:
  using Opener = std::function<bool(const QUrl&)>;

  // Normalises, checks and opens; the message to show, or empty on success.
  static QString open(const QString& text);
  // Checks and opens without normalising (the help and maker links are
  // deployment settings, used as written).
  static QString openAsIs(const QString& text);

  // Replaces the platform opener; an empty function restores it.
  static void setOpener(Opener opener);
};

}  // namespace app

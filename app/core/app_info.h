#pragma once

#include <QString>
#include <QStringView>

namespace app {

// The program's name as the desktop and the platform folders know it.
QString applicationName();

// The start of the program's own links, "xxkelvra://" followed by a
// credential payload: the scheme the desktop entry registers. Defined once
// here for the link channel, the link parser and the scanned codes.
inline constexpr QStringView kLinkPrefix = u"xxkelvra://";

// True when the text, trimmed and lower-cased, starts with kLinkPrefix.
bool isProgramLink(const QString& text);

}  // namespace app

/*
 * Gives the fixed program name and recognizes program links, ignoring case and outer white space.
 */
#include "core/app_info.h"

namespace app {

QString applicationName() { return QStringLiteral("KelvraVPN"); }

bool isProgramLink(const QString& text) { return text.trimmed().toLower().startsWith(kLinkPrefix); }

}  // namespace app

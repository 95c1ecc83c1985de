#include "services/qr_uri_parser.h"

#include "core/app_info.h"

namespace app {

bool QrUriParser::matches(const QString& text) { return isProgramLink(text); }

std::optional<QString> QrUriParser::extractEncryptedData(const QString& text) {
  if (!matches(text)) return std::nullopt;
  const QString trimmed = text.trimmed();
  // The three-slash form: the prefix in lower case, then one more slash.
  const bool threeSlashes = trimmed.startsWith(kLinkPrefix) && trimmed.mid(kLinkPrefix.size()).startsWith(u'/');
  const QString payload = trimmed.mid(kLinkPrefix.size() + (threeSlashes ? 1 : 0));
  if (payload.isEmpty()) return std::nullopt;
  return payload;
}

}  // namespace app

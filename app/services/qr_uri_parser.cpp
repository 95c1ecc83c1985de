#include "services/qr_uri_parser.h"

namespace app {

namespace {

constexpr QStringView kPrefix = u"xxkelvra://";
constexpr QStringView kThreeSlashPrefix = u"xxkelvra:///";

}  // namespace

bool QrUriParser::matches(const QString& text) { return text.trimmed().toLower().startsWith(kPrefix); }

std::optional<QString> QrUriParser::extractEncryptedData(const QString& text) {
  if (!matches(text)) return std::nullopt;
  const QString trimmed = text.trimmed();
  const QString payload = trimmed.startsWith(kThreeSlashPrefix) ? trimmed.mid(kThreeSlashPrefix.size())
                                                                : trimmed.mid(kPrefix.size());
  if (payload.isEmpty()) return std::nullopt;
  return payload;
}

}  // namespace app

#pragma once

// Recognizes the deep-link form of a credential payload, "xxkelvra://" +
// payload (also "xxkelvra:///" + payload), and takes the payload out.

#include <QString>

#include <optional>

namespace app {

class QrUriParser {
 public:
  // True when the text, trimmed and lower-cased, starts with "xxkelvra://".
  static bool matches(const QString& text);
  // The payload, or none for another scheme or an empty payload. The text is
  // trimmed, its case kept. The three-slash form is recognized only in lower
  // case; otherwise the payload follows "://" whatever the scheme's case.
  static std::optional<QString> extractEncryptedData(const QString& text);
};

}  // namespace app

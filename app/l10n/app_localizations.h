#pragma once

// The program's language lookup: English and Japanese. The screens carry
// their own fixed English texts, so a lookup holds no texts of its own; the
// frame's locale picks one, and a locale of another language falls back to
// English when the frame resolves it.

#include <QLocale>
#include <QString>

#include <memory>
#include <stdexcept>

namespace app {

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  // "en" or "ja".
  virtual QString localeName() const = 0;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("en"); }
};

class AppLocalizationsJa final : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("ja"); }
};

// Raised by the lookup for a locale of an unsupported language.
class UnsupportedLocale : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A language code with a deprecated code replaced by its current one
// ("iw" -> "he", "in" -> "id", ...), lower case.
QString currentLanguageCode(const QString& code);

// The lookup of a locale's language: English or Japanese; any other
// language raises UnsupportedLocale naming the locale.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString& languageCode);

class AppLocalizationsDelegate {
 public:
  static const QStringList& supportedLanguages();  // "en", "ja"
  bool isSupported(const QString& languageCode) const;
  // Ready at once; nothing is read from disk.
  std::unique_ptr<AppLocalizations> load(const QString& languageCode) const;
  bool shouldReload(const AppLocalizationsDelegate&) const { return false; }
  // The supported language a frame of this locale shows: its own when
  // supported, else the first supported one (English).
  QString resolve(const QLocale& locale) const;
};

}  // namespace app

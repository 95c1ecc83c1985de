/*
 * Normalises language codes and maps them to the two lookups, English and Japanese.
 * currentLanguageCode lower-cases a code and swaps a withdrawn one for its current form. The
 * lookup, the support check and resolve all pass through it, so "JA" and "ja" are treated alike.
 */
#include "l10n/app_localizations.h"

#include <array>
#include <utility>

namespace app {

namespace {

// Language codes withdrawn from the registry and the code each became.
constexpr std::array<std::pair<const char*, const char*>, 9> kDeprecatedCodes{{
    {"in", "id"},
    {"iw", "he"},
    {"ji", "yi"},
    {"jw", "jv"},
    {"mo", "ro"},
    {"tl", "fil"},
    {"no", "nb"},
    {"sh", "sr"},
    {"aam", "aas"},
}};

}  // namespace

QString currentLanguageCode(const QString& code) {
  const QString lower = code.toLower();
  // The match runs after lower-casing, so "IW" becomes "he"; codes absent from the table come back
  // lower-cased and otherwise unchanged.
  for (const auto& [old, current] : kDeprecatedCodes) {
    if (lower == QLatin1String(old)) return QLatin1String(current);
  }
  return lower;
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString& languageCode) {
  const QString code = currentLanguageCode(languageCode);
  // A deprecated code maps to one that is neither "en" nor "ja", so "iw" becomes "he" and raises.
  if (code == u"en") return std::make_unique<AppLocalizationsEn>();
  if (code == u"ja") return std::make_unique<AppLocalizationsJa>();
  // The message quotes the caller's code as given, not its normalised form.
  throw UnsupportedLocale("no language lookup for the unsupported locale \"" + languageCode.toStdString() + "\"");
}

const QStringList& AppLocalizationsDelegate::supportedLanguages() {
  static const QStringList languages{QStringLiteral("en"), QStringLiteral("ja")};
  return languages;
}

bool AppLocalizationsDelegate::isSupported(const QString& languageCode) const {
  return supportedLanguages().contains(currentLanguageCode(languageCode));
}

std::unique_ptr<AppLocalizations> AppLocalizationsDelegate::load(const QString& languageCode) const {
  return lookupAppLocalizations(languageCode);
}

QString AppLocalizationsDelegate::resolve(const QLocale& locale) const {
  // Only the part before the underscore is used: "de_DE" gives "de", which is unsupported, so the
  // first supported language, "en", is returned.
  const QString code = locale.name().section(u'_', 0, 0);
  return isSupported(code) ? currentLanguageCode(code) : supportedLanguages().first();
}

}  // namespace app

/*
 * Checks the support test, the lookup and its error, the deprecated-code mapping and locale
 * resolution against tables of cases, with each failure traced to the case's code or locale.
 */
#include "l10n/app_localizations.h"

#include <gtest/gtest.h>

namespace app {
namespace {

struct LanguageCase {
  const char* code;
  bool supported;
  const char* loaded;  // the lookup's language, or "" when loading raises
};

TEST(AppLocalizations, SupportLoadAndDeprecatedCodes) {
  // "JA" folds to the supported "ja". The deprecated codes map to he, id and jv, none of them
  // supported, so they raise just as "de" and the empty code do.
  const LanguageCase cases[] = {
      {"en", true, "en"}, {"ja", true, "ja"}, {"JA", true, "ja"}, {"de", false, ""},
      {"", false, ""},    {"iw", false, ""},  {"in", false, ""},  {"jw", false, ""},
  };
  const AppLocalizationsDelegate delegate;
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.code);
    const QString code = QString::fromLatin1(c.code);
    EXPECT_EQ(delegate.isSupported(code), c.supported);
    // An empty `loaded` marks a case whose load must raise; a supported case is checked through
    // both the delegate and the free lookup.
    if (*c.loaded != '\0') {
      EXPECT_EQ(delegate.load(code)->localeName(), QString::fromLatin1(c.loaded));
      EXPECT_EQ(lookupAppLocalizations(code)->localeName(), QString::fromLatin1(c.loaded));
    } else {
      EXPECT_THROW(delegate.load(code), UnsupportedLocale);
    }
  }
  // shouldReload returns false for any delegate, including itself.
  EXPECT_FALSE(delegate.shouldReload(delegate));
}

TEST(AppLocalizations, DeprecatedCodesMapToTheirCurrentOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"mo", "ro"}, {"en", "en"}, {"Ja", "ja"}};
  for (const auto& [old, current] : cases) {
    EXPECT_EQ(currentLanguageCode(QString::fromLatin1(old)), QString::fromLatin1(current)) << old;
  }
}

TEST(AppLocalizations, AFrameLocaleResolvesToASupportedLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"ja_JP", "ja"}, {"en_US", "en"}, {"en_GB", "en"}, {"de_DE", "en"}, {"C", "en"}};
  const AppLocalizationsDelegate delegate;
  for (const auto& [locale, language] : cases) {
    EXPECT_EQ(delegate.resolve(QLocale(QString::fromLatin1(locale))), QString::fromLatin1(language)) << locale;
  }
}

TEST(AppLocalizations, AnUnsupportedLocaleIsNamedInTheError) {
  try {
    lookupAppLocalizations(QStringLiteral("de"));
    // This is reached only when the lookup returns instead of raising.
    FAIL() << "no error";
  } catch (const UnsupportedLocale& error) {
    // Searching for the quoted "de" checks that the message names the unsupported code itself.
    EXPECT_NE(std::string(error.what()).find("\"de\""), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace app

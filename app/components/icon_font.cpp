/*
 * Loads the icon font from a codepoints list and a font file and maps icon names to characters.
 * load reads and parses the list first, then adds the font to the application's font database. So
 * a missing or empty list fails before the font database is touched. install runs load once per
 * process and, on success, registers a QML singleton factory that gives each engine its own
 * IconFont copied from the loaded one. glyph turns a name into its one-character string.
 */
#include "components/icon_font.h"

#include <QFile>
#include <QFontDatabase>
#include <QQmlEngine>
#include <QRegularExpression>

#include <utility>

namespace app {
namespace {

// The list is an SCSS map of `"name": hex,` lines.
QHash<QString, char32_t> parseCodepoints(const QByteArray& text) {
  // Matches lines such as "stop": e047 and yields stop = 0xe047. Names are lowercase letters,
  // digits and underscores; values are 4 to 6 hex digits, and the word boundary rejects longer hex
  // runs.
  static const QRegularExpression entry(QStringLiteral("\"([a-z0-9_]+)\"\\s*:\\s*([0-9a-fA-F]{4,6})\\b"));
  QHash<QString, char32_t> codepoints;
  for (const QRegularExpressionMatch& match : entry.globalMatch(QString::fromUtf8(text))) {
    bool ok = false;
    const uint value = match.captured(2).toUInt(&ok, 16);
    // A name listed twice keeps its last value, because insert replaces.
    if (ok) codepoints.insert(match.captured(1), static_cast<char32_t>(value));
  }
  return codepoints;
}

// The message names what failed, the file and the reason, and adds the hint to install the font
// package.
Failure missing(const QString& what, const QString& file, const QString& why) {
  return Failure{Exception(QStringLiteral("the icon font's %1 %2 %3 (install the package "
                                          "fonts-material-design-icons-iconfont)")
                               .arg(what, file, why))};
}

}  // namespace

IconFont::IconFont(QString family, QHash<QString, char32_t> codepoints, QObject* parent)
    : QObject(parent), _family(std::move(family)), _codepoints(std::move(codepoints)) {}

Result<IconFont*> IconFont::load(const QString& fontFile, const QString& codepointsFile, QObject* parent) {
  QFile list(codepointsFile);
  if (!list.open(QIODevice::ReadOnly)) return missing(QStringLiteral("codepoints list"), codepointsFile, list.errorString());
  // The list is a few hundred kilobytes; a file far larger is not it.
  constexpr qint64 kListLimit = 4 * 1024 * 1024;
  // The size is checked before readAll, so an oversized file is never read into memory.
  if (list.size() > kListLimit) return missing(QStringLiteral("codepoints list"), codepointsFile, QStringLiteral("is too large"));
  QHash<QString, char32_t> codepoints = parseCodepoints(list.readAll());
  if (codepoints.isEmpty()) return missing(QStringLiteral("codepoints list"), codepointsFile, QStringLiteral("names no icon"));
  if (!QFile::exists(fontFile)) return missing(QStringLiteral("file"), fontFile, QStringLiteral("does not exist"));
  const int id = QFontDatabase::addApplicationFont(fontFile);
  // addApplicationFont returns a negative id on failure; that, or a font with no family, becomes
  // "is not a usable font".
  const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) return missing(QStringLiteral("file"), fontFile, QStringLiteral("is not a usable font"));
  // The object belongs to parent, or to the caller when parent is null.
  return Success<IconFont*>{new IconFont(families.first(), std::move(codepoints), parent)};
}

const Result<IconFont*>& IconFont::install() {
  // The lambda runs once. A failure is cached too, and then nothing is registered, so QML finds no
  // singleton.
  static const Result<IconFont*> installed = [] {
    Result<IconFont*> loaded = load(QString::fromLatin1(kFontFile), QString::fromLatin1(kCodepointsFile));
    if (const Success<IconFont*>* font = loaded.asSuccess()) {
      // Each engine gets its own copy (the names are shared, not copied).
      const IconFont* loadedFont = font->value;
      qmlRegisterSingletonType<IconFont>("Varnel.Icons", 1, 0, "IconFont",
                                         [loadedFont](QQmlEngine*, QJSEngine*) -> QObject* {
                                           // Created with no parent, so the engine that asked for
                                           // it owns it.
                                           return new IconFont(loadedFont->_family, loadedFont->_codepoints, nullptr);
                                         });
    }
    return loaded;
  }();
  return installed;
}

QString IconFont::glyph(const QString& name) const {
  const auto found = _codepoints.constFind(name);
  if (found == _codepoints.constEnd()) return {};
  const char32_t codepoint = *found;
  // A codepoint above 0xFFFF comes out as a surrogate pair of two UTF-16 units.
  return QString::fromUcs4(&codepoint, 1);
}

}  // namespace app

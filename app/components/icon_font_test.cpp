/*
 * Tests IconFont against the font files installed on the system. It loads them, checks that each
 * named icon maps to its listed codepoint and that the font actually draws that codepoint, and
 * checks that unknown names give nothing. It then feeds load a missing or unusable file for each
 * input in turn. main starts an offscreen GUI application first, since the font database needs
 * one.
 */
#include "components/icon_font.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QRawFont>
#include <QTemporaryDir>

#include <memory>

namespace app {
namespace {

const QString kFont = QString::fromLatin1(IconFont::kFontFile);
const QString kCodepoints = QString::fromLatin1(IconFont::kCodepointsFile);

// The icons the screens name, with the codepoint the package gives them.
struct NamedIcon {
  const char* name;
  char32_t codepoint;
};
const NamedIcon kIcons[] = {
    {"power_settings_new", 0xe8ac}, {"stop", 0xe047}, {"person", 0xe7fd},
    {"calendar_today", 0xe935}, {"description", 0xe873}, {"apps", 0xe5c3},
    {"cleaning_services", 0xf0ff}, {"key_off", 0xeb84}, {"visibility_off", 0xe8f5},
    {"wifi_off", 0xe648}, {"shield", 0xe9e0}, {"language", 0xe894},
    {"shopping_cart", 0xe8cc}, {"sync", 0xe627}, {"vertical_align_top", 0xe25a},
    {"vertical_align_bottom", 0xe258}, {"download", 0xf090},
};

TEST(IconFontTest, LoadsThePackagesFontAndNames) {
  Result<IconFont*> loaded = IconFont::load(kFont, kCodepoints);
  ASSERT_TRUE(loaded.isSuccess()) << loaded.errorOrNull()->message().toStdString();
  // load was given no parent, so the test takes ownership.
  std::unique_ptr<IconFont> font(loaded.asSuccess()->value);
  EXPECT_GT(font->size(), 1000);
  const QRawFont raw(kFont, 24);
  ASSERT_TRUE(raw.isValid());
  for (const NamedIcon& icon : kIcons) {
    const QString glyph = font->glyph(QString::fromLatin1(icon.name));
    // value(0) gives 0 for an empty glyph, so a missing name fails as a mismatch instead of
    // reading out of range.
    ASSERT_EQ(glyph.toUcs4().value(0), icon.codepoint) << icon.name;
    // The font draws something there: the name is not only in the list.
    EXPECT_TRUE(raw.supportsCharacter(icon.codepoint)) << icon.name;
  }
  // An unknown name gives an empty string, and has agrees with it.
  EXPECT_TRUE(font->glyph(QStringLiteral("no_such_icon")).isEmpty());
  EXPECT_FALSE(font->has(QStringLiteral("no_such_icon")));
}

TEST(IconFontTest, AMissingOrUnusableFileFailsNamingIt) {
  QTemporaryDir dir;
  const QString empty = dir.filePath(QStringLiteral("empty.scss"));
  QFile file(empty);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Text with no "name": hex entries, so parsing finds nothing and load fails on "names no icon".
  file.write("$material-icons-codepoints: ();\n");
  file.close();
  const QString notAFont = dir.filePath(QStringLiteral("font.ttf"));
  QFile junk(notAFont);
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  // The file exists, so load gets past the existence check and fails in the font database.
  junk.write("not a font");
  junk.close();
  struct Case {
    const char* name;
    QString font;
    QString codepoints;
    QString named;
  };
  // Each case breaks one input and keeps the other valid, so each failure comes from the file
  // under test.
  const Case cases[] = {
      {"no font file", dir.filePath(QStringLiteral("missing.ttf")), kCodepoints, QStringLiteral("missing.ttf")},
      {"no codepoints list", kFont, dir.filePath(QStringLiteral("missing.scss")), QStringLiteral("missing.scss")},
      {"a list without names", kFont, empty, QStringLiteral("empty.scss")},
      {"a file that is no font", notAFont, kCodepoints, QStringLiteral("font.ttf")},
  };
  for (const Case& c : cases) {
    Result<IconFont*> loaded = IconFont::load(c.font, c.codepoints);
    ASSERT_TRUE(loaded.isFailure()) << c.name;
    const QString message = loaded.errorOrNull()->message();
    EXPECT_TRUE(message.contains(c.named)) << c.name << ": " << message.toStdString();
    // Every failure carries the package hint.
    EXPECT_TRUE(message.contains(QLatin1String("fonts-material-design-icons-iconfont"))) << c.name;
  }
}

}  // namespace
}  // namespace app

// The font database needs a GUI application.
int main(int argc, char** argv) {
  // Set before QGuiApplication is built, so the test needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

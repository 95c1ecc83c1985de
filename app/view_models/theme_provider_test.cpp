/*
 * Tests ThemeProvider over a PreferenceStore file in a temporary directory. The tests cover how
 * load maps stored strings to modes and that it notifies each time. They check toggle's cycle and
 * the write at each step. With a store that cannot write, they check that notification comes
 * before the write and that the mode holds. They also check each palette's seed hue and page
 * background.
 */
#include "view_models/theme_provider.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/gtest_qt_printers.h"
#include "platform/preference_store.h"

namespace app {
namespace {

// Each test gets a fresh directory, so no stored mode leaks between tests.
class ThemeProviderTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  PreferenceStore store{dir.filePath(QStringLiteral("preferences.json"))};
};

struct LoadCase {
  const char* name;
  // Empty means the key is removed before load, not set to an empty string.
  std::optional<const char*> stored;
  ThemeProvider::Mode mode;
};

TEST_F(ThemeProviderTest, LoadReadsTheStoredMode) {
  const LoadCase cases[] = {
      {"nothing stored", std::nullopt, ThemeProvider::System},
      {"light", "light", ThemeProvider::Light},
      {"dark", "dark", ThemeProvider::Dark},
      {"system", "system", ThemeProvider::System},
      {"unexpected", "auto", ThemeProvider::System},
      {"case differs", "Dark", ThemeProvider::System},
  };
  for (const LoadCase& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(store.setString(u"theme_mode", QString::fromUtf8(*c.stored)).ok());
    } else {
      ASSERT_TRUE(store.remove(u"theme_mode").ok());
    }
    // A new provider for each case starts at System, so a mode left by the previous case cannot
    // pass as a correct load.
    ThemeProvider provider(store);
    QSignalSpy changed(&provider, &ThemeProvider::modeChanged);
    provider.load();
    EXPECT_EQ(provider.mode(), c.mode) << c.name;
    // Counting one signal for the "system" case shows that load notifies even when the mode stays
    // System.
    EXPECT_EQ(changed.count(), 1) << c.name;  // also when the mode stays
  }
}

TEST_F(ThemeProviderTest, ToggleCyclesAndStoresEachStep) {
  ThemeProvider provider(store);
  const std::pair<ThemeProvider::Mode, const char*> steps[] = {
      {ThemeProvider::Dark, "dark"}, {ThemeProvider::Light, "light"}, {ThemeProvider::System, "system"}};
  for (const auto& [mode, stored] : steps) {
    provider.toggle();
    EXPECT_EQ(provider.mode(), mode);
    EXPECT_EQ(store.getString(u"theme_mode"), QString::fromUtf8(stored));
  }
}

TEST_F(ThemeProviderTest, ListenersHearBeforeTheWriteAndAFailedWriteKeepsTheMode) {
  // This store, with an empty path, is the one the test takes as unwritable.
  PreferenceStore unwritable{QString()};
  ThemeProvider provider(unwritable);
  std::optional<QString> storedWhenNotified;
  QObject::connect(&provider, &ThemeProvider::modeChanged,
                   [&] { storedWhenNotified = unwritable.getString(u"theme_mode"); });
  provider.setMode(ThemeProvider::Dark);
  // Nothing is stored yet when listeners hear the change, which shows the notification comes
  // before the write.
  EXPECT_EQ(storedWhenNotified, std::nullopt);
  EXPECT_EQ(provider.mode(), ThemeProvider::Dark);
  EXPECT_TRUE(provider.dark());
  EXPECT_EQ(provider.colors(), provider.darkPalette());
}

TEST_F(ThemeProviderTest, PalettesComeFromTheirSeeds) {
  ThemeProvider provider(store);
  EXPECT_FALSE(provider.light()->dark());
  EXPECT_TRUE(provider.darkPalette()->dark());
  EXPECT_EQ(provider.darkPalette()->pageBackground(), QColor::fromRgba(0xFF0B1A2A));
  EXPECT_EQ(provider.light()->pageBackground(), provider.light()->surface());
  // The primary role keeps the seed's hue.
  EXPECT_NEAR(provider.light()->primary().hslHueF(), QColor::fromRgba(0xFF3DACC7).hslHueF(), 0.03);
  EXPECT_NEAR(provider.darkPalette()->primary().hslHueF(), QColor::fromRgba(0xFF5BC2E7).hslHueF(), 0.03);
  provider.setMode(ThemeProvider::Light);
  // Once the mode is Light, colors() gives the light palette whatever the system prefers.
  EXPECT_EQ(provider.colors(), provider.light());
}

}  // namespace
}  // namespace app

/*
 * Keeps the theme mode in the preference store and chooses between the light and dark palettes.
 * The constructor builds both palettes once. The mode stays System until load reads the store.
 * setMode and toggle change the mode, emit modeChanged and then write the mode's name, which load
 * maps back. dark() combines the mode with the platform's palette, so System follows the system's
 * light or dark setting.
 */
#include "view_models/theme_provider.h"

#include <QGuiApplication>
#include <QPalette>

#include "platform/preference_store.h"

namespace app {
namespace {

// Reading and writing share this one key, so what setMode stores is what load reads back.
constexpr QStringView kThemeModeKey = preferences::themeMode.key;

}  // namespace

ThemePalette::ThemePalette(const ColorScheme& scheme, QRgb pageBackground, QObject* parent)
    : QObject(parent), _scheme(scheme), _pageBackground(pageBackground) {}

ThemeProvider::ThemeProvider(PreferenceStore& store, QObject* parent)
    : QObject(parent), _store(store) {
  const ColorScheme light = ColorScheme::fromSeed(kLightSeed, false);
  // Both palettes are children of the provider, so Qt deletes them with it; colors() hands out
  // these same pointers.
  _light = new ThemePalette(light, light.surface, this);
  _dark = new ThemePalette(ColorScheme::fromSeed(kDarkSeed, true), kDarkPageBackground, this);
}

QString ThemeProvider::modeName() const {
  switch (_mode) {
    case Light: return QStringLiteral("light");
    case Dark: return QStringLiteral("dark");
    case System: break;
  }
  // System leaves the switch; this return also covers any value outside the enum.
  return QStringLiteral("system");
}

bool ThemeProvider::dark() const {
  return _mode == Dark || (_mode == System && systemPrefersDark());
}

bool ThemeProvider::systemPrefersDark() {
  // Without a QGuiApplication there is no GUI palette to ask, so the system counts as light.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  const QPalette palette = QGuiApplication::palette();
  // Dark when the window is darker than its text; for example, window lightness 30 against text
  // 230 gives dark.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void ThemeProvider::load() {
  const std::optional<QString> stored = _store.getString(kThemeModeKey);
  // The match is exact and case-sensitive: "Dark" or a missing key (an empty optional equals no
  // string) falls to System.
  if (stored == u"light") {
    _mode = Light;
  } else if (stored == u"dark") {
    _mode = Dark;
  } else {
    _mode = System;
  }
  emit modeChanged();
}

void ThemeProvider::setMode(Mode mode) {
  _mode = mode;
  emit modeChanged();
  // The screens have changed already; a failed write only loses the choice
  // for the next run.
  (void)_store.setString(kThemeModeKey, modeName());
}

// Each step goes through setMode, so each one notifies and is stored.
void ThemeProvider::toggle() {
  switch (_mode) {
    case System: setMode(Dark); break;
    case Dark: setMode(Light); break;
    case Light: setMode(System); break;
  }
}

}  // namespace app

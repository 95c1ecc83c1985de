#pragma once

// The user's choice of light, dark or system theme, kept in the preference
// store under "theme_mode" ("light", "dark" or "system"), and the colour
// schemes of the application's themes:
// - light: generated from the seed 0xFF3DACC7, page background its surface;
// - dark: generated from the seed 0xFF5BC2E7, page background 0xFF0B1A2A;
// - brand: the dark scheme, which the pages before the home frame use
//   whatever the mode.
//
// QML reaches it as `App.theme` (and through the `Theme` singleton of
// Varnel.Components, which picks the palette in force).

#include <QColor>
#include <QObject>
#include <QString>

#include "components/color_scheme.h"

namespace app {

class PreferenceStore;

// One colour scheme as QML sees it, with the stand-ins for the roles that
// the generated scheme lacks (surface for the container colours).
class ThemePalette : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor primary READ primary CONSTANT)
  Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer CONSTANT)
  Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer CONSTANT)
  Q_PROPERTY(QColor secondary READ secondary CONSTANT)
  Q_PROPERTY(QColor onSecondary READ onSecondary CONSTANT)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer CONSTANT)
  Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer CONSTANT)
  Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
  Q_PROPERTY(QColor onTertiary READ onTertiary CONSTANT)
  Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer CONSTANT)
  Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer CONSTANT)
  Q_PROPERTY(QColor error READ error CONSTANT)
  Q_PROPERTY(QColor onError READ onError CONSTANT)
  Q_PROPERTY(QColor errorContainer READ errorContainer CONSTANT)
  Q_PROPERTY(QColor onErrorContainer READ onErrorContainer CONSTANT)
  Q_PROPERTY(QColor background READ background CONSTANT)
  Q_PROPERTY(QColor onBackground READ onBackground CONSTANT)
  Q_PROPERTY(QColor surface READ surface CONSTANT)
  Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
  Q_PROPERTY(QColor surfaceVariant READ surfaceVariant CONSTANT)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant CONSTANT)
  Q_PROPERTY(QColor outline READ outline CONSTANT)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant CONSTANT)
  Q_PROPERTY(QColor shadow READ shadow CONSTANT)
  Q_PROPERTY(QColor scrim READ scrim CONSTANT)
  Q_PROPERTY(QColor inverseSurface READ inverseSurface CONSTANT)
  Q_PROPERTY(QColor inverseOnSurface READ inverseOnSurface CONSTANT)
  Q_PROPERTY(QColor inversePrimary READ inversePrimary CONSTANT)
  Q_PROPERTY(bool dark READ dark CONSTANT)
  Q_PROPERTY(QColor surfaceContainerLow READ surface CONSTANT)
  Q_PROPERTY(QColor surfaceContainerHighest READ surface CONSTANT)
  Q_PROPERTY(QColor pageBackground READ pageBackground CONSTANT)
  // The muted text colour (on-surface-variant) and the fixed colours the
  // screens name beside the scheme: the connected state's green, the
  // history's check mark (darker on a light page, where 0xFF66BB6A would
  // not stand out), the dark yellow or amber of a connect in progress and
  // the red accent of a degraded link.
  Q_PROPERTY(QColor muted READ onSurfaceVariant CONSTANT)
  Q_PROPERTY(QColor green READ green CONSTANT)
  Q_PROPERTY(QColor checkGreen READ checkGreen CONSTANT)
  Q_PROPERTY(QColor amber READ amber CONSTANT)
  Q_PROPERTY(QColor redAccent READ redAccent CONSTANT)

 public:
  ThemePalette(const ColorScheme& scheme, QRgb pageBackground, QObject* parent = nullptr);
  QColor primary() const { return QColor::fromRgba(_scheme.primary); }
  QColor onPrimary() const { return QColor::fromRgba(_scheme.onPrimary); }
  QColor primaryContainer() const { return QColor::fromRgba(_scheme.primaryContainer); }
  QColor onPrimaryContainer() const { return QColor::fromRgba(_scheme.onPrimaryContainer); }
  QColor secondary() const { return QColor::fromRgba(_scheme.secondary); }
  QColor onSecondary() const { return QColor::fromRgba(_scheme.onSecondary); }
  QColor secondaryContainer() const { return QColor::fromRgba(_scheme.secondaryContainer); }
  QColor onSecondaryContainer() const { return QColor::fromRgba(_scheme.onSecondaryContainer); }
  QColor tertiary() const { return QColor::fromRgba(_scheme.tertiary); }
  QColor onTertiary() const { return QColor::fromRgba(_scheme.onTertiary); }
  QColor tertiaryContainer() const { return QColor::fromRgba(_scheme.tertiaryContainer); }
  QColor onTertiaryContainer() const { return QColor::fromRgba(_scheme.onTertiaryContainer); }
  QColor error() const { return QColor::fromRgba(_scheme.error); }
  QColor onError() const { return QColor::fromRgba(_scheme.onError); }
  QColor errorContainer() const { return QColor::fromRgba(_scheme.errorContainer); }
  QColor onErrorContainer() const { return QColor::fromRgba(_scheme.onErrorContainer); }
  QColor background() const { return QColor::fromRgba(_scheme.background); }
  QColor onBackground() const { return QColor::fromRgba(_scheme.onBackground); }
  QColor surface() const { return QColor::fromRgba(_scheme.surface); }
  QColor onSurface() const { return QColor::fromRgba(_scheme.onSurface); }
  QColor surfaceVariant() const { return QColor::fromRgba(_scheme.surfaceVariant); }
  QColor onSurfaceVariant() const { return QColor::fromRgba(_scheme.onSurfaceVariant); }
  QColor outline() const { return QColor::fromRgba(_scheme.outline); }
  QColor outlineVariant() const { return QColor::fromRgba(_scheme.outlineVariant); }
  QColor shadow() const { return QColor::fromRgba(_scheme.shadow); }
  QColor scrim() const { return QColor::fromRgba(_scheme.scrim); }
  QColor inverseSurface() const { return QColor::fromRgba(_scheme.inverseSurface); }
  QColor inverseOnSurface() const { return QColor::fromRgba(_scheme.inverseOnSurface); }
  QColor inversePrimary() const { return QColor::fromRgba(_scheme.inversePrimary); }
  bool dark() const { return _scheme.dark; }
  QColor pageBackground() const { return QColor::fromRgba(_pageBackground); }
  QColor green() const { return QColor::fromRgba(_scheme.dark ? 0xFF66BB6A : 0xFF388E3C); }
  QColor checkGreen() const { return QColor::fromRgba(_scheme.dark ? 0xFF66BB6A : 0xFF2E7D32); }
  QColor amber() const { return QColor::fromRgba(_scheme.dark ? 0xFFFFCA28 : 0xFF8A6A00); }
  QColor redAccent() const { return QColor::fromRgba(0xFFFF5252); }
  const ColorScheme& scheme() const { return _scheme; }

 private:
  ColorScheme _scheme;
  QRgb _pageBackground;
};

class ThemeProvider : public QObject {
  Q_OBJECT
  Q_PROPERTY(Mode mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(QString modeName READ modeName NOTIFY modeChanged)
  // Whether the dark theme is in force (the mode, or the system's setting).
  Q_PROPERTY(bool dark READ dark NOTIFY modeChanged)
  Q_PROPERTY(app::ThemePalette* colors READ colors NOTIFY modeChanged)
  Q_PROPERTY(app::ThemePalette* light READ light CONSTANT)
  Q_PROPERTY(app::ThemePalette* darkPalette READ darkPalette CONSTANT)
  Q_PROPERTY(app::ThemePalette* brand READ brand CONSTANT)

 public:
  enum Mode { System, Light, Dark };
  Q_ENUM(Mode)

  static constexpr QRgb kLightSeed = 0xFF3DACC7;
  static constexpr QRgb kDarkSeed = 0xFF5BC2E7;
  static constexpr QRgb kDarkPageBackground = 0xFF0B1A2A;

  // A provider in the system mode over `store`; nothing is read until load.
  explicit ThemeProvider(PreferenceStore& store, QObject* parent = nullptr);

  Mode mode() const { return _mode; }
  QString modeName() const;
  bool dark() const;
  ThemePalette* colors() const { return dark() ? _dark : _light; }
  ThemePalette* light() const { return _light; }
  ThemePalette* darkPalette() const { return _dark; }
  ThemePalette* brand() const { return _dark; }

  // Reads the stored mode ("light", "dark", anything else system) and
  // notifies, also when it did not change.
  Q_INVOKABLE void load();
  // Sets the mode, notifies, then stores it; a failed write keeps the mode
  // for this run.
  Q_INVOKABLE void setMode(app::ThemeProvider::Mode mode);
  // System -> dark -> light -> system.
  Q_INVOKABLE void toggle();

  // The system's own light or dark setting, which the system mode follows.
  static bool systemPrefersDark();

 signals:
  void modeChanged();

 private:
  PreferenceStore& _store;
  Mode _mode = System;
  ThemePalette* _light;
  ThemePalette* _dark;
};

}  // namespace app

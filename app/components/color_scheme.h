#pragma once

// Colour schemes generated from one seed colour by tonal palettes in the
// HCT colour space (hue and chroma of CAM16 under standard viewing
// conditions, tone as CIE L*): primary at the seed's hue with a chroma of at
// least 48, secondary at chroma 16, tertiary 60 degrees on at chroma 24,
// neutral at chroma 4, neutral variant at chroma 8 and error at hue 25,
// chroma 84. Each role is one tone of one palette.
//
// Colours are 32-bit ARGB values.

#include <QRgb>

namespace app {

struct Hct {
  double hue = 0;
  double chroma = 0;
  double tone = 0;
};

// The HCT values of an opaque sRGB colour.
Hct hctOf(QRgb argb);
// The sRGB colour of this hue and tone with the chroma asked for, or the
// highest chroma below it that sRGB can show.
QRgb hctToArgb(double hue, double chroma, double tone);

struct ColorScheme {
  bool dark = false;
  QRgb primary, onPrimary, primaryContainer, onPrimaryContainer;
  QRgb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QRgb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QRgb error, onError, errorContainer, onErrorContainer;
  QRgb background, onBackground, surface, onSurface;
  QRgb surfaceVariant, onSurfaceVariant, outline, outlineVariant;
  QRgb shadow, scrim, inverseSurface, inverseOnSurface, inversePrimary;

  static ColorScheme fromSeed(QRgb seed, bool dark);
};

}  // namespace app

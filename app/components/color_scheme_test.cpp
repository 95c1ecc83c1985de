/*
 * Checks the generated roles against a reference scheme for one seed, within one step per channel.
 * It also checks that converting to HCT and back returns the same colour exactly, and that roles
 * come out opaque.
 */
#include "components/color_scheme.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstdlib>
#include <string>

namespace app {
namespace {

// Masks off alpha and prints six zero-padded uppercase hex digits, so 0xFF0B1A2A prints as 0B1A2A.
std::string hex(QRgb c) { return QStringLiteral("%1").arg(c & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper().toStdString(); }

struct RoleCase {
  const char* name;
  bool dark;
  // A pointer to member, so one table can check any role of either scheme.
  QRgb ColorScheme::*role;
  QRgb expected;
};

// Whether two colours differ by at most one step in each channel: the tone
// solver may round a channel the other way than other generators do.
bool nearlyEqual(QRgb a, QRgb b) {
  // Compares only the colour channels; alpha is ignored.
  return std::abs(qRed(a) - qRed(b)) <= 1 && std::abs(qGreen(a) - qGreen(b)) <= 1 &&
         std::abs(qBlue(a) - qBlue(b)) <= 1;
}

// The well-known generated scheme of the seed 0xFF6750A4.
const RoleCase kBaseline[] = {
    {"light primary", false, &ColorScheme::primary, 0x6750A4},
    {"light onPrimary", false, &ColorScheme::onPrimary, 0xFFFFFF},
    {"light primaryContainer", false, &ColorScheme::primaryContainer, 0xEADDFF},
    {"light onPrimaryContainer", false, &ColorScheme::onPrimaryContainer, 0x21005D},
    {"light secondary", false, &ColorScheme::secondary, 0x625B71},
    {"light tertiary", false, &ColorScheme::tertiary, 0x7D5260},
    {"light error", false, &ColorScheme::error, 0xBA1A1A},
    {"light surface", false, &ColorScheme::surface, 0xFFFBFE},
    {"light onSurface", false, &ColorScheme::onSurface, 0x1C1B1F},
    {"light surfaceVariant", false, &ColorScheme::surfaceVariant, 0xE7E0EC},
    {"light outline", false, &ColorScheme::outline, 0x79747E},
    {"dark primary", true, &ColorScheme::primary, 0xD0BCFF},
    {"dark onPrimary", true, &ColorScheme::onPrimary, 0x381E72},
    {"dark surface", true, &ColorScheme::surface, 0x1C1B1F},
    {"dark onSurface", true, &ColorScheme::onSurface, 0xE6E1E5},
    {"dark error", true, &ColorScheme::error, 0xFFB4AB},
    {"light errorContainer", false, &ColorScheme::errorContainer, 0xFFDAD6},
    {"dark outlineVariant", true, &ColorScheme::outlineVariant, 0x49454F},
};

TEST(ColorSchemeTest, BaselineSeedGivesTheKnownRoles) {
  const ColorScheme light = ColorScheme::fromSeed(0xFF6750A4, false);
  const ColorScheme dark = ColorScheme::fromSeed(0xFF6750A4, true);
  for (const RoleCase& c : kBaseline) {
    const ColorScheme& scheme = c.dark ? dark : light;
    EXPECT_TRUE(nearlyEqual(scheme.*c.role, c.expected))
        << c.name << ": " << hex(scheme.*c.role) << " instead of " << hex(c.expected);
  }
}

TEST(ColorSchemeTest, HctRoundTripKeepsTheColour) {
  // Unlike the role table, this requires an exact match: hctToArgb of hctOf must give back every
  // channel of these colours.
  for (QRgb colour : {0xFF3DACC7u, 0xFF5BC2E7u, 0xFF0B1A2Au, 0xFFE8913Au, 0xFF9B59B6u}) {
    const Hct hct = hctOf(colour);
    EXPECT_EQ(hex(hctToArgb(hct.hue, hct.chroma, hct.tone)), hex(colour));
  }
}

TEST(ColorSchemeTest, RolesAreOpaque) {
  const ColorScheme scheme = ColorScheme::fromSeed(0xFF3DACC7, false);
  // qRgb in the generator sets alpha to 255, so roles compare equal to 255 here.
  EXPECT_EQ(qAlpha(scheme.primary), 255);
  EXPECT_EQ(qAlpha(scheme.outlineVariant), 255);
}

}  // namespace
}  // namespace app

/*
 * Converts between sRGB colours and HCT (CAM16 hue and chroma, CIE L* tone) and builds colour
 * schemes from a seed. hctOf runs linear sRGB through XYZ into CAM16 and takes the tone from Y.
 * hctToArgb goes the other way: it bisects CAM16 lightness J until Y gives the tone, then, if the
 * colour falls outside sRGB, bisects chroma down to the highest one sRGB can show. fromSeed takes
 * the seed's hue, makes six palettes and gives each role one tone of one palette. Every conversion
 * reads the same viewing conditions, built once on first use.
 */
#include "components/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace app {
namespace {

using Vec3 = std::array<double, 3>;

constexpr double kPi = std::numbers::pi;

// Returns 0 for 0, so a zero cone response stays zero through the signed adaptation steps.
double sign(double v) { return v < 0 ? -1.0 : (v > 0 ? 1.0 : 0.0); }

// Turns an 8-bit channel into linear light on a 0 to 100 scale with the piecewise sRGB curve: 255
// gives 1.0 and then 100, and 0 gives 0.
double linearized(int channel) {
  const double v = channel / 255.0;
  return 100.0 * (v <= 0.040449936 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// Inverse of linearized, rounded and clamped to 0..255, so values slightly out of gamut clip
// instead of wrapping: 100 gives 255, and any negative value gives 0.
int delinearized(double linear) {
  const double v = linear / 100.0;
  const double d = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return std::clamp(static_cast<int>(std::lround(d * 255.0)), 0, 255);
}

// Cube root above e = 216/24389 and a straight segment below it, which meets the curve there so L*
// stays continuous near black.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}

// Inverse of labF; the branch is chosen on the cube of its argument, not on the argument itself.
double labInvF(double ft) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}

// Converts between Y on a 0 to 100 scale and L*. L* 50 gives (66/116)^3 * 100, about 18.42, and Y
// 100 gives L* 100.
double yFromLstar(double lstar) { return 100.0 * labInvF((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return 116.0 * labF(y / 100.0) - 16.0; }

// Multiplies a row-major 3x3 matrix by a column vector.
Vec3 multiply(const double (&m)[3][3], const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Maps linear sRGB to XYZ. Its middle row is the luminance weights, so a linear white of (100,
// 100, 100) gives Y = 100.
constexpr double kSrgbToXyz[3][3] = {{0.41233895, 0.35762064, 0.18051042},
                                     {0.2126, 0.7152, 0.0722},
                                     {0.01932141, 0.11916382, 0.95034478}};
constexpr double kXyzToSrgb[3][3] = {{3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
                                     {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
                                     {0.05562093689691305, -0.20395524564742123, 1.0571799111220335}};
// kXyzToCone maps XYZ to the CAM16 cone responses, and kConeToXyz is used to undo it in
// xyzFromCam.
constexpr double kXyzToCone[3][3] = {{0.401288, 0.650173, -0.051461},
                                     {-0.250268, 1.204414, 0.045854},
                                     {-0.002079, 0.048952, 0.953127}};
constexpr double kConeToXyz[3][3] = {{1.8620678, -1.0112547, 0.14918678},
                                     {0.38752654, 0.62144744, -0.00897398},
                                     {-0.01584150, -0.03412294, 1.0499644}};

// Standard viewing conditions: D65 white, an adapting luminance of a
// mid-grey surround at 200 lux, a background of L* 50, average surround.
struct ViewingConditions {
  // Values derived once in make(). camFromXyz and xyzFromCam both read them, so the two
  // conversions are inverses only under these same conditions.
  double n, aw, nbb, ncb, c, nc, fl, z;
  Vec3 rgbD;

  // The function-local static is built on the first call, once, even when that first call comes
  // from several threads.
  static const ViewingConditions& standard() {
    static const ViewingConditions vc = make();
    return vc;
  }

 private:
  static ViewingConditions make() {
    const Vec3 white{95.047, 100.0, 108.883};
    // 200/pi times Y(L* 50)/100, about 63.66 * 0.1842 = 11.73.
    const double adaptingLuminance = 200.0 / kPi * yFromLstar(50.0) / 100.0;
    const double backgroundLstar = 50.0;
    // A surround of 2 gives f = 1.0, which takes the upper branch: c = 0.59 + 0.1 * 1 = 0.69.
    const double surround = 2.0;
    const Vec3 cone = multiply(kXyzToCone, white);
    const double f = 0.8 + surround / 10.0;
    const double c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                              : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    // Degree of adaptation. With a luminance of 11.73 it is 1 - exp(-0.584)/3.6, about 0.845. The
    // clamp keeps it a fraction.
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    ViewingConditions vc{};
    vc.nc = f;
    vc.c = c;
    // Per-channel gains that scale each cone response of the white toward 100, by the fraction d.
    vc.rgbD = {d * (100.0 / cone[0]) + 1.0 - d, d * (100.0 / cone[1]) + 1.0 - d,
               d * (100.0 / cone[2]) + 1.0 - d};
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4F = 1.0 - k4;
    vc.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    // n is the background's Y relative to the white, about 0.184. That makes z about 1.909 and nbb
    // about 1.017.
    vc.n = yFromLstar(backgroundLstar) / white[1];
    vc.z = 1.48 + std::sqrt(vc.n);
    vc.nbb = 0.725 / std::pow(vc.n, 0.2);
    vc.ncb = vc.nbb;
    Vec3 adapted{};
    for (int i = 0; i < 3; ++i) {
      const double factor = std::pow(vc.fl * vc.rgbD[i] * cone[i] / 100.0, 0.42);
      adapted[i] = 400.0 * factor / (factor + 27.13);
    }
    // Achromatic response of the white. camFromXyz divides by it, so the white comes out at J =
    // 100.
    vc.aw = (2.0 * adapted[0] + adapted[1] + 0.05 * adapted[2]) * vc.nbb;
    return vc;
  }
};

// hue is in degrees in [0, 360), and j is CAM16 lightness.
struct Cam {
  double hue, chroma, j;
};

// The adaptation keeps the sign of each cone response, so negative responses map symmetrically
// instead of producing NaN from pow.
Cam camFromXyz(const Vec3& xyz) {
  const ViewingConditions& vc = ViewingConditions::standard();
  const Vec3 cone = multiply(kXyzToCone, xyz);
  Vec3 adapted{};
  for (int i = 0; i < 3; ++i) {
    const double d = vc.rgbD[i] * cone[i];
    const double af = std::pow(vc.fl * std::abs(d) / 100.0, 0.42);
    adapted[i] = sign(d) * 400.0 * af / (af + 27.13);
  }
  const double a = (11.0 * adapted[0] - 12.0 * adapted[1] + adapted[2]) / 11.0;
  const double b = (adapted[0] + adapted[1] - 2.0 * adapted[2]) / 9.0;
  const double u = (20.0 * adapted[0] + 20.0 * adapted[1] + 21.0 * adapted[2]) / 20.0;
  const double p2 = (40.0 * adapted[0] + 20.0 * adapted[1] + adapted[2]) / 20.0;
  // atan2 gives (-180, 180]. The two checks fold it into [0, 360), and the second one catches the
  // value 360 after rounding.
  double hue = std::atan2(b, a) * 180.0 / kPi;
  if (hue < 0) hue += 360.0;
  if (hue >= 360) hue -= 360.0;
  const double ac = p2 * vc.nbb;
  const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  const double huePrime = hue < 20.14 ? hue + 360 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
  const double t = p1 * std::hypot(a, b) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  return {hue, alpha * std::sqrt(j / 100.0), j};
}

// The XYZ colour of this CAM16 hue, chroma and lightness J.
Vec3 xyzFromCam(double hue, double chroma, double j) {
  const ViewingConditions& vc = ViewingConditions::standard();
  const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
  const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
  const double hRad = hue * kPi / 180.0;
  const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
  const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double p2 = ac / vc.nbb;
  const double hSin = std::sin(hRad);
  const double hCos = std::cos(hRad);
  // Solves for the length of the (a, b) vector along the hue's direction from the achromatic
  // signal p2 and the chroma term t.
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  const double a = gamma * hCos;
  const double b = gamma * hSin;
  // Undoes the linear combinations of the adapted responses that camFromXyz forms.
  const Vec3 adapted{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                     (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                     (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  Vec3 cone{};
  for (int i = 0; i < 3; ++i) {
    // A magnitude above 400 gives a negative quotient, which max turns into 0, so pow never gets a
    // negative base.
    const double base = std::max(0.0, 27.13 * std::abs(adapted[i]) / (400.0 - std::abs(adapted[i])));
    cone[i] = sign(adapted[i]) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42) / vc.rgbD[i];
  }
  return multiply(kConeToXyz, cone);
}

// The linear sRGB (0 to 100) of a hue, chroma and tone, or false when no J
// gives that tone or the colour lies outside sRGB (`rgb` is set even then
// when the tone was reached).
bool linearRgbFor(double hue, double chroma, double tone, Vec3& rgb) {
  const double targetY = yFromLstar(tone);
  // Y grows with J at a fixed hue and chroma.
  double low = 0.0;
  double high = 100.0;
  Vec3 xyz{};
  for (int step = 0; step < 60; ++step) {
    const double j = (low + high) / 2.0;
    xyz = xyzFromCam(hue, chroma, j);
    if (xyz[1] < targetY) low = j; else high = j;
  }
  xyz = xyzFromCam(hue, chroma, (low + high) / 2.0);
  rgb = multiply(kXyzToSrgb, xyz);
  if (std::abs(xyz[1] - targetY) > 0.002 * std::max(1.0, targetY)) return false;
  constexpr double eps = 0.01;
  // The margin of 0.01 on the 0 to 100 scale admits rounding overshoot at the cube's faces.
  return std::all_of(rgb.begin(), rgb.end(), [](double v) { return v >= -eps && v <= 100.0 + eps; });
}

// qRgb sets alpha to 255, so every result is opaque.
QRgb argbFromLinear(const Vec3& rgb) {
  return qRgb(delinearized(rgb[0]), delinearized(rgb[1]), delinearized(rgb[2]));
}

// One hue and chroma; tone(t) gives that colour at each tone, lowering the chroma where sRGB
// cannot show it.
struct TonalPalette {
  double hue;
  double chroma;
  QRgb tone(double t) const { return hctToArgb(hue, chroma, t); }
};

}  // namespace

Hct hctOf(QRgb argb) {
  const Vec3 linear{linearized(qRed(argb)), linearized(qGreen(argb)), linearized(qBlue(argb))};
  const Vec3 xyz = multiply(kSrgbToXyz, linear);
  const Cam cam = camFromXyz(xyz);
  return {cam.hue, cam.chroma, lstarFromY(xyz[1])};
}

// Tones at 0 and 100 return black and white directly. A chroma near zero returns a grey from the
// tone alone, skipping CAM16: tone 50 gives Y 18.42, then 119 in every channel.
QRgb hctToArgb(double hue, double chroma, double tone) {
  if (tone <= 0.0001) return qRgb(0, 0, 0);
  if (tone >= 99.9999) return qRgb(255, 255, 255);
  if (chroma < 0.0001) {
    const int v = delinearized(yFromLstar(tone));
    return qRgb(v, v, v);
  }
  Vec3 rgb{};
  if (linearRgbFor(hue, chroma, tone, rgb)) return argbFromLinear(rgb);
  // Kept as the fallback when no lower chroma fits either.
  const Vec3 requested = rgb;
  // The highest chroma that sRGB can show at this hue and tone.
  double low = 0.0;
  double high = chroma;
  Vec3 best{};
  bool found = false;
  // Forty halvings of [0, chroma]. low only rises on a success, so best always holds the colour of
  // the highest chroma found inside sRGB.
  for (int step = 0; step < 40; ++step) {
    const double mid = (low + high) / 2.0;
    Vec3 candidate{};
    if (linearRgbFor(hue, mid, tone, candidate)) {
      low = mid;
      best = candidate;
      found = true;
    } else {
      high = mid;
    }
  }
  // Near white and black even the lowest chroma of CAM16 lies a little
  // outside sRGB (its neutral axis is not sRGB's): the requested colour,
  // clipped to the cube, is the nearest one there.
  return argbFromLinear(found ? best : requested);
}

// The primary's chroma floor of 48 gives even a grey seed a coloured primary. The tertiary hue
// wraps through fmod, so 330 becomes 30. The error palette ignores the seed. Light schemes put
// accents at tone 40 with their "on" colours at 100; dark schemes use 80 and 20. Tone 0 makes
// shadow and scrim pure black through the early return in hctToArgb.
ColorScheme ColorScheme::fromSeed(QRgb seed, bool dark) {
  const Hct hct = hctOf(seed);
  const TonalPalette a1{hct.hue, std::max(48.0, hct.chroma)};
  const TonalPalette a2{hct.hue, 16.0};
  const TonalPalette a3{std::fmod(hct.hue + 60.0, 360.0), 24.0};
  const TonalPalette n1{hct.hue, 4.0};
  const TonalPalette n2{hct.hue, 8.0};
  const TonalPalette err{25.0, 84.0};
  ColorScheme s{};
  s.dark = dark;
  if (!dark) {
    s.primary = a1.tone(40); s.onPrimary = a1.tone(100);
    s.primaryContainer = a1.tone(90); s.onPrimaryContainer = a1.tone(10);
    s.secondary = a2.tone(40); s.onSecondary = a2.tone(100);
    s.secondaryContainer = a2.tone(90); s.onSecondaryContainer = a2.tone(10);
    s.tertiary = a3.tone(40); s.onTertiary = a3.tone(100);
    s.tertiaryContainer = a3.tone(90); s.onTertiaryContainer = a3.tone(10);
    s.error = err.tone(40); s.onError = err.tone(100);
    s.errorContainer = err.tone(90); s.onErrorContainer = err.tone(10);
    s.background = n1.tone(99); s.onBackground = n1.tone(10);
    s.surface = n1.tone(99); s.onSurface = n1.tone(10);
    s.surfaceVariant = n2.tone(90); s.onSurfaceVariant = n2.tone(30);
    s.outline = n2.tone(50); s.outlineVariant = n2.tone(80);
    s.inverseSurface = n1.tone(20); s.inverseOnSurface = n1.tone(95);
    s.inversePrimary = a1.tone(80);
  } else {
    s.primary = a1.tone(80); s.onPrimary = a1.tone(20);
    s.primaryContainer = a1.tone(30); s.onPrimaryContainer = a1.tone(90);
    s.secondary = a2.tone(80); s.onSecondary = a2.tone(20);
    s.secondaryContainer = a2.tone(30); s.onSecondaryContainer = a2.tone(90);
    s.tertiary = a3.tone(80); s.onTertiary = a3.tone(20);
    s.tertiaryContainer = a3.tone(30); s.onTertiaryContainer = a3.tone(90);
    s.error = err.tone(80); s.onError = err.tone(20);
    s.errorContainer = err.tone(30); s.onErrorContainer = err.tone(80);
    s.background = n1.tone(10); s.onBackground = n1.tone(90);
    s.surface = n1.tone(10); s.onSurface = n1.tone(90);
    s.surfaceVariant = n2.tone(30); s.onSurfaceVariant = n2.tone(80);
    s.outline = n2.tone(60); s.outlineVariant = n2.tone(30);
    s.inverseSurface = n1.tone(90); s.inverseOnSurface = n1.tone(20);
    s.inversePrimary = a1.tone(40);
  }
  s.shadow = n1.tone(0);
  s.scrim = n1.tone(0);
  return s;
}

}  // namespace app

#include "ui/widgets/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace quorvel {

namespace {

struct Lab {
    double l, a, b;
};

double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double fromLinear(double c) {
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

Lab oklabFromColor(const QColor& color) {
    const double r = toLinear(color.redF());
    const double g = toLinear(color.greenF());
    const double b = toLinear(color.blueF());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Linear sRGB of an OKLab colour; components may fall outside 0 … 1.
std::array<double, 3> linearFromOklab(const Lab& lab) {
    const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
    const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
    const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
    return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

bool inGamut(const std::array<double, 3>& rgb) {
    constexpr double e = 1e-6;
    return std::all_of(rgb.begin(), rgb.end(), [](double c) { return c >= -e && c <= 1 + e; });
}

Lab fromLch(double l, double chroma, double hue) {
    const double h = hue * std::numbers::pi / 180.0;
    return {l, chroma * std::cos(h), chroma * std::sin(h)};
}

// OKLab lightness of the grey whose CIE L* is `tone`.
double lightnessOfTone(double tone) {
    tone = std::clamp(tone, 0.0, 100.0);
    const double fy = (tone + 16.0) / 116.0;
    const double y = tone > 8.0 ? fy * fy * fy : tone / 903.2962962962963;
    return std::cbrt(y);
}

QColor colorFromLinear(const std::array<double, 3>& rgb) {
    auto channel = [](double c) {
        return std::clamp(fromLinear(std::clamp(c, 0.0, 1.0)), 0.0, 1.0);
    };
    return QColor::fromRgbF(float(channel(rgb[0])), float(channel(rgb[1])), float(channel(rgb[2])));
}

}  // namespace

TonalPalette TonalPalette::fromColor(const QColor& color) {
    const Lab lab = oklabFromColor(color);
    double hue = std::atan2(lab.b, lab.a) * 180.0 / std::numbers::pi;
    if (hue < 0) {
        hue += 360.0;
    }
    return {hue, std::hypot(lab.a, lab.b)};
}

QColor TonalPalette::tone(double tone) const {
    const double l = lightnessOfTone(tone);
    auto rgb = linearFromOklab(fromLch(l, chroma_, hue_));
    if (!inGamut(rgb)) {
        // Largest chroma that still fits into sRGB at this lightness.
        double low = 0.0;
        double high = chroma_;
        for (int i = 0; i < 24; ++i) {
            const double mid = (low + high) / 2.0;
            if (inGamut(linearFromOklab(fromLch(l, mid, hue_)))) {
                low = mid;
            } else {
                high = mid;
            }
        }
        rgb = linearFromOklab(fromLch(l, low, hue_));
    }
    return colorFromLinear(rgb);
}

ColorScheme ColorScheme::fromSeed(const QColor& seed, bool dark) {
    const TonalPalette source = TonalPalette::fromColor(seed);
    const double hue = source.hue();
    const double chroma = source.chroma();
    const TonalPalette primary(hue, chroma);
    const TonalPalette secondary(hue, chroma / 3.0);
    const TonalPalette tertiary(std::fmod(hue + 60.0, 360.0), chroma / 2.0);
    const TonalPalette neutral(hue, 0.010);
    const TonalPalette neutralVariant(hue, 0.022);
    const TonalPalette errors(27.0, 0.20);

    // Tones per role: {light, dark}.
    auto pick = [dark](const TonalPalette& p, double light, double darkTone) {
        return p.tone(dark ? darkTone : light);
    };

    ColorScheme s;
    s.dark = dark;
    s.primary = pick(primary, 40, 80);
    s.onPrimary = pick(primary, 100, 20);
    s.primaryContainer = pick(primary, 90, 30);
    s.onPrimaryContainer = pick(primary, 10, 90);
    s.secondary = pick(secondary, 40, 80);
    s.onSecondary = pick(secondary, 100, 20);
    s.secondaryContainer = pick(secondary, 90, 30);
    s.onSecondaryContainer = pick(secondary, 10, 90);
    s.tertiary = pick(tertiary, 40, 80);
    s.onTertiary = pick(tertiary, 100, 20);
    s.tertiaryContainer = pick(tertiary, 90, 30);
    s.onTertiaryContainer = pick(tertiary, 10, 90);
    s.error = pick(errors, 40, 80);
    s.onError = pick(errors, 100, 20);
    s.errorContainer = pick(errors, 90, 30);
    s.onErrorContainer = pick(errors, 10, 90);
    s.surface = pick(neutral, 98, 6);
    s.onSurface = pick(neutral, 10, 90);
    s.onSurfaceVariant = pick(neutralVariant, 30, 80);
    s.surfaceContainerLowest = pick(neutral, 100, 4);
    s.surfaceContainerLow = pick(neutral, 96, 10);
    s.surfaceContainer = pick(neutral, 94, 12);
    s.surfaceContainerHigh = pick(neutral, 92, 17);
    s.surfaceContainerHighest = pick(neutral, 90, 22);
    s.outline = pick(neutralVariant, 50, 60);
    s.outlineVariant = pick(neutralVariant, 80, 30);
    s.inverseSurface = pick(neutral, 20, 90);
    s.onInverseSurface = pick(neutral, 95, 20);
    s.inversePrimary = pick(primary, 80, 40);
    s.background = s.surface;
    return s;
}

namespace {

ColorScheme& current() {
    static ColorScheme scheme = ColorScheme::fromSeed(kSeedColor, false);
    return scheme;
}

}  // namespace

const ColorScheme& colorScheme() {
    return current();
}

void setColorScheme(const ColorScheme& scheme) {
    current() = scheme;
}

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return color;
}

QString cssColor(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'g', 3));
}

}  // namespace quorvel

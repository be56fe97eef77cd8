#pragma once

// The named colour roles of the interface, generated from one seed colour.
//
// Tonal palettes are built in OKLCH: a palette keeps a hue and a chroma and varies the
// lightness. A tone runs from 0 (black) to 100 (white) and means the CIE L* of the grey
// with the same OKLab lightness, so tone differences give predictable contrast. Chroma
// that does not fit into sRGB at a tone is reduced until it does.

#include <QColor>
#include <QString>

namespace quorvel {

class TonalPalette {
public:
    // `hue` in degrees, `chroma` in OKLCH units (0 … about 0.37).
    TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
    static TonalPalette fromColor(const QColor& color);

    QColor tone(double tone) const;
    double hue() const { return hue_; }
    double chroma() const { return chroma_; }

private:
    double hue_;
    double chroma_;
};

struct ColorScheme {
    bool dark = false;

    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface, inversePrimary;
    // The pages' background.
    QColor background;

    static ColorScheme fromSeed(const QColor& seed, bool dark);
};

// The scheme of the theme in use (the light scheme of the program's seed until a theme
// is applied). Widgets read it when they paint, so a theme switch reaches them at once.
const ColorScheme& colorScheme();
void setColorScheme(const ColorScheme& scheme);

// `color` with its alpha set to `opacity` (0 … 1).
QColor withOpacity(QColor color, double opacity);

// `color` as a style-sheet value: "rgba(r, g, b, alpha)", the alpha to three significant
// digits.
QString cssColor(const QColor& color);

// The program's seed colour.
inline const QColor kSeedColor{0x4F, 0x46, 0xE5};

}  // namespace quorvel

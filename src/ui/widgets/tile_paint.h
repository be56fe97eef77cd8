#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRect>
#include <QString>
#include <utility>

#include "ui/widgets/icons.h"

class QPainter;

namespace quorvel {

// Helpers of delegates that paint rows.

// The fonts of painted rows, from the list's body font.
struct TileFonts {
    QFont body;
    QFont strong;   // bold: unread names, card names
    QFont semi;     // semi-bold: unread subjects and dates, buttons
    QFont snippet;  // snippet lines of message rows
    QFont small;    // dates, addresses, counts, chips, the snooze line
    QFont label;    // group labels

    explicit TileFonts(const QFont& base);
};

// Paints a glyph in `color` into `rect` from a cache of rendered pixmaps (one per glyph,
// colour, size and pixel ratio): for delegates that paint many small icons per frame.
void paintGlyph(QPainter& painter, Glyph glyph, const QColor& color, const QRect& rect);

// Lines `text` takes when wrapped at `width` (at word boundaries, or anywhere in a word
// too long for a line), counted up to `maxLines`.
int wrappedLineCount(const QString& text, const QFont& font, int width, int maxLines);

// Draws `text` wrapped into at most `maxLines` lines from `rect`'s top-left, in the
// painter's pen; the last line ends with an ellipsis when text is left over. Returns the
// number of lines drawn. `marks` (start and length) are drawn bold on `markBackground`.
int drawWrapped(QPainter& painter, const QRect& rect, const QString& text, const QFont& font,
                int maxLines, const QList<std::pair<int, int>>& marks = {},
                const QColor& markBackground = {});

}  // namespace quorvel

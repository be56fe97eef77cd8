#include "ui/widgets/tile_paint.h"

#include <QHash>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QTextLayout>

#include "ui/widgets/shared.h"

namespace quorvel {

TileFonts::TileFonts(const QFont& base)
    : body(base),
      strong(scaledFont(base, 1.0, QFont::Bold)),
      semi(scaledFont(base, 1.0, QFont::DemiBold)),
      snippet(scaledFont(base, 0.93)),
      small(scaledFont(base, 0.88)),
      label(scaledFont(base, 0.82, QFont::Bold)) {}

namespace {

struct GlyphKey {
    Glyph glyph;
    QRgb color;
    int size;
    int ratio;  // device pixel ratio in hundredths
    bool operator==(const GlyphKey&) const = default;
};

size_t qHash(const GlyphKey& k, size_t seed = 0) {
    return qHashMulti(seed, int(k.glyph), k.color, k.size, k.ratio);
}

}  // namespace

void paintGlyph(QPainter& painter, Glyph glyph, const QColor& color, const QRect& rect) {
    static QHash<GlyphKey, QPixmap> cache;
    const int side = qMin(rect.width(), rect.height());
    if (side <= 0) {
        return;
    }
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const GlyphKey key{glyph, color.rgba(), side, qRound(ratio * 100)};
    auto it = cache.constFind(key);
    if (it == cache.constEnd()) {
        if (cache.size() > 512) {
            cache.clear();
        }
        const int pixels = qCeil(side * ratio);
        QPixmap pixmap = glyphIcon(glyph, color).pixmap(QSize(pixels, pixels));
        pixmap.setDevicePixelRatio(ratio);
        it = cache.insert(key, pixmap);
    }
    const QRect square(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2,
                       side, side);
    painter.drawPixmap(square, *it);
}

namespace {

QTextOption wrapOption() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

}  // namespace

int wrappedLineCount(const QString& text, const QFont& font, int width, int maxLines) {
    if (text.isEmpty() || width <= 0) {
        return 0;
    }
    QTextLayout layout(text, font);
    layout.setTextOption(wrapOption());
    layout.beginLayout();
    int lines = 0;
    while (lines < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

int drawWrapped(QPainter& painter, const QRect& rect, const QString& text, const QFont& font,
                int maxLines, const QList<std::pair<int, int>>& marks,
                const QColor& markBackground) {
    if (text.isEmpty() || rect.width() <= 0 || maxLines <= 0) {
        return 0;
    }
    QTextLayout layout(text, font);
    layout.setTextOption(wrapOption());
    if (!marks.isEmpty()) {
        QList<QTextLayout::FormatRange> formats;
        for (const auto& [start, length] : marks) {
            QTextLayout::FormatRange range;
            range.start = start;
            range.length = length;
            range.format.setFontWeight(QFont::Bold);
            if (markBackground.isValid()) {
                range.format.setBackground(markBackground);
            }
            formats.append(range);
        }
        layout.setFormats(formats);
    }
    const QFontMetrics fm(font);
    layout.beginLayout();
    int lines = 0;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        if (lines == maxLines) {
            more = true;
            break;
        }
        line.setLineWidth(rect.width());
        line.setPosition(QPointF(0, lines * fm.lineSpacing()));
        ++lines;
    }
    layout.endLayout();
    painter.setFont(font);
    for (int i = 0; i < lines; ++i) {
        const QTextLine line = layout.lineAt(i);
        if (i == lines - 1 && more) {
            const QString rest = text.mid(line.textStart()).simplified();
            painter.drawText(QPointF(rect.left(), rect.top() + line.y() + fm.ascent()),
                             fm.elidedText(rest, Qt::ElideRight, rect.width()));
        } else {
            line.draw(&painter, rect.topLeft());
        }
    }
    return lines;
}

}  // namespace quorvel

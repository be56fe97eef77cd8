/*
 * Paints a clickable sidebar row with an icon, a label and a count badge, and styles the small
 * captions between groups of rows. Callers push state through setters that do nothing when the
 * value is unchanged and otherwise schedule a repaint; a new depth also asks for a new layout.
 * paintEvent() works inwards from both ends, the indented icon on the left and the badge on the
 * right, and gives the label what remains.
 */
#include "ui/sidebar/nav_tile.h"

#include <QEvent>
#include <QPainter>

#include "ui/widgets/color_scheme.h"
#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

constexpr int kPadding = 12;
constexpr int kIconSize = 20;
constexpr int kGap = 12;
constexpr int kBadgeHeight = 20;
// Slightly more than the height of 20, so a one-digit badge is nearly a circle.
constexpr int kBadgeMinWidth = 22;
constexpr int kBadgePadding = 7;

QFont badgeFont(const QFont& base) {
    return scaledFont(base, 0.82, QFont::DemiBold);
}

// Shortens only what is drawn: 9999 stays "9999" and 10000 becomes "9999+". The accessible name
// keeps the full number.
QString badgeText(int count) {
    return count > 9999 ? u"9999+"_s : QString::number(count);
}

}  // namespace

NavTile::NavTile(Glyph glyph, const QString& label, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph) {
    setText(label);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Needed here because setLabel() skips its update when given the label the tile already has.
    updateAccessibleName();
}

void NavTile::setLabel(const QString& label) {
    if (label != text()) {
        setText(label);
        updateAccessibleName();
        update();
    }
}

// AccountSection::refresh() calls this for each tile every time, so the comparison spares needless
// repaints.
void NavTile::setGlyph(Glyph glyph) {
    if (glyph != glyph_) {
        glyph_ = glyph;
        update();
    }
}

void NavTile::setCount(int count) {
    if (count != count_) {
        count_ = count;
        updateAccessibleName();
        update();
    }
}

void NavTile::setSelected(bool selected) {
    if (selected != selected_) {
        selected_ = selected;
        update();
    }
}

void NavTile::setAccent(bool accent) {
    if (accent != accent_) {
        accent_ = accent;
        update();
    }
}

// Gives "Label, 12" for a count of 12 and just the label for 0 or less. It has to run after each
// change of label or count.
void NavTile::updateAccessibleName() {
    setAccessibleName(count_ > 0 ? text() + u", "_s + QString::number(count_) : text());
}

void NavTile::setDepth(int depth) {
    if (depth != depth_) {
        depth_ = depth;
        // The indent is part of sizeHint(), so a repaint alone would leave the old width request
        // in place.
        updateGeometry();
        update();
    }
}

// Accent is tested first, so an accented tile keeps its tertiary badge when it is selected.
std::pair<QColor, QColor> NavTile::badgeColors() const {
    const ColorScheme& s = colorScheme();
    if (accent_) {
        return {s.tertiary, s.onTertiary};
    }
    if (selected_) {
        return {s.primary, s.onPrimary};
    }
    return {s.surfaceContainerHighest, s.onSurfaceVariant};
}

// Room for the smallest badge is counted even without one, so the hint does not depend on the
// count. A wider badge takes its space from the label, which is elided.
QSize NavTile::sizeHint() const {
    const QFontMetrics fm(font());
    return {kPadding * 2 + depth_ * kIndentStep + kIconSize + kGap + fm.horizontalAdvance(text()) +
                kGap + kBadgeMinWidth,
            kHeight};
}

QSize NavTile::minimumSizeHint() const {
    return {kPadding * 2 + kIconSize, kHeight};
}

bool NavTile::event(QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        hovered_ = event->type() == QEvent::HoverEnter;
        update();
    }
    return QAbstractButton::event(event);
}

void NavTile::paintEvent(QPaintEvent*) {
    const ColorScheme& s = colorScheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(6, 1, -6, -1);
    painter.setPen(Qt::NoPen);
    if (selected_) {
        painter.setBrush(withOpacity(s.primary, s.dark ? 0.22 : 0.12));
        painter.drawRoundedRect(shape, 10, 10);
    }
    // Drawn over the selection fill, so a selected tile still reacts to hover, press and focus.
    if (isDown() || hovered_ || hasFocus()) {
        painter.setBrush(withOpacity(s.onSurface, isDown() ? 0.10 : 0.06));
        painter.drawRoundedRect(shape, 10, 10);
    }

    const QColor foreground = selected_ ? s.primary : s.onSurface;
    // The 6 is the inset of the rounded shape, which puts the icon at 18 for depth 0; the right
    // edge below uses the same sum.
    int x = kPadding + 6 + depth_ * kIndentStep;
    glyphIcon(glyph_, selected_ ? s.primary : s.onSurfaceVariant)
        .paint(&painter, QRect(x, (height() - kIconSize) / 2, kIconSize, kIconSize));
    x += kIconSize + kGap;

    int right = width() - kPadding - 6;
    if (count_ > 0) {
        const QFont font = badgeFont(this->font());
        const QString number = badgeText(count_);
        // Text 6 wide gives 6 + 14 = 20, raised to 22; text 30 wide gives 44.
        const int w =
            qMax(kBadgeMinWidth, QFontMetrics(font).horizontalAdvance(number) + 2 * kBadgePadding);
        const QRectF badge(right - w, (height() - kBadgeHeight) / 2.0, w, kBadgeHeight);
        const auto [fill, ink] = badgeColors();
        painter.setBrush(fill);
        painter.drawRoundedRect(badge, kBadgeHeight / 2.0, kBadgeHeight / 2.0);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(badge, Qt::AlignCenter, number);
        // Moves the label's limit left past the badge and a gap of 6; without a badge the label
        // runs to the padding.
        right -= w + kGap / 2;
    }

    QFont labelFont = font();
    if (selected_) {
        labelFont.setWeight(QFont::DemiBold);
    }
    painter.setFont(labelFont);
    painter.setPen(foreground);
    // Indent and badge can use up a narrow tile, so the width is held at 0 or above.
    const QRect textRect(x, 0, qMax(0, right - x), height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(labelFont).elidedText(text(), Qt::ElideRight, textRect.width()));
}

// The upper-case form is what the label stores, so text() returns it rather than the string passed
// in.
SectionLabel::SectionLabel(const QString& text, QWidget* parent) : QLabel(text.toUpper(), parent) {
    QFont f = scaledFont(font(), 0.78, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    setFont(f);
    setForegroundRole(QPalette::PlaceholderText);
    setContentsMargins(18, 14, 18, 6);
}

}  // namespace quorvel

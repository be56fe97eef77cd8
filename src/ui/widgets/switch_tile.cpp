#include "ui/widgets/switch_tile.h"

#include <QEvent>
#include <QPainter>

#include "ui/widgets/color_scheme.h"

namespace quorvel {

namespace {

constexpr int kPadding = 12;
constexpr int kGap = 16;
constexpr int kHeight = 60;

}  // namespace

SwitchTile::SwitchTile(const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), subtitle_(subtitle) {
    setText(title);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SwitchTile::sizeHint() const {
    const QFontMetrics fm(font());
    const int textWidth = qMax(fm.horizontalAdvance(text()), fm.horizontalAdvance(subtitle_));
    return {kPadding + textWidth + kGap + kTrackWidth + kPadding, kHeight};
}

QSize SwitchTile::minimumSizeHint() const {
    return {kPadding * 2 + kGap + kTrackWidth + 60, kHeight};
}

bool SwitchTile::event(QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        hovered_ = event->type() == QEvent::HoverEnter;
        update();
    }
    return QAbstractButton::event(event);
}

void SwitchTile::paintSwitch(QPainter& painter, const QRectF& rect, bool on, bool enabled) {
    const ColorScheme& s = colorScheme();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal radius = rect.height() / 2;
    QColor track = on ? s.primary : s.surfaceContainerHighest;
    QColor border = on ? s.primary : s.outline;
    QColor thumb = on ? s.onPrimary : s.outline;
    if (!enabled) {
        track = withOpacity(s.onSurface, on ? 0.12 : 0.04);
        border = withOpacity(s.onSurface, on ? 0.0 : 0.12);
        thumb = on ? s.surface : withOpacity(s.onSurface, 0.38);
    }
    painter.setPen(QPen(border, 2));
    painter.setBrush(track);
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    const qreal d = on ? rect.height() * 0.75 : rect.height() * 0.5;
    const qreal cx = on ? rect.right() - radius : rect.left() + radius;
    painter.setPen(Qt::NoPen);
    painter.setBrush(thumb);
    painter.drawEllipse(QPointF(cx, rect.center().y()), d / 2, d / 2);
    painter.restore();
}

void SwitchTile::paintEvent(QPaintEvent*) {
    const ColorScheme& scheme = colorScheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown() || hovered_ || hasFocus()) {
        const double opacity = isDown() ? 0.12 : hasFocus() ? 0.10 : 0.06;
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(scheme.onSurface, opacity));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0, 1, 0, -1), 10, 10);
    }
    const QRectF track(width() - kPadding - kTrackWidth, (height() - kTrackHeight) / 2.0,
                       kTrackWidth, kTrackHeight);
    paintSwitch(painter, track, isChecked(), isEnabled());

    const int textWidth = int(track.left()) - kGap - kPadding;
    const QFontMetrics fm(font());
    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.9);
    const QFontMetrics smallFm(small);
    const int block = fm.height() + 2 + smallFm.height();
    const int top = (height() - block) / 2;
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(QRect(kPadding, top, textWidth, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(text(), Qt::ElideRight, textWidth));
    painter.setFont(small);
    painter.setPen(scheme.onSurfaceVariant);
    painter.drawText(QRect(kPadding, top + fm.height() + 2, textWidth, smallFm.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     smallFm.elidedText(subtitle_, Qt::ElideRight, textWidth));
}

}  // namespace quorvel

#include "ui/widgets/switch_tile.h"

#include <QPainter>

#include "ui/widgets/color_scheme.h"

namespace quorvel {

SwitchTile::SwitchTile(const QString& title, const QString& subtitle, QWidget* parent)
    : ListTile(QIcon(), title, subtitle, parent) {
    setCheckable(true);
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

void SwitchTile::paintEvent(QPaintEvent* event) {
    ListTile::paintEvent(event);
    QPainter painter(this);
    const QRectF track(width() - kEndPadding - kTrackWidth, (height() - kTrackHeight) / 2.0,
                       kTrackWidth, kTrackHeight);
    paintSwitch(painter, track, isChecked(), isEnabled());
}

}  // namespace quorvel

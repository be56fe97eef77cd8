#include "ui/widgets/list_tile.h"

#include <QEvent>
#include <QPainter>

#include "ui/widgets/color_scheme.h"
#include "ui/widgets/shared.h"

namespace quorvel {

namespace {

constexpr int kPadding = 16;
constexpr int kIconSize = 22;
constexpr int kGap = 16;

}  // namespace

ListTile::ListTile(const QIcon& icon, const QString& title, const QString& subtitle,
                   QWidget* parent)
    : QAbstractButton(parent), subtitle_(subtitle) {
    setIcon(icon);
    setText(title);
    setIconSize(QSize(kIconSize, kIconSize));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ListTile::sizeHint() const {
    const QFontMetrics fm(font());
    const int textWidth = qMax(fm.horizontalAdvance(text()), fm.horizontalAdvance(subtitle_));
    const int left = icon().isNull() ? kPadding : kPadding + kIconSize + kGap;
    return {left + textWidth + trailingSpace() + kPadding,
            subtitle_.isEmpty() ? kOneLineHeight : kTwoLineHeight};
}

QSize ListTile::minimumSizeHint() const {
    return {kPadding * 2 + kIconSize + trailingSpace(),
            subtitle_.isEmpty() ? kOneLineHeight : kTwoLineHeight};
}

bool ListTile::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::HoverEnter:
            hovered_ = true;
            update();
            break;
        case QEvent::HoverLeave:
            hovered_ = false;
            update();
            break;
        default:
            break;
    }
    return QAbstractButton::event(event);
}

void ListTile::paintEvent(QPaintEvent*) {
    const ColorScheme& scheme = colorScheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Hover and press show as a tint of the text colour.
    if (isDown() || hovered_ || hasFocus()) {
        const double opacity = isDown() ? 0.12 : hasFocus() ? 0.10 : 0.08;
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(scheme.onSurface, opacity));
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 10, 10);
    }
    int x = kPadding;
    if (!icon().isNull()) {
        const QRect iconRect(x, (height() - kIconSize) / 2, kIconSize, kIconSize);
        icon().paint(&painter, iconRect, Qt::AlignCenter,
                     isEnabled() ? QIcon::Normal : QIcon::Disabled);
        x += kIconSize + kGap;
    }
    const QRect textRect(x, 0, width() - x - kPadding - trailingSpace(), height());
    const QFontMetrics fm(font());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    if (subtitle_.isEmpty()) {
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         fm.elidedText(text(), Qt::ElideRight, textRect.width()));
        return;
    }
    const QFont small = scaledFont(font(), 0.9);
    const QFontMetrics smallFm(small);
    const int block = fm.height() + 2 + smallFm.height();
    const int top = (height() - block) / 2;
    painter.drawText(QRect(x, top, textRect.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(text(), Qt::ElideRight, textRect.width()));
    painter.setFont(small);
    painter.setPen(scheme.onSurfaceVariant);
    painter.drawText(QRect(x, top + fm.height() + 2, textRect.width(), smallFm.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     smallFm.elidedText(subtitle_, Qt::ElideRight, textRect.width()));
}

}  // namespace quorvel

/*
 * Draws a sender's initials over a pale disc, both for the widget and for code that paints rows
 * itself. paintEvent() passes the widget's size and strings to the static paint(), which takes the
 * disc from a cache shared by its callers and draws the letters anew each time.
 */
#include "ui/widgets/avatar.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

#include "ui/widgets/color_scheme.h"
#include "ui/widgets/shared.h"

namespace quorvel {

Avatar::Avatar(QString name, QString email, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), email_(std::move(email)), size_(size) {
    setFixedSize(size_, size_);
}

QString Avatar::text() const {
    return initials(name_, email_);
}

void Avatar::paint(QPainter& painter, const QRectF& rect, const QString& name,
                   const QString& email) {
    const QColor color = colorFor(email);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Lists paint many avatars per frame: the disc comes from a pixmap made once per
    // colour and size, which is much cheaper than filling an antialiased ellipse.
    static QHash<QString, QPixmap> discs;
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    // The ratio is part of the key, as a disc made for one screen has the wrong pixel count on
    // another.
    const QString key = color.name() + u' ' + QString::number(rect.width()) + u' ' +
                        QString::number(rect.height()) + u' ' + QString::number(ratio);
    auto disc = discs.constFind(key);
    if (disc == discs.constEnd()) {
        // A 40 by 40 rect at ratio 2 gets 80 by 80 pixels; with the ratio set on the pixmap, the
        // painter still works in 40 by 40 units.
        QPixmap pixmap((rect.size() * ratio).toSize());
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(color, 0.16));
        p.drawEllipse(QRectF(QPointF(0, 0), rect.size()));
        p.end();
        disc = discs.insert(key, pixmap);
    }
    painter.drawPixmap(rect.topLeft(), *disc);
    QFont font = painter.font();
    font.setBold(true);
    // A height of 40 gives 15 pixels (15.2 rounded). The lower bound is there because
    // setPixelSize() needs a size above 0.
    font.setPixelSize(qMax(1, qRound(rect.height() * 0.38)));
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, initials(name, email));
    painter.restore();
}

void Avatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(0, 0, size_, size_), name_, email_);
}

}  // namespace quorvel

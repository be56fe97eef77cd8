#include "ui/widgets/avatar.h"

#include <QPainter>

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
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(color, 0.16));
    painter.drawEllipse(rect);
    QFont font = painter.font();
    font.setBold(true);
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

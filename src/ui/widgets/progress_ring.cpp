#include "ui/widgets/progress_ring.h"

#include <QPainter>
#include <QVariantAnimation>

#include "ui/widgets/color_scheme.h"

namespace quorvel {

ProgressRing::ProgressRing(int diameter, QWidget* parent)
    : QWidget(parent), diameter_(diameter), turn_(new QVariantAnimation(this)) {
    setFixedSize(diameter_, diameter_);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(1100);
    turn_->setLoopCount(-1);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        angle_ = value.toReal();
        update();
    });
}

void ProgressRing::setColorRole(QPalette::ColorRole role) {
    role_ = role;
    update();
}

bool ProgressRing::isSpinning() const {
    return turn_->state() == QAbstractAnimation::Running;
}

void ProgressRing::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    turn_->start();
}

void ProgressRing::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    turn_->stop();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = qMax<qreal>(2.0, diameter_ / 10.0);
    const QRectF circle = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    const QColor color = role_ ? palette().color(*role_) : colorScheme().primary;
    QPen track(withOpacity(color, 0.18), stroke);
    painter.setPen(track);
    painter.drawEllipse(circle);
    QPen arc(color, stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    // Qt measures arcs counter-clockwise in sixteenths of a degree; the arc turns clockwise.
    painter.drawArc(circle, int(-angle_ * 16), 100 * 16);
}

}  // namespace quorvel

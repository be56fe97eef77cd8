/*
 * Slides a panel in over the parent widget and dims what lies beside it. One fraction, shown_,
 * drives the panel's position, the scrim and the shadow. open() and close() set the target,
 * slide() animates the fraction towards it, and its changes place the panel and repaint. Hiding
 * and the two signals wait for the end of the slide, while isOpen() changes at once.
 */
#include "ui/home/drawer.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include "ui/widgets/color_scheme.h"

namespace quorvel {

Drawer::Drawer(int panelWidth, QWidget* parent) : QWidget(parent), panelWidth_(panelWidth) {
    setObjectName(QStringLiteral("drawer"));
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("drawerPanel"));
    panel_->setAutoFillBackground(true);
    panel_->setBackgroundRole(QPalette::Window);
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(kSlideMs);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        shown_ = value.toDouble();
        place();
        update();
    });
    // A slide cut short by a new one does not finish, so a quick reversal signals just the final
    // state.
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        if (!open_) {
            hide();
            Q_EMIT closed();
        } else {
            Q_EMIT opened();
        }
    });
    parent->installEventFilter(this);
    hide();
}

bool Drawer::isMoving() const {
    return animation_->state() == QAbstractAnimation::Running;
}

void Drawer::open() {
    if (open_) {
        return;
    }
    open_ = true;
    setGeometry(parentWidget()->rect());
    place();
    show();
    raise();
    slide(1);
}

void Drawer::close() {
    if (!open_) {
        return;
    }
    open_ = false;
    slide(0);
}

void Drawer::slide(double to) {
    animation_->stop();
    animation_->setStartValue(shown_);
    animation_->setEndValue(to);
    // The time shrinks with the distance left: reversing halfway takes 220 * 0.5 + 1 = 111 ms. The
    // extra 1 keeps the duration above zero.
    animation_->setDuration(int(kSlideMs * qAbs(to - shown_)) + 1);
    animation_->start();
}

void Drawer::place() {
    // With a 290 pixel panel, 0 gives x = -290, fully outside; 0.5 gives -145.
    const int x = int(-panelWidth_ * (1 - shown_));
    panel_->setGeometry(x, 0, panelWidth_, height());
}

bool Drawer::eventFilter(QObject* watched, QEvent* event) {
    // Resizes while hidden can be skipped because open() takes the parent's size itself.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        setGeometry(parentWidget()->rect());
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void Drawer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, int(0.32 * 255 * shown_)));
    // A soft shadow along the panel's edge lifts it above the content.
    const int edge = panel_->geometry().right() + 1;
    QLinearGradient shadow(edge, 0, edge + kShadow, 0);
    shadow.setColorAt(0, QColor(0, 0, 0, int(0.28 * 255 * shown_)));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    painter.fillRect(QRect(edge, 0, kShadow, height()), shadow);
}

void Drawer::mousePressEvent(QMouseEvent* event) {
    // A click on the scrim, beside the panel, closes the drawer.
    if (!panel_->geometry().contains(event->position().toPoint())) {
        close();
    }
    // Accepting the press keeps it from reaching the parent underneath.
    event->accept();
}

}  // namespace quorvel

#include "ui/home/brand_mark.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/widgets/icons.h"

namespace quorvel {

namespace {

class BrandMarkEngine : public PaintedIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const qreal side = qMin(rect.width(), rect.height());
        BrandMark::paint(*painter, QRectF(rect.x() + (rect.width() - side) / 2,
                                          rect.y() + (rect.height() - side) / 2, side, side));
    }
    QIconEngine* clone() const override { return new BrandMarkEngine; }
};

}  // namespace

BrandMark::BrandMark(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size_, size_);
}

void BrandMark::paint(QPainter& painter, const QRectF& rect) {
    const qreal s = rect.width();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0.0, QColor(0x63, 0x66, 0xF1));
    gradient.setColorAt(0.5, QColor(0x8B, 0x5C, 0xF6));
    gradient.setColorAt(1.0, QColor(0xEC, 0x48, 0x99));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(rect, 0.28 * s, 0.28 * s);

    // The envelope: 0.6 of the mark wide, a white body with the flap cut into it.
    const qreal w = 0.6 * s;
    const qreal h = 0.44 * s;
    const QRectF body(rect.center().x() - w / 2, rect.center().y() - h / 2, w, h);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(body, 0.07 * s, 0.07 * s);
    QPainterPath flap;
    const qreal inset = 0.07 * s;
    flap.moveTo(body.left() + inset, body.top() + inset);
    flap.lineTo(body.center().x(), body.top() + 0.56 * h);
    flap.lineTo(body.right() - inset, body.top() + inset);
    QPen pen(QColor(0x8B, 0x5C, 0xF6), qMax<qreal>(1.0, 0.055 * s), Qt::SolidLine, Qt::RoundCap,
             Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(flap);
    painter.restore();
}

QIcon BrandMark::icon() {
    return QIcon(new BrandMarkEngine);
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(0, 0, size_, size_));
}

}  // namespace quorvel

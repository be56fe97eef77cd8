#pragma once

#include <QIcon>
#include <QWidget>

namespace quorvel {

// The product mark: a rounded square with a violet-to-pink diagonal gradient holding a
// white envelope.
class BrandMark : public QWidget {
    Q_OBJECT

public:
    explicit BrandMark(int size, QWidget* parent = nullptr);

    int markSize() const { return size_; }
    QSize sizeHint() const override { return {size_, size_}; }

    static void paint(QPainter& painter, const QRectF& rect);
    // The mark as an icon, for places that take one (an EmptyState, a window icon).
    static QIcon icon();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int size_;
};

}  // namespace quorvel

#pragma once

#include <QWidget>

namespace quorvel {

// A round sender avatar: the initials of the name (or the address) on a pale disc of
// the address's colour.
class Avatar : public QWidget {
    Q_OBJECT

public:
    Avatar(QString name, QString email, int size, QWidget* parent = nullptr);

    QString text() const;  // the initials shown

    QSize sizeHint() const override { return {size_, size_}; }

    // Paints an avatar into `rect` (for delegates that draw rows themselves).
    static void paint(QPainter& painter, const QRectF& rect, const QString& name,
                      const QString& email);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    QString email_;
    int size_;
};

}  // namespace quorvel

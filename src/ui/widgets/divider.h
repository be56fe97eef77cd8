#pragma once

#include <QWidget>

namespace quorvel {

// A one-pixel line in the theme's divider colour (outline variant at half opacity).
class Divider : public QWidget {
    Q_OBJECT

public:
    explicit Divider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    static QColor color();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Orientation orientation_;
};

}  // namespace quorvel

#pragma once

#include <QAbstractButton>

namespace quorvel {

// A clickable list row in compact density: a leading icon, a title and an optional
// second line. Keyboard: Space and Enter activate it, like any button.
class ListTile : public QAbstractButton {
    Q_OBJECT

public:
    ListTile(const QIcon& icon, const QString& title, const QString& subtitle = {},
             QWidget* parent = nullptr);

    QString title() const { return text(); }
    const QString& subtitle() const { return subtitle_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int kOneLineHeight = 40;
    static constexpr int kTwoLineHeight = 56;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    // Room kept free at the row's end for a control a subclass paints there.
    virtual int trailingSpace() const { return 0; }

private:
    QString subtitle_;
    bool hovered_ = false;
};

}  // namespace quorvel

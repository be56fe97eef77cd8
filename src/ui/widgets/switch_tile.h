#pragma once

#include <QAbstractButton>

namespace quorvel {

// A row with a title, a second line and an on/off switch at its end. A click anywhere on
// the row, Space or Enter flips the switch.
class SwitchTile : public QAbstractButton {
    Q_OBJECT

public:
    SwitchTile(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QString title() const { return text(); }
    const QString& subtitle() const { return subtitle_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Paints a switch into `rect` (track 52 × 32 at full size).
    static void paintSwitch(QPainter& painter, const QRectF& rect, bool on, bool enabled);

    static constexpr int kTrackWidth = 52;
    static constexpr int kTrackHeight = 32;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString subtitle_;
    bool hovered_ = false;
};

}  // namespace quorvel

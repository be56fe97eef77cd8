#pragma once

#include <QWidget>
#include <optional>

class QVariantAnimation;

namespace quorvel {

// An indeterminate circular progress indicator: an arc in the primary colour (or a
// palette role) that turns while the ring is visible.
class ProgressRing : public QWidget {
    Q_OBJECT

public:
    explicit ProgressRing(int diameter, QWidget* parent = nullptr);

    // Draws in this palette role of the widget instead of the theme's primary colour.
    void setColorRole(QPalette::ColorRole role);
    // True while the arc turns (only while the ring is shown).
    bool isSpinning() const;

    QSize sizeHint() const override { return {diameter_, diameter_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int diameter_;
    std::optional<QPalette::ColorRole> role_;
    QVariantAnimation* turn_;
    qreal angle_ = 0;
};

}  // namespace quorvel

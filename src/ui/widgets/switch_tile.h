#pragma once

#include "ui/widgets/list_tile.h"

namespace quorvel {

// A row with a title, a second line and an on/off switch at its end. A click anywhere on
// the row, Space or Enter flips the switch.
class SwitchTile : public ListTile {
    Q_OBJECT

public:
    SwitchTile(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    // Paints a switch into `rect` (track 52 × 32 at full size).
    static void paintSwitch(QPainter& painter, const QRectF& rect, bool on, bool enabled);

    static constexpr int kTrackWidth = 52;
    static constexpr int kTrackHeight = 32;

protected:
    void paintEvent(QPaintEvent* event) override;
    int trailingSpace() const override { return kTrackWidth + kGap; }

private:
    static constexpr int kGap = 16;
    static constexpr int kEndPadding = 12;
};

}  // namespace quorvel

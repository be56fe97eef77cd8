#pragma once

// A panel that slides in from the left over the window's content, above a scrim that
// closes it when clicked. Used for the sidebar in narrower windows.

#include <QPointer>
#include <QWidget>

class QPropertyAnimation;
class QVariantAnimation;

namespace quorvel {

class Drawer : public QWidget {
    Q_OBJECT

public:
    // Covers `parent` whenever it is open; the panel is `panelWidth` wide.
    Drawer(int panelWidth, QWidget* parent);

    // The panel that holds the drawer's content (laid out by the caller).
    QWidget* panel() const { return panel_; }

    // True from open() until close(), also while the panel is still sliding.
    bool isOpen() const { return open_; }
    // True while the panel is moving.
    bool isMoving() const;

    void open();
    void close();

    static constexpr int kSlideMs = 220;
    static constexpr int kShadow = 14;

Q_SIGNALS:
    void opened();
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void slide(double to);
    void place();

    int panelWidth_;
    QWidget* panel_;
    QVariantAnimation* animation_;
    double shown_ = 0;  // 0 closed … 1 open
    bool open_ = false;
};

}  // namespace quorvel

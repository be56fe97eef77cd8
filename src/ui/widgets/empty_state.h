#pragma once

#include <QIcon>
#include <QWidget>

class QLabel;
class QPainter;

namespace quorvel {

// A centred panel for a screen with nothing to show: an icon, a title, an optional
// subtitle and an optional control below (a button, say).
class EmptyState : public QWidget {
    Q_OBJECT

public:
    EmptyState(const QIcon& icon, const QString& title, const QString& subtitle = {},
               QWidget* action = nullptr, QWidget* parent = nullptr);

    QString title() const;
    QString subtitle() const;
    QWidget* action() const { return action_; }

    static constexpr int kIconSize = 56;

    // The same panel painted by a list delegate into `rect` (its content from the top,
    // after a gap), and the height that takes at `width`; `font` is the body font.
    static void paint(QPainter& painter, const QRect& rect, const QFont& font, const QIcon& icon,
                      const QString& title, const QString& subtitle);
    static int heightFor(int width, const QFont& font, const QString& title,
                         const QString& subtitle);

private:
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* action_;
};

}  // namespace quorvel

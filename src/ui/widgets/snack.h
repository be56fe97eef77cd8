#pragma once

// Floating snack messages: one short text near the bottom of the window, with at most
// one action, that closes by itself. A window offers them by giving its content widget
// a SnackHost; screens call showSnack with any widget inside it.

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QTimer;

namespace quorvel {

class Snack;
struct PendingAction;

class SnackHost : public QObject {
    Q_OBJECT

public:
    // Snack messages float over `container` (usually the window's root widget), which
    // owns the host.
    explicit SnackHost(QWidget* container);

    // The host of the nearest widget from `context` upwards that has one, or null.
    static SnackHost* of(QWidget* context);

    // Hides the message now shown, if any, and shows this one for `seconds`.
    void show(const QString& message, const QString& actionLabel, std::function<void()> onAction,
              int seconds);
    // Messages float above `widget` (a child of the container, such as a row of buttons
    // at its bottom) instead of covering it.
    void keepClearOf(QWidget* widget) { clear_ = widget; }
    // The message shown now, or null.
    Snack* current() const { return current_; }
    void hideCurrent();

    static constexpr int kWideWidth = 480;
    static constexpr int kWideAbove = 700;  // window widths above this get kWideWidth
    static constexpr int kMargin = 16;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QWidget* container_;
    QPointer<Snack> current_;
    QPointer<QWidget> clear_;
};

class Snack : public QFrame {
    Q_OBJECT

public:
    QString message() const;
    QPushButton* actionButton() const { return action_; }
    // Milliseconds until the message closes by itself.
    int duration() const;

private:
    friend class SnackHost;
    Snack(const QString& message, const QString& actionLabel, QWidget* parent);

    QLabel* label_;
    QPushButton* action_ = nullptr;
    QTimer* timer_;
};

// Shows `message` in the snack host above `context` for `seconds`, with an action button
// when `actionLabel` is given; without a host nothing is shown.
void showSnack(QWidget* context, const QString& message, const QString& actionLabel = {},
               std::function<void()> onAction = {}, int seconds = 4);

// The offer to take back a pending action: `label` with the action "Отменить" running
// `undo`, for the undo delay (the same 2 to 30 seconds the store waits).
void showUndo(QWidget* context, const QString& label, int undoSeconds, std::function<void()> undo);

// The same for a pending action of the store above `context`: its label, the store's
// undo delay, and "Отменить" takes the action back through the store.
void showUndo(QWidget* context, const std::shared_ptr<PendingAction>& action);

}  // namespace quorvel

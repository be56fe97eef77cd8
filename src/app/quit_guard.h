#pragma once

// Closing the main window never loses what the user did. Moves and deletes still in
// their undo delay and mail still in its undo delay (or on its way) are carried out
// first, for a few seconds at most, while the window says so; what is left is kept and
// carried out at the next start. Every save still waiting for its debounce is written
// before the program ends, however it ends.

#include <QObject>
#include <QPointer>
#include <chrono>

class QWidget;

namespace quorvel {

class MailStore;

class QuitGuard : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDefaultWait{5000};

    // Watches `window` (and the application's end) for `store`; `notice` is a widget
    // inside the window's snack host, where the wait is announced.
    QuitGuard(QWidget* window, MailStore* store, QWidget* notice,
              std::chrono::milliseconds wait = kDefaultWait);

    // True from the moment the window was asked to close until it closes.
    bool finishing() const { return finishing_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish();

    QPointer<QWidget> window_;
    QPointer<MailStore> store_;
    QPointer<QWidget> notice_;
    std::chrono::milliseconds wait_;
    bool finishing_ = false;
    bool done_ = false;
};

}  // namespace quorvel

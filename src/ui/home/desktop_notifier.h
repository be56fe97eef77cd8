#pragma once

// Notifications of the desktop, outside the window: the freedesktop notification service
// over D-Bus where there is one (Linux desktops), the system tray's message elsewhere
// (Windows). A newer notification replaces the previous one.

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <utility>

class QSystemTrayIcon;
class QWidget;

namespace quorvel {

class DesktopNotifier : public QObject {
    Q_OBJECT

public:
    explicit DesktopNotifier(QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // Shows `title` with `body` (plain text); `onClick` runs when the user clicks the
    // notification, at most once, and not after a newer one replaced it.
    void show(const QString& title, const QString& body, std::function<void()> onClick);

    // Brings `window` to the front, restored if it was minimised.
    static void bringForward(QWidget* window);

    static constexpr int kTrayMessageMs = 10000;

private Q_SLOTS:
    // Signals of the freedesktop notification service.
    void onActionInvoked(uint id, const QString& action);
    void onNotificationClosed(uint id, uint reason);

private:
    void showOnBus(const QString& title, const QString& body);
    void showInTray(const QString& title, const QString& body);
    void clicked();

    bool useBus_ = false;
    // A Notify call waits for its answer (the id that the next one replaces); what comes
    // meanwhile waits too, and only the newest.
    bool inFlight_ = false;
    std::optional<std::pair<QString, QString>> queued_;
    uint lastId_ = 0;
    std::function<void()> onClick_;
    QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace quorvel

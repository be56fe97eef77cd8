#include "ui/home/desktop_notifier.h"

#include <QSystemTrayIcon>
#include <QWidget>

#include "ui/home/brand_mark.h"

#ifdef QUORVEL_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

#ifdef QUORVEL_HAVE_DBUS
const QString kService = u"org.freedesktop.Notifications"_s;
const QString kPath = u"/org/freedesktop/Notifications"_s;
const QString kInterface = u"org.freedesktop.Notifications"_s;
#endif

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {
#ifdef QUORVEL_HAVE_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        useBus_ = true;
        // D-Bus signals connect by name only.
        bus.connect(kService, kPath, kInterface, u"ActionInvoked"_s, this,
                    SLOT(onActionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, u"NotificationClosed"_s, this,
                    SLOT(onNotificationClosed(uint, uint)));
    }
#endif
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(const QString& title, const QString& body,
                           std::function<void()> onClick) {
    onClick_ = std::move(onClick);
    if (useBus_) {
        showOnBus(title, body);
    } else {
        showInTray(title, body);
    }
}

void DesktopNotifier::showOnBus(const QString& title, const QString& body) {
#ifdef QUORVEL_HAVE_DBUS
    if (inFlight_) {
        queued_.emplace(title, body);
        return;
    }
    inFlight_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, u"Notify"_s);
    const QVariantMap hints{{u"category"_s, u"email.arrived"_s},
                            {u"desktop-entry"_s, u"quorvel"_s}};
    // Services that understand markup read the body as markup: the sender's text is
    // escaped so that it can never turn into a link or a remote image.
    call << u"Quorvel"_s << lastId_ << u"mail-unread"_s << title << body.toHtmlEscaped()
         << QStringList{u"default"_s, u"Открыть"_s} << hints << -1;
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        inFlight_ = false;
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            // No notification service on this desktop: the tray, if there is one.
            useBus_ = false;
            lastId_ = 0;
            if (queued_) {
                showInTray(queued_->first, queued_->second);
                queued_.reset();
            } else {
                onClick_ = {};
            }
            return;
        }
        lastId_ = reply.value();
        if (queued_) {
            const auto [nextTitle, nextBody] = *std::exchange(queued_, std::nullopt);
            showOnBus(nextTitle, nextBody);
        }
    });
#else
    Q_UNUSED(title);
    Q_UNUSED(body);
#endif
}

void DesktopNotifier::showInTray(const QString& title, const QString& body) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        onClick_ = {};
        return;
    }
    if (tray_ == nullptr) {
        tray_ = new QSystemTrayIcon(BrandMark::icon(), this);
        tray_->setToolTip(u"Quorvel"_s);
        connect(tray_, &QSystemTrayIcon::messageClicked, this, &DesktopNotifier::clicked);
        connect(tray_, &QSystemTrayIcon::activated, this, &DesktopNotifier::clicked);
    }
    tray_->show();
    tray_->showMessage(title, body, BrandMark::icon(), kTrayMessageMs);
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action) {
    if (id != 0 && id == lastId_ && action == u"default"_s) {
        clicked();
    }
}

void DesktopNotifier::onNotificationClosed(uint id, uint reason) {
    // Reason 2: dismissed by the user. The click (if any) came before.
    Q_UNUSED(reason);
    if (id == lastId_) {
        lastId_ = 0;
        onClick_ = {};
    }
}

void DesktopNotifier::clicked() {
    std::function<void()> action = std::move(onClick_);
    onClick_ = {};
    if (action) {
        action();
    }
}

void DesktopNotifier::bringForward(QWidget* window) {
    if (window == nullptr) {
        return;
    }
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace quorvel

#include "app/quit_guard.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QWidget>

#include "core/store/mail_store.h"
#include "ui/widgets/snack.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

QuitGuard::QuitGuard(QWidget* window, MailStore* store, QWidget* notice,
                     std::chrono::milliseconds wait)
    : QObject(window), window_(window), store_(store), notice_(notice), wait_(wait) {
    window->installEventFilter(this);
    // Quitting without the window's close (the system's session ending, say) still
    // writes what waits to be saved and keeps what is pending.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (store_ != nullptr) {
            store_->shutdown();
        }
    });
}

bool QuitGuard::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::Close || done_ || store_ == nullptr) {
        return QObject::eventFilter(watched, event);
    }
    if (!finishing_ && !store_->hasWorkBeforeQuit()) {
        done_ = true;
        store_->shutdown();
        return QObject::eventFilter(watched, event);
    }
    event->ignore();
    if (!finishing_) {
        finishing_ = true;
        finish();
    }
    return true;
}

void QuitGuard::finish() {
    if (notice_ != nullptr) {
        const int seconds = int((wait_.count() + 999) / 1000) + 1;
        showSnack(notice_, u"Завершаем отправку и перемещения…"_s, {}, {}, seconds);
        // Nothing new is started while the window waits.
        notice_->setEnabled(false);
    }
    QCoro::Task<> waiting = [](QuitGuard* self) -> QCoro::Task<> {
        QPointer<QuitGuard> guard(self);
        QPointer<MailStore> store = self->store_;
        co_await store->finishBeforeQuit(self->wait_);
        if (guard == nullptr) {
            co_return;
        }
        if (store != nullptr) {
            store->shutdown();
        }
        guard->done_ = true;
        guard->finishing_ = false;
        if (guard->window_ != nullptr) {
            guard->window_->close();
        }
    }(this);
    Q_UNUSED(waiting);  // runs on by itself
}

}  // namespace quorvel

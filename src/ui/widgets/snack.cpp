#include "ui/widgets/snack.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "core/store/mail_store.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

Snack::Snack(const QString& message, const QString& actionLabel, QWidget* parent) : QFrame(parent) {
    setObjectName(u"snack"_s);
    setAttribute(Qt::WA_StyledBackground);
    const ColorScheme& scheme = colorScheme();
    setStyleSheet(
        u"QFrame#snack { background-color: %1; border-radius: 8px; }"
        "QLabel { color: %2; background: transparent; }"
        "QPushButton { color: %3; background: transparent; border: none;"
        " padding: 6px 10px; font-weight: 600; border-radius: 6px; }"
        "QPushButton:hover { background-color: %4; }"_s.arg(
            cssColor(scheme.inverseSurface), cssColor(scheme.onInverseSurface),
            cssColor(scheme.inversePrimary), cssColor(withOpacity(scheme.inversePrimary, 0.12))));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 3);
    shadow->setColor(QColor(0, 0, 0, 70));
    setGraphicsEffect(shadow);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 8, 8);
    layout->setSpacing(8);
    label_ = new QLabel(message, this);
    // Messages carry what servers and services said: never read as markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setMinimumHeight(32);
    layout->addWidget(label_, 1);
    if (!actionLabel.isEmpty()) {
        action_ = new QPushButton(actionLabel, this);
        action_->setCursor(Qt::PointingHandCursor);
        layout->addWidget(action_, 0, Qt::AlignVCenter);
    } else {
        layout->setContentsMargins(16, 8, 16, 8);
    }
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
}

QString Snack::message() const {
    return label_->text();
}

int Snack::duration() const {
    return timer_->interval();
}

SnackHost::SnackHost(QWidget* container) : QObject(container), container_(container) {
    setObjectName(u"snackHost"_s);
    container_->installEventFilter(this);
}

SnackHost* SnackHost::of(QWidget* context) {
    for (QWidget* w = context; w != nullptr; w = w->parentWidget()) {
        if (auto* host = w->findChild<SnackHost*>(QString(), Qt::FindDirectChildrenOnly)) {
            return host;
        }
    }
    return nullptr;
}

void SnackHost::show(const QString& message, const QString& actionLabel,
                     std::function<void()> onAction, int seconds) {
    hideCurrent();
    auto* snack = new Snack(message, actionLabel, container_);
    current_ = snack;
    if (snack->action_ != nullptr) {
        connect(snack->action_, &QPushButton::clicked, this,
                [this, snack, onAction = std::move(onAction)] {
                    if (current_ == snack) {
                        hideCurrent();
                    }
                    if (onAction) {
                        onAction();
                    }
                });
    }
    connect(snack->timer_, &QTimer::timeout, this, [this, snack] {
        if (current_ == snack) {
            hideCurrent();
        }
    });
    snack->timer_->start(qMax(0, seconds) * 1000);
    place();
    snack->show();
    snack->raise();
}

void SnackHost::hideCurrent() {
    if (current_ != nullptr) {
        Snack* snack = current_;
        current_ = nullptr;
        snack->hide();
        snack->deleteLater();
    }
}

void SnackHost::place() {
    if (current_ == nullptr) {
        return;
    }
    const int available = container_->width();
    const int width = available > kWideAbove ? kWideWidth : qMax(0, available - 2 * kMargin);
    const int height = current_->layout()->hasHeightForWidth()
                           ? current_->layout()->totalHeightForWidth(width)
                           : current_->sizeHint().height();
    int bottom = container_->height();
    if (clear_ != nullptr && clear_->isVisible()) {
        bottom = qMin(bottom, clear_->mapTo(container_, QPoint(0, 0)).y());
    }
    current_->setGeometry((available - width) / 2, bottom - kMargin - height, width, height);
}

bool SnackHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == container_ && current_ != nullptr) {
        if (event->type() == QEvent::Resize) {
            place();
        } else if (event->type() == QEvent::ChildAdded) {
            // Widgets added later must not cover the message.
            Snack* snack = current_;
            QTimer::singleShot(0, snack, [snack] { snack->raise(); });
        }
    }
    return QObject::eventFilter(watched, event);
}

void showSnack(QWidget* context, const QString& message, const QString& actionLabel,
               std::function<void()> onAction, int seconds) {
    if (SnackHost* host = SnackHost::of(context)) {
        host->show(message, actionLabel, std::move(onAction), seconds);
    }
}

void showUndo(QWidget* context, const QString& label, int undoSeconds, std::function<void()> undo) {
    showSnack(context, label, u"Отменить"_s, std::move(undo), qBound(2, undoSeconds, 30));
}

void showUndo(QWidget* context, const std::shared_ptr<PendingAction>& action) {
    MailStore* store = storeRead(context);
    if (store == nullptr || !action) {
        return;
    }
    showUndo(context, action->label, store->settings.undoSeconds,
             [store = QPointer<MailStore>(store), id = action->id] {
                 if (store != nullptr) {
                     store->undo(id);
                 }
             });
}

}  // namespace quorvel

/*
 * Keeps a MessageView in step with the message selected in the store, as a pane that falls back to
 * a hint or as a page that closes when nothing is selected. ReaderFrame looks for the store until
 * it finds one, then hands the selected message, or null, to showSelection(), which ReaderPane and
 * ReaderPage each define. Both build their widgets first and call bind() last.
 */
#include "ui/reader/reader_pane.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/store/mail_store.h"
#include "ui/actions/mail_actions.h"
#include "ui/reader/message_view.h"
#include "ui/reader/reader_parts.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Display text only: nothing here binds these keys, so a changed shortcut has to be edited in this
// string too.
const QString kShortcutHint =
    u"Горячие клавиши: C — написать, R — ответить, E — архив, J/K — следующее/предыдущее, "
    u"L — ответить позже, H — напомнить, / — поиск."_s;

}  // namespace

// ---- ReaderFrame ----

ReaderFrame::ReaderFrame(QWidget* parent) : QWidget(parent) {}

bool ReaderFrame::event(QEvent* event) {
    // A frame built before it sits below a StoreScope finds none in its constructor; a new parent
    // or being shown gives it another try.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
        bind();
    }
    return QWidget::event(event);
}

MailStore* ReaderFrame::store() const {
    return store_;
}

void ReaderFrame::bind() {
    // The first store found is kept: moving the frame below another scope does not rebind it.
    if (store_ != nullptr) {
        return;
    }
    auto follow = [this] {
        // `store_` is still null if the callback runs before of() has returned.
        if (store_ != nullptr) {
            showSelection(store_->findByKey(store_->selectedKey));
        }
    };
    store_ = StoreScope::of(this, follow);
    if (store_ != nullptr) {
        // Shows the present selection at once instead of waiting for the next change.
        follow();
    }
}

// ---- ReaderPane ----

ReaderPane::ReaderPane(QWidget* parent) : ReaderFrame(parent) {
    setObjectName(u"readerPane"_s);
    stack_ = new QStackedLayout(this);
    // The window's title and the sidebar already name the program: the hint stands alone.
    empty_ = new EmptyState(glyphIcon(Glyph::mailOpen, QPalette::PlaceholderText),
                            u"Выберите письмо"_s, kShortcutHint, nullptr, this);
    empty_->setObjectName(u"readerEmpty"_s);
    view_ = new MessageView(false, this);
    // Added first, so QStackedLayout starts on the hint until a message is selected.
    stack_->addWidget(empty_);
    stack_->addWidget(view_);
    // Must stay last: it can call showSelection() right away, which uses `stack_`, `empty_` and
    // `view_`.
    bind();
}

bool ReaderPane::showsMessage() const {
    return stack_->currentWidget() == view_;
}

void ReaderPane::showSelection(const HeaderPtr& message) {
    if (message == nullptr) {
        view_->clear();
        stack_->setCurrentWidget(empty_);
        return;
    }
    stack_->setCurrentWidget(view_);
    view_->setMessage(message);
}

// ---- ReaderPage ----

ReaderPage::ReaderPage(QWidget* parent) : ReaderFrame(parent) {
    setObjectName(u"readerPage"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setObjectName(u"readerPageBar"_s);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(2);
    back_ = iconButton(Glyph::arrowBack, u"Назад"_s, bar, 22);
    back_->setObjectName(u"back"_s);
    archive_ = iconButton(Glyph::archive, u"В архив"_s, bar, 22);
    archive_->setObjectName(u"pageArchive"_s);
    delete_ = iconButton(Glyph::trash, u"Удалить"_s, bar, 22);
    delete_->setObjectName(u"pageDelete"_s);
    unread_ = iconButton(Glyph::markUnread, u"Не прочитано"_s, bar, 22);
    unread_->setObjectName(u"pageUnread"_s);
    row->addWidget(back_);
    row->addStretch(1);
    row->addWidget(archive_);
    row->addWidget(delete_);
    row->addWidget(unread_);
    layout->addWidget(bar);
    layout->addWidget(new Divider(Qt::Horizontal, this));
    view_ = new MessageView(true, this);
    layout->addWidget(view_, 1);

    connect(back_, &QToolButton::clicked, this, [this] { closePage(this); });
    connect(archive_, &QToolButton::clicked, this, [this] {
        if (const HeaderPtr message = view_->message()) {
            // No closing here: what the action does to the selection comes back through
            // showSelection(), which shows another message or closes the page when none is left.
            MailActions::archive(this, {message});
        }
    });
    connect(delete_, &QToolButton::clicked, this, [this] {
        if (const HeaderPtr message = view_->message()) {
            MailActions::deleteMessages(this, {message});
        }
    });
    connect(unread_, &QToolButton::clicked, this, [this] {
        const HeaderPtr message = view_->message();
        if (store() == nullptr || message == nullptr) {
            return;
        }
        // The flag changes here at once; the server follows, and its failure is the
        // store's to report.
        QCoro::Task<> marking = store()->setSeen(message, false);
        Q_UNUSED(marking);
        closeSoon();
    });
    bind();
}

void ReaderPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        closePage(this);
        return;
    }
    ReaderFrame::keyPressEvent(event);
}

void ReaderPage::showSelection(const HeaderPtr& message) {
    // A page on its way out ignores further selections, so it does not start loading another
    // message.
    if (closing_) {
        return;
    }
    if (message == nullptr) {
        view_->clear();
        view_->hide();
        closeSoon();
        return;
    }
    view_->show();
    view_->setMessage(message);
}

void ReaderPage::closeSoon() {
    if (closing_) {
        return;
    }
    // Set before the timer is queued, so a second request in the meantime adds no second close.
    closing_ = true;
    // After the frame: the page may be closed from inside one of its own handlers.
    QTimer::singleShot(0, this, [this] { closePage(this); });
}

}  // namespace quorvel

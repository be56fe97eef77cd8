#include "ui/home/home_page.h"

#include <QVBoxLayout>

#include "core/store/mail_store.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/home/brand_mark.h"
#include "ui/home/welcome_page.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

HomePage::HomePage(QWidget* parent) : QWidget(parent) {
    setObjectName(u"homePage"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    StoreScope::of(this, [this] { rebuild(); });
    rebuild();
}

void HomePage::rebuild() {
    MailStore* store = StoreScope::of(this);
    if (store == nullptr) {
        return;
    }
    if (store != boundStore_) {
        bindStore(store);
    }
    const State wanted = !store->loaded              ? State::loading
                         : store->accounts.isEmpty() ? State::welcome
                                                     : State::main;
    if (content_ != nullptr && wanted == state_) {
        return;
    }
    state_ = wanted;
    QWidget* next = buildState(wanted);
    if (content_ != nullptr) {
        layout()->replaceWidget(content_, next);
        content_->deleteLater();
    } else {
        layout()->addWidget(next);
    }
    // A layout shows a widget added to a visible parent only on the next event-loop
    // turn; the new state is on screen in the same turn as the change.
    next->show();
    content_ = next;
}

QWidget* HomePage::buildState(State state) {
    switch (state) {
        case State::loading: {
            auto* page = new QWidget(this);
            page->setObjectName(u"loadingPage"_s);
            auto* layout = new QVBoxLayout(page);
            layout->addWidget(new ProgressRing(40, page), 0, Qt::AlignCenter);
            return page;
        }
        case State::welcome: {
            auto* page = new WelcomePage(this);
            connect(page, &WelcomePage::addAccountRequested, this, &HomePage::openAccountWizard);
            return page;
        }
        case State::main:
            // Until the mail window's panes exist, the window says only what it is.
            return new EmptyState(BrandMark::icon(), u"Quorvel"_s, {}, nullptr, this);
    }
    return nullptr;
}

void HomePage::bindStore(MailStore* store) {
    boundStore_ = store;
    const QPointer<HomePage> page(this);
    store->onNewMail = [page](const QList<HeaderPtr>& headers) {
        if (page != nullptr) {
            page->_onNewMail(headers);
        }
    };
    store->onNotice = [page](const QString& text) {
        if (page != nullptr) {
            showSnack(page, text, {}, {}, kNoticeSeconds);
        }
    };
}

QString HomePage::newMailText(const QList<HeaderPtr>& headers) {
    if (headers.size() == 1) {
        const MailHeader& h = *headers.first();
        return h.from.display() + u": "_s + (h.subject.isEmpty() ? u"(без темы)"_s : h.subject);
    }
    return u"Новых важных писем: "_s + QString::number(headers.size());
}

void HomePage::_onNewMail(const QList<HeaderPtr>& headers) {
    if (headers.isEmpty()) {
        return;
    }
    const QPointer<MailStore> store(StoreScope::of(this));
    showSnack(
        this, newMailText(headers), u"Открыть"_s,
        [store, first = headers.first()] {
            if (store != nullptr) {
                store->setView(ViewSpec::of(ViewKind::imbox));
                store->select(first);
            }
        },
        kNoticeSeconds);
}

void HomePage::openAccountWizard() {
    if (PageStack* stack = PageStack::of(this)) {
        stack->push(new AccountWizard());
    }
}

}  // namespace quorvel

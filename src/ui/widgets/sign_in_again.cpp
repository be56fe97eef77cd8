#include "ui/widgets/sign_in_again.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/errors.h"
#include "core/mail_engine/explain_error.h"
#include "core/oauth/sign_in_flow.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

SignInAgainDialog::SignInAgainDialog(MailStore* store, AccountPtr account, QWidget* parent)
    : QDialog(parent), store_(store), account_(std::move(account)) {
    setObjectName(u"signInAgainDialog"_s);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(u"Войти снова"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(14);
    auto* email = new QLabel(account_->email, this);
    email->setObjectName(u"signInAgainEmail"_s);
    layout->addWidget(email);
    text_ = new QLabel(u"Завершите вход в браузере…"_s, this);
    text_->setObjectName(u"signInAgainText"_s);
    text_->setWordWrap(true);
    text_->setMinimumWidth(320);
    layout->addWidget(text_);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    cancel_ = new QPushButton(u"Отмена"_s, this);
    cancel_->setObjectName(u"signInAgainCancel"_s);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (flow_) {
            flow_->cancel();  // the wait ends and closes the window
        } else {
            close();
        }
    });
    row->addWidget(cancel_);
    layout->addLayout(row);
}

SignInAgainDialog::~SignInAgainDialog() {
    if (flow_) {
        flow_->cancel();
    }
}

SignInAgainDialog* SignInAgainDialog::start(MailStore* store, AccountPtr account, QWidget* from) {
    auto* dialog =
        new SignInAgainDialog(store, std::move(account), from ? from->window() : nullptr);
    dialog->show();
    QCoro::Task<> running = dialog->run();
    Q_UNUSED(running);
    return dialog;
}

QCoro::Task<> SignInAgainDialog::run() {
    const QPointer<SignInAgainDialog> self(this);
    const QPointer<MailStore> store = store_;
    const AccountPtr account = account_;
    std::exception_ptr failure;
    try {
        if (store == nullptr || !account->usesOAuth()) {
            throw MailError(u"Этот ящик входит по паролю: измените его в настройках ящика."_s);
        }
        const oauth::Provider provider = store->oauthProviders.value(account->oauthProvider);
        if (!provider.usable()) {
            throw MailError(u"Вход через «"_s + account->oauthProvider +
                            u"» в этой сборке Quorvel недоступен."_s);
        }
        // The flow belongs to this coroutine: a window closed meanwhile only cancels it.
        auto flow = std::make_shared<oauth::SignInFlow>(provider, account->email);
        flow_ = flow.get();
        QCoro::Task<oauth::Grant> signingIn = flow->run();
        const oauth::Grant grant = co_await std::move(signingIn);
        if (self != nullptr) {
            flow_ = nullptr;
            text_->setText(u"Проверяем вход…"_s);
        }
        // The same account must have signed in: both servers take the new token.
        auto tokens = std::make_shared<oauth::TokenSource>(
            account->id, provider, store ? store->secrets : SecureSecretStore());
        tokens->setGrant(grant);
        co_await MailStore::verifyAccount(*account, Credentials(tokens));
        if (store == nullptr) {
            throw MailError(u"Хранилище программы недоступно."_s);
        }
        QCoro::Task<> again = store->signInAgain(account->id, grant);
        co_await std::move(again);
    } catch (const oauth::SignInCancelled&) {
        // closed below, without a message
    } catch (...) {
        failure = std::current_exception();
    }
    if (self != nullptr && !failure) {
        self->close();
    } else if (self != nullptr) {
        flow_ = nullptr;
        failed_ = true;
        text_->setText(explainError(failure));
        cancel_->setText(u"Закрыть"_s);
    }
}

}  // namespace quorvel

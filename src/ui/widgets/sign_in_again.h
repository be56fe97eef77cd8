#pragma once

// «Войти снова» for an account whose sign-in with its provider stopped working (revoked,
// password changed): a small window says «Завершите вход в браузере…» with «Отмена» while
// the provider's page is open; the new sign-in is checked against both servers and goes
// to the store, which keeps the account's caches, decisions and queued mail.

#include <qcoro/qcorotask.h>
#include <QDialog>
#include <QPointer>

#include "core/models/models.h"

class QLabel;
class QPushButton;

namespace quorvel {

class MailStore;
namespace oauth {
class SignInFlow;
}

class SignInAgainDialog : public QDialog {
    Q_OBJECT
public:
    SignInAgainDialog(MailStore* store, AccountPtr account, QWidget* parent = nullptr);
    ~SignInAgainDialog() override;

    // Opens one for the account (the window the action came from is its parent).
    static SignInAgainDialog* start(MailStore* store, AccountPtr account, QWidget* from);

    QLabel* textLabel() const { return text_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The sign-in ended in a failure that the window shows.
    bool failed() const { return failed_; }

private:
    QCoro::Task<> run();

    QPointer<MailStore> store_;
    AccountPtr account_;
    QPointer<oauth::SignInFlow> flow_;
    QLabel* text_;
    QPushButton* cancel_;
    bool failed_ = false;
};

}  // namespace quorvel

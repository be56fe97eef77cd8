#pragma once

// The real root over a store on a temporary directory, with helpers to open the compose
// page, answer its questions and read what the test mail servers received.

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include "app/quorvel_app.h"
#include "app/theme.h"
#include "core/mail_engine/mail_body.h"
#include "core/mime/message.h"
#include "core/store/store_fixture.h"
#include "ui/actions/choosers.h"
#include "ui/compose/compose_args.h"
#include "ui/compose/compose_dialog.h"
#include "ui/compose/compose_page.h"
#include "ui/home/home_page.h"
#include "ui/widgets/ask_dialog.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/snooze.h"

namespace quorvel::test {

// MIME ready, and the test servers' certificate trusted when they run.
inline void prepareMailTests() {
    mime::ensureInit();
    if (TestEnv::available()) {
        TestEnv::trustTestCa();
    }
}

// Sets `done` once `task` has completed.
inline QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// The visible top-level dialogs of type D, the newest last.
template <class D>
QList<D*> openDialogs() {
    QList<D*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<D*>(w); d != nullptr && d->isVisible()) {
            out.append(d);
        }
    }
    return out;
}

template <class D>
D* openDialog() {
    const QList<D*> all = openDialogs<D>();
    return all.isEmpty() ? nullptr : all.last();
}

// The texts of an AskDialog's buttons.
inline QStringList buttonTexts(AskDialog* dialog) {
    QStringList out;
    for (QPushButton* b : dialog->buttons()) {
        out.append(b->text());
    }
    return out;
}

struct ComposeWindow {
    LiveStore live;
    QWidget window;
    QuorvelApp* app = nullptr;
    ThemeController* theme = nullptr;
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);

    explicit ComposeWindow(QSize size = QSize(1100, 800), const QString& themeSetting = {}) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        if (!themeSetting.isEmpty()) {
            theme = new ThemeController(&window, [] { return std::optional<bool>(false); });
            live.store->settings.theme = themeSetting;
        }
        app = new QuorvelApp(live.store.get(), theme, &window);
        layout->addWidget(app);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    ~ComposeWindow() {
        for (ComposeDialog* d : window.findChildren<ComposeDialog*>()) {
            d->hide();
        }
        delete app;
    }

    MailStore* store() const { return live.store.get(); }
    QWidget* context() const { return app->home(); }

    // An account known to the store only: enough for everything that never reaches a server.
    AccountPtr localAccount(const QString& email, const QString& name = {},
                            const QString& signature = {}) {
        auto account = std::make_shared<AccountConfig>();
        account->id = newId();
        account->email = email;
        account->displayName = name;
        account->signature = signature;
        store()->accounts.append(account);
        return account;
    }

    // Opens compose from the home page; `closed` turns true when openCompose completes.
    ComposePage* open(ComposeArgs args = {}, QWidget* from = nullptr) {
        closed = std::make_shared<bool>(false);
        QCoro::Task<> running =
            markDone(openCompose(from ? from : context(), std::move(args)), closed);
        Q_UNUSED(running);
        return page();
    }

    // The compose page open now (the newest one), or null.
    ComposePage* page() const {
        ComposePage* found = nullptr;
        for (ComposePage* p : window.findChildren<ComposePage*>()) {
            if (!p->finished()) {
                found = p;
            }
        }
        return found;
    }

    // The snack shown over the page (its dialog) or, with `root`, over the window.
    static Snack* snackOver(QWidget* widget) {
        SnackHost* host = SnackHost::of(widget);
        return host ? host->current() : nullptr;
    }
    Snack* rootSnack() const { return app->snackHost()->current(); }
};

// What the test SMTP server accepted: the envelope and the message for `recipient`.
struct Spooled {
    QStringList recipients;
    QByteArray message;
};

inline QList<Spooled> spooledTo(const QString& recipient) {
    QList<Spooled> out;
    const QDir spool(TestEnv::value("SMTP_SPOOL"));
    for (const QString& name :
         spool.entryList(QStringList{QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile f(spool.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QJsonArray to = QJsonDocument::fromJson(f.readAll())
                                  .object()
                                  .value(QStringLiteral("rcpt_tos"))
                                  .toArray();
        Spooled s;
        for (const QJsonValue& v : to) {
            s.recipients.append(v.toString());
        }
        if (!s.recipients.contains(recipient)) {
            continue;
        }
        QFile eml(spool.filePath(name.chopped(5) + QStringLiteral(".eml")));
        if (eml.open(QIODevice::ReadOnly)) {
            s.message = eml.readAll();
        }
        out.append(s);
    }
    return out;
}

}  // namespace quorvel::test

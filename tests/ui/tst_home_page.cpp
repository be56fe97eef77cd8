// The home page's states and its snack messages, in the real root over a real store.

#include <QPushButton>
#include <QTcpServer>
#include <QToolButton>
#include <QtTest>

#include "app/quorvel_app.h"
#include "core/mail_engine/mail_body.h"
#include "core/store/store_fixture.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/home/home_page.h"
#include "ui/home/welcome_page.h"
#include "ui/sidebar/sidebar.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// A store on a temporary data directory under a shown root.
struct Root {
    // Members are destroyed in reverse order, so the directory goes last, after the store that
    // keeps its data there.
    QTemporaryDir dir;
    std::unique_ptr<MailStore> store;
    std::unique_ptr<QuorvelApp> app;

    // The store is not initialised here. The page therefore stays in its loading state until a
    // test awaits `init()`; the snack tests never do.
    Root() {
        store =
            std::make_unique<MailStore>(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        app = std::make_unique<QuorvelApp>(store.get(), nullptr);
        app->resize(1100, 760);
        app->show();
    }
    // The root holds a plain pointer to the store, so it has to go first, while the store still
    // exists.
    ~Root() {
        app.reset();
        retire(store);
    }
    // Null when no snack is showing.
    Snack* snack() const { return app->snackHost()->current(); }
};

// Builds a header in memory only; nothing is written to a store. Passing `{}` for the name or
// subject leaves that string empty, which the snack rows rely on.
HeaderPtr header(const QString& name, const QString& email, const QString& subject, qint64 uid) {
    auto h = std::make_shared<MailHeader>();
    h->accountId = u"acc001"_s;
    h->folderPath = u"INBOX"_s;
    h->uid = uid;
    h->from = Addr(name, email);
    h->subject = subject;
    return h;
}

// A loopback port where nothing listens.
}  // namespace

class TestHomePage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One root goes through loading, welcome, main and back to welcome. Each step starts from the
    // state the previous one left, so the order matters.
    void statesFollowTheStore() {
        Root root;
        QVERIFY(QTest::qWaitForWindowExposed(root.app.get()));
        HomePage* home = root.app->home();

        // Before the saved state is in: a centred progress ring and nothing else.
        QCOMPARE(home->state(), HomePage::State::loading);
        // The ring may be deleted when the page changes. The guarded pointer then turns null, and
        // the later check accepts either a deleted or a hidden ring.
        QPointer<ProgressRing> ring = home->content()->findChild<ProgressRing*>();
        QVERIFY(ring);
        QVERIFY(ring->isSpinning());
        // The centre is converted to the page's coordinates. One pixel of slack covers integer
        // rounding: a 40 pixel wide rect ends at x = 39, so its centre is 19, while half the width
        // is 20.
        const QPoint centre = ring->mapTo(home, ring->rect().center());
        QVERIFY(qAbs(centre.x() - home->width() / 2) <= 1);
        QVERIFY(qAbs(centre.y() - home->height() / 2) <= 1);
        // The search is recursive and leaves out the content widget itself, so a count of 1 means
        // the ring is the only widget inside.
        QCOMPARE(home->content()->findChildren<QWidget*>().size(), 1);

        // Loaded without accounts: the welcome page.
        await(root.store->init());
        QTRY_COMPARE(home->state(), HomePage::State::welcome);
        auto* welcome = qobject_cast<WelcomePage*>(home->content());
        QVERIFY(welcome);
        QTRY_VERIFY(ring.isNull() || !ring->isVisible());

        // Its button opens the account wizard as a new page; the back control closes it.
        QTest::mouseClick(welcome->addButton(), Qt::LeftButton);
        PageStack* pages = root.app->pages();
        QCOMPARE(pages->depth(), 2);
        // Guarded so that the test can tell that going back destroys the wizard, not merely hides
        // it.
        QPointer<AccountWizard> wizard = qobject_cast<AccountWizard*>(pages->top());
        QVERIFY(wizard);
        QVERIFY(!wizard->editing());
        QVERIFY(!home->isVisible());
        // The wizard must work on the very same store object as the root, hence the pointer
        // comparison.
        QCOMPARE(storeRead(wizard), root.store.get());
        QTest::mouseClick(wizard->backButton(), Qt::LeftButton);
        QCOMPARE(pages->depth(), 1);
        QCOMPARE(pages->top(), home);
        QTRY_VERIFY(wizard.isNull());

        // With an account: the mail window, its sidebar showing the account.
        auto account = std::make_shared<AccountConfig>();
        account->id = newId();
        account->email = u"home@example.test"_s;
        account->login = account->email;
        // Both servers are on loopback, so the main state has to appear without real mail being
        // fetched.
        account->imapHost = account->smtpHost = u"127.0.0.1"_s;
        account->imapPort = account->smtpPort = closedPort();
        await(root.store->addAccount(account, u"pw"_s));
        QTRY_COMPARE(home->state(), HomePage::State::main);
        QVERIFY(home->content()->isVisible());
        QVERIFY(home->sidebar() != nullptr);
        QVERIFY(home->content()->isAncestorOf(home->sidebar()));
        QTRY_VERIFY(home->sidebar()->accountSection(account->id) != nullptr);
        // Wait for the sync to end first, so that the account is not removed in the middle of it.
        QTRY_VERIFY(!root.store->isSyncingAccount(account->id));
        // With its last account gone, the page must return to the welcome state, not to loading.
        await(root.store->removeAccount(account->id));
        QTRY_COMPARE(home->state(), HomePage::State::welcome);
    }

    // A single message gives "sender: subject", with the address standing in for a missing name
    // and a placeholder for a missing subject. Several messages give only their number: three
    // headers end in "3".
    void newMailSnack_data() {
        QTest::addColumn<QList<HeaderPtr>>("headers");
        QTest::addColumn<QString>("text");
        QTest::newRow("one, with a name")
            << QList<HeaderPtr>{header(u"Мария Иванова"_s, u"maria@example.ru"_s,
                                       u"Отчёт за квартал"_s, 7)}
            << u"Мария Иванова: Отчёт за квартал"_s;
        QTest::newRow("one, address only")
            << QList<HeaderPtr>{header({}, u"john@example.com"_s, u"Quick question"_s, 8)}
            << u"john@example.com: Quick question"_s;
        QTest::newRow("one, no subject")
            << QList<HeaderPtr>{header(u"Олег"_s, u"oleg@example.ru"_s, {}, 9)}
            << u"Олег: (без темы)"_s;
        QTest::newRow("three") << QList<HeaderPtr>{header(u"А"_s, u"a@example.ru"_s, u"1"_s, 10),
                                                   header(u"Б"_s, u"b@example.ru"_s, u"2"_s, 11),
                                                   header(u"В"_s, u"c@example.ru"_s, u"3"_s, 12)}
                               << u"Новых важных писем: 3"_s;
    }

    void newMailSnack() {
        QFETCH(QList<HeaderPtr>, headers);
        QFETCH(QString, text);
        Root root;
        // Start on another view, so that finding the important mail after the click proves the
        // button switched to it.
        root.store->setView(ViewSpec::of(ViewKind::feed));
        QVERIFY(root.store->onNewMail);
        root.store->onNewMail(headers);
        // Read without waiting: the callback must show the snack before it returns.
        Snack* snack = root.snack();
        QVERIFY(snack);
        QCOMPARE(snack->message(), text);
        QCOMPARE(snack->duration(), 6000);
        QVERIFY(snack->actionButton());
        QCOMPARE(snack->actionButton()->text(), u"Открыть"_s);

        // "Открыть" shows the important mail with the first reported message selected.
        QTest::mouseClick(snack->actionButton(), Qt::LeftButton);
        QCOMPARE(root.store->view, ViewSpec::of(ViewKind::imbox));
        // The headers were never put in the store, so the key is selected without a matching
        // stored message. In the "three" row it is the key of uid 10.
        QCOMPARE(root.store->selectedKey, std::optional<QString>(headers.first()->key()));
        QVERIFY(root.snack() == nullptr);
    }

    void noticeSnack() {
        Root root;
        QVERIFY(root.store->onNotice);
        root.store->onNotice(u"Не удалось отправить письмо «Отчёт»."_s);
        Snack* snack = root.snack();
        QVERIFY(snack);
        QCOMPARE(snack->message(), u"Не удалось отправить письмо «Отчёт»."_s);
        QCOMPARE(snack->duration(), 6000);
        QVERIFY(snack->actionButton() == nullptr);
    }

    // The callbacks stay with the store after the page is gone and then show nothing.
    void callbacksCheckThePageIsStillThere() {
        QTemporaryDir dir;
        auto store =
            std::make_unique<MailStore>(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        // A bare window takes the place of the full root, so the page can be deleted while the
        // snack host and the store live on.
        QWidget window;
        new StoreScope(store.get(), &window);
        auto* host = new SnackHost(&window);
        auto* page = new HomePage(&window);
        window.resize(800, 600);
        window.show();
        // Proves that notices do reach this host while the page exists; otherwise the empty host
        // at the end would prove nothing.
        store->onNotice(u"Первое"_s);
        QVERIFY(host->current());
        // Clear the first snack, or it could be mistaken for one shown after the deletion.
        host->hideCurrent();

        // Deleted at once, not through the event loop, so the page is already gone when the
        // callbacks run. The window drops it from its children and will not delete it again.
        delete page;
        // Both callbacks must still be set, so the calls below really run them and depend on their
        // own check for the page.
        QVERIFY(store->onNewMail);
        QVERIFY(store->onNotice);
        store->onNewMail({header(u"Мария"_s, u"maria@example.ru"_s, u"Тема"_s, 1)});
        store->onNotice(u"Второе"_s);
        QVERIFY(host->current() == nullptr);
        retire(store);
    }
};

QTEST_MAIN(TestHomePage)
#include "tst_home_page.moc"

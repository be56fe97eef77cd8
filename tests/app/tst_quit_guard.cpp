// Closing the main window: what the user started is carried out first, or kept for the
// next start, and every save still waiting for its debounce is written.

#include <QVBoxLayout>
#include <QtTest>

#include "../core/mail_engine/scripted_server.h"
#include "../core/store/store_fixture.h"
#include "app/quit_guard.h"
#include "ui/widgets/snack.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The main window as the program builds it: the store's screens inside a snack host.
struct MainWindow {
    QWidget window;
    QWidget* root;

    MainWindow(MailStore* store, std::chrono::milliseconds wait) {
        auto* layout = new QVBoxLayout(&window);
        root = new QWidget(&window);
        layout->addWidget(root);
        new SnackHost(root);
        new QuitGuard(&window, store, root, wait);
        window.resize(800, 600);
        window.show();
    }
    QString snack() const {
        Snack* shown = SnackHost::of(root)->current();
        return shown ? shown->message() : QString();
    }
};

}  // namespace

class TestQuitGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    // A delete in its undo delay, a mail in its undo delay and a changed setting, then
    // the window is closed: all of it is done before the window goes.
    void closingFinishesWhatWaits() {
        const MailUser me = TestEnv::newUser(u"quit"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        TestEnv::deliver(me, makeMessage(u"a@x.example"_s, me.email, u"Удалить"_s, u"x"_s));
        LiveStore s;
        // Nothing would happen by itself while the test runs.
        s.store->clock.second = std::chrono::hours(1);
        await(s.store->init());
        AccountPtr a = s.add(me);
        s.store->clock.saveDelay = std::chrono::hours(1);
        s.store->deleteMessages({s.bySubject(a->id, u"INBOX"_s, u"Удалить"_s)});
        s.store->queueSend(letter(a, them.email, u"Уходя"_s));
        s.store->updateSettings([](AppSettings& settings) { settings.theme = u"dark"_s; });
        QVERIFY(s.store->hasWorkBeforeQuit());

        MainWindow w(s.store.get(), std::chrono::seconds(60));
        QVERIFY(!w.window.close());  // stays while the work is done
        QVERIFY(w.window.isVisible());
        QCOMPARE(w.snack(), u"Завершаем отправку и перемещения…"_s);
        QVERIFY(!w.root->isEnabled());
        QVERIFY(w.window.grab().save(screenshotDir() + u"/quitting.png"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.isVisible(), 60000);

        QCOMPARE(subjectsOnServer(me, u"Trash"_s), QStringList{u"Удалить"_s});
        QCOMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Уходя"_s});
        QCOMPARE(subjectsOnServer(me, u"Sent"_s), QStringList{u"Уходя"_s});
        QCOMPARE(readAll(s.file(u"outbox.json"_s)), QByteArray("[]"));
        QVERIFY(readAll(s.file(u"settings.json"_s)).contains("\"theme\":\"dark\""));
        QVERIFY(!QFile::exists(s.file(u"pending.json"_s)));
        await(s.store->secrets.remove(u"pw_"_s + a->id));
    }

    // The server does not answer within the wait: the move is kept and carried out at
    // the next start.
    void whatCannotFinishIsDoneAtTheNextStart() {
        const MailUser me = TestEnv::newUser(u"later"_s);
        TestEnv::deliver(me, makeMessage(u"a@x.example"_s, me.email, u"Переложить"_s, u"x"_s));
        LiveStore s;
        s.store->clock.second = std::chrono::hours(1);
        await(s.store->init());
        AccountPtr a = s.add(me);
        s.store->moveTo({s.bySubject(a->id, u"INBOX"_s, u"Переложить"_s)}, u"Работа"_s);
        // From now on the server takes connections and says nothing.
        ScriptedServer silent({u"S= "_s, u"WAIT"_s});
        a->imapHost = u"127.0.0.1"_s;
        a->imapPort = silent.port();
        a->imapSecurity = Security::none;
        s.store->sessions.remove(a->id);

        {
            MainWindow w(s.store.get(), std::chrono::milliseconds(300));
            QVERIFY(!w.window.close());
            QTRY_VERIFY_WITH_TIMEOUT(!w.window.isVisible(), 30000);
        }
        QCOMPARE(silent.connections(), 1);
        QVERIFY(readAll(s.file(u"pending.json"_s)).contains("Работа"));
        QCOMPARE(subjectsOnServer(me, u"INBOX"_s), QStringList{u"Переложить"_s});

        s.reopen();  // the saved account has the server's real address
        await(s.store->init());
        QCOMPARE(s.store->pending.size(), 1);  // hidden from the lists meanwhile
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(me, u"Работа"_s), QStringList{u"Переложить"_s},
                                  30000);
        QTRY_VERIFY(s.store->pending.isEmpty());
        QTRY_VERIFY(!QFile::exists(s.file(u"pending.json"_s)));
        QVERIFY(subjectsOnServer(me, u"INBOX"_s).isEmpty());
        await(s.store->removeAccount(a->id));
    }
};

QTEST_MAIN(TestQuitGuard)
#include "tst_quit_guard.moc"

// The store with push: after an account's first pass a connection idles on its inbox,
// and what the server announces there synchronises the inbox as a pass does (the
// new-mail notice, the caches and the counts); removing the account, editing it or
// disposing of the store ends that connection; a server without IDLE is left to the
// timer.

#include <QtTest>

#include "core/mail_engine/imap_idler.h"
#include "store_fixture.h"
#include "support/fault_proxy.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using State = ImapIdler::State;

namespace {

bool idling(MailStore& store, const QString& id) {
    const std::shared_ptr<ImapIdler> idler = store.idlers.value(id);
    return idler && idler->state() == State::idling;
}

}  // namespace

class TestStorePush : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void changesOnTheServerReachTheStore_data() { addImapServerRows(); }
    void changesOnTheServerReachTheStore() {
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"push"_s);
        TestEnv::deliver(server, me,
                         makeMessage(u"Иван <ivan@x.example>"_s, me.email, u"Старое"_s, u"a"_s));
        LiveStore f;
        await(f.store->init());
        QList<QList<HeaderPtr>> notices;
        f.store->onNewMail = [&notices](const QList<HeaderPtr>& h) {
            notices.append(h);
        };
        QStringList pushStates;
        f.store->onPushState = [&pushStates](const QString&, bool on) {
            pushStates.append(on ? u"on"_s : u"off"_s);
        };
        f.store->decideSender(u"ivan@x.example"_s, Box::imbox);
        AccountPtr account = f.add(server, me);
        QTRY_VERIFY(idling(*f.store, account->id));
        QCOMPARE(pushStates, QStringList{u"on"_s});
        CachePtr inbox = f.cache(account->id, u"INBOX"_s);
        QCOMPARE(inbox->items.size(), 1);

        // New mail: the notice, the cache and the counts, without any pass.
        TestEnv::deliver(server, me,
                         makeMessage(u"Иван <ivan@x.example>"_s, me.email, u"Новое"_s, u"b"_s));
        QTRY_COMPARE(notices.size(), 1);
        QCOMPARE(notices[0].size(), 1);
        QCOMPARE(notices[0][0]->subject, u"Новое"_s);
        QCOMPARE(inbox->items.size(), 2);
        QCOMPARE(f.store->folders.value(account->id).first().total, 2);
        QCOMPARE(f.store->folders.value(account->id).first().unseen, 2);
        QVERIFY(f.store->refreshing.isEmpty());

        // Read elsewhere, then deleted elsewhere.
        HeaderPtr old = f.bySubject(account->id, u"INBOX"_s, u"Старое"_s);
        const QByteArray uid = QByteArray::number(old->uid);
        TestEnv::imapAs(server, me,
                        {"SELECT INBOX", "UID STORE " + uid + " +FLAGS.SILENT (\\Seen)"});
        QTRY_VERIFY(old->seen);
        QTRY_COMPARE(f.store->folders.value(account->id).first().unseen, 1);
        TestEnv::imapAs(server, me,
                        {"SELECT INBOX", "UID STORE " + uid + " +FLAGS.SILENT (\\Deleted)",
                         "UID EXPUNGE " + uid});
        QTRY_VERIFY(!f.bySubject(account->id, u"INBOX"_s, u"Старое"_s));
        QCOMPARE(notices.size(), 1);
        QVERIFY(!f.store->errors.contains(account->id));

        // Removing the account ends its push connection.
        const std::shared_ptr<ImapIdler> idler = f.store->idlers.value(account->id);
        await(f.store->removeAccount(account->id));
        QVERIFY(f.store->idlers.isEmpty());
        QCOMPARE(idler->state(), State::stopped);
        QCOMPARE(pushStates, (QStringList{u"on"_s, u"off"_s}));
    }

    // An edit of the account makes its push connection anew with the new settings; the
    // store's end ends it, quietly. (The proxy shows the connections come and go.)
    void editAndDisposeEndThePushConnection() {
        const MailUser me = TestEnv::newUser(u"pushedit"_s);
        FaultProxy proxy(TestEnv::host(), quint16(TestEnv::port("IMAP_PORT")));
        LiveStore f;
        await(f.store->init());
        auto account = std::make_shared<AccountConfig>(liveAccountFor(me));
        account->imapHost = u"127.0.0.1"_s;
        account->imapPort = proxy.port();
        account->imapSecurity = Security::none;
        await(f.store->addAccount(account, me.password));
        f.waitIdle(account->id);
        QTRY_VERIFY(idling(*f.store, account->id));
        const std::shared_ptr<ImapIdler> first = f.store->idlers.value(account->id);
        QCOMPARE(proxy.open(), 2);  // the session's connection and the push connection

        await(f.store->updateAccount(account, QString()));
        QCOMPARE(first->state(), State::stopped);
        QTRY_VERIFY(idling(*f.store, account->id));
        QVERIFY(f.store->idlers.value(account->id) != first);
        QTRY_COMPARE(proxy.open(), 2);

        const std::shared_ptr<ImapIdler> second = f.store->idlers.value(account->id);
        // A disposed store calls no one back: whoever set the callback may be gone.
        QStringList states;
        f.store->onPushState = [&states](const QString&, bool on) {
            states.append(on ? u"on"_s : u"off"_s);
        };
        f.store->dispose();
        QCOMPARE(second->state(), State::stopped);
        QVERIFY2(states.isEmpty(), qPrintable(states.join(u' ')));
        QTRY_COMPARE(proxy.open(), 0);
    }

    void aServerWithoutIdleIsLeftToTheTimer() {
        const MailUser me = TestEnv::newUser(u"nopush"_s);
        LiveStore f;
        await(f.store->init());
        auto account = std::make_shared<AccountConfig>(liveAccountFor(me));
        account->imapPort = TestEnv::port("IMAPS_NOMOVE_PORT");
        await(f.store->addAccount(account, me.password));
        f.waitIdle(account->id);
        QTRY_VERIFY(f.store->idlers.contains(account->id) &&
                    f.store->idlers.value(account->id)->state() == State::unsupported);
        // The next pass neither starts it again nor fails.
        TestEnv::deliver(me, makeMessage(u"a@x.example"_s, me.email, u"Почта"_s, u"x"_s),
                         u"INBOX"_s, true);
        await(f.store->refreshAccount(account));
        QCOMPARE(f.cache(account->id, u"INBOX"_s)->items.size(), 1);
        QCOMPARE(f.store->idlers.value(account->id)->connections(), 1);
        QVERIFY(!f.store->errors.contains(account->id));
    }
};

QTEST_GUILESS_MAIN(TestStorePush)
#include "tst_store_push.moc"

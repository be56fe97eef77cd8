#include <QtTest>

#include "core/mail_engine/imap_session.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Delivers messages with the given subjects and returns a synchronised store account.
AccountPtr mailbox(LiveStore& s, const MailUser& user, const QStringList& subjects,
                   const QString& folder = u"INBOX"_s) {
    for (const QString& subject : subjects) {
        TestEnv::deliver(user, makeMessage(u"friend@x.example"_s, user.email, subject, u"x"_s),
                         folder);
    }
    return s.add(user);
}

}  // namespace

class TestStoreActions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void deleteWaitsOutTheDelay() {
        const MailUser user = TestEnv::newUser(u"del"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Первое"_s, u"Второе"_s, u"Третье"_s});
        HeaderPtr first = s.bySubject(a->id, u"INBOX"_s, u"Первое"_s);
        HeaderPtr second = s.bySubject(a->id, u"INBOX"_s, u"Второе"_s);
        HeaderPtr third = s.bySubject(a->id, u"INBOX"_s, u"Третье"_s);
        s.store->select(first);

        PendingPtr undone = s.store->deleteMessages({second});
        QCOMPARE(undone->label, u"Письмо удалено"_s);
        QVERIFY(!s.store->messagesFor(ViewSpec::of(ViewKind::allInbox)).contains(second));
        s.store->undo(undone->id);
        QVERIFY(s.store->messagesFor(ViewSpec::of(ViewKind::allInbox)).contains(second));

        PendingPtr done = s.store->deleteMessages({first, third});
        QCOMPARE(done->label, u"Удалено: 2"_s);
        QVERIFY(!s.store->selectedKey);          // the selected message went with it
        QCOMPARE(done->timer->interval(), 500);  // 5 "seconds" of 100 ms
        // Hidden at once, on the server only after the delay.
        QCOMPARE(s.store->messagesFor(ViewSpec::of(ViewKind::allInbox)), QList<HeaderPtr>{second});
        QCOMPARE(countOnServer(user, u"INBOX"_s), 3);
        // The action leaves `pending` when its time is up; the server work follows.
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(user, u"Trash"_s).size(), 2, 20000);
        // The undone delete, due earlier, never reached the server.
        QCOMPARE(subjectsOnServer(user, u"INBOX"_s), QStringList{u"Второе"_s});
        QTRY_COMPARE(s.cache(a->id, u"INBOX"_s)->items, QList<HeaderPtr>{second});
        await(s.store->removeAccount(a->id));
    }

    void deleteForGood() {
        const MailUser user = TestEnv::newUser(u"expunge"_s);
        TestEnv::deliver(user, makeMessage(u"a@x.example"_s, user.email, u"В корзине"_s, u"x"_s),
                         u"Trash"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Во входящих"_s});
        await(s.store->openFolder(a->id, u"Trash"_s));
        HeaderPtr inTrash = s.bySubject(a->id, u"Trash"_s, u"В корзине"_s);
        QVERIFY(inTrash);
        s.store->deleteMessages({inTrash});
        QTRY_VERIFY_WITH_TIMEOUT(s.cache(a->id, u"Trash"_s)->items.isEmpty(), 20000);
        QCOMPARE(countOnServer(user, u"Trash"_s), 0);

        // An account without a trash folder deletes for good too.
        QList<FolderInfo>& list = s.store->folders[a->id];
        list.removeIf([](const FolderInfo& f) { return f.role == FolderRole::trash; });
        s.store->deleteMessages({s.bySubject(a->id, u"INBOX"_s, u"Во входящих"_s)});
        QTRY_VERIFY_WITH_TIMEOUT(s.cache(a->id, u"INBOX"_s)->items.isEmpty(), 20000);
        QCOMPARE(countOnServer(user, u"INBOX"_s), 0);
        QCOMPARE(countOnServer(user, u"Trash"_s), 0);
        await(s.store->removeAccount(a->id));
    }

    void archiveCreatesTheFolder() {
        const MailUser user = TestEnv::newUser(u"arch"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"В архив"_s});
        // As if the server had no archive folder.
        s.store->folders[a->id].removeIf(
            [](const FolderInfo& f) { return f.role == FolderRole::archive; });
        PendingPtr action = s.store->archive({s.bySubject(a->id, u"INBOX"_s, u"В архив"_s)});
        QCOMPARE(action->label, u"Письмо в архиве"_s);
        QTRY_VERIFY_WITH_TIMEOUT(s.cache(a->id, u"INBOX"_s)->items.isEmpty(), 20000);
        QCOMPARE(subjectsOnServer(user, u"Archive"_s), QStringList{u"В архив"_s});
        QVERIFY(s.store->folderByRole(a->id, FolderRole::archive));
        QVERIFY(readAll(s.file(u"folders/"_s + a->id + u".json"_s)).contains("\"archive\""));
        await(s.store->removeAccount(a->id));
    }

    void spamWithoutJunkMovesNothing() {
        const MailUser user = TestEnv::newUser(u"spam"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Реклама"_s});
        s.store->folders[a->id].removeIf(
            [](const FolderInfo& f) { return f.role == FolderRole::junk; });
        HeaderPtr h = s.bySubject(a->id, u"INBOX"_s, u"Реклама"_s);
        QCOMPARE(s.store->spam({h})->label, u"Отправлено в спам"_s);
        QVERIFY(!s.store->messagesFor(ViewSpec::of(ViewKind::allInbox)).contains(h));
        // Without a junk folder the work has nothing to wait for: it is over once the
        // action has left `pending`.
        QTRY_VERIFY(s.store->pending.isEmpty());
        QVERIFY(s.store->messagesFor(ViewSpec::of(ViewKind::allInbox)).contains(h));
        QCOMPARE(countOnServer(user, u"INBOX"_s), 1);
        await(s.store->removeAccount(a->id));
    }

    // The second group's folder vanished on the server: the first group stays moved and
    // the failure is reported once.
    void moveStopsAtTheFailingGroup() {
        const MailUser user = TestEnv::newUser(u"move"_s);
        TestEnv::deliver(user, makeMessage(u"a@x.example"_s, user.email, u"Из папки"_s, u"x"_s),
                         u"Temp"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Из входящих"_s});
        await(s.store->openFolder(a->id, u"Temp"_s));
        HeaderPtr fromInbox = s.bySubject(a->id, u"INBOX"_s, u"Из входящих"_s);
        HeaderPtr fromTemp = s.bySubject(a->id, u"Temp"_s, u"Из папки"_s);
        QVERIFY(fromInbox && fromTemp);
        TestEnv::doveadm({u"mailbox"_s, u"delete"_s, u"-u"_s, user.login, u"Temp"_s});
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        PendingPtr action = s.store->moveTo({fromInbox, fromTemp}, u"Работа"_s);
        QCOMPARE(action->label, u"Перемещено: 2"_s);
        QTRY_VERIFY(s.store->pending.isEmpty() && !notices.isEmpty());
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices[0].startsWith(u"Ошибка почты: "_s), qPrintable(notices[0]));
        QCOMPARE(subjectsOnServer(user, u"Работа"_s), QStringList{u"Из входящих"_s});
        QVERIFY(s.cache(a->id, u"INBOX"_s)->items.isEmpty());
        QCOMPARE(s.cache(a->id, u"Temp"_s)->items.size(), 1);
        await(s.store->removeAccount(a->id));
    }

    void flagsRollBackWhenTheServerIsGone() {
        const MailUser user = TestEnv::newUser(u"flags"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Непрочитанное"_s});
        HeaderPtr h = s.bySubject(a->id, u"INBOX"_s, u"Непрочитанное"_s);
        await(s.store->toggleFlag(h));
        QVERIFY(h->flagged);
        QVERIFY(TestEnv::doveadm(
                    {u"search"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"FLAGGED"_s})
                    .count('\n') == 1);
        // Unreachable from now on.
        a->imapPort = 1;
        s.store->sessions.remove(a->id);
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        QList<bool> seenAtChange;
        connect(s.store.get(), &MailStore::changed, this, [&] { seenAtChange.append(h->seen); });
        await(s.store->setSeen(h, true));
        QCOMPARE(seenAtChange.value(0), true);  // shown read at once
        QVERIFY(!h->seen);                      // then unread again
        QCOMPARE(notices,
                 QStringList{u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s});
        await(s.store->removeAccount(a->id));
    }

    void undoDelayIsClamped_data() {
        QTest::addColumn<int>("undoSeconds");
        QTest::addColumn<int>("delay");
        QTest::newRow("1 gives 2") << 1 << 2;
        QTest::newRow("5") << 5 << 5;
        QTest::newRow("60 gives 30") << 60 << 30;
    }

    void undoDelayIsClamped() {
        QFETCH(int, undoSeconds);
        QFETCH(int, delay);
        LiveStore s;
        s.store->settings.undoSeconds = undoSeconds;
        auto h = std::make_shared<MailHeader>();
        h->accountId = u"none"_s;
        PendingPtr action = s.store->moveTo({h}, u"X"_s);
        QCOMPARE(action->timer->interval(), delay * 100);
        s.store->undo(action->id);
        QVERIFY(s.store->pending.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestStoreActions)
#include "tst_store_actions.moc"

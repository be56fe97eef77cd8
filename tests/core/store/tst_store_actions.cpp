#include <QtTest>

#include "../mail_engine/scripted_server.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Delivers messages with the given subjects and returns a synchronised store account.
AccountPtr mailbox(LiveStore& s, const MailUser& user, const QStringList& subjects,
                   const QString& server = u"dovecot"_s) {
    const ImapServer imap = TestEnv::imapServer(server);
    for (const QString& subject : subjects) {
        TestEnv::deliver(imap, user,
                         makeMessage(u"friend@x.example"_s, user.email, subject, u"x"_s));
    }
    return s.add(imap, user);
}

}  // namespace

class TestStoreActions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void deleteWaitsOutTheDelay_data() { addImapServerRows(); }
    void deleteWaitsOutTheDelay() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"del"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Первое"_s, u"Второе"_s, u"Третье"_s}, server.name);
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
        QCOMPARE(countOnServer(server, user, u"INBOX"_s), 3);
        // The action leaves `pending` when its time is up; the server work follows.
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(server, user, u"Trash"_s).size(), 2, 20000);
        // The undone delete, due earlier, never reached the server.
        QCOMPARE(subjectsOnServer(server, user, u"INBOX"_s), QStringList{u"Второе"_s});
        QTRY_COMPARE(s.cache(a->id, u"INBOX"_s)->items, QList<HeaderPtr>{second});
        await(s.store->removeAccount(a->id));
    }

    void deleteForGood_data() { addImapServerRows(); }
    void deleteForGood() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"expunge"_s);
        TestEnv::deliver(server, user,
                         makeMessage(u"a@x.example"_s, user.email, u"В корзине"_s, u"x"_s),
                         u"Trash"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Во входящих"_s}, server.name);
        await(s.store->openFolder(a->id, u"Trash"_s));
        HeaderPtr inTrash = s.bySubject(a->id, u"Trash"_s, u"В корзине"_s);
        QVERIFY(inTrash);
        s.store->deleteMessages({inTrash});
        QTRY_VERIFY_WITH_TIMEOUT(s.cache(a->id, u"Trash"_s)->items.isEmpty(), 20000);
        QCOMPARE(countOnServer(server, user, u"Trash"_s), 0);

        // An account without a trash folder deletes for good too.
        QList<FolderInfo>& list = s.store->folders[a->id];
        list.removeIf([](const FolderInfo& f) { return f.role == FolderRole::trash; });
        s.store->deleteMessages({s.bySubject(a->id, u"INBOX"_s, u"Во входящих"_s)});
        QTRY_VERIFY_WITH_TIMEOUT(s.cache(a->id, u"INBOX"_s)->items.isEmpty(), 20000);
        QCOMPARE(countOnServer(server, user, u"INBOX"_s), 0);
        QCOMPARE(countOnServer(server, user, u"Trash"_s), 0);
        await(s.store->removeAccount(a->id));
    }

    void archiveCreatesTheFolder_data() { addImapServerRows(); }
    void archiveCreatesTheFolder() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"arch"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"В архив"_s}, server.name);
        // As if the server had no archive folder.
        s.store->folders[a->id].removeIf(
            [](const FolderInfo& f) { return f.role == FolderRole::archive; });
        PendingPtr action = s.store->archive({s.bySubject(a->id, u"INBOX"_s, u"В архив"_s)});
        QCOMPARE(action->label, u"Письмо в архиве"_s);
        QTRY_VERIFY_WITH_TIMEOUT(s.cache(a->id, u"INBOX"_s)->items.isEmpty(), 20000);
        QCOMPARE(subjectsOnServer(server, user, u"Archive"_s), QStringList{u"В архив"_s});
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
    void moveStopsAtTheFailingGroup_data() { addImapServerRows(); }
    void moveStopsAtTheFailingGroup() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"move"_s);
        TestEnv::deliver(server, user,
                         makeMessage(u"a@x.example"_s, user.email, u"Из папки"_s, u"x"_s),
                         u"Temp"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Из входящих"_s}, server.name);
        await(s.store->openFolder(a->id, u"Temp"_s));
        HeaderPtr fromInbox = s.bySubject(a->id, u"INBOX"_s, u"Из входящих"_s);
        HeaderPtr fromTemp = s.bySubject(a->id, u"Temp"_s, u"Из папки"_s);
        QVERIFY(fromInbox && fromTemp);
        TestEnv::imapAs(server, user, {"DELETE \"Temp\""});
        if (server.isCyrus()) {  // Dovecot's users have it from the start
            TestEnv::imapAs(server, user, {"CREATE " + quotedMailbox(u"Работа"_s)});
        }
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        PendingPtr action = s.store->moveTo({fromInbox, fromTemp}, u"Работа"_s);
        QCOMPARE(action->label, u"Перемещено: 2"_s);
        QTRY_VERIFY(s.store->pending.isEmpty() && !notices.isEmpty());
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices[0].startsWith(u"Ошибка почты: "_s), qPrintable(notices[0]));
        QCOMPARE(subjectsOnServer(server, user, u"Работа"_s), QStringList{u"Из входящих"_s});
        QVERIFY(s.cache(a->id, u"INBOX"_s)->items.isEmpty());
        QCOMPARE(s.cache(a->id, u"Temp"_s)->items.size(), 1);
        await(s.store->removeAccount(a->id));
    }

    // A star and a read mark set while the server cannot be reached stay as set, are
    // kept over a restart, and reach the server once it is back.
    void flagsSetOfflineReachTheServerLater() {
        const MailUser user = TestEnv::newUser(u"flags"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Звезда"_s, u"Прочесть"_s});
        HeaderPtr star = s.bySubject(a->id, u"INBOX"_s, u"Звезда"_s);
        HeaderPtr read = s.bySubject(a->id, u"INBOX"_s, u"Прочесть"_s);
        const int port = a->imapPort;
        a->imapPort = closedPort();
        s.store->sessions.remove(a->id);
        await(s.store->_save(u"accounts"_s));  // unreachable after the restart too
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        QList<bool> shown;
        connect(s.store.get(), &MailStore::changed, this,
                [&] { shown.append(star->flagged && read->seen); });
        await(s.store->toggleFlag(star));
        await(s.store->setSeen(read, true));
        await(s.store->refreshAccount(a));  // a pass without the server changes nothing
        QVERIFY(star->flagged);
        QVERIFY(read->seen);
        QVERIFY(!shown.isEmpty() && shown.last());
        QVERIFY(notices.isEmpty());
        s.store->shutdown();
        QVERIFY(readAll(s.file(u"pending.json"_s)).contains("Flagged"));

        s.reopen();
        await(s.store->init());
        s.waitIdle(a->id);
        QVERIFY(s.store->errors.contains(a->id));
        star = s.bySubject(a->id, u"INBOX"_s, u"Звезда"_s);
        read = s.bySubject(a->id, u"INBOX"_s, u"Прочесть"_s);
        QVERIFY(star->flagged);
        QVERIFY(read->seen);

        AccountPtr back = s.store->account(a->id);
        back->imapPort = port;
        s.store->sessions.remove(a->id);
        await(s.store->refreshAccount(back));
        QVERIFY(!s.store->errors.contains(a->id));
        QVERIFY(star->flagged);
        QVERIFY(read->seen);
        const auto onServer = [&user](const QString& key) {
            return TestEnv::doveadm(
                       {u"search"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, key})
                .count('\n');
        };
        QTRY_COMPARE(onServer(u"FLAGGED"_s), 1);
        QTRY_COMPARE(onServer(u"SEEN"_s), 1);
        QTRY_VERIFY(!QFile::exists(s.file(u"pending.json"_s)));
        await(s.store->removeAccount(a->id));
    }

    // A delete and a move carried out at quit while the server cannot be reached are
    // kept, over a restart and a pass that still cannot reach it; once the server is
    // back the delete is done, and the move, which the server refuses (its folder does
    // not exist), gives its message back and says so.
    void failedActionsAreKeptOrGivenBack_data() { addImapServerRows(); }
    void failedActionsAreKeptOrGivenBack() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"kept"_s);
        LiveStore s;
        s.store->clock.second = std::chrono::hours(1);
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Удалить"_s, u"Переложить"_s}, server.name);
        s.store->deleteMessages({s.bySubject(a->id, u"INBOX"_s, u"Удалить"_s)});
        s.store->moveTo({s.bySubject(a->id, u"INBOX"_s, u"Переложить"_s)}, u"Нет такой"_s);
        const int port = a->imapPort;
        a->imapPort = closedPort();
        s.store->sessions.remove(a->id);
        await(s.store->_save(u"accounts"_s));  // unreachable after the restart too
        await(s.store->finishBeforeQuit(std::chrono::seconds(30)));
        s.store->shutdown();
        const QByteArray kept = readAll(s.file(u"pending.json"_s));
        QVERIFY2(kept.contains("Нет такой") && kept.count("\"uid\"") == 2, kept.constData());
        QCOMPARE(countOnServer(server, user, u"INBOX"_s), 2);

        s.reopen();
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        await(s.store->init());
        s.waitIdle(a->id);
        QVERIFY(s.store->errors.contains(a->id));
        QCOMPARE(s.store->pending.size(), 2);
        QVERIFY(s.store->messagesFor(ViewSpec::of(ViewKind::allInbox)).isEmpty());
        QVERIFY(readAll(s.file(u"pending.json"_s)).contains("Нет такой"));
        QVERIFY(notices.isEmpty());

        AccountPtr back = s.store->account(a->id);
        back->imapPort = port;
        s.store->sessions.remove(a->id);
        await(s.store->refreshAccount(back));
        QTRY_VERIFY(s.store->pending.isEmpty());
        QCOMPARE(subjectsOnServer(server, user, u"Trash"_s), QStringList{u"Удалить"_s});
        QCOMPARE(subjectsOnServer(server, user, u"INBOX"_s), QStringList{u"Переложить"_s});
        const QList<HeaderPtr> shown = s.store->messagesFor(ViewSpec::of(ViewKind::allInbox));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first()->subject, u"Переложить"_s);
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices[0].startsWith(u"Ошибка почты: "_s), qPrintable(notices[0]));
        QTRY_VERIFY(!QFile::exists(s.file(u"pending.json"_s)));
        await(s.store->removeAccount(a->id));
    }

    // A delete kept for the next start, in a folder whose cache that start does not
    // load: the folder was made anew meanwhile and its first UID is another message,
    // which the delete leaves alone.
    void keptDeleteChecksTheFolderOnTheServer() {
        const MailUser user = TestEnv::newUser(u"keptuidv"_s);
        TestEnv::deliver(user, makeMessage(u"a@x.example"_s, user.email, u"Старое"_s, u"x"_s),
                         u"Work"_s);
        LiveStore s;
        s.store->clock.second = std::chrono::hours(1);
        await(s.store->init());
        AccountPtr a = s.add(user);
        await(s.store->openFolder(a->id, u"Work"_s));
        HeaderPtr old = s.bySubject(a->id, u"Work"_s, u"Старое"_s);
        QVERIFY(old);
        s.store->deleteMessages({old});
        const std::optional<qint64> validity = s.cache(a->id, u"Work"_s)->uidValidity;
        QVERIFY(validity);
        s.store->shutdown();
        QVERIFY(readAll(s.file(u"pending.json"_s)).contains("\"uv\""));

        TestEnv::doveadm({u"mailbox"_s, u"delete"_s, u"-u"_s, user.login, u"Work"_s});
        TestEnv::deliver(user, makeMessage(u"b@x.example"_s, user.email, u"Новое"_s, u"x"_s),
                         u"Work"_s);
        TestEnv::doveadm({u"mailbox"_s, u"update"_s, u"-u"_s, user.login, u"--uid-validity"_s,
                          QString::number(*validity + 1), u"Work"_s});

        s.reopen();
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        await(s.store->init());
        s.waitIdle(a->id);
        QTRY_VERIFY(s.store->pending.isEmpty());
        QTRY_VERIFY(!QFile::exists(s.file(u"pending.json"_s)));
        QCOMPARE(subjectsOnServer(user, u"Work"_s), QStringList{u"Новое"_s});
        QVERIFY(subjectsOnServer(user, u"Trash"_s).isEmpty());
        QCOMPARE(notices, QStringList{u"Папка «Work» изменилась на сервере: отложенные "
                                      u"действия с её письмами отменены."_s});
        await(s.store->removeAccount(a->id));
    }

    // A flag change made while a synchronisation runs: the sync read the flags before
    // the change reached the server, and must not show the old value again.
    void localFlagChangeWinsOverARunningSync() {
        const MailUser user = TestEnv::newUser(u"race"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = mailbox(s, user, {u"Новое"_s});
        HeaderPtr h = s.bySubject(a->id, u"INBOX"_s, u"Новое"_s);
        QVERIFY(!h->seen);
        std::shared_ptr<ImapSession> session = await(s.store->_session(a));
        QList<bool> shown;
        connect(s.store.get(), &MailStore::changed, this, [&] { shown.append(h->seen); });
        // The sync holds the session first; the flag change queues behind it.
        QCoro::Task<> sync = s.store->_syncFolder(a, session, u"INBOX"_s);
        QCoro::Task<> read = s.store->setSeen(h, true);
        await(std::move(sync));
        QVERIFY(h->seen);
        await(std::move(read));
        QVERIFY(h->seen);
        QVERIFY(!shown.isEmpty() && !shown.contains(false));
        QCOMPARE(TestEnv::doveadm(
                     {u"search"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"SEEN"_s})
                     .count('\n'),
                 1);
        // The next sync agrees with the server.
        await(s.store->_syncFolder(a, session, u"INBOX"_s));
        QVERIFY(h->seen);
        await(s.store->removeAccount(a->id));
    }

    // Several changes of one flag, some refused by the server: the message ends with the
    // value the server holds.
    void flagChangesRefused_data() {
        QTest::addColumn<QStringList>("changes");  // "read", "unread", "flag"
        QTest::addColumn<QStringList>("answers");  // the server's answer to each STORE
        QTest::addColumn<bool>("seen");
        QTest::addColumn<bool>("flagged");
        QTest::newRow("read, unread: both refused")
            << QStringList{u"read"_s, u"unread"_s} << QStringList{u"NO"_s, u"NO"_s} << false
            << false;
        QTest::newRow("read taken, unread refused")
            << QStringList{u"read"_s, u"unread"_s} << QStringList{u"OK"_s, u"NO"_s} << true
            << false;
        QTest::newRow("read refused, unread taken")
            << QStringList{u"read"_s, u"unread"_s} << QStringList{u"NO"_s, u"OK"_s} << false
            << false;
        QTest::newRow("flag, unflag: both refused")
            << QStringList{u"flag"_s, u"flag"_s} << QStringList{u"NO"_s, u"NO"_s} << false << false;
        QTest::newRow("read, unread, read: the middle one refused")
            << QStringList{u"read"_s, u"unread"_s, u"read"_s}
            << QStringList{u"OK"_s, u"NO"_s, u"OK"_s} << true << false;
        QTest::newRow("read refused, flag taken")
            << QStringList{u"read"_s, u"flag"_s} << QStringList{u"NO"_s, u"OK"_s} << false << true;
    }

    void flagChangesRefused() {
        QFETCH(QStringList, changes);
        QFETCH(QStringList, answers);
        QFETCH(bool, seen);
        QFETCH(bool, flagged);
        QStringList script{u"S: * OK [CAPABILITY IMAP4rev1] ready"_s,
                           u"C: A1 LOGIN \"u\" \"pw\""_s,
                           u"S: A1 OK [CAPABILITY IMAP4rev1] Logged in"_s,
                           u"C: A2 SELECT \"INBOX\""_s,
                           u"S: * 1 EXISTS"_s,
                           u"S: * OK [UIDVALIDITY 7] UIDs valid"_s,
                           u"S: A2 OK [READ-WRITE] done"_s};
        bool read = false;
        bool marked = false;
        for (qsizetype i = 0; i < changes.size(); ++i) {
            const QString tag = u"A"_s + QString::number(i + 3);
            QString item;
            if (changes[i] == u"flag"_s) {
                marked = !marked;
                item = (marked ? u"+"_s : u"-"_s) + u"FLAGS.SILENT (\\Flagged)"_s;
            } else {
                read = changes[i] == u"read"_s;
                item = (read ? u"+"_s : u"-"_s) + u"FLAGS.SILENT (\\Seen)"_s;
            }
            script << u"C: "_s + tag + u" UID STORE 5 "_s + item
                   << u"S: "_s + tag + u' ' + answers[i] +
                          (answers[i] == u"OK"_s ? u" done"_s : u" refused"_s);
        }
        ScriptedServer server(script);
        LiveStore s;
        auto a = std::make_shared<AccountConfig>();
        a->id = u"scr"_s;
        a->email = u"u@example.test"_s;
        a->login = u"u"_s;
        a->imapHost = u"127.0.0.1"_s;
        a->imapPort = server.port();
        a->imapSecurity = Security::none;
        s.store->accounts = {a};
        await(s.store->secrets.write(u"pw_"_s + a->id, u"pw"_s));
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        auto h = std::make_shared<MailHeader>();
        h->accountId = a->id;
        h->folderPath = u"INBOX"_s;
        h->uid = 5;

        std::vector<QCoro::Task<>> running;
        for (const QString& change : changes) {
            if (change == u"flag"_s) {
                running.push_back(s.store->toggleFlag(h));
            } else {
                running.push_back(s.store->setSeen(h, change == u"read"_s));
            }
        }
        for (QCoro::Task<>& t : running) {
            await(std::move(t));
        }
        QVERIFY2(server.failures().isEmpty(), qPrintable(server.failures().join(u'\n')));
        QVERIFY2(server.finished(), qPrintable(server.position()));
        QCOMPARE(h->seen, seen);
        QCOMPARE(h->flagged, flagged);
        QCOMPARE(notices.size(), answers.count(u"NO"_s));
        await(s.store->secrets.remove(u"pw_"_s + a->id));
    }

    // When the server gives a folder new UIDs, nothing that named its messages by UID
    // survives: the bodies in memory, and pending actions (with a notice).
    void uidValidityChangeForgetsTheFolder() {
        const MailUser user = TestEnv::newUser(u"uidv"_s);
        TestEnv::deliver(user,
                         makeMessage(u"a@x.example"_s, user.email, u"Старое"_s, u"старый текст"_s),
                         u"Work"_s);
        LiveStore s;
        s.store->clock.second = std::chrono::hours(1);  // actions wait until the test ends
        await(s.store->init());
        s.store->settings.markSeenOnOpen = false;  // no flag change to race the folder's end
        AccountPtr a = s.add(user);
        await(s.store->openFolder(a->id, u"Work"_s));
        HeaderPtr old = s.bySubject(a->id, u"Work"_s, u"Старое"_s);
        QVERIFY(old);
        QVERIFY(await(s.store->loadBody(old))->text->contains(u"старый текст"_s));
        PendingPtr action = s.store->deleteMessages({old});
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };

        // The folder is made anew: its first UID is another message now.
        const std::optional<qint64> validity = s.cache(a->id, u"Work"_s)->uidValidity;
        TestEnv::doveadm({u"mailbox"_s, u"delete"_s, u"-u"_s, user.login, u"Work"_s});
        TestEnv::deliver(user,
                         makeMessage(u"b@x.example"_s, user.email, u"Новое"_s, u"новый текст"_s),
                         u"Work"_s);
        TestEnv::doveadm({u"mailbox"_s, u"update"_s, u"-u"_s, user.login, u"--uid-validity"_s,
                          QString::number(*validity + 1), u"Work"_s});
        await(s.store->openFolder(a->id, u"Work"_s));
        HeaderPtr fresh = s.bySubject(a->id, u"Work"_s, u"Новое"_s);
        QVERIFY(fresh);
        QCOMPARE(fresh->uid, old->uid);
        QCOMPARE(s.cache(a->id, u"Work"_s)->uidValidity, *validity + 1);

        QVERIFY(!s.store->pending.contains(action->id));
        QCOMPARE(notices, QStringList{u"Папка «Work» изменилась на сервере: отложенные "
                                      u"действия с её письмами отменены."_s});
        QVERIFY(await(s.store->loadBody(fresh))->text->contains(u"новый текст"_s));
        QCOMPARE(subjectsOnServer(user, u"Work"_s), QStringList{u"Новое"_s});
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

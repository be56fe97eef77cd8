#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "../mail_engine/scripted_server.h"
#include "core/mail_engine/smtp_sender.h"
#include "core/store/mail_store.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

QString rfcDate(qint64 msAgo) {
    return QDateTime::currentDateTime().addMSecs(-msAgo).toString(Qt::RFC2822Date);
}

// A header text as mail carries it: one RFC 2047 encoded word.
QString encodedWord(const QString& text) {
    return u"=?UTF-8?B?"_s + QString::fromLatin1(text.toUtf8().toBase64()) + u"?="_s;
}

}  // namespace

class TestStoreSync : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    // The first pass lists folders and fills inbox and Sent without any notice; the
    // next pass reports exactly the new unread mail of known senders from the last 48 h.
    void passesAndNewMailNotice_data() { addImapServerRows(); }
    void passesAndNewMailNotice() {
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"me"_s);
        const MailUser friendUser = TestEnv::newUser(u"friend"_s);
        TestEnv::deliver(server, me,
                         makeMessage(u"Иван <ivan@x.example>"_s, me.email, u"Привет"_s, u"a"_s));
        TestEnv::deliver(server, me,
                         makeMessage(u"news@shop.example"_s, me.email, u"Скидки"_s, u"b"_s));
        TestEnv::deliver(
            server, me,
            makeMessage(me.email, u"Друг <"_s + friendUser.email + u'>', u"Вопрос"_s, u"c"_s),
            u"Sent"_s);
        LiveStore f;
        await(f.store->init());
        QList<QList<HeaderPtr>> notices;
        f.store->onNewMail = [&notices](const QList<HeaderPtr>& h) {
            notices.append(h);
        };
        AccountPtr account = f.add(server, me);
        f.waitIdle(account->id);
        QVERIFY2(!f.store->errors.contains(account->id),
                 qPrintable(f.store->errors.value(account->id)));

        const QList<FolderInfo> list = f.store->folders.value(account->id);
        QVERIFY(list.size() >= 6);
        QCOMPARE(list[0].path, u"INBOX"_s);
        QCOMPARE(valueName(list[0].role), u"inbox"_s);
        QCOMPARE(list[0].total, 2);
        QCOMPARE(list[0].unseen, 2);
        QVERIFY(QFile::exists(f.file(u"folders/"_s + account->id + u".json"_s)));
        QCOMPARE(f.cache(account->id, u"INBOX"_s)->items.size(), 2);
        QCOMPARE(f.cache(account->id, u"Sent"_s)->items.size(), 1);
        QVERIFY(notices.isEmpty());
        // Contacts: senders of received mail, recipients of sent mail.
        QVERIFY(f.store->contactNames.contains(u"ivan@x.example"_s));
        QCOMPARE(*f.store->contactNames.find(friendUser.email), u"Друг"_s);
        QVERIFY(f.store->sentTo.contains(friendUser.email));
        QTRY_VERIFY(QFile::exists(f.file(MailStore::_cacheFile(account->id, u"INBOX"_s))));

        // New mail: from the friend over SMTP (known: we wrote to them), an old one from
        // the friend, one from a stranger (screener).
        if (server.isCyrus()) {  // the test's SMTP server hands mail to Dovecot only
            TestEnv::deliver(server, me,
                             makeMessage(u"Друг <"_s + friendUser.email + u'>', me.email,
                                         u"Ответ на вопрос"_s, u"Вот ответ"_s));
        } else {
            const AccountConfig friendAccount = liveAccountFor(friendUser);
            mime::Message mail = await(SmtpSender::build(friendAccount, {Addr(QString(), me.email)},
                                                         {}, u"Ответ на вопрос"_s, u"Вот ответ"_s,
                                                         std::nullopt, std::nullopt, {}));
            await(SmtpSender::send(friendAccount, mail, friendUser.password,
                                   {Addr(QString(), me.email)}));
        }
        TestEnv::deliver(server, me,
                         makeMessage(friendUser.email, me.email, u"Старое"_s, u"d"_s, {},
                                     rfcDate(72LL * 3600 * 1000)));
        TestEnv::deliver(server, me,
                         makeMessage(u"stranger@y.example"_s, me.email, u"Знакомство"_s, u"e"_s));
        await(f.store->refreshAccount(account));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].size(), 1);
        QCOMPARE(notices[0][0]->subject, u"Ответ на вопрос"_s);
        QCOMPARE(f.cache(account->id, u"INBOX"_s)->items.size(), 5);
        QCOMPARE(f.store->folders.value(account->id)[0].total, 5);

        // Nothing new: no notice, no change.
        await(f.store->refreshAccount(account));
        QCOMPARE(notices.size(), 1);

        // A restart finds the caches on disk; other folders come on first use.
        f.store->onNewMail = nullptr;
        const QString inboxFile = f.file(MailStore::_cacheFile(account->id, u"INBOX"_s));
        QTRY_VERIFY(readAll(inboxFile).contains(u"Знакомство"_s.toUtf8()));
        f.reopen();
        await(f.store->init());
        QCOMPARE(f.cache(account->id, u"INBOX"_s)->items.size(), 5);
        QVERIFY(!f.cache(account->id, u"Работа"_s));
        f.waitIdle(account->id);
        await(f.store->removeAccount(account->id));
    }

    // A folder's unread count follows the user's read marks at once, the marks other
    // clients set at each pass, messages that leave the folder, and holds after a
    // restart, whose passes find nothing changed.
    void folderCountsFollowTheFlags_data() { addImapServerRows(); }
    void folderCountsFollowTheFlags() {
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"counts"_s);
        for (const QString& subject : {u"Один"_s, u"Два"_s, u"Три"_s, u"Четыре"_s}) {
            TestEnv::deliver(server, me, makeMessage(u"a@x.example"_s, me.email, subject, u"x"_s));
        }
        LiveStore f;
        f.store->clock.second = std::chrono::milliseconds(10);
        await(f.store->init());
        AccountPtr account = f.add(server, me);
        const auto unseen = [&f, &account] {
            for (const FolderInfo& folder : f.store->folders.value(account->id)) {
                if (folder.path == u"INBOX"_s) {
                    return folder.unseen;
                }
            }
            return -1;
        };
        QCOMPARE(unseen(), 4);
        await(f.store->setSeen(f.bySubject(account->id, u"INBOX"_s, u"Один"_s), true));
        QCOMPARE(unseen(), 3);
        const qint64 two = f.bySubject(account->id, u"INBOX"_s, u"Два"_s)->uid;
        TestEnv::imapAs(
            server, me,
            {"SELECT INBOX", "UID STORE " + QByteArray::number(two) + " +FLAGS.SILENT (\\Seen)"});
        await(f.store->refreshAccount(account));
        QCOMPARE(unseen(), 2);
        f.store->deleteMessages({f.bySubject(account->id, u"INBOX"_s, u"Три"_s)});
        QTRY_COMPARE_WITH_TIMEOUT(unseen(), 1, 20000);
        QTRY_VERIFY(!readAll(f.file(MailStore::_cacheFile(account->id, u"INBOX"_s)))
                         .contains(u"Три"_s.toUtf8()));

        f.store->shutdown();
        f.reopen();
        await(f.store->init());
        QCOMPARE(unseen(), 1);
        f.waitIdle(account->id);
        QCOMPARE(unseen(), 1);
        await(f.store->removeAccount(account->id));
    }

    void accountsSyncInParallelAndJoin() {
        const MailUser u1 = TestEnv::newUser(u"par1"_s);
        const MailUser u2 = TestEnv::newUser(u"par2"_s);
        TestEnv::deliver(u1, makeMessage(u"a@x.example"_s, u1.email, u"1"_s, u"x"_s));
        TestEnv::deliver(u2, makeMessage(u"a@x.example"_s, u2.email, u"2"_s, u"x"_s));
        LiveStore f;
        await(f.store->init());
        auto a1 = std::make_shared<AccountConfig>(liveAccountFor(u1));
        auto a2 = std::make_shared<AccountConfig>(liveAccountFor(u2));
        await(f.store->addAccount(a1, u1.password));
        await(f.store->addAccount(a2, u2.password));
        // Both passes started by adding run side by side.
        QVERIFY(f.store->isSyncingAccount(a1->id) && f.store->isSyncingAccount(a2->id));
        f.waitIdle(a1->id);
        f.waitIdle(a2->id);

        // A second request joins the running pass: its `full` has no effect.
        QFile::remove(f.file(u"folders/"_s + a1->id + u".json"_s));
        auto first = f.store->refreshAccount(a1, false);
        auto second = f.store->refreshAccount(a1, true);
        QCOMPARE(f.store->refreshing.size(), 1);
        await(std::move(second));
        await(std::move(first));
        QVERIFY(!QFile::exists(f.file(u"folders/"_s + a1->id + u".json"_s)));
        QVERIFY(f.store->refreshing.isEmpty());

        // refreshAll brings both up to date.
        TestEnv::deliver(u2, makeMessage(u"a@x.example"_s, u2.email, u"3"_s, u"x"_s));
        await(f.store->refreshAll());
        QCOMPARE(f.cache(a2->id, u"INBOX"_s)->items.size(), 2);

        // The folder on screen is synchronised by the pass too.
        TestEnv::deliver(u1, makeMessage(u"a@x.example"_s, u1.email, u"w"_s, u"x"_s), u"Работа"_s);
        await(f.store->openFolder(a1->id, u"Работа"_s));
        QCOMPARE(f.cache(a1->id, u"Работа"_s)->items.size(), 1);
        TestEnv::deliver(u1, makeMessage(u"a@x.example"_s, u1.email, u"w2"_s, u"x"_s), u"Работа"_s);
        await(f.store->refreshAccount(a1));
        QCOMPARE(f.cache(a1->id, u"Работа"_s)->items.size(), 2);
        QVERIFY(f.store->canLoadOlder(a1->id, u"Работа"_s) == false);  // all there

        await(f.store->removeAccount(a1->id));
        await(f.store->removeAccount(a2->id));
    }

    // Folders made elsewhere appear once the list is a quarter of an hour old; a Sent
    // folder deleted or renamed on the server does not fail the passes: the list is made
    // anew and Sent found again.
    void folderListFollowsTheServer_data() { addImapServerRows(); }
    void folderListFollowsTheServer() {
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"folders"_s);
        TestEnv::deliver(server, me, makeMessage(me.email, u"a@x.example"_s, u"Старое"_s, u"x"_s),
                         u"Old Sent"_s);
        LiveStore f;
        await(f.store->init());
        f.store->clock.fixedNow = QDateTime::currentMSecsSinceEpoch();
        AccountPtr account = f.add(server, me);
        const QString id = account->id;
        auto listed = [&f, &id](const QString& path) {
            const QList<FolderInfo> list = f.store->folders.value(id);
            return std::any_of(list.begin(), list.end(),
                               [&path](const FolderInfo& i) { return i.path == path; });
        };
        QVERIFY(listed(u"Old Sent"_s));

        TestEnv::imapAs(server, me, {"CREATE " + quotedMailbox(u"Проекты"_s)});
        *f.store->clock.fixedNow += 16LL * 60 * 1000;
        await(f.store->refreshAccount(account));
        QVERIFY(listed(u"Проекты"_s));
        QVERIFY(readAll(f.file(u"folders/"_s + id + u".json"_s)).contains(u"Проекты"_s.toUtf8()));

        // The list says Sent is "Old Sent" (as another client had it), and it has been
        // synchronised as such; then that folder is deleted on the server.
        for (FolderInfo& info : f.store->folders[id]) {
            if (info.path == u"Sent"_s) {
                info.role = FolderRole::other;
            } else if (info.path == u"Old Sent"_s) {
                info.role = FolderRole::sent;
            }
        }
        await(f.store->refreshAccount(account));
        QCOMPARE(f.cache(id, u"Old Sent"_s)->items.size(), 1);
        TestEnv::imapAs(server, me, {"DELETE \"Old Sent\""});
        TestEnv::deliver(server, me, makeMessage(me.email, u"b@x.example"_s, u"Новое"_s, u"y"_s),
                         u"Sent"_s);

        await(f.store->refreshAccount(account));
        QVERIFY2(!f.store->errors.contains(id), qPrintable(f.store->errors.value(id)));
        QVERIFY(!listed(u"Old Sent"_s));
        QCOMPARE(f.store->folderByRole(id, FolderRole::sent)->path, u"Sent"_s);
        QVERIFY(!f.cache(id, u"Old Sent"_s));
        QVERIFY(f.bySubject(id, u"Sent"_s, u"Новое"_s));
        await(f.store->removeAccount(id));
    }

    // A Russian word of subjects that came RFC 2047 encoded, as real mail's do (Cyrus
    // matches no raw 8-bit header text), found in the inbox and in Sent.
    void serverSearch_data() { addImapServerRows(); }
    void serverSearch() {
        const ImapServer server = currentImapServer();
        const MailUser u = TestEnv::newUser(u"search"_s);
        TestEnv::deliver(
            server, u,
            makeMessage(u"a@x.example"_s, u.email, encodedWord(u"Снегурочка пришла"_s), u"x"_s));
        TestEnv::deliver(
            server, u,
            makeMessage(u.email, u"a@x.example"_s, encodedWord(u"Про снегурочку"_s), u"y"_s),
            u"Sent"_s);
        TestEnv::deliver(server, u, makeMessage(u"b@x.example"_s, u.email, u"Другое"_s, u"z"_s));
        LiveStore f;
        await(f.store->init());
        AccountPtr a = f.add(server, u);
        f.waitIdle(a->id);
        // A second account that cannot connect reports its failure and the others go on.
        auto broken = std::make_shared<AccountConfig>(liveAccountFor(server, u, u"broken"_s));
        broken->email = u"broken@example.test"_s;
        broken->imapPort = 1;
        f.store->accounts.prepend(broken);
        await(f.store->secrets.write(u"pw_broken"_s, u"x"_s));
        QStringList notices;
        f.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        await(f.store->searchOnServer(u"  СНЕГУРОЧК  "_s));
        QVERIFY(!f.store->searching);
        QVERIFY(f.store->serverResults);
        QStringList found;
        for (const HeaderPtr& h : *f.store->serverResults) {
            found.append(h->subject);
        }
        found.sort();
        QCOMPARE(found, (QStringList{u"Про снегурочку"_s, u"Снегурочка пришла"_s}));
        QCOMPARE(notices.size(), 1);
        QVERIFY(notices[0].startsWith(u"broken@example.test: Нет связи с сервером"_s));
        f.store->accounts.removeFirst();
        await(f.store->secrets.remove(u"pw_broken"_s));
        await(f.store->removeAccount(a->id));
    }

    void contactSuggestions() {
        QTemporaryDir dir;
        MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        QList<HeaderPtr> received;
        for (int i = 9; i >= 0; --i) {
            auto h = std::make_shared<MailHeader>();
            h->from =
                Addr(i == 3 ? u"Анна Смирнова"_s : QString(), u"Contact%1@Mail.example"_s.arg(i));
            received.append(h);
        }
        store._learnContacts(received, false);
        auto sent = std::make_shared<MailHeader>();
        sent->to = {Addr(QString(), u"contact7@mail.example"_s),
                    Addr(QString(), u"contact3@mail.example"_s)};
        sent->cc = {Addr(u"Петя"_s, u"contact5@mail.example"_s)};
        store._learnContacts({sent}, true);
        // A known name is not erased by an address written without one.
        QCOMPARE(*store.contactNames.find(u"contact3@mail.example"_s), u"Анна Смирнова"_s);
        QCOMPARE(*store.contactNames.find(u"contact5@mail.example"_s), u"Петя"_s);

        QVERIFY(store.suggestContacts(u"  "_s).isEmpty());
        const auto found = store.suggestContacts(u" CONTACT "_s);
        QCOMPARE(found.size(), 8);
        QStringList addresses;
        for (const auto& [address, name] : found) {
            addresses.append(address.left(8));
        }
        QCOMPARE(addresses,
                 (QStringList{u"contact3"_s, u"contact5"_s, u"contact7"_s, u"contact0"_s,
                              u"contact1"_s, u"contact2"_s, u"contact4"_s, u"contact6"_s}));
        const auto byName = store.suggestContacts(u"смирн"_s);
        QCOMPARE(byName.size(), 1);
        QCOMPARE(byName[0].second, u"Анна Смирнова"_s);
    }

    // A pass stuck on a wrong server is given up when the user corrects the account:
    // the new settings are tried at once, and the old pass leaves no error behind.
    void editCancelsTheRunningPass() {
        const MailUser user = TestEnv::newUser(u"edit"_s);
        TestEnv::deliver(user, makeMessage(u"a@x.example"_s, user.email, u"Первое"_s, u"x"_s));
        // A server that takes the connection and says nothing until told to.
        ScriptedServer silent({u"S= "_s, u"WAIT"_s, u"S: * BYE not today"_s, u"CLOSE"_s});
        LiveStore s;
        await(s.store->init());
        auto a = std::make_shared<AccountConfig>(liveAccountFor(user));
        const AccountConfig live = *a;
        a->imapHost = u"127.0.0.1"_s;
        a->imapPort = silent.port();
        a->imapSecurity = Security::none;
        await(s.store->addAccount(a, user.password));
        QTRY_COMPARE(silent.connections(), 1);
        QVERIFY(s.store->isSyncingAccount(a->id));
        std::shared_ptr<Completion> stuck = s.store->refreshing.value(a->id);
        QVERIFY(stuck);

        a->imapHost = live.imapHost;
        a->imapPort = live.imapPort;
        a->imapSecurity = live.imapSecurity;
        await(s.store->updateAccount(a, QString()));
        QTRY_VERIFY_WITH_TIMEOUT(s.bySubject(a->id, u"INBOX"_s, u"Первое"_s), 60000);
        s.waitIdle(a->id);

        // The old pass ends now; it changes nothing.
        silent.proceed();
        await([](std::shared_ptr<Completion> done) -> QCoro::Task<> {
            co_await *done;
        }(stuck));
        QVERIFY(!s.store->errors.contains(a->id));
        QVERIFY(!s.store->isSyncingAccount(a->id));
        QVERIFY(s.bySubject(a->id, u"INBOX"_s, u"Первое"_s));
        await(s.store->removeAccount(a->id));
    }
};

QTEST_GUILESS_MAIN(TestStoreSync)
#include "tst_store_sync.moc"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>
#include <cstring>

#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "core/mail_engine/smtp_sender.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Child mode: open the store in the given directory and let its tick deliver; report
// on standard output once a delivery is under way. The parent kills this process.
int runDeliveryChild(const char* dir) {
    MailStore store(Storage(QString::fromLocal8Bit(dir)), SecureSecretStore(u"QuorvelTest"_s));
    store.clock.tick = std::chrono::milliseconds(50);
    bool reported = false;
    QObject::connect(&store, &MailStore::changed, &store, [&] {
        if (!reported && !store.sending.isEmpty()) {
            reported = true;
            std::fputs("sending\n", stdout);
            std::fflush(stdout);
        }
    });
    store.init();  // runs on; the process lives until it is killed
    return QCoreApplication::exec();
}

}  // namespace

class TestStoreOutbox : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void sendAfterTheUndoDelay_data() { addImapServerRows(); }
    void sendAfterTheUndoDelay() {
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"sender"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(server, me);

        // Taken back within the delay: never sent.
        auto cancelled = s.store->queueSend(letter(a, them.email, u"Передумал"_s));
        QCOMPARE(s.store->outbox.size(), 1);
        QCOMPARE(s.store->cancelSend(cancelled->id), cancelled);
        QVERIFY(s.store->outbox.isEmpty());

        const qint64 before = s.store->clock.now();
        auto mail = s.store->queueSend(letter(a, them.email, u"Привет"_s));
        // Due after the undo delay of 5 "seconds" (100 ms each here).
        QVERIFY(mail->sendAt >= before + 500 && mail->sendAt <= s.store->clock.now() + 500);
        QVERIFY(!mail->error);
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty() && s.store->sending.isEmpty(), 30000);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Привет"_s});
        QVERIFY(s.store->sentTo.contains(them.email));
        QCOMPARE(*s.store->contactNames.find(them.email), u"Получатель"_s);
        // One copy in Sent, and the Sent cache shows it.
        QTRY_COMPARE(subjectsOnServer(server, me, u"Sent"_s), QStringList{u"Привет"_s});
        QTRY_VERIFY(s.bySubject(a->id, u"Sent"_s, u"Привет"_s));
        QCOMPARE(s.store->cancelSend(mail->id), nullptr);
        await(s.store->removeAccount(a->id));
    }

    void failedDeliveryWaitsForRetry() {
        const MailUser me = TestEnv::newUser(u"fail"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(me);
        await(s.store->secrets.write(u"pw_"_s + a->id, u"wrong"_s));
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        auto mail = s.store->queueSend(letter(a, them.email, u"Отчёт"_s), s.store->clock.now());
        QTRY_VERIFY_WITH_TIMEOUT(mail->error.has_value(), 30000);
        QCOMPARE(*mail->error,
                 u"Неверный логин или пароль. Для Gmail, Яндекса и Mail.ru нужен пароль "
                 u"приложения, а не обычный пароль."_s);
        QCOMPARE(notices, QStringList{u"Письмо «Отчёт» не отправлено: "_s + *mail->error});
        // A refusal does not pass by itself: not picked again by the tick.
        QVERIFY(!mail->retryAt);
        int attempts = 0;
        connect(s.store.get(), &MailStore::changed, this,
                [&] { attempts += s.store->sending.contains(mail->id) ? 1 : 0; });
        QSignalSpy ticks(s.store->tickTimer, &QTimer::timeout);
        QTRY_VERIFY(ticks.size() >= 5);
        QCOMPARE(attempts, 0);
        QCOMPARE(s.store->outbox.size(), 1);
        QTRY_VERIFY(readAll(s.file(u"outbox.json"_s)).contains("\"error\""));

        await(s.store->secrets.write(u"pw_"_s + a->id, me.password));
        s.store->retrySend(mail->id);
        QVERIFY(!mail->error);
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty(), 30000);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Отчёт"_s});
        await(s.store->removeAccount(a->id));
    }

    // With the SMTP server out of reach a delivery fails with a clear message and is
    // tried again by itself: after a pause that doubles up to a limit, at once at a pass,
    // and at start. The user hears of it once.
    void connectionFailuresAreTriedAgain() {
        const MailUser me = TestEnv::newUser(u"retry"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(me);
        const AccountConfig live = *a;
        a->smtpHost = u"127.0.0.1"_s;
        a->smtpPort = closedPort();
        a->smtpSecurity = Security::none;
        await(s.store->_save(u"accounts"_s));
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        int attempts = 0;
        bool wasSending = false;
        QObject watcher;
        connect(s.store.get(), &MailStore::changed, &watcher, [&] {
            const bool now = !s.store->sending.isEmpty();
            attempts += now && !wasSending ? 1 : 0;
            wasSending = now;
        });
        // Time moves only when the test moves it.
        const qint64 t0 = s.store->clock.now();
        s.store->clock.fixedNow = t0;
        auto mail = s.store->queueSend(letter(a, them.email, u"Повтор"_s), t0);
        QTRY_VERIFY_WITH_TIMEOUT(mail->error && s.store->sending.isEmpty(), 30000);
        QCOMPARE(attempts, 1);
        QCOMPARE(mail->retryAt, std::optional<qint64>(t0 + 30000));
        QCOMPARE(notices, QStringList{u"Письмо «Повтор» не отправлено: "_s + *mail->error});

        // Not before its time.
        QSignalSpy ticks(s.store->tickTimer, &QTimer::timeout);
        QTRY_VERIFY(ticks.size() >= 5);
        QCOMPARE(attempts, 1);
        // Its time: tried, failed again, the pause doubled, nothing said again.
        s.store->clock.fixedNow = t0 + 30000;
        QTRY_VERIFY_WITH_TIMEOUT(mail->failures == 2 && s.store->sending.isEmpty(), 30000);
        QCOMPARE(attempts, 2);
        QCOMPARE(mail->retryAt, std::optional<qint64>(t0 + 30000 + 60000));
        QCOMPARE(notices.size(), 1);
        // A pass (F5) tries it at once.
        s.store->clock.fixedNow = t0 + 40000;
        await(s.store->refreshAll());
        QTRY_VERIFY_WITH_TIMEOUT(mail->failures == 3 && s.store->sending.isEmpty(), 30000);
        QCOMPARE(attempts, 3);
        QCOMPARE(mail->retryAt, std::optional<qint64>(t0 + 40000 + 120000));
        QTRY_VERIFY(readAll(s.file(u"outbox.json"_s)).contains("\"failures\":3"));

        // The pause doubles up to 15 minutes.
        QList<qint64> pauses;
        for (int failures = 1; failures <= 8; ++failures) {
            pauses.append(s.store->_sendRetryDelay(failures) / 1000);
        }
        QCOMPARE(pauses, (QList<qint64>{30, 60, 120, 240, 480, 900, 900, 900}));

        // The server is back and the program starts again, long before the next attempt
        // was due: the message goes at start.
        a->smtpHost = live.smtpHost;
        a->smtpPort = live.smtpPort;
        a->smtpSecurity = live.smtpSecurity;
        await(s.store->_save(u"accounts"_s));
        s.reopen();
        s.store->clock.fixedNow = t0 + 41000;
        await(s.store->init());
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty(), 30000);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Повтор"_s});
        await(s.store->removeAccount(s.store->accounts[0]->id));
    }

    void replyMarksTheOriginal() {
        const MailUser me = TestEnv::newUser(u"reply"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        TestEnv::deliver(me, makeMessage(them.email, me.email, u"Вопрос"_s, u"?"_s));
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(me);
        HeaderPtr original = s.bySubject(a->id, u"INBOX"_s, u"Вопрос"_s);
        s.store->setReplyLater(original, true);
        auto mail = letter(a, them.email, u"Re: Вопрос"_s);
        mail->inReplyTo = original->messageId;
        mail->replyKey = original->key();
        s.store->queueSend(mail, s.store->clock.now());
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty(), 30000);
        // The entry leaves the outbox as soon as the server took the message; the mark
        // follows.
        QTRY_VERIFY(original->answered);
        QVERIFY(!s.store->metaOf(*original).replyLater);
        QTRY_COMPARE(TestEnv::doveadm(
                         {u"search"_s, u"-u"_s, me.login, u"mailbox"_s, u"INBOX"_s, u"ANSWERED"_s})
                         .count('\n'),
                     1);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Re: Вопрос"_s});
        await(s.store->removeAccount(a->id));
    }

    void sentCopyOnlyOnce_data() { addImapServerRows(); }
    void sentCopyOnlyOnce() {
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"copy"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(server, me);
        auto filed = std::make_shared<mime::Message>(await(
            SmtpSender::build(*a, {Addr(QString(), u"x@example.test"_s)}, {},
                              u"Уже в Отправленных"_s, u"t"_s, std::nullopt, std::nullopt, {})));
        // The server filed this one itself.
        TestEnv::deliver(server, me, filed->render(), u"Sent"_s);
        await(s.store->_saveToSent(a, filed));
        QCOMPARE(countOnServer(server, me, u"Sent"_s), 1);
        auto fresh = std::make_shared<mime::Message>(
            await(SmtpSender::build(*a, {Addr(QString(), u"x@example.test"_s)}, {}, u"Новое"_s,
                                    u"t"_s, std::nullopt, std::nullopt, {})));
        await(s.store->_saveToSent(a, fresh));
        QCOMPARE(countOnServer(server, me, u"Sent"_s), 2);
        a->saveSent = false;
        await(s.store->_saveToSent(a, fresh));
        QCOMPARE(countOnServer(server, me, u"Sent"_s), 2);
        await(s.store->removeAccount(a->id));
    }

    void drafts_data() { addImapServerRows(); }
    void drafts() {
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"draft"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(server, me);
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        QVERIFY(await(s.store->saveDraft(letter(a, u"x@example.test"_s, u"Черновик"_s))));
        QCOMPARE(notices, QStringList{u"Черновик сохранён"_s});
        QCOMPARE(TestEnv::uidsOn(server, me, u"Drafts"_s, "DRAFT SEEN").size(), 1);
        await(s.store->openFolder(a->id, u"Drafts"_s));
        HeaderPtr draft = s.bySubject(a->id, u"Drafts"_s, u"Черновик"_s);
        QVERIFY(draft);
        await(s.store->deleteDraft(draft));
        QCOMPARE(countOnServer(server, me, u"Drafts"_s), 0);
        QVERIFY(s.cache(a->id, u"Drafts"_s)->items.isEmpty());

        s.store->folders[a->id].removeIf(
            [](const FolderInfo& f) { return f.role == FolderRole::drafts; });
        notices.clear();
        QVERIFY(!await(s.store->saveDraft(letter(a, u"x@example.test"_s, u"Некуда"_s))));
        QCOMPARE(notices, QStringList{u"На сервере нет папки «Черновики»"_s});
        // A refused save tells its caller too (the compose page then keeps the old draft).
        s.store->folders[a->id].append(FolderInfo{u"Drafts"_s, u"Drafts"_s, FolderRole::drafts});
        a->imapPort = closedPort();
        s.store->sessions.remove(a->id);
        notices.clear();
        QVERIFY(!await(s.store->saveDraft(letter(a, u"x@example.test"_s, u"Без связи"_s))));
        QCOMPARE(notices,
                 QStringList{u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s});
        await(s.store->removeAccount(a->id));
    }

    // Drafts and Sent copies go up with CRLF line ends, as servers demand of an APPEND:
    // the no-MOVE server's raw log shows the bytes the client sent.
    void uploadsEndLinesWithCrlf() {
        const MailUser me = TestEnv::newUser(u"crlf"_s);
        const QString log = TestEnv::value("NOMOVE_RAWLOG_DIR") + u'/' + me.login;
        QDir().mkpath(log);
        if (::chown(QFile::encodeName(log).constData(), 65534, 65534) != 0) {
            ::chmod(QFile::encodeName(log).constData(), 0777);
        }
        LiveStore s;
        await(s.store->init());
        auto account = std::make_shared<AccountConfig>(liveAccountFor(me));
        account->imapPort = TestEnv::port("IMAPS_NOMOVE_PORT");
        await(s.store->addAccount(account, me.password));
        s.waitIdle(account->id);
        const QString text = u"Первая строка\nвторая строка\n\nпосле пустой"_s;
        auto draft = letter(account, u"x@example.test"_s, u"Черновик"_s);
        draft->text = text;
        QVERIFY(await(s.store->saveDraft(draft)));
        auto sent = std::make_shared<mime::Message>(
            await(SmtpSender::build(*account, {Addr(QString(), u"x@example.test"_s)}, {},
                                    u"Отправленное"_s, text, std::nullopt, std::nullopt, {})));
        await(s.store->_saveToSent(account, sent));
        QCOMPARE(countOnServer(me, u"Sent"_s, true), 1);
        s.store->sessions.clear();  // the raw log is complete once the session ends
        await(s.store->removeAccount(account->id));

        QByteArray wire;
        QTRY_VERIFY([&] {
            wire.clear();
            QDir d(log);
            for (const QString& name : d.entryList({u"*.in"_s}, QDir::Files, QDir::Name)) {
                wire += readAll(d.filePath(name));
            }
            return wire.count("APPEND") == 2;
        }());
        QVERIFY(wire.contains("Content-Type: multipart/alternative"));
        for (qsizetype at = wire.indexOf('\n'); at >= 0; at = wire.indexOf('\n', at + 1)) {
            QVERIFY2(at > 0 && wire[at - 1] == '\r',
                     wire.mid(std::max<qsizetype>(at - 60, 0), 80).constData());
        }
    }

    // Each outbox entry has one Message-ID, kept with it before the first attempt: a
    // delivery repeated after a crash sends the same message and files no second copy.
    // The entry leaves the outbox file as soon as the server has taken the message.
    void messageIdIsMadeOnceAndKept() {
        const MailUser me = TestEnv::newUser(u"mid"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(me);
        // An SMTP server that takes the connection and never answers: the attempt hangs
        // as it would at a crash.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const AccountConfig live = *a;
        a->smtpHost = u"127.0.0.1"_s;
        a->smtpPort = silent.serverPort();
        a->smtpSecurity = Security::none;
        await(s.store->_save(u"accounts"_s));
        // Debounced saves would come too late to matter here.
        s.store->clock.saveDelay = std::chrono::hours(1);
        auto mail = s.store->queueSend(letter(a, them.email, u"Один раз"_s), s.store->clock.now());
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 30000);
        QVERIFY(mail->messageId && mail->messageId->startsWith(u'<'));
        const QString id = *mail->messageId;
        QVERIFY(readAll(s.file(u"outbox.json"_s)).contains(id.toUtf8()));

        // The program ends in the middle of the attempt and starts again with the
        // server reachable.
        a->smtpHost = live.smtpHost;
        a->smtpPort = live.smtpPort;
        a->smtpSecurity = live.smtpSecurity;
        await(s.store->_save(u"accounts"_s));
        s.reopen();
        s.store->clock.saveDelay = std::chrono::hours(1);
        await(s.store->init());
        QCOMPARE(s.store->outbox.size(), 1);
        QCOMPARE(s.store->outbox[0]->messageId, std::optional<QString>(id));
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty(), 30000);
        // Removed from the file at once (the writer thread's turn), not after the debounce,
        // which is an hour here.
        QTRY_VERIFY(!readAll(s.file(u"outbox.json"_s)).contains(id.toUtf8()));
        // The message that went out is the one the first attempt announced: its copy in
        // Sent (filed by the server or by an earlier attempt) is recognised by this id.
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Один раз"_s});
        const QByteArray received =
            TestEnv::doveadm({u"fetch"_s, u"-u"_s, them.login, u"hdr.message-id"_s, u"mailbox"_s,
                              u"INBOX"_s, u"ALL"_s});
        QVERIFY2(received.contains(id.toUtf8()), received.constData());
        AccountPtr again = s.store->accounts[0];
        await(s.store->removeAccount(again->id));
    }

    void removedAccountFails() {
        LiveStore s;
        auto mail = std::make_shared<OutgoingMail>();
        mail->id = u"o1"_s;
        mail->accountId = u"gone"_s;
        mail->subject = u"Тема"_s;
        await(s.store->_deliver(mail));
        QCOMPARE(mail->error, std::optional<QString>(u"Ящик отправителя удалён"_s));
    }

    // Killed in the middle of a delivery, the program finds the entry again after a
    // restart and delivers it.
    void survivesAKillDuringDelivery() {
        const MailUser me = TestEnv::newUser(u"kill"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        LiveStore s;
        AccountPtr a = std::make_shared<AccountConfig>(liveAccountFor(me));
        // An SMTP server that accepts the connection and never says a word.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        a->smtpHost = u"127.0.0.1"_s;
        a->smtpPort = silent.serverPort();
        a->smtpSecurity = Security::none;
        s.store->accounts = {a};
        await(s.store->secrets.write(u"pw_"_s + a->id, me.password));
        await(s.store->_save(u"accounts"_s));
        s.store->outbox = {letter(a, them.email, u"Пережил сбой"_s)};
        await(s.store->_save(u"outbox"_s));

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {u"--deliver-child"_s, s.dir.path()});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() != QProcess::Running, 60000);
        QCOMPARE(child.readLine().trimmed(), QByteArray("sending"));
        QTRY_VERIFY(silent.hasPendingConnections());
        child.kill();
        QVERIFY(child.waitForFinished());

        s.reopen();
        await(s.store->init());
        QCOMPARE(s.store->outbox.size(), 1);
        QVERIFY(!s.store->outbox[0]->error);
        const AccountConfig live = liveAccountFor(me);
        s.store->accounts[0]->smtpHost = live.smtpHost;
        s.store->accounts[0]->smtpPort = live.smtpPort;
        s.store->accounts[0]->smtpSecurity = live.smtpSecurity;
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty(), 30000);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Пережил сбой"_s});
        await(s.store->removeAccount(a->id));
    }
};

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--deliver-child") == 0) {
        return runDeliveryChild(argv[2]);
    }
    TestStoreOutbox test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_store_outbox.moc"

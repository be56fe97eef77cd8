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

std::shared_ptr<OutgoingMail> letter(const AccountPtr& from, const QString& to,
                                     const QString& subject) {
    auto mail = std::make_shared<OutgoingMail>();
    mail->id = newId();
    mail->accountId = from->id;
    mail->to = {Addr(u"Получатель"_s, to)};
    mail->subject = subject;
    mail->text = u"Текст письма"_s;
    return mail;
}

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

    void sendAfterTheUndoDelay() {
        const MailUser me = TestEnv::newUser(u"sender"_s);
        const MailUser them = TestEnv::newUser(u"rcpt"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(me);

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
        QTRY_COMPARE(subjectsOnServer(me, u"Sent"_s), QStringList{u"Привет"_s});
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
        // Not picked again by the tick.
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
        QVERIFY(original->answered);
        QVERIFY(!s.store->metaOf(*original).replyLater);
        QTRY_COMPARE(TestEnv::doveadm(
                         {u"search"_s, u"-u"_s, me.login, u"mailbox"_s, u"INBOX"_s, u"ANSWERED"_s})
                         .count('\n'),
                     1);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Re: Вопрос"_s});
        await(s.store->removeAccount(a->id));
    }

    void sentCopyOnlyOnce() {
        const MailUser me = TestEnv::newUser(u"copy"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(me);
        auto filed = std::make_shared<mime::Message>(await(
            SmtpSender::build(*a, {Addr(QString(), u"x@example.test"_s)}, {},
                              u"Уже в Отправленных"_s, u"t"_s, std::nullopt, std::nullopt, {})));
        // The server filed this one itself.
        TestEnv::deliver(me, filed->render(), u"Sent"_s);
        await(s.store->_saveToSent(a, filed));
        QCOMPARE(countOnServer(me, u"Sent"_s), 1);
        auto fresh = std::make_shared<mime::Message>(
            await(SmtpSender::build(*a, {Addr(QString(), u"x@example.test"_s)}, {}, u"Новое"_s,
                                    u"t"_s, std::nullopt, std::nullopt, {})));
        await(s.store->_saveToSent(a, fresh));
        QCOMPARE(countOnServer(me, u"Sent"_s), 2);
        a->saveSent = false;
        await(s.store->_saveToSent(a, fresh));
        QCOMPARE(countOnServer(me, u"Sent"_s), 2);
        await(s.store->removeAccount(a->id));
    }

    void drafts() {
        const MailUser me = TestEnv::newUser(u"draft"_s);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(me);
        QStringList notices;
        s.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        await(s.store->saveDraft(letter(a, u"x@example.test"_s, u"Черновик"_s)));
        QCOMPARE(notices, QStringList{u"Черновик сохранён"_s});
        QCOMPARE(TestEnv::doveadm({u"search"_s, u"-u"_s, me.login, u"mailbox"_s, u"Drafts"_s,
                                   u"DRAFT"_s, u"SEEN"_s})
                     .count('\n'),
                 1);
        await(s.store->openFolder(a->id, u"Drafts"_s));
        HeaderPtr draft = s.bySubject(a->id, u"Drafts"_s, u"Черновик"_s);
        QVERIFY(draft);
        await(s.store->deleteDraft(draft));
        QCOMPARE(countOnServer(me, u"Drafts"_s), 0);
        QVERIFY(s.cache(a->id, u"Drafts"_s)->items.isEmpty());

        s.store->folders[a->id].removeIf(
            [](const FolderInfo& f) { return f.role == FolderRole::drafts; });
        notices.clear();
        await(s.store->saveDraft(letter(a, u"x@example.test"_s, u"Некуда"_s)));
        QCOMPARE(notices, QStringList{u"На сервере нет папки «Черновики»"_s});
        await(s.store->removeAccount(a->id));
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

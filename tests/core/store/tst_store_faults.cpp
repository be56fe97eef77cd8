// Connections that drop or stall in the middle of a transfer, through the fault proxy
// in front of the real servers: each ends with one repeat or a clear error, the cache
// holds no half-fetched headers and no duplicates, a Sent copy is filed exactly once,
// an outbox entry is delivered at least once and never dropped silently, and a server
// that stops answering is given up on by the time-outs.

#include <QtTest>

#include "core/imap/imap_errors.h"
#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "core/smtp/smtp_client.h"
#include "store_fixture.h"
#include "support/fault_proxy.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Direction = FaultProxy::Direction;
using Kind = FaultProxy::Kind;

Q_DECLARE_METATYPE(FaultProxy::Fault)

namespace {

const QString kNoConnection = u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s;

// An account of `user` whose IMAP (and SMTP) connections go through the proxies, without
// TLS, so that faults land on protocol words.
AccountPtr proxied(const ImapServer& server, const MailUser& user, const FaultProxy* imap,
                   const FaultProxy* smtp = nullptr) {
    auto a = std::make_shared<AccountConfig>(liveAccountFor(server, user));
    if (imap) {
        a->imapHost = u"127.0.0.1"_s;
        a->imapPort = imap->port();
        a->imapSecurity = Security::none;
    }
    if (smtp) {
        a->smtpHost = u"127.0.0.1"_s;
        a->smtpPort = smtp->port();
        a->smtpSecurity = Security::none;
    }
    return a;
}

std::unique_ptr<FaultProxy> imapProxy(const ImapServer& server) {
    return std::make_unique<FaultProxy>(server.host, server.port);
}

ImapServer dovecot() {
    return TestEnv::imapServer(u"dovecot"_s);
}

std::unique_ptr<FaultProxy> smtpProxy() {
    return std::make_unique<FaultProxy>(TestEnv::host(), quint16(TestEnv::port("SMTP_PORT")));
}

// A store whose account goes through the proxies; push is off so that the proxies see
// only the connections a fault is meant for.
AccountPtr addProxied(LiveStore& f, const ImapServer& server, const MailUser& user,
                      const FaultProxy* imap, const FaultProxy* smtp = nullptr) {
    f.store->push = false;
    await(f.store->init());
    AccountPtr a = proxied(server, user, imap, smtp);
    await(f.store->addAccount(a, user.password));
    f.waitIdle(a->id);
    return a;
}

std::shared_ptr<OutgoingMail> longLetter(const AccountPtr& from, const QString& to,
                                         const QString& subject) {
    auto mail = std::make_shared<OutgoingMail>();
    mail->id = newId();
    mail->accountId = from->id;
    mail->to = {Addr(QString(), to)};
    mail->subject = subject;
    // Long enough that a cut after a few hundred bytes lands inside it.
    mail->text = u"Строка письма, которая повторяется. "_s.repeated(100);
    return mail;
}

QSet<qint64> uidsOf(const FolderCache& cache) {
    QSet<qint64> uids;
    for (const HeaderPtr& h : cache.items) {
        uids.insert(h->uid);
    }
    return uids;
}

}  // namespace

class TestStoreFaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void cutInTheFirstFill_data() {
        QTest::addColumn<int>("connection");  // the cut strikes the n-th connection; 0: every one
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/once: the repeat fills the cache", qPrintable(server)) << 1;
            QTest::addRow("%s/every time: a clear error and nothing half-filled",
                          qPrintable(server))
                << 0;
        }
    }

    void cutInTheFirstFill() {
        QFETCH(int, connection);
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"cutfill"_s);
        for (int i = 1; i <= 40; ++i) {
            TestEnv::deliver(
                server, me,
                makeMessage(u"a@x.example"_s, me.email, u"Письмо %1"_s.arg(i), u"текст"_s));
        }
        auto proxy = imapProxy(server);
        proxy->addFault({Direction::toClient, Kind::cut, "* 20 FETCH", 100, connection});
        LiveStore f;
        AccountPtr a = addProxied(f, server, me, proxy.get());
        CachePtr inbox = f.cache(a->id, u"INBOX"_s);
        const QString file = f.file(MailStore::_cacheFile(a->id, u"INBOX"_s));
        if (connection == 1) {
            QVERIFY2(!f.store->errors.contains(a->id), qPrintable(f.store->errors.value(a->id)));
            QCOMPARE(proxy->struck(), 1);
            QCOMPARE(inbox->items.size(), 40);
            QCOMPARE(uidsOf(*inbox).size(), 40);
            QTRY_VERIFY(readAll(file).contains(u"Письмо 40"_s.toUtf8()));
        } else {
            QCOMPARE(f.store->errors.value(a->id), kNoConnection);
            QCOMPARE(proxy->struck(), 2);  // the operation and its one repeat
            QVERIFY(inbox->items.isEmpty());
            QVERIFY(!readAll(file).contains("Письмо"));
            // Once the link holds, the next pass fills the cache.
            proxy->clearFaults();
            await(f.store->refreshAccount(a));
            QVERIFY(!f.store->errors.contains(a->id));
            QCOMPARE(uidsOf(*inbox).size(), 40);
            QCOMPARE(inbox->items.size(), 40);
        }
        await(f.store->removeAccount(a->id));
    }

    // The upload of a Sent copy is cut, or the server's answer to it: the repeat looks
    // for the copy first, so it is filed exactly once.
    void cutInTheSentCopy_data() {
        QTest::addColumn<FaultProxy::Fault>("fault");
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/the upload is cut", qPrintable(server))
                << FaultProxy::Fault{Direction::toServer, Kind::cut, "APPEND", 300, 1};
            QTest::addRow("%s/the answer is cut after the server filed it", qPrintable(server))
                << FaultProxy::Fault{Direction::toClient, Kind::cut, "OK [APPENDUID", 0, 1};
        }
    }

    void cutInTheSentCopy() {
        QFETCH(FaultProxy::Fault, fault);
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"cutsent"_s);
        const MailUser them = TestEnv::newUser(u"cutrcpt"_s);
        // The session's connection is the first; the marker comes only with the copy.
        auto proxy = imapProxy(server);
        proxy->addFault(fault);
        LiveStore f;
        AccountPtr a = addProxied(f, server, me, proxy.get());
        f.store->queueSend(longLetter(a, them.email, u"Копия"_s), f.store->clock.now());
        QTRY_VERIFY_WITH_TIMEOUT(f.bySubject(a->id, u"Sent"_s, u"Копия"_s), 30000);
        QCOMPARE(proxy->struck(), 1);
        QCOMPARE(countOnServer(server, me, u"Sent"_s), 1);
        QCOMPARE(f.cache(a->id, u"Sent"_s)->items.size(), 1);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Копия"_s});
        await(f.store->removeAccount(a->id));
    }

    void cutInTheBodyFetch_data() {
        QTest::addColumn<int>("connection");
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/once: the repeat brings the whole body", qPrintable(server)) << 1;
            QTest::addRow("%s/every time: a clear error and no body file", qPrintable(server)) << 0;
        }
    }

    void cutInTheBodyFetch() {
        QFETCH(int, connection);
        const ImapServer server = currentImapServer();
        const MailUser me = TestEnv::newUser(u"cutbody"_s);
        const QString text = u"Длинное тело письма. "_s.repeated(400);
        TestEnv::deliver(server, me, makeMessage(u"a@x.example"_s, me.email, u"Тело"_s, text));
        auto proxy = imapProxy(server);
        LiveStore f;
        AccountPtr a = addProxied(f, server, me, proxy.get());
        HeaderPtr h = f.bySubject(a->id, u"INBOX"_s, u"Тело"_s);
        QVERIFY(h);
        // Counted from the literal of the whole message, on the session's connection
        // and, for the second row, on the repeat's.
        proxy->addFault({Direction::toClient, Kind::cut, "BODY[] {", 2000, connection});
        const QString file = f.file(f.store->_bodyFile(*h));
        if (connection == 1) {
            std::shared_ptr<MailBody> body = await(f.store->loadBody(h));
            QVERIFY(body->text && body->text->contains(text.trimmed()));
            QCOMPARE(proxy->struck(), 1);
            QVERIFY(readAll(file).contains(text.trimmed().toUtf8()));
        } else {
            const auto error = awaitError(f.store->loadBody(h));
            QCOMPARE(explainError(error), kNoConnection);
            QCOMPARE(proxy->struck(), 2);
            QVERIFY(!QFile::exists(file));
            QVERIFY(!f.store->bodyCache.contains(h->key()));
        }
        await(f.store->removeAccount(a->id));
    }

    // The message data of a delivery is cut, or the server's answer after it: the entry
    // stays in the outbox with a clear error, is saved so, and goes out on the retry.
    void cutInTheDelivery_data() {
        QTest::addColumn<FaultProxy::Fault>("fault");
        QTest::addColumn<int>("delivered");  // copies the recipient has before the retry
        QTest::newRow("the message data is cut")
            << FaultProxy::Fault{Direction::toServer, Kind::cut, "Subject:", 200, 1} << 0;
        QTest::newRow("the answer after the data is cut")
            << FaultProxy::Fault{Direction::toClient, Kind::cut, "Ok: queued", 0, 1} << 1;
    }

    void cutInTheDelivery() {
        QFETCH(FaultProxy::Fault, fault);
        QFETCH(int, delivered);
        const MailUser me = TestEnv::newUser(u"cutdata"_s);
        const MailUser them = TestEnv::newUser(u"cutdrcpt"_s);
        auto smtp = smtpProxy();
        smtp->addFault(fault);
        LiveStore f;
        AccountPtr a = addProxied(f, dovecot(), me, nullptr, smtp.get());
        QStringList notices;
        f.store->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        auto mail =
            f.store->queueSend(longLetter(a, them.email, u"Доставка"_s), f.store->clock.now());
        QTRY_VERIFY_WITH_TIMEOUT(mail->error.has_value() && f.store->sending.isEmpty(), 30000);
        QCOMPARE(*mail->error, kNoConnection);
        QCOMPARE(notices, QStringList{u"Письмо «Доставка» не отправлено: "_s + kNoConnection});
        QCOMPARE(f.store->outbox.size(), 1);
        QTRY_VERIFY(readAll(f.file(u"outbox.json"_s)).contains("\"error\""));
        QCOMPARE(countOnServer(them, u"INBOX"_s), delivered);

        f.store->retrySend(mail->id);
        QTRY_VERIFY_WITH_TIMEOUT(f.store->outbox.isEmpty() && f.store->sending.isEmpty(), 30000);
        QTRY_COMPARE(countOnServer(them, u"INBOX"_s), delivered + 1);
        await(f.store->removeAccount(a->id));
    }

    // A server that stops answering in the middle of a header fetch or of the message
    // data is given up on when the response time-out passes.
    void stalledServersTimeOut() {
        const MailUser me = TestEnv::newUser(u"stall"_s);
        for (int i = 1; i <= 30; ++i) {
            TestEnv::deliver(me, makeMessage(u"a@x.example"_s, me.email, u"S %1"_s.arg(i), u"x"_s));
        }
        auto proxy = imapProxy(dovecot());
        proxy->addFault({Direction::toClient, Kind::stall, "* 15 FETCH", 50, 0});
        ImapSession session(*proxied(dovecot(), me, proxy.get()), me.password);
        // Short enough to wait out twice, long enough for a busy machine's login and SELECT
        // (a time-out before the stall would prove nothing).
        session.setTimeouts(imap::Timeouts{10000ms, 8000ms});
        auto cache = std::make_shared<FolderCache>();
        const auto error = awaitError(session.syncFolder(u"INBOX"_s, cache, 300));
        QVERIFY2(isA<TimeoutError>(error), qPrintable(errorMessage(error)));
        QCOMPARE(proxy->struck(), 2);  // the operation and its one repeat
        QVERIFY(cache->items.isEmpty());

        const MailUser them = TestEnv::newUser(u"stallrcpt"_s);
        auto smtp = smtpProxy();
        smtp->addFault({Direction::toClient, Kind::stall, "354", 0, 0});
        smtp::SmtpClient client(smtp::Timeouts{5000ms, 3000ms, 3000ms, 3000ms});
        // Built outside the coroutine: GCC 12 cannot take braced lists inside one.
        const QString host = u"127.0.0.1"_s;
        const QString ehlo = u"example.test"_s;
        const QStringList recipients{them.email};
        const smtp::MessageData data = smtp::encodeData("Subject: s\r\n\r\nbody\r\n");
        const auto sent = [&]() -> QCoro::Task<> {
            co_await client.open(host, smtp->port(), Security::none, false, ehlo);
            co_await client.authenticate(me.login, me.password);
            co_await client.sendMail(me.email, recipients, data);
        };
        const auto smtpError = awaitError(sent());
        QVERIFY2(isA<TimeoutError>(smtpError), qPrintable(errorMessage(smtpError)));
    }
};

QTEST_GUILESS_MAIN(TestStoreFaults)
#include "tst_store_faults.moc"

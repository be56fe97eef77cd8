#include <QDir>
#include <QtTest>

#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// A message with one attachment; `nameParameter` is the Content-Disposition parameter
// that names it (filename="…" unless given otherwise).
QByteArray withAttachment(const QString& to, const QString& subject, const QString& fileName,
                          const QString& nameParameter = {}) {
    const QString parameter =
        nameParameter.isEmpty() ? u"filename=\""_s + fileName + u'"' : nameParameter;
    return (u"From: a@x.example\r\nTo: "_s + to + u"\r\nSubject: "_s + subject +
            u"\r\nMessage-ID: <"_s + subject +
            u"@x.example>\r\nMIME-Version: 1.0\r\n"
            u"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            u"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nТекст письма\r\n"
            u"--b1\r\nContent-Type: application/octet-stream\r\n"
            u"Content-Disposition: attachment; "_s +
            parameter + u"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\n--b1--\r\n"_s)
        .toUtf8();
}

}  // namespace

class TestStoreBodies : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void fetchedOnceKeptOnDisk_data() { addImapServerRows(); }
    void fetchedOnceKeptOnDisk() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"body"_s);
        // An old 8-bit message in a single-byte charset must read back exactly.
        QByteArray koi8 =
            "From: a@x.example\r\nTo: " + user.email.toUtf8() +
            "\r\nSubject: koi8\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        koi8 += QByteArray("\xf0\xd2\xc9\xd7\xc5\xd4", 6) + "\r\n";  // "Привет" in KOI8-R
        TestEnv::deliver(server, user, koi8);
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(server, user);
        HeaderPtr h = s.bySubject(a->id, u"INBOX"_s, u"koi8"_s);
        QVERIFY(h && !h->seen && h->snippet.isEmpty() == false);
        h->snippet.clear();  // as if synchronisation had found none

        std::shared_ptr<MailBody> body = await(s.store->loadBody(h));
        QCOMPARE(body->text.value_or(QString()).trimmed(), u"Привет"_s);
        QCOMPARE(h->snippet, u"Привет"_s);
        QVERIFY(h->seen);  // shown read at once, stored on the server soon after
        QTRY_COMPARE(TestEnv::uidsOn(server, user, u"INBOX"_s, "SEEN").size(), 1);
        // Opened again: the same object, nothing fetched.
        QCOMPARE(await(s.store->loadBody(h)), body);
        const QString file = s.file(s.store->_bodyFile(*h));
        QVERIFY(QFile::exists(file));
        QVERIFY(readAll(file).contains(QByteArray("\xf0\xd2\xc9\xd7\xc5\xd4", 6)));
        QTRY_VERIFY(readAll(s.file(MailStore::_cacheFile(a->id, u"INBOX"_s)))
                        .contains(u"Привет"_s.toUtf8()));

        // After a restart it opens from disk, even with the server copy gone.
        TestEnv::imapAs(server, user,
                        {"SELECT INBOX", "STORE 1:* +FLAGS.SILENT (\\Deleted)", "EXPUNGE"});
        s.reopen();
        await(s.store->init());
        s.waitIdle(a->id);
        QVERIFY(!s.bySubject(a->id, u"INBOX"_s, u"koi8"_s));  // gone from the cache too
        std::shared_ptr<MailBody> again = await(s.store->loadBody(h));
        QCOMPARE(again->text.value_or(QString()).trimmed(), u"Привет"_s);

        // A new UIDVALIDITY names a new file, so a reused UID never shows an old body.
        const QString before = s.store->_bodyFile(*h);
        s.cache(a->id, u"INBOX"_s)->uidValidity = 424242;
        QVERIFY(s.store->_bodyFile(*h) != before);
        QVERIFY(s.store->_bodyFile(*h).contains(u"/424242_"_s));
        await(s.store->removeAccount(a->id));
    }

    void markSeenCanBeOff() {
        const MailUser user = TestEnv::newUser(u"unseen"_s);
        TestEnv::deliver(user, makeMessage(u"a@x.example"_s, user.email, u"x"_s, u"y"_s));
        LiveStore s;
        await(s.store->init());
        s.store->settings.markSeenOnOpen = false;
        AccountPtr a = s.add(user);
        HeaderPtr h = s.bySubject(a->id, u"INBOX"_s, u"x"_s);
        await(s.store->loadBody(h));
        QVERIFY(!h->seen);
        await(s.store->removeAccount(a->id));
    }

    void fortyBodiesInMemory() {
        const MailUser user = TestEnv::newUser(u"many"_s);
        for (int i = 1; i <= 41; ++i) {
            TestEnv::deliver(user, makeMessage(u"a@x.example"_s, user.email,
                                               u"m"_s + QString::number(i), u"x"_s));
        }
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(user);
        QList<HeaderPtr> headers;
        for (int i = 1; i <= 41; ++i) {
            headers.append(s.bySubject(a->id, u"INBOX"_s, u"m"_s + QString::number(i)));
        }
        for (const HeaderPtr& h : headers) {
            await(s.store->loadBody(h));
        }
        QCOMPARE(s.store->bodyOrder.size(), 40);
        QVERIFY(!s.store->bodyCache.contains(headers[0]->key()));
        QVERIFY(!s.store->mimeOf(*headers[0]));
        QVERIFY(s.store->bodyCache.contains(headers[1]->key()));
        QVERIFY(s.store->mimeOf(*headers[40]));
        await(s.store->removeAccount(a->id));
    }

    void attachmentsAndExport_data() { addImapServerRows(); }
    void attachmentsAndExport() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"att"_s);
        TestEnv::deliver(server, user, withAttachment(user.email, u"att"_s, u"отчёт: итог?.bin"_s));
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(server, user);
        HeaderPtr h = s.bySubject(a->id, u"INBOX"_s, u"att"_s);
        QVERIFY(h->hasAttachments);
        // Bytes of a part load the body first when needed.
        std::shared_ptr<MailBody> body = await(s.store->loadBody(h));
        QCOMPARE(body->attachments.size(), 1);
        s.store->bodyCache.clear();
        s.store->mimeCache.clear();
        s.store->bodyOrder.clear();
        const std::optional<QByteArray> bytes =
            await(s.store->attachmentBytes(h, body->attachments[0]));
        QCOMPARE(bytes, std::optional<QByteArray>(QByteArray("\x00\x01\x02\x03\x04", 5)));
        MailAttachment missing = body->attachments[0];
        missing.fetchId = u"9"_s;
        QVERIFY(!await(s.store->attachmentBytes(h, missing)));

        const QStringList paths = await(s.store->exportAttachments(h));
        QCOMPARE(paths.size(), 1);
        QCOMPARE(QFileInfo(paths[0]).fileName(), u"отчёт_ итог_.bin"_s);
        QVERIFY(paths[0].startsWith(s.dir.path() + u"/tmp/fwd_"_s));
        QCOMPARE(readAll(paths[0]), QByteArray("\x00\x01\x02\x03\x04", 5));
        await(s.store->removeAccount(a->id));
    }

    // Names that Windows cannot create (device names, control characters, trailing dots,
    // more than 255 characters) are cleaned like the other unsafe names, so a forward
    // carries every attachment.
    void exportCleansNamesWindowsRefuses_data() {
        QTest::addColumn<QString>("parameter");  // Content-Disposition's name parameter
        QTest::addColumn<QString>("expected");
        QTest::newRow("device name") << u"filename=\"CON\""_s << u"_CON"_s;
        QTest::newRow("device name with an extension")
            << u"filename=\"nul.txt\""_s << u"_nul.txt"_s;
        QTest::newRow("serial port, other case")
            << u"filename=\"Com1.tar.gz\""_s << u"_Com1.tar.gz"_s;
        QTest::newRow("printer port") << u"filename=\"LPT9\""_s << u"_LPT9"_s;
        QTest::newRow("not a device name") << u"filename=\"console.log\""_s << u"console.log"_s;
        QTest::newRow("control characters")
            << u"filename*=utf-8''%D1%81%D1%87%D1%91%D1%82%01%09%7F.pdf"_s << u"счёт___.pdf"_s;
        QTest::newRow("trailing dots and spaces") << u"filename=\"отчёт. . \""_s << u"отчёт"_s;
        QTest::newRow("only dots") << u"filename=\"...\""_s << u"вложение"_s;
        const QString longStem = QString(300, u'я');
        // 250 UTF-8 bytes at most (the limit is 255, and ".tmp" must fit beside it): 123
        // two-byte letters and the extension.
        QTest::newRow("longer than 255")
            << u"filename=\""_s + longStem + u".pdf\""_s << QString(123, u'я') + u".pdf"_s;
        QString emoji;
        for (int i = 0; i < 100; ++i) {
            emoji += u"\U0001F600"_s;
        }
        QString kept;
        for (int i = 0; i < 61; ++i) {
            kept += u"\U0001F600"_s;
        }
        QTest::newRow("long, never cut inside a character")
            << u"filename=\""_s + emoji + u".txt\""_s << kept + u".txt"_s;
    }

    void exportCleansNamesWindowsRefuses() {
        QFETCH(QString, parameter);
        QFETCH(QString, expected);
        const MailUser user = TestEnv::newUser(u"winname"_s);
        TestEnv::deliver(user, withAttachment(user.email, u"name"_s, {}, parameter));
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(user);
        HeaderPtr h = s.bySubject(a->id, u"INBOX"_s, u"name"_s);
        QVERIFY(h);
        const QStringList paths = await(s.store->exportAttachments(h));
        QCOMPARE(paths.size(), 1);
        QCOMPARE(QFileInfo(paths[0]).fileName(), expected);
        QCOMPARE(readAll(paths[0]), QByteArray("\x00\x01\x02\x03\x04", 5));
        await(s.store->removeAccount(a->id));
    }

    void removedAccountHasNoBody() {
        LiveStore s;
        auto h = std::make_shared<MailHeader>();
        h->accountId = u"gone"_s;
        h->folderPath = u"INBOX"_s;
        h->uid = 1;
        const std::exception_ptr error = awaitError(s.store->loadBody(h));
        QCOMPARE(errorMessage(error), u"Ящик удалён"_s);
    }

    void plainTextOf() {
        MailBody body;
        body.text = u"  \n "_s;
        body.html = u"<p>Привет</p><p>мир</p>"_s;
        QCOMPARE(MailStore::plainTextOf(body), u"Привет\nмир"_s);
        body.text = u"текст"_s;
        QCOMPARE(MailStore::plainTextOf(body), u"текст"_s);
        body.text.reset();
        body.html.reset();
        QCOMPARE(MailStore::plainTextOf(body), QString());
    }
};

QTEST_GUILESS_MAIN(TestStoreBodies)
#include "tst_store_bodies.moc"

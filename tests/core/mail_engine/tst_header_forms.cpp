// Header texts in the forms real mail carries them (encoded words in B and Q, folded,
// split inside a character, beside plain text, in windows-1251 and koi8-r), through
// both roads a header takes: the IMAP envelope of the message list and the parsed
// message of the reader; attachment names in the RFC 2047 and RFC 2231 forms; and one
// such message through the real server.

#include <QtTest>

#include "core/imap/parser.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "core/mail_engine/session_state.h"
#include "core/mime/parts.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray literal(const QByteArray& bytes) {
    return '{' + QByteArray::number(bytes.size()) + "}\r\n" + bytes;
}

// A FETCH response whose envelope carries `raw` as the subject and as the sender's
// display name, the way a server hands them over (a literal keeps every byte).
imap::Response envelopeResponse(const QByteArray& raw) {
    return imap::parseResponse(
        "* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 300 ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" " +
        literal(raw) + " ((" + literal(raw) +
        " NIL \"anna\" \"example.ru\")) NIL NIL ((NIL NIL \"me\" \"example.test\")) NIL NIL NIL "
        "\"<1@example.ru>\") BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
        "\"8bit\" 10 1))\r\n");
}

// A message with `raw` as the subject, as the sender's display name and as the name of
// its attachment.
QByteArray mimeSource(const QByteArray& raw) {
    return "From: " + raw + " <anna@example.ru>\r\nTo: me@example.test\r\nSubject: " + raw +
           "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <forms@example.ru>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText\r\n"
           "--b\r\nContent-Type: application/pdf; name=\"" +
           raw +
           "\"\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQK\r\n--b--\r\n";
}

QString namesOf(const MailBody& body) {
    QStringList names;
    for (const MailAttachment& a : body.attachments) {
        names.append(a.name);
    }
    return names.join(u'|');
}

}  // namespace

class TestHeaderForms : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headerForms_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("text");
        QTest::newRow("B, folded with CRLF and space, split inside a character, plain text after")
            << QByteArray(
                   "=?UTF-8?B?0K3Qu9C10LrRgtGA0L7QvdC90YvQuSDQsdC40LvQtdGCOiDQnNC+0YHQ?=\r\n"
                   " =?UTF-8?B?utCy0LAg4oCUINCa0LDQt9Cw0L3RjCwg0LfQsNC60LDQtw==?= 10216")
            << u"Электронный билет: Москва — Казань, заказ 10216"_s;
        QTest::newRow("Q, folded with CRLF and tab, split inside a character")
            << QByteArray(
                   "=?UTF-8?Q?=D0=A2=D0=BE=D0=BB=D1=8C=D0=BA=D0=BE_=D1=81=D0=B5=D0=B3=D0="
                   "BE=D0=B4=D0=BD=D1=8F_=D1=81=D0=BA=D0=B8=D0=B4=D0=BA=D0?=\r\n"
                   "\t=?UTF-8?Q?=B8_=D0=B4=D0=BE_30=25?=")
            << u"Только сегодня скидки до 30%"_s;
        QTest::newRow("B words glued together, split inside a character")
            << QByteArray("=?UTF-8?B?0JzQvtE=?==?UTF-8?B?gdC60LLQsA==?=") << u"Москва"_s;
        QTest::newRow("several blanks and a fold between words, charset names in two cases")
            << QByteArray(
                   "=?utf-8?B?0KHRh9E=?=  \r\n  =?UTF-8?B?kdGCLdGE0LDQutGC0YPRgNCwIOKEljEyINC+"
                   "0YIgMDEuMDY=?=")
            << u"Счёт-фактура №12 от 01.06"_s;
        QTest::newRow("windows-1251, B")
            << QByteArray("=?windows-1251?B?0fe48iDt4CDu7+vg8vM=?=") << u"Счёт на оплату"_s;
        QTest::newRow("koi8-r, Q with underscores")
            << QByteArray("=?koi8-r?Q?=F0=D2=C9=D7=C5=D4=2C_=CD=C9=D2?=") << u"Привет, мир"_s;
        QTest::newRow("neighbouring words in two charsets")
            << QByteArray("=?windows-1251?B?zvL3uPI=?= =?koi8-r?Q?_=DA=C1_=CD=C1=CA?=")
            << u"Отчёт за май"_s;
        QTest::newRow("encoded word between plain UTF-8 text")
            << QByteArray("Договор =?UTF-8?B?0LDRgNC10L3QtNGL?= №5") << u"Договор аренды №5"_s;
        QTest::newRow("lower-case b and a language")
            << QByteArray("=?utf-8*ru?b?0KLQtdGB0YI=?=") << u"Тест"_s;
        QTest::newRow("plain windows-1251 bytes")
            << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2 1") << u"Привет 1"_s;
        QTest::newRow("plain text folded with a tab")
            << QByteArray("Invoice\r\n\tfor May") << u"Invoice for May"_s;
    }

    void headerForms() {
        QFETCH(QByteArray, raw);
        QFETCH(QString, text);

        // The message list: headers built from the envelope.
        ImapSession::State state;
        state.config.id = u"acc"_s;
        const imap::Response response = envelopeResponse(raw);
        const HeaderPtr h =
            session::toHeader(state, std::get<imap::FetchResponse>(response), u"INBOX"_s);
        QVERIFY(h);
        QCOMPARE(h->subject, text);
        QCOMPARE(h->from.name, text);
        QCOMPARE(h->from.email, u"anna@example.ru"_s);

        // The reader: the parsed message.
        const mime::Message message = mime::Message::parse(mimeSource(raw));
        QVERIFY(!message.isNull());
        QCOMPARE(message.header("Subject").value_or(QString()), text);
        const QList<mime::Mailbox> from = mime::addresses(message, "From");
        QCOMPARE(from.size(), 1);
        QCOMPARE(from[0].name, text);
        QCOMPARE(from[0].email, u"anna@example.ru"_s);
        QCOMPARE(namesOf(parseBody(message)), text);
    }

    void attachmentNames_data() {
        QTest::addColumn<QByteArray>("partHeaders");
        QTest::addColumn<QString>("name");
        QTest::newRow("RFC 2231")
            << QByteArray(
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                   "filename*=UTF-8''%D0%A1%D1%87%D1%91%D1%82.pdf")
            << u"Счёт.pdf"_s;
        QTest::newRow("RFC 2231 continuations split inside a character")
            << QByteArray(
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                   " filename*0*=UTF-8''%D0%9C%D0%BE%D1%81%D0;\r\n"
                   " filename*1*=%BA%D0%B2%D0%B0.pdf")
            << u"Москва.pdf"_s;
        QTest::newRow("RFC 2231 in windows-1251")
            << QByteArray(
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                   "filename*=windows-1251''%D1%F7%B8%F2.pdf")
            << u"Счёт.pdf"_s;
        QTest::newRow("RFC 2231 beside a plain fallback")
            << QByteArray(
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                   "filename=\"schet.pdf\"; filename*=UTF-8''%D0%A1%D1%87%D1%91%D1%82.pdf")
            << u"Счёт.pdf"_s;
        QTest::newRow("RFC 2047 in filename, folded, split inside a character")
            << QByteArray(
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                   "filename=\"=?UTF-8?B?0JzQvtE=?=\r\n =?UTF-8?B?gdC60LLQsC5wZGY=?=\"")
            << u"Москва.pdf"_s;
        QTest::newRow("RFC 2047 in name, koi8-r, without quotes")
            << QByteArray(
                   "Content-Type: application/pdf;\r\n\tname==?koi8-r?B?7c/Ty9fB?=\r\n"
                   "Content-Disposition: attachment")
            << u"Москва"_s;
    }

    void attachmentNames() {
        QFETCH(QByteArray, partHeaders);
        QFETCH(QString, name);
        const QByteArray source =
            "From: anna@example.ru\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nText\r\n--b\r\n" +
            partHeaders + "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
        QCOMPARE(namesOf(parseBody(mime::Message::parse(source))), name);
    }

    // The same forms through the real server: its envelope for the list, the fetched
    // message for the reader.
    void throughTheServer() {
        QV_REQUIRE_TESTENV();
        TestEnv::trustTestCa();
        const MailUser user = TestEnv::newUser(u"forms"_s);
        const QByteArray subject =
            "=?UTF-8?B?0K3Qu9C10LrRgtGA0L7QvdC90YvQuSDQsdC40LvQtdGCOiDQnNC+0YHQ?=\r\n"
            " =?UTF-8?B?utCy0LAg4oCUINCa0LDQt9Cw0L3RjCwg0LfQsNC60LDQtw==?= 10216";
        const QByteArray source =
            "From: =?UTF-8?Q?=D0=90=D0=BD=D0=BD=D0=B0_=D0=9F=D0=B5=D1=82=D1=80=D0?=\r\n"
            "\t=?UTF-8?Q?=BE=D0=B2=D0=B0?= <anna@example.ru>\r\nTo: " +
            user.email.toUtf8() + "\r\nSubject: " + subject +
            "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <forms@example.ru>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText\r\n"
            "--b\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?0JzQvtE=?=\r\n"
            " =?UTF-8?B?gdC60LLQsC5wZGY=?=\"\r\nContent-Disposition: attachment;\r\n"
            " filename*0*=UTF-8''%D0%A1%D1%87%D1%91%D1%82%20%D0%9C%D0%BE%D1%81%D0;\r\n"
            " filename*1*=%BA%D0%B2%D0%B0.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "JVBERi0xLjQK\r\n--b--\r\n";
        TestEnv::deliver(user, source);

        ImapSession session(liveAccountFor(user), user.password);
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(cache->items.size(), 1);
        const HeaderPtr h = cache->items[0];
        QCOMPARE(h->subject, u"Электронный билет: Москва — Казань, заказ 10216"_s);
        QCOMPARE(h->from.name, u"Анна Петрова"_s);
        QVERIFY(h->hasAttachments);

        const mime::Message full = await(session.fetchFull(u"INBOX"_s, h->uid));
        QCOMPARE(full.header("Subject").value_or(QString()), h->subject);
        QCOMPARE(mime::addresses(full, "From").value(0).name, u"Анна Петрова"_s);
        QCOMPARE(namesOf(parseBody(full)), u"Счёт Москва.pdf"_s);
        await(session.close());
    }
};

QTEST_GUILESS_MAIN(TestHeaderForms)
#include "tst_header_forms.moc"

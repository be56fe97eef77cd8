// Pieces of header building: the text part found in a body structure, and the
// decoding of the first bytes of a part (cut anywhere) into snippet text.

#include <QtTest>

#include "core/imap/parser.h"
#include "core/mail_engine/imap_session.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

_TextPart part(const QString& encoding, const QString& charset) {
    _TextPart p;
    p.encoding = encoding;
    p.charset = charset;
    return p;
}

}  // namespace

class TestHeaderBuilding : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decodePartial_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hasPart");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("text");
        const QString fffd = QString(QChar(0xFFFD));
        QTest::newRow("base64 cut inside a group of four")
            << QByteArray("0J/RgNC40LLQtd") << true << u"base64"_s << u"utf-8"_s
            << u"Прив"_s + fffd;  // 12 characters decode, the rest waits for its group
        QTest::newRow("base64 with line breaks and stray bytes")
            << QByteArray("0J/RgNC4\r\n0LLQtdGC\r\n!!") << true << u"BASE64"_s << u"UTF-8"_s
            << u"Привет"_s;
        QTest::newRow("base64 koi8-r")
            << QByteArray("8NLJ18XU") << true << u"base64"_s << u"koi8-r"_s << u"Привет"_s;
        QTest::newRow("base64 that cannot be decoded falls back to the bytes")
            << QByteArray("QQ==QUFB") << true << u"base64"_s << u"utf-8"_s << u"QQ==QUFB"_s;
        QTest::newRow("quoted-printable cut after =")
            << QByteArray("=D0=9F=D1=80=") << true << u"quoted-printable"_s << u"utf-8"_s
            << u"Пр"_s;
        QTest::newRow("quoted-printable cut after = and one digit")
            << QByteArray("=D0=9F=D1=80=D") << true << u"Quoted-Printable"_s << u"utf-8"_s
            << u"Пр"_s;
        QTest::newRow("quoted-printable cut inside a character")
            << QByteArray("=D0=9F=D1") << true << u"quoted-printable"_s << u"utf-8"_s
            << u"П"_s + fffd;
        QTest::newRow("quoted-printable soft breaks, windows-1251")
            << QByteArray("=CF=F0=E8=\r\n=E2=E5=F2 a=3Db") << true << u"quoted-printable"_s
            << u"windows-1251"_s << u"Привет a=b"_s;
        QTest::newRow("quoted-printable in an unknown charset gives the fetched bytes")
            << QByteArray("caf=C3=A9") << true << u"quoted-printable"_s << u"x-no-such"_s
            << u"caf=C3=A9"_s;
        QTest::newRow("8bit UTF-8 cut inside a character")
            << QByteArray("\xd0\x9f\xd1\x80\xd0") << true << u"8bit"_s << u"utf-8"_s
            << u"Пр"_s + fffd;
        QTest::newRow("8bit windows-1251") << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2") << true
                                           << u"8bit"_s << u"windows-1251"_s << u"Привет"_s;
        QTest::newRow("7bit koi8-r name in upper case")
            << QByteArray("\xf0\xd2\xc9\xd7\xc5\xd4") << true << u"7bit"_s << u"KOI8-R"_s
            << u"Привет"_s;
        QTest::newRow("unknown charset reads UTF-8")
            << QByteArray("\xd0\x9f\xd1\x80") << true << u"8bit"_s << u"x-no-such"_s << u"Пр"_s;
        QTest::newRow("no part: 8bit UTF-8")
            << QByteArray("caf\xc3\xa9") << false << QString() << QString() << u"café"_s;
    }

    void decodePartial() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hasPart);
        QFETCH(QString, encoding);
        QFETCH(QString, charset);
        QFETCH(QString, text);
        const std::optional<_TextPart> p =
            hasPart ? std::optional<_TextPart>(part(encoding, charset)) : std::nullopt;
        QCOMPARE(ImapSession::_decodePartial(bytes, p), text);
    }

    void findTextPart_data() {
        QTest::addColumn<QByteArray>("structure");
        QTest::addColumn<QString>("expected");  // part|encoding|charset|html, empty for none
        QTest::newRow("single part without parameters")
            << QByteArray("(\"text\" \"plain\" NIL NIL NIL NIL 10 1)") << u"1|7bit|utf-8|0"_s;
        QTest::newRow("plain wins over an earlier html")
            << QByteArray(
                   "((\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"base64\" 10 1)"
                   "(\"text\" \"plain\" (\"charset\" \"koi8-r\") NIL NIL "
                   "\"quoted-printable\" 10 1) \"alternative\")")
            << u"2|quoted-printable|koi8-r|0"_s;
        QTest::newRow("plain deep inside wins")
            << QByteArray(
                   "((\"text\" \"html\" NIL NIL NIL \"7bit\" 10 1)((\"image\" \"png\" NIL "
                   "NIL NIL \"base64\" 10)(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL "
                   "NIL \"8bit\" 10 1) \"related\") \"mixed\")")
            << u"2.2|8bit|utf-8|0"_s;
        QTest::newRow("html only, nested")
            << QByteArray(
                   "(((\"text\" \"html\" (\"charset\" \"windows-1251\") NIL NIL \"base64\" "
                   "10 1) \"related\")(\"application\" \"pdf\" NIL NIL NIL \"base64\" 10 "
                   "NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL) \"mixed\")")
            << u"1.1|base64|windows-1251|1"_s;
        QTest::newRow("a text part marked as attachment is passed over")
            << QByteArray(
                   "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1 NIL (\"attachment\" "
                   "(\"filename\" \"n.txt\")) NIL)(\"text\" \"html\" NIL NIL NIL \"7bit\" 10 "
                   "1 NIL (\"inline\" NIL) NIL) \"mixed\")")
            << u"2|7bit|utf-8|1"_s;
        QTest::newRow("the only text part is an attachment")
            << QByteArray(
                   "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1 NIL (\"attachment\" "
                   "NIL) NIL)(\"image\" \"png\" NIL NIL NIL \"base64\" 10) \"mixed\")")
            << QString();
        QTest::newRow("NIL encoding takes the default")
            << QByteArray("(\"text\" \"html\" (\"charset\" \"\") NIL NIL NIL 10 1)")
            << u"1|7bit|utf-8|1"_s;
        QTest::newRow("inside a forwarded message")
            << QByteArray(
                   "((\"text\" \"html\" NIL NIL NIL \"7bit\" 10 1)(\"message\" \"rfc822\" "
                   "NIL NIL NIL \"7bit\" 90 (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) "
                   "(\"text\" \"plain\" NIL NIL NIL \"8bit\" 10 1) 5) \"mixed\")")
            << u"2.1|8bit|utf-8|0"_s;
    }

    void findTextPart() {
        QFETCH(QByteArray, structure);
        QFETCH(QString, expected);
        const imap::Response r =
            imap::parseResponse("* 1 FETCH (UID 1 BODYSTRUCTURE " + structure + ")\r\n");
        const auto& f = std::get<imap::FetchResponse>(r);
        const std::optional<_TextPart> p = ImapSession::_findTextPart(f);
        const QString got = p ? p->part + u'|' + p->encoding.toLower() + u'|' + p->charset + u'|' +
                                    (p->isHtml ? u'1' : u'0')
                              : QString();
        QCOMPARE(got, expected);
    }

    void connectionProblems_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("problem");
        QTest::newRow("socket") << u"Socket operation failed"_s << true;
        QTest::newRow("connection") << u"Connection reset by peer"_s << true;
        QTest::newRow("closed") << u"stream CLOSED"_s << true;
        QTest::newRow("timeout") << u"read timeout"_s << true;
        QTest::newRow("timed out is not timeout") << u"operation timed out"_s << false;
        QTest::newRow("a refused password") << u"IMAP LOGIN: NO Authentication failed."_s << false;
    }

    void connectionProblems() {
        QFETCH(QString, text);
        QFETCH(bool, problem);
        QCOMPARE(ImapSession::_isConnectionProblem(MailError(text)), problem);
        QVERIFY(ImapSession::_isConnectionProblem(SocketError(u"x"_s)));
        QVERIFY(ImapSession::_isConnectionProblem(TimeoutError(u"x"_s)));
    }
};

QTEST_GUILESS_MAIN(TestHeaderBuilding)
#include "tst_header_building.moc"

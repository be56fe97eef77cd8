#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "core/errors.h"
#include "core/smtp/smtp_client.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::smtp;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A scripted SMTP server on a loopback port, for what the real server will not do: it
// answers each command from a table (verb → replies, used in turn, the last one
// repeating) and records every line and the message data the client sent.
class FakeSmtp : public QObject {
public:
    QByteArray greeting = "220 fake.test ESMTP\r\n";
    QHash<QByteArray, QList<QByteArray>> replies{
        {"EHLO", {"250-fake.test greets you\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n"}},
        {"AUTH", {"235 2.7.0 Authentication successful\r\n"}},
        {"AUTH-DATA", {"235 2.7.0 Authentication successful\r\n"}},
        {"DATA", {"354 End data with <CR><LF>.<CR><LF>\r\n"}},
        {".", {"250 2.0.0 Ok: queued\r\n"}},
        {"QUIT", {"221 2.0.0 Bye\r\n"}},
    };
    QList<QByteArray> lines;  // what the client sent, line ends removed
    QByteArray data;          // what followed DATA, up to and including ".\r\n"

    FakeSmtp() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            peer_ = server_.nextPendingConnection();
            connect(peer_, &QIODevice::readyRead, this, [this] { onRead(); });
            peer_->write(greeting);
        });
    }

    quint16 port() const { return server_.serverPort(); }

    QList<QByteArray> verbs() const {
        QList<QByteArray> out;
        for (const QByteArray& line : lines) {
            out.append(line.split(' ').first().split(':').first());
        }
        return out;
    }

private:
    void onRead() {
        buffer_ += peer_->readAll();
        while (peer_ && peer_->isOpen()) {
            if (inData_) {
                const qsizetype end =
                    buffer_.startsWith(".\r\n") ? 0 : buffer_.indexOf("\r\n.\r\n");
                if (end < 0) {
                    return;
                }
                const qsizetype length = end == 0 ? 3 : end + 5;
                data = buffer_.left(length);
                buffer_.remove(0, length);
                inData_ = false;
                answer(".");
                continue;
            }
            const qsizetype eol = buffer_.indexOf("\r\n");
            if (eol < 0) {
                return;
            }
            const QByteArray line = buffer_.left(eol);
            buffer_.remove(0, eol + 2);
            lines.append(line);
            const QByteArray verb =
                inAuth_ ? "AUTH-DATA" : line.split(' ').first().split(':').first().toUpper();
            const QByteArray reply = answer(verb);
            inAuth_ = reply.startsWith("334");
            inData_ = verb == "DATA" && reply.startsWith("354");
            if (verb == "QUIT") {
                peer_->disconnectFromHost();
            }
        }
    }

    QByteArray answer(const QByteArray& verb) {
        QList<QByteArray>& queue = replies[verb];
        const QByteArray reply = queue.isEmpty()
                                     ? "250 2.0.0 Ok\r\n"
                                     : (queue.size() > 1 ? queue.takeFirst() : queue.first());
        if (reply == "CLOSE") {
            peer_->disconnectFromHost();
            return {};
        }
        if (reply != "SILENT") {
            peer_->write(reply);
        }
        return reply;
    }

    QTcpServer server_;
    QTcpSocket* peer_ = nullptr;
    QByteArray buffer_;
    bool inData_ = false;
    bool inAuth_ = false;
};

constexpr Timeouts kQuick{5000ms, 5000ms, 5000ms, 1000ms};

QCoro::Task<> session(SmtpClient& client, quint16 port, QString login, QString password,
                      QStringList to, QByteArray message) {
    co_await client.open(u"127.0.0.1"_s, port, Security::none, false, u"example.test"_s);
    co_await client.authenticate(login, password);
    co_await client.sendMail(u"me@example.test"_s, to, encodeData(message));
    co_await client.quit();
}

template <class E>
const E* as(const std::exception_ptr& error, std::optional<E>& keep) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        keep.emplace(e);
        return &*keep;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

class TestSmtpClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void transcriptOfOneMessage() {
        FakeSmtp server;
        SmtpClient client(kQuick);
        await(session(client, server.port(), u"me"_s, u"pä ss"_s,
                      {u"b@example.test"_s, u"c@example.test"_s},
                      "Subject: x\n\n.dot line\nbare lf\rlone cr\r\n..two\r\nlast"));
        const QByteArray plain = QByteArray("\0me\0p\xc3\xa4 ss", 10).toBase64();
        QCOMPARE(server.lines, QList<QByteArray>({"EHLO example.test", "AUTH PLAIN " + plain,
                                                  "MAIL FROM:<me@example.test> BODY=8BITMIME",
                                                  "RCPT TO:<b@example.test>",
                                                  "RCPT TO:<c@example.test>", "DATA", "QUIT"}));
        QCOMPARE(server.data, QByteArray("Subject: x\r\n\r\n..dot line\r\nbare lf\r\nlone cr\r\n"
                                         "...two\r\nlast\r\n.\r\n"));
        QCOMPARE(client.usedMechanism(), u"PLAIN"_s);
    }

    void extensionsDecideMechanismAndBody_data() {
        QTest::addColumn<QByteArray>("ehlo");
        QTest::addColumn<QByteArray>("mailFrom");
        QTest::addColumn<QString>("mechanism");
        QTest::newRow("no 8BITMIME, LOGIN only")
            << QByteArray("250-fake\r\n250-SIZE 1000\r\n250 AUTH LOGIN\r\n")
            << QByteArray("MAIL FROM:<me@example.test>") << u"LOGIN"_s;
        QTest::newRow("old AUTH= form")
            << QByteArray("250-fake\r\n250-AUTH=LOGIN PLAIN\r\n250 8bitmime\r\n")
            << QByteArray("MAIL FROM:<me@example.test> BODY=8BITMIME") << u"PLAIN"_s;
        QTest::newRow("no AUTH at all tries LOGIN")
            << QByteArray("250 fake\r\n") << QByteArray("MAIL FROM:<me@example.test>")
            << u"LOGIN"_s;
    }

    void extensionsDecideMechanismAndBody() {
        QFETCH(QByteArray, ehlo);
        QFETCH(QByteArray, mailFrom);
        QFETCH(QString, mechanism);
        FakeSmtp server;
        server.replies["EHLO"] = {ehlo};
        if (mechanism == u"LOGIN"_s) {
            server.replies["AUTH"] = {"334 VXNlcm5hbWU6\r\n"};
            server.replies["AUTH-DATA"] = {"334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"};
        }
        SmtpClient client(kQuick);
        await(session(client, server.port(), u"me"_s, u"secret"_s, {u"b@example.test"_s}, "x"));
        QCOMPARE(client.usedMechanism(), mechanism);
        QVERIFY(server.lines.contains(mailFrom));
        if (mechanism == u"LOGIN"_s) {
            const qsizetype at = server.lines.indexOf("AUTH LOGIN");
            QVERIFY(at > 0);
            QCOMPARE(server.lines.at(at + 1), QByteArray("me").toBase64());
            QCOMPARE(server.lines.at(at + 2), QByteArray("secret").toBase64());
        }
    }

    void plainAskedAgainGetsTheCredentials() {
        FakeSmtp server;
        server.replies["AUTH"] = {"334 \r\n"};
        SmtpClient client(kQuick);
        await(session(client, server.port(), u"me"_s, u"pw"_s, {u"b@example.test"_s}, "x"));
        const QByteArray token = QByteArray("\0me\0pw", 6).toBase64();
        QVERIFY(server.lines.contains("AUTH PLAIN " + token));
        QVERIFY(server.lines.contains(token));
    }

    void refusalsCarryCommandAndReply_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("authError");
        QTest::newRow("EHLO") << QByteArray("EHLO") << QByteArray("501 5.5.4 bad name\r\n")
                              << u"EHLO"_s << u"501 5.5.4 bad name"_s << false;
        QTest::newRow("AUTH PLAIN")
            << QByteArray("AUTH") << QByteArray("535 5.7.8 Authentication credentials invalid\r\n")
            << u"AUTH PLAIN"_s << u"535 5.7.8 Authentication credentials invalid"_s << true;
        QTest::newRow("MAIL FROM")
            << QByteArray("MAIL") << QByteArray("553 5.7.1 Sender not owned\r\n")
            << u"MAIL FROM <me@example.test>"_s << u"553 5.7.1 Sender not owned"_s << false;
        QTest::newRow("RCPT TO, multi-line")
            << QByteArray("RCPT") << QByteArray("550-5.1.1 No such user\r\n550 5.1.1 Try again\r\n")
            << u"RCPT TO <b@example.test>"_s << u"550 5.1.1 No such user 5.1.1 Try again"_s
            << false;
        QTest::newRow("DATA") << QByteArray("DATA")
                              << QByteArray("554 5.5.1 No valid recipients\r\n") << u"DATA"_s
                              << u"554 5.5.1 No valid recipients"_s << false;
        QTest::newRow("end of message")
            << QByteArray(".") << QByteArray("552 5.3.4 Message too big\r\n") << u"message"_s
            << u"552 5.3.4 Message too big"_s << false;
    }

    void refusalsCarryCommandAndReply() {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, reply);
        QFETCH(QString, command);
        QFETCH(QString, text);
        QFETCH(bool, authError);
        FakeSmtp server;
        server.replies[verb] = {reply};
        SmtpClient client(kQuick);
        const auto error = awaitError(
            session(client, server.port(), u"me"_s, u"hunter2"_s, {u"b@example.test"_s}, "x"));
        std::optional<SmtpError> refusal;
        QVERIFY2(as<SmtpError>(error, refusal), qPrintable(errorMessage(error)));
        QCOMPARE(refusal->command(), command);
        QCOMPARE(refusal->reply().text(), text);
        QCOMPARE(refusal->reply().code, text.left(3).toInt());
        QVERIFY(errorMessage(error).endsWith(command + u" refused: "_s + text));
        std::optional<SmtpAuthError> auth;
        QCOMPARE(as<SmtpAuthError>(error, auth) != nullptr, authError);
        QVERIFY(!errorMessage(error).contains(u"hunter2"_s));
        await(client.quit());  // never fails
    }

    void authLoginRefusedAtThePassword() {
        FakeSmtp server;
        server.replies["EHLO"] = {"250-fake\r\n250 AUTH LOGIN\r\n"};
        server.replies["AUTH"] = {"334 VXNlcm5hbWU6\r\n"};
        server.replies["AUTH-DATA"] = {"334 UGFzc3dvcmQ6\r\n", "535 5.7.8 Bad credentials\r\n"};
        SmtpClient client(kQuick);
        const auto error = awaitError(
            session(client, server.port(), u"me"_s, u"hunter2"_s, {u"b@example.test"_s}, "x"));
        std::optional<SmtpAuthError> auth;
        QVERIFY(as<SmtpAuthError>(error, auth));
        QCOMPARE(auth->reply().code, 535);
        QVERIFY(!errorMessage(error).contains(u"hunter2"_s));
        QVERIFY(
            !errorMessage(error).contains(QString::fromLatin1(QByteArray("hunter2").toBase64())));
        QVERIFY(!server.verbs().contains("MAIL"));
    }

    void refusedGreeting() {
        FakeSmtp server;
        server.greeting = "554 5.3.2 Not accepting connections\r\n";
        SmtpClient client(kQuick);
        const auto error = awaitError(
            client.open(u"127.0.0.1"_s, server.port(), Security::none, false, u"x.test"_s));
        std::optional<SmtpError> refusal;
        QVERIFY(as<SmtpError>(error, refusal));
        QCOMPARE(refusal->reply().code, 554);
        QVERIFY(server.lines.isEmpty());
    }

    void silentServerTimesOut() {
        FakeSmtp server;
        server.greeting = {};
        SmtpClient client(Timeouts{200ms, 200ms, 200ms, 200ms});
        const auto error = awaitError(
            client.open(u"127.0.0.1"_s, server.port(), Security::none, false, u"x.test"_s));
        std::optional<TimeoutError> timeout;
        QVERIFY2(as<TimeoutError>(error, timeout), qPrintable(errorMessage(error)));
        await(client.quit());
    }

    void silentAfterDataTimesOut() {
        FakeSmtp server;
        server.replies["."] = {"SILENT"};
        SmtpClient client(Timeouts{5000ms, 5000ms, 200ms, 200ms});
        const auto error = awaitError(
            session(client, server.port(), u"me"_s, u"pw"_s, {u"b@example.test"_s}, "x"));
        std::optional<TimeoutError> timeout;
        QVERIFY2(as<TimeoutError>(error, timeout), qPrintable(errorMessage(error)));
    }

    void closedConnectionIsASocketError() {
        FakeSmtp server;
        server.replies["RCPT"] = {"CLOSE"};
        SmtpClient client(kQuick);
        const auto error = awaitError(
            session(client, server.port(), u"me"_s, u"pw"_s, {u"b@example.test"_s}, "x"));
        std::optional<SocketError> socket;
        QVERIFY2(as<SocketError>(error, socket), qPrintable(errorMessage(error)));
        await(client.quit());
    }

    void malformedReplyIsAProtocolError_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("no code") << QByteArray("hello there\r\n");
        QTest::newRow("bad separator") << QByteArray("250+ok\r\n");
        QTest::newRow("short") << QByteArray("25\r\n");
    }

    void malformedReplyIsAProtocolError() {
        QFETCH(QByteArray, reply);
        FakeSmtp server;
        server.replies["EHLO"] = {reply};
        SmtpClient client(kQuick);
        const auto error = awaitError(
            client.open(u"127.0.0.1"_s, server.port(), Security::none, false, u"x.test"_s));
        std::optional<ProtocolError> protocol;
        QVERIFY2(as<ProtocolError>(error, protocol), qPrintable(errorMessage(error)));
    }

    // With STARTTLS required, a server that does not offer it never sees the credentials.
    void missingStartTlsStopsBeforeAuth() {
        FakeSmtp server;
        SmtpClient client(kQuick);
        const auto error = awaitError(
            client.open(u"127.0.0.1"_s, server.port(), Security::starttls, false, u"x.test"_s));
        std::optional<TlsHandshakeError> tls;
        QVERIFY2(as<TlsHandshakeError>(error, tls), qPrintable(errorMessage(error)));
        QCOMPARE(server.verbs(), QList<QByteArray>({"EHLO"}));
    }

    // Answers slipped in after "220 ready" would be read as if they came over TLS.
    void dataAfterStartTlsIsRefused() {
        FakeSmtp server;
        server.replies["EHLO"] = {"250-fake\r\n250 STARTTLS\r\n"};
        server.replies["STARTTLS"] = {"220 2.0.0 Ready\r\n250 injected\r\n"};
        SmtpClient client(kQuick);
        const auto error = awaitError(
            client.open(u"127.0.0.1"_s, server.port(), Security::starttls, false, u"x.test"_s));
        std::optional<ProtocolError> protocol;
        QVERIFY2(as<ProtocolError>(error, protocol), qPrintable(errorMessage(error)));
    }

    void refusedStartTls() {
        FakeSmtp server;
        server.replies["EHLO"] = {"250-fake\r\n250 STARTTLS\r\n"};
        server.replies["STARTTLS"] = {"454 4.7.0 TLS not available\r\n"};
        SmtpClient client(kQuick);
        const auto error = awaitError(
            client.open(u"127.0.0.1"_s, server.port(), Security::starttls, false, u"x.test"_s));
        std::optional<SmtpError> refusal;
        QVERIFY(as<SmtpError>(error, refusal));
        QCOMPARE(refusal->command(), u"STARTTLS"_s);
    }

    void unsafeEnvelopeNeverReachesTheWire() {
        FakeSmtp server;
        SmtpClient client(kQuick);
        await(client.open(u"127.0.0.1"_s, server.port(), Security::none, false, u"x.test"_s));
        const auto error = awaitError(client.sendMail(
            u"me@example.test"_s, {u"b@x\r\nRCPT TO:<c@x>"_s}, smtp::encodeData("x")));
        QVERIFY(error);
        await(client.quit());
        QVERIFY(!server.verbs().contains("MAIL"));
        QVERIFY(!server.verbs().contains("RCPT"));
    }

    void encodeData_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("empty") << QByteArray() << QByteArray(".\r\n");
        QTest::newRow("CRLF kept") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\n.\r\n");
        QTest::newRow("final line end added") << QByteArray("a") << QByteArray("a\r\n.\r\n");
        QTest::newRow("bare LF and CR")
            << QByteArray("a\nb\rc") << QByteArray("a\r\nb\r\nc\r\n.\r\n");
        QTest::newRow("leading dots doubled")
            << QByteArray(".\n..x\n a.b\n.") << QByteArray("..\r\n...x\r\n a.b\r\n..\r\n.\r\n");
        QTest::newRow("blank lines") << QByteArray("\n\n") << QByteArray("\r\n\r\n.\r\n");
    }

    void encodeData() {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, wire);
        QCOMPARE(smtp::encodeData(message).bytes, wire);
    }

    void envelopeAddresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << u"a.b+c@example.test"_s << true;
        QTest::newRow("no at sign") << u"localuser"_s << true;
        QTest::newRow("unicode") << u"иван@пример.рф"_s << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("CR") << u"a@b\rc"_s << false;
        QTest::newRow("LF") << u"a@b\nc"_s << false;
        QTest::newRow("less-than") << u"a<b@c"_s << false;
        QTest::newRow("greater-than") << u"a@b>"_s << false;
        QTest::newRow("space") << u"a b@c"_s << false;
        QTest::newRow("tab") << u"a\tb@c"_s << false;
        QTest::newRow("no-break space") << u"a\u00a0b@c"_s << false;
        QTest::newRow("NUL") << QString::fromUtf16(u"a@b\0c", 5) << false;
    }

    void envelopeAddresses() {
        QFETCH(QString, address);
        QFETCH(bool, safe);
        QCOMPARE(isSafeEnvelopeAddress(address), safe);
    }

    void ehloNames_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("name");
        QTest::newRow("domain") << u"me@Mail.Example.test"_s << u"mail.example.test"_s;
        QTest::newRow("last at sign") << u"a@b@example.test"_s << u"example.test"_s;
        QTest::newRow("no at sign") << u"me"_s << u"localhost"_s;
        QTest::newRow("nothing after at sign") << u"me@"_s << u"localhost"_s;
        QTest::newRow("IDN") << u"me@пример.рф"_s << u"xn--e1afmkfd.xn--p1ai"_s;
        QTest::newRow("address literal") << u"me@[192.0.2.1]"_s << u"[192.0.2.1]"_s;
        QTest::newRow("line break") << u"me@x.test\r\nMAIL FROM:<a@b>"_s << u"localhost"_s;
        QTest::newRow("space") << u"me@x test"_s << u"localhost"_s;
    }

    void ehloNames() {
        QFETCH(QString, email);
        QFETCH(QString, name);
        QCOMPARE(ehloNameFor(email), name);
    }
};

QTEST_GUILESS_MAIN(TestSmtpClient)
#include "tst_smtp_client.moc"

#include <QTcpServer>
#include <QtTest>

#include "core/errors.h"
#include "core/net/mail_socket.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::net;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Reads the server greeting on a fresh connection and returns its first line.
QCoro::Task<QByteArray> greeting(MailSocket& s, const QString& host, int port, bool tls,
                                 bool allowBad) {
    co_await s.connectTo(host, quint16(port), tls, allowBad, 10s);
    co_return co_await s.readLine(10s);
}

}  // namespace

// The transport under both mail clients, against the loopback Dovecot.
class TestMailSocket : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void certificateChecking_data() {
        QTest::addColumn<bool>("trustCa");
        QTest::addColumn<bool>("allowBad");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("self-signed refused") << false << false << false;
        QTest::newRow("self-signed accepted when allowed") << false << true << true;
        QTest::newRow("verified against a trusted CA") << true << false << true;
    }

    void certificateChecking() {
        QFETCH(bool, trustCa);
        QFETCH(bool, allowBad);
        QFETCH(bool, succeeds);
        if (trustCa) {
            TestEnv::trustTestCa();
        }
        MailSocket s(u"IMAP"_s);
        auto error =
            awaitError(greeting(s, TestEnv::host(), TestEnv::port("IMAPS_PORT"), true, allowBad));
        if (succeeds) {
            QVERIFY2(!error, qPrintable(errorMessage(error)));
            QVERIFY(s.isEncrypted());
        } else {
            QVERIFY(error);
            try {
                std::rethrow_exception(error);
            } catch (const TlsHandshakeError&) {
            } catch (...) {
                QFAIL(qPrintable(u"wrong error type: "_s + errorMessage(error)));
            }
        }
    }

    void startTlsUpgradesThePlainConnection() {
        TestEnv::trustTestCa();
        MailSocket s(u"IMAP"_s);
        const QByteArray hello =
            await(greeting(s, TestEnv::host(), TestEnv::port("IMAP_PORT"), false, false));
        QVERIFY(hello.startsWith("* OK"));
        s.write("a1 STARTTLS\r\n");
        QVERIFY(await(s.readLine(10s)).startsWith("a1 OK"));
        await(s.startTls(10s));
        QVERIFY(s.isEncrypted());
        s.write("a2 NOOP\r\n");
        QVERIFY(await(s.readLine(10s)).startsWith("a2 OK"));
    }

    void refusedConnectionIsASocketError() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        MailSocket s(u"SMTP"_s);
        auto error = awaitError(s.connectTo(u"127.0.0.1"_s, port, false, false, 10s));
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const SocketError& e) {
            QVERIFY(e.message().contains(u"socket"_s));
        }
    }

    void silentPeerTimesOut() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        MailSocket s(u"IMAP"_s);
        await(s.connectTo(u"127.0.0.1"_s, silent.serverPort(), false, false, 10s));
        auto error = awaitError(s.readLine(200ms));
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const TimeoutError&) {
        }
        QVERIFY(!s.isOpen());
    }

    void closedPeerEndsTheRead() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        MailSocket s(u"IMAP"_s);
        await(s.connectTo(u"127.0.0.1"_s, server.serverPort(), false, false, 10s));
        QTRY_VERIFY(server.hasPendingConnections());
        QTcpSocket* peer = server.nextPendingConnection();
        peer->write("* partial line without end");
        peer->flush();
        peer->disconnectFromHost();
        auto error = awaitError(s.readLine(10s));
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const SocketError&) {
        }
    }
};

QTEST_GUILESS_MAIN(TestMailSocket)
#include "tst_mail_socket.moc"

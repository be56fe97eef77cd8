#include <QtTest>
#include <functional>
#include <stdexcept>

#include "core/errors.h"
#include "core/mail_engine/explain_error.h"
#include "core/smtp/smtp_client.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kPassword =
    u"Неверный логин или пароль. Для Gmail, Яндекса и Mail.ru нужен пароль приложения, а не "
    u"обычный пароль."_s;
const QString kNoConnection = u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s;
const QString kTimeout = u"Сервер не ответил вовремя. Попробуйте ещё раз."_s;
const QString kTls = u"Ошибка защищённого соединения (сертификат или порт/шифрование)."_s;

using Raise = std::function<void()>;

template <class E>
Raise raise(const QString& text) {
    return [text] {
        throw E(text);
    };
}

Raise raiseStd(const char* text) {
    return [text] {
        throw std::runtime_error(text);
    };
}

std::exception_ptr captured(const Raise& r) {
    try {
        r();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

Q_DECLARE_METATYPE(Raise)

class TestExplainError : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rules_data() {
        QTest::addColumn<Raise>("error");
        QTest::addColumn<QString>("expected");

        // 1: our own sentence, unchanged, even when it mentions a password or a socket
        QTest::newRow("1 MailError") << raise<MailError>(u"Ящик удалён"_s) << u"Ящик удалён"_s;
        QTest::newRow("1 MailError before the password rules")
            << raise<MailError>(u"password socket timeout"_s) << u"password socket timeout"_s;
        // 2-6: the password sentence
        QTest::newRow("2 authenticat")
            << raiseStd("SMTP x: AUTH PLAIN refused: 454 Temporary AUTHENTICATION failure")
            << kPassword;
        QTest::newRow("3 login + failed") << raise<ProtocolError>(u"LOGIN failed."_s) << kPassword;
        QTest::newRow("3 login + invalid")
            << raiseStd("NO [AUTHENTICATIONFAILED] Invalid login") << kPassword;
        QTest::newRow("3 login alone is not enough")
            << raise<ProtocolError>(u"login refused"_s) << u"Ошибка почты: login refused"_s;
        QTest::newRow("4 invalid credentials")
            << raiseStd("NO [UNAVAILABLE] Invalid credentials (Failure)") << kPassword;
        QTest::newRow("5 SMTP code 535") << Raise([] {
            throw smtp::SmtpError(u"1.2.3.4:465"_s, u"AUTH LOGIN"_s,
                                  smtp::Reply{535, {u"5.7.8 Bad username or pw"_s}});
        }) << kPassword;
        QTest::newRow("5 code 535 anywhere") << raiseStd("Error 535") << kPassword;
        QTest::newRow("6 password") << raiseStd("Bad PASSWORD given") << kPassword;
        // the order: a socket error about a password is a password problem
        QTest::newRow("6 before 7: socket error mentioning a password")
            << raise<SocketError>(u"IMAP host:993: socket error: password expired"_s) << kPassword;
        QTest::newRow("5 before 9: time-out error with 535")
            << raise<TimeoutError>(u"reply 535 came too late"_s) << kPassword;
        // 7-8: no connection
        QTest::newRow("7 SocketError type")
            << raise<SocketError>(u"Connection refused"_s) << kNoConnection;
        QTest::newRow("8 socket in the text") << raiseStd("Socket closed") << kNoConnection;
        QTest::newRow("8 host lookup") << raiseStd("Host lookup failed") << kNoConnection;
        QTest::newRow("8 before 10: socket timeout text")
            << raise<ProtocolError>(u"socket timeout"_s) << kNoConnection;
        // 9-10: time-out
        QTest::newRow("9 TimeoutError type")
            << raise<TimeoutError>(u"no answer within 30 s"_s) << kTimeout;
        QTest::newRow("10 timeout in the text") << raiseStd("Read TIMEOUT") << kTimeout;
        QTest::newRow("10 'timed out' is not 'timeout'")
            << raiseStd("The connection timed out") << u"Ошибка почты: The connection timed out"_s;
        // 11-12: TLS
        QTest::newRow("11 TlsHandshakeError type")
            << raise<TlsHandshakeError>(u"SMTP x: the server does not offer STARTTLS"_s) << kTls;
        QTest::newRow("12 handshake") << raiseStd("SSL Handshake aborted") << kTls;
        QTest::newRow("12 certificate")
            << raise<ProtocolError>(u"The certificate is self-signed"_s) << kTls;
        QTest::newRow("9 before 12: time-out during the handshake")
            << raise<TimeoutError>(u"no answer (during TLS handshake)"_s) << kTimeout;
        // 13: everything else, in its own letter case
        QTest::newRow("13 other") << raise<ProtocolError>(u"SMTP x: Malformed Reply: HELLO"_s)
                                  << u"Ошибка почты: SMTP x: Malformed Reply: HELLO"_s;
        QTest::newRow("13 standard exception") << raiseStd("Boom") << u"Ошибка почты: Boom"_s;
        QTest::newRow("13 Russian text of a foreign error")
            << raise<FileError>(u"Диск полон"_s) << u"Ошибка почты: Диск полон"_s;
    }

    void rules() {
        QFETCH(Raise, error);
        QFETCH(QString, expected);
        const std::exception_ptr e = captured(error);
        QCOMPARE(explainError(e), expected);
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            QCOMPARE(explainError(ex), expected);
        }
    }

    void anyValueGivesASentence() {
        QCOMPARE(explainError(std::exception_ptr()), u"Ошибка почты: неизвестная ошибка"_s);
        QCOMPARE(explainError(std::make_exception_ptr(42)), u"Ошибка почты: неизвестная ошибка"_s);
    }
};

QTEST_GUILESS_MAIN(TestExplainError)
#include "tst_explain_error.moc"

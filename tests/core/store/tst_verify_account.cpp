#include <QtTest>

#include "core/mail_engine/explain_error.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

// The check the account wizard runs before it stores anything: an IMAP login, then the
// SMTP settings, against the test servers.
class TestVerifyAccount : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void verify_data() {
        QTest::addColumn<QString>("imapPassword");
        QTest::addColumn<bool>("badSmtpPort");
        QTest::addColumn<QString>("expected");  // empty: success
        QTest::newRow("good account") << QString() << false << QString();
        QTest::newRow("wrong password")
            << u"wrong"_s << false
            << u"Неверный логин или пароль. Для Gmail, Яндекса и Mail.ru нужен пароль приложения, "
               u"а не обычный пароль."_s;
        QTest::newRow("nothing listens on the SMTP port")
            << QString() << true
            << u"Отправка (SMTP): Нет связи с сервером. Проверьте интернет и адрес сервера."_s;
    }

    void verify() {
        QFETCH(QString, imapPassword);
        QFETCH(bool, badSmtpPort);
        QFETCH(QString, expected);
        const MailUser user = TestEnv::newUser(u"verify"_s);
        AccountConfig account = liveAccountFor(user);
        if (badSmtpPort) {
            account.smtpPort = 1;
        }
        const QString password = imapPassword.isEmpty() ? user.password : imapPassword;
        const std::exception_ptr error = awaitError(MailStore::verifyAccount(account, password));
        if (expected.isEmpty()) {
            QVERIFY2(!error, qPrintable(errorMessage(error)));
        } else {
            QVERIFY(error);
            QCOMPARE(explainError(error), expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestVerifyAccount)
#include "tst_verify_account.moc"

#include <QtTest>

#include "support/testsupport.h"

using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

// The loopback servers the protocol tests rely on: a fresh user can receive mail.
class TestTestEnv : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void freshUserReceivesMail() {
        QV_REQUIRE_TESTENV();
        const MailUser user = TestEnv::newUser(u"env"_s);
        TestEnv::deliver(user, makeMessage(u"a@example.test"_s, user.email, u"Привет"_s, u"x"_s));
        TestEnv::deliver(user, makeMessage(u"a@example.test"_s, user.email, u"2"_s, u"y"_s),
                         u"Архив/2024"_s);
        const QByteArray inbox = TestEnv::doveadm(
            {u"search"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"ALL"_s});
        QCOMPARE(inbox.count('\n'), 1);
        const QByteArray list = TestEnv::doveadm({u"mailbox"_s, u"list"_s, u"-u"_s, user.login});
        QVERIFY2(list.contains("Архив/2024"), list.constData());
    }
};

QTEST_GUILESS_MAIN(TestTestEnv)
#include "tst_testenv.moc"

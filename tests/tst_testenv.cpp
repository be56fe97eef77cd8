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

    // Both IMAP servers take the same users and seeded mail, in INBOX and in folders.
    void seededMailOnEachServer_data() { addImapServerRows(); }
    void seededMailOnEachServer() {
        QV_REQUIRE_TESTENV();
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"env"_s);
        // Bare LF lines: the helper hands the strict server CRLF.
        TestEnv::deliver(server, user, "Subject: a\n\nline 1\n.line 2\n");
        TestEnv::deliver(server, user, makeMessage(u"a@example.test"_s, user.email, u"b"_s, u"y"_s),
                         u"Архив/2024"_s);
        QCOMPARE(TestEnv::uidsOn(server, user, u"INBOX"_s).size(), 1);
        QCOMPARE(TestEnv::uidsOn(server, user, u"Архив/2024"_s).size(), 1);
        const QList<QByteArray> body =
            TestEnv::imapAs(server, user, {"SELECT INBOX", "FETCH 1 BODY.PEEK[TEXT]"});
        QVERIFY2(body.last().contains("line 1\r\n.line 2"), body.last().constData());
        // The fixed users log in with the passwords the tests expect.
        for (const auto& [login, password] :
             {std::pair{u"alice"_s, u"alice-pass"_s}, std::pair{u"bob"_s, u"bob-pass"_s},
              std::pair{u"carol"_s, u"Pä ss\"w\\ord"_s}}) {
            TestEnv::imapAs(server, {login, password, login + u"@example.test"_s}, {"NOOP"});
        }
    }
};

QTEST_GUILESS_MAIN(TestTestEnv)
#include "tst_testenv.moc"

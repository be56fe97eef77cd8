// Push by IDLE against Dovecot and Cyrus: changes arrive as they happen, IDLE is issued anew, a
// quiet link is probed, a dead or dropped link is noticed and made again (through the
// fault proxy), a server without IDLE ends the idler; and the pauses between attempts.

#include <QtTest>

#include "core/mail_engine/imap_idler.h"
#include "support/fault_proxy.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Direction = FaultProxy::Direction;
using Kind = FaultProxy::Kind;
using State = ImapIdler::State;

Q_DECLARE_METATYPE(FaultProxy::Kind)

namespace {

// An account of `user` reached through `proxy` (plain IMAP, so faults land on protocol
// words).
AccountConfig throughProxy(const MailUser& user, const FaultProxy& proxy) {
    AccountConfig config = liveAccountFor(user);
    config.imapHost = u"127.0.0.1"_s;
    config.imapPort = proxy.port();
    config.imapSecurity = Security::none;
    return config;
}

// Short enough that a test sees several rounds while it waits for a condition.
IdleTimings quick() {
    IdleTimings t;
    t.reissue = 400ms;
    t.quiet = 150ms;
    t.retryFirst = 50ms;
    t.retryMax = 200ms;
    // Long enough for a login or a DONE on a busy machine (a time-out there would count as
    // another connection), short enough that a stalled link is given up on in the test.
    t.timeouts = imap::Timeouts{10000ms, 8000ms};
    return t;
}

void deliver(const ImapServer& server, const MailUser& user, const QString& subject) {
    TestEnv::deliver(server, user, makeMessage(u"ann@example.ru"_s, user.email, subject, u"x"_s));
}

}  // namespace

class TestPush : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void backoff_data() {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("max");
        QTest::addColumn<QList<int>>("pauses");  // after the last one, reset() and one more
        QTest::newRow("1 s doubling to 5 min")
            << 1000 << 300000 << QList<int>{1000,  2000,   4000,   8000,   16000,  32000,
                                            64000, 128000, 256000, 300000, 300000, 1000};
        QTest::newRow("a bound below the first pause") << 500 << 300 << QList<int>{300, 300, 300};
    }

    void backoff() {
        QFETCH(int, first);
        QFETCH(int, max);
        QFETCH(QList<int>, pauses);
        Backoff backoff{std::chrono::milliseconds(first), std::chrono::milliseconds(max)};
        QList<int> got;
        for (qsizetype i = 0; i + 1 < pauses.size(); ++i) {
            got.append(int(backoff.next().count()));
        }
        backoff.reset();
        got.append(int(backoff.next().count()));
        QCOMPARE(got, pauses);
    }

    // New mail, a flag set elsewhere and an expunge each reach the idler while IDLE runs
    // on the one connection, which IDLE re-issues and probes (DONE answered) as it goes.
    void changesArriveAsTheyHappen_data() { addImapServerRows(); }
    void changesArriveAsTheyHappen() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"idle"_s);
        deliver(server, user, u"first"_s);
        FaultProxy proxy(server.host, server.port);
        ImapIdler idler(throughProxy(user, proxy), user.password, u"INBOX"_s, quick());
        int changes = 0;
        idler.onChange = [&changes] {
            ++changes;
        };
        idler.start();
        QTRY_COMPARE(idler.state(), State::idling);
        const QByteArray& sent = proxy.passed(Direction::toServer);
        QTRY_VERIFY(sent.count("DONE\r\n") >= 3 && sent.count(" IDLE\r\n") >= 4);

        deliver(server, user, u"second"_s);
        QTRY_COMPARE(changes, 1);
        TestEnv::imapAs(server, user, {"SELECT INBOX", "UID STORE 1 +FLAGS.SILENT (\\Flagged)"});
        QTRY_COMPARE(changes, 2);
        TestEnv::imapAs(server, user,
                        {"SELECT INBOX", "UID STORE 2 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"});
        QTRY_COMPARE(changes, 3);
        QCOMPARE(idler.connections(), 1);
        QCOMPARE(proxy.connections(), 1);
        // Watching only: the folder was examined, never selected for writing.
        QVERIFY(sent.contains("EXAMINE \"INBOX\""));
        QVERIFY(!sent.contains("SELECT"));

        idler.stop();
        QCOMPARE(idler.state(), State::stopped);
        QTRY_COMPARE(proxy.open(), 0);
    }

    // A link that dies silently (stalled: the probe's DONE is never answered) or drops
    // is noticed, made again after the pause, and delivers changes again.
    void aLostLinkIsMadeAgain_data() {
        QTest::addColumn<FaultProxy::Kind>("kind");
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/stalled after IDLE began", qPrintable(server)) << Kind::stall;
            QTest::addRow("%s/cut after IDLE began", qPrintable(server)) << Kind::cut;
        }
    }

    void aLostLinkIsMadeAgain() {
        QFETCH(FaultProxy::Kind, kind);
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"idlelost"_s);
        FaultProxy proxy(server.host, server.port);
        // Everything up to and including "+ idling\r\n" on the first connection, then
        // nothing.
        proxy.addFault({Direction::toClient, kind, "+ idling", 10, 1});
        ImapIdler idler(throughProxy(user, proxy), user.password, u"INBOX"_s, quick());
        QList<State> states;
        idler.onState = [&states](State s) {
            states.append(s);
        };
        int changes = 0;
        idler.onChange = [&changes] {
            ++changes;
        };
        idler.start();
        // Probe, its time-out, the pause and a new login: more than the default wait on a
        // busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(idler.connections() == 2 && idler.state() == State::idling, 40000);
        QCOMPARE(proxy.struck(), 1);
        QCOMPARE(states,
                 (QList<State>{State::idling, State::waiting, State::connecting, State::idling}));
        deliver(server, user, u"after"_s);
        QTRY_COMPARE(changes, 1);
        idler.stop();
    }

    void aServerWithoutIdleEndsTheIdler() {
        const MailUser user = TestEnv::newUser(u"noidle"_s);
        AccountConfig config = liveAccountFor(user);
        config.imapPort = TestEnv::port("IMAPS_NOMOVE_PORT");
        ImapIdler idler(config, user.password, u"INBOX"_s, quick());
        idler.start();
        QTRY_COMPARE(idler.state(), State::unsupported);
        QCOMPARE(idler.connections(), 1);
    }

    void aRefusedLoginIsTriedAgainLater() {
        const MailUser user = TestEnv::newUser(u"idlepw"_s);
        FaultProxy proxy(TestEnv::host(), quint16(TestEnv::port("IMAP_PORT")));
        ImapIdler idler(throughProxy(user, proxy), u"wrong"_s, u"INBOX"_s, quick());
        idler.start();
        // (Dovecot answers a wrong password after a delay of its own.)
        QTRY_VERIFY_WITH_TIMEOUT(proxy.connections() >= 3, 60000);
        QVERIFY(idler.state() != State::idling);
        idler.stop();
        QTRY_COMPARE(proxy.open(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPush)
#include "tst_push.moc"

// ImapSession against a scripted loopback server: what a real server will not do on
// demand (cut connections, NO answers, silence, garbage) and exact command sequences.

#include <QElapsedTimer>
#include <QtTest>

#include "core/errors.h"
#include "core/imap/imap_errors.h"
#include "core/mail_engine/imap_session.h"
#include "scripted_session.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// Drives an ImapSession over a loopback connection against a server that follows a script of
// expected client lines and canned answers, so a test checks both the outcome and the exact
// commands sent. A typical slot builds a script with hello() for greeting and login, starts
// operations, waits with await or awaitError, then checks the script, the connection count and the
// results or error. Tags count up from A1 on each connection and hello() uses up A1, so the first
// command after it is A2; adding a command to a script shifts the tags that follow. Slots ending
// in _data supply rows to the slot of the same name.
class TestImapSessionScripted : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // In IMAP the star stands for the highest UID present, and a range may run backwards. With 100
    // as the newest message, 101:* therefore also covers 100, and the server sends a message the
    // cache already holds. The session must recognise it by its UID instead of adding it a second
    // time.
    void fetchOfNewMessagesAnsweredWithTheNewestKnown() {
        ScriptedServer server(hello() +
                              QStringList{
                                  u"C: A2 SELECT \"INBOX\""_s,
                                  u"S: * 1 EXISTS"_s,
                                  u"S: * OK [UIDVALIDITY 7] UIDs valid"_s,
                                  u"S: A2 OK [READ-WRITE] done"_s,
                                  u"C: A3 UID FETCH 101:* (UID FLAGS ENVELOPE "
                                  "RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
                                  "(LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])"_s,
                              } +
                              fullFetch(1, 100, u"\\Seen"_s) +
                              QStringList{
                                  u"S: A3 OK done"_s,
                                  u"C: A4 UID FETCH 100:100 (UID FLAGS)"_s,
                                  u"S: * 1 FETCH (UID 100 FLAGS (\\Seen))"_s,
                                  u"S: A4 OK done"_s,
                              });
        ImapSession session(account(server.port()), u"pw"_s);
        auto cache = std::make_shared<FolderCache>();
        // Matches the UIDVALIDITY 7 in the script. UIDs can be compared with cached ones only
        // while this number stays the same, so another value here would make the cached UID 100
        // meaningless.
        cache->uidValidity = 7;
        auto known = std::make_shared<MailHeader>();
        known->uid = 100;
        known->accountId = u"acc"_s;
        known->folderPath = u"INBOX"_s;
        cache->items.append(known);
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        VERIFY_SCRIPT(server);
        QVERIFY(result.added.isEmpty());
        QCOMPARE(result.removed, 0);
        // The cached header starts without the seen flag and the server reports \Seen, which makes
        // one change. The message arrives twice, in the answers to A3 and A4, yet it is counted
        // once.
        QCOMPARE(result.changed, 1);
        QCOMPARE(cache->items.size(), 1);
        QCOMPARE(cache->items.first(), known);  // the same object, updated in place
        QVERIFY(known->seen);
    }

    // Each script loses its first connection after the NOOP went out and then offers a second one
    // with a fresh login. Tags begin again there, which is why the repeated NOOP is A2 and not A3.
    void retryAfterConnectionProblems_data() {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("errorText");  // part of the error that reaches the caller
        const QStringList first = hello() + QStringList{u"C: A2 NOOP"_s};
        QTest::newRow("cut once, the retry succeeds")
            << first + QStringList{u"CLOSE"_s} + hello() +
                   QStringList{u"C: A2 NOOP"_s, u"S: A2 OK done"_s}
            << true << QString();
        // The two BYE texts differ so that the row can tell which error the caller gets: it must
        // be the one from the repeat, not the one from the first try.
        QTest::newRow("cut twice, the second error reaches the caller")
            << first + QStringList{u"S: * BYE first cut"_s, u"CLOSE"_s} + hello() +
                   QStringList{u"C: A2 NOOP"_s, u"S: * BYE second cut"_s, u"CLOSE"_s}
            << false << u"second cut"_s;
        // The literal announces 100 octets, but only the three of abc arrive before the connection
        // ends. The incomplete response must count as a lost connection, so the NOOP is repeated
        // just as after a plain cut.
        QTest::newRow("truncated response, then a complete one")
            << first + QStringList{u"S= * 1 FETCH (UID 1 BODY[] {100}\\r\\nabc"_s, u"CLOSE"_s} +
                   hello() + QStringList{u"C: A2 NOOP"_s, u"S: A2 OK done"_s}
            << true << QString();
    }

    void retryAfterConnectionProblems() {
        QFETCH(QStringList, script);
        QFETCH(bool, succeeds);
        QFETCH(QString, errorText);
        ScriptedServer server(script);
        ImapSession session(account(server.port()), u"pw"_s);
        const auto error = awaitError(session.testLogin());
        VERIFY_SCRIPT(server);
        // Two connections in every row: one repeat after the first loss, and no third try when the
        // repeat is lost as well.
        QCOMPARE(server.connections(), 2);
        if (succeeds) {
            QVERIFY2(!error, qPrintable(errorMessage(error)));
        } else {
            QVERIFY(isA<SocketError>(error));
            QVERIFY2(errorMessage(error).contains(errorText), qPrintable(errorMessage(error)));
        }
    }

    // A tagged NO is an answer from a working server, not a lost connection. Repeating the command
    // would only bring the same refusal, so the error goes straight to the caller and the
    // connection stays in use.
    void noAnswerIsNotRetriedAndKeepsTheConnection() {
        ScriptedServer server(hello() + QStringList{
                                            u"C: A2 SELECT \"INBOX\""_s,
                                            u"S: * 3 EXISTS"_s,
                                            u"S: A2 OK [READ-WRITE] done"_s,
                                            u"C: A3 UID STORE 5 +FLAGS.SILENT (\\Flagged)"_s,
                                            u"S: A3 NO [CANNOT] Permission denied"_s,
                                            u"C: A4 UID STORE 5 +FLAGS.SILENT (\\Seen)"_s,
                                            u"S: A4 OK done"_s,
                                        });
        ImapSession session(account(server.port()), u"pw"_s);
        const auto error = awaitError(session.setFlags(u"INBOX"_s, {5}, {u"\\Flagged"_s}, true));
        // The error arrives as an exception pointer, and its fields can be read only after it has
        // been thrown again and caught by type.
        try {
            std::rethrow_exception(error);
        } catch (const imap::ImapError& e) {
            QCOMPARE(e.status(), QByteArray("NO"));
            // The answer is taken apart: the word in square brackets becomes the code, without its
            // brackets, and what follows it becomes the server text.
            QCOMPARE(e.code(), QByteArray("CANNOT"));
            QCOMPARE(e.serverText(), u"Permission denied"_s);
            // This predicate separates errors that lead to a repeat on a new connection from those
            // that do not; a NO must fall on the second side.
            QVERIFY(!ImapSession::_isConnectionProblem(e));
        } catch (...) {
            QFAIL(qPrintable(u"wrong error: "_s + errorMessage(error)));
        }
        // Same connection, folder still selected: no reconnect, no SELECT.
        await(session.setFlags(u"INBOX"_s, {5}, {u"\\Seen"_s}, true));
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), 1);
    }

    // close() sends LOGOUT and waits for the answer, but not for ever. The script reads the LOGOUT
    // and then stays silent with the connection open, so only the session's own limit can end the
    // wait.
    void unansweredLogoutEndsCloseAfterFiveSeconds() {
        ScriptedServer server(hello() + QStringList{u"C: A2 NOOP"_s, u"S: A2 OK done"_s,
                                                    u"C: A3 LOGOUT"_s, u"WAIT"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        await(session.testLogin());
        QElapsedTimer timer;
        timer.start();
        // The 30 second limit belongs to the test and lies far above the five seconds expected, so
        // a close that never ends shows up as a failure here.
        await(session.close(), 30000);
        // The bound is 100 ms below five seconds to allow for timer inaccuracy. A much shorter
        // time would mean that close() did not wait for the answer to LOGOUT.
        QVERIFY2(timer.elapsed() >= 4900, qPrintable(QString::number(timer.elapsed())));
        // The script ends in WAIT, so the check is for recorded failures instead of a script
        // played to its end.
        QVERIFY(server.failures().isEmpty());
    }

    // Connecting is put off until there is something to send. Closing a session that was never
    // used, and operations with an empty UID list, must finish successfully without opening a
    // connection.
    void closeOfAnUnconnectedSessionSendsNothing() {
        ScriptedServer server({});
        ImapSession session(account(server.port()), u"pw"_s);
        await(session.close(), 2000);
        await(session.setFlags(u"INBOX"_s, {}, {u"\\Seen"_s}, true), 2000);
        await(session.move(u"INBOX"_s, {}, u"Trash"_s), 2000);
        await(session.expungeMessages(u"INBOX"_s, {}), 2000);
        QCOMPARE(server.connections(), 0);
    }

    // close() ends the connection, not the life of the session. The next operation connects and
    // logs in again with the same password, and its tags start from A1 once more.
    void runAfterCloseConnectsAgain() {
        ScriptedServer server(hello() +
                              QStringList{u"C: A2 NOOP"_s, u"S: A2 OK done"_s, u"C: A3 LOGOUT"_s,
                                          u"S: * BYE bye"_s, u"S: A3 OK done"_s, u"CLOSE"_s} +
                              hello() + QStringList{u"C: A2 NOOP"_s, u"S: A2 OK done"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        await(session.testLogin());
        await(session.close());
        await(session.testLogin());
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), 2);
    }

    void silentServerTimesOut() {
        // There is no CLOSE before ACCEPT: the server does not cut the first connection, it just
        // never answers. The session has to give it up by itself and open the second one, which
        // then stays silent too.
        ScriptedServer server(hello() + QStringList{u"C: A2 NOOP"_s, u"ACCEPT"_s} + hello() +
                              QStringList{u"C: A2 NOOP"_s, u"WAIT"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        // Set before the first operation. The time-out has to run out twice, once per connection,
        // before the error reaches the caller, so short values keep the test quick.
        session.setTimeouts(imap::Timeouts{2000ms, 300ms});
        const auto error = awaitError(session.testLogin());
        QVERIFY2(isA<TimeoutError>(error), qPrintable(errorMessage(error)));
        QCOMPARE(server.connections(), 2);  // retried once: a time-out is a connection problem
    }

    // Rows differ in how much of the stream can still be followed after the bad response. If the
    // end of the command can be recognised, the connection remains usable; if an answer belongs to
    // no command that was sent, it does not.
    void malformedResponsesFailCleanly_data() {
        QTest::addColumn<QStringList>("answer");  // the server's answer to NOOP
        // kept: the command fails, the connection goes on; dropped: the connection is
        // closed and the next command connects again; retried: the command's end was
        // swallowed, so its time-out runs out and it is repeated on a new connection.
        QTest::addColumn<QString>("outcome");
        const QString done = u"S: A2 OK done"_s;
        QTest::newRow("bad number") << QStringList{u"S: * 1 FETCH (UID x)"_s, done} << u"kept"_s;
        QTest::newRow("binary junk")
            << QStringList{u"S: \x01\x02\x7f garbage"_s, done} << u"kept"_s;
        // The tag is right, so the command is known to be over even though its status cannot be
        // read. That is enough to fail this command alone and go on with the next one.
        QTest::newRow("unknown status") << QStringList{u"S: A2 MAYBE done"_s} << u"kept"_s;
        // No command with the tag B7 was sent, so the session can no longer match answers to
        // commands. It closes the connection, whatever status follows the tag, as the next row
        // shows.
        QTest::newRow("unknown tag") << QStringList{u"S: B7 OK done"_s} << u"dropped"_s;
        QTest::newRow("unknown tag, unreadable")
            << QStringList{u"S: B7 MAYBE done"_s} << u"dropped"_s;
        // Two brackets are opened and three closed. The surplus one spoils this response only,
        // since the line end still shows where the next response begins.
        QTest::newRow("unbalanced list")
            << QStringList{u"S: * 2 FETCH (FLAGS (\\Seen) UID 3))"_s, done} << u"kept"_s;
        // The literal claims five octets but only ab was meant. The reader takes a, b, the closing
        // bracket, CR and LF as its content, so the list is still open and the following A2 OK
        // line is read as part of it. The command then has no visible end and runs into its
        // time-out.
        QTest::newRow("literal longer than the response")
            << QStringList{u"S= * 1 FETCH (BODY[] {5}\\r\\nab)\\r\\n"_s, done} << u"retried"_s;
        QString deep = u"S: * 1 FETCH (BODYSTRUCTURE "_s;
        // The 200 opening brackets are never closed. The parser must give up at some depth with an
        // ordinary error for this command, and still find the A2 line that follows.
        for (int i = 0; i < 200; ++i) {
            deep += u'(';
        }
        QTest::newRow("structure nested too deeply") << QStringList{deep, done} << u"kept"_s;
    }

    void malformedResponsesFailCleanly() {
        QFETCH(QStringList, answer);
        QFETCH(QString, outcome);
        // For the kept outcome the second NOOP goes over the same connection as A3. For the others
        // it comes after a new login and is A2 again.
        const QStringList again{u"C: A3 NOOP"_s, u"S: A3 OK done"_s};
        const QStringList anew =
            QStringList{u"ACCEPT"_s} + hello() + QStringList{u"C: A2 NOOP"_s, u"S: A2 OK done"_s};
        // The last part of the script depends on the outcome: for a dropped connection it serves
        // the second testLogin below, for a retried command it serves the repeat inside the first
        // one.
        ScriptedServer server(hello() + QStringList{u"C: A2 NOOP"_s} + answer +
                              (outcome == u"kept"_s ? again : anew));
        ImapSession session(account(server.port()), u"pw"_s);
        session.setTimeouts(imap::Timeouts{5000ms, 1000ms});
        const auto error = awaitError(session.testLogin());
        // Here the repeat happened inside the first testLogin, which succeeded and used up the
        // script. A second call would find no lines left, so the row ends here.
        if (outcome == u"retried"_s) {
            QVERIFY2(!error, qPrintable(errorMessage(error)));
            VERIFY_SCRIPT(server);
            QCOMPARE(server.connections(), 2);
            return;
        }
        QVERIFY(error);
        if (outcome == u"kept"_s) {
            // A clear error for the command; the rest of the answer was read.
            QVERIFY2(
                isA<MailError>(error) && errorMessage(error).contains(u"не удалось разобрать"_s),
                qPrintable(errorMessage(error)));
        } else {
            QVERIFY2(isA<ProtocolError>(error), qPrintable(errorMessage(error)));
        }
        // Still one connection at this point: an unreadable answer is reported at once and is not
        // repeated by the session. Only the second testLogin shows whether the old connection is
        // used again.
        QCOMPARE(server.connections(), 1);
        await(session.testLogin());
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), outcome == u"kept"_s ? 1 : 2);
    }

    // A password goes out as a quoted string when it is plain ASCII, with a backslash before each
    // quote and backslash, and as a literal otherwise. The exchange column holds just the login,
    // which takes the place of hello() here.
    void loginArguments_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<QStringList>("exchange");
        QTest::newRow("quote and backslash are escaped")
            << u"a\"b\\c"_s << u"IMAP4rev1"_s
            << QStringList{u"C: A1 LOGIN \"u\" \"a\\\"b\\\\c\""_s};
        // The length counts UTF-8 octets, not characters: 11 characters, of which ä takes two
        // octets, give 12. Inside a literal the quote and the backslash are sent as they are,
        // without escaping.
        QTest::newRow("8-bit text goes as a literal, after the server's go-ahead")
            << u"Pä ss\"w\\ord"_s << u"IMAP4rev1"_s
            << QStringList{u"C: A1 LOGIN \"u\" {12}"_s, u"S: + go ahead"_s, u"C: Pä ss\"w\\ord"_s};
        // Six Cyrillic letters of two octets each give 12. The plus sign tells the server that the
        // client will not wait, so the script has no go-ahead line between the two client lines.
        QTest::newRow("LITERAL+ sends the literal at once")
            << u"пароль"_s << u"IMAP4rev1 LITERAL+"_s
            << QStringList{u"C: A1 LOGIN \"u\" {12+}"_s, u"C: пароль"_s};
    }

    void loginArguments() {
        QFETCH(QString, password);
        QFETCH(QString, capabilities);
        QFETCH(QStringList, exchange);
        // The capabilities have to come with the greeting, because the session must know about
        // LITERAL+ before it writes the LOGIN command. The list in the login answer comes too late
        // for that.
        ScriptedServer server(QStringList{u"S: * OK [CAPABILITY "_s + capabilities + u"] hi"_s} +
                              exchange +
                              QStringList{u"S: A1 OK [CAPABILITY IMAP4rev1] in"_s, u"C: A2 NOOP"_s,
                                          u"S: A2 OK done"_s});
        ImapSession session(account(server.port()), password);
        const auto error = awaitError(session.testLogin());
        // On failure this prints how far the script got along with the mismatches the server
        // noted, which tells more than the session's error alone.
        QVERIFY2(!error, qPrintable(errorMessage(error) + u" at "_s + server.position() +
                                    server.failures().join(u';')));
        VERIFY_SCRIPT(server);
    }

    // A line break inside a quoted string would end the LOGIN line, and the rest of the password
    // would reach the server as a command of its own. The argument must be refused before the
    // first octet is sent.
    void lineBreakInAPasswordIsNeverSent() {
        ScriptedServer server({kGreeting, u"WAIT"_s});
        ImapSession session(account(server.port()), u"pw\r\nA9 DELETE INBOX"_s);
        const auto error = awaitError(session.testLogin());
        QVERIFY(isA<imap::ArgumentError>(error));
        // Nothing at all may arrive, not even a LOGIN with the password cut short or altered.
        QVERIFY(server.received().isEmpty());
    }

    // In these rows the session must give up before it sends the password. The kind column names
    // the error class expected, since a caller can tell a TLS problem from a server's refusal only
    // by its type.
    void connectRefusals_data() {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<Security>("security");
        QTest::addColumn<QString>("kind");
        QTest::newRow("LOGINDISABLED on a plain connection")
            << QStringList{u"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED STARTTLS] hi"_s}
            << Security::none << u"mail"_s;
        // When STARTTLS is configured and the server does not offer it, the session must not carry
        // on in plain text; the case is reported as a TLS failure.
        QTest::newRow("STARTTLS asked but not offered")
            << QStringList{u"S: * OK [CAPABILITY IMAP4rev1] hi"_s} << Security::starttls
            << u"tls"_s;
        QTest::newRow("greeting BYE")
            << QStringList{u"S: * BYE go away"_s} << Security::none << u"imap"_s;
        // Both lines go out in one raw write, so the second is already there when the first is
        // read. Plain text after the OK and before the TLS handshake must not be taken for an
        // answer received under TLS, so the session stops with a protocol error.
        QTest::newRow("STARTTLS answer followed by injected data")
            << QStringList{u"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] hi"_s, u"C: A1 STARTTLS"_s,
                           u"S= A1 OK go\\r\\n* OK injected\\r\\n"_s}
            << Security::starttls << u"protocol"_s;
    }

    void connectRefusals() {
        QFETCH(QStringList, script);
        QFETCH(Security, security);
        QFETCH(QString, kind);
        // WAIT keeps the server side open, so the refusal has to come from the session and not
        // from a connection that the script ended.
        ScriptedServer server(script + QStringList{u"WAIT"_s});
        AccountConfig config = account(server.port());
        config.imapSecurity = security;
        ImapSession session(config, u"pw"_s);
        const auto error = awaitError(session.testLogin());
        QVERIFY(error);
        const bool right = kind == u"mail"_s   ? isA<MailError>(error)
                           : kind == u"tls"_s  ? isA<TlsHandshakeError>(error)
                           : kind == u"imap"_s ? isA<imap::ImapError>(error)
                                               : isA<ProtocolError>(error);
        QVERIFY2(right, qPrintable(errorMessage(error)));
        QVERIFY(!server.received().contains(QByteArray("A1 LOGIN \"u\" \"pw\"")));
    }

    // Roles come from the LIST attributes or from known folder names. The result is ordered by
    // role first, as inbox, drafts, sent, archive, junk, trash, and then the other folders by
    // name. Names arrive in IMAP's modified UTF-7 and come out as ordinary text.
    void folderRoles_data() {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("expected");  // path|role|selectable, in order
        // No role attributes here, so names alone decide. Sent Mail is listed first and still ends
        // up as other, while the inbox is recognised in lower case and its path is given as INBOX.
        QTest::newRow("plain names")
            << QStringList{u"(\\HasNoChildren) \"/\" \"Sent Mail\""_s,
                           u"(\\HasNoChildren) \"/\" &BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"_s,
                           u"(\\HasNoChildren) \"/\" &BBoEPgRABDcEOAQ9BDA-"_s,
                           u"(\\HasNoChildren) \"/\" &BCcENQRABD0EPgQyBDgEOgQ4-"_s,
                           u"(\\HasNoChildren) \"/\" &BCEEPwQwBDw-"_s,
                           u"(\\HasNoChildren) \"/\" &BBAEQARFBDgEMg-"_s,
                           u"(\\HasNoChildren) \"/\" inbox"_s}
            << QStringList{u"INBOX|inbox|1"_s,    u"Черновики|drafts|1"_s, u"Отправленные|sent|1"_s,
                           u"Архив|archive|1"_s,  u"Спам|junk|1"_s,        u"Корзина|trash|1"_s,
                           u"Sent Mail|other|1"_s};
        // A role is given once. The folder with \All takes the archive role because it is listed
        // before the one with \Archive, which is then left as other; in the same way \Sent leaves
        // nothing for the folder that would get the role by its name.
        QTest::newRow("the first folder listed for a role keeps it")
            << QStringList{u"(\\HasNoChildren \\Sent) \"/\" Sent"_s,
                           u"(\\HasNoChildren) \"/\" &BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"_s,
                           u"(\\HasNoChildren \\All) \"/\" \"All Mail\""_s,
                           u"(\\HasNoChildren \\Archive) \"/\" Archive"_s}
            << QStringList{u"Sent|sent|1"_s, u"All Mail|archive|1"_s, u"Archive|other|1"_s,
                           u"Отправленные|other|1"_s};
        // Folders that cannot be opened are left out, and \NonExistent counts the same as
        // \Noselect. INBOX is the exception: it stays in the list, marked as not selectable.
        QTest::newRow("noselect parents")
            << QStringList{u"(\\Noselect \\HasChildren) \"/\" Parent"_s,
                           u"(\\HasNoChildren) \"/\" Parent/Child"_s,
                           u"(\\NonExistent \\HasChildren) \"/\" Ghost"_s,
                           u"(\\Noselect \\HasChildren) \"/\" INBOX"_s}
            << QStringList{u"INBOX|inbox|0"_s, u"Parent/Child|other|1"_s};
        // Work/ ends in the delimiter, so the part after it is empty and the whole path serves as
        // the name. The order ignores case: a comparison of bare character codes would put Work/
        // before apple. A NIL delimiter means that the server has no hierarchy.
        QTest::newRow("a last name that is empty shows the path, names sort by code")
            << QStringList{u"(\\HasNoChildren) \"/\" \"Work/\""_s,
                           u"(\\HasNoChildren) \"/\" beta"_s, u"(\\HasNoChildren) \"/\" Alpha"_s,
                           u"(\\HasNoChildren) \"/\" &BC8EMQQ7BD4EOgQ+-"_s,
                           u"(\\HasNoChildren) NIL apple"_s}
            << QStringList{u"Alpha|other|1"_s, u"apple|other|1"_s, u"beta|other|1"_s,
                           u"Work/|other|1"_s, u"Яблоко|other|1"_s};
        // An empty string in place of NIL must be treated like NIL. The folder Archive.2024 keeps
        // its full path and does not get the archive role, as its name only begins with that word.
        QTest::newRow("an empty hierarchy delimiter is none")
            << QStringList{u"(\\HasNoChildren) \"\" \"Archive.2024\""_s,
                           u"(\\HasNoChildren \\Sent) \"\" Sent"_s, u"() \"\" INBOX"_s}
            << QStringList{u"INBOX|inbox|1"_s, u"Sent|sent|1"_s, u"Archive.2024|other|1"_s};
    }

    void folderRoles() {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, expected);
        QStringList script = hello() + QStringList{u"C: A2 LIST \"\" \"*\""_s};
        for (const QString& l : listed) {
            script.append(u"S: * LIST "_s + l);
        }
        script.append(u"S: A2 OK done"_s);
        ScriptedServer server(script);
        ImapSession session(account(server.port()), u"pw"_s);
        const QList<FolderInfo> folders = await(session.listFolders());
        VERIFY_SCRIPT(server);
        // Path, role and selectable flag are joined into one string per folder, so a single
        // comparison checks contents and order and a failure shows the folder that differs.
        QStringList got;
        for (const FolderInfo& f : folders) {
            got.append(f.path + u'|' + valueName(f.role) + u'|' + (f.selectable ? u'1' : u'0'));
            if (f.path == u"Work/"_s) {
                QCOMPARE(f.name, u"Work/"_s);
            }
        }
        QCOMPARE(got, expected);
    }

    // MOVE does the whole job in one command. Without it a move becomes COPY, then marking as
    // \Deleted, then expunging, in that order, so that a failed COPY leaves the originals
    // unmarked. The UIDs are given as 9, 5, 4 and must go out sorted with runs joined, as 4:5,9.
    void moveAndExpungeFollowTheCapabilities_data() {
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<bool>("expunge");  // expungeMessages instead of move
        QTest::addColumn<QStringList>("commands");
        const QString copy = u"C: A3 UID COPY 4:5,9 \"Trash\""_s;
        // The tag is left open because the same STORE is the second command of a move, A4, but the
        // first of an expunge, A3.
        const QString store = u"C: A%1 UID STORE 4:5,9 +FLAGS.SILENT (\\Deleted)"_s;
        QTest::newRow("MOVE") << u"IMAP4rev1 MOVE UIDPLUS"_s << false
                              << QStringList{u"C: A3 UID MOVE 4:5,9 \"Trash\""_s};
        QTest::newRow("UIDPLUS without MOVE")
            << u"IMAP4rev1 UIDPLUS"_s << false
            << QStringList{copy, store.arg(4), u"C: A5 UID EXPUNGE 4:5,9"_s};
        // A plain EXPUNGE first looks for other messages marked \Deleted (none here).
        QTest::newRow("neither") << u"IMAP4rev1"_s << false
                                 << QStringList{copy, store.arg(4), u"C: A5 UID SEARCH DELETED"_s,
                                                u"C: A6 EXPUNGE"_s};
        // An expunge is the move without its COPY, so the same commands appear one tag earlier.
        QTest::newRow("expunge with UIDPLUS")
            << u"IMAP4rev1 UIDPLUS"_s << true
            << QStringList{store.arg(3), u"C: A4 UID EXPUNGE 4:5,9"_s};
        QTest::newRow("expunge without UIDPLUS")
            << u"IMAP4rev1"_s << true
            << QStringList{store.arg(3), u"C: A4 UID SEARCH DELETED"_s, u"C: A5 EXPUNGE"_s};
    }

    void moveAndExpungeFollowTheCapabilities() {
        QFETCH(QString, capabilities);
        QFETCH(bool, expunge);
        QFETCH(QStringList, commands);
        QStringList script =
            hello(capabilities) +
            QStringList{u"C: A2 SELECT \"INBOX\""_s, u"S: * 9 EXISTS"_s, u"S: A2 OK done"_s};
        // A1 was the login and A2 the SELECT. The loop answers every listed command with the next
        // tag, so the rows must list their commands in tag order; after the four commands of the
        // "neither" row, A3 to A6, the new SELECT is A7 and the STORE A8.
        int tag = 3;
        for (const QString& c : commands) {
            script.append(c);
            script.append(u"S: A%1 OK done"_s.arg(tag++));
        }
        // The folder's contents changed: its next use selects it again.
        script += QStringList{u"C: A%1 SELECT \"INBOX\""_s.arg(tag), u"S: * 6 EXISTS"_s,
                              u"S: A%1 OK done"_s.arg(tag),
                              u"C: A%1 UID STORE 1 -FLAGS.SILENT (\\Seen)"_s.arg(tag + 1),
                              u"S: A%1 OK done"_s.arg(tag + 1)};
        ScriptedServer server(script);
        ImapSession session(account(server.port()), u"pw"_s);
        if (expunge) {
            await(session.expungeMessages(u"INBOX"_s, {9, 5, 4}));
        } else {
            await(session.move(u"INBOX"_s, {9, 5, 4}, u"Trash"_s));
        }
        // This call exists to show the new SELECT: without it the session could go on with an
        // outdated view of the folder and the script would not notice.
        await(session.setFlags(u"INBOX"_s, {1}, {u"\\Seen"_s}, false));
        VERIFY_SCRIPT(server);
    }

    // The connection drops after APPEND or COPY went out, before the answer: the server
    // may have done it. The repeat looks for the message by its Message-ID first and
    // does only what is not done.
    void repeatAfterADropIsNotDoneTwice_data() {
        QTest::addColumn<bool>("append");  // else a move by COPY
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QStringList>("repeat");  // after the second login
        const QByteArray withId = "Message-ID: <r1@example.test>\r\nSubject: x\r\n\r\nhi";
        // The first argument fills in the tag and the second the size of the message, which must
        // be the exact number of octets in the literal.
        const QString appendLine = u"C: A%1 APPEND \"Sent\" (\\Seen) {%2}"_s;
        // The message as the server reads it, line by line after the go-ahead. The blank line
        // separates header and body, and the final hi has no line break of its own: the one that
        // ends the APPEND command completes it.
        const QStringList literal{u"S: + go"_s, u"C: Message-ID: <r1@example.test>"_s,
                                  u"C: Subject: x"_s, u"C: "_s, u"C: hi"_s};
        const QStringList searchSent{u"C: A2 SELECT \"Sent\""_s, u"S: * 1 EXISTS"_s,
                                     u"S: A2 OK done"_s,
                                     u"C: A3 UID SEARCH HEADER Message-ID \"<r1@example.test>\""_s};
        // The search finds a message, so the operation counts as done without a second APPEND. The
        // next command, A4, is already the NOOP of the testLogin that follows.
        QTest::newRow("APPEND that was stored")
            << true << withId
            << searchSent + QStringList{u"S: * SEARCH 1"_s, u"S: A3 OK done"_s, u"C: A4 NOOP"_s};
        // An empty SEARCH answer means that nothing was stored, so the APPEND is sent again as A4.
        QTest::newRow("APPEND that was lost")
            << true << withId
            << searchSent + QStringList{u"S: * SEARCH"_s, u"S: A3 OK done"_s} +
                   QStringList{appendLine.arg(4).arg(withId.size())} + literal +
                   QStringList{u"S: A4 OK done"_s, u"C: A5 NOOP"_s};
        // Without a Message-ID there is nothing to search for. The session sends the APPEND again
        // straight after the login, with no SELECT, and accepts that a second copy may appear.
        const QByteArray withoutId = "Subject: x\r\n\r\nhi";
        QTest::newRow("APPEND of a message without Message-ID is simply repeated")
            << true << withoutId
            << QStringList{appendLine.arg(2).arg(withoutId.size()),
                           u"S: + go"_s,
                           u"C: Subject: x"_s,
                           u"C: "_s,
                           u"C: hi"_s,
                           u"S: A2 OK done"_s,
                           u"C: A3 NOOP"_s};

        // To repeat a move, the session first asks for the envelopes of the source messages, whose
        // tenth field is the Message-ID, and then searches the target folder for it. The search is
        // left unanswered here because its result is what the two rows differ in.
        const QStringList lookUp{
            u"C: A2 SELECT \"INBOX\""_s,
            u"S: * 9 EXISTS"_s,
            u"S: A2 OK done"_s,
            u"C: A3 UID FETCH 4,6 (UID ENVELOPE)"_s,
            u"S: * 4 FETCH (UID 4 ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL "
            "\"<c4@example.test>\"))"_s,
            u"S: A3 OK done"_s,  // 6 is gone: the first try expunged it
            u"C: A4 SELECT \"Trash\""_s,
            u"S: * 1 EXISTS"_s,
            u"S: A4 OK done"_s,
            u"C: A5 UID SEARCH HEADER Message-ID \"<c4@example.test>\""_s};
        // The search has left Trash selected. Copying, marking and expunging act on the selected
        // folder, so the session must return to INBOX before it goes on.
        const QStringList backToInbox{u"C: A6 SELECT \"INBOX\""_s, u"S: * 9 EXISTS"_s,
                                      u"S: A6 OK done"_s};
        // The copy is found, so only marking and expunging remain. Both UIDs are marked although 6
        // is gone, since UID STORE passes over UIDs that do not exist. The search then reports
        // just 4, one of the messages being moved, so a plain EXPUNGE affects no others.
        QTest::newRow("COPY that was made")
            << false << QByteArray()
            << lookUp + QStringList{u"S: * SEARCH 1"_s, u"S: A5 OK done"_s} + backToInbox +
                   QStringList{u"C: A7 UID STORE 4,6 +FLAGS.SILENT (\\Deleted)"_s,
                               u"S: A7 OK done"_s,
                               u"C: A8 UID SEARCH DELETED"_s,
                               u"S: * SEARCH 4"_s,
                               u"S: A8 OK done"_s,
                               u"C: A9 EXPUNGE"_s,
                               u"S: A9 OK done"_s,
                               u"C: A10 NOOP"_s};
        // Nothing was found in Trash, so the COPY is sent again, but only for 4: message 6 did not
        // turn up in the lookup. The later STORE still names both.
        QTest::newRow("COPY that was lost")
            << false << QByteArray()
            << lookUp + QStringList{u"S: * SEARCH"_s, u"S: A5 OK done"_s} + backToInbox +
                   QStringList{u"C: A7 UID COPY 4 \"Trash\""_s,
                               u"S: A7 OK done"_s,
                               u"C: A8 UID STORE 4,6 +FLAGS.SILENT (\\Deleted)"_s,
                               u"S: A8 OK done"_s,
                               u"C: A9 UID SEARCH DELETED"_s,
                               u"S: A9 OK done"_s,
                               u"C: A10 EXPUNGE"_s,
                               u"S: A10 OK done"_s,
                               u"C: A11 NOOP"_s};
    }

    void repeatAfterADropIsNotDoneTwice() {
        QFETCH(bool, append);
        QFETCH(QByteArray, source);
        QFETCH(QStringList, repeat);
        // The first try is built for a server with neither MOVE nor UIDPLUS, so that a move has to
        // go through COPY, the step whose repetition would leave two copies.
        QStringList first = hello(u"IMAP4rev1"_s);
        if (append) {
            first += u"C: A2 APPEND \"Sent\" (\\Seen) {%1}"_s.arg(source.size());
            first += u"S: + go"_s;
            // Splitting at LF leaves a CR at the end of most lines, and it is cut off because the
            // script lists lines without their line ends. An empty line in the message becomes an
            // expected line with nothing after its prefix.
            for (const QByteArray& line : source.split('\n')) {
                first += u"C: "_s + QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line);
            }
        } else {
            first += QStringList{u"C: A2 SELECT \"INBOX\""_s, u"S: * 9 EXISTS"_s,
                                 u"S: A2 OK done"_s, u"C: A3 UID COPY 4,6 \"Trash\""_s};
        }
        // The rows end with a NOOP whose tag depends on how many commands came before it. From "C:
        // A10 NOOP" the second word, A10, is taken to build the matching answer.
        const QString noop = repeat.last().section(u' ', 1, 1);  // the tag of the last NOOP
        // CLOSE comes directly after the APPEND or COPY has been read and before any answer, the
        // point where the client cannot know whether the command took effect.
        ScriptedServer server(first + QStringList{u"CLOSE"_s} + hello(u"IMAP4rev1"_s) + repeat +
                              QStringList{u"S: "_s + noop + u" OK done"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        if (append) {
            await(session.append(u"Sent"_s, source, {u"\\Seen"_s}));
        } else {
            await(session.move(u"INBOX"_s, {6, 4}, u"Trash"_s));
        }
        // The NOOP must be the very next command after the repeat. If the session had sent
        // anything more for the operation, the tag or the line would not match the script.
        await(session.testLogin());
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), 2);
    }

    // A server that will not hand over some messages answers the header fetch with NO:
    // what arrived is kept, the folder is marked partially synchronised, and the next
    // pass fetches the missing message.
    void refusedHeaderFetchKeepsWhatArrived() {
        const QString items =
            u"(UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
            "(LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])"_s;
        // Used for both passes, so message count, UIDVALIDITY and UIDNEXT do not change between
        // them. The second pass therefore has to find the missing message by comparing UIDs, not
        // by a change in these numbers.
        const QStringList select{u"S: * 3 EXISTS"_s, u"S: * OK [UIDVALIDITY 7] UIDs valid"_s,
                                 u"S: * OK [UIDNEXT 4] next"_s};
        // The first pass gets 1 and 3 and then a NO, and still asks for snippets of those two in
        // one command. In the second pass the flags of 1:3 show that 2 is not in the cache, and
        // only this message is fetched in full.
        ScriptedServer server(
            hello() + QStringList{u"C: A2 SELECT \"INBOX\""_s} + select +
            QStringList{u"S: A2 OK [READ-WRITE] done"_s, u"C: A3 FETCH 1:3 "_s + items} +
            fullFetch(1, 1, {}) + fullFetch(3, 3, {}) +
            QStringList{u"S: A3 NO Some messages could not be FETCHed"_s,
                        u"C: A4 UID FETCH 1,3 (BODY.PEEK[1]<0.700>)"_s, u"S: A4 OK done"_s,
                        // the next pass
                        u"C: A5 SELECT \"INBOX\""_s} +
            select +
            QStringList{u"S: A5 OK [READ-WRITE] done"_s, u"C: A6 UID FETCH 1:3 (UID FLAGS)"_s,
                        u"S: * 1 FETCH (UID 1 FLAGS ())"_s, u"S: * 2 FETCH (UID 2 FLAGS ())"_s,
                        u"S: * 3 FETCH (UID 3 FLAGS ())"_s, u"S: A6 OK done"_s,
                        u"C: A7 UID FETCH 2 "_s + items} +
            fullFetch(2, 2, u"\\Seen"_s) +
            QStringList{u"S: A7 OK done"_s, u"C: A8 UID FETCH 2 (BODY.PEEK[1]<0.700>)"_s,
                        u"S: A8 OK done"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        auto cache = std::make_shared<FolderCache>();
        const SyncResult first = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(first.added.size(), 2);
        QCOMPARE(cache->items.size(), 2);
        // The mark is what tells a later pass that there are gaps. The folder also may not claim
        // that its older messages have been loaded to the end while one of them is missing.
        QVERIFY(cache->partial);
        QVERIFY(!cache->olderExhausted);

        const SyncResult second = await(session.syncFolder(u"INBOX"_s, cache, 300));
        VERIFY_SCRIPT(server);
        QCOMPARE(second.added.size(), 1);
        // Only the message refused before counts as new; 1 and 3 must not be reported again. Its
        // seen flag comes from the full fetch.
        QCOMPARE(second.added.first()->uid, 2);
        QVERIFY(second.added.first()->seen);
        QCOMPARE(cache->items.size(), 3);
        QVERIFY(!cache->partial);
    }

    // The snippet fetches of a first fill (one per text section) go out together: the
    // second is sent before the first is answered, and a NO for one keeps the other.
    void snippetFetchesArePipelined() {
        const QString items =
            u"(UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
            "(LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])"_s;
        // Starts from the usual answer for message 2 and swaps in another structure: a mixed
        // message with an alternative part and a PDF. The plain text is then the first part of the
        // first part, section 1.1, while message 1 has it in section 1, so one fetch cannot serve
        // both.
        QStringList mixed = fullFetch(2, 2, {});
        mixed[0].replace(
            u"BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
            "\"7bit\" 10 1 NIL NIL NIL NIL)"_s,
            u"BODYSTRUCTURE (((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
            "\"7bit\" 10 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 10 1) "
            "\"alternative\")(\"application\" \"pdf\" NIL NIL NIL \"base64\" 10) "
            "\"mixed\")"_s);
        // A replacement that does not find its text changes nothing and gives no error. This check
        // fails at once if the output of fullFetch no longer matches the text searched for above.
        QVERIFY(mixed[0].contains(u"\"mixed\""_s));
        // The script expects A5 before it answers A4; a session that waited for the first answer
        // would be stuck here. The literal of 7 octets is Hello plus its CR and LF, and the
        // closing bracket of the FETCH response follows on a line of its own.
        ScriptedServer server(
            hello() +
            QStringList{u"C: A2 SELECT \"INBOX\""_s, u"S: * 2 EXISTS"_s,
                        u"S: * OK [UIDVALIDITY 7] UIDs valid"_s, u"S: A2 OK [READ-WRITE] done"_s,
                        u"C: A3 FETCH 1:2 "_s + items} +
            fullFetch(1, 1, {}) + mixed +
            QStringList{u"S: A3 OK done"_s, u"C: A4 UID FETCH 1 (BODY.PEEK[1]<0.700>)"_s,
                        u"C: A5 UID FETCH 2 (BODY.PEEK[1.1]<0.700>)"_s,
                        u"S: A4 NO Some messages could not be FETCHed"_s,
                        u"S: * 2 FETCH (UID 2 BODY[1.1]<0> {7}"_s, u"S: Hello"_s, u"S: )"_s,
                        u"S: A5 OK done"_s, u"C: A6 NOOP"_s, u"S: A6 OK done"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        auto cache = std::make_shared<FolderCache>();
        QCOMPARE(await(session.syncFolder(u"INBOX"_s, cache, 300)).added.size(), 2);
        // Shows that the NO to A4 left the connection in step: the NOOP goes out as A6 and gets
        // its own answer.
        await(session.testLogin());
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), 1);
        QStringList snippets;
        for (const HeaderPtr& h : cache->items) {
            snippets.append(QString::number(h->uid) + u'=' + h->snippet);
        }
        // Sorted because the order of the cached headers is not the subject here. Message 1 keeps
        // an empty snippet after the NO, and the line end after Hello is not part of the other
        // one.
        snippets.sort();
        QCOMPARE(snippets, (QStringList{u"1="_s, u"2=Hello"_s}));
    }

    // An APPEND to another folder leaves the selected one as it was, so the next STORE follows
    // directly. An APPEND to the selected folder adds a message to it, so the session has to
    // select it again before its next use.
    void appendReselectsOnlyItsOwnFolder() {
        ScriptedServer server(hello(u"IMAP4rev1"_s) +
                              QStringList{
                                  u"C: A2 SELECT \"INBOX\""_s,
                                  u"S: * 1 EXISTS"_s,
                                  u"S: A2 OK done"_s,
                                  u"C: A3 UID STORE 1 +FLAGS.SILENT (\\Seen)"_s,
                                  u"S: A3 OK done"_s,
                                  // another folder, synchronising literal, no flags
                                  u"C: A4 APPEND \"Sent\" {5}"_s,
                                  u"S: + go"_s,
                                  u"C: hello"_s,
                                  u"S: A4 OK done"_s,
                                  u"C: A5 UID STORE 1 +FLAGS.SILENT (\\Seen)"_s,
                                  u"S: A5 OK done"_s,
                                  // the selected folder
                                  u"C: A6 APPEND \"INBOX\" (\\Seen \\Draft) {5}"_s,
                                  u"S: + go"_s,
                                  u"C: draft"_s,
                                  u"S: A6 OK done"_s,
                                  u"C: A7 SELECT \"INBOX\""_s,
                                  u"S: * 2 EXISTS"_s,
                                  u"S: A7 OK done"_s,
                                  u"C: A8 UID STORE 1 +FLAGS.SILENT (\\Seen)"_s,
                                  u"S: A8 OK done"_s,
                              });
        ImapSession session(account(server.port()), u"pw"_s);
        await(session.setFlags(u"INBOX"_s, {1}, {u"\\Seen"_s}, true));
        await(session.append(u"Sent"_s, "hello", {}));
        await(session.setFlags(u"INBOX"_s, {1}, {u"\\Seen"_s}, true));
        await(session.append(u"INBOX"_s, "draft", {u"\\Seen"_s, u"\\Draft"_s}));
        await(session.setFlags(u"INBOX"_s, {1}, {u"\\Seen"_s}, true));
        VERIFY_SCRIPT(server);
    }

    // Operations share one connection and run one after another in the order they were called. The
    // NO to the first SELECT ends only that operation: its STORE is never sent, and folder B is
    // selected next.
    void operationsRunInOrderAndAFailureDoesNotStopTheQueue() {
        ScriptedServer server(hello() + QStringList{
                                            u"C: A2 SELECT \"A\""_s,
                                            u"S: A2 NO no such folder"_s,
                                            u"C: A3 SELECT \"B\""_s,
                                            u"S: * 1 EXISTS"_s,
                                            u"S: A3 OK done"_s,
                                            u"C: A4 UID STORE 1 +FLAGS.SILENT (\\Seen)"_s,
                                            u"S: A4 OK done"_s,
                                            u"C: A5 NOOP"_s,
                                            u"S: A5 OK done"_s,
                                        });
        ImapSession session(account(server.port()), u"pw"_s);
        // Started together; each caller sees its own outcome.
        auto first = session.setFlags(u"A"_s, {1}, {u"\\Seen"_s}, true);
        auto second = session.setFlags(u"B"_s, {1}, {u"\\Seen"_s}, true);
        auto third = session.testLogin();
        // The results are awaited after the three calls were made, so the later operations were
        // already queued when the first one failed. Each task is moved in because awaiting uses it
        // up.
        QVERIFY(isA<imap::ImapError>(awaitError(std::move(first))));
        QVERIFY(!awaitError(std::move(second)));
        QVERIFY(!awaitError(std::move(third)));
        VERIFY_SCRIPT(server);
    }

    // A server may send FETCH responses nobody asked for, such as a flag change for UID 7. The
    // session must not take it for the message requested: an OK without data for UID 42 means that
    // the message is gone.
    void fetchFullOfAGoneMessage() {
        ScriptedServer server(hello() + QStringList{
                                            u"C: A2 SELECT \"INBOX\""_s,
                                            u"S: * 1 EXISTS"_s,
                                            u"S: A2 OK done"_s,
                                            u"C: A3 UID FETCH 42 (UID FLAGS BODY.PEEK[])"_s,
                                            u"S: * 1 FETCH (UID 7 FLAGS (\\Seen))"_s,
                                            u"S: A3 OK done"_s,
                                        });
        ImapSession session(account(server.port()), u"pw"_s);
        const auto error = awaitError(session.fetchFull(u"INBOX"_s, 42));
        QVERIFY(isA<MailError>(error));
        // The exact text is compared because it is meant for the user and has to explain why the
        // message does not open.
        QCOMPARE(errorMessage(error), u"Письмо не найдено на сервере (возможно, удалено)."_s);
        VERIFY_SCRIPT(server);
    }

    void destroyingTheSessionReleasesTheConnection() {
        // The script ends with the LOGOUT and gives no answer to it: the destructor sends the
        // command but cannot depend on a reply.
        ScriptedServer server(hello() +
                              QStringList{u"C: A2 NOOP"_s, u"S: A2 OK done"_s, u"C: A3 LOGOUT"_s});
        {
            ImapSession session(account(server.port()), u"pw"_s);
            await(session.testLogin());
        }
        // The server may read the LOGOUT only after the session is gone, so the check is repeated
        // while events are processed.
        QTRY_VERIFY(server.finished());
        QVERIFY(server.failures().isEmpty());
    }

    // An operation can outlive the session that started it. Its task must then end with an error,
    // and must neither hang nor start the repeat that a lost connection normally brings.
    void destroyingTheSessionDuringAnOperation() {
        ScriptedServer server(hello() + QStringList{u"C: A2 NOOP"_s, u"WAIT"_s});
        auto session = std::make_unique<ImapSession>(account(server.port()), u"pw"_s);
        session->setTimeouts(imap::Timeouts{2000ms, 500ms});
        auto running = session->testLogin();
        // The two lines are LOGIN and NOOP. Waiting for both makes sure that the operation is in
        // the middle of a command, not still connecting, when the session is destroyed.
        QTRY_COMPARE(server.received().size(), 2);
        session.reset();  // the running operation fails without reconnecting
        const auto error = awaitError(std::move(running));
        QVERIFY(error);
        QCOMPARE(server.connections(), 1);
    }
};

// Runs the slots under a QCoreApplication, which provides the event loop that sockets and timers
// need without requiring a display.
QTEST_GUILESS_MAIN(TestImapSessionScripted)
#include "tst_imap_session_scripted.moc"

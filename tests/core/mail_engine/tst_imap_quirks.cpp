// Replies that widely used servers send although the grammar does not allow them, each
// in a small transcript: what is not understood is passed over, the rest of the reply
// is kept and the connection stays in step.

#include <QtTest>

#include "core/mail_engine/imap_session.h"
#include "scripted_session.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Plays an ImapSession against scripted transcripts, where C: lines are what the client has to
// send and S: lines what it gets back. The tests join a transcript from hello(), fixed commands
// and the varying answers, so the tags have to be counted by hand: the first command after hello()
// is A2. After the odd replies comes a testLogin(), which on the open connection sends the NOOP
// that ends the transcript. VERIFY_SCRIPT and a connection count of 1 then show that the session
// neither lost step nor reconnected.
const QString kEnvelope =
    u"ENVELOPE (\"Mon, 7 Feb 2022 21:52:25 +0300\" \"Hi\" ((\"Ann\" NIL \"ann\" \"example.ru\")) "
    "NIL NIL NIL NIL NIL NIL \"<m7@x>\")"_s;
const QString kStructure =
    u"BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL "
    "NIL NIL)"_s;
const QString kFields = u"BODY[HEADER.FIELDS (LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)]"_s;

// The snippet's answer: the first bytes of part 1 of UID 7 ("Hello").
QStringList snippet(int tag) {
    // The literal {7} is "Hello" with the line end that follows it, 5 + 2 octets, so the closing
    // parenthesis starts the next line. The line end is not part of the expected snippet.
    return {u"S: * 1 FETCH (UID 7 BODY[1]<0> {7}"_s, u"S: Hello"_s, u"S: )"_s,
            u"S: A%1 OK done"_s.arg(tag)};
}

// uid|subject|flags|attachments|snippet of a header.
QString describe(const MailHeader& h) {
    QString flags;
    flags += h.seen ? u"s"_s : QString();
    flags += h.flagged ? u"f"_s : QString();
    flags += h.answered ? u"a"_s : QString();
    return QString::number(h.uid) + u'|' + h.subject + u'|' + flags + u'|' +
           (h.hasAttachments ? u"att"_s : QString()) + u'|' + h.snippet;
}

}  // namespace

class TestImapQuirks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A first fill of a folder with one message, its answers written as servers write
    // them.
    void toleratedReplies_data() {
        // A row has to bring the tagged end of the commands itself: select ends with A2, fetch
        // with A3 and snippets with A4. If one were missing, the session would wait for it.
        QTest::addColumn<QStringList>("select");    // after EXISTS and UIDVALIDITY
        QTest::addColumn<QStringList>("fetch");     // the header fetch's answer
        QTest::addColumn<QStringList>("snippets");  // the snippet fetch's answer
        QTest::addColumn<QString>("header");
        const QString selected = u"S: A2 OK [READ-WRITE] done"_s;
        const QString fetched = u"S: A3 OK done"_s;

        // The outer list holds two groups, so )) closes the second group and the list. The literal
        // {2} is filled by the empty S: line, whose line end is the blank line that ends a header
        // block with none of the three fields in it.
        QTest::newRow("FETCH items in an extra pair of parentheses")
            << QStringList{selected}
            << QStringList{u"S: * 1 FETCH ((UID 7 FLAGS (\\Seen) RFC822.SIZE 10) ("_s + kEnvelope +
                               u' ' + kStructure + u' ' + kFields + u" {2}"_s,
                           u"S: "_s, u"S: ))"_s, fetched}
            << snippet(4) << u"7|Hi|s||Hello"_s;

        // (pipelined: the snippet that arrived is kept, the connection goes on)
        QTest::newRow("an unreadable response amid the snippets")
            << QStringList{selected}
            << QStringList{u"S: * 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 10 "_s + kEnvelope +
                               u' ' + kStructure + u' ' + kFields + u')',
                           fetched}
            << QStringList{u"S: * 1 FETCH (UID x)"_s} + snippet(4) << u"7|Hi|s||Hello"_s;

        QTest::newRow("a section without a value at the end of a FETCH")
            << QStringList{selected}
            << QStringList{u"S: * 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 10 "_s + kEnvelope +
                               u' ' + kStructure + u' ' + kFields + u')',
                           fetched}
            << QStringList{u"S: * 1 FETCH (UID 7 BODY[1]<0>)"_s, u"S: A4 OK done"_s}
            << u"7|Hi|s||"_s;

        // NIL stands here even where the grammar wants a number, as for RFC822.SIZE. The text is
        // part 1 and gives the snippet; the message/rfc822 part beside it, with the disposition
        // attachment but no parameters, still has to set att. FLAGS () leaves the flag field
        // empty.
        QTest::newRow("NIL for strings of the envelope and the body structure")
            << QStringList{selected}
            << QStringList{u"S: * 1 FETCH (UID 7 FLAGS () RFC822.SIZE NIL ENVELOPE (NIL \"Hi\" "
                           "((NIL NIL \"ann\" \"example.ru\")) NIL NIL NIL NIL NIL NIL NIL) "
                           "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL NIL 10 NIL)"
                           "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 100 NIL NIL NIL NIL "
                           "(\"attachment\" NIL)) \"mixed\") "_s +
                               kFields + u" {2}"_s,
                           u"S: "_s, u"S: )"_s, fetched}
            << QStringList{u"S: * 1 FETCH (UID 7 BODY[1]<0> {7}"_s, u"S: Hello"_s, u"S: )"_s,
                           u"S: A4 OK done"_s}
            << u"7|Hi||att|Hello"_s;

        // The bracket inside the quoted "2]" must not end the response code. X-PREVIEW's value is
        // a literal of 3 octets, x and its line end, after which the same FETCH goes on with a
        // space; a reader that took the literal for the end of the response would lose the body
        // structure.
        QTest::newRow("unknown response codes and FETCH items are passed over")
            << QStringList{u"S: * OK [X-FUTURE (1 \"2]\" 3)] what comes next"_s,
                           u"S: * X-NEWS 5 (a b)"_s, selected}
            << QStringList{u"S: * 1 FETCH (X-GUID \"a1\" UID 7 X-THREAD (1 (2 3)) FLAGS (\\Seen) "
                           "RFC822.SIZE 10 "_s +
                               kEnvelope + u" X-PREVIEW {3}"_s,
                           u"S: x"_s,
                           u"S:  "_s + kStructure + u' ' + kFields + u" {2}"_s, u"S: "_s,
                           u"S:  X-EMPTY)"_s, u"S: A3 OK [X-DONE]"_s}
            << snippet(4) << u"7|Hi|s||Hello"_s;

        QTest::newRow("tagged answers with a response code and no text")
            << QStringList{u"S: A2 OK [READ-WRITE]"_s}
            << fullFetch(1, 7, u"\\Seen"_s) + QStringList{u"S: A3 OK [X-CODE]"_s}
            << snippet(4).mid(0, 3) + QStringList{u"S: A4 OK [X]"_s} << u"7|Hi|s||Hello"_s;

        // The flags-only FETCH before the real one says flagged, but the expected flags are just
        // s: the later, full answer decides. UID 9 was not asked for, so its text must not add a
        // header, and the changing EXISTS counts must not start another fetch within this pass.
        QTest::newRow("untagged responses in the middle of the commands")
            << QStringList{u"S: * FLAGS (\\Seen \\Answered)"_s, u"S: * 0 RECENT"_s, selected}
            << QStringList{u"S: * 2 EXISTS"_s, u"S: * 1 FETCH (FLAGS (\\Seen \\Flagged))"_s} +
                   fullFetch(1, 7, u"\\Seen"_s) +
                   QStringList{u"S: * 2 EXPUNGE"_s, u"S: * FLAGS (\\Seen)"_s, u"S: * 1 RECENT"_s,
                               fetched}
            << QStringList{u"S: * 3 EXISTS"_s,
                           u"S: * 1 FETCH (UID 7 FLAGS (\\Seen))"_s,
                           u"S: * 1 FETCH (UID 7 BODY[1]<0> {7}"_s,
                           u"S: Hello"_s,
                           u"S: )"_s,
                           u"S: * 2 FETCH (UID 9 BODY[1]<0> {7}"_s,
                           u"S: Other"_s,
                           u"S: )"_s,
                           u"S: * 4 EXISTS"_s,
                           u"S: A4 OK done"_s}
            << u"7|Hi|s||Hello"_s;
    }

    void toleratedReplies() {
        QFETCH(QStringList, select);
        QFETCH(QStringList, fetch);
        QFETCH(QStringList, snippets);
        QFETCH(QString, header);
        // The range 1:1 follows from the single message EXISTS announces, and the UID 7 in the
        // next command from the header just read, so a header lost to a quirk would also show up
        // as a missing A4 command. <0.700> asks for the first 700 octets of the part.
        ScriptedServer server(hello() +
                              QStringList{u"C: A2 SELECT \"INBOX\""_s, u"S: * 1 EXISTS"_s,
                                          u"S: * OK [UIDVALIDITY 7] UIDs valid"_s} +
                              select + QStringList{u"C: A3 FETCH 1:1 "_s + kHeaderItems} + fetch +
                              QStringList{u"C: A4 UID FETCH 7 (BODY.PEEK[1]<0.700>)"_s} + snippets +
                              // the connection is still in step
                              QStringList{u"C: A5 NOOP"_s, u"S: A5 OK done"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        auto cache = std::make_shared<FolderCache>();
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        await(session.testLogin());
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), 1);
        QCOMPARE(result.added.size(), 1);
        QCOMPARE(cache->items.size(), 1);
        QCOMPARE(describe(*cache->items.first()), header);
        // This 7 comes from the UIDVALIDITY code after SELECT, not from the message's UID.
        QCOMPARE(cache->uidValidity, std::optional<qint64>(7));
    }

    // Untagged responses between a literal-carrying FETCH and its end, and before the
    // go-ahead of an APPEND's literal.
    void untaggedResponsesAroundLiterals() {
        const QByteArray source =
            "From: ann@example.ru\r\nSubject: Body\r\n\r\nLine one\r\nLine two\r\n";
        QStringList body{u"S: * 1 FETCH (UID 42 FLAGS (\\Seen) BODY[] {%1}"_s.arg(source.size())};
        // The literal's size counts the CRLFs, and the script puts a line end after each S: line.
        // The final CRLF is therefore cut before split(), which would otherwise yield an empty
        // last line, and the \r left on the other lines is removed.
        for (const QByteArray& line : source.chopped(2).split('\n')) {
            body.append(u"S: "_s + QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line));
        }
        body.append(u"S:  X-AFTER (1))"_s);
        // UID 43 comes without a body, and a second FETCH for UID 42 with flags alone; neither may
        // stand in for the source or wipe it out. {5} has no plus, so the client has to hold back
        // its five octets until the line with +, whatever comes before it.
        ScriptedServer server(
            hello(u"IMAP4rev1"_s) +
            QStringList{u"C: A2 SELECT \"INBOX\""_s, u"S: * 1 EXISTS"_s, u"S: A2 OK done"_s,
                        u"C: A3 UID FETCH 42 (UID FLAGS BODY.PEEK[])"_s, u"S: * 3 EXISTS"_s,
                        u"S: * 2 FETCH (UID 43 FLAGS (\\Seen))"_s} +
            body +
            QStringList{u"S: * 1 FETCH (UID 42 FLAGS (\\Seen \\Flagged))"_s, u"S: * 2 EXPUNGE"_s,
                        u"S: A3 OK done"_s, u"C: A4 APPEND \"Sent\" {5}"_s, u"S: * 4 EXISTS"_s,
                        u"S: * 1 FETCH (FLAGS ())"_s, u"S: + go ahead"_s, u"C: hello"_s,
                        u"S: * 5 EXISTS"_s, u"S: A4 OK [APPENDUID 7 9]"_s, u"C: A5 NOOP"_s,
                        u"S: A5 OK done"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        QCOMPARE(await(session.fetchSource(u"INBOX"_s, 42)), source);
        await(session.append(u"Sent"_s, "hello", {}));
        await(session.testLogin());
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), 1);
    }

    // A response that cannot be read, even passed over, fails its command with a clear
    // error; the rest of the answer is read and the connection goes on.
    void unreadableResponseFailsOnlyItsCommand_data() {
        QTest::addColumn<QStringList>("answer");
        // x is no number, so this response has no usable UID. The body for UID 42 and an OK
        // follow, yet the command still has to fail, since what the unreadable response held is
        // unknown.
        QTest::newRow("untagged, amid the answer") << QStringList{
            u"S: * 1 FETCH (UID x FLAGS (\\Seen))"_s, u"S: * 1 FETCH (UID 42 BODY[] {5}"_s,
            u"S: hello)"_s, u"S: A3 OK done"_s};
        // MAYBE is none of OK, NO and BAD: the body arrived, but whether the command succeeded
        // cannot be told.
        QTest::newRow("the command's own end") << QStringList{
            u"S: * 1 FETCH (UID 42 BODY[] {5}"_s, u"S: hello)"_s, u"S: A3 MAYBE done"_s};
    }

    // Stricter than the snippet row above, where an unreadable response costs nothing: a caller
    // that asked for one message must not get a source that may be incomplete.
    void unreadableResponseFailsOnlyItsCommand() {
        QFETCH(QStringList, answer);
        ScriptedServer server(hello(u"IMAP4rev1"_s) +
                              QStringList{u"C: A2 SELECT \"INBOX\""_s, u"S: * 1 EXISTS"_s,
                                          u"S: A2 OK done"_s,
                                          u"C: A3 UID FETCH 42 (UID FLAGS BODY.PEEK[])"_s} +
                              answer + QStringList{u"C: A4 NOOP"_s, u"S: A4 OK done"_s});
        ImapSession session(account(server.port()), u"pw"_s);
        try {
            await(session.fetchSource(u"INBOX"_s, 42));
            QFAIL("the unreadable answer was taken");
        } catch (const MailError& e) {
            QVERIFY2(e.message().contains(u"не удалось разобрать"_s), qPrintable(e.message()));
            QVERIFY2(e.message().contains(u"FETCH"_s), qPrintable(e.message()));
        }
        await(session.testLogin());
        VERIFY_SCRIPT(server);
        QCOMPARE(server.connections(), 1);
    }
};

QTEST_GUILESS_MAIN(TestImapQuirks)
#include "tst_imap_quirks.moc"

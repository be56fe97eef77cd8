// The IMAP response parser, modified UTF-7 and command arguments, on real server
// lines (files under data/: the bytes as captured and the typed result as JSON lines),
// malformed input and the diagnostic program's two sub-commands.

#include <QDir>
#include <QProcess>
#include <QtTest>

#include "core/imap/command.h"
#include "core/imap/imap_errors.h"
#include "core/imap/parser.h"
#include "core/imap/utf7.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::imap;
using namespace Qt::Literals::StringLiterals;

namespace {

// An absolute path fixed at build time, so the test can be started from any working directory.
const QString kData = QStringLiteral(QUORVEL_SOURCE_DIR "/tests/core/imap/data");

// An unreadable file ends the run: empty bytes returned instead could pass for an empty capture.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qFatal("cannot read %s", qPrintable(path));
    }
    return f.readAll();
}

// Parses `bytes` fed in pieces of `step` bytes; each response as a JSON line.
QByteArrayList parseAll(const QByteArray& bytes, qsizetype step) {
    // One parser takes all the pieces, so a response may start in one and end in another. After
    // each piece the inner loop drains every response that is complete, since one piece can finish
    // several; next() returns nothing when it needs more bytes. `step` must be positive or the
    // loop would not advance.
    Parser parser;
    QByteArrayList out;
    for (qsizetype at = 0; at < bytes.size(); at += step) {
        // The last piece may be shorter: 16 bytes in steps of 7 go in as 7, 7 and 2.
        parser.feed(QByteArrayView(bytes).sliced(at, std::min(step, bytes.size() - at)));
        while (auto r = parser.next()) {
            out.append(toJson(*r));
        }
    }
    // Only the caller knows that the input is over. Bytes left at this point belong to an
    // unfinished response, and the parser supplies the error with its position.
    if (parser.buffered() > 0) {
        throw parser.truncated();
    }
    return out;
}

// Drops the empty entries that final line breaks leave: "a\nb\n" gives two lines, not three. Empty
// lines in the middle stay and count as differences.
QByteArrayList lines(const QByteArray& text) {
    QByteArrayList out = text.split('\n');
    while (!out.isEmpty() && out.last().isEmpty()) {
        out.removeLast();
    }
    return out;
}

QString diag() {
    return QStringLiteral(QUORVEL_BIN_DIR "/quorvel-diag");
}

}  // namespace

class TestImapParser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void serverResponses_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArrayList>("expected");
        const QStringList files = QDir(kData).entryList({u"*.imap"_s}, QDir::Files, QDir::Name);
        // Guards against a wrong or emptied data directory, which would leave nothing to test
        // without saying so.
        QVERIFY(files.size() >= 8);
        for (const QString& file : files) {
            // Cuts ".imap" off, five characters, so that "misc.imap" is paired with "misc.jsonl".
            const QString base = kData + u'/' + file.chopped(5);
            QTest::newRow(qPrintable(file))
                << readFile(base + u".imap"_s) << lines(readFile(base + u".jsonl"_s));
        }
    }

    void serverResponses() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArrayList, expected);
        QCOMPARE(parseAll(input, input.size()), expected);
        // Framing does not depend on how the bytes arrive.
        QCOMPARE(parseAll(input, 1), expected);
        // Steps of 7 let the cuts fall at shifting places, such as between CR and LF or within a
        // literal's size.
        QCOMPARE(parseAll(input, 7), expected);
    }

    void typedAccess() {
        const QByteArray input = readFile(kData + u"/forwarded.imap"_s);
        Parser parser;
        parser.feed(input);
        const std::optional<Response> r = parser.next();
        QVERIFY(r);
        const auto* f = std::get_if<FetchResponse>(&*r);
        QVERIFY(f);
        const auto parts = f->parts();
        // The structure is flattened into a list with each parent before its children. An index in
        // it is not an IMAP section number: entry 3 has section 2 and entry 5 has 2.2.
        QCOMPARE(parts.size(), size_t(6));
        QVERIFY(parts[0].multipart);
        // MIME types and parameter names do not depend on case, so the queries here mix it.
        QVERIFY(parts[1].isType("text", "PLAIN"));
        QVERIFY(parts[2].isAttachment());
        QCOMPARE(f->dispositionParam(parts[2], "FILENAME"), QByteArrayView("fwd.eml"));
        // A missing parameter gives a null view.
        QVERIFY(f->param(parts[2], "charset").isNull());
        QCOMPARE(f->sectionNumber(3), QByteArray("2"));  // the forwarded message's multipart
        QCOMPARE(f->sectionNumber(5), QByteArray("2.2"));
        QCOMPARE(f->param(parts[1], "charset"), QByteArrayView("us-ascii"));
        // The views stay valid in a copy after the original is gone.
        std::optional<FetchResponse> copy;
        {
            const FetchResponse original = *f;
            copy = original;
        }
        QCOMPARE(copy->envelopes()[0].subject, QByteArrayView("Inner"));
    }

    // Lines count from 1, offsets from 0 within the line. In the first row "* 1 FETCH (UID " takes
    // offsets 0 to 14, so the x that should be a number is at 15. When something is missing at the
    // end of a line, the offset is the one just past the text.
    void malformedInput_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<qint64>("line");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("what");
        QTest::newRow("number expected")
            << QByteArray("* 1 FETCH (UID x)\r\n") << 1LL << 15LL << u"expected a number"_s;
        QTest::newRow("unterminated list on the second line")
            << QByteArray("* OK fine\r\n* 2 FETCH (FLAGS (\\Seen)\r\n") << 2LL << 24LL
            << u"unterminated list"_s;
        QTest::newRow("after a literal") << QByteArray("* 3 FETCH (BODY[] {3}\r\nabc UID y)\r\n")
                                         << 2LL << 8LL << u"expected a number"_s;
        QTest::newRow("unknown status")
            << QByteArray("A1 MAYBE\r\n") << 1LL << 3LL << u"expected OK, NO or BAD"_s;
        QTest::newRow("unterminated quoted string")
            << QByteArray("* LIST () \"/\" \"abc\r\n") << 1LL << 18LL
            << u"unterminated quoted string"_s;
        QTest::newRow("oversized literal") << QByteArray("* 1 FETCH (BODY[] {99999999999}\r\n")
                                           << 1LL << 32LL << u"larger than allowed"_s;
        QTest::newRow("empty line") << QByteArray("\r\n") << 1LL << 0LL << u"empty"_s;
        // One extra pair of parentheses is tolerated: those at offsets 10 and 11 are passed, and
        // the third, at 12, is where an item name was due.
        QTest::newRow("FETCH items wrapped twice") << QByteArray("* 1 FETCH (((UID 7)))\r\n") << 1LL
                                                   << 12LL << u"expected a FETCH item name"_s;
        // Lists of any depth are passed over in items that are not read, but a body
        // structure, read recursively, keeps its limit.
        QTest::newRow("body structure nested too deeply")
            << QByteArray("* 1 FETCH (BODYSTRUCTURE " + QByteArray(70, '(') +
                          "\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1" + QByteArray(70, ')') +
                          " UID 1)\r\n")
            << 1LL << 90LL << u"nested too deeply"_s;
        // The sign alone is accepted; the error points behind it, at the closing parenthesis,
        // where the first digit should be.
        QTest::newRow("MODSEQ sign without digits")
            << QByteArray("* 1 FETCH (MODSEQ (-))\r\n") << 1LL << 20LL << u"expected a number"_s;
        // Three of the ten announced bytes arrive. The parser just waits for more, so this error
        // comes from the leftover check in parseAll().
        QTest::newRow("stream ends inside a literal")
            << QByteArray("* 1 FETCH (BODY[] {10}\r\nabc") << 2LL << 3LL << u"ended inside"_s;
    }

    void malformedInput() {
        QFETCH(QByteArray, input);
        QFETCH(qint64, line);
        QFETCH(qint64, offset);
        QFETCH(QString, what);
        try {
            parseAll(input, input.size());
            QFAIL("no error");
        } catch (const ParseError& e) {
            // The expected text is only a fragment of the detail, so wording around it may change
            // freely.
            QVERIFY2(e.detail().contains(what), qPrintable(e.message()));
            QCOMPARE(e.line(), line);
            QCOMPARE(e.offset(), offset);
            QVERIFY(e.message().contains(u"line %1, offset %2"_s.arg(line).arg(offset)));
        }
    }

    // A complete response that breaks the grammar is reported with its tag and passed
    // over; bytes that cannot be framed leave the parser unusable.
    void readsOnAfterAnUnreadableResponse() {
        // For a response that was framed but not understood, next() throws after moving past it,
        // so calling it again goes on with the following one. The loop ends when nothing complete
        // is left. An untagged response has an empty tag, noted here as "*".
        Parser parser;
        parser.feed("* 1 FETCH (UID x)\r\nA7 MAYBE so\r\n* 2 EXISTS\r\n");
        QByteArrayList tags;
        QByteArrayList read;
        while (true) {
            try {
                std::optional<Response> r = parser.next();
                if (!r) {
                    break;
                }
                read.append(toJson(*r));
            } catch (const MalformedResponse& e) {
                tags.append(e.tag().isEmpty() ? QByteArray("*") : e.tag());
            }
        }
        QCOMPARE(tags, (QByteArrayList{"*", "A7"}));
        QCOMPARE(read.size(), 1);
        QCOMPARE(read.first(), QByteArray(R"({"type":"exists","number":2})"));

        // With a literal size that is refused, the parser cannot tell where the response ends, so
        // there is no place from which to read on.
        Parser broken;
        broken.feed("* 1 FETCH (BODY[] {99999999999}\r\n* 2 EXISTS\r\n");
        try {
            // MalformedResponse is a kind of ParseError, so its handler has to come first; behind
            // the general one it would never be reached.
            broken.next();
            QFAIL("no error");
        } catch (const MalformedResponse&) {
            QFAIL("an unframed response taken for a framed one");
        } catch (const ParseError&) {
        }
        // A complete "* 2 EXISTS" is still in the input, yet nothing more is returned: after a
        // framing error those bytes might as well be part of the literal.
        QVERIFY(!broken.next());
    }

    void mailboxNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("ascii") << u"INBOX"_s << QByteArray("INBOX");
        // An ampersand opens a shifted run, so a literal one is written "&-".
        QTest::newRow("ampersand") << u"A&B"_s << QByteArray("A&-B");
        // The slash is plain ASCII and stays outside the base64, which gives two runs. Six letters
        // are 12 bytes of UTF-16, hence 16 characters in each.
        QTest::newRow("cyrillic") << u"Работа/Отчёты"_s
                                  << QByteArray("&BCAEMAQxBD4EQgQw-/&BB4EQgRHBFEEQgRL-");
        QTest::newRow("cjk") << u"日本語"_s << QByteArray("&ZeVnLIqe-");
        // The symbol lies outside the 16-bit range and is encoded as the pair D83D DCE7: four
        // bytes, six base64 characters and no padding.
        QTest::newRow("surrogate pair") << u"📧 mail"_s << QByteArray("&2D3c5w- mail");
        QTest::newRow("mixed") << u"Übersicht & Co"_s << QByteArray("&ANw-bersicht &- Co");
    }

    void mailboxNames() {
        QFETCH(QString, name);
        QFETCH(QByteArray, wire);
        // Compared in both directions, so encoding has to give exactly this spelling and not
        // merely one that decodes to the name.
        QCOMPARE(encodeMailboxName(name), wire);
        QCOMPARE(decodeMailboxName(wire), name);
    }

    void invalidModifiedUtf7IsReadAsUtf8_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("name");
        QTest::newRow("raw UTF-8") << QByteArray("Привет") << u"Привет"_s;
        QTest::newRow("unterminated shift") << QByteArray("a&BCA") << u"a&BCA"_s;
        // The run would decode to 0061, a plain "a", which modified UTF-7 does not allow in
        // shifted form. The name is therefore kept as it was received.
        QTest::newRow("shifted printable ASCII") << QByteArray("&AGE-") << u"&AGE-"_s;
        QTest::newRow("bad base64") << QByteArray("&B!A-") << u"&B!A-"_s;
        // These three characters hold D83D alone, the first half of a surrogate pair without its
        // second.
        QTest::newRow("lone surrogate") << QByteArray("&2D0-") << u"&2D0-"_s;
    }

    void invalidModifiedUtf7IsReadAsUtf8() {
        QFETCH(QByteArray, wire);
        QFETCH(QString, name);
        QCOMPARE(decodeMailboxName(wire), name);
    }

    void commandArguments() {
        // Joins a command's pieces into one string for comparison. The line break that follows a
        // literal's size on the wire is left out.
        const auto text = [](const Command& c) {
            QByteArray out;
            for (const Command::Piece& p : c.pieces()) {
                out += p.text;
                if (p.hasLiteral) {
                    out += "{" + QByteArray::number(p.literal.size()) + "}" + p.literal;
                }
            }
            return out;
        };
        QCOMPARE(text(Command("LOGIN").string(u"u"_s).string(u"a\"b\\c"_s)),
                 QByteArray("LOGIN \"u\" \"a\\\"b\\\\c\""));
        // Non-ASCII text cannot go in a quoted string, so it becomes a literal. Its size counts
        // UTF-8 bytes, 12 for these six letters, and the command goes on after it.
        QCOMPARE(text(Command("LOGIN").string(u"u"_s).string(u"пароль"_s).raw("X")),
                 QByteArray("LOGIN \"u\" {12}пароль X"));
        // A folder name is turned into modified UTF-7 first, so it is pure ASCII and fits a quoted
        // string.
        QCOMPARE(text(Command("SELECT").mailbox(u"Работа"_s)),
                 QByteArray("SELECT \"&BCAEMAQxBD4EQgQw-\""));
        // The numbers are sorted, the second 2 is dropped and neighbours are joined: 1, 2, 3, 5,
        // 9, 10 becomes 1:3,5,9:10.
        QCOMPARE(text(Command("UID FETCH").set({9, 1, 2, 3, 5, 10, 2})),
                 QByteArray("UID FETCH 1:3,5,9:10"));
        // An end of -1 stands for "up to the last message", written as an asterisk.
        QCOMPARE(text(Command("UID FETCH").range(101, -1)), QByteArray("UID FETCH 101:*"));
        QCOMPARE(text(Command("STORE").flagList({u"\\Seen"_s, u"$Label1"_s})),
                 QByteArray("STORE (\\Seen $Label1)"));
        // A line break in an argument would end the command early and make the server read the
        // rest as another one; a quoted string cannot hold a NUL either.
        for (const QString& bad : {u"a\r\nb"_s, u"a\nb"_s, QString(QChar(0))}) {
            QVERIFY_THROWS_EXCEPTION(ArgumentError, Command("LOGIN").string(bad));
            // A folder name's control characters travel inside its modified UTF-7 form.
            const Command select = Command("SELECT").mailbox(bad);
            QVERIFY(!text(select).contains('\r') && !text(select).contains('\n'));
        }
        // Flags are sent unquoted, so a parenthesis would close the list, a space would make two
        // flags of one and a line break would end the command. An empty name or a lone backslash
        // names no flag.
        for (const QString& bad : {u"\\Seen)"_s, u"a b"_s, u""_s, u"\\"_s, u"x\r\n"_s}) {
            QVERIFY_THROWS_EXCEPTION(ArgumentError, Command("STORE").flagList({bad}));
        }
        QVERIFY_THROWS_EXCEPTION(ArgumentError, Command("X").raw("a\r\nb"));
    }

    // The prefixes of NAMESPACE answers, and which folders lie outside the user's own.
    void namespaces() {
        // The answer has three groups in a fixed order: personal, other users', shared. Each entry
        // is a prefix and its separator.
        const Namespaces cyrus =
            parseNamespaces(R"((("" "/")) (("Other Users/" "/")) (("Shared Folders/" "/")))");
        QCOMPARE(cyrus.personal, QStringList{u""_s});
        QCOMPARE(cyrus.otherUsers, QStringList{u"Other Users/"_s});
        QCOMPARE(cyrus.shared, QStringList{u"Shared Folders/"_s});
        QVERIFY(cyrus.isForeign(u"Other Users/bob/Shared"_s, u'/'));
        // The prefix ends in a separator, but the folder at its root, named without one, is
        // foreign too.
        QVERIFY(cyrus.isForeign(u"Other Users"_s, u'/'));
        QVERIFY(cyrus.isForeign(u"Shared Folders/news"_s, u'/'));
        // A similar beginning is not enough: the name has to match up to a separator or its own
        // end.
        QVERIFY(!cyrus.isForeign(u"Other Usersx"_s, u'/'));
        QVERIFY(!cyrus.isForeign(u"Sent"_s, u'/'));
        QVERIFY(!cyrus.isForeign(u"INBOX"_s, u'/'));

        const Namespaces inboxPrefix = parseNamespaces(R"((("INBOX." ".")) (("user." ".")) NIL)");
        QCOMPARE(inboxPrefix.personal, QStringList{u"INBOX."_s});
        QCOMPARE(inboxPrefix.otherUsers, QStringList{u"user."_s});
        QVERIFY(inboxPrefix.shared.isEmpty());
        QVERIFY(inboxPrefix.isForeign(u"user.bob.Sent"_s, u'.'));
        // The prefix counts only at the start of the name; here "user." comes after the user's own
        // "INBOX.".
        QVERIFY(!inboxPrefix.isForeign(u"INBOX.user.x"_s, u'.'));

        // Prefixes arrive in modified UTF-7 like folder names and are decoded, so they can be
        // compared with names as the program shows them.
        const Namespaces encoded = parseNamespaces(R"((("" "/")) NIL (("&BB4EMQRJBDgENQ-/" "/")))");
        QVERIFY(encoded.otherUsers.isEmpty());
        QCOMPARE(encoded.shared, QStringList{u"Общие/"_s});
        // NIL means no such namespace and gives an empty list, unlike the empty prefix above,
        // which is one entry.
        QVERIFY(parseNamespaces("NIL NIL NIL").personal.isEmpty());
    }

    void diagImapParse() {
        QProcess p;
        p.start(diag(), {u"imap-parse"_s});
        p.write(readFile(kData + u"/misc.imap"_s));
        // Ends the program's input. Without it the program could go on waiting for more, and
        // waitForFinished() would time out.
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished());
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(lines(p.readAllStandardOutput()), lines(readFile(kData + u"/misc.jsonl"_s)));

        QProcess bad;
        bad.start(diag(), {u"imap-parse"_s});
        bad.write("* OK fine\r\n* 2 FETCH (FLAGS (\\Seen)\r\n");
        bad.closeWriteChannel();
        QVERIFY(bad.waitForFinished());
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(bad.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bad.exitCode(), 1);
        QCOMPARE(lines(bad.readAllStandardOutput()).size(), 1);  // what came before the error
        // The same bytes as in the malformedInput row "unterminated list on the second line", so
        // the position must be the same as well.
        QVERIFY(bad.readAllStandardError().contains("line 2, offset 24"));
    }
};

// The parser needs no widgets or display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestImapParser)
#include "tst_imap_parser.moc"

// Header synchronisation speed against the loopback Dovecot, with 10,000 realistic
// messages seeded into a fresh folder:
//   (a) the floor: a raw client reading one UID FETCH 1:* with the full-header items
//   (b) syncFolder's first fill (limit 10,000), without and with snippets
//   (c) a flags-only resync of the filled cache; and after 10 flags were changed by
//       another client, the change-only resync (QRESYNC) against the full flags resync
//       of a session that uses no mod-sequences: time and bytes read
//   (d) the parser alone on the bytes captured in (a)
// Prints figures (best and median of the runs); asserts nothing.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>

#include "core/imap/parser.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kMessages = 10000;
constexpr int kRuns = 5;
const char kItems[] =
    "(UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE "
    "BODY.PEEK[HEADER.FIELDS (LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])";

void say(const QString& text) {
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

// A blocking, minimal client: lines and literals are read and counted, nothing parsed.
class RawClient {
public:
    bool open(const QString& user, const QString& password) {
        socket_.connectToHost(TestEnv::host(), quint16(TestEnv::port("IMAP_PORT")));
        if (!socket_.waitForConnected(10000)) {
            return false;
        }
        readLine();
        return command("LOGIN " + user.toUtf8() + ' ' + password.toUtf8());
    }
    // Sends a command and reads its whole answer; kept in `captured` when asked.
    bool command(const QByteArray& text, QByteArray* captured = nullptr) {
        const QByteArray tag = 'r' + QByteArray::number(++tag_);
        socket_.write(tag + ' ' + text + "\r\n");
        while (true) {
            QByteArray line = readLine();
            if (line.isEmpty()) {
                return false;
            }
            if (captured) {
                *captured += line;
            }
            // A line announcing a literal continues after its bytes.
            while (line.endsWith("}\r\n")) {
                const qsizetype open = line.lastIndexOf('{');
                const qint64 n = line.mid(open + 1, line.size() - open - 4).toLongLong();
                const QByteArray data = readExactly(n);
                line = readLine();
                if (captured) {
                    *captured += data + line;
                }
            }
            if (line.startsWith(QByteArray(tag + ' '))) {
                return line.startsWith(QByteArray(tag + " OK"));
            }
        }
    }

private:
    QByteArray readLine() {
        while (!socket_.canReadLine()) {
            if (!socket_.waitForReadyRead(120000)) {
                return {};
            }
        }
        return socket_.readLine();
    }
    QByteArray readExactly(qint64 n) {
        QByteArray out;
        while (out.size() < n) {
            if (socket_.bytesAvailable() == 0 && !socket_.waitForReadyRead(120000)) {
                break;
            }
            out += socket_.read(n - out.size());
        }
        return out;
    }

    QTcpSocket socket_;
    int tag_ = 0;
};

struct Figures {
    QList<double> ms;
    double best() const { return *std::min_element(ms.begin(), ms.end()); }
    double median() const {
        QList<double> s = ms;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
    QString text() const {
        return u"best %1 ms, median %2 ms"_s.arg(best(), 0, 'f', 1).arg(median(), 0, 'f', 1);
    }
};

AccountConfig alice() {
    AccountConfig c;
    c.id = u"bench"_s;
    c.email = u"alice@example.test"_s;
    c.login = TestEnv::value("USER_ALICE");
    c.imapHost = TestEnv::host();
    c.imapPort = TestEnv::port("IMAP_PORT");
    c.imapSecurity = Security::none;
    return c;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (!TestEnv::available()) {
        say(u"bench_imap_sync: the test mail servers are not running (use ./dev.sh bench)"_s);
        return 1;
    }
    const QString user = TestEnv::value("USER_ALICE");
    const QString password = TestEnv::value("PASS_ALICE");
    const QString folder = u"Bench"_s + newId();

    QProcess seed;
    seed.start(u"python3"_s, {QStringLiteral(QUORVEL_SOURCE_DIR "/testenv/seed.py"), u"--home"_s,
                              TestEnv::value("MAIL_HOME_ALICE"), u"--count"_s,
                              QString::number(kMessages), u"--folder"_s, folder});
    if (!seed.waitForFinished(300000) || seed.exitCode() != 0) {
        say(u"seeding failed: "_s + QString::fromUtf8(seed.readAllStandardError()));
        return 1;
    }
    say(QString::fromUtf8(seed.readAllStandardOutput()).trimmed());

    // Dovecot indexes the new folder and fills its cache on the first fetches.
    // The seed wrote the files behind the server's back: a read-write SELECT lets the
    // server take them into its index once, as it has them when mail arrives through it
    // (a read-only EXAMINE would scan the 10,000 files again on every select).
    QByteArray captured;
    for (int i = 0; i < 2; ++i) {
        RawClient warm;
        captured.clear();
        if (!warm.open(user, password) || !warm.command("SELECT \"" + folder.toUtf8() + '"') ||
            !warm.command("UID FETCH 1:* " + QByteArray(kItems), &captured)) {
            say(u"warm-up fetch failed"_s);
            return 1;
        }
    }

    // Each run measures the floor and our sync one after the other, so that both see
    // the same load of the (shared) machine.
    Figures raw;
    Figures select;
    Figures rawWithText;
    Figures plain;
    Figures withSnippets;
    Figures resync;
    Figures changedOnly;
    Figures changedFull;
    qint64 changedOnlyBytes = 0;
    qint64 changedFullBytes = 0;
    int added = 0;
    int snippets = 0;
    for (int run = 0; run < kRuns; ++run) {
        {
            RawClient c;
            c.open(user, password);
            c.command("EXAMINE \"" + folder.toUtf8() + '"');
            QElapsedTimer t;
            t.start();
            c.command("UID FETCH 1:* " + QByteArray(kItems));
            raw.ms.append(double(t.nsecsElapsed()) / 1e6);
            // The same with the start of every message's first part: what the server
            // spends reading message bodies for snippets, at the least.
            t.restart();
            c.command("UID FETCH 1:* " + QByteArray(kItems).chopped(1) + " BODY.PEEK[1]<0.700>)");
            rawWithText.ms.append(double(t.nsecsElapsed()) / 1e6);
            // What selecting the folder again costs the server alone: a resync that
            // selects pays it; one over a folder still selected does not.
            t.restart();
            c.command("EXAMINE \"" + folder.toUtf8() + '"');
            select.ms.append(double(t.nsecsElapsed()) / 1e6);
        }
        ImapSession session(alice(), password);
        await(session.testLogin());  // connected before the clock starts, like the raw client
        session.setFetchSnippets(false);
        auto cache = std::make_shared<FolderCache>();
        QElapsedTimer t;
        t.start();
        const SyncResult result = await(session.syncFolder(folder, cache, kMessages), 600000);
        plain.ms.append(double(t.nsecsElapsed()) / 1e6);
        added = int(result.added.size());

        t.restart();
        const SyncResult again = await(session.syncFolder(folder, cache, kMessages), 600000);
        resync.ms.append(double(t.nsecsElapsed()) / 1e6);
        if (again.any()) {
            say(u"unexpected changes in the resync"_s);
        }

        // Another client flags 10 messages; the change-only resync, then (after 10 more)
        // the full one of a session without mod-sequences, on a copy of the same cache.
        ImapSession legacy(alice(), password);
        legacy.setChangeTracking(false);
        await(legacy.testLogin());
        auto legacyCache = std::make_shared<FolderCache>(*cache);
        for (HeaderPtr& h : legacyCache->items) {
            h = std::make_shared<MailHeader>(*h);
        }
        // Messages the seed flagged already do not change: they are not counted.
        const auto unflagged = [](const FolderCache& c, int from, int to) {
            return int(std::count_if(c.items.begin(), c.items.end(), [&](const HeaderPtr& h) {
                return h->uid >= from && h->uid <= to && !h->flagged;
            }));
        };
        const int expectOnly = unflagged(*cache, run * 20 + 1, run * 20 + 10);
        const int expectFull = unflagged(*legacyCache, run * 20 + 1, run * 20 + 20);
        const auto flagTen = [&](int from) {
            RawClient other;
            other.open(user, password);
            other.command("SELECT \"" + folder.toUtf8() + '"');
            other.command("UID STORE " + QByteArray::number(from) + ':' +
                          QByteArray::number(from + 9) + " +FLAGS (\\Flagged)");
        };
        flagTen(run * 20 + 1);
        qint64 bytes = session.bytesRead();
        t.restart();
        const SyncResult onlyChanged = await(session.syncFolder(folder, cache, kMessages), 600000);
        changedOnly.ms.append(double(t.nsecsElapsed()) / 1e6);
        changedOnlyBytes = session.bytesRead() - bytes;
        flagTen(run * 20 + 11);
        bytes = legacy.bytesRead();
        t.restart();
        const SyncResult full = await(legacy.syncFolder(folder, legacyCache, kMessages), 600000);
        changedFull.ms.append(double(t.nsecsElapsed()) / 1e6);
        changedFullBytes = legacy.bytesRead() - bytes;
        if (onlyChanged.changed != expectOnly || full.changed != expectFull) {
            say(u"unexpected counts of changed flags: %1 and %2 (%3 and %4 expected)"_s
                    .arg(onlyChanged.changed)
                    .arg(full.changed)
                    .arg(expectOnly)
                    .arg(expectFull));
        }
        await(legacy.close());

        session.setFetchSnippets(true);
        auto fresh = std::make_shared<FolderCache>();
        t.restart();
        await(session.syncFolder(folder, fresh, kMessages), 600000);
        withSnippets.ms.append(double(t.nsecsElapsed()) / 1e6);
        snippets = int(std::count_if(fresh->items.begin(), fresh->items.end(),
                                     [](const HeaderPtr& h) { return !h->snippet.isEmpty(); }));
        await(session.close());
    }

    Figures parse;
    int responses = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        imap::Parser parser;
        responses = 0;
        constexpr qsizetype chunk = 64 << 10;
        for (qsizetype at = 0; at < captured.size(); at += chunk) {
            parser.feed(QByteArrayView(captured).sliced(at, std::min(chunk, captured.size() - at)));
            while (parser.next()) {
                ++responses;
            }
        }
        parse.ms.append(double(t.nsecsElapsed()) / 1e6);
    }

    const double mb = double(captured.size()) / 1e6;
    say(u"messages: %1, FETCH answer: %2 MB"_s.arg(kMessages).arg(mb, 0, 'f', 2));
    say(u"(a) raw UID FETCH 1:* (floor):           "_s + raw.text());
    say(u"(b) syncFolder first fill, no snippets:  "_s + plain.text() +
        u"  = %1 x floor (best/best), %2 x (median/median), %3 headers"_s
            .arg(plain.best() / raw.best(), 0, 'f', 2)
            .arg(plain.median() / raw.median(), 0, 'f', 2)
            .arg(added));
    say(u"(b) syncFolder first fill with snippets: "_s + withSnippets.text() +
        u"  = %1 x floor, %2 snippets"_s.arg(withSnippets.best() / raw.best(), 0, 'f', 2)
            .arg(snippets));
    say(u"(a) raw fetch with the first 700 bytes of part 1 of each message: "_s +
        rawWithText.text() +
        u"  = %1 x floor"_s.arg(rawWithText.median() / raw.median(), 0, 'f', 2));
    say(u"(c) flags-only resync of the filled cache: "_s + resync.text());
    say(u"(c) 10 flags changed elsewhere, QRESYNC resync: "_s + changedOnly.text() +
        u", %1 bytes"_s.arg(changedOnlyBytes));
    say(u"(c) 10 flags changed elsewhere, full resync:    "_s + changedFull.text() +
        u", %1 bytes  = QRESYNC takes %2 % of the time (median), %3 % of the bytes"_s
            .arg(changedFullBytes)
            .arg(100.0 * changedOnly.median() / changedFull.median(), 0, 'f', 1)
            .arg(100.0 * double(changedOnlyBytes) / double(std::max<qint64>(changedFullBytes, 1)),
                 0, 'f', 1));
    say(u"(c) the server's select of the folder alone: "_s + select.text() +
        u" (the full resync selects again; the QRESYNC one, over the folder still selected, "
        u"does not)"_s);
    say(u"(d) parser alone: %1 responses, %2 MB/s (best %3 ms)"_s.arg(responses)
            .arg(mb / (parse.best() / 1000.0), 0, 'f', 1)
            .arg(parse.best(), 0, 'f', 1));
    return 0;
}

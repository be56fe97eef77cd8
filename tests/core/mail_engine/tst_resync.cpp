// Change-only resynchronisation with mod-sequences (CONDSTORE, QRESYNC): the exact
// commands against the scripted server, and the real thing against Dovecot, with the
// full resync where the server offers neither.

#include <QtTest>

#include "core/mail_engine/imap_session.h"
#include "scripted_session.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Each test fills a FolderCache, runs ImapSession::syncFolder on it and compares the returned
// SyncResult and the cache, which the pass updates in place. In the scripts "C:" lines are the
// commands expected from the session and "S:" lines the server's answers. Tags count up over the
// whole connection, so a script for a later pass depends on how many commands the earlier passes
// used. The live test at the end runs the same kind of passes against real servers, where the
// mod-sequences are not known beforehand.
const QString kQresyncCaps = u"IMAP4rev1 LITERAL+ ENABLE CONDSTORE QRESYNC ESEARCH"_s;

// The count of the cached range 1:5 (tag `tag`) and its answer.
QStringList counted(int tag, int count) {
    // Asks how many of the UIDs 1 to 5 still exist, which costs one number where a plain search
    // would list them. counted(4, 3) expects the command under tag A4 and answers 3; the answer
    // repeats the tag in quotes, as ESEARCH requires.
    return {u"C: A%1 UID SEARCH RETURN (COUNT) UID 1:5"_s.arg(tag),
            u"S: * ESEARCH (TAG \"A%1\") UID COUNT %2"_s.arg(tag).arg(count),
            u"S: A%1 OK done"_s.arg(tag)};
}
// QRESYNC has to be enabled before a SELECT may use it. The command takes tag A2, so the SELECT
// after it is A3; scripts without QRESYNC start with the SELECT at A2.
const QStringList kEnable{u"C: A2 ENABLE QRESYNC"_s, u"S: * ENABLED QRESYNC"_s,
                          u"S: A2 OK enabled"_s};

// The first pass of a session over a cache of UIDs 1:5 at mod-sequence `modseq`: the
// QRESYNC select finds nothing changed, the folder now at mod-sequence 120.
QStringList firstPass(qint64 modseq) {
    // The SELECT passes what the cache knows: UIDVALIDITY 7, the mod-sequence and the UIDs. The
    // count of 5 matches the cache, so nothing more is asked. The pass ends at tag A4, and a
    // second one in the same session starts at A5.
    return kEnable +
           QStringList{u"C: A3 SELECT \"INBOX\" (QRESYNC (7 %1 1:5))"_s.arg(modseq),
                       u"S: * 5 EXISTS"_s,
                       u"S: * OK [UIDVALIDITY 7] ok"_s,
                       u"S: * OK [UIDNEXT 6] next"_s,
                       u"S: * OK [HIGHESTMODSEQ 120] modseq"_s,
                       u"S: A3 OK [READ-WRITE] done"_s} +
           counted(4, 5);
}

// A cache of these UIDs, none seen, filled at UIDVALIDITY 7 and mod-sequence `modseq`.
CachePtr cached(const QString& uids, qint64 modseq) {
    // A modseq of 0 leaves highestModSeq empty rather than storing a zero. The list must name at
    // least one UID, since splitting an empty string gives one empty part, which would turn into a
    // message with UID 0. Dates rise with the UIDs.
    auto cache = std::make_shared<FolderCache>();
    cache->uidValidity = 7;
    if (modseq > 0) {
        cache->highestModSeq = modseq;
    }
    for (const QString& n : uids.split(u',')) {
        const qint64 uid = n.toLongLong();
        auto h = std::make_shared<MailHeader>();
        h->accountId = u"acc"_s;
        h->folderPath = u"INBOX"_s;
        h->uid = uid;
        h->date = uid * 1000;
        cache->items.append(h);
    }
    return cache;
}

// "uids|seen uids|flagged uids|modseq" of a cache.
QString describe(const FolderCache& cache) {
    // The UIDs are sorted as numbers first, so the result does not depend on the order of the
    // cache's items. With 1, 3 and 5 cached, 1 seen, 5 flagged and mod-sequence 120 it reads
    // "1,3,5|1|5|120"; a missing mod-sequence shows as "-". A UID cached twice appears twice, so
    // duplicates do not go unseen.
    QList<qint64> uids;
    QStringList seen;
    QStringList flagged;
    for (const HeaderPtr& h : cache.items) {
        uids.append(h->uid);
    }
    std::sort(uids.begin(), uids.end());
    QStringList all;
    for (qint64 uid : uids) {
        all.append(QString::number(uid));
        for (const HeaderPtr& h : cache.items) {
            if (h->uid == uid) {
                if (h->seen) {
                    seen.append(QString::number(uid));
                }
                if (h->flagged) {
                    flagged.append(QString::number(uid));
                }
            }
        }
    }
    return all.join(u',') + u'|' + seen.join(u',') + u'|' + flagged.join(u',') + u'|' +
           (cache.highestModSeq ? QString::number(*cache.highestModSeq) : u"-"_s);
}

// Compares a pass's result and the cache after it with the row's "removed", "changed"
// and "after".
void expectPass(const SyncResult& result, const FolderCache& cache) {
    // QFETCH reads the current row, so this works from a helper as long as the calling test's
    // _data slot has these three columns. A failed comparison returns from the helper alone, not
    // from the test, which is why the calls stand last.
    QFETCH(int, removed);
    QFETCH(int, changed);
    QFETCH(QString, after);
    QCOMPARE(result.removed, removed);
    QCOMPARE(result.changed, changed);
    QCOMPARE(describe(cache), after);
}

}  // namespace

class TestResync : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row is one pass of a new session. The script starts after the greeting part that
    // hello() supplies, and the last three columns are what expectPass compares.
    void commands_data() {
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<QString>("uids");   // of the cache
        QTest::addColumn<qint64>("modseq");  // of the cache; 0: none (an older cache file)
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("changed");
        QTest::addColumn<QString>("after");
        const QString all = u"1,2,3,4,5"_s;
        // Lacks UID 3, which the server still has: a hole left by an earlier pass.
        const QString gap = u"1,2,4,5"_s;
        // The untagged answers shared by the SELECTs below. The closing tagged OK is left out so
        // that a row can put its mod-sequence, VANISHED and FETCH lines before it.
        const QStringList selected{u"S: * 5 EXISTS"_s, u"S: * OK [UIDVALIDITY 7] ok"_s,
                                   u"S: * OK [UIDNEXT 6] next"_s};
        const QString qresync = u"C: A3 SELECT \"INBOX\" (QRESYNC (7 100 1:5))"_s;
        const QString modseq120 = u"S: * OK [HIGHESTMODSEQ 120] modseq"_s;
        // The full resync asks for the flags of the whole cached range. The answer names 1, 2 and
        // 5, so 3 and 4 are gone (removed 2), and 1 is now seen (changed 1). The tag is 4 after
        // ENABLE and SELECT, 3 after a SELECT alone.
        const auto fullFlags = [](int tag) {
            return QStringList{u"C: A%1 UID FETCH 1:5 (UID FLAGS)"_s.arg(tag),
                               u"S: * 1 FETCH (UID 1 FLAGS (\\Seen))"_s,
                               u"S: * 2 FETCH (UID 2 FLAGS ())"_s,
                               u"S: * 3 FETCH (UID 5 FLAGS ())"_s, u"S: A%1 OK done"_s.arg(tag)};
        };

        // Five cached messages less the vanished 2 and 4 leave three, and the count says 3 as
        // well, so no list of UIDs is needed. The cache takes the folder's 120, not the 115 of the
        // last changed message.
        QTest::newRow("QRESYNC: changed flags and vanished messages come with the SELECT")
            << kQresyncCaps << all << 100LL
            << kEnable + QStringList{qresync} + selected +
                   QStringList{modseq120, u"S: * VANISHED (EARLIER) 2,4"_s,
                               u"S: * 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (110))"_s,
                               u"S: * 3 FETCH (UID 5 FLAGS (\\Flagged) MODSEQ (115))"_s,
                               u"S: A3 OK [READ-WRITE] done"_s} +
                   counted(4, 3)
            << 2 << 2 << u"1,3,5|1|5|120"_s;

        // After UID 4 vanished the cache holds 1, 2 and 5, and the change reported for UID 3 has
        // no message to go to. The count goes out before UID 3 is fetched, so the missing one has
        // to be reckoned in: 3 + 1 = 4 agrees with the server. UID 3 then arrives with its flags,
        // which is why changed stays 0.
        QTest::newRow("QRESYNC: a changed message the cache lacks is fetched")
            << kQresyncCaps << gap << 100LL
            << kEnable + QStringList{u"C: A3 SELECT \"INBOX\" (QRESYNC (7 100 1:5))"_s} + selected +
                   QStringList{modseq120, u"S: * VANISHED (EARLIER) 4"_s,
                               u"S: * 2 FETCH (UID 3 FLAGS (\\Seen) MODSEQ (111))"_s,
                               u"S: A3 OK [READ-WRITE] done"_s} +
                   counted(4, 4) + QStringList{u"C: A5 UID FETCH 3 "_s + kHeaderItems} +
                   fullFetch(2, 3, u"\\Seen"_s) +
                   QStringList{u"S: A5 OK done"_s, u"C: A6 UID FETCH 3 (BODY.PEEK[1]<0.700>)"_s,
                               u"S: A6 OK done"_s}
            << 1 << 0 << u"1,2,3,5|3||120"_s;

        // UID 3 did not change after mod-sequence 100, so the SELECT says nothing about it. The
        // count gives it away: the server has 5 in the range, the cache 4. Only then are the UIDs
        // listed, and the one missing is fetched.
        QTest::newRow("QRESYNC: a gap that did not change is found by the count")
            << kQresyncCaps << gap << 100LL
            << kEnable + QStringList{qresync} + selected +
                   QStringList{modseq120, u"S: A3 OK [READ-WRITE] done"_s} + counted(4, 5) +
                   QStringList{u"C: A5 UID SEARCH UID 1:5"_s, u"S: * SEARCH 1 2 3 4 5"_s,
                               u"S: A5 OK done"_s, u"C: A6 UID FETCH 3 "_s + kHeaderItems} +
                   fullFetch(3, 3, u"\\Seen"_s) +
                   QStringList{u"S: A6 OK done"_s, u"C: A7 UID FETCH 3 (BODY.PEEK[1]<0.700>)"_s,
                               u"S: A7 OK done"_s}
            << 0 << 0 << u"1,2,3,4,5|3||120"_s;

        // Without QRESYNC the server does not report expunged messages, so a second command lists
        // the UIDs left: 1, 3 and 5, hence 2 and 4 are removed. The capabilities have no ESEARCH
        // either, so the plain search is used instead of a count.
        QTest::newRow("CONDSTORE alone: the flags changed since, and the UIDs still there")
            << u"IMAP4rev1 LITERAL+ CONDSTORE"_s << all << 100LL
            << QStringList{u"C: A2 SELECT \"INBOX\" (CONDSTORE)"_s} + selected +
                   QStringList{modseq120,
                               u"S: A2 OK [READ-WRITE] done"_s,
                               u"C: A3 UID FETCH 1:5 (UID FLAGS) (CHANGEDSINCE 100)"_s,
                               u"S: * 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (110))"_s,
                               u"S: * 3 FETCH (UID 5 FLAGS (\\Flagged) MODSEQ (115))"_s,
                               u"S: A3 OK done"_s,
                               u"C: A4 UID SEARCH UID 1:5"_s,
                               u"S: * SEARCH 1 3 5"_s,
                               u"S: A4 OK done"_s}
            << 2 << 2 << u"1,3,5|1|5|120"_s;

        // With no mod-sequence there is nothing to ask changes since, so the SELECT uses
        // CONDSTORE, although QRESYNC is enabled, and the flags are read in full. The 120 from the
        // SELECT is then stored, which allows the next pass to ask for changes alone.
        QTest::newRow("a cache without a mod-sequence is resynchronised in full once")
            << kQresyncCaps << all << 0LL
            << kEnable + QStringList{u"C: A3 SELECT \"INBOX\" (CONDSTORE)"_s} + selected +
                   QStringList{modseq120, u"S: A3 OK [READ-WRITE] done"_s} + fullFlags(4)
            << 2 << 1 << u"1,2,5|1||120"_s;

        // The folder reports 90 while the cache was filled at 100. An answer with no changes since
        // 100 would then prove nothing, so the flags are read in full and the lower 90 replaces
        // the cached value.
        QTest::newRow("a mod-sequence that went back is not trusted")
            << kQresyncCaps << all << 100LL
            << kEnable + QStringList{qresync} + selected +
                   QStringList{u"S: * OK [HIGHESTMODSEQ 90] modseq"_s,
                               u"S: A3 OK [READ-WRITE] done"_s} +
                   fullFlags(4)
            << 2 << 1 << u"1,2,5|1||90"_s;

        // The server can do CONDSTORE but this folder keeps no mod-sequences. The cached 100 must
        // go, shown by the "-", so that a later pass does not ask for changes since a value the
        // folder no longer stands by.
        QTest::newRow("a folder without mod-sequences")
            << u"IMAP4rev1 LITERAL+ CONDSTORE"_s << all << 100LL
            << QStringList{u"C: A2 SELECT \"INBOX\" (CONDSTORE)"_s} + selected +
                   QStringList{u"S: * OK [NOMODSEQ] none here"_s, u"S: A2 OK [READ-WRITE] done"_s} +
                   fullFlags(3)
            << 2 << 1 << u"1,2,5|1||-"_s;

        // The cached 100 is dropped here too: the server gave no mod-sequence that this state of
        // the cache could be tied to.
        QTest::newRow("a server without either: the full resync")
            << u"IMAP4rev1 LITERAL+"_s << all << 100LL
            << QStringList{u"C: A2 SELECT \"INBOX\""_s} + selected +
                   QStringList{u"S: A2 OK [READ-WRITE] done"_s} + fullFlags(3)
            << 2 << 1 << u"1,2,5|1||-"_s;

        // The count agrees (4 cached and UID 3 known to be missing make 5), but the fetch of UID 3
        // is refused. The pass still succeeds with what it has. Storing 120 would claim that the
        // change at 111 had been taken in; with none stored, the next pass reads in full.
        QTest::newRow("a pass that could not fetch everything keeps no mod-sequence")
            << kQresyncCaps << gap << 100LL
            << kEnable + QStringList{qresync} + selected +
                   QStringList{modseq120, u"S: * 2 FETCH (UID 3 FLAGS (\\Seen) MODSEQ (111))"_s,
                               u"S: A3 OK [READ-WRITE] done"_s} +
                   counted(4, 5) +
                   QStringList{u"C: A5 UID FETCH 3 "_s + kHeaderItems,
                               u"S: A5 NO Some messages could not be FETCHed"_s}
            << 0 << 0 << u"1,2,4,5|||-"_s;
    }

    void commands() {
        QFETCH(QString, capabilities);
        QFETCH(QString, uids);
        QFETCH(qint64, modseq);
        QFETCH(QStringList, script);
        // The cache is handed over as a shared pointer and changed in place, so the same object is
        // examined after the pass.
        CachePtr cache = cached(uids, modseq);
        ScriptedServer server(hello(capabilities) + script);
        ImapSession session(account(server.port()), u"pw"_s);
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        VERIFY_SCRIPT(server);
        expectPass(result, *cache);
    }

    // A second pass while the folder is still selected: the changes are asked for
    // without a new SELECT; where the server does not take that, the folder is selected
    // again as on a first pass.
    void stillSelected_data() {
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("changed");
        QTest::addColumn<QString>("after");
        // Both commands are expected before either is answered. The NOOP gives the server an
        // occasion to report what is pending, and the fetch asks for changes since 120, where
        // firstPass left the cache. VANISHED may be used because QRESYNC was enabled on this
        // connection.
        const QStringList asked{u"C: A5 NOOP"_s,
                                u"C: A6 UID FETCH 1:5 (UID FLAGS) (CHANGEDSINCE 120 VANISHED)"_s};
        // A message that arrived: the fetch above the cache, the count of the cached
        // range (`count` messages still there), the new message's snippet.
        const auto arrived = [](int count) {
            // The tags are fixed, so this fits only straight after the two commands of `asked`.
            // The count covers the old range 1:5 and must not include the new UID 6.
            return QStringList{u"C: A7 UID FETCH 6:* "_s + kHeaderItems} +
                   fullFetch(5, 6, QString()) + QStringList{u"S: A7 OK done"_s} +
                   counted(8, count) +
                   QStringList{u"C: A9 UID FETCH 6 (BODY.PEEK[1]<0.700>)"_s, u"S: A9 OK done"_s};
        };

        // UID 3 changes in the NOOP's answer and UID 1 in the fetch's, and both count. No new
        // folder value is given, so the highest MODSEQ seen, 130, is kept, although 125 came after
        // it. UID 2 vanished, so the old range counts 4.
        QTest::newRow("changed flags and vanished messages, no SELECT")
            << asked +
                   QStringList{u"S: * 3 FETCH (UID 3 FLAGS (\\Seen) MODSEQ (130))"_s,
                               u"S: A5 OK done"_s, u"S: * VANISHED (EARLIER) 2"_s,
                               u"S: * 1 FETCH (UID 1 FLAGS (\\Flagged) MODSEQ (125))"_s,
                               u"S: A6 OK done"_s} +
                   arrived(4)
            << 1 << 2 << u"1,3,4,5,6|3|1|130"_s;

        // UID 1 changed at 125, but the server names 122 for the folder. The stated value wins
        // over the highest one seen: starting the next pass at 125 could skip the expunges still
        // held back. Seeing the change of UID 1 once more does no harm.
        QTest::newRow("a server holding expunges back: the next pass starts below them")
            << asked +
                   QStringList{
                       u"S: A5 OK done"_s, u"S: * 1 FETCH (UID 1 FLAGS (\\Flagged) MODSEQ (125))"_s,
                       u"S: * OK [HIGHESTMODSEQ 122] expunges pending"_s, u"S: A6 OK done"_s} +
                   arrived(5)
            << 0 << 1 << u"1,2,3,4,5,6||1|122"_s;

        // The BAD answer must not reach the caller as an error. The cache still stands at 120, so
        // the SELECT asks from there, and its answers bring the vanished UID 2 and the new 140.
        QTest::newRow("the VANISHED modifier refused: selected again")
            << asked +
                   QStringList{u"S: A5 OK done"_s,
                               u"S: A6 BAD unknown modifier"_s,
                               u"C: A7 SELECT \"INBOX\" (QRESYNC (7 120 1:5))"_s,
                               u"S: * 5 EXISTS"_s,
                               u"S: * OK [UIDVALIDITY 7] ok"_s,
                               u"S: * OK [UIDNEXT 6] next"_s,
                               u"S: * OK [HIGHESTMODSEQ 140] m"_s,
                               u"S: * VANISHED (EARLIER) 2"_s,
                               u"S: A7 OK [READ-WRITE] done"_s} +
                   counted(8, 4)
            << 1 << 0 << u"1,3,4,5|||140"_s;

        // Some servers send a negative or zero MODSEQ for a message whose mod-sequence
        // they lost: its flags count, the folder's mod-sequence stays.
        QTest::newRow("MODSEQ unknown for a message: the folder's is kept")
            << asked +
                   QStringList{
                       u"S: * 3 FETCH (UID 3 FLAGS (\\Seen) MODSEQ (-1))"_s, u"S: A5 OK done"_s,
                       u"S: * 1 FETCH (UID 1 FLAGS (\\Flagged) MODSEQ (0))"_s, u"S: A6 OK done"_s} +
                   arrived(5)
            << 0 << 2 << u"1,2,3,4,5,6|3|1|120"_s;

        // Both commands end with OK, so the untagged NO is the one sign that something is wrong,
        // and it leads to a new SELECT. That reports UIDVALIDITY 8 where the cache has 7, so the
        // old UIDs mean nothing any more. The folder is read afresh by sequence number, and the
        // five dropped messages are not counted as removed.
        QTest::newRow("the folder deleted and made anew under the connection: selected again")
            << asked +
                   QStringList{u"S: * NO Internal error occurred"_s,
                               u"S: A5 OK done"_s,
                               u"S: A6 OK done"_s,
                               u"C: A7 SELECT \"INBOX\" (QRESYNC (7 120 1:5))"_s,
                               u"S: * 1 EXISTS"_s,
                               u"S: * OK [UIDVALIDITY 8] ok"_s,
                               u"S: * OK [UIDNEXT 2] next"_s,
                               u"S: * OK [HIGHESTMODSEQ 3] m"_s,
                               u"S: A7 OK [READ-WRITE] done"_s,
                               u"C: A8 FETCH 1:1 "_s + kHeaderItems} +
                   fullFetch(1, 1, QString()) +
                   QStringList{u"S: A8 OK done"_s, u"C: A9 UID FETCH 1 (BODY.PEEK[1]<0.700>)"_s,
                               u"S: A9 OK done"_s}
            << 0 << 0 << u"1|||3"_s;
    }

    // Both passes use one session, as a new one would have to select the folder again. The first
    // pass must report nothing, so that what the second returns comes from the row's script; it
    // still moves the cache from mod-sequence 100 to 120.
    void stillSelected() {
        QFETCH(QStringList, second);
        const QStringList first = firstPass(100);
        CachePtr cache = cached(u"1,2,3,4,5"_s, 100);
        ScriptedServer server(hello(kQresyncCaps) + first + second);
        ImapSession session(account(server.port()), u"pw"_s);
        QVERIFY(!await(session.syncFolder(u"INBOX"_s, cache, 300)).any());
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        VERIFY_SCRIPT(server);
        expectPass(result, *cache);
    }

    // New messages are announced by EXISTS: a pass over a still selected folder looks
    // for them only when one arrived since the last pass looked.
    void newMailOnlyAfterExists_data() {
        QTest::addColumn<QStringList>("third");
        QTest::addColumn<int>("added");
        // The third pass starts at A9, after A2 to A4 in the first and A5 to A8 in the second. It
        // still asks since 120, as the second pass brought no higher value.
        const QStringList asked{u"C: A9 NOOP"_s,
                                u"C: A10 UID FETCH 1:5 (UID FLAGS) (CHANGEDSINCE 120 VANISHED)"_s};
        // The count follows at once as A11. A fetch of 6:* in between would break the script, and
        // that is what this row checks.
        QTest::newRow("none announced: no fetch")
            << asked + QStringList{u"S: A9 OK done"_s, u"S: A10 OK done"_s} + counted(11, 5) << 0;
        // The announcement arrives in the middle of the pass and must be acted on in that same
        // pass. The extra fetch moves the count on to A12 and the snippet to A13.
        QTest::newRow("EXISTS during the NOOP: fetched")
            << asked +
                   QStringList{u"S: * 6 EXISTS"_s, u"S: A9 OK done"_s, u"S: A10 OK done"_s,
                               u"C: A11 UID FETCH 6:* "_s + kHeaderItems} +
                   fullFetch(6, 6, QString()) + QStringList{u"S: A11 OK done"_s} + counted(12, 5) +
                   QStringList{u"C: A13 UID FETCH 6 (BODY.PEEK[1]<0.700>)"_s, u"S: A13 OK done"_s}
            << 1;
    }

    void newMailOnlyAfterExists() {
        QFETCH(QStringList, third);
        QFETCH(int, added);
        const QStringList first = firstPass(120);
        // The select's own EXISTS came after the last look: the second pass looks.
        const QStringList second =
            QStringList{u"C: A5 NOOP"_s,
                        u"C: A6 UID FETCH 1:5 (UID FLAGS) (CHANGEDSINCE 120 VANISHED)"_s,
                        u"S: A5 OK done"_s,
                        u"S: A6 OK done"_s,
                        u"C: A7 UID FETCH 6:* "_s + kHeaderItems,
                        u"S: A7 OK done"_s} +
            counted(8, 5);
        CachePtr cache = cached(u"1,2,3,4,5"_s, 120);
        ScriptedServer server(hello(kQresyncCaps) + first + second + third);
        ImapSession session(account(server.port()), u"pw"_s);
        // The first two passes must both report nothing, though the second did look for new mail.
        // Only the number added by the third depends on the row.
        QVERIFY(!await(session.syncFolder(u"INBOX"_s, cache, 300)).any());
        QVERIFY(!await(session.syncFolder(u"INBOX"_s, cache, 300)).any());
        QCOMPARE(await(session.syncFolder(u"INBOX"_s, cache, 300)).added.size(), added);
        VERIFY_SCRIPT(server);
    }

    // A pass that fetched new mail and then failed on a later command (the server
    // refused it; the connection stays) kept nothing of it: the next pass looks for the
    // new mail again, though no EXISTS came since.
    void aFailedPassLooksAgain_data() {
        QTest::addColumn<QStringList>("second");
        // The EXISTS comes in this pass and is not repeated in the next one, so the session itself
        // has to remember that mail is waiting.
        const QStringList asked{u"C: A5 NOOP"_s,
                                u"C: A6 UID FETCH 1:5 (UID FLAGS) (CHANGEDSINCE 120 VANISHED)"_s,
                                u"S: * 6 EXISTS"_s, u"S: A5 OK done"_s, u"S: A6 OK done"_s};
        const QStringList fetched = QStringList{u"C: A7 UID FETCH 6:* "_s + kHeaderItems} +
                                    fullFetch(6, 6, QString()) + QStringList{u"S: A7 OK done"_s};
        // The new message has been fetched by the time the count is refused. A8 is the last tag
        // used, so the third pass begins at A9.
        QTest::newRow("the count refused after the fetch")
            << asked + fetched +
                   QStringList{u"C: A8 UID SEARCH RETURN (COUNT) UID 1:5"_s,
                               u"S: A8 BAD command refused"_s};
    }

    void aFailedPassLooksAgain() {
        QFETCH(QStringList, second);
        const QStringList first = firstPass(120);
        // No EXISTS here, yet the fetch of 6:* is expected. If the session took the announcement
        // as dealt with once the fetch was answered, UID 6 would stay out of the cache until more
        // mail arrived.
        const QStringList third =
            QStringList{u"C: A9 NOOP"_s,
                        u"C: A10 UID FETCH 1:5 (UID FLAGS) (CHANGEDSINCE 120 VANISHED)"_s,
                        u"S: A9 OK done"_s, u"S: A10 OK done"_s,
                        u"C: A11 UID FETCH 6:* "_s + kHeaderItems} +
            fullFetch(6, 6, QString()) + QStringList{u"S: A11 OK done"_s} + counted(12, 5) +
            QStringList{u"C: A13 UID FETCH 6 (BODY.PEEK[1]<0.700>)"_s, u"S: A13 OK done"_s};
        CachePtr cache = cached(u"1,2,3,4,5"_s, 120);
        ScriptedServer server(hello(kQresyncCaps) + first + second + third);
        ImapSession session(account(server.port()), u"pw"_s);
        QVERIFY(!await(session.syncFolder(u"INBOX"_s, cache, 300)).any());
        QVERIFY(awaitError(session.syncFolder(u"INBOX"_s, cache, 300)));
        // The failed pass must leave the cache as it was: UID 6, already fetched, is not in it,
        // and the mod-sequence is still 120.
        QCOMPARE(describe(*cache), u"1,2,3,4,5|||120"_s);
        QCOMPARE(await(session.syncFolder(u"INBOX"_s, cache, 300)).added.size(), 1);
        VERIFY_SCRIPT(server);
        QCOMPARE(describe(*cache), u"1,2,3,4,5,6|||120"_s);
    }

    // Against Dovecot: another client reads one message and expunges one, a new one
    // arrives. With QRESYNC the resync asks for what changed since the last pass; the
    // second instance offers neither extension and is resynchronised in full.
    void againstDovecot_data() {
        // The first and last rows carry the same flag and differ by name alone, so the server's
        // name at the front of a row has to stay when rows are renamed.
        QTest::addColumn<bool>("nomove");
        QTest::newRow("dovecot/QRESYNC") << false;
        QTest::newRow("dovecot/without CONDSTORE and QRESYNC") << true;
        QTest::newRow("cyrus/QRESYNC") << false;
    }

    void againstDovecot() {
        QV_REQUIRE_TESTENV();
        QFETCH(bool, nomove);
        const ImapServer server = currentImapServer();
        const bool logged = !server.isCyrus();  // the commands sent are in Dovecot's raw log
        const MailUser user = TestEnv::newUser(u"resync"_s);
        const QString log = prepareRawLog(user, nomove);
        // The mail has to reach the instance that the session will talk to, so the row without the
        // extensions uses the overload that takes the extra flag.
        const auto deliver = [&](const QString& subject) {
            const QByteArray m = makeMessage(u"ann@example.ru"_s, user.email, subject, u"x"_s);
            if (nomove) {
                TestEnv::deliver(user, m, u"INBOX"_s, true);
            } else {
                TestEnv::deliver(server, user, m);
            }
        };
        for (int i = 1; i <= 5; ++i) {
            deliver(u"m%1"_s.arg(i));
        }
        TestEnv::trustTestCa();
        AccountConfig config = liveAccountFor(server, user);
        if (nomove) {
            config.imapPort = TestEnv::port("IMAPS_NOMOVE_PORT");
        }
        ImapSession session(config, user.password);
        auto cache = std::make_shared<FolderCache>();
        // Starting from an empty cache, the first pass fills it with all five messages. Whether a
        // mod-sequence was stored then shows if the server offered the extension.
        QCOMPARE(await(session.syncFolder(u"INBOX"_s, cache, 300)).added.size(), 5);
        QCOMPARE(cache->highestModSeq.has_value(), !nomove);
        const qint64 filledAt = cache->highestModSeq.value_or(0);

        // Either way the folder ends up the same: UID 2 seen, UID 4 gone. Over IMAP a message must
        // be marked \Deleted before it can be expunged, and UID EXPUNGE 4 limits the removal to
        // that one.
        if (server.isCyrus()) {
            TestEnv::imapAs(server, user,
                            {"SELECT INBOX", "UID STORE 2 +FLAGS.SILENT (\\Seen)",
                             "UID STORE 4 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 4"});
        } else {
            TestEnv::doveadm({u"flags"_s, u"add"_s, u"-u"_s, user.login, u"\\Seen"_s, u"mailbox"_s,
                              u"INBOX"_s, u"uid"_s, u"2"_s},
                             nomove);
            TestEnv::doveadm(
                {u"expunge"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"uid"_s, u"4"_s},
                nomove);
        }
        deliver(u"m6"_s);
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(result.added.size(), 1);
        QCOMPARE(result.added.first()->subject, u"m6"_s);
        QCOMPARE(result.removed, 1);
        QCOMPARE(result.changed, 1);
        // Only the first three fields are compared, as a live server chooses its own
        // mod-sequences. The new message has UID 6, not the freed 4, because IMAP does not give a
        // UID out twice under one UIDVALIDITY.
        QCOMPARE(describe(*cache).section(u'|', 0, 2), u"1,2,3,5,6|2|"_s);
        if (nomove && logged) {
            QVERIFY(!cache->highestModSeq);
            const QString sent = sentCommands(log).join(u'\n');
            // Leaving the extensions unused is not enough: the fetch of all flags over 1:5 must be
            // there too, as that is how the pass found the change and the removal.
            QVERIFY2(!sent.contains(u"QRESYNC"_s) && !sent.contains(u"CONDSTORE"_s) &&
                         sent.contains(u"UID FETCH 1:5 (UID FLAGS)"_s),
                     qPrintable(sent));
        } else {
            // Strictly greater: the flag, the expunge and the delivery each raise the folder's
            // mod-sequence, so an equal value would mean the pass had kept the old one.
            QVERIFY(cache->highestModSeq && *cache->highestModSeq > filledAt);
        }

        // Nothing changed since: nothing to report.
        QVERIFY(!await(session.syncFolder(u"INBOX"_s, cache, 300)).any());
        // A message arriving now is announced to the session, which fetches it.
        deliver(u"m7"_s);
        // The folder is still selected from the first pass, so this also tests live what
        // newMailOnlyAfterExists scripts: the server has to announce m7 before the session will
        // fetch it.
        const SyncResult arrived = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(arrived.added.size(), 1);
        QCOMPARE(arrived.added.first()->subject, u"m7"_s);
        await(session.close());
        if (!nomove && logged) {
            // The folder stayed selected: the later passes asked for the changes alone.
            const QStringList sent = sentCommands(log);
            // Four passes ran. The first selected the folder, and the other three each sent one
            // fetch ending in "VANISHED)". A second SELECT would mean that a pass had fallen back,
            // as in the rows of stillSelected.
            QVERIFY2(sent.filter(QRegularExpression(u"^SELECT "_s)).size() == 1 &&
                         sent.filter(u"VANISHED)"_s).size() == 3,
                     qPrintable(sent.join(u'\n')));
        }
    }
};

QTEST_GUILESS_MAIN(TestResync)
#include "tst_resync.moc"

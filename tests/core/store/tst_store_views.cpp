/*
 * Checks how MailStore turns cached headers into views, counters, search hits and conversations,
 * without a server or an event to wait for. Each test builds a fresh Fixture, which fills the
 * store's members directly, files headers into folder caches with add(), and then compares what
 * the store answers. Time comes from a fixed clock, so snoozes expire only when a test moves it.
 * Results are mostly compared as header keys in order, so the sorting is tested along with the
 * selection. The kept view index gets the closest look: a test changes the store in many ways and
 * compares the answers before and after the index is dropped.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "core/store/mail_store.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kNow = 1'800'000'000'000;  // a fixed "now"
constexpr qint64 kHour = 3'600'000;

// A small mailbox: two accounts, an inbox with people, newsletters, receipts, blocked
// and undecided senders, an archive holding a copy of one inbox message, a Sent folder.
class Fixture {
public:
    // The store is filled through its members and init() is not called, so accounts, folders,
    // rules and caches hold what the test puts there. The temporary directory gives each Fixture
    // its own storage path.
    Fixture() : store(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s)) {
        store.clock.fixedNow = kNow;
        auto a1 = std::make_shared<AccountConfig>();
        a1->id = u"a1"_s;
        a1->email = u"Me@A.example"_s;
        auto a2 = std::make_shared<AccountConfig>();
        a2->id = u"a2"_s;
        a2->email = u"me@b.example"_s;
        store.accounts = {a1, a2};
        // Only a1 gets a folder list. Messages of a2 in "INBOX" must still count as inbox mail,
        // which viewsAndCounters relies on when it expects one of them in the imbox. The order
        // matters too: "folder list changed" addresses INBOX as index 0 and Archive as index 1.
        store.folders.insert(u"a1"_s, {folder(u"Входящие"_s, u"INBOX"_s, FolderRole::inbox),
                                       folder(u"Archive"_s, u"Archive"_s, FolderRole::archive),
                                       folder(u"Sent"_s, u"Sent"_s, FolderRole::sent)});
        store.sentTo.insert(u"friend@x.example"_s, true);
        store.rules.insert(u"@shop.example"_s, Box::feed);
        store.rules.insert(u"orders@store.example"_s, Box::paper);
        store.rules.insert(u"spam@bad.example"_s, Box::blocked);
    }

    static FolderInfo folder(const QString& name, const QString& path, FolderRole role) {
        FolderInfo f;
        f.name = name;
        f.path = path;
        f.role = role;
        return f;
    }

    // Files one header under its account and path and returns the very object the cache holds, so
    // a test can set seen, flagged, names or recipients afterwards and the store sees it. Headers
    // are appended in call order, not by date, which leaves the sorting to the store.
    HeaderPtr add(const QString& account, const QString& path, qint64 uid, const QString& from,
                  qint64 ageHours, const QString& subject = u"Привет"_s,
                  const QString& messageId = {}) {
        auto h = std::make_shared<MailHeader>();
        h->accountId = account;
        h->folderPath = path;
        h->uid = uid;
        h->from = Addr(QString(), from);
        h->subject = subject;
        // Age counts back from the fixed clock: ageHours 2 gives kNow minus 7,200,000 ms, so a
        // larger age means older mail.
        h->date = kNow - ageHours * kHour;
        // Without an id the header has no identity beyond account, folder and uid, and metaKey()
        // falls back to those.
        if (!messageId.isEmpty()) {
            h->messageId = messageId;
        }
        // The reference matters: assigning through it puts the new cache into the store's map, not
        // into a local pointer.
        CachePtr& cache = store.caches[cacheKey(account, path)];
        if (!cache) {
            cache = std::make_shared<FolderCache>();
        }
        cache->items.append(h);
        return h;
    }

    // Keys name account, folder and uid, so two copies of one message in different folders stay
    // distinguishable in a comparison.
    static QStringList keys(const QList<HeaderPtr>& list) {
        QStringList out;
        for (const HeaderPtr& h : list) {
            out.append(h->key());
        }
        return out;
    }

    // Must stay declared before the store: members are built in this order and destroyed in
    // reverse, so the path exists when the store is constructed and the directory is removed only
    // after the store is gone.
    QTemporaryDir dir;
    MailStore store;
};

}  // namespace

// Every slot builds its own Fixture, so no mark, rule or clock change carries over from one test
// or data row to the next.
class TestStoreViews : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void viewsAndCounters() {
        Fixture f;
        auto person =
            f.add(u"a1"_s, u"INBOX"_s, 1, u"friend@x.example"_s, 1, u"Встреча"_s, u"<m1>"_s);
        // Left unread, so the feed counter is 1, while the receipt below is marked seen and leaves
        // the paper counter at 0 although its view still shows it.
        auto news = f.add(u"a1"_s, u"INBOX"_s, 2, u"news@shop.example"_s, 2);
        auto receipt = f.add(u"a1"_s, u"INBOX"_s, 3, u"orders@store.example"_s, 3);
        receipt->seen = true;
        auto s1 = f.add(u"a1"_s, u"INBOX"_s, 4, u"stranger@x.example"_s, 4);
        // The same sender in other letter case: the screener view lists both messages, but its
        // counter counts one sender.
        auto s2 = f.add(u"a1"_s, u"INBOX"_s, 5, u"Stranger@X.example"_s, 5);
        auto other = f.add(u"a1"_s, u"INBOX"_s, 6, u"other@y.example"_s, 6);
        auto blocked = f.add(u"a1"_s, u"INBOX"_s, 7, u"spam@bad.example"_s, 7);
        auto snoozedMsg =
            f.add(u"a1"_s, u"INBOX"_s, 8, u"friend@x.example"_s, 8, u"Позже"_s, u"<m8>"_s);
        // Shares id <m1> and account with the first inbox message, so the two are copies of one
        // message and share its marks.
        auto copy =
            f.add(u"a1"_s, u"Archive"_s, 1, u"friend@x.example"_s, 1, u"Встреча"_s, u"<m1>"_s);
        auto flaggedOld = f.add(u"a1"_s, u"Archive"_s, 2, u"friend@x.example"_s, 50);
        flaggedOld->flagged = true;
        // Carries <m1> as well, but in account a2. Marks and copies are matched within one
        // account, so reply later set on the a1 message must not pull this one out of the imbox.
        // Its sender is a1's own address in capitals, which needs no rule.
        auto mine = f.add(u"a2"_s, u"INBOX"_s, 1, u"ME@A.EXAMPLE"_s, 9, u"Заметка"_s, u"<m1>"_s);
        auto aside = f.add(u"a2"_s, u"INBOX"_s, 2, u"friend@x.example"_s, 10, u"Док"_s);
        // Local marks: reply later follows the message into the archive copy.
        f.store.setReplyLater(person, true);
        // Wakes one hour after the fixed now, so it is asleep until the clock is moved near the
        // end of the test.
        f.store.snooze(snoozedMsg, kNow + kHour);
        f.store.setAside(aside, true);
        // A pending delete hides its message everywhere at once.
        f.store.pending.insert(u"p1"_s, std::make_shared<PendingAction>(
                                            PendingAction{u"p1"_s, u"x"_s, {other}, nullptr}));

        auto view = [&f](ViewKind k) {
            return Fixture::keys(f.store.messagesFor(ViewSpec::of(k)));
        };
        // Only one message is left here: the others from known senders are marked reply later,
        // snoozed or set aside, or lie in the archive, and each of these keeps a message out of
        // the imbox.
        QCOMPARE(view(ViewKind::imbox), QStringList{mine->key()});
        QCOMPARE(view(ViewKind::screener), (QStringList{s1->key(), s2->key()}));
        QCOMPARE(view(ViewKind::feed), QStringList{news->key()});
        QCOMPARE(view(ViewKind::paper), QStringList{receipt->key()});
        QCOMPARE(view(ViewKind::replyLater), QStringList{person->key()});  // the inbox copy, once
        QCOMPARE(view(ViewKind::setAside), QStringList{aside->key()});
        QCOMPARE(view(ViewKind::snoozed), QStringList{snoozedMsg->key()});
        // The flagged view reaches beyond the inbox, since this message lies in the archive.
        QCOMPARE(view(ViewKind::flagged), QStringList{flaggedOld->key()});
        // Newest first across both accounts, ages 1 to 10 hours. Snoozed, set aside and undecided
        // mail stays in; the pending message and the blocked sender's are left out.
        QCOMPARE(view(ViewKind::allInbox),
                 (QStringList{person->key(), news->key(), receipt->key(), s1->key(), s2->key(),
                              snoozedMsg->key(), mine->key(), aside->key()}));
        QCOMPARE(Fixture::keys(f.store.messagesFor(ViewSpec::folder(u"a1"_s, u"Archive"_s))),
                 (QStringList{copy->key(), flaggedOld->key()}));
        // A folder without a cache gives an empty list, not an error.
        QVERIFY(f.store.messagesFor(ViewSpec::folder(u"a1"_s, u"Nowhere"_s)).isEmpty());
        QCOMPARE(view(ViewKind::search), QStringList{});

        // Counters: unread for the boxes, senders for the screener, all for the marks.
        const QHash<ViewKind, int> all = f.store.allCounts();
        // The 8 for allInbox is not the length of its view, though both are 8. The counter takes
        // unread mail and includes the pending message: person, news, s1, s2, other, snoozedMsg,
        // mine and aside. The view has the seen receipt in place of other. The flagged counter
        // stays 0 even with a flagged message in its view.
        const QList<std::pair<ViewKind, int>> expected{
            {ViewKind::imbox, 1},   {ViewKind::screener, 1},   {ViewKind::feed, 1},
            {ViewKind::paper, 0},   {ViewKind::replyLater, 1}, {ViewKind::setAside, 1},
            {ViewKind::snoozed, 1}, {ViewKind::flagged, 0},    {ViewKind::allInbox, 8},
        };
        for (const auto& [kind, count] : expected) {
            QCOMPARE(f.store.countFor(kind), count);
            QCOMPARE(all.value(kind), count);
        }
        // allInbox counted the hidden message already; the screener gains its sender.
        f.store.pending.clear();
        QCOMPARE(f.store.countFor(ViewKind::allInbox), 8);
        // The sender of the formerly pending message joins the stranger, who still counts once for
        // two messages: 1 + 1 = 2.
        QCOMPARE(f.store.countFor(ViewKind::screener), 2);
        QCOMPARE(f.store.allCounts().value(ViewKind::screener), 2);
        // Once the snooze time has passed, the message is back before the tick clears it.
        f.store.clock.fixedNow = kNow + 2 * kHour;
        QVERIFY(f.store.messagesFor(ViewSpec::of(ViewKind::imbox)).contains(snoozedMsg));
        QCOMPARE(f.store.countFor(ViewKind::snoozed), 0);
        Q_UNUSED(blocked);
    }

    // What the views keep between calls must never show through: after every kind of
    // change, every view and counter equals what a store that kept nothing computes.
    void keptIndexNeverShows_data() {
        // Each name is both the row's title and the key that selects a branch in the test. A new
        // row needs a branch of its own: with shows set to true, a name that matches none fails
        // because nothing changes.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("shows");  // whether a view or counter changes with it
        for (const char* change :
             {"new mail", "read in place", "unflagged in place", "moved away", "undone",
              "sender decided", "sender forgotten", "rule set directly", "correspondent known",
              "screener off", "snooze woke", "set aside", "account removed", "account added",
              "own address edited", "cache replaced", "cache re-read", "folder list changed",
              "copy dropped"}) {
            QTest::newRow(change) << QString::fromLatin1(change) << true;
        }
        // A second copy of a message, after the first: the views still show it once.
        QTest::newRow("copy filed") << u"copy filed"_s << false;
    }

    // Reads everything once so that the index is filled, makes one change, reads again, then drops
    // the index and reads a third time. The second and third answers must be equal, otherwise the
    // second came from stale kept data.
    void keptIndexNeverShows() {
        QFETCH(QString, change);
        QFETCH(bool, shows);
        Fixture f;
        auto person =
            f.add(u"a1"_s, u"INBOX"_s, 1, u"friend@x.example"_s, 1, u"Встреча"_s, u"<m1>"_s);
        auto news = f.add(u"a1"_s, u"INBOX"_s, 2, u"news@shop.example"_s, 2, u"Скидки"_s);
        f.add(u"a1"_s, u"INBOX"_s, 3, u"orders@store.example"_s, 3, u"Ваш чек"_s);
        auto stranger = f.add(u"a1"_s, u"INBOX"_s, 4, u"stranger@x.example"_s, 4);
        // The id <m5> is there for "copy filed", which later puts a second copy of this message
        // into the archive.
        f.add(u"a1"_s, u"INBOX"_s, 5, u"Stranger@X.example"_s, 5, u"Ещё"_s, u"<m5>"_s);
        auto other = f.add(u"a1"_s, u"INBOX"_s, 6, u"other@y.example"_s, 6);
        auto sleeper =
            f.add(u"a1"_s, u"INBOX"_s, 8, u"friend@x.example"_s, 8, u"Позже"_s, u"<m8>"_s);
        f.add(u"a1"_s, u"Archive"_s, 1, u"friend@x.example"_s, 1, u"Встреча"_s, u"<m1>"_s);
        auto flagged = f.add(u"a1"_s, u"Archive"_s, 2, u"friend@x.example"_s, 50);
        flagged->flagged = true;
        auto mine = f.add(u"a2"_s, u"INBOX"_s, 1, u"ME@A.EXAMPLE"_s, 9, u"Заметка"_s, u"<m1>"_s);
        f.store.setReplyLater(person, true);
        f.store.snooze(sleeper, kNow + kHour);
        f.store.pending.insert(u"p1"_s, std::make_shared<PendingAction>(
                                            PendingAction{u"p1"_s, u"x"_s, {other}, nullptr}));

        // Flattens all that the views can show into strings: each kind with its counter and
        // ordered keys, one search, and the screener's entries. A difference in membership, order
        // or number therefore shows up as a different line.
        const auto everything = [&f] {
            QStringList out;
            const QHash<ViewKind, int> counts = f.store.allCounts();
            for (ViewKind kind : {ViewKind::imbox, ViewKind::screener, ViewKind::feed,
                                  ViewKind::paper, ViewKind::replyLater, ViewKind::setAside,
                                  ViewKind::snoozed, ViewKind::flagged, ViewKind::allInbox}) {
                out.append(valueName(kind) + u' ' + QString::number(counts.value(kind)) + u": " +
                           Fixture::keys(f.store.messagesFor(ViewSpec::of(kind))).join(u' '));
            }
            out.append(
                u"search: "_s +
                Fixture::keys(f.store.messagesFor(ViewSpec::search(u"x.example"_s))).join(u' '));
            for (const ScreenerEntry& e : f.store.screenerEntries()) {
                out.append(e.email + u' ' + QString::number(e.count));
            }
            return out;
        };
        // This first read is not just for comparison. It makes the store build what it keeps;
        // without it the read after the change would start from nothing and could not catch stale
        // data.
        const QStringList before = everything();

        // A copy of the shared pointer keeps the old cache alive when a branch below puts another
        // one in its place.
        const CachePtr inbox = *f.store.caches.find(cacheKey(u"a1"_s, u"INBOX"_s));
        if (change == u"new mail") {
            f.add(u"a1"_s, u"INBOX"_s, 20, u"newcomer@z.example"_s, 0);
        } else if (change == u"read in place") {
            // Changes a field inside a header while the cache and its list stay the same, so the
            // index cannot rely on the list alone. The imbox counter falls from 1 to 0.
            mine->seen = true;
        } else if (change == u"unflagged in place") {
            flagged->flagged = false;
        } else if (change == u"moved away") {
            // One of the stranger's two messages remains, so the screener still counts one sender,
            // but that sender's entry drops from 2 messages to 1.
            f.store._dropFromCache(cacheKey(u"a1"_s, u"INBOX"_s), {stranger->uid});
        } else if (change == u"undone") {
            f.store.pending.clear();
        } else if (change == u"sender decided") {
            f.store.decideSender(u"STRANGER@x.example"_s, Box::paper);
        } else if (change == u"sender forgotten") {
            // Takes away the domain rule, so the newsletter's sender becomes undecided again and
            // moves from the feed to the screener.
            f.store.forgetSender(u"@shop.example"_s);
        } else if (change == u"rule set directly") {
            // Writes into the map without going through decideSender(), so the change has to be
            // noticed in the data itself.
            f.store.rules[u"friend@x.example"_s] = Box::blocked;
        } else if (change == u"correspondent known") {
            // The stranger now counts as someone the user has written to, and both messages leave
            // the screener.
            f.store.sentTo.insert(u"stranger@x.example"_s, true);
        } else if (change == u"screener off") {
            f.store.settings.screenerOn = false;
        } else if (change == u"snooze woke") {
            // Nothing in the store's data changes, only the time, so an answer kept from before
            // the wake time must not be reused after it.
            f.store.clock.fixedNow = kNow + 2 * kHour;
        } else if (change == u"set aside") {
            f.store.setAside(news, true);
        } else if (change == u"account removed") {
            f.store.accounts.removeLast();
            f.store.caches.remove(cacheKey(u"a2"_s, u"INBOX"_s));
        } else if (change == u"account added") {
            auto a3 = std::make_shared<AccountConfig>();
            a3->id = u"a3"_s;
            // The new account owns the address of a sender waiting in the screener, and one's own
            // address needs no decision, so both of that sender's messages leave it. An account
            // with an unrelated address would change no view.
            a3->email = u"stranger@x.example"_s;
            f.store.accounts.append(a3);
        } else if (change == u"own address edited") {
            f.store.accounts.first()->email = u"stranger@x.example"_s;
        } else if (change == u"cache replaced") {
            // The copy shares its list with the old cache until removeFirst() detaches it, so the
            // old one keeps all its messages. The first item is the Встреча message, whose archive
            // copy remains.
            auto fresh = std::make_shared<FolderCache>(*inbox);
            fresh->items.removeFirst();
            f.store.caches.insert(cacheKey(u"a1"_s, u"INBOX"_s), fresh);
        } else if (change == u"cache re-read") {
            // The same messages read anew: other header objects, one sender now known.
            auto fresh = std::make_shared<FolderCache>();
            for (const HeaderPtr& h : std::as_const(inbox->items)) {
                // Copies the header itself, not the pointer, so that every object is new and the
                // edit below leaves the old one as it was.
                fresh->items.append(std::make_shared<MailHeader>(*h));
                if (h == stranger) {
                    fresh->items.last()->from = Addr(QString(), u"friend@x.example"_s);
                }
            }
            f.store.caches.insert(cacheKey(u"a1"_s, u"INBOX"_s), fresh);
        } else if (change == u"copy dropped") {
            // The archive copy has the same id and so the same reply later mark; it has to take
            // the inbox copy's place in that view.
            f.store._dropFromCache(cacheKey(u"a1"_s, u"INBOX"_s), {person->uid});
        } else if (change == u"copy filed") {
            f.add(u"a1"_s, u"Archive"_s, 3, u"Stranger@X.example"_s, 5, u"Ещё"_s, u"<m5>"_s);
        } else if (change == u"folder list changed") {
            // Swaps roles without touching any cache: Archive becomes the inbox of a1, and the
            // messages in INBOX stop being inbox mail.
            f.store.folders[u"a1"_s][0].role = FolderRole::other;
            f.store.folders[u"a1"_s][1].role = FolderRole::inbox;
        }
        const QStringList after = everything();
        // Guards the test itself. If a change that should be visible altered nothing, the
        // comparison below would hold even with a stale index and prove nothing.
        QVERIFY2((after != before) == shows,
                 shows ? "the change shows in no view" : "the change shows in a view");
        // With the kept index gone, the next call has to compute everything anew, which gives the
        // reference answer.
        f.store._dropViewIndex();
        QCOMPARE(after, everything());
    }

    // Reading views keeps every cache's list as it is, not even copied: what the views
    // keep between calls lasts as long as the lists are the same.
    void readingLeavesTheListsShared() {
        Fixture f;
        auto person =
            f.add(u"a1"_s, u"INBOX"_s, 1, u"friend@x.example"_s, 1, u"Встреча"_s, u"<m1>"_s);
        f.add(u"a1"_s, u"Archive"_s, 1, u"friend@x.example"_s, 1, u"Re: Встреча"_s, u"<m2>"_s);
        f.add(u"a2"_s, u"INBOX"_s, 1, u"stranger@x.example"_s, 2);
        // Copying a QList only shares its data. While these copies exist, any non-const access to
        // a cache's list makes that list detach, even if it changes no element, and isSharedWith()
        // then returns false.
        QList<QList<HeaderPtr>> before;
        for (const auto& [key, cache] : std::as_const(f.store.caches)) {
            before.append(cache->items);
        }
        for (ViewKind kind : {ViewKind::imbox, ViewKind::screener, ViewKind::feed, ViewKind::paper,
                              ViewKind::replyLater, ViewKind::setAside, ViewKind::snoozed,
                              ViewKind::flagged, ViewKind::allInbox}) {
            f.store.messagesFor(ViewSpec::of(kind));
        }
        f.store.messagesFor(ViewSpec::folder(u"a1"_s, u"Archive"_s));
        f.store.messagesFor(ViewSpec::search(u"встреча"_s));
        f.store.allCounts();
        f.store.screenerEntries();
        // The archive message is the one other part of the conversation: same correspondent, and a
        // subject equal once "Re:" is stripped.
        QCOMPARE(f.store.threadOf(*person).size(), 1);
        QVERIFY(f.store.findByKey(person->key()) == person);
        // The index pairs lists by position, which works because reading adds and removes no
        // cache, so both loops visit them in the same order.
        qsizetype i = 0;
        for (const auto& [key, cache] : std::as_const(f.store.caches)) {
            QVERIFY2(before[i++].isSharedWith(cache->items), qPrintable(key));
        }
    }

    // Unlike in the imbox, where the mark takes a message out of the list, a newsletter marked
    // reply later stays in the feed.
    void replyLaterStaysInItsBox() {
        Fixture f;
        auto news = f.add(u"a1"_s, u"INBOX"_s, 1, u"news@shop.example"_s, 1);
        f.store.setReplyLater(news, true);
        QCOMPARE(f.store.messagesFor(ViewSpec::of(ViewKind::feed)).size(), 1);
    }

    // The snoozed view is ordered by wake time, earliest first, not by date: soon is the older
    // message (5 hours against 1) but wakes at +1 hour, before late at +5.
    void snoozedViewOrder() {
        Fixture f;
        auto late = f.add(u"a1"_s, u"INBOX"_s, 1, u"friend@x.example"_s, 1);
        auto soon = f.add(u"a1"_s, u"INBOX"_s, 2, u"friend@x.example"_s, 5);
        f.store.snooze(late, kNow + 5 * kHour);
        f.store.snooze(soon, kNow + kHour);
        QCOMPARE(Fixture::keys(f.store.messagesFor(ViewSpec::of(ViewKind::snoozed))),
                 (QStringList{soon->key(), late->key()}));
    }

    void screenerEntries() {
        Fixture f;
        // The name can be set after add() because the returned header is the cached one.
        f.add(u"a1"_s, u"INBOX"_s, 1, u"anna@new.example"_s, 5, u"Заказ №1"_s)->from.name =
            u"Анна"_s;
        // The newest of the three but without a name, so the entry must take its name from the 3
        // hour old message, not from the 5 hour old one. Its letter case differs too, and all
        // three must still form one entry.
        auto newest = f.add(u"a1"_s, u"INBOX"_s, 2, u"Anna@New.example"_s, 1, u"hi"_s);
        f.add(u"a1"_s, u"INBOX"_s, 3, u"anna@new.example"_s, 3)->from.name = u"Анна П."_s;
        auto bob = f.add(u"a1"_s, u"INBOX"_s, 4, u"noreply@list.example"_s, 2);
        const QList<ScreenerEntry> entries = f.store.screenerEntries();
        // Entries are ordered by their latest message: 1 hour old for Anna, 2 hours for the list
        // sender.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].email, u"anna@new.example"_s);
        QCOMPARE(entries[0].count, 3);
        QCOMPARE(entries[0].name, u"Анна П."_s);  // the newest non-empty name
        QCOMPARE(entries[0].latest, newest);
        QCOMPARE(valueName(entries[0].suggested), u"imbox"_s);  // from the latest message
        QCOMPARE(entries[1].latest, bob);
        QCOMPARE(valueName(entries[1].suggested), u"feed"_s);

        // Each suggestion becomes a rule under the lower-case address, which leaves no undecided
        // sender behind.
        f.store.acceptAllSuggestions();
        QCOMPARE(valueName(f.store.rules.value(u"anna@new.example"_s)), u"imbox"_s);
        QCOMPARE(valueName(f.store.rules.value(u"noreply@list.example"_s)), u"feed"_s);
        QVERIFY(f.store.screenerEntries().isEmpty());
    }

    void senderDecisions() {
        Fixture f;
        auto h = f.add(u"a1"_s, u"INBOX"_s, 1, u"Anna@New.example"_s, 1);
        QCOMPARE(valueName(f.store.boxOf(*h)), u"screener"_s);
        // Written in a different case from the header's and stored in lower case, so one decision
        // serves every spelling of the address.
        f.store.decideSender(u"Anna@NEW.example"_s, Box::paper);
        QVERIFY(f.store.rules.contains(u"anna@new.example"_s));
        QCOMPARE(valueName(f.store.boxOf(*h)), u"paper"_s);
        f.store.forgetSender(u"ANNA@new.example"_s);
        QVERIFY(!f.store.rules.contains(u"anna@new.example"_s));
        QCOMPARE(valueName(f.store.boxOf(*h)), u"screener"_s);
        // The user's own address, in any case, is known without a rule.
        auto own = f.add(u"a1"_s, u"INBOX"_s, 2, u"me@a.EXAMPLE"_s, 1);
        QCOMPARE(valueName(f.store.boxOf(*own)), u"imbox"_s);
        // With the screener off, a sender without a rule goes straight to the imbox.
        f.store.updateSettings([](AppSettings& s) { s.screenerOn = false; });
        QCOMPARE(valueName(f.store.boxOf(*h)), u"imbox"_s);
    }

    void metadataKeys() {
        Fixture f;
        auto withId = f.add(u"a1"_s, u"INBOX"_s, 1, u"friend@x.example"_s, 1, u"x"_s, u"<id@x>"_s);
        auto otherAccount =
            f.add(u"a2"_s, u"INBOX"_s, 1, u"friend@x.example"_s, 1, u"x"_s, u"<id@x>"_s);
        auto noId = f.add(u"a1"_s, u"INBOX"_s, 2, u"friend@x.example"_s, 1);
        // With a Message-ID the key has no folder or uid, so marks survive a move to another
        // folder. Without one it needs both, because a uid identifies a message only inside its
        // folder. The account always comes first, so equal ids in two accounts keep separate
        // marks.
        QCOMPARE(MailStore::metaKey(*withId), u"a1|<id@x>"_s);
        QCOMPARE(MailStore::metaKey(*noId), u"a1|INBOX|2"_s);
        f.store.setNote(withId, u"  заметка  "_s);
        QCOMPARE(f.store.metaOf(*withId).note, u"заметка"_s);
        QVERIFY(f.store.metaOf(*otherAccount).note.isEmpty());
        // Notes are trimmed before they are stored, so one of spaces alone removes the note, and
        // the metadata counts as empty again.
        f.store.setNote(withId, u"   "_s);
        QVERIFY(f.store.metaOf(*withId).isEmpty());

        // Snoozing the selected message clears the selection; waking it does not.
        f.store.select(noId);
        // No time means wake up, and the selection has to survive that.
        f.store.snooze(noId, std::nullopt);
        QCOMPARE(f.store.selectedKey, std::optional<QString>(noId->key()));
        f.store.snooze(noId, kNow + kHour);
        QVERIFY(!f.store.selectedKey);
    }

    void search_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("uids");
        // A query without words finds nothing rather than matching every message.
        QTest::newRow("spaces only") << u"   "_s << QStringList{};
        // Every word has to match, but not in the same field: here one is in the subject and the
        // other in the sender's name.
        QTest::newRow("two words, any order, extra spaces")
            << u"  отчёт    ИВАН  "_s << QStringList{u"1"_s};
        QTest::newRow("substring of an address") << u"shop.exa"_s << QStringList{u"2"_s};
        QTest::newRow("recipient name") << u"бухгалтерия"_s << QStringList{u"1"_s};
        QTest::newRow("cc is not searched") << u"copy@x.example"_s << QStringList{};
        QTest::newRow("snippet") << u"вложении"_s << QStringList{u"2"_s};
    }

    void search() {
        QFETCH(QString, query);
        QFETCH(QStringList, uids);
        Fixture f;
        auto a = f.add(u"a1"_s, u"INBOX"_s, 1, u"ivan@x.example"_s, 1, u"Квартальный отчёт"_s);
        a->from.name = u"Иван"_s;
        a->to = {Addr(u"Бухгалтерия"_s, u"buh@x.example"_s)};
        a->cc = {Addr(QString(), u"copy@x.example"_s)};
        auto b = f.add(u"a1"_s, u"INBOX"_s, 2, u"news@shop.example"_s, 2, u"Скидки"_s);
        b->snippet = u"Во вложении прайс"_s;
        QStringList got;
        for (const HeaderPtr& h : f.store.searchLocal(query)) {
            got.append(QString::number(h->uid));
        }
        QCOMPARE(got, uids);
    }

    // Hits from the server are merged after the local ones. The first is the same message by
    // account and id, only in another folder, so it is dropped; the second has its own id and
    // stays. The comparison is by pointer, so the local header itself must be the one returned.
    void searchAddsServerHitsOnce() {
        Fixture f;
        auto local = f.add(u"a1"_s, u"INBOX"_s, 1, u"a@x.example"_s, 1, u"Счёт"_s, u"<s1>"_s);
        auto serverCopy = std::make_shared<MailHeader>(*local);
        serverCopy->folderPath = u"Sent"_s;
        auto serverOnly = std::make_shared<MailHeader>(*local);
        serverOnly->uid = 99;
        serverOnly->messageId = u"<s2>"_s;
        serverOnly->date = kNow - 500 * kHour;
        f.store.serverResults = QList<HeaderPtr>{serverCopy, serverOnly};
        QCOMPARE(f.store.searchLocal(u"счёт"_s), (QList<HeaderPtr>{local, serverOnly}));
        // Hits found on the server are reachable by key.
        QCOMPARE(f.store.findByKey(serverOnly->key()), serverOnly);
        f.store.setView(ViewSpec::search(u"счёт"_s));
        QVERIFY(f.store.serverResults);
        // Server hits belong to the search: setting a search view keeps them, while moving to
        // another view discards them.
        f.store.setView(ViewSpec::of(ViewKind::feed));
        QVERIFY(!f.store.serverResults);
    }

    void normalizeSubject_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << u"  Отчёт  "_s << u"отчёт"_s;
        // Prefixes are stripped repeatedly, in any case, with a counter in brackets or a space
        // before the colon: "RE:", "Fwd[2] :" and "ответ:" all go, and the rest is trimmed and
        // lower-cased.
        QTest::newRow("chain") << u"RE: Fwd[2] : ответ:  Отчёт"_s << u"отчёт"_s;
        QTest::newRow("spaces around colons") << u"re :fw:Отчёт"_s << u"отчёт"_s;
        QTest::newRow("prefix without colon stays") << u"Re Отчёт"_s << u"re отчёт"_s;
        QTest::newRow("only a prefix") << u"Re:"_s << QString();
        QTest::newRow("german and russian") << u"AW: WG: Пересл: x"_s << u"x"_s;
    }

    void normalizeSubject() {
        QFETCH(QString, subject);
        QFETCH(QString, expected);
        // The qualification is required: inside the class the plain name finds this slot, which
        // hides the free function.
        QCOMPARE(quorvel::normalizeSubject(subject), expected);
    }

    void threads() {
        Fixture f;
        auto first = f.add(u"a1"_s, u"INBOX"_s, 1, u"ann@x.example"_s, 30, u"Отчёт"_s, u"<t1>"_s);
        first->to = {Addr(QString(), u"me@a.example"_s)};
        auto reply = f.add(u"a1"_s, u"Sent"_s, 1, u"me@a.example"_s, 20, u"Re: Отчёт"_s, u"<t2>"_s);
        reply->to = {Addr(QString(), u"Ann@X.example"_s)};
        auto again =
            f.add(u"a1"_s, u"INBOX"_s, 2, u"ann@x.example"_s, 10, u"RE: re: отчёт"_s, u"<t3>"_s);
        // Same id as the inbox message above, so the conversation must contain the message once,
        // and threadOf() on one copy must not list the other.
        auto copy =
            f.add(u"a1"_s, u"Archive"_s, 1, u"ann@x.example"_s, 10, u"RE: re: отчёт"_s, u"<t3>"_s);
        // The next two share the subject but must stay out: the first comes from another person,
        // the second belongs to another account.
        auto stranger = f.add(u"a1"_s, u"INBOX"_s, 3, u"bob@y.example"_s, 5, u"Отчёт"_s);
        auto otherAccount = f.add(u"a2"_s, u"INBOX"_s, 1, u"ann@x.example"_s, 5, u"Отчёт"_s);
        auto onlyRe = f.add(u"a1"_s, u"INBOX"_s, 4, u"ann@x.example"_s, 1, u"Re:"_s);
        // A thread leaves out the message asked about and lists the rest oldest first: 30 and 20
        // hours here, 20 and 10 below.
        QCOMPARE(f.store.threadOf(*again), (QList<HeaderPtr>{first, reply}));
        QCOMPARE(f.store.threadOf(*first), (QList<HeaderPtr>{reply, again}));
        // Nothing is left of this subject once the prefix is stripped, so it must not tie together
        // unrelated messages that have no subject.
        QVERIFY(f.store.threadOf(*onlyRe).isEmpty());
        Q_UNUSED(copy);
        Q_UNUSED(stranger);
        Q_UNUSED(otherAccount);
    }

    // Mail to the user from different people under one subject is no conversation; a
    // chain of replies is one whatever its subjects say.
    void threadsOfPeopleAndReplies() {
        Fixture f;
        const auto to = [](const HeaderPtr& h, const QStringList& addresses) {
            for (const QString& a : addresses) {
                h->to.append(Addr(QString(), a));
            }
        };
        auto owner =
            f.add(u"a1"_s, u"INBOX"_s, 1, u"owner@x.example"_s, 50, u"Договор аренды"_s, u"<l1>"_s);
        to(owner, {u"me@a.example"_s});
        auto agent =
            f.add(u"a1"_s, u"INBOX"_s, 2, u"agent@y.example"_s, 40, u"Договор аренды"_s, u"<l2>"_s);
        // The user's addresses are the only thing the three senders have in common. They must not
        // count as a shared correspondent, in any case or account, or all four messages would
        // become one conversation.
        to(agent, {u"ME@A.example"_s, u"me@b.example"_s});
        auto bank = f.add(u"a1"_s, u"INBOX"_s, 3, u"bank@z.example"_s, 30, u"RE: Договор аренды"_s,
                          u"<l3>"_s);
        to(bank, {u"me@b.example"_s});
        auto ownerAgain = f.add(u"a1"_s, u"INBOX"_s, 4, u"owner@x.example"_s, 25,
                                u"Re: Договор аренды"_s, u"<l4>"_s);
        to(ownerAgain, {u"me@a.example"_s});
        QCOMPARE(f.store.threadOf(*owner), QList<HeaderPtr>{ownerAgain});
        QVERIFY(f.store.threadOf(*agent).isEmpty());
        QVERIFY(f.store.threadOf(*bank).isEmpty());

        auto question =
            f.add(u"a1"_s, u"INBOX"_s, 5, u"owner@x.example"_s, 20, u"Ключи"_s, u"<q1>"_s);
        to(question, {u"me@a.example"_s});
        auto answer =
            f.add(u"a1"_s, u"Sent"_s, 1, u"me@a.example"_s, 15, u"Когда забрать?"_s, u"<q2>"_s);
        // The three subjects differ, so only these reply links join the messages: <q3> answers
        // <q2>, which answers <q1>. The chain is followed both ways, so asking from any of the
        // three gives the other two.
        answer->inReplyTo = u"<q1>"_s;
        to(answer, {u"owner@x.example"_s});
        auto followUp =
            f.add(u"a1"_s, u"INBOX"_s, 6, u"owner@x.example"_s, 10, u"Завтра в 10"_s, u"<q3>"_s);
        followUp->inReplyTo = u"<q2>"_s;
        to(followUp, {u"me@a.example"_s});
        auto elsewhere =
            f.add(u"a2"_s, u"INBOX"_s, 1, u"owner@x.example"_s, 5, u"Ещё"_s, u"<q4>"_s);
        // Replies to <q3>, but from account a2; a conversation does not cross accounts even where
        // the ids link up.
        elsewhere->inReplyTo = u"<q3>"_s;
        QCOMPARE(f.store.threadOf(*followUp), (QList<HeaderPtr>{question, answer}));
        QCOMPARE(f.store.threadOf(*question), (QList<HeaderPtr>{answer, followUp}));
        QCOMPARE(f.store.threadOf(*answer), (QList<HeaderPtr>{question, followUp}));
        QVERIFY(f.store.threadOf(*elsewhere).isEmpty());
    }

    void findByKey_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("found");
        QTest::newRow("plain") << u"a1|INBOX|1"_s << true;
        // The account ends at the first bar and the uid starts after the last, so the path here is
        // "Проекты|2024". Splitting at every bar would look for the wrong folder.
        QTest::newRow("folder path holding |") << u"a1|Проекты|2024|7"_s << true;
        QTest::newRow("unknown uid") << u"a1|INBOX|2"_s << false;
        // Malformed keys give a null header just like unknown ones, so callers have one case to
        // handle.
        QTest::newRow("not a number") << u"a1|INBOX|x"_s << false;
        QTest::newRow("one bar") << u"a1|INBOX"_s << false;
        QTest::newRow("no bar") << u"nothing"_s << false;
    }

    void findByKey() {
        QFETCH(QString, key);
        QFETCH(bool, found);
        Fixture f;
        f.add(u"a1"_s, u"INBOX"_s, 1, u"a@x.example"_s, 1);
        f.add(u"a1"_s, u"Проекты|2024"_s, 7, u"a@x.example"_s, 1);
        const HeaderPtr h = f.store.findByKey(key);
        QCOMPARE(bool(h), found);
        if (h) {
            QCOMPARE(h->key(), key);
        }
        QVERIFY(!f.store.findByKey(std::nullopt));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStoreViews)
#include "tst_store_views.moc"

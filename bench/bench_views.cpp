// Views and counters over 100,000 cached headers in 4 accounts, with sender rules, known
// correspondents, local metadata and a realistic mix of senders. Prints the median time
// of messagesFor for each view and of all sidebar counters together.

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

#include "bench_support.h"
#include "core/models/binary_cache.h"
#include "core/store/mail_store.h"

using namespace quorvel;
using namespace quorvel::bench;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelBench"_qs));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    store.clock.fixedNow = now;
    QRandomGenerator rng(7);
    int total = 0;
    for (int a = 0; a < 4; ++a) {
        auto account = std::make_shared<AccountConfig>();
        account->id = u"acc00"_qs + QString::number(a);
        account->email = u"user"_qs + QString::number(a) + u"@example.test"_qs;
        store.accounts.append(account);
        store.folders.insert(account->id,
                             {FolderInfo{u"INBOX"_qs, u"INBOX"_qs, FolderRole::inbox},
                              FolderInfo{u"Sent"_qs, u"Sent"_qs, FolderRole::sent},
                              FolderInfo{u"Archive"_qs, u"Archive"_qs, FolderRole::archive}});
        for (const auto& [folder, count] :
             {std::pair{u"INBOX"_qs, 18000}, {u"Sent"_qs, 4000}, {u"Archive"_qs, 3000}}) {
            // Through its file form, as the caches come to the store at start-up.
            const QByteArray bytes =
                binaryCache(*makeCache(rng, account->id, folder, count, 4000, now));
            auto cache =
                readBinaryCache(account->id, folder, bytes.constData(), size_t(bytes.size()));
            store.caches.insert(cacheKey(account->id, folder), cache);
            total += count;
        }
    }
    const int marked = addHistory(store, now);
    std::printf("views over %d headers, %d sender rules, %d known people, %d marked messages\n",
                total, int(store.rules.size()), int(store.sentTo.size()), marked);

    // "--once" measures every figure once (for a profiler run).
    const bool once = argc > 1 && QByteArray(argv[1]) == "--once";
    const int runs = once ? 1 : 15;
    const int fewRuns = once ? 1 : 5;
    const int searchRuns = once ? 1 : 9;
    const std::pair<ViewKind, const char*> kinds[] = {{ViewKind::imbox, "imbox"},
                                                      {ViewKind::screener, "screener"},
                                                      {ViewKind::feed, "feed"},
                                                      {ViewKind::paper, "paper"},
                                                      {ViewKind::replyLater, "replyLater"},
                                                      {ViewKind::setAside, "setAside"},
                                                      {ViewKind::snoozed, "snoozed"},
                                                      {ViewKind::flagged, "flagged"},
                                                      {ViewKind::allInbox, "allInbox"}};
    double imboxMs = 0;
    for (const auto& [kind, name] : kinds) {
        qsizetype size = 0;
        const double ms =
            medianMs(runs, [&] { size = store.messagesFor(ViewSpec::of(kind)).size(); });
        std::printf("  messagesFor(%-10s) %7.2f ms  (%lld messages)\n", name, ms,
                    static_cast<long long>(size));
        if (kind == ViewKind::imbox) {
            imboxMs = ms;
        }
    }
    const double folderMs =
        medianMs(runs, [&] { store.messagesFor(ViewSpec::folder(u"acc000"_qs, u"INBOX"_qs)); });
    std::printf("  messagesFor(folder    ) %7.2f ms\n", folderMs);
    const double searchMs =
        medianMs(fewRuns, [&] { store.messagesFor(ViewSpec::search(u"отчёт квартал"_qs)); });
    std::printf("  messagesFor(search    ) %7.2f ms\n", searchMs);
    // Local search as the search field runs it on every keystroke: one word and three,
    // Cyrillic and Latin, in other letter cases than the mail has them.
    const QString queries[] = {u"КВАРТАЛЬН"_qs,
                               u"timeline"_qs,
                               u"встреча ЧЕТВЕРГ 15:00"_qs,
                               u"project Beta RELEASE"_qs,
                               u"договор"_qs,
                               u"nothing-like-this"_qs};
    for (const QString& q : queries) {
        qsizetype found = 0;
        const double ms = medianMs(searchRuns, [&] { found = store.searchLocal(q).size(); });
        std::printf("  searchLocal(%-24s) %7.2f ms  (%lld found; aim <= 30 ms)\n",
                    qPrintable(u'"' + q + u'"'), ms, static_cast<long long>(found));
    }
    QHash<ViewKind, int> counts;
    const double countersMs = medianMs(runs, [&] { counts = store.allCounts(); });
    std::printf("  all sidebar counters    %7.2f ms  (imbox %d, screener %d, feed %d, paper %d)\n",
                countersMs, counts.value(ViewKind::imbox), counts.value(ViewKind::screener),
                counts.value(ViewKind::feed), counts.value(ViewKind::paper));
    const double oneByOne = medianMs(fewRuns, [&] {
        for (const auto& [kind, name] : kinds) {
            store.countFor(kind);
        }
    });
    std::printf("  the same, countFor one kind at a time: %.2f ms\n", oneByOne);
    std::printf("  counters + imbox view: %.2f ms (aim <= 16 ms)\n", countersMs + imboxMs);
    // What one store change costs the window: the change, then every counter and the
    // view on screen. The kinds of change differ in what the views keep between calls:
    // a flag changes none of it, a new message changes its cache's list, a sender
    // decided changes the senders' boxes.
    const CachePtr inbox = *store.caches.find(cacheKey(u"acc000"_qs, u"INBOX"_qs));
    qint64 nextUid = inbox->maxUid() + 1;
    int decided = 0;
    const std::pair<std::function<void()>, const char*> changes[] = {
        {[&] { inbox->items.at(3)->seen = !inbox->items.at(3)->seen; }, "a flag toggled"},
        {[&] {
             HeaderPtr h = makeHeader(rng, u"acc000"_qs, u"INBOX"_qs, int(nextUid++), 4000, now);
             h->date = now;
             inbox->items.prepend(h);
         },
         "a message arriving"},
        {[&] {
             store.rules.insert(u"decided"_qs + QString::number(decided++) + u"@example.ru"_qs,
                                Box::imbox);
         },
         "a sender decided"},
    };
    const std::pair<ViewSpec, const char*> onScreen[] = {
        {ViewSpec::of(ViewKind::imbox), "imbox"},
        {ViewSpec::of(ViewKind::screener), "screener"},
        {ViewSpec::folder(u"acc000"_qs, u"INBOX"_qs), "folder"}};
    for (const auto& [change, what] : changes) {
        for (const auto& [spec, name] : onScreen) {
            const double ms = medianMs(runs, [&] {
                change();
                store.allCounts();
                store.messagesFor(spec);
            });
            std::printf("  %-18s -> counters + %-8s view: %7.2f ms (aim <= 16 ms, <= 8 ms hoped)\n",
                        what, name, ms);
        }
    }
    return 0;
}

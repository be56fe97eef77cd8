// The message list pane and the screener over the start-up benchmark's mailbox (4
// accounts, each with a 20,000-header inbox and a 5,000-header Sent folder: 100,000
// headers). Prints, on the UI thread:
// - a store change (a flag toggled, a message arriving) until the pane's rows follow it;
// - painting a full screen of rows;
// - the slowest frames while scrolling a view of more than 70,000 rows from top to bottom;
// - building the screener with 3,000 new senders.

#include <QApplication>
#include <QDateTime>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>

#include "app/theme.h"
#include "bench_support.h"
#include "core/store/mail_store.h"
#include "ui/message_list/message_list_model.h"
#include "ui/message_list/message_list_pane.h"
#include "ui/screener/screener_view.h"
#include "ui/widgets/painted_list_view.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

// Milliseconds of this thread's CPU time: on a busy machine wall-clock times of short
// steps mostly measure waiting for a core.
double cpuNowMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Median wall-clock and CPU milliseconds of `runs` calls of f.
template <class F>
std::pair<double, double> timed(int runs, F&& f) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        const double c0 = cpuNowMs();
        t.start();
        f();
        wall.push_back(double(t.nsecsElapsed()) / 1e6);
        cpu.push_back(cpuNowMs() - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

struct Change {
    std::pair<double, double> flag;
    std::pair<double, double> arrive;
    std::pair<double, double> leave;
    std::pair<double, double> store;   // the store's own messagesFor of the view
    std::pair<double, double> counts;  // its allCounts (the imbox's chips need two of them)
};

// Times the pane catching up with a flag toggled and with a message arriving and leaving.
Change timeChanges(MailStore& store, MessageListPane& pane, const CachePtr& inbox, qint64 now) {
    const int runs = 15;
    Change c;
    const HeaderPtr some = store.messagesFor(store.view).value(3);
    c.store = timed(runs, [&] { store.messagesFor(store.view); });
    c.counts = timed(runs, [&] { store.allCounts(); });
    c.flag = timed(runs, [&] {
        some->flagged = !some->flagged;
        pane.refresh();
    });
    QRandomGenerator rng(9);
    int uid = 1000000;
    c.arrive = timed(runs, [&] {
        HeaderPtr fresh =
            makeHeader(rng, inbox->items.first()->accountId, u"INBOX"_qs, ++uid, 3000, now);
        fresh->date = now + uid;
        fresh->seen = false;
        fresh->from = inbox->items.first()->from;  // a sender the view shows
        inbox->items.prepend(fresh);
        pane.refresh();
    });
    c.leave = timed(runs, [&] {
        inbox->items.removeFirst();
        pane.refresh();
    });
    return c;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QTemporaryDir dir;
    MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelBench"_qs));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    store.clock.fixedNow = now;
    store.loaded = true;
    // The start-up benchmark's mailbox, through its file form as at start-up.
    QRandomGenerator rng(42);
    int total = 0;
    for (int a = 0; a < 4; ++a) {
        auto account = std::make_shared<AccountConfig>();
        account->id = u"acc00"_qs + QString::number(a);
        account->email = u"user"_qs + QString::number(a) + u"@example.test"_qs;
        account->colorIndex = a;
        store.accounts.append(account);
        store.folders.insert(account->id, {FolderInfo{u"INBOX"_qs, u"INBOX"_qs, FolderRole::inbox},
                                           FolderInfo{u"Sent"_qs, u"Sent"_qs, FolderRole::sent}});
        for (const auto& [folder, count] : {std::pair{u"INBOX"_qs, 20000}, {u"Sent"_qs, 5000}}) {
            const QByteArray json =
                toJsonBytes(*makeCache(rng, account->id, folder, count, 3000, now));
            store.caches.insert(cacheKey(account->id, folder),
                                FolderCache::fromJsonText(account->id, folder, json.constData(),
                                                          size_t(json.size())));
            total += count;
        }
    }
    // A long-time user's people and marks: a thousand correspondents written to, local
    // marks on every 97th message.
    for (int i = 0; i < 1000; ++i) {
        store.sentTo.insert(u"person"_qs + QString::number(i * 3) + u"@example"_qs +
                                QString::number((i * 3) % 50) + u".ru"_qs,
                            true);
    }
    for (const auto& [key, cache] : store.caches) {
        for (qsizetype i = 0; i < cache->items.size(); i += 97) {
            LocalMeta m;
            m.replyLater = i % 2 == 0;
            m.setAside = i % 2 == 1;
            store.meta.insert(MailStore::metaKey(*cache->items[i]), m);
        }
    }
    const CachePtr inbox = *store.caches.find(cacheKey(u"acc000"_qs, u"INBOX"_qs));

    QWidget window;
    ThemeController theme(&window);
    theme.setSetting(u"light"_qs);
    new StoreScope(&store, &window);
    new SnackHost(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    MessageListPane::Callbacks callbacks;
    callbacks.onOpen = [](const HeaderPtr&) {
    };
    callbacks.onSearch = [](const QString&) {
    };
    auto* pane = new MessageListPane(callbacks, &window);
    layout->addWidget(pane);
    window.resize(400, 860);
    window.show();
    QApplication::processEvents();
    PaintedListView* list = pane->listView();

    std::printf("message list over %d cached headers in %d accounts\n", total,
                int(store.accounts.size()));
    const struct {
        ViewKind kind;
        const char* name;
    } views[] = {{ViewKind::imbox, "imbox"}, {ViewKind::allInbox, "allInbox"}};
    for (const auto& v : views) {
        store.setView(ViewSpec::of(v.kind));
        QElapsedTimer open;
        open.start();
        pane->refresh();
        list->viewport()->repaint();
        const double openMs = double(open.nsecsElapsed()) / 1e6;
        const Change c = timeChanges(store, *pane, inbox, now);
        std::printf(
            "  %-8s %6d rows, opened in %.1f ms. Store change -> rows, median wall/CPU ms "
            "(aim <= 16): flag %.2f/%.2f, arrival %.2f/%.2f, removal %.2f/%.2f; the "
            "store's messagesFor takes %.2f/%.2f, its allCounts %.2f/%.2f%s\n",
            v.name, pane->model()->rowCount(), openMs, c.flag.first, c.flag.second, c.arrive.first,
            c.arrive.second, c.leave.first, c.leave.second, c.store.first, c.store.second,
            c.counts.first, c.counts.second,
            v.kind == ViewKind::imbox ? " (both run in every change)" : " (not run)");
    }

    // A full screen of rows, in a part of the list already measured.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 3);
    list->viewport()->repaint();
    const auto paint = timed(31, [&] { list->viewport()->repaint(); });
    const QModelIndex top = list->indexAt(QPoint(1, 1));
    const QModelIndex bottom = list->indexAt(QPoint(1, list->viewport()->height() - 2));
    std::printf(
        "  painting a full screen (%d rows, %dx%d): median %.2f ms wall, %.2f ms CPU (aim "
        "<= 4)\n",
        bottom.row() - top.row() + 1, list->viewport()->width(), list->viewport()->height(),
        paint.first, paint.second);

    // Scrolling from top to bottom, half a screen per frame, with the idle measuring of
    // row heights running between frames as it would.
    store.setView(ViewSpec::of(ViewKind::allInbox));
    pane->refresh();
    QApplication::processEvents();
    QScrollBar* bar = list->verticalScrollBar();
    bar->setValue(0);
    std::vector<double> frames;
    std::vector<double> cpuFrames;
    QElapsedTimer frame;
    for (int guard = 0; guard < 1000000; ++guard) {
        const double c0 = cpuNowMs();
        frame.start();
        bar->setValue(bar->value() + bar->pageStep() / 2);
        list->viewport()->repaint();
        QApplication::processEvents();
        frames.push_back(double(frame.nsecsElapsed()) / 1e6);
        cpuFrames.push_back(cpuNowMs() - c0);
        if (bar->value() >= bar->maximum()) {
            break;
        }
    }
    auto summary = [](std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        const auto over = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 16; });
        std::printf("median %.2f, 99th %.2f, slowest %.2f ms, %lld above 16 ms", ms[ms.size() / 2],
                    ms[ms.size() * 99 / 100], ms.back(), static_cast<long long>(over));
    };
    std::printf("  scrolling %d rows top to bottom, %zu frames (aim: none above 16 ms)\n    wall: ",
                pane->model()->rowCount(), frames.size());
    summary(frames);
    std::printf("\n    CPU:  ");
    summary(cpuFrames);
    std::printf("\n");

    // The screener with 3,000 new senders: nobody known, no rules.
    store.sentTo.clear();
    store.rules.clear();
    store.setView(ViewSpec::of(ViewKind::screener));
    const int senders = store.allCounts().value(ViewKind::screener);
    const auto cold =
        timed(5, [&] { delete new ScreenerView([](const HeaderPtr&) {}, &window, false); });
    pane->refresh();
    ScreenerView* screener = pane->screener();
    const HeaderPtr some = inbox->items.value(5);
    const auto warm = timed(15, [&] {
        some->flagged = !some->flagged;
        screener->refresh();
    });
    const auto entries = timed(15, [&] { store.screenerEntries(); });
    std::printf(
        "  screener with %d senders, median wall/CPU ms (aim <= 16): built %.2f/%.2f, "
        "rebuilt after a change %.2f/%.2f; of which the store's screenerEntries "
        "%.2f/%.2f\n",
        senders, cold.first, cold.second, warm.first, warm.second, entries.first, entries.second);
    return 0;
}

// The mail window over 100,000 cached headers in 4 accounts.
//  1. One store change in the wide layout (a message's flag toggled): the time until
//     every screen has refreshed (sidebar counters, list, reader) and the window has
//     painted, and how much of it the store's own computations take.
//  2. Start-up: from the start of a fresh process to the first painted mail window, with
//     those headers in the data directory's caches.

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "app/entry.h"
#include "app/quorvel_app.h"
#include "bench_support.h"
#include "core/mail_engine/mail_body.h"
#include "core/models/binary_cache.h"
#include "core/store/mail_store.h"
#include "ui/home/home_page.h"
#include "ui/reader/web_engine.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr int kAccounts = 4;
const std::pair<QString, int> kFolders[] = {
    {u"INBOX"_qs, 18000}, {u"Sent"_qs, 4000}, {u"Archive"_qs, 3000}};

QList<FolderInfo> folderList() {
    return {FolderInfo{u"INBOX"_qs, u"INBOX"_qs, FolderRole::inbox},
            FolderInfo{u"Sent"_qs, u"Sent"_qs, FolderRole::sent},
            FolderInfo{u"Archive"_qs, u"Archive"_qs, FolderRole::archive}};
}

AccountConfig accountNumber(int a) {
    AccountConfig account;
    account.id = u"acc00"_qs + QString::number(a);
    account.email = u"user"_qs + QString::number(a) + u"@example.test"_qs;
    account.login = account.email;
    account.imapHost = account.smtpHost = u"127.0.0.1"_qs;
    account.imapPort = account.smtpPort = 1;  // nothing listens: no synchronisation
    account.colorIndex = a;
    return account;
}

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

int storeChange() {
    QTemporaryDir dir;
    MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelBench"_qs));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    store.clock.fixedNow = now;
    QRandomGenerator rng(7);
    int total = 0;
    for (int a = 0; a < kAccounts; ++a) {
        auto account = std::make_shared<AccountConfig>(accountNumber(a));
        store.accounts.append(account);
        store.folders.insert(account->id, folderList());
        for (const auto& [folder, count] : kFolders) {
            store.caches.insert(cacheKey(account->id, folder),
                                makeCache(rng, account->id, folder, count, 4000, now));
            total += count;
        }
    }
    addHistory(store, now);
    store.loaded = true;

    QuorvelApp root(&store, nullptr);
    root.resize(1440, 860);
    root.show();
    if (!QTest::qWaitForWindowExposed(&root)) {
        std::printf("the window did not show\n");
        return 1;
    }
    const QList<HeaderPtr> important = store.messagesFor(ViewSpec::of(ViewKind::imbox));
    // The selected message's body is in memory, as after opening it once.
    auto body = std::make_shared<MailBody>();
    body->text = u"Здравствуйте! Посмотрите, пожалуйста, отчёт до пятницы."_qs;
    store.bodyCache.insert(important.first()->key(), body);
    store.bodyOrder.append(important.first()->key());
    root.home()->_openMessage(important.first());
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(10);  // the reader's first page load settles
    }
    StoreScope* scope = root.scope();
    auto change = [&](int i) {
        const HeaderPtr& h = important[1 + i % 40];
        h->flagged = !h->flagged;
        Q_EMIT store.changed();
        // The coalesced refresh of every screen, then one frame painted.
        QCoreApplication::sendPostedEvents(scope, QEvent::MetaCall);
        root.repaint();
    };
    for (int i = 0; i < 5; ++i) {
        change(i);
    }
    int run = 0;
    const double changeMs = medianMs(31, [&] { change(run++); });
    // What the screens ask of the store for one change: the counters, the view's
    // messages, the chips' counters, the selection and its conversation.
    const double countsMs = medianMs(15, [&] { store.allCounts(); });
    const double viewMs = medianMs(15, [&] { store.messagesFor(store.view); });
    const double chipsMs = medianMs(15, [&] { store.allCounts(); });  // the list's own call
    const double selectionMs = medianMs(15, [&] {
        if (HeaderPtr selected = store.findByKey(store.selectedKey)) {
            store.threadOf(*selected);
        }
    });
    std::printf("    store: counters %.2f, view %.2f, chips %.2f, selection %.2f ms\n", countsMs,
                viewMs, chipsMs, selectionMs);
    const double storeMs = countsMs + viewMs + chipsMs + selectionMs;
    std::printf("mail window, wide layout, %d cached headers in %d accounts\n", total, kAccounts);
    std::printf("  one store change (a flag), screens refreshed and painted: %.2f ms median\n",
                changeMs);
    std::printf("    of which the store's computations: %.2f ms\n", storeMs);
    std::printf("    the UI's share: %.2f ms (aim <= 16 ms)\n", changeMs - storeMs);
    store.dispose();
    return 0;
}

// In a fresh process: the program's start-up on `dir` up to the first paint of the mail
// window (the sidebar is part of it in the wide layout).
int startUp(const QString& dir, QElapsedTimer& sinceMain, int argc, char* argv[]) {
    qputenv("QUORVEL_DATA", dir.toLocal8Bit());
    registerMailScheme();
    QApplication app(argc, argv);
    QWidget window;
    double firstPaintMs = -1;
    struct PaintWatch : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint && watched->objectName() == u"sidebar"_qs) {
                onPaint();
            }
            return false;
        }
    } watch;
    watch.onPaint = [&] {
        if (firstPaintMs < 0) {
            firstPaintMs = double(sinceMain.nsecsElapsed()) / 1e6;
            QTimer::singleShot(0, &app, &QCoreApplication::quit);
        }
    };
    app.installEventFilter(&watch);
    quorvel::app::run(&window, {});
    window.resize(1440, 860);
    QTimer::singleShot(0, &window, [&window] { window.show(); });
    app.exec();
    std::printf("  start to the first painted mail window: %.0f ms (in the process)\n",
                firstPaintMs);
    return firstPaintMs < 0 ? 1 : 0;
}

int startUpFromFreshProcess(const QString& program) {
    QTemporaryDir dir;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QRandomGenerator rng(42);
    int headers = 0;
    JsonOut accounts;
    accounts.startArray();
    for (int a = 0; a < kAccounts; ++a) {
        const AccountConfig account = accountNumber(a);
        account.writeJson(accounts);
        JsonOut folders;
        folders.startArray();
        for (const FolderInfo& f : folderList()) {
            f.writeJson(folders);
        }
        folders.endArray();
        write(dir.path() + u"/folders/"_qs + account.id + u".json"_qs, folders.bytes());
        for (const auto& [folder, count] : kFolders) {
            write(dir.path() + u"/"_qs + MailStore::_cacheFile(account.id, folder),
                  binaryCache(*makeCache(rng, account.id, folder, count, 4000, now)));
            headers += count;
        }
    }
    accounts.endArray();
    write(dir.path() + u"/accounts.json"_qs, accounts.bytes());
    std::printf("start-up with %d cached headers in %d accounts\n", headers, kAccounts);
    QElapsedTimer sinceSpawn;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    sinceSpawn.start();
    child.start(program, {u"--start"_qs, dir.path()});
    child.waitForFinished(-1);
    std::printf("  process start to exit after that paint: %.0f ms\n",
                double(sinceSpawn.nsecsElapsed()) / 1e6);
    return child.exitCode();
}

}  // namespace

int main(int argc, char* argv[]) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    if (argc == 3 && QByteArray(argv[1]) == "--start") {
        return startUp(QString::fromLocal8Bit(argv[2]), sinceMain, argc, argv);
    }
    int rc = 0;
    {
        registerMailScheme();
        QApplication app(argc, argv);
        rc = storeChange();
        const QString program = QCoreApplication::applicationFilePath();
        rc |= startUpFromFreshProcess(program);
    }
    return rc;
}

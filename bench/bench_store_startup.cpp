// Start-up of the store: a data directory with 4 accounts, each with a 20,000-header
// inbox cache and a 5,000-header Sent cache (binary cache files). Prints the time from init() to
// `loaded` and the memory the caches take per header beyond their strings.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_support.h"
#include "core/models/binary_cache.h"
#include "core/store/mail_store.h"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

// Creates the missing directories above the file and replaces a file already there, so a "--keep"
// directory can be generated into again. The data is on its way to the file by the return, when
// QFile closes it.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

}  // namespace

// Measures in a fresh process, so that memory the generator used does not blur the figures.
int measure(QCoreApplication& app, const QString& dir, qint64 headers, qint64 strings,
            qint64 fileBytes);

// Runs in two roles. Without arguments it generates the data directory and then starts its own
// executable with "--load", the directory and three totals; that child only measures. The six
// arguments tested for are the program name, the flag, the directory and the totals.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc == 6 && QByteArray(argv[1]) == "--load") {
        return measure(app, QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong(),
                       QByteArray(argv[4]).toLongLong(), QByteArray(argv[5]).toLongLong());
    }
    // "--keep DIR" generates into DIR and leaves it there (for profiling the "--load" step).
    QTemporaryDir temporary;
    const bool keep = argc == 3 && QByteArray(argv[1]) == "--keep";
    const QString root = keep ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    // Gives the chosen root the path() call of a QTemporaryDir, so the code below is the same for
    // both cases. It holds a reference, so `root` has to outlive it.
    struct {
        const QString& p;
        QString path() const { return p; }
    } dir{root};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The seed is fixed, but the current time is passed to the generator as well, so runs on
    // different days need not give identical files.
    QRandomGenerator rng(42);
    // Totals that the child gets on its command line, since it does not see the generated headers
    // before loading them.
    qint64 headers = 0;
    qint64 strings = 0;
    qint64 fileBytes = 0;
    qint64 jsonBytes = 0;  // the same caches in the JSON form
    JsonOut accounts;
    accounts.startArray();
    for (int a = 0; a < 4; ++a) {
        AccountConfig account;
        account.id = u"acc00"_qs + QString::number(a);
        account.email = u"user"_qs + QString::number(a) + u"@example.test"_qs;
        account.login = account.email;
        // A loopback address keeps connection attempts made during the measurement on this
        // machine.
        account.imapHost = u"127.0.0.1"_qs;
        account.imapPort = 1;
        account.smtpHost = u"127.0.0.1"_qs;
        account.smtpPort = 1;
        account.writeJson(accounts);
        JsonOut folders;
        folders.startArray();
        FolderInfo inbox{u"INBOX"_qs, u"INBOX"_qs, FolderRole::inbox, 0, 0, true};
        FolderInfo sent{u"Sent"_qs, u"Sent"_qs, FolderRole::sent, 0, 0, true};
        inbox.writeJson(folders);
        sent.writeJson(folders);
        folders.endArray();
        write(dir.path() + u"/folders/"_qs + account.id + u".json"_qs, folders.bytes());
        // 25,000 headers per account, 100,000 over the four accounts.
        for (const auto& [folder, count] : {std::pair{u"INBOX"_qs, 20000}, {u"Sent"_qs, 5000}}) {
            auto cache = makeCache(rng, account.id, folder, count, 3000, now);
            for (const HeaderPtr& h : cache->items) {
                strings += stringBytes(*h);
            }
            headers += count;
            // Only the binary form is written; the JSON encoding after it serves just to compare
            // the sizes.
            const QByteArray binary = binaryCache(*cache);
            fileBytes += binary.size();
            jsonBytes += toJsonBytes(*cache).size();
            write(dir.path() + u"/"_qs + MailStore::_cacheFile(account.id, folder), binary);
        }
    }
    accounts.endArray();
    write(dir.path() + u"/accounts.json"_qs, accounts.bytes());
    std::printf("cache files: %.1f MB binary, %.1f MB as JSON\n", double(fileBytes) / 1e6,
                double(jsonBytes) / 1e6);
    if (keep) {
        // Printed in the order in which "--load" expects them after the directory.
        std::printf("%lld %lld %lld\n", static_cast<long long>(headers),
                    static_cast<long long>(strings), static_cast<long long>(fileBytes));
        return 0;
    }
    QProcess child;
    // The child's figures go straight to this program's own output.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {u"--load"_qs, dir.path(), QString::number(headers), QString::number(strings),
                 QString::number(fileBytes)});
    // Waits without a time limit. The temporary directory is deleted when main returns, so the
    // child has to be finished by then.
    child.waitForFinished(-1);
    return child.exitCode();
}

int measure(QCoreApplication& app, const QString& dir, qint64 headers, qint64 strings,
            qint64 fileBytes) {
    // Read before the store is built, so that what the bare process already uses is subtracted
    // from the figures.
    const auto [rssBefore, peakBefore] = memory();
    MailStore store(Storage(dir), SecureSecretStore(u"QuorvelBench"_qs));
    QElapsedTimer timer;
    // Negative means not loaded yet. Later change notices find a time already set and leave it
    // alone, so the first notice with `loaded` set counts.
    double loadedMs = -1;
    QObject::connect(&store, &MailStore::changed, &store, [&] {
        if (store.loaded && loadedMs < 0) {
            loadedMs = double(timer.nsecsElapsed()) / 1e6;
            QCoreApplication::quit();
        }
    });
    LatencyProbe probe;
    probe.start();
    timer.start();
    // Returns when the start-up first has to wait; the time up to there is reported separately, as
    // the event loop cannot turn during it.
    auto init = store.init();
    const double syncMs = double(timer.nsecsElapsed()) / 1e6;
    // If loading finished inside init(), quit() was called before the loop ran and would not end
    // an exec() started now, so the loop is skipped.
    if (loadedMs < 0) {
        app.exec();
    }
    const double longestBlockMs = probe.stop();
    // Read before the counting below, whose set of pointers would otherwise be part of the memory
    // figure.
    const auto [rssAfter, peakAfter] = memory();
    qint64 held = 0;
    // The characters the caches really hold: a text shared by many headers counts once.
    QSet<const void*> counted;
    qint64 heldStrings = 0;
    auto count = [&](const QString& text) {
        // Strings that share their data have the same address, so the first one counts and the
        // rest are skipped. The caches stay alive during the count, so an address is not reused
        // for another text. QString holds UTF-16, hence two bytes per character.
        if (!counted.contains(text.constData())) {
            counted.insert(text.constData());
            heldStrings += text.size() * 2;
        }
    };
    for (const auto& [key, cache] : store.caches) {
        held += cache->items.size();
        for (const HeaderPtr& h : cache->items) {
            for (const QString* text : {&h->subject, &h->snippet, &h->from.name, &h->from.email}) {
                count(*text);
            }
            for (const QList<Addr>* list : {&h->to, &h->cc}) {
                for (const Addr& a : *list) {
                    count(a.name);
                    count(a.email);
                }
            }
            // These fields may be absent, so each is tested before its text is taken.
            for (const auto* text : {&h->unsubscribe, &h->messageId, &h->inReplyTo}) {
                if (*text) {
                    count(**text);
                }
            }
        }
    }
    std::printf("store start-up: %lld headers in %d caches, %.1f MB of cache files\n",
                static_cast<long long>(held), int(store.caches.size()), double(fileBytes) / 1e6);
    std::printf("  init() to loaded: %.0f ms (aim <= 300 ms)\n", loadedMs);
    std::printf(
        "  longest time the event loop did not turn: %.1f ms (aim <= 50 ms); "
        "init() itself returned after %.1f ms\n",
        longestBlockMs, syncMs);
    // For example, 100 MB more over 100,000 headers is 1000 bytes each; with 60 MB of strings, 600
    // of them are strings and 400 remain. `headers` is the divisor and must not be zero.
    const double perHeader = double(rssAfter - rssBefore) / double(headers);
    const double stringsPerHeader = double(strings) / double(headers);
    std::printf("  resident memory: +%.1f MB (%.0f bytes per header; strings %.0f of them)\n",
                double(rssAfter - rssBefore) / 1e6, perHeader, stringsPerHeader);
    std::printf("  beyond its strings: %.0f bytes per header (aim <= 400)\n",
                perHeader - stringsPerHeader);
    std::printf("  beyond the characters really held (shared texts once): %.0f bytes per header\n",
                double(rssAfter - rssBefore - heldStrings) / double(headers));
    std::printf(
        "  peak resident memory during start-up: %.1f MB (before: %.1f MB); "
        "steady after it: %.1f MB; peak / steady %.2f (aim <= 1.3)\n",
        double(peakAfter) / 1e6, double(peakBefore) / 1e6, double(rssAfter) / 1e6,
        double(peakAfter) / double(rssAfter));
    store.dispose();
    return 0;
}

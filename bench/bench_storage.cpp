// Writing and reading a folder cache of 50,000 realistic headers through Storage.
// Prints figures; asserts nothing.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "core/html_tools/html_tools.h"
#include "core/models/binary_cache.h"
#include "core/models/json.h"
#include "core/models/models.h"
#include "core/storage/built_files.h"
#include "core/storage/storage.h"
#include "core/store/mail_store.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

// The readers below are checked against this number, so a short read ends the run with an error
// instead of giving a good figure.
constexpr int kHeaders = 50000;
// Odd, so that the median is a measured value: of 7 sorted figures, index 3 has three on either
// side.
constexpr int kRounds = 7;

// Uses up one random number per call; the list must not be empty.
QString pick(QRandomGenerator& r, const QStringList& list) {
    return list.at(int(r.bounded(list.size())));
}

// Words are drawn independently, so the same one can come twice in a text. Cyrillic, Latin and
// punctuation are mixed, which gives the encoders both one-byte and longer UTF-8 sequences.
QString words(QRandomGenerator& r, int count) {
    static const QStringList vocabulary = {
        u"заказ"_s,   u"доставка"_s, u"счёт"_s,    u"встреча"_s,    u"проект"_s,    u"отчёт"_s,
        u"скидки"_s,  u"неделя"_s,   u"новости"_s, u"подписка"_s,   u"order"_s,     u"invoice"_s,
        u"meeting"_s, u"update"_s,   u"weekly"_s,  u"и"_s,          u"в"_s,         u"на"_s,
        u"для"_s,     u"по"_s,       u"вторник"_s, u"№"_s,          u"2026"_s,      u"—"_s,
        u"«важно»"_s, u"Привет"_s,   u"спасибо"_s, u"пожалуйста"_s, u"документы"_s, u"оплата"_s,
    };
    QStringList out;
    for (int i = 0; i < count; ++i) {
        out.append(pick(r, vocabulary));
    }
    return out.join(u' ');
}

// One of the eight names is empty, so senders without a display name occur as well. The address
// combines 5000 numbers with 4 domains, up to 20,000 different ones, so many addresses recur among
// the 50,000 headers.
Addr person(QRandomGenerator& r) {
    static const QStringList names = {u"Анна Петрова"_s, u"Иван Сидоров"_s,    u"ООО «Ромашка»"_s,
                                      u"Mailing Team"_s, u"Служба доставки"_s, QString(),
                                      u"Мария"_s,        u"Alex Johnson"_s};
    static const QStringList domains = {u"example.ru"_s, u"mail.example.com"_s, u"shop.example"_s,
                                        u"company.example.org"_s};
    return Addr(pick(r, names),
                u"user"_s + QString::number(r.bounded(5000)) + u'@' + pick(r, domains));
}

// The seed is fixed, so runs of the same build get the same headers and their figures can be
// compared. An added or removed random draw shifts the values drawn after it and changes the
// content, and with it the file size.
CachePtr makeCache() {
    QRandomGenerator r(42);
    auto cache = std::make_shared<FolderCache>();
    cache->uidValidity = 1700000000;
    qint64 date = 1767225600000;
    for (int i = 0; i < kHeaders; ++i) {
        auto h = std::make_shared<MailHeader>();
        h->accountId = u"k3x9qa"_s;
        h->folderPath = u"INBOX"_s;
        // Uids fall from 200000 to 150001 while the dates below fall as well, so the list runs
        // from newest to oldest by both.
        h->uid = 200000 - i;
        h->from = person(r);
        h->to.append(Addr(u"Я"_s, u"me@example.ru"_s));
        // Zero, one or two recipients beside the fixed one.
        for (int k = int(r.bounded(3)); k > 0; --k) {
            h->to.append(person(r));
        }
        if (r.bounded(4) == 0) {
            h->cc.append(person(r));
        }
        h->subject = words(r, 3 + int(r.bounded(8)));
        // Each header is at least one minute and less than 61 minutes older than the one before
        // it, so dates are strictly falling and no two are equal.
        date -= 60000 + r.bounded(3600000);
        h->date = date;
        // bounded(n) is zero once in n draws on average: here one message in five is unread, and
        // below one in twenty is flagged and one in ten answered.
        h->seen = r.bounded(5) != 0;
        h->flagged = r.bounded(20) == 0;
        h->answered = r.bounded(10) == 0;
        h->size = 2000 + r.bounded(200000);
        h->hasAttachments = r.bounded(6) == 0;
        h->isList = r.bounded(3) == 0;
        // Only list mail gets an unsubscribe link; in the other headers the field keeps its
        // initial state.
        if (h->isList) {
            h->unsubscribe = u"<https://list.example.com/unsubscribe?id="_s +
                             QString::number(r.generate64(), 36) + u">"_s;
        }
        // The index makes the id unique whatever the random part is.
        h->messageId = u"<"_s + QString::number(r.generate64(), 36) + u"."_s + QString::number(i) +
                       u"@mail.example.com>"_s;
        if (r.bounded(3) == 0) {
            h->inReplyTo = u"<"_s + QString::number(r.generate64(), 36) + u"@example.ru>"_s;
        }
        if (r.bounded(15) == 0) {
            h->replyTo = person(r);
        }
        // About one header in ten is left without a snippet, so the readers also meet records
        // where it is not filled in.
        if (r.bounded(10) != 0) {
            h->snippet = makeSnippet(words(r, 40));
        }
        cache->items.append(h);
    }
    return cache;
}

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

// Collects one figure per round. Both results need at least one value; neither checks for an empty
// list.
struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    // Sorts the values in place, so the order of the rounds is lost afterwards. best() looks
    // through the whole list and gives the same result before or after it.
    double median() {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    double best() { return *std::min_element(values.begin(), values.end()); }
};

}  // namespace

// The steps depend on each other: the JSON readers need the file that the first loop writes, the
// binary readers need the one from the binary loop, and one set of headers serves all the encoders
// and the store, so the figures are comparable. A failed read returns 1 before the table is
// printed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Storage storage(dir.path());
    const QString rel = u"cache/k3x9qa/"_s + safeName(u"INBOX"_s) + u".json"_s;

    // What writing into memory the process has not used before costs on this machine:
    // the encoder's output buffer is such memory, and so are the records a read builds.
    // Each round takes memory of its own, released only at the end.
    Figures fresh;
    {
        // Holding on to the blocks keeps the allocator from handing the same, already touched
        // memory to the next round.
        std::vector<QByteArray> held;
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer t;
            t.start();
            // Left uninitialised, so that the memset below is the first to touch the pages and
            // their faults fall inside the measured time.
            held.emplace_back(qsizetype(34) << 20, Qt::Uninitialized);
            std::memset(held.back().data(), 1, size_t(held.back().size()));
            fresh.add(ms(t.nsecsElapsed()));
        }
    }
    const CachePtr cache = makeCache();
    Figures encode, write, total, readFile, parse, convert, readAll;
    // Declared outside the loop because the size of the last encoding is needed for the throughput
    // figures and the comparison with the binary form.
    QByteArray bytes;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        bytes = toJsonBytes(*cache);
        // One clock runs through the round and the stages are differences: encoded at 100 ms and
        // written at 160 ms counts as 100 for encoding, 60 for writing and 160 in total.
        const qint64 encoded = t.nsecsElapsed();
        test::await(storage.writeJson(rel, bytes));
        const qint64 written = t.nsecsElapsed();
        encode.add(ms(encoded));
        write.add(ms(written - encoded));
        total.add(ms(written));
    }
    const double mb = double(bytes.size()) / 1e6;

    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        QFile file(storage.path(rel));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read back\n");
            return 1;
        }
        const QByteArray text = file.readAll();
        const qint64 read = t.nsecsElapsed();
        std::shared_ptr<JsonDocument> doc = parseJson(text);
        const qint64 parsed = t.nsecsElapsed();
        CachePtr back = FolderCache::fromJson(u"k3x9qa"_s, u"INBOX"_s, *doc);
        const qint64 converted = t.nsecsElapsed();
        // The clock was last read before this check, so neither the check nor the release of the
        // document and the records at the end of the round is in the figures.
        if (back->items.size() != kHeaders) {
            std::fprintf(stderr, "read back %lld headers\n", qlonglong(back->items.size()));
            return 1;
        }
        readFile.add(ms(read));
        parse.add(ms(parsed - read));
        convert.add(ms(converted - parsed));
        readAll.add(ms(converted));
    }
    // The streaming reader over the mapped file: on this thread, and through
    // readJsonTextAs on the worker as the store reads caches.
    auto parseText = [](const char* data, size_t size) {
        return FolderCache::fromJsonText(u"k3x9qa"_s, u"INBOX"_s, data, size);
    };
    Figures textRead, asyncTextRead;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        std::optional<CachePtr> back =
            Storage::readJsonTextFile<CachePtr>(storage.path(rel), parseText);
        textRead.add(ms(t.nsecsElapsed()));
        // An empty optional means the read gave no result; it has to be tested before the cache is
        // looked into.
        if (!back || (*back)->items.size() != kHeaders) {
            std::fprintf(stderr, "readJsonTextFile failed\n");
            return 1;
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        std::optional<CachePtr> back =
            test::await(storage.readJsonTextAs<CachePtr>(rel, parseText));
        asyncTextRead.add(ms(t.nsecsElapsed()));
        if (!back || (*back)->items.size() != kHeaders) {
            std::fprintf(stderr, "readJsonTextAs failed\n");
            return 1;
        }
    }
    // The text reader over the same bytes in memory, alternately as files give them (a
    // NUL after the text: strings scanned 16 bytes at a time) and without a NUL after them
    // (read byte by byte), with the page faults of the result in both.
    Figures terminatedRead, byteRead;
    {
        QFile file(storage.path(rel));
        file.open(QIODevice::ReadOnly);
        const QByteArray text = file.readAll();
        // A QByteArray keeps a NUL behind its own data, so a plain copy would not do. With one
        // more character, the byte after the original text is '}' instead; the size passed below
        // remains that of the original, so the extra character is not part of the text.
        const QByteArray unterminated = text + '}';
        for (int round = 0; round < kRounds; ++round) {
            // Running both variants within each round spreads slow changes in the machine's load
            // over the two alike.
            for (const bool terminated : {true, false}) {
                QElapsedTimer t;
                t.start();
                const CachePtr back = parseText(
                    terminated ? text.constData() : unterminated.constData(), size_t(text.size()));
                (terminated ? terminatedRead : byteRead).add(ms(t.nsecsElapsed()));
                if (back->items.size() != kHeaders) {
                    std::fprintf(stderr, "the text reader read %lld headers\n",
                                 qlonglong(back->items.size()));
                    return 1;
                }
            }
        }
    }
    // The document path on the worker, as readJsonAs gives it.
    Figures asyncRead;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        // Builds a whole document first and then the records from it, like the parse and build
        // stages above, but waits for the worker as well.
        std::optional<CachePtr> back =
            test::await(storage.readJsonAs<CachePtr>(rel, [](const JsonValue& v) {
                return FolderCache::fromJson(u"k3x9qa"_s, u"INBOX"_s, v);
            }));
        asyncRead.add(ms(t.nsecsElapsed()));
        if (!back || (*back)->items.size() != kHeaders) {
            std::fprintf(stderr, "readJsonAs failed\n");
            return 1;
        }
    }

    // The binary form the store keeps caches in: encoding, writing (on the writer thread,
    // with fsync), reading the mapped file here and on a worker.
    Figures binEncode, binEncodeKept, binTotal, binRead, binAsyncRead;
    // Lives across the rounds: its buffer is handed back to the encoder, the build function refers
    // to it, and its size is printed at the end.
    QByteArray binary;
    // Only the ending differs from the JSON file, so the two forms lie side by side and neither
    // overwrites the other.
    const QString binRel = u"cache/k3x9qa/"_s + safeName(u"INBOX"_s) + u".cache"_s;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        binary = binaryCache(*cache);
        binEncode.add(ms(t.nsecsElapsed()));
        // Into the buffer of the round before, as the store encodes save after save.
        QElapsedTimer kept;
        // This clock is not restarted before the write, so the later total covers the encoding
        // into the kept buffer plus the write, but not the first encoding of the round.
        kept.start();
        // Moving the array in gives up its old content and offers its memory for the new one; the
        // result is assigned back, so `binary` is valid again after this line.
        binary = binaryCache(*cache, std::move(binary));
        binEncodeKept.add(ms(kept.nsecsElapsed()));
        // Returning the array shares its bytes rather than copying them. It is captured by
        // reference, so the write has to be awaited before the next round changes it.
        const std::function<QByteArray()> build = [&binary] {
            return binary;
        };
        test::await(writeBuilt(storage, binRel, build));
        binTotal.add(ms(kept.nsecsElapsed()));
    }
    const std::function<CachePtr(const char*, size_t)> parseBinary = [](const char* data,
                                                                        size_t size) {
        return readBinaryCache(u"k3x9qa"_s, u"INBOX"_s, data, size);
    };
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        // Runs on this thread without an event loop in between, so the difference to the worker
        // figures below is the cost of handing the work over and waiting for it.
        std::optional<CachePtr> back = readMappedFile<CachePtr>(storage.path(binRel), parseBinary);
        binRead.add(ms(t.nsecsElapsed()));
        if (!back || (*back)->items.size() != kHeaders) {
            std::fprintf(stderr, "the binary reader failed\n");
            return 1;
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        std::optional<CachePtr> back =
            test::await(readMappedAs<CachePtr>(storage, binRel, parseBinary));
        binAsyncRead.add(ms(t.nsecsElapsed()));
        if (!back || (*back)->items.size() != kHeaders) {
            std::fprintf(stderr, "readMappedAs failed\n");
            return 1;
        }
    }

    // The store saving this cache as it does 400 ms after a change: the part that runs on
    // the UI thread (until the save first waits) and the whole save until the file is in
    // place; and the store opening the folder: reading the cache and building its view.
    Figures storeUi, storeWall, storeLongest, openFolder;
    {
        // A second Storage over the same directory. The inner block ends the store's life before
        // the results are printed.
        MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelBench"_s));
        // The store keeps the caches of its own accounts only.
        auto account = std::make_shared<AccountConfig>();
        account->id = u"k3x9qa"_s;
        account->email = u"bench@example.test"_s;
        store.accounts.append(account);
        const QString key = cacheKey(u"k3x9qa"_s, u"INBOX"_s);
        store.caches.insert(key, cache);
        for (int round = 0; round < kRounds; ++round) {
            // The probe is started before the save and stopped after it, so a stall at either end
            // of the save is seen too.
            bench::LatencyProbe probe;
            probe.start();
            QElapsedTimer t;
            t.start();
            // A QCoro task starts running when it is called and returns at its first suspension.
            // The time read on the next line is therefore the part that blocked this thread;
            // awaiting the task then lets the event loop turn until the rest is done.
            QCoro::Task<> save = store._saveCache(key);
            const qint64 untilWait = t.nsecsElapsed();
            test::await(std::move(save));
            storeWall.add(ms(t.nsecsElapsed()));
            storeUi.add(ms(untilWait));
            storeLongest.add(probe.stop());
        }
        // Takes the cache out of the store's memory, so that the loads below cannot be served from
        // it. The headers themselves stay alive through `cache`.
        store.caches.remove(key);
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer t;
            t.start();
            test::await(store._loadCache(u"k3x9qa"_s, u"INBOX"_s));
            // Asking for the messages is inside the measured time, because a folder is open only
            // once its view has been built.
            const qsizetype shown =
                store.messagesFor(ViewSpec::folder(u"k3x9qa"_s, u"INBOX"_s)).size();
            openFolder.add(ms(t.nsecsElapsed()));
            // Removed again so that the next round starts from the same state; done after the
            // clock was read.
            store.caches.remove(key);
            if (shown != kHeaders) {
                std::fprintf(stderr, "the folder view shows %lld headers\n", qlonglong(shown));
                return 1;
            }
        }
        // Called while the store still exists and before its destructor runs at the end of the
        // block.
        store.dispose();
    }

    // Throughput in the table is the size in millions of bytes over the median in seconds: 40 MB
    // in a median of 200 ms is printed as 200 MB/s. The aims are only printed beside the figures;
    // missing one does not change the exit code.
    std::printf("FolderCache with %d headers: %.1f MB of JSON (%d rounds, median / best)\n",
                kHeaders, mb, kRounds);
    std::printf("  (first write to 34 MB of new memory: %.1f / %.1f ms)\n", fresh.median(),
                fresh.best());
    std::printf("  encode                  %8.1f / %8.1f ms\n", encode.median(), encode.best());
    std::printf("  writeJson (incl. fsync) %8.1f / %8.1f ms\n", write.median(), write.best());
    std::printf("  encode + writeJson      %8.1f / %8.1f ms   (aim <= 200 ms)\n", total.median(),
                total.best());
    std::printf("  read file               %8.1f / %8.1f ms\n", readFile.median(), readFile.best());
    std::printf("  parse JSON              %8.1f / %8.1f ms   %6.0f MB/s\n", parse.median(),
                parse.best(), mb / (parse.median() / 1000));
    std::printf("  build records           %8.1f / %8.1f ms\n", convert.median(), convert.best());
    std::printf("  read + parse + build    %8.1f / %8.1f ms   %6.0f MB/s\n", readAll.median(),
                readAll.best(), mb / (readAll.median() / 1000));
    std::printf("  readJsonAs (worker)     %8.1f / %8.1f ms   %6.0f MB/s\n", asyncRead.median(),
                asyncRead.best(), mb / (asyncRead.median() / 1000));
    std::printf("  text reader, mapped     %8.1f / %8.1f ms   %6.0f MB/s   (aim >= 200 MB/s)\n",
                textRead.median(), textRead.best(), mb / (textRead.median() / 1000));
    std::printf("  readJsonTextAs (worker) %8.1f / %8.1f ms   %6.0f MB/s\n", asyncTextRead.median(),
                asyncTextRead.best(), mb / (asyncTextRead.median() / 1000));
    std::printf(
        "  text reader, in memory, NUL after the text %8.1f / %8.1f ms;"
        " without it (byte by byte) %8.1f / %8.1f ms\n",
        terminatedRead.median(), terminatedRead.best(), byteRead.median(), byteRead.best());
    // 100 % would mean that both forms are equally large; lower is smaller than the JSON.
    std::printf("binary form: %.1f MB (%.0f %% of the JSON)\n", double(binary.size()) / 1e6,
                100.0 * double(binary.size()) / double(bytes.size()));
    std::printf("  encode                  %8.1f / %8.1f ms\n", binEncode.median(),
                binEncode.best());
    std::printf("  encode, buffer kept     %8.1f / %8.1f ms\n", binEncodeKept.median(),
                binEncodeKept.best());
    std::printf("  encode (kept) + write (fsync) %8.1f / %8.1f ms\n", binTotal.median(),
                binTotal.best());
    std::printf("  read mapped + build     %8.1f / %8.1f ms\n", binRead.median(), binRead.best());
    std::printf("  readMappedAs (worker)   %8.1f / %8.1f ms\n", binAsyncRead.median(),
                binAsyncRead.best());
    std::printf("  store saves the cache   %8.1f / %8.1f ms   (aim <= 200 ms)\n",
                storeWall.median(), storeWall.best());
    // The last figure is the median over the rounds of each round's longest stall, not the worst
    // stall of the whole run.
    std::printf(
        "    of it on the UI thread %7.1f / %8.1f ms   (aim <= 20 ms); longest stall %.1f ms\n",
        storeUi.median(), storeUi.best(), storeLongest.median());
    std::printf("  store opens the folder  %8.1f / %8.1f ms   (cache read + view; aim <= 150 ms)\n",
                openFolder.median(), openFolder.best());
    return 0;
}

// The local body index: indexing speed on one core, size against the indexed text, query
// times to the first 50 hits, how long the UI thread is held while it indexes and
// searches, and the background download of 10,000 bodies against the floor of one raw
// "UID FETCH 1:* (BODY.PEEK[])" of the same messages from the same server.
// Prints figures; asserts nothing.
//
//   bench_body_index [messages]     (default 100,000; the download part needs the servers)

#include <time.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#ifdef Q_OS_LINUX
#include <unistd.h>
#endif
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "core/search/body_index.h"
#include "core/search/sqlite_db.h"
#include "core/store/mail_store.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Flushed after each line, so a long run shows its figures as they come even when stdout is a
// pipe.
void say(const QString& text) {
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Lemmas of the system's spelling dictionaries, drawn with a Zipf distribution; Russian
// nouns get case endings so the stemmer has work to do.
class Corpus {
public:
    // Fixed seeds here and in load() give the same texts on each run with the same dictionaries.
    // The running sums are the Zipf table that pick() searches: weights 1, 1/2, 1/3 become 1, 1.5,
    // 1.83, so entry i belongs to word i and the two lists must stay in step.
    Corpus() : rng_(42) {
        ru_ = load(u"/usr/share/hunspell/ru_RU.dic"_s, true);
        en_ = load(u"/usr/share/hunspell/en_US.dic"_s, false);
        for (QStringList* list : {&ru_, &en_}) {
            std::vector<double>& cum = list == &ru_ ? ruCum_ : enCum_;
            double sum = 0;
            for (qsizetype i = 0; i < list->size(); ++i) {
                sum += 1.0 / double(i + 1);
                cum.push_back(sum);
            }
        }
    }
    // Must be checked before text() is called: pick() reads the last running sum, which does not
    // exist when a dictionary could not be opened and its list is empty.
    bool ready() const { return ru_.size() > 1000 && en_.size() > 1000; }

    // About `bytes` of text, Russian or English, with the planted words now and then.
    QString text(bool russian, int bytes) {
        QString out;
        int sentence = 0;
        // Size is estimated, not encoded: a Cyrillic letter takes two bytes in UTF-8, so a Russian
        // text of 1500 bytes stops at about 750 characters. Spaces and stops are counted double
        // too, so the real size is a little off.
        while (out.size() * (russian ? 2 : 1) < bytes) {
            QString word = russian ? inflect(pick(ru_, ruCum_)) : pick(en_, enCum_);
            // One draw settles all the plants, so each group replaces about one word in 400. A
            // draw of 2 changes nothing in an English text.
            const quint32 plant = rng_.bounded(400);
            if (plant == 0) {
                word = russian ? planted(kLetters) : u"invoice"_s;
            } else if (plant == 1) {
                word = russian ? planted(kReports) : u"payments"_s;
            } else if (plant == 2 && russian) {
                word = u"договор аренды"_s;
            }
            if (sentence == 0 && !word.isEmpty()) {
                word[0] = word[0].toUpper();
            }
            out += word;
            // The limit is drawn anew after each word, so a sentence ends after 9 words at the
            // earliest (draw 0) and after 16 at the latest (draw 7).
            if (++sentence > 8 + int(rng_.bounded(8))) {
                out += u". "_s;
                sentence = 0;
            } else {
                out += u' ';
            }
            // Independent of the sentence count, so a paragraph break may fall inside a sentence.
            if (rng_.bounded(60) == 0) {
                out += u"\n\n"_s;
            }
        }
        return out;
    }

    QString subject(bool russian) { return text(russian, 50); }
    // Shared with makeMessage(), so its choices and the words come from one sequence: one more or
    // one fewer draw anywhere changes the texts that follow.
    QRandomGenerator& rng() { return rng_; }

private:
    static inline const QStringList kLetters{u"письмо"_s, u"письма"_s,   u"письму"_s, u"письмом"_s,
                                             u"письме"_s, u"письмами"_s, u"письмах"_s};
    static inline const QStringList kReports{u"отчёт"_s,  u"отчёта"_s,  u"отчётом"_s,
                                             u"отчеты"_s, u"отчётов"_s, u"отчетами"_s};

    QString planted(const QStringList& forms) { return forms[int(rng_.bounded(forms.size()))]; }

    // Inverts the running sums: a number between 0 and their total picks the first entry not below
    // it. With sums 1, 1.5, 1.83 a draw of 1.2 gives the second word. The draw does not exceed the
    // total, so the search does not run off the end.
    QString pick(const QStringList& words, const std::vector<double>& cum) {
        const double r = rng_.generateDouble() * cum.back();
        const auto it = std::lower_bound(cum.begin(), cum.end(), r);
        return words[qsizetype(it - cum.begin())];
    }

    // Picks an ending by the last letter: "стол" may become "столом", and "книга" loses its "а"
    // before "ами" is added. Other words stay as they are. The word must not be empty; load()
    // keeps none shorter than three letters.
    QString inflect(QString w) {
        // The empty ending stands twice, so the bare form comes up in 2 of 11 draws.
        static const QStringList consonant{u""_s,  u""_s,   u"а"_s,  u"у"_s,   u"ом"_s, u"е"_s,
                                           u"ы"_s, u"ов"_s, u"ам"_s, u"ами"_s, u"ах"_s};
        static const QStringList a{u"а"_s, u"ы"_s, u"е"_s, u"у"_s, u"ой"_s, u"ами"_s, u"ах"_s};
        const QChar last = w.back();
        if (QStringLiteral("бвгджзклмнпрстфхцчшщ").contains(last)) {
            return w + consonant[int(rng_.bounded(consonant.size()))];
        }
        if (last == u'а') {
            w.chop(1);
            return w + a[int(rng_.bounded(a.size()))];
        }
        return w;
    }

    static QStringList load(const QString& path, bool russian) {
        QFile f(path);
        QStringList out;
        if (!f.open(QIODevice::ReadOnly)) {
            return out;
        }
        const QString all = QString::fromUtf8(f.readAll());
        for (QStringView line : QStringView(all).split(u'\n')) {
            // A dictionary line is a word, optionally followed by a slash and affix flags; the
            // flags are cut off here.
            const QStringView word =
                line.left(line.indexOf(u'/') < 0 ? line.size() : line.indexOf(u'/'));
            if (word.size() < 3 || word.size() > 12) {
                continue;
            }
            bool ok = true;
            for (QChar c : word) {
                // Lower-case letters of the one alphabet pass, which drops names, hyphenated words
                // and the entry count on the first line. "ё" lies outside the range from "а" to
                // "я", so words with it are dropped as well.
                ok = ok && (russian ? (c >= u'а' && c <= u'я') : (c >= u'a' && c <= u'z'));
            }
            // Without these stems in the vocabulary, the letter and report words in a text come
            // from planting alone, at its known rate.
            if (ok && !word.startsWith(u"пис") && !word.startsWith(u"отч")) {
                out.append(word.toString());
            }
        }
        // A word's position becomes its Zipf rank, so in dictionary order the most frequent words
        // would all be neighbours in the alphabet. The cut comes after the shuffle, to sample the
        // whole dictionary.
        QRandomGenerator shuffle(7);
        std::shuffle(out.begin(), out.end(), shuffle);
        return out.mid(0, russian ? 40000 : 25000);
    }

    QRandomGenerator rng_;
    QStringList ru_, en_;
    std::vector<double> ruCum_, enCum_;
};

// About six messages in ten are Russian. The UTF-8 size of the subject, people and text is added
// to textBytes, the base of the percentages printed later; it has to be counted here, because the
// message is moved into the index afterwards.
IndexedMessage makeMessage(Corpus& corpus, qint64 uid, qint64& textBytes) {
    const bool russian = corpus.rng().bounded(10) < 6;
    IndexedMessage m;
    m.key = IndexKey{u"bench"_s, u"INBOX"_s, 1, uid};
    m.messageId = u"<"_s + QString::number(uid) + u"@bench.example>"_s;
    m.date = 1767225600000 + uid * 60000;
    m.subject = corpus.subject(russian);
    m.people = u"Мария Иванова maria@example.ru Alice Petrova alice@example.test"_s;
    m.text = corpus.text(russian, 1500 + int(corpus.rng().bounded(3000)));
    textBytes += m.subject.toUtf8().size() + m.people.toUtf8().size() + m.text.toUtf8().size();
    return m;
}

qint64 fileSize(const QString& path) {
    qint64 sum = 0;
    // In WAL mode recent pages may still be in the "-wal" file. When there is none, its size is 0
    // and the sum is the main file alone.
    for (const char* suffix : {"", "-wal"}) {
        sum += QFileInfo(path + QLatin1String(suffix)).size();
    }
    return sum;
}

// The longest time the event loop did not get to a 1 ms timer while `work` runs to its end.
double longestStall(const std::function<QCoro::Task<>()>& work) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 worst = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start(1);
    await(work(), 600000);
    // The gap after the last tick has no tick to report it, so it is added by hand; otherwise a
    // stall at the very end would be missed.
    worst = std::max(worst, clock.nsecsElapsed() - last);
    return double(worst) / 1e6;
}

void indexFigures(int count) {
    Corpus corpus;
    if (!corpus.ready()) {
        say(u"the spelling dictionaries (hunspell-ru, hunspell-en-us) are missing"_s);
        return;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(u"index.sqlite"_s);
    qint64 textBytes = 0;
    double wall = 0;
    double indexCpu = 0;
    {
        // Scoped, so that the index object is gone before the file is measured and then opened
        // again for the queries.
        BodyIndex index(path);
        await(index.flush());
        // Made in slices, so the text is never all in memory; the worker's CPU time is
        // the process's minus this thread's.
        constexpr int kSlice = 2000;
        for (int from = 1; from <= count; from += kSlice) {
            std::vector<IndexedMessage> slice;
            for (int uid = from; uid < from + kSlice && uid <= count; ++uid) {
                slice.push_back(makeMessage(corpus, uid, textBytes));
            }
            // The clocks start once the slice is made, which keeps the cost of inventing text out
            // of the figures.
            QElapsedTimer t;
            t.start();
            const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            const double mine = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            for (IndexedMessage& m : slice) {
                index.add(std::move(m));
            }
            // The adds are queued for the worker, so without this wait the clocks would stop
            // before the work is done.
            await(index.flush(), 600000);
            // If the process used 3.0 s and this thread 0.4 s since the slice began, 2.6 s go to
            // the worker.
            indexCpu += (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
                        (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mine);
            wall += double(t.elapsed()) / 1000.0;
        }
    }
    const qint64 size = fileSize(path);
    say(u"indexed %1 messages, %2 MB of text: %3 s wall, %4 s CPU of the worker -> %5 messages/s on one core"_s
            .arg(count)
            .arg(double(textBytes) / 1e6, 0, 'f', 1)
            .arg(wall, 0, 'f', 1)
            .arg(indexCpu, 0, 'f', 1)
            .arg(double(count) / indexCpu, 0, 'f', 0));
    say(u"index file %1 MB = %2 % of the indexed text"_s.arg(double(size) / 1e6, 0, 'f', 1)
            .arg(100.0 * double(size) / double(textBytes), 0, 'f', 1));
    // Where the bytes are: each table and index of the file.
    try {
        sqlite::DbPtr db = sqlite::openDb(path, false);
        // dbstat is an optional virtual table with a row per page, so the sum per name is the
        // space of one table or index. Where SQLite was built without it, the statement throws and
        // the breakdown is skipped. The shares are of the indexed text, not of the file.
        sqlite::Statement parts(
            db.get(), "SELECT name, sum(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC");
        QStringList shares;
        while (parts.step()) {
            shares.append(u"%1 %2 %"_s.arg(parts.text(0))
                              .arg(100.0 * double(parts.int64(1)) / double(textBytes), 0, 'f', 1));
        }
        say(u"  of which: "_s + shares.join(u", "_s));
    } catch (const sqlite::SqliteError&) {
        say(u"  (no breakdown: this SQLite has no dbstat table)"_s);
    }

    BodyIndex index(path);
    await(index.flush());
    // Several queries use another form than the planted one ("invoices" for "invoice", "payment"
    // for "payments", "отчет" for "отчёт"), so their hit counts also show how word forms are
    // matched.
    const QList<std::pair<QString, QString>> queries{
        {u"one word RU"_s, u"письмо"_s},
        {u"one word RU form"_s, u"письмами"_s},
        {u"one word RU ё/е"_s, u"отчет"_s},
        {u"one word EN"_s, u"invoices"_s},
        {u"two words RU"_s, u"письмо отчёт"_s},
        {u"two words EN"_s, u"invoice payment"_s},
        {u"phrase RU (words)"_s, u"\"договор аренды\""_s},
        {u"prefix RU"_s, u"догов*"_s},
        {u"prefix EN"_s, u"invo*"_s}};
    for (const auto& [label, q] : queries) {
        QElapsedTimer t;
        t.start();
        // Timed apart from the 15 repeats, which can profit from what this run has already read.
        // The hit count stops at the limit of 50, and a search without a result counts as 0.
        const qsizetype hits = index.searchNow(q, 50).value_or(QList<BodyHit>()).size();
        const double first = double(t.nsecsElapsed()) / 1e6;
        QList<double> runs;
        for (int i = 0; i < 15; ++i) {
            t.restart();
            index.searchNow(q, 50);
            runs.append(double(t.nsecsElapsed()) / 1e6);
        }
        std::sort(runs.begin(), runs.end());
        say(u"  %1 %2: %3 hits, first %4 ms, median %5 ms, worst %6 ms"_s.arg(label, -18)
                .arg(q, -20)
                .arg(hits)
                .arg(first, 0, 'f', 2)
                .arg(runs[runs.size() / 2], 0, 'f', 2)
                .arg(runs.last(), 0, 'f', 2));
    }

    // The UI thread while the worker indexes 5,000 more messages and while 30 searches run.
    std::vector<IndexedMessage> more;
    qint64 ignored = 0;
    // The uids go on after the last indexed one, so the keys are new. The messages are made before
    // the measurement, because making them on this thread would count as a stall.
    for (int uid = count + 1; uid <= count + 5000; ++uid) {
        more.push_back(makeMessage(corpus, uid, ignored));
    }
    // The coroutine reaches its captures through the lambda object, which must therefore outlive
    // it; the temporary passed here lives until longestStall() returns.
    const double indexing = longestStall([&]() -> QCoro::Task<> {
        for (IndexedMessage& m : more) {
            index.add(std::move(m));
        }
        co_await index.flush();
    });
    const double searching = longestStall([&]() -> QCoro::Task<> {
        // Each search is awaited before the next starts, so the searches do not overlap.
        for (int i = 0; i < 30; ++i) {
            co_await index.search(i % 2 ? u"письмо отчёт"_s : u"догов*"_s);
        }
    });
    say(u"UI thread held at most %1 ms while 5,000 messages were indexed (the adds queued in "
        u"one go), %2 ms during 30 searches"_s.arg(indexing, 0, 'f', 1)
            .arg(searching, 0, 'f', 1));
}

// A blocking, minimal client that reads one command's answer and counts its bytes.
qint64 rawFetch(const QString& user, const QString& password, const QString& folder) {
    QTcpSocket s;
    s.connectToHost(TestEnv::host(), quint16(TestEnv::port("IMAP_PORT")));
    if (!s.waitForConnected(10000)) {
        return -1;
    }
    qint64 bytes = 0;
    auto untilTag = [&](const QByteArray& tag) {
        QByteArray line;
        while (true) {
            while (!s.canReadLine()) {
                if (!s.waitForReadyRead(120000)) {
                    return false;
                }
            }
            line = s.readLine();
            bytes += line.size();
            // A line ending in "{2048}" announces 2048 raw bytes, after which the same line goes
            // on. They are skipped by count, since a message line that happens to begin with the
            // tag would otherwise end the answer early. The loop repeats because the rest of the
            // line may announce another literal. The 4 taken off are the brace before the number
            // and the three characters after it.
            while (line.endsWith("}\r\n")) {
                const qsizetype open = line.lastIndexOf('{');
                qint64 n = line.mid(open + 1, line.size() - open - 4).toLongLong();
                bytes += n;
                while (n > 0) {
                    if (s.bytesAvailable() == 0 && !s.waitForReadyRead(120000)) {
                        return false;
                    }
                    n -= s.read(n).size();
                }
                while (!s.canReadLine()) {
                    if (!s.waitForReadyRead(120000)) {
                        return false;
                    }
                }
                line = s.readLine();
            }
            if (line.startsWith(QByteArray(tag + ' '))) {
                return line.startsWith(QByteArray(tag + " OK"));
            }
        }
    };
    // Both commands go out without waiting; the answers are then told apart by their tags, in the
    // order sent.
    s.write("a LOGIN " + user.toUtf8() + ' ' + password.toUtf8() + "\r\n");
    s.write("b SELECT \"" + folder.toUtf8() + "\"\r\n");
    if (!untilTag("a") || !untilTag("b")) {
        return -1;
    }
    // PEEK leaves the messages unread, so fetching the folder again finds the same flags.
    s.write("c UID FETCH 1:* (BODY.PEEK[])\r\n");
    return untilTag("c") ? bytes : -1;
}

void downloadFigures() {
    if (!TestEnv::available()) {
        say(u"download: the test mail servers are not running (use ./dev.sh bench)"_s);
        return;
    }
    constexpr int kMessages = 10000;
    const QString user = TestEnv::value("USER_ALICE");
    const QString password = TestEnv::value("PASS_ALICE");
    // A new name for each run, so messages seeded earlier are not counted again.
    const QString folder = u"Bodies"_s + newId();
    QProcess seed;
    seed.start(u"python3"_s, {QStringLiteral(QUORVEL_SOURCE_DIR "/testenv/seed.py"), u"--home"_s,
                              TestEnv::value("MAIL_HOME_ALICE"), u"--count"_s,
                              QString::number(kMessages), u"--folder"_s, folder});
    if (!seed.waitForFinished(300000) || seed.exitCode() != 0) {
        say(u"seeding failed: "_s + QString::fromUtf8(seed.readAllStandardError()));
        return;
    }
    // The server takes the new files into its index once (a read-write SELECT), and the
    // seeded files reach the disk, so that neither figure pays for writing them.
    rawFetch(user, password, folder);
#ifdef Q_OS_LINUX
    ::sync();
#endif

    QElapsedTimer t;
    t.start();
    const qint64 rawBytes = rawFetch(user, password, folder);
    const double rawMs = double(t.elapsed());

    QTemporaryDir dir;
    auto store = std::make_unique<MailStore>(Storage(dir.path()), SecureSecretStore());
    // Both are switched off before init(), and the account, session and folder cache are put in by
    // hand below, so that the download starts where the clock does.
    store->autoStart = false;
    store->push = false;
    await(store->init());
    auto account = std::make_shared<AccountConfig>();
    account->id = u"bench"_s;
    account->email = u"alice@example.test"_s;
    account->login = user;
    account->imapHost = TestEnv::host();
    account->imapPort = TestEnv::port("IMAP_PORT");
    account->imapSecurity = Security::none;
    store->accounts.append(account);
    auto session = std::make_shared<ImapSession>(*account, password);
    store->sessions.insert(account->id, session);
    auto cache = std::make_shared<FolderCache>();
    // The download needs the headers in the cache; they are fetched before the clock restarts, so
    // the figure is for bodies, like the raw fetch.
    await(session->syncFolder(folder, cache, kMessages), 600000);
    store->caches.insert(cacheKey(account->id, folder), cache);
    store->settings.offlineDays = -1;
    t.restart();
    await(store->downloadOffline(), 1200000);
    const double downloadMs = double(t.elapsed());
    await(store->bodyIndex->flush(), 600000);
    // The clock was not restarted, so this includes the download: 4 s of download and 1.5 s more
    // of indexing print as 5.5 s.
    const double indexedMs = double(t.elapsed());
    const qint64 indexed = await(store->bodyIndex->count());
    say(u"download of %1 bodies (%2 MB): raw UID FETCH 1:* (BODY.PEEK[]) %3 s; ours %4 s to "
        u"disk (%5x the raw fetch), %6 s with %7 indexed"_s.arg(store->offline.done)
            .arg(double(rawBytes) / 1e6, 0, 'f', 1)
            .arg(rawMs / 1000, 0, 'f', 2)
            .arg(downloadMs / 1000, 0, 'f', 2)
            .arg(downloadMs / rawMs, 0, 'f', 2)
            .arg(indexedMs / 1000, 0, 'f', 2)
            .arg(indexed));
    // Called by hand, because the store is then released from its pointer and its destructor does
    // not run.
    store->dispose();
    (void)store.release();
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // An argument that is not a number becomes 0, which the next line turns into the default, as
    // it does a negative count.
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    indexFigures(count > 0 ? count : 100000);
    downloadFigures();
    return 0;
}

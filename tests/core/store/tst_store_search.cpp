#include <QRandomGenerator>
#include <QSemaphore>
#include <QStringMatcher>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include "core/store/folded_search.h"
#include "core/store/mail_store.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

bool qtFinds(const QString& word, const QString& text) {
    return QStringMatcher(word, Qt::CaseInsensitive).indexIn(text) >= 0;
}

// 42,000 headers in two caches of one account, enough to be searched in several runs
// side by side; some messages of the archive are copies of inbox messages.
void addManyHeaders(MailStore& store) {
    const QStringList words = {u"Отчёт"_s, u"квартал"_s, u"СЧЁТ"_s,     u"release"_s,
                               u"Beta"_s,  u"встреча"_s, u"timeline"_s, u"ДОГОВОР"_s};
    QRandomGenerator rng(23);
    auto some = [&](int count) {
        QStringList out;
        for (int i = 0; i < count; ++i) {
            out.append(words[int(rng.bounded(words.size()))]);
        }
        return out.join(u' ');
    };
    const QString folders[] = {u"INBOX"_s, u"Archive"_s};
    const int sizes[] = {30000, 12000};
    for (int f = 0; f < 2; ++f) {
        auto cache = std::make_shared<FolderCache>();
        for (int i = 0; i < sizes[f]; ++i) {
            auto h = std::make_shared<MailHeader>();
            h->accountId = u"a1"_s;
            h->folderPath = folders[f];
            h->uid = sizes[f] - i;
            h->subject = some(2);
            h->snippet = some(3);
            h->from = Addr(some(1), u"p"_s + QString::number(rng.bounded(50)) + u"@x.example"_s);
            const int message = f == 1 && i % 3 == 0 ? int(rng.bounded(sizes[0])) : f * 100000 + i;
            h->messageId = u"<m"_s + QString::number(message) + u"@x>"_s;
            cache->items.append(h);
        }
        store.caches.insert(cacheKey(u"a1"_s, folders[f]), cache);
    }
}

}  // namespace

class TestStoreSearch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The fast matcher finds exactly what Qt's case-insensitive matcher finds.
    void matcherAgreesWithQt_data() {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("found");
        QTest::newRow("cyrillic, other case") << u"отчёт"_s << u"Квартальный ОТЧЁТ"_s << true;
        QTest::newRow("ё is not е") << u"елка"_s << u"ЁЛКА"_s << false;
        QTest::newRow("ё in both cases") << u"ёлка"_s << u"ЁЛКА"_s << true;
        QTest::newRow("kelvin sign folds to k") << u"kb"_s << u"5 \u212AB"_s << true;
        QTest::newRow("long s folds to s") << u"st"_s << u"\u017Ft"_s << true;
        QTest::newRow("final sigma") << u"σ"_s << u"λόγος"_s << true;
        QTest::newRow("sharp s is no ss") << u"straße"_s << u"STRASSE"_s << false;
        QTest::newRow("dotted capital I") << u"i"_s << u"İ"_s << false;
        QTest::newRow("titlecase digraph") << u"ǆa"_s << u"xǅA"_s << true;
        QTest::newRow("text shorter than the word") << u"abc"_s << u"ab"_s << false;
        QTest::newRow("empty text") << u"x"_s << QString() << false;
        QTest::newRow("word with a surrogate pair") << u"😀b"_s << u"a😀B"_s << true;
        QTest::newRow("after a surrogate pair") << u"a"_s << u"😀A"_s << true;
        QTest::newRow("lone surrogate in the text")
            << u"ab"_s << QString(QChar(0xD800) + u"ab"_s) << true;
        QTest::newRow("at the very end of a long text")
            << u"ab"_s << QString(QString(37, u'x') + u"AB"_s) << true;
        QTest::newRow("across a block of eight") << u"abc"_s << u"xxxxxxxaBcy"_s << true;
        QTest::newRow("at the start") << u"ab"_s << QString(u"Ab"_s + QString(30, u'x')) << true;
        QTest::newRow("one short at the end")
            << u"abc"_s << QString(QString(30, u'x') + u"ab"_s) << false;
        QTest::newRow("repeats before the match") << u"aaab"_s << u"aaaaaaaaaaaaaaaaAAB"_s << true;
        QTest::newRow("digits and colon") << u"15:00"_s << u"Встреча в 15:00"_s << true;
        QTest::newRow("greek with many forms") << u"ιθ"_s << u"\u1FBE\u03D1"_s << true;
    }

    void matcherAgreesWithQt() {
        QFETCH(QString, word);
        QFETCH(QString, text);
        QFETCH(bool, found);
        QCOMPARE(qtFinds(word, text), found);
        QCOMPARE(FoldedMatcher(word).foundIn(text), found);
    }

    // The same on many generated words and texts over an alphabet of awkward characters.
    void matcherAgreesOnGeneratedText() {
        const QString alphabet = u"aAbBkK\u212AsS\u017FσςΣёЁеЕiIİı ß1:\xD83D\xDE00"_s;
        QRandomGenerator rng(19);
        auto make = [&](int length) {
            QString s;
            for (int i = 0; i < length; ++i) {
                s += alphabet[int(rng.bounded(alphabet.size()))];
            }
            return s;
        };
        for (int round = 0; round < 3000; ++round) {
            const QString word = make(1 + int(rng.bounded(3)));
            const QString text = make(int(rng.bounded(40)));
            if (FoldedMatcher(word).foundIn(text) != qtFinds(word, text)) {
                QFAIL(qPrintable(u"disagree on «"_s + word + u"» in «"_s + text + u'»'));
            }
        }
    }

    // A message held in two folders is shown once, as its first copy: when only a later
    // copy matches, the message is not found (its first copy stands for it and does not
    // match); when the first copy matches, it alone is found.
    void searchShowsTheFirstCopyOfAMessage_data() {
        QTest::addColumn<QString>("inboxSnippet");
        QTest::addColumn<QString>("archiveSnippet");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("both copies match") << u"счёт"_s << u"счёт"_s << QStringList{u"INBOX"_s};
        QTest::newRow("only the first copy") << u"счёт"_s << QString() << QStringList{u"INBOX"_s};
        QTest::newRow("only the later copy") << QString() << u"счёт"_s << QStringList{};
    }

    void searchShowsTheFirstCopyOfAMessage() {
        QFETCH(QString, inboxSnippet);
        QFETCH(QString, archiveSnippet);
        QFETCH(QStringList, found);
        QTemporaryDir dir;
        MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        auto add = [&store](const QString& account, const QString& path, const QString& snippet,
                            const QString& messageId) {
            auto h = std::make_shared<MailHeader>();
            h->accountId = account;
            h->folderPath = path;
            h->uid = 1;
            h->from = Addr(QString(), u"a@x.example"_s);
            h->snippet = snippet;
            h->messageId = messageId;
            CachePtr& cache = store.caches[cacheKey(account, path)];
            if (!cache) {
                cache = std::make_shared<FolderCache>();
            }
            cache->items.append(h);
        };
        add(u"a1"_s, u"INBOX"_s, inboxSnippet, u"<m>"_s);
        add(u"a1"_s, u"Archive"_s, archiveSnippet, u"<m>"_s);
        add(u"a2"_s, u"INBOX"_s, u"другое"_s, u"<m>"_s);  // another account's own copy
        QStringList got;
        for (const HeaderPtr& h : store.searchLocal(u"СЧЁТ"_s)) {
            got.append(h->folderPath);
        }
        QCOMPARE(got, found);
    }

    // Over caches large enough to be searched in several runs side by side, the search
    // finds what a plain walk over every header finds, in the same order, each message
    // once as its first copy.
    void searchOfManyHeadersMatchesAPlainWalk() {
        QTemporaryDir dir;
        MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        addManyHeaders(store);
        for (const QString& query : {u"отчёт КВАРТАЛ"_s, u"beta"_s, u"p7@"_s, u"нет-такого"_s}) {
            const QStringList queryWords = query.split(u' ');
            auto matches = [&](const MailHeader& h) {
                for (const QString& w : queryWords) {
                    bool in = qtFinds(w, h.subject) || qtFinds(w, h.snippet) ||
                              qtFinds(w, h.from.name) || qtFinds(w, h.from.email);
                    if (!in) {
                        return false;
                    }
                }
                return true;
            };
            QStringList expected;
            QSet<QString> seenIds;
            for (const auto& [key, cache] : store.caches) {
                for (const HeaderPtr& h : cache->items) {
                    const bool first = !seenIds.contains(*h->messageId);
                    seenIds.insert(*h->messageId);
                    if (first && matches(*h)) {
                        expected.append(h->key());
                    }
                }
            }
            QStringList got;
            for (const HeaderPtr& h : store.searchLocal(query)) {
                got.append(h->key());
            }
            QCOMPARE(got.size(), expected.size());
            QCOMPARE(got, expected);
        }
    }

    // The search's threads are its own: it ends while every thread of the common pool
    // is held by other work.
    void searchEndsWhileTheCommonPoolIsBusy() {
        QTemporaryDir dir;
        MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        addManyHeaders(store);
        QSemaphore release;
        QAtomicInt ended;
        const int busy = QThreadPool::globalInstance()->maxThreadCount();
        for (int i = 0; i < busy; ++i) {
            // Held until the search is over; let go after a while only so that a search
            // that waits for them fails instead of hanging.
            (void)QtConcurrent::run([&release, &ended] {
                release.tryAcquire(1, 20000);
                ended.ref();
            });
        }
        const qsizetype found = store.searchLocal(u"beta"_s).size();
        const int endedBefore = ended.loadRelaxed();
        release.release(busy);
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(endedBefore, 0);
        QVERIFY(found > 0);
    }
};

QTEST_GUILESS_MAIN(TestStoreSearch)
#include "tst_store_search.moc"

// The folder cache files: the binary form keeps every field, a damaged file falls back
// to its backup, then to the JSON file, then to nothing, and a JSON cache of the earlier
// form moves to the binary one with the same content.

#include <QtTest>

#include "core/models/binary_cache.h"
#include "core/store/cache_files.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kAccount = u"a1"_s;
const QString kFolder = u"Входящие/Работа"_s;

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A cache with every kind of value a field can hold: absent and empty optional texts,
// characters outside the BMP, shared and single address lists, a reply-to address with
// an empty name.
CachePtr variedCache(qint64 validity, int count = 40) {
    auto cache = std::make_shared<FolderCache>();
    cache->uidValidity = validity;
    cache->highestModSeq = 9007199254740993;
    cache->olderExhausted = true;
    const QList<Addr> me{Addr(u"Я"_s, u"me@example.ru"_s)};
    for (int i = 0; i < count; ++i) {
        auto h = std::make_shared<MailHeader>();
        h->accountId = kAccount;
        h->folderPath = kFolder;
        h->uid = 1000 - i;
        h->date = 1767225600000 - i * 3600000LL * (i % 2 ? -1 : 1);
        h->size = i * 1000 + 7;
        h->seen = i % 2;
        h->flagged = i % 3 == 0;
        h->answered = i % 5 == 0;
        h->hasAttachments = i % 7 == 0;
        h->isList = i % 4 == 0;
        h->from = Addr(i % 6 ? u"Отправитель %1"_s.arg(i % 3) : QString(),
                       u"sender%1@example.ru"_s.arg(i % 3));
        h->to = i % 5 ? me : QList<Addr>{Addr(QString(), u"team@example.com"_s), me[0]};
        if (i % 9 == 0) {
            h->cc.append(Addr(u"Коллега 😀"_s, u"colleague@example.org"_s));
        }
        h->subject = i % 8 ? u"Тема «%1» — 𝄞 ok"_s.arg(i) : QString();
        h->snippet = i % 10 ? u"Текст письма %1"_s.arg(i) : QString();
        if (i % 4 == 0) {
            h->unsubscribe = u"<https://list.example.com/u?%1>"_s.arg(i);
        }
        if (i % 3) {
            h->messageId = i == 1 ? QString() : u"<m%1@example.ru>"_s.arg(i);
        }
        if (i % 6 == 1) {
            h->inReplyTo = u"<r%1@example.ru>"_s.arg(i);
        }
        if (i % 11 == 2) {
            h->replyTo = Addr(QString(), u"reply@example.ru"_s);
        }
        cache->items.append(h);
    }
    return cache;
}

// Every field of every header, and the cache's own fields.
void compareCaches(const FolderCache& got, const FolderCache& expected) {
    QCOMPARE(got.uidValidity, expected.uidValidity);
    QCOMPARE(got.highestModSeq, expected.highestModSeq);
    QCOMPARE(got.olderExhausted, expected.olderExhausted);
    QCOMPARE(got.items.size(), expected.items.size());
    for (qsizetype i = 0; i < got.items.size(); ++i) {
        const MailHeader& g = *got.items[i];
        const MailHeader& e = *expected.items[i];
        const QByteArray where = "header " + QByteArray::number(i);
        QVERIFY2(g.accountId == e.accountId && g.folderPath == e.folderPath, where);
        QVERIFY2(g.uid == e.uid && g.date == e.date && g.size == e.size, where);
        QVERIFY2(g.seen == e.seen && g.flagged == e.flagged && g.answered == e.answered &&
                     g.hasAttachments == e.hasAttachments && g.isList == e.isList,
                 where);
        QVERIFY2(g.from.name == e.from.name && g.from.email == e.from.email, where);
        for (const auto& [gl, el] : {std::pair{&g.to, &e.to}, std::pair{&g.cc, &e.cc}}) {
            QVERIFY2(gl->size() == el->size(), where);
            for (qsizetype k = 0; k < gl->size(); ++k) {
                QVERIFY2((*gl)[k].name == (*el)[k].name && (*gl)[k].email == (*el)[k].email, where);
            }
        }
        QVERIFY2(g.subject == e.subject && g.snippet == e.snippet, where);
        QVERIFY2(g.unsubscribe == e.unsubscribe, where);
        QVERIFY2(g.messageId == e.messageId, where);
        QVERIFY2(g.inReplyTo == e.inReplyTo, where);
        QVERIFY2(g.replyTo.has_value() == e.replyTo.has_value(), where);
        if (g.replyTo) {
            QVERIFY2(g.replyTo->name == e.replyTo->name && g.replyTo->email == e.replyTo->email,
                     where);
        }
    }
}

// The ways a file goes bad: each gives bytes that the reader refuses.
QByteArray damage(const QByteArray& good, const QString& how) {
    QByteArray bad = good;
    if (how == u"truncated to the head"_s) {
        return bad.left(40);
    }
    if (how == u"truncated in the columns"_s) {
        return bad.left(300);
    }
    if (how == u"truncated by one byte"_s) {
        return bad.left(bad.size() - 1);
    }
    if (how == u"empty"_s) {
        return {};
    }
    if (how == u"bit flipped in the head"_s) {
        bad[36] = char(bad[36] ^ 0x01);  // the header count
    } else if (how == u"bit flipped in a column"_s) {
        bad[100] = char(bad[100] ^ 0x10);
    } else if (how == u"bit flipped in the texts"_s) {
        bad[bad.size() - 20] = char(bad[bad.size() - 20] ^ 0x04);
    } else if (how == u"bit flipped in the checksum"_s) {
        bad[17] = char(bad[17] ^ 0x80);
    } else if (how == u"newer version"_s) {
        bad[8] = char(kBinaryCacheVersion + 1);
    } else if (how == u"bad magic"_s) {
        bad[0] = 'X';
    } else if (how == u"JSON text"_s) {
        return toJsonBytes(*variedCache(1));
    }
    return bad;
}

QStringList damages() {
    return {u"truncated to the head"_s,
            u"truncated in the columns"_s,
            u"truncated by one byte"_s,
            u"empty"_s,
            u"bit flipped in the head"_s,
            u"bit flipped in a column"_s,
            u"bit flipped in the texts"_s,
            u"bit flipped in the checksum"_s,
            u"newer version"_s,
            u"bad magic"_s,
            u"JSON text"_s};
}

}  // namespace

class TestStoreCacheFiles : public QObject {
    Q_OBJECT

    // A store that holds the account without starting (nothing to synchronise).
    static void addAccount(LiveStore& f) {
        auto account = std::make_shared<AccountConfig>();
        account->id = kAccount;
        account->email = u"me@example.ru"_s;
        f.store->accounts.append(account);
    }

private Q_SLOTS:
    void binaryFormKeepsEveryField() {
        const CachePtr cache = variedCache(77);
        const QByteArray bytes = binaryCache(*cache);
        const CachePtr back =
            readBinaryCache(kAccount, kFolder, bytes.constData(), size_t(bytes.size()));
        compareCaches(*back, *cache);
        QCOMPARE(toJsonBytes(*back), toJsonBytes(*cache));
        // The copy the store encodes on its writer thread gives the same bytes.
        QCOMPARE(binaryCache(FolderCacheCopy(*cache)), bytes);
        // So does encoding into a kept buffer: one of other bytes, with room enough but
        // cut short, is written over; one that someone else holds is left as it is; one
        // too small is not used.
        QByteArray kept(1 << 20, '\xff');
        kept.truncate(16);
        const char* const keptData = kept.constData();
        const QByteArray into = binaryCache(*cache, std::move(kept));
        QCOMPARE(into, bytes);
        QCOMPARE(into.constData(), keptData);
        const QByteArray held(1 << 20, '\xff');
        QCOMPARE(binaryCache(*cache, held), bytes);
        QCOMPARE(held, QByteArray(1 << 20, '\xff'));
        QCOMPARE(binaryCache(*cache, QByteArray(16, 'x')), bytes);
        // A cache without its optional values keeps them absent.
        const FolderCache empty;
        const QByteArray none = binaryCache(empty);
        const CachePtr emptyBack =
            readBinaryCache(kAccount, kFolder, none.constData(), size_t(none.size()));
        compareCaches(*emptyBack, empty);
        // Texts are stored once: the file is smaller than the JSON form.
        QVERIFY2(bytes.size() < toJsonBytes(*cache).size(),
                 qPrintable(u"%1 bytes against %2 of JSON"_s.arg(bytes.size())
                                .arg(toJsonBytes(*cache).size())));
    }

    void damagedFilesAreRefused_data() {
        QTest::addColumn<QString>("how");
        for (const QString& how : damages()) {
            QTest::newRow(qPrintable(how)) << how;
        }
    }

    void damagedFilesAreRefused() {
        QFETCH(QString, how);
        const QByteArray bad = damage(binaryCache(*variedCache(1)), how);
        QVERIFY_THROWS_EXCEPTION(
            FormatError, readBinaryCache(kAccount, kFolder, bad.constData(), size_t(bad.size())));
    }

    // A damaged file: its backup, else the JSON file of the earlier form, else nothing
    // (the folder is filled anew by its next synchronisation).
    void damagedFileFallsBack_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("backup");      // a good ".bak" with UIDVALIDITY 2
        QTest::addColumn<bool>("json");        // a JSON file with UIDVALIDITY 3
        QTest::addColumn<qint64>("expected");  // 0: an empty cache
        for (const QString& how : damages()) {
            QTest::newRow(qPrintable(how + u", backup"_s)) << how << true << true << qint64(2);
            QTest::newRow(qPrintable(how + u", JSON"_s)) << how << false << true << qint64(3);
            QTest::newRow(qPrintable(how + u", nothing else"_s))
                << how << false << false << qint64(0);
        }
        QTest::newRow("good file") << u"none"_s << true << true << qint64(1);
    }

    void damagedFileFallsBack() {
        QFETCH(QString, how);
        QFETCH(bool, backup);
        QFETCH(bool, json);
        QFETCH(qint64, expected);
        LiveStore f;
        addAccount(f);
        const QString file = f.file(MailStore::_cacheFile(kAccount, kFolder));
        writeFile(file, damage(binaryCache(*variedCache(1)), how));
        if (backup) {
            writeFile(file + u".bak"_s, binaryCache(*variedCache(2)));
        }
        if (json) {
            writeFile(f.file(jsonCacheFile(kAccount, kFolder)), toJsonBytes(*variedCache(3)));
        }
        const CachePtr cache = await(f.store->_loadCache(kAccount, kFolder));
        if (expected == 0) {
            QVERIFY(cache->items.isEmpty() && !cache->uidValidity);
        } else {
            compareCaches(*cache, *variedCache(expected));
        }
    }

    // A JSON cache of the earlier form is read once, written in the binary form, and
    // removed (with its backup) once the binary file reads back the same; the next start
    // reads the binary file.
    void jsonCacheMigrates() {
        LiveStore f;
        addAccount(f);
        const CachePtr original = variedCache(5);
        const QByteArray json = toJsonBytes(*original);
        const QString jsonFile = f.file(jsonCacheFile(kAccount, kFolder));
        const QString binaryFile = f.file(MailStore::_cacheFile(kAccount, kFolder));
        writeFile(jsonFile, json);
        writeFile(jsonFile + u".bak"_s, json);
        const CachePtr loaded = await(f.store->_loadCache(kAccount, kFolder));
        compareCaches(*loaded, *original);
        QVERIFY(!QFile::exists(jsonFile));
        QVERIFY(!QFile::exists(jsonFile + u".bak"_s));
        const QByteArray bytes = readAll(binaryFile);
        const CachePtr fromFile =
            readBinaryCache(kAccount, kFolder, bytes.constData(), size_t(bytes.size()));
        const std::shared_ptr<JsonDocument> doc = parseJson(json);
        QVERIFY(doc);
        compareCaches(*fromFile, *FolderCache::fromJson(kAccount, kFolder, *doc));
        QVERIFY(bytes.size() < json.size());
        // quorvel-diag shows the binary file as the JSON it came from.
        const DiagRun dump = runDiag({u"cache-dump"_s, binaryFile});
        QCOMPARE(dump.exitCode, 0);
        QCOMPARE(dump.out, json + '\n');
        writeFile(binaryFile + u".cut"_s, bytes.left(bytes.size() / 2));
        const DiagRun cut = runDiag({u"cache-dump"_s, binaryFile + u".cut"_s});
        QCOMPARE(cut.exitCode, 1);
        QVERIFY(cut.out.isEmpty());
        QVERIFY2(cut.err.contains(u"повреждён"_s.toUtf8()), cut.err.constData());

        f.reopen();
        addAccount(f);
        compareCaches(*await(f.store->_loadCache(kAccount, kFolder)), *original);
    }

    // A JSON file that cannot be moved over (the binary file cannot be written) stays
    // and still gives the cache.
    void jsonStaysWhenTheBinaryFileCannotBeWritten() {
        LiveStore f;
        addAccount(f);
        const QString jsonFile = f.file(jsonCacheFile(kAccount, kFolder));
        writeFile(jsonFile, toJsonBytes(*variedCache(6)));
        // A directory where the binary file's temporary file would go.
        QVERIFY(QDir().mkpath(f.file(MailStore::_cacheFile(kAccount, kFolder)) + u".tmp"_s));
        compareCaches(*await(f.store->_loadCache(kAccount, kFolder)), *variedCache(6));
        QVERIFY(QFile::exists(jsonFile));
    }

    // The store's saves write the binary form, the previous one kept as ".bak"; a save
    // after a larger cache's (in the buffer that one was encoded in) writes its own bytes.
    void savesWriteTheBinaryForm() {
        LiveStore f;
        addAccount(f);
        const QString key = cacheKey(kAccount, kFolder);
        const QString largerKey = cacheKey(kAccount, u"Archive"_s);
        f.store->caches.insert(largerKey, variedCache(1, 400));
        await(f.store->_saveCache(largerKey));
        f.store->caches.insert(key, variedCache(7));
        await(f.store->_saveCache(key));
        QCOMPARE(readAll(f.file(MailStore::_cacheFile(kAccount, kFolder))),
                 binaryCache(**f.store->caches.find(key)));
        (*f.store->caches.find(key))->uidValidity = 8;
        await(f.store->_saveCache(key));
        const QString file = f.file(MailStore::_cacheFile(kAccount, kFolder));
        const QByteArray now = readAll(file);
        const QByteArray before = readAll(file + u".bak"_s);
        QCOMPARE(
            readBinaryCache(kAccount, kFolder, now.constData(), size_t(now.size()))->uidValidity,
            std::optional<qint64>(8));
        QCOMPARE(readBinaryCache(kAccount, kFolder, before.constData(), size_t(before.size()))
                     ->uidValidity,
                 std::optional<qint64>(7));
    }
};

QTEST_GUILESS_MAIN(TestStoreCacheFiles)
#include "tst_store_cache_files.moc"

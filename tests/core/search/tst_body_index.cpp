// The body index on its own: word forms, prefixes, phrases and literal input; the keys
// that expunges, UIDVALIDITY changes, moves and account removals act on; newest-first
// hits; snippets; and a file that is damaged, or whose writer is killed mid-batch.

#include <sqlite3.h>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "core/search/body_index.h"
#include "core/search/word_forms.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

IndexKey keyOf(qint64 uid, const QString& folder = u"INBOX"_s, qint64 validity = 7,
               const QString& account = u"acc1"_s) {
    return IndexKey{account, folder, validity, uid};
}

IndexedMessage message(qint64 uid, const QString& text, const QString& subject = u"Тема"_s,
                       const QString& messageId = {}, qint64 date = 0) {
    IndexedMessage m;
    m.key = keyOf(uid);
    m.messageId = messageId;
    m.date = date ? date : 1767225600000 + uid * 60000;
    m.subject = subject;
    m.people = u"Иван Петров ivan@example.ru"_s;
    m.text = text;
    return m;
}

QList<qint64> uidsOf(const std::optional<QList<BodyHit>>& hits) {
    QList<qint64> out;
    if (hits) {
        for (const BodyHit& h : *hits) {
            out.append(h.key.uid);
        }
    }
    return out;
}

QList<qint64> find(BodyIndex& index, const QString& query) {
    test::await(index.flush());
    return uidsOf(test::await(index.search(query)));
}

// A long-running writer for the kill test: indexes messages until it is killed.
int runChildWriter(const QString& path) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    BodyIndex index(path);
    for (qint64 uid = 1; uid <= 200000; ++uid) {
        index.add(message(uid, u"Письмо номер %1 о договоре аренды и отчёте."_s.arg(uid)));
    }
    test::await(index.flush(), 600000);
    return 0;
}

qint64 rowsIn(const QString& path) {
    sqlite3* db = nullptr;
    qint64 rows = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM msg", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            rows = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

QByteArray integrity(const QString& path) {
    sqlite3* db = nullptr;
    QByteArray out;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace

class TestBodyIndex : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matching_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("found");
        const QString letter = u"Высылаю письмо с отчётом по договору аренды."_s;
        QTest::newRow("singular form") << letter << u"письма"_s << true;
        QTest::newRow("instrumental plural") << letter << u"письмами"_s << true;
        QTest::newRow("е for ё") << letter << u"отчет"_s << true;
        QTest::newRow("ё for е") << u"Отчет готов"_s << u"отчётами"_s << true;
        QTest::newRow("upper case") << letter << u"ДОГОВОР"_s << true;
        QTest::newRow("prefix") << letter << u"догов*"_s << true;
        QTest::newRow("prefix of nothing") << letter << u"дугов*"_s << false;
        QTest::newRow("two words, any order") << letter << u"аренды письмо"_s << true;
        QTest::newRow("one word missing") << letter << u"письмо счёт"_s << false;
        QTest::newRow("phrase") << letter << u"\"договору аренды\""_s << true;
        QTest::newRow("phrase in other order") << letter << u"\"аренды договору\""_s << false;
        QTest::newRow("english forms") << u"Two invoices attached"_s << u"invoice"_s << true;
        QTest::newRow("latin diacritics") << u"Meet at the café"_s << u"cafe"_s << true;
        QTest::newRow("minus is no NOT") << letter << u"договор -аренда"_s << true;
        QTest::newRow("colon is no column filter") << letter << u"subject:договор"_s << false;
        QTest::newRow("OR is a word") << letter << u"письмо OR счёт"_s << false;
        QTest::newRow("NEAR is a word") << letter << u"NEAR(письмо отчёт)"_s << false;
        QTest::newRow("unbalanced quote") << letter << u"договор\""_s << true;
        QTest::newRow("quote inside a word") << letter << u"дого\"вор"_s << false;
        QTest::newRow("only syntax") << letter << u"\" * - : ( ) ^"_s << false;
        QTest::newRow("address") << u"Пишите на office@arenda.example до пятницы"_s
                                 << u"office@arenda.example"_s << true;
        QTest::newRow("phrase ending in a prefix") << letter << u"\"договору аренд*\""_s << true;
        QTest::newRow("phrase with a word between") << letter << u"\"письмо отчётом\""_s << false;
        QTest::newRow("word the tokenizer splits")
            << u"Пришлите e-mail до обеда"_s << u"e-mail"_s << true;
        QTest::newRow("its parts apart") << u"Mail me the e-form"_s << u"e-mail"_s << false;
    }

    void matching() {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(bool, found);
        QTemporaryDir dir;
        BodyIndex index(dir.filePath(u"index.sqlite"_s));
        index.add(message(1, text));
        index.add(message(2, u"Совсем другое содержание"_s));
        // The index finds the messages with every word; the order of a phrase's words is
        // checked in the text, as the search does.
        QList<qint64> hits = find(index, query);
        if (hasPhrase(query) && !phrasesMatch(text, query)) {
            hits.removeAll(1);
        }
        QCOMPARE(hits, found ? QList<qint64>{1} : QList<qint64>{});
    }

    // Rows follow what happens to the messages on the server.
    void keys() {
        QTemporaryDir dir;
        BodyIndex index(dir.filePath(u"index.sqlite"_s));
        index.add(message(1, u"первое письмо про аренду"_s, u"Тема"_s, u"<m1@x>"_s));
        index.add(message(2, u"второе письмо про аренду"_s, u"Тема"_s, u"<m2@x>"_s));
        IndexedMessage other = message(3, u"третье письмо про аренду"_s);
        other.key = keyOf(3, u"Archive"_s);
        index.add(other);
        QCOMPARE(find(index, u"аренда"_s), (QList<qint64>{3, 2, 1}));

        // An expunge, then the same message found in another folder: re-keyed, not
        // indexed again.
        index.remove({keyOf(1)});
        QCOMPARE(find(index, u"аренда"_s), (QList<qint64>{3, 2}));
        index.adopt(keyOf(40, u"Archive"_s), u"<m1@x>"_s);
        test::await(index.flush());
        QVERIFY(test::await(index.contains(keyOf(40, u"Archive"_s))));
        QCOMPARE(find(index, u"первое"_s), QList<qint64>{40});
        // A message that never left is not taken by a copy elsewhere.
        index.adopt(keyOf(41, u"Archive"_s), u"<m2@x>"_s);
        test::await(index.flush());
        QVERIFY(!test::await(index.contains(keyOf(41, u"Archive"_s))));

        // A new UIDVALIDITY of INBOX drops its rows, not Archive's, for good.
        index.dropFolder(u"acc1"_s, u"INBOX"_s, qint64(8));
        index.adopt(keyOf(2, u"INBOX"_s, 8), u"<m2@x>"_s);
        // The re-keyed row keeps its place by date (the first message's).
        QCOMPARE(find(index, u"аренда"_s), (QList<qint64>{3, 40}));

        // An account that leaves takes its rows; the index asks to be fed again.
        IndexedMessage second = message(5, u"аренда у второго ящика"_s);
        second.key.accountId = u"acc2"_s;
        index.add(second);
        QCOMPARE(find(index, u"аренда"_s), (QList<qint64>{5, 3, 40}));
        QSignalSpy rebuilt(&index, &BodyIndex::rebuilt);
        index.dropAccount(u"acc1"_s);
        QCOMPARE(find(index, u"аренда"_s), QList<qint64>{});
        QCOMPARE(rebuilt.count(), 1);
        QCOMPARE(rowsIn(index.filePath()), 0);
    }

    void newestFirstAndLimited() {
        QTemporaryDir dir;
        BodyIndex index(dir.filePath(u"index.sqlite"_s));
        // Added out of date order, two in the same second.
        for (qint64 uid : {5, 1, 4, 2, 3}) {
            index.add(message(uid, u"отчёт"_s, u"Тема"_s, {}, 1767225600000 + uid * 3600000));
        }
        index.add(message(6, u"отчёт"_s, u"Тема"_s, {}, 1767225600000 + 5 * 3600000 + 10));
        test::await(index.flush());
        QCOMPARE(uidsOf(test::await(index.search(u"отчёт"_s, 4))), (QList<qint64>{6, 5, 4, 3}));
        QCOMPARE(test::await(index.count()), 6);
    }

    void snippet() {
        const QString text =
            u"Добрый день!\n\nВ приложении — подписанный Договор аренды квартиры на Лесной, "
            "а также акт. Прошу проверить договоры до пятницы, иначе придётся ждать "
            "до следующего месяца. Спасибо."_s;
        const MatchSnippet s = matchSnippet(text, u"договор лесн*"_s, 80);
        QVERIFY2(s.text.contains(u"подписанный Договор аренды квартиры на Лесной"_s),
                 qPrintable(s.text));
        QVERIFY(!s.text.contains(u'\n'));
        QStringList marked;
        for (const auto& [start, size] : s.marks) {
            marked.append(s.text.mid(start, size));
        }
        QCOMPARE(marked, (QStringList{u"Договор"_s, u"Лесной"_s}));
        // A wider snippet reaches the other form too.
        QCOMPARE(matchSnippet(text, u"договор"_s, 400).marks.size(), 2);
        // Without a match: the start of the text, nothing marked.
        const MatchSnippet none = matchSnippet(text, u"счёт"_s, 40);
        QVERIFY(none.text.startsWith(u"Добрый день! В приложении"_s));
        QVERIFY(none.marks.isEmpty());
    }

    void ownerOnlyWal() {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"index.sqlite"_s);
        {
            BodyIndex index(path);
            index.add(message(1, u"текст"_s));
            test::await(index.flush());
            QVERIFY(QFile::exists(path + u"-wal"_s));
            for (const QString& file : QStringList{path, path + u"-wal"_s}) {
                const QFile::Permissions p = QFile::permissions(file);
                QVERIFY(p.testFlags(QFile::ReadOwner | QFile::WriteOwner));
                QVERIFY(!(p & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                               QFile::WriteOther)));
            }
        }
        QCOMPARE(rowsIn(path), 1);
    }

    // A file that is not an index is replaced by a new one, in the background.
    void damagedFileRebuilt() {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"index.sqlite"_s);
        QFile junk(path);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(8192, 'x'));
        junk.close();
        BodyIndex index(path);
        index.add(message(1, u"договор"_s));
        QCOMPARE(find(index, u"договор"_s), QList<qint64>{1});
        QCOMPARE(rowsIn(path), 1);
        QCOMPARE(integrity(path), QByteArray("ok"));
    }

    // A writer killed in the middle of its batches leaves an index that opens and is
    // sound; what it lost is indexed again.
    void killedWriter() {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"index.sqlite"_s);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {u"--writer"_s, path});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(rowsIn(path) > 3000, 60000);
        child.kill();  // SIGKILL
        QVERIFY(child.waitForFinished());
        const qint64 survived = rowsIn(path);
        QVERIFY(survived > 3000);
        QCOMPARE(integrity(path), QByteArray("ok"));

        BodyIndex index(path);
        // Opened as it was, not made anew.
        test::await(index.flush());
        QCOMPARE(test::await(index.count()), survived);
        const qint64 total = survived + 500;
        for (qint64 uid = 1; uid <= total; ++uid) {
            index.addIfMissing(keyOf(uid), [uid] {
                return std::optional(message(uid, u"Письмо номер %1 о договоре"_s.arg(uid)));
            });
        }
        test::await(index.flush());
        QCOMPARE(test::await(index.count()), total);
        QCOMPARE(uidsOf(test::await(index.search(u"номер %1"_s.arg(total)))), QList<qint64>{total});
    }
};

int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], "--writer") == 0) {
        return runChildWriter(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestBodyIndex test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_body_index.moc"

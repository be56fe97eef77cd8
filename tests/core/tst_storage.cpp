#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/stat.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include "core/errors.h"
#include "core/models/json.h"
#include "core/models/models.h"
#include "core/storage/storage.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray encode(const JsonValue& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return QByteArray(buffer.GetString(), qsizetype(buffer.GetSize()));
}

// The compact form of what readJson gives, "none" when it gives nothing.
QString shown(const std::shared_ptr<JsonDocument>& doc) {
    return doc ? QString::fromUtf8(encode(*doc)) : u"none"_s;
}

QByteArray contents(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return "<missing>";
    }
    return f.readAll();
}

void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

class TestStorage : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;
    std::optional<Storage> storage_;

    Storage& storage() { return *storage_; }
    QString full(const QString& relative) { return storage().path(relative); }

private Q_SLOTS:
    void init() {
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        storage_.emplace(tmp_->path() + u"/data"_s);
    }

    void cleanup() {
        storage_.reset();
        tmp_.reset();
    }

    void openWithOverride() {
        const QString dir = tmp_->path() + u"/не/было/такой папки"_s;
        const Storage s = Storage::open(dir);
        QCOMPARE(s.dir(), dir);  // used unchanged: no "data" below it
        QVERIFY(QFileInfo(dir).isDir());
        QCOMPARE(s.path(u"cache/a1/INBOX_4a1e411b.json"_s),
                 dir + QDir::separator() + u"cache/a1/INBOX_4a1e411b.json"_s);
    }

    void openDefault() {
        QStandardPaths::setTestModeEnabled(true);
        const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        QVERIFY(!base.isEmpty());
        for (const std::optional<QString>& override :
             {std::optional<QString>(), std::optional(QString())}) {
            const Storage s = Storage::open(override);
            QCOMPARE(s.dir(), base + QDir::separator() + u"data"_s);
            QVERIFY(QFileInfo(s.dir()).isDir());
        }
        QStandardPaths::setTestModeEnabled(false);
    }

    void overrideFromEnvironment() {
        const QByteArray saved = qgetenv("QUORVEL_DATA");
        const bool wasSet = qEnvironmentVariableIsSet("QUORVEL_DATA");
        qunsetenv("QUORVEL_DATA");
        QVERIFY(!Storage::dataDirOverride());
        const QString dir = tmp_->path() + u"/из окружения"_s;
        qputenv("QUORVEL_DATA", dir.toUtf8());
        QCOMPARE(Storage::dataDirOverride(), std::optional(dir));
        QCOMPARE(Storage::open(Storage::dataDirOverride()).dir(), dir);
        if (wasSet) {
            qputenv("QUORVEL_DATA", saved);
        } else {
            qunsetenv("QUORVEL_DATA");
        }
    }

    // Every write keeps the previous version in ".bak" and leaves no ".tmp" behind.
    void writeJsonKeepsPreviousVersion() {
        const QString target = full(u"settings.json"_s);
        await(storage().writeJson(u"settings.json"_s, "{\"v\":1}"));
        QCOMPARE(contents(target), QByteArray("{\"v\":1}"));
        QVERIFY(!QFile::exists(target + u".bak"_s));
        QVERIFY(!QFile::exists(target + u".tmp"_s));

        await(storage().writeJson(u"settings.json"_s, "{\"v\":2}"));
        QCOMPARE(contents(target), QByteArray("{\"v\":2}"));
        QCOMPARE(contents(target + u".bak"_s), QByteArray("{\"v\":1}"));
        QVERIFY(!QFile::exists(target + u".tmp"_s));

        await(storage().writeJson(u"settings.json"_s, "{\"v\":3}"));
        QCOMPARE(contents(target), QByteArray("{\"v\":3}"));
        QCOMPARE(contents(target + u".bak"_s), QByteArray("{\"v\":2}"));
        QCOMPARE(shown(await(storage().readJson(u"settings.json"_s))), u"{\"v\":3}"_s);
    }

    // A ".tmp" left by a crash is simply replaced; a directory for the file is made.
    void writeJsonAfterCrashLeftovers() {
        const QString rel = u"cache/k3x9qa/INBOX_4a1e411b.json"_s;
        put(full(rel) + u".tmp"_s, "{\"half");
        await(storage().writeJson(rel, "{\"uv\":null,\"old\":false,\"items\":[]}"));
        QCOMPARE(contents(full(rel)), QByteArray("{\"uv\":null,\"old\":false,\"items\":[]}"));
        QVERIFY(!QFile::exists(full(rel) + u".tmp"_s));
    }

    void readJsonFallbacks_data() {
        QTest::addColumn<QByteArray>("target");  // "<missing>" for no file
        QTest::addColumn<QByteArray>("backup");
        QTest::addColumn<QString>("expected");
        const QByteArray missing = "<missing>";
        QTest::newRow("valid target") << QByteArray("[1,2]") << QByteArray("[0]") << u"[1,2]"_s;
        QTest::newRow("valid target, no backup")
            << QByteArray("{\"a\":\"б\"}") << missing << u"{\"a\":\"б\"}"_s;
        QTest::newRow("invalid target, valid backup")
            << QByteArray("{\"a\":") << QByteArray("{\"a\":1}") << u"{\"a\":1}"_s;
        QTest::newRow("empty target, valid backup") << QByteArray() << QByteArray("[]") << u"[]"_s;
        QTest::newRow("trailing garbage, valid backup")
            << QByteArray("[1] x") << QByteArray("[2]") << u"[2]"_s;
        QTest::newRow("invalid UTF-8, valid backup")
            << QByteArray("[\"\xff\xfe\"]") << QByteArray("[3]") << u"[3]"_s;
        QTest::newRow("invalid target and backup")
            << QByteArray("nul") << QByteArray("{") << u"none"_s;
        QTest::newRow("invalid target, no backup") << QByteArray("[") << missing << u"none"_s;
        QTest::newRow("missing target, valid backup") << missing << QByteArray("[1]") << u"none"_s;
        QTest::newRow("nothing") << missing << missing << u"none"_s;
        QTest::newRow("scalar is JSON too") << QByteArray("42") << missing << u"42"_s;
    }

    void readJsonFallbacks() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, backup);
        QFETCH(QString, expected);
        const QString path = full(u"meta.json"_s);
        if (target != "<missing>") {
            put(path, target);
        }
        if (backup != "<missing>") {
            put(path + u".bak"_s, backup);
        }
        QCOMPARE(shown(await(storage().readJson(u"meta.json"_s))), expected);
        QCOMPARE(shown(Storage::readJsonFile(path)), expected);
    }

    // The streaming reader over the mapped file falls back like readJson: to ".bak" when
    // the text is not JSON, not when it is JSON of the wrong shape.
    void readJsonTextFallbacks_data() {
        QTest::addColumn<QByteArray>("target");  // "<missing>" for no file
        QTest::addColumn<QByteArray>("backup");
        QTest::addColumn<QString>("expected");  // the cache's "uv", or "none"
        const QByteArray missing = "<missing>";
        const QByteArray bak = "{\"uv\":2}";
        QTest::newRow("valid target") << QByteArray("{\"uv\":1}") << bak << u"1"_s;
        QTest::newRow("truncated target") << QByteArray("{\"uv\":1,") << bak << u"2"_s;
        QTest::newRow("empty target") << QByteArray() << bak << u"2"_s;
        QTest::newRow("invalid UTF-8 in target")
            << QByteArray("{\"uv\":1,\"x\":\"\xc3\"}") << bak << u"2"_s;
        QTest::newRow("target of the wrong shape")
            << QByteArray("{\"uv\":\"1\"}") << bak << u"none"_s;
        QTest::newRow("target an array") << QByteArray("[]") << bak << u"none"_s;
        // Mapped files end in the zeros of their last page; one that fills its last page
        // has none after it and is read another way. Either way the reader stops at its end.
        // (`start`, then `fill` up to `size` bytes.)
        const auto sized = [](const QByteArray& start, qsizetype size, char fill) -> QByteArray {
            return start + QByteArray(size - start.size(), fill);
        };
        QTest::newRow("target filling its last page")
            << sized("{\"uv\":1}", 8192, ' ') << bak << u"1"_s;
        QTest::newRow("target filling its last page, cut inside a text")
            << sized("{\"uv\":1,\"x\":\"", 8192, 'a') << bak << u"2"_s;
        QTest::newRow("target cut inside a text")
            << sized("{\"uv\":1,\"x\":\"", 8000, 'a') << bak << u"2"_s;
        QTest::newRow("both unreadable") << QByteArray("{") << QByteArray("}") << u"none"_s;
        QTest::newRow("backup of the wrong shape")
            << QByteArray("{") << QByteArray("{\"items\":1}") << u"none"_s;
        QTest::newRow("only a backup") << missing << bak << u"none"_s;
        QTest::newRow("nothing") << missing << missing << u"none"_s;
    }

    void readJsonTextFallbacks() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, backup);
        QFETCH(QString, expected);
        const QString rel = u"cache/a1/INBOX_4a1e411b.json"_s;
        if (target != "<missing>") {
            put(full(rel), target);
        }
        if (backup != "<missing>") {
            put(full(rel) + u".bak"_s, backup);
        }
        auto parse = [](const char* data, size_t size) {
            return FolderCache::fromJsonText(u"a1"_s, u"INBOX"_s, data, size);
        };
        const std::optional<CachePtr> cache = await(storage().readJsonTextAs<CachePtr>(rel, parse));
        const QString got = !cache                  ? u"none"_s
                            : (*cache)->uidValidity ? QString::number(*(*cache)->uidValidity)
                                                    : u"no uv"_s;
        QCOMPARE(got, expected);
    }

    void readJsonAsConverts() {
        put(full(u"folders/a.json"_s), "[{\"n\":1},{\"n\":2}]");
        auto count = [](const JsonValue& v) {
            if (!v.IsArray()) {
                throw FormatError(u"not an array"_s);
            }
            return int(v.Size());
        };
        QCOMPARE(await(storage().readJsonAs<int>(u"folders/a.json"_s, count)), std::optional(2));
        put(full(u"folders/b.json"_s), "{}");
        QCOMPARE(await(storage().readJsonAs<int>(u"folders/b.json"_s, count)),
                 std::optional<int>());
        QCOMPARE(await(storage().readJsonAs<int>(u"folders/none.json"_s, count)),
                 std::optional<int>());
    }

    // Writes started one after the other without waiting land in that order.
    void writesKeepTheirOrder() {
        std::vector<QCoro::Task<>> pending;
        for (int i = 1; i <= 20; ++i) {
            pending.push_back(storage().writeJson(u"outbox.json"_s, QByteArray::number(i)));
        }
        for (auto& task : pending) {
            await(std::move(task));
        }
        QCOMPARE(contents(full(u"outbox.json"_s)), QByteArray("20"));
        QCOMPARE(contents(full(u"outbox.json.bak"_s)), QByteArray("19"));
    }

    void textFiles() {
        const QString rel = u"bodies/k3x9qa/INBOX_4a1e411b/1700000000_42.eml"_s;
        QCOMPARE(await(storage().readText(rel)), std::optional<QString>());
        const QString body = u"Subject: Привет\r\n\r\nТекст письма\r\n"_s;
        await(storage().writeText(rel, body));
        QCOMPARE(await(storage().readText(rel)), std::optional(body));
        QCOMPARE(contents(full(rel)), body.toUtf8());
        await(storage().writeText(rel, u"короче"_s));
        QCOMPARE(await(storage().readText(rel)), std::optional(u"короче"_s));
        QVERIFY(!QFile::exists(full(rel) + u".tmp"_s));
        QVERIFY(!QFile::exists(full(rel) + u".bak"_s));
        await(storage().writeText(rel, QString()));
        QCOMPARE(await(storage().readText(rel)), std::optional(QString()));
    }

    // A downloaded batch: each file whole or not at all, the others written when one fails.
    void manyFilesAtOnce() {
        const QString a = u"bodies/a1/INBOX_1/7_1.eml"_s;
        const QString b = u"bodies/a1/Work_2/8_2.eml"_s;
        put(full(a), "old");
        put(full(u"bodies/a1/blocked"_s), "a file where a folder is wanted");
        const QList<bool> written = await(storage().writeBytesMany(
            {{a, "Subject: new\r\n\r\n"}, {u"bodies/a1/blocked/9_1.eml"_s, "x"}, {b, ""}}));
        QCOMPARE(written, (QList<bool>{true, false, true}));
        QCOMPARE(contents(full(a)), QByteArray("Subject: new\r\n\r\n"));
        QVERIFY(QFile::exists(full(b)));
        QCOMPARE(QFileInfo(full(b)).size(), 0);
        QVERIFY(!QFile::exists(full(a) + u".tmp"_s));
        QVERIFY(!QFile::exists(full(b) + u".tmp"_s));
        QVERIFY(!QFile::exists(full(a) + u".bak"_s));
        QCOMPARE(await(storage().writeBytesMany({})), QList<bool>());
    }

    void deleteFileAndDir() {
        put(full(u"cache/a1/x.json"_s), "[]");
        put(full(u"cache/a1/sub/y.json"_s), "[]");
        put(full(u"folders/a1.json"_s), "[]");
        await(storage().deleteFile(u"folders/a1.json"_s));
        QVERIFY(!QFile::exists(full(u"folders/a1.json"_s)));
        await(storage().deleteFile(u"folders/a1.json"_s));  // already gone: nothing happens
        await(storage().deleteDir(u"cache/a1"_s));
        QVERIFY(!QFileInfo::exists(full(u"cache/a1"_s)));
        QVERIFY(QFileInfo(full(u"cache"_s)).isDir());
        await(storage().deleteDir(u"cache/a1"_s));
        await(storage().deleteDir(u"bodies/never"_s));
    }

    void tempDirs() {
        const QString dir = await(storage().tempDir(u"fwd_q1w2e3"_s));
        QCOMPARE(dir, storage().dir() + QDir::separator() + u"tmp"_s + QDir::separator() +
                          u"fwd_q1w2e3"_s);
        QVERIFY(QFileInfo(dir).isDir());
        put(dir + u"/счёт.pdf"_s, "%PDF");
        QCOMPARE(await(storage().tempDir(u"fwd_q1w2e3"_s)), dir);  // kept as it is
        QVERIFY(QFile::exists(dir + u"/счёт.pdf"_s));
    }

    // The disk refusing an operation raises FileError and leaves the old file whole.
    void refusedOperationsRaise_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("writeJson, disk full") << u"writeJson"_s << u"full"_s;
        QTest::newRow("writeJson, parent is a file") << u"writeJson"_s << u"parentFile"_s;
        QTest::newRow("writeJson, target is a directory") << u"writeJson"_s << u"targetDir"_s;
        QTest::newRow("writeText, disk full") << u"writeText"_s << u"full"_s;
        QTest::newRow("writeText, parent is a file") << u"writeText"_s << u"parentFile"_s;
        QTest::newRow("tempDir, tmp is a file") << u"tempDir"_s << u"parentFile"_s;
        QTest::newRow("deleteFile of a directory") << u"deleteFile"_s << u"targetDir"_s;
    }

    void refusedOperationsRaise() {
        QFETCH(QString, operation);
        QFETCH(QString, obstacle);
        if (obstacle == u"full" && !QFileInfo(u"/dev/full"_s).exists()) {
            QSKIP("no /dev/full here");
        }
        const QString rel = operation == u"tempDir" ? u"tmp/open_x"_s : u"p/file.json"_s;
        if (obstacle == u"full") {
            put(full(rel), "\"old\"");
            // The new version goes to ".tmp" first: that is where the disk runs out.
            QVERIFY(QFile::link(u"/dev/full"_s, full(rel) + u".tmp"_s));
        } else if (obstacle == u"parentFile") {
            put(full(rel.section(u'/', 0, 0)), "not a directory");
        } else {
            QVERIFY(QDir().mkpath(full(rel) + u"/inside"_s));
        }
        std::exception_ptr error;
        const QByteArray big(200000, 'x');
        if (operation == u"writeJson") {
            error = awaitError(storage().writeJson(rel, '"' + big + '"'));
        } else if (operation == u"writeText") {
            error = awaitError(storage().writeText(rel, QString::fromLatin1(big)));
        } else if (operation == u"tempDir") {
            error = awaitError(storage().tempDir(u"open_x"_s));
        } else {
            error = awaitError(storage().deleteFile(rel));
        }
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const FileError& e) {
            QVERIFY2(e.message().startsWith(u"Не удалось "_s), qPrintable(e.message()));
        }
        if (obstacle == u"full") {
            QCOMPARE(contents(full(rel)), QByteArray("\"old\""));
        }
    }

    void safeName_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("INBOX") << u"INBOX"_s << u"INBOX_4a1e411b"_s;
        QTest::newRow("empty") << QString() << u"_811c9dc5"_s;
        QTest::newRow("hash without leading zero") << u"Черновики"_s << u"__________708af23"_s;
        QTest::newRow("Cyrillic 1") << u"Входящие"_s << u"_________511a0702"_s;
        QTest::newRow("Cyrillic 2, same length") << u"Отправка"_s << u"_________8181c78"_s;
        QTest::newRow("separators and spaces")
            << u"[Gmail]/Sent Mail"_s << u"_Gmail__Sent_Mail_5b0522a1"_s;
        QTest::newRow("allowed characters stay")
            << u"INBOX.Work-2024_a"_s << u"INBOX_Work-2024_a_6f0dbbf9"_s;
        QTest::newRow("dot") << u"INBOX/a.b"_s << u"INBOX_a_b_9f63404b"_s;
        QTest::newRow("comma") << u"INBOX/a,b"_s << u"INBOX_a_b_af67d6a9"_s;
        QTest::newRow("surrogate pair is two characters") << u"😀x"_s << u"__x_b8f2d250"_s;
        QTest::newRow("cut to 40") << QString(50, u'a') << QString(40, u'a') + u"_c5394ba7"_s;
        QTest::newRow("long Cyrillic path")
            << u"Проекты/2024/Отчёты/Квартальные/Итоговые/Январь"_s
            << u"________2024____________________________"_s + u"_979e7771"_s;
    }

    void safeName() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(quorvel::safeName(path), expected);
    }

    // A data directory whose own path is Cyrillic and has spaces works like any other.
    void cyrillicDataDirectory() {
        Storage s(tmp_->path() + u"/Почта Анны/данные"_s);
        const QString rel = u"cache/k3x9qa/"_s + quorvel::safeName(u"Входящие"_s) + u".json"_s;
        await(s.writeJson(rel, "{\"uv\":7}"));
        await(s.writeJson(rel, "{\"uv\":8}"));
        QCOMPARE(shown(await(s.readJson(rel))), u"{\"uv\":8}"_s);
        QCOMPARE(contents(s.path(rel) + u".bak"_s), QByteArray("{\"uv\":7}"));
        await(s.writeText(u"bodies/k3x9qa/x/0_1.eml"_s, u"тело"_s));
        QCOMPARE(await(s.readText(u"bodies/k3x9qa/x/0_1.eml"_s)), std::optional(u"тело"_s));
    }

    // Mail, contacts and caches are for the user alone: the data directory and all in it
    // are owner-only, also when an earlier start left them open to everyone.
    void ownerOnly() {
#ifdef Q_OS_WIN
        QSKIP("the per-user profile's ACL keeps the data directory private on Windows");
#else
        const QString dir = tmp_->path() + u"/old"_s;
        put(dir + u"/accounts.json"_s, "[]");
        put(dir + u"/bodies/a1/INBOX_1/7_1.eml"_s, "Subject: x\r\n\r\n");
        const QString outside = tmp_->path() + u"/outside.txt"_s;
        put(outside, "not ours");
        QVERIFY(QFile::link(outside, dir + u"/link"_s));
        QDirIterator all(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        while (all.hasNext()) {
            const QString path = all.next();
            if (!all.fileInfo().isSymLink()) {
                QVERIFY(::chmod(QFile::encodeName(path).constData(),
                                all.fileInfo().isDir() ? 0755 : 0644) == 0);
            }
        }
        QVERIFY(::chmod(QFile::encodeName(outside).constData(), 0644) == 0);

        Storage s(dir);
        await(s.writeJson(u"cache/a1/INBOX_1.json"_s, "{}"));
        await(s.writeJson(u"cache/a1/INBOX_1.json"_s, "{\"uv\":1}"));  // and a ".bak"
        await(s.writeBytes(u"bodies/a1/Work_2/7_2.eml"_s, "Subject: y\r\n\r\n"));
        await(s.writeText(u"folders/a1.json"_s, u"[]"_s));
        put(await(s.tempDir(u"fwd_a1b2c3"_s)) + u"/ignored"_s, "");  // the directory only
        QVERIFY(QFile::exists(s.path(u"cache/a1/INBOX_1.json.bak"_s)));

        auto mode = [](const QString& path) {
            struct stat st {};
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777
                                                                          : 01000u;
        };
        QCOMPARE(mode(dir), 0700u);
        QDirIterator check(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                           QDirIterator::Subdirectories);
        int checked = 0;
        while (check.hasNext()) {
            const QString path = check.next();
            if (check.fileInfo().isSymLink() || path.endsWith(u"/ignored"_s)) {
                continue;
            }
            ++checked;
            QVERIFY2((mode(path) & 077) == 0,
                     qPrintable(path + u": "_s + QString::number(mode(path), 8)));
        }
        QCOMPARE(checked, 15);
        // What a link points to is not the program's business.
        QCOMPARE(mode(outside), 0644u);
#endif
    }
};

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"

// A writer process is killed with SIGKILL at varied moments while it replaces a large
// file again and again; afterwards the file must hold one of the last two versions.
// Three kinds of file: a JSON folder cache, a binary folder cache, a message source.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>
#include <cstdio>

#include "core/models/binary_cache.h"
#include "core/models/json.h"
#include "core/storage/built_files.h"
#include "core/storage/storage.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kJsonFile = u"cache/k3x9qa/INBOX_4a1e411b.json"_s;
const QString kBinaryFile = u"cache/k3x9qa/INBOX_4a1e411b.cache"_s;
const QString kTextFile = u"bodies/k3x9qa/INBOX_4a1e411b/1_42.eml"_s;
constexpr int kItems = 12000;  // about 3 MB

// A folder cache whose "uv" and last item's "d" both carry the version.
QByteArray jsonVersion(qint64 version) {
    static const QByteArray items = [] {
        QByteArray out;
        for (int i = 0; i < kItems; ++i) {
            out +=
                R"({"uid":)" + QByteArray::number(100000 - i) +
                R"(,"f":{"n":"Отправитель","e":"sender@example.ru"},"to":[{"n":"","e":"me@example.ru"}],"cc":[],"s":"Тема письма номер )" +
                QByteArray::number(i) +
                R"(","d":1767225600000,"seen":false,"fl":false,"an":false,"sz":42000,"att":false,"list":true,"mid":"<m)" +
                QByteArray::number(i) +
                R"(@example.ru>","sn":"Короткий текст для предпросмотра"},)";
        }
        return out;
    }();
    const QByteArray v = QByteArray::number(version);
    return R"({"uv":)" + v + R"(,"old":false,"items":[)" + items + R"({"uid":1,"f":{},"d":)" + v +
           "}]}";
}

// The same cache in the binary form: its UIDVALIDITY and last item's date carry the
// version.
CachePtr cacheVersion(qint64 version) {
    static const QList<HeaderPtr> items = [] {
        QList<HeaderPtr> out;
        for (int i = 0; i < kItems; ++i) {
            auto h = std::make_shared<MailHeader>();
            h->uid = 100000 - i;
            h->from = Addr(u"Отправитель"_s, u"sender@example.ru"_s);
            h->to.append(Addr(QString(), u"me@example.ru"_s));
            h->subject = u"Тема письма номер %1"_s.arg(i);
            h->date = 1767225600000;
            h->size = 42000;
            h->isList = true;
            h->messageId = u"<m%1@example.ru>"_s.arg(i);
            h->snippet = u"Короткий текст для предпросмотра"_s;
            out.append(h);
        }
        return out;
    }();
    auto cache = std::make_shared<FolderCache>();
    cache->uidValidity = version;
    cache->items = items;
    auto last = std::make_shared<MailHeader>();
    last->uid = 1;
    last->date = version;
    cache->items.append(last);
    return cache;
}

// The version a binary cache holds; -1 when it does not read.
qint64 binaryVersionOf(const char* data, size_t size) {
    try {
        const CachePtr cache = readBinaryCache(QString(), QString(), data, size);
        if (cache->items.size() != kItems + 1 || !cache->uidValidity ||
            cache->items.back()->date != *cache->uidValidity) {
            return -1;
        }
        return *cache->uidValidity;
    } catch (const FormatError&) {
        return -1;
    }
}

// A message source with the version at both ends.
QByteArray textVersion(qint64 version) {
    static const QByteArray body = QByteArray(3 << 20, 'x');
    const QByteArray v = QByteArray::number(version);
    return "X-Version: " + v + "\r\n\r\n" + body + "\r\nend " + v + "\r\n";
}

// The version a complete file holds; -1 for a torn or unreadable one.
qint64 versionOf(const QString& mode, const QByteArray& bytes) {
    if (mode == u"json") {
        std::shared_ptr<JsonDocument> doc = parseJson(bytes);
        if (!doc || !doc->IsObject()) {
            return -1;
        }
        const JsonValue* items = json::find(*doc, "items");
        const JsonValue* uv = json::find(*doc, "uv");
        if (!items || !items->IsArray() || items->Size() != kItems + 1 || !uv || !uv->IsInt64()) {
            return -1;
        }
        const JsonValue* last = json::find((*items)[kItems], "d");
        return last && last->IsInt64() && last->GetInt64() == uv->GetInt64() ? uv->GetInt64() : -1;
    }
    if (mode == u"binary") {
        return binaryVersionOf(bytes.constData(), size_t(bytes.size()));
    }
    const qsizetype eol = bytes.indexOf("\r\n");
    if (!bytes.startsWith("X-Version: ") || eol < 0) {
        return -1;
    }
    const QByteArray v = bytes.mid(11, eol - 11);
    return bytes == textVersion(v.toLongLong()) ? v.toLongLong() : -1;
}

// Child mode: writes versions first, first + 1, … through Storage until it is killed,
// reporting "start N" before and "done N" after each write on stdout.
int runWriter(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString mode = QString::fromLocal8Bit(argv[2]);
    Storage storage(QString::fromLocal8Bit(argv[3]));
    for (qint64 v = QByteArray(argv[4]).toLongLong();; ++v) {
        std::printf("start %lld\n", static_cast<long long>(v));
        std::fflush(stdout);
        if (mode == u"json") {
            test::await(storage.writeJson(kJsonFile, jsonVersion(v)));
        } else if (mode == u"binary") {
            const std::function<QByteArray()> build = [v] {
                return binaryCache(*cacheVersion(v));
            };
            test::await(writeBuilt(storage, kBinaryFile, build));
        } else {
            test::await(storage.writeBytes(kTextFile, textVersion(v)));
        }
        std::printf("done %lld\n", static_cast<long long>(v));
        std::fflush(stdout);
    }
}

}  // namespace

class TestStorageCrash : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void killedWriterLeavesAVersion_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("writeJson") << u"json"_s;
        QTest::newRow("writeBuilt, binary cache") << u"binary"_s;
        QTest::newRow("writeBytes") << u"text"_s;
    }

    void killedWriterLeavesAVersion() {
#ifndef Q_OS_UNIX
        QSKIP("needs SIGKILL");
#endif
        QFETCH(QString, mode);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Storage storage(dir.path());
        const QString rel = mode == u"json"     ? kJsonFile
                            : mode == u"binary" ? kBinaryFile
                                                : kTextFile;
        const QString target = storage.path(rel);
        QRandomGenerator random(20260101);
        qint64 next = 1;
        qint64 cycleUs = 20000;  // one write, measured below
        for (int round = 0; round < 16; ++round) {
            QProcess child;
            child.setProgram(QCoreApplication::applicationFilePath());
            child.setArguments({u"--writer"_s, mode, dir.path(), QString::number(next)});
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start();
            QVERIFY(child.waitForStarted());

            // Wait for the child's reports: `writes` complete writes, then the start of
            // the next one (or, every fourth round, the moment right after a write).
            const int writes = 1 + round % 3;
            const bool atStart = round % 4 != 3;
            qint64 lastDone = -1;
            QElapsedTimer cycle;
            for (;;) {
                while (!child.canReadLine()) {
                    QVERIFY2(child.waitForReadyRead(60000), "the writer stopped reporting");
                }
                const QByteArray line = child.readLine().trimmed();
                if (line.startsWith("done ")) {
                    if (cycle.isValid()) {
                        cycleUs = cycle.nsecsElapsed() / 1000;
                    }
                    lastDone = line.mid(5).toLongLong();
                    if (!atStart && lastDone >= next + writes - 1) {
                        break;
                    }
                } else if (line.startsWith("start ")) {
                    cycle.start();
                    if (atStart && lastDone >= next + writes - 1) {
                        break;
                    }
                }
            }
            // Strike somewhere inside the write that is under way: not a wait for
            // anything, the moment is drawn at random over one measured write.
            if (atStart) {
                QThread::usleep(random.bounded(quint32(cycleUs + 1)));
            }
            child.kill();
            QVERIFY(child.waitForFinished(60000));
            while (child.canReadLine()) {
                const QByteArray line = child.readLine().trimmed();
                if (line.startsWith("done ")) {
                    lastDone = line.mid(5).toLongLong();
                }
            }

            // The last reported version, or the one whose rename came before the kill.
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const qint64 onDisk = versionOf(mode, file.readAll());
            QVERIFY2(onDisk == lastDone || onDisk == lastDone + 1,
                     qPrintable(
                         u"round %1: %2 on disk after %3"_s.arg(round).arg(onDisk).arg(lastDone)));
            if (mode == u"binary") {
                // The store's reader gives that version, and a backup is the one before.
                const std::function<qint64(const char*, size_t)> read = [](const char* data,
                                                                           size_t size) {
                    const qint64 v = binaryVersionOf(data, size);
                    if (v < 0) {
                        throw FormatError(u"torn"_s);
                    }
                    return v;
                };
                QCOMPARE(readMappedFile<qint64>(target, read), std::optional<qint64>(onDisk));
                QFile backup(target + u".bak"_s);
                if (backup.open(QIODevice::ReadOnly)) {
                    const qint64 previous = versionOf(mode, backup.readAll());
                    QVERIFY2(
                        previous == onDisk - 1 || previous == onDisk,
                        qPrintable(u"round %1: backup %2, file %3"_s.arg(round).arg(previous).arg(
                            onDisk)));
                }
            } else if (mode == u"json") {
                std::shared_ptr<JsonDocument> doc = test::await(storage.readJson(rel));
                QVERIFY(doc);
                QCOMPARE((*doc)["uv"].GetInt64(), onDisk);
                // The backup, when there is one, is whole and the version before.
                QFile backup(target + u".bak"_s);
                if (backup.open(QIODevice::ReadOnly)) {
                    const qint64 previous = versionOf(mode, backup.readAll());
                    QVERIFY2(
                        previous == onDisk - 1 || previous == onDisk,
                        qPrintable(u"round %1: backup %2, file %3"_s.arg(round).arg(previous).arg(
                            onDisk)));
                }
            } else {
                const std::optional<QString> text = test::await(storage.readText(rel));
                QVERIFY(text);
                QVERIFY(text->startsWith(u"X-Version: "_s + QString::number(onDisk)));
            }
            next = onDisk + 1;
        }
    }
};

int main(int argc, char** argv) {
    if (argc == 5 && qstrcmp(argv[1], "--writer") == 0) {
        return runWriter(argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestStorageCrash test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storage_crash.moc"

// quorvel-diag sanitize and html-to-text, run as the program they are.

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include "core/models/json.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The keys of a JSON object in their order.
QStringList keysOf(const JsonValue& v) {
    QStringList keys;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        keys.append(QString::fromUtf8(it->name.GetString()));
    }
    return keys;
}

QByteArray junk(quint32 seed, int size) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) {
        c = char(random.bounded(256));
    }
    return bytes;
}

}  // namespace

class TestDiagHtml : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sanitize_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("html");
        QTest::addColumn<int>("blocked");
        QTest::addColumn<int>("trackers");
        const QByteArray mail =
            "<p onclick=\"x()\">Привет</p><img src=\"https://cdn.example.ru/a.png\" alt=\"Лого\">"
            "<img src=\"https://t.example.ru/p.gif\" width=1 height=1>";
        QTest::newRow("blocked") << QStringList{u"sanitize"_s} << mail
                                 << u"<p>Привет</p><span>[Лого]</span>"_s << 2 << 1;
        QTest::newRow("--allow-remote")
            << QStringList{u"sanitize"_s, u"--allow-remote"_s} << mail
            << u"<p>Привет</p><img src=\"https://cdn.example.ru/a.png\" alt=\"Лого\">"_s << 1 << 1;
        QTest::newRow("empty input")
            << QStringList{u"sanitize"_s} << QByteArray() << QString() << 0 << 0;
        QTest::newRow("invalid UTF-8 becomes replacement characters")
            << QStringList{u"sanitize"_s} << QByteArray("a\xff\xfe<b>\xc3</b>")
            << u"a\uFFFD\uFFFD<b>\uFFFD</b>"_s << 0 << 0;
        // Read as a browser reads it: NUL goes, a control character becomes U+FFFD.
        QTest::newRow("NUL and control characters")
            << QStringList{u"sanitize"_s} << QByteArray("a\0b\x01\"\\", 6) << u"ab\uFFFD&quot;\\"_s
            << 0 << 0;
    }

    // One JSON object with exactly "html", "blocked" and "trackers", and a line end.
    void sanitize() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QString, html);
        QFETCH(int, blocked);
        QFETCH(int, trackers);
        const DiagRun r = runDiag(args, input);
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.endsWith('\n'));
        std::shared_ptr<JsonDocument> doc = parseJson(r.out.trimmed());
        QVERIFY2(doc && doc->IsObject(), r.out.constData());
        QCOMPARE(keysOf(*doc), (QStringList{u"html"_s, u"blocked"_s, u"trackers"_s}));
        QCOMPARE(json::requiredString(*doc, "html"), html);
        QCOMPARE(json::requiredInt(*doc, "blocked"), blocked);
        QCOMPARE(json::requiredInt(*doc, "trackers"), trackers);
    }

    void htmlToText_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("paragraphs and entities")
            << QByteArray(
                   "<head><title>t</title></head><p>Привет,&nbsp;мир</p><p>&laquo;2&raquo;</p>")
            << QByteArray("Привет, мир\n«2»\n");
        QTest::newRow("empty") << QByteArray() << QByteArray("\n");
        QTest::newRow("invalid UTF-8") << QByteArray("<b>\xff</b>") << QByteArray("\xef\xbf\xbd\n");
    }

    void htmlToText() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        const DiagRun r = runDiag({u"html-to-text"_s}, input);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, output);
    }

    // Binary junk never crashes either command, and sanitize still prints valid JSON.
    void binaryJunk_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("random bytes") << junk(1, 200000);
        QTest::newRow("random bytes with markup")
            << junk(2, 50000) + "<img src=\"https://x/" + junk(3, 1000) + "<script" + junk(4, 5000);
        QTest::newRow("unclosed everything")
            << QByteArray("<!--<script><style><head><iframe><form><img src='//").repeated(2000);
    }

    void binaryJunk() {
        QFETCH(QByteArray, input);
        for (const QStringList& args :
             {QStringList{u"sanitize"_s}, QStringList{u"sanitize"_s, u"--allow-remote"_s},
              QStringList{u"html-to-text"_s}}) {
            const DiagRun r = runDiag(args, input);
            QCOMPARE(r.exitCode, 0);
            if (args.first() == u"sanitize") {
                std::shared_ptr<JsonDocument> doc = parseJson(r.out.trimmed());
                QVERIFY(doc && doc->IsObject());
                QCOMPARE(keysOf(*doc).size(), 3);
            }
        }
    }

    void badOptions() {
        const DiagRun unknown = runDiag({u"sanitize"_s, u"--remote"_s}, "<p>x</p>");
        QCOMPARE(unknown.exitCode, 2);
        QVERIFY(unknown.out.isEmpty());
        QVERIFY(unknown.err.contains("--remote"));
        const DiagRun none = runDiag({}, {});
        QCOMPARE(none.exitCode, 2);
        QVERIFY(none.err.contains("sanitize"));
        QVERIFY(none.err.contains("html-to-text"));
    }
};

QTEST_GUILESS_MAIN(TestDiagHtml)
#include "tst_diag_html.moc"

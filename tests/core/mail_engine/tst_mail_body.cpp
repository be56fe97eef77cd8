// The display form of fetched messages (parseBody), embedded images, part content and
// ids, on a folder of odd real-world messages under tests/data/mime.

#include <QDir>
#include <QRegularExpression>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>
#include <QtTest>

#include "core/mail_engine/mail_body.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

// Raw messages, read from files or built in memory, go through mime::Message::parse and then
// parseBody, and the resulting MailBody is checked field by field. Message and body are then used
// together: an attachment's fetchId goes back to partContent with the same message, and the HTML
// goes to inlineCidImages, which looks up the images there. Qt Test runs a slot once for each row
// of the matching _data slot. Besides exact results, the tests cover load: a small stack, 20,000
// parts and several threads at once.
const QString kMime = QStringLiteral(QUORVEL_TEST_DATA "/mime");

// A file that can't be read ends the whole run through qFatal. Returning a null message instead
// would go unnoticed in corpusNeverFails, which accepts one.
mime::Message load(const QString& name) {
    QFile f(kMime + u'/' + name);
    if (!f.open(QIODevice::ReadOnly)) {
        qFatal("cannot read %s", qPrintable(name));
    }
    return mime::Message::parse(f.readAll());
}

// Joins four fields with bars, in list order, so that one comparison covers order, ids, names,
// sizes and types. A PDF of 4 bytes in the second part reads "2|Отчёт.pdf|4|application/pdf".
QStringList describe(const QList<MailAttachment>& attachments) {
    QStringList out;
    for (const MailAttachment& a : attachments) {
        out.append(a.fetchId + u'|' + a.name + u'|' + QString::number(a.size) + u'|' + a.mimeType);
    }
    return out;
}

// Bare file names, sorted, as load() takes them. A new .eml file put in the folder joins
// corpusNeverFails and the threaded test with no change here, while parseBody needs a row of its
// own.
QStringList corpus() {
    return QDir(kMime).entryList({u"*.eml"_s}, QDir::Files, QDir::Name);
}

}  // namespace

class TestMailBody : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The html and text columns are matched as substrings, but the attachment list must match in
    // full and in order. A "-" demands that the optional is empty; it does not leave the field
    // unchecked.
    void parseBody_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("html");  // expected substring; "-" for none
        QTest::addColumn<QString>("text");  // expected substring; "-" for none
        QTest::addColumn<QStringList>("attachments");
        QTest::newRow("inline image belongs to the HTML text")
            << u"html_with_inline_image.eml"_s << u"<img src=\"cid:logo@x\">"_s
            << u"Смотри картинку."_s << QStringList{u"2|Отчёт.pdf|4|application/pdf"_s};
        // With no HTML to show the image in, leaving it out would hide it from the reader, so it
        // is listed. In the row above the HTML refers to its image, and the PDF alone is listed.
        QTest::newRow("inline image without HTML is offered")
            << u"inline_image_without_html.eml"_s << u"-"_s << u"Фото во вложении."_s
            << QStringList{u"2|photo.png|0|image/png"_s};
        QTest::newRow("attachments without name or type")
            << u"attachments_without_name_or_type.eml"_s << u"-"_s << u"Body"_s
            << QStringList{u"2|вложение|0|application/octet-stream"_s,
                           u"3|архив.zip|12|application/zip"_s};
        QTest::newRow("koi8-r text")
            << u"koi8r_plain.eml"_s << u"-"_s << u"Привет, мир!"_s << QStringList{};
        QTest::newRow("unknown charset reads UTF-8")
            << u"unknown_charset.eml"_s << u"-"_s << u"Привет"_s << QStringList{};
        QTest::newRow("8-bit text without a charset")
            << u"no_charset_8bit_cp1251.eml"_s << u"-"_s << u"Привет"_s << QStringList{};
        QTest::newRow("missing final boundary")
            << u"missing_final_boundary.eml"_s << u"-"_s << u"Текст без конца"_s
            << QStringList{u"2|cut.bin|0|application/octet-stream"_s};
        // Ids are dotted paths through the part tree, counted from 1: 2.2 is the second child of
        // part 2. Part 2 has no entry of its own, only its PDF has, while the message attached as
        // part 3 stays one file.
        QTest::newRow("forwarded message: its files stay reachable, its text does not win")
            << u"forwarded_message.eml"_s << u"-"_s << u"пересланное"_s
            << QStringList{u"2.2|inner.pdf|0|application/pdf"_s, u"3|old.eml|0|message/rfc822"_s};
        QTest::newRow("an attached HTML file is no body")
            << u"html_attachment_only.eml"_s << u"-"_s << u"Счёт во вложении."_s
            << QStringList{u"2|invoice.html|0|text/html"_s};
        QTest::newRow("the message itself is HTML")
            << u"html_only_single_part.eml"_s << u"<p>Привет</p>"_s << u"-"_s << QStringList{};
        // Both texts must be empty here, yet parse still has to give a message that is not null:
        // parseBody checks that before it looks at the row's expectations.
        QTest::newRow("headers only") << u"headers_only.eml"_s << u"-"_s << u"-"_s << QStringList{};
    }

    void parseBody() {
        QFETCH(QString, file);
        QFETCH(QString, html);
        QFETCH(QString, text);
        QFETCH(QStringList, attachments);
        const mime::Message message = load(file);
        QVERIFY(!message.isNull());
        const MailBody body = quorvel::parseBody(message);
        if (html == u"-"_s) {
            QVERIFY(!body.html);
        } else {
            QVERIFY2(body.html && body.html->contains(html),
                     qPrintable(body.html.value_or(u"none"_s)));
        }
        if (text == u"-"_s) {
            QVERIFY(!body.text);
        } else {
            QVERIFY2(body.text && body.text->contains(text),
                     qPrintable(body.text.value_or(u"none"_s)));
        }
        QCOMPARE(describe(body.attachments), attachments);
        QCOMPARE(body.raw, message.render());
        // Each id handed out must lead back to a part, or a listed attachment could not be opened.
        // The check is that partContent returns a value, so an attachment with empty content
        // passes.
        for (const MailAttachment& a : body.attachments) {
            QVERIFY2(partContent(message, a.fetchId), qPrintable(a.fetchId));
        }
    }

    // Covers a nested id (2.2), a top-level one (1), a number past the last part (9) and a path
    // that goes on below a file (2.2.7). The last two must give no value. For the attached
    // message, part 3, the content is its source with the headers.
    void partContentDecodes() {
        const mime::Message message = load(u"forwarded_message.eml"_s);
        QCOMPARE(partContent(message, u"2.2"_s), QByteArray("%PDF"));
        QVERIFY(partContent(message, u"1"_s)->startsWith("См."));
        QVERIFY(!partContent(message, u"9"_s));
        QVERIFY(!partContent(message, u"2.2.7"_s));
        QVERIFY(partContent(message, u"3"_s)->contains("Subject: old"));
    }

    void inlineImages() {
        const mime::Message message = load(u"html_with_inline_image.eml"_s);
        const QString html = *quorvel::parseBody(message).html;
        const QString shown = inlineCidImages(html, message);
        QVERIFY2(shown.contains(u"<img src=\"data:image/png;base64,iVBORw0KGgo"_s),
                 qPrintable(shown));
        QVERIFY(shown.contains(u"<img SRC = 'cid:missing@x'>"_s));  // no such part: unchanged
        QVERIFY(!shown.contains(u"cid:logo@x"_s));
        QCOMPARE(inlineCidImages(u"<p>no images</p>"_s, message), u"<p>no images</p>"_s);
        // A null message has no parts to look in, so the HTML must come back as it was, references
        // included.
        QCOMPARE(inlineCidImages(html, mime::Message()), html);
    }

    // Address groups nested thousands deep (GMime reads them recursively) must not take
    // the program down: the message is parsed on a thread with a stack as small as a
    // Windows thread's, and everything but that header is read as usual; the header stays
    // in the source under another name.
    void nestedAddressGroups_data() {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("renamed");  // the header kept as text; empty for none
        // Each "g:" opens a group inside the one before, so this header is 40,000 levels deep in
        // 80,000 bytes.
        const QByteArray groups = QByteArray("g:").repeated(40'000);
        QByteArray encoded;
        // Each round adds a folded line (a line break and a blank) with one encoded word holding
        // ten "g:", so 4,000 rounds reach the same 40,000 levels.
        for (int i = 0; i < 4'000; ++i) {
            encoded += "\r\n =?utf-8?q?g:g:g:g:g:g:g:g:g:g:?=";
        }
        // Follows the hostile header and brings the Subject, the type, the blank line and the
        // text. Finding "Тест" and the text afterwards shows that reading went on past that
        // header.
        const QByteArray rest =
            "Subject: =?utf-8?b?0KLQtdGB0YI=?=\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "Текст письма\r\n";
        QTest::newRow("To") << "From: a@x.test\r\nTo: " + groups + "x@y.test;\r\n" + rest
                            << QByteArray("X-Unparsed-To");
        QTest::newRow("folded encoded words in Cc, blank before the colon")
            << "From: a@x.test\r\nCc :" + encoded + " x@y.test;\r\n" + rest
            << QByteArray("X-Unparsed-Cc");
        QTest::newRow("quoted names with colons in From")
            << "From: " + QByteArray("\"g\":").repeated(40'000) + "x@y.test\r\n" + rest
            << QByteArray("X-Unparsed-From");
        // The deep header sits in the inner message, out of reach of message.header(), so the
        // renamed column is empty and the test checks that the inner message is still listed as
        // the one attachment.
        QTest::newRow("inside an attached message")
            << "From: a@x.test\r\nSubject: =?utf-8?b?0KLQtdGB0YI=?=\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\nТекст письма\r\n--b\r\n"
               "Content-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n"
               "To: " +
                   groups + "x@y.test;\r\nSubject: inner\r\n\r\ninner\r\n--b--\r\n"
            << QByteArray();
        // The counterpart to the rows above: an empty group, a group with members and a source
        // route contain colons too, but must not cause the header to be renamed.
        QTest::newRow("real groups stay addresses")
            << "From: a@x.test\r\nTo: undisclosed-recipients:;, team: a@y.test, <@r1,@r2:b@y.test>;"
               "\r\n" +
                   rest
            << QByteArray();
    }

    void nestedAddressGroups() {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, renamed);
        mime::Message message;
        MailBody body;
        // The lambda fills message and body by reference, so they may be read only after wait()
        // has returned. The stack size has to be set before start(), as a running thread keeps the
        // stack it has.
        QThread* thread = QThread::create([&] {
            message = mime::Message::parse(source);
            body = quorvel::parseBody(message);
        });
        thread->setStackSize(1024 * 1024);
        thread->start();
        QVERIFY(thread->wait());
        delete thread;
        QVERIFY(!message.isNull());
        QCOMPARE(message.header("Subject"), std::optional<QString>(u"Тест"_s));
        QVERIFY(body.text && body.text->contains(u"Текст письма"_s));
        // The order of the branches matters: the first row also begins with From and To, and must
        // be caught by its renamed header before the second test, which is meant for the real
        // groups.
        if (!renamed.isEmpty()) {
            QVERIFY(message.header(renamed.constData()));
            QVERIFY(body.raw.contains(renamed));
        } else if (source.startsWith("From: a@x.test\r\nTo:")) {
            QVERIFY(message.header("To"));
        } else {
            QCOMPARE(body.attachments.size(), 1);
        }
    }

    // A flat multipart of many parts: every attachment first, then every inline file, each
    // once and in order; and an HTML text that refers to many embedded images gets them
    // all. (How long this takes is measured in bench_mime.)
    void manyParts() {
        constexpr int kParts = 20'000;
        QByteArray source =
            "From: a@x.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n"
            "\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
        // Refers to the even numbers only, which are the inline files below: 10,000 references.
        for (int i = 0; i < kParts; i += 2) {
            source += "<img src=\"cid:i" + QByteArray::number(i) + "\">";
        }
        source += "\r\n";
        for (int i = 0; i < kParts; ++i) {
            const QByteArray n = QByteArray::number(i);
            source += "--b\r\nContent-Type: application/pdf\r\nContent-ID: <i" + n +
                      ">\r\nContent-Disposition: " + (i % 2 ? "attachment" : "inline") +
                      "; filename=f" + n + ".pdf\r\n\r\nx\r\n";
        }
        source += "--b--\r\n";
        const mime::Message message = mime::Message::parse(source);
        const MailBody body = quorvel::parseBody(message);
        QCOMPARE(body.attachments.size(), kParts);
        for (int i = 0; i < kParts; ++i) {
            // Turns a place in the list into a part number: the odd parts (attachments) come
            // first, then the even ones (inline). Place 0 is part 1, place 9,999 is part 19,999,
            // place 10,000 is part 0 and place 19,999 is part 19,998.
            const int part = i < kParts / 2 ? 2 * i + 1 : 2 * (i - kParts / 2);
            // Ids count from 1 and the HTML takes the first, so part 0 has the id "2".
            QCOMPARE(body.attachments[i].fetchId, QString::number(part + 2));
            QCOMPARE(body.attachments[i].name, u"f"_s + QString::number(part) + u".pdf"_s);
        }
        const QString shown = inlineCidImages(*body.html, message);
        // "eA==" is the base64 form of the single "x" in each file, so the line break before the
        // boundary must not count as content. Inlining does not depend on an image type: these are
        // PDFs.
        QCOMPARE(shown.count(u"data:application/pdf;base64,eA=="_s), kParts / 2);
        QVERIFY(!shown.contains(u"cid:"_s));
    }

    // Every message of the folder parses, walks and renders without a crash, also
    // hostile ones (garbage, deep nesting, empty).
    void corpusNeverFails_data() {
        QTest::addColumn<QString>("file");
        for (const QString& f : corpus()) {
            QTest::newRow(qPrintable(f)) << f;
        }
    }

    // The results of partContent and inlineCidImages are dropped on purpose, as getting through
    // the calls is the test. A null message may have an empty source; one that was parsed must
    // keep its own.
    void corpusNeverFails() {
        QFETCH(QString, file);
        const mime::Message message = load(file);
        const MailBody body = quorvel::parseBody(message);
        for (const MailAttachment& a : body.attachments) {
            partContent(message, a.fetchId);
        }
        if (body.html) {
            inlineCidImages(*body.html, message);
        }
        QVERIFY(message.isNull() || !body.raw.isEmpty());
    }

    void parseBodyOnWorkerThreads() {
        QStringList files;
        for (int i = 0; i < 8; ++i) {
            files += corpus();
        }
        // blockingMapped returns the results in the order of its input, so results[i] belongs to
        // files[i] and can be compared with a second parse on this thread. The folder is listed
        // eight times so that the same file can be in work on several threads.
        const QList<QStringList> results =
            QtConcurrent::blockingMapped(files, [](const QString& f) {
                const MailBody b = quorvel::parseBody(load(f));
                return QStringList{b.html.value_or(u"-"_s), b.text.value_or(u"-"_s)} +
                       describe(b.attachments);
            });
        for (qsizetype i = 0; i < files.size(); ++i) {
            const MailBody b = quorvel::parseBody(load(files[i]));
            QCOMPARE(results[i], QStringList({b.html.value_or(u"-"_s), b.text.value_or(u"-"_s)}) +
                                     describe(b.attachments));
        }
    }

    void newIds() {
        static const QRegularExpression form(u"^[0-9a-z]{6}$"_s);
        QSet<QString> seen;
        for (int i = 0; i < 2000; ++i) {
            const QString id = newId();
            QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // 2000 ids make about 2 million pairs against some 2.18 billion possible values, so evenly
        // spread ids give about 0.001 repeats in a run. The bound leaves room for five.
        QVERIFY(seen.size() >= 1995);  // 36^6 ids: a repeat among 2000 is very rare
    }
};

QTEST_GUILESS_MAIN(TestMailBody)
#include "tst_mail_body.moc"

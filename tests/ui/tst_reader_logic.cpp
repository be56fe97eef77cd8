// What the reader shows, as plain functions: recipients, attachment icons, the source
// cut, mailto: links, banner texts and the HTML a body becomes.

#include <QtTest>

#include "core/mail_engine/mail_body.h"
#include "core/mime/message.h"
#include "core/store/attachment_names.h"
#include "ui/reader/reader_logic.h"
#include "ui/reader/reader_parts.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

// Lets the enum be the type of a test column. The macro has to stand outside any namespace, hence
// the qualified name.
Q_DECLARE_METATYPE(quorvel::AttachmentKind)

namespace {

// Builds a header with a fixed sender, which leaves the rows to vary just the recipients and the
// optional reply address.
MailHeader header(QList<Addr> to, QList<Addr> cc, std::optional<Addr> replyTo = std::nullopt) {
    MailHeader h;
    h.from = Addr(u"Анна"_s, u"anna@example.test"_s);
    h.to = std::move(to);
    h.cc = std::move(cc);
    h.replyTo = std::move(replyTo);
    return h;
}

}  // namespace

// QtTest pairs each slot with the one of the same name ending in "_data" and runs it once per row.
// A column's name and type must match its QFETCH, or the test fails at run time.
class TestReaderLogic : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // "closed" is the one-line summary and "open" the full list with addresses.
    void recipients_data() {
        QTest::addColumn<MailHeader>("message");
        QTest::addColumn<QString>("closed");
        QTest::addColumn<QString>("open");
        const Addr ivan(u"Иван Петров"_s, u"ivan@example.test"_s);
        // Has no name, so both forms must fall back to the address.
        const Addr bare(QString(), u"team@example.test"_s);
        const Addr olga(u"Ольга"_s, u"olga@example.test"_s);
        QTest::newRow("one named") << header({ivan}, {}) << u"кому: Иван Петров ▾"_s
                                   << u"Кому: Иван Петров <ivan@example.test>"_s;
        // The two To recipients are listed and the two in Cc become "+2". The bare address stands
        // in both lists and is counted in each, without removing duplicates.
        QTest::newRow("named and bare, with copies")
            << header({ivan, bare}, {olga, bare}) << u"кому: Иван Петров, team@example.test +2 ▾"_s
            << u"Кому: Иван Петров <ivan@example.test>, team@example.test\n"
               u"Копия: Ольга <olga@example.test>, team@example.test"_s;
        // The reply address shows up in the open form only; the closed line neither names nor
        // counts it.
        QTest::newRow("reply-to")
            << header({bare}, {}, olga) << u"кому: team@example.test ▾"_s
            << u"Кому: team@example.test\nОтвет на: Ольга <olga@example.test>"_s;
        // With no recipients the labels stay and the value between them is empty, which leaves two
        // spaces before the arrow.
        QTest::newRow("nobody") << header({}, {}) << u"кому:  ▾"_s << u"Кому: "_s;
    }

    void recipients() {
        QFETCH(MailHeader, message);
        QFETCH(QString, closed);
        QFETCH(QString, open);
        QCOMPARE(recipientSummary(message, false), closed);
        QCOMPARE(recipientSummary(message, true), open);
    }

    void attachmentIcons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<AttachmentKind>("kind");
        // The MIME type is looked at first: image/png makes this an image despite the .pdf ending.
        QTest::newRow("image type wins over name")
            << u"scan.pdf"_s << u"image/png"_s << AttachmentKind::image;
        // A generic type says nothing, so the extension decides, whatever its case.
        QTest::newRow("pdf in capitals")
            << u"Счёт.PDF"_s << u"application/octet-stream"_s << AttachmentKind::pdf;
        // An empty type also leaves the choice to the extension.
        QTest::newRow("xls") << u"a.xls"_s << QString() << AttachmentKind::table;
        QTest::newRow("xlsx") << u"a.xlsx"_s << QString() << AttachmentKind::table;
        QTest::newRow("csv") << u"a.csv"_s << u"text/csv"_s << AttachmentKind::table;
        QTest::newRow("doc") << u"a.doc"_s << QString() << AttachmentKind::document;
        QTest::newRow("docx") << u"a.docx"_s << QString() << AttachmentKind::document;
        QTest::newRow("txt") << u"notes.txt"_s << u"text/plain"_s << AttachmentKind::document;
        QTest::newRow("zip") << u"a.zip"_s << QString() << AttachmentKind::archive;
        QTest::newRow("rar") << u"a.rar"_s << QString() << AttachmentKind::archive;
        QTest::newRow("7z") << u"a.7z"_s << QString() << AttachmentKind::archive;
        QTest::newRow("other") << u"a.bin"_s << u"application/octet-stream"_s
                               << AttachmentKind::file;
        // Only the last extension counts. This name ends in .exe, so neither "pdf" nor "zip"
        // inside it may give it their icon.
        QTest::newRow("extension only inside")
            << u"pdf.zip.exe"_s << QString() << AttachmentKind::file;
    }

    void attachmentIcons() {
        QFETCH(QString, name);
        QFETCH(QString, mimeType);
        QFETCH(AttachmentKind, kind);
        QCOMPARE(attachmentKind(name, mimeType), kind);
    }

    // The name an attachment is opened under: every character Windows refuses becomes "_",
    // and a name never points at a directory.
    void attachmentFileNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        QTest::newRow("colon and slash") << u"Отчёт 10:30/итог.pdf"_s << u"Отчёт 10_30_итог.pdf"_s;
        // Nine refused characters, each replaced by one underscore, so the length of the name does
        // not change.
        QTest::newRow("all of them") << u"a\\b/c:d*e?f\"g<h>i|j"_s << u"a_b_c_d_e_f_g_h_i_j"_s;
        // This name holds no refused character, yet it means the parent directory, so the whole of
        // it gives way to the default name.
        QTest::newRow("parent") << u".."_s << u"вложение"_s;
        QTest::newRow("empty") << QString() << u"вложение"_s;
        // The dots may stay: once both slashes are underscores, the name has no separator left and
        // cannot climb.
        QTest::newRow("path climbing") << u"../../evil.exe"_s << u".._.._evil.exe"_s;
    }

    void attachmentFileNames() {
        QFETCH(QString, name);
        QFETCH(QString, file);
        QCOMPARE(attachmentFileName(name), file);
    }

    void sourceCut_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("cut");
        // The limit itself is still allowed; the first length to be cut is one more.
        QTest::newRow("at the limit") << int(kSourceLimit) << false;
        QTest::newRow("one above") << int(kSourceLimit + 1) << true;
        QTest::newRow("far above") << int(kSourceLimit * 3) << true;
    }

    void sourceCut() {
        QFETCH(int, length);
        QFETCH(bool, cut);
        const QString source(length, u'x');
        const QString shown = cutSource(source);
        if (cut) {
            // The limit applies to the source alone. The line break and the ellipsis come on top
            // of it, so the shown text is two characters longer than the limit.
            QCOMPARE(shown, source.left(kSourceLimit) + u"\n…"_s);
        } else {
            QCOMPARE(shown, source);
        }
    }

    // A character outside the BMP across the limit is not split in half.
    void sourceCutKeepsCharactersWhole() {
        // The emoji takes two UTF-16 units, the first at index kSourceLimit - 1 and the second at
        // kSourceLimit. A plain cut at the limit would keep the first half alone, so the cut has
        // to move back by one.
        QString source(kSourceLimit - 1, u'x');
        source += u"😀tail"_s;
        const QString shown = cutSource(source);
        QCOMPARE(shown, QString(kSourceLimit - 1, u'x') + u"\n…"_s);
    }

    void mailto_data() {
        QTest::addColumn<QString>("link");
        // Two kinds of "nothing" are told apart: no value means the link is not mailto: at all,
        // while an empty string means a mailto: link that names no address.
        QTest::addColumn<std::optional<QString>>("address");
        QTest::newRow("plain") << u"mailto:ann@example.test"_s
                               << std::optional<QString>(u"ann@example.test"_s);
        QTest::newRow("subject and body dropped")
            << u"mailto:ann@example.test?subject=Hello%20there&body=x"_s
            << std::optional<QString>(u"ann@example.test"_s);
        // The escapes are UTF-8 bytes: %D0%BF is "п", and the twelve of them make the six letters
        // of "письмо".
        QTest::newRow("percent-encoded")
            << u"mailto:%D0%BF%D0%B8%D1%81%D1%8C%D0%BC%D0%BE@example.test"_s
            << std::optional<QString>(u"письмо@example.test"_s);
        // The scheme is matched without regard to case, but the address keeps its capitals.
        QTest::newRow("capital scheme")
            << u"MAILTO:Ann@Example.test"_s << std::optional<QString>(u"Ann@Example.test"_s);
        QTest::newRow("no address") << u"mailto:?subject=x"_s << std::optional<QString>(QString());
        // Here "mailto:" is part of the path and the scheme is https, so a search for the word in
        // the whole link would go wrong.
        QTest::newRow("web") << u"https://example.test/mailto:x"_s << std::optional<QString>();
    }

    void mailto() {
        QFETCH(QString, link);
        QFETCH(std::optional<QString>, address);
        QCOMPARE(mailtoAddress(QUrl(link)), address);
    }

    // A link opens when its scheme is http or https and it names a host; the other rows each break
    // one of these conditions.
    void browserLinks_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << u"https://example.test/a?b=c"_s << true;
        QTest::newRow("http") << u"http://example.test"_s << true;
        QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::newRow("file") << u"file:///C:/Windows/System32/calc.exe"_s << false;
        // A host alone is not enough: this link has one, but its scheme is file.
        QTest::newRow("unc") << u"file://server/share/run.exe"_s << false;
        QTest::newRow("data") << u"data:text/html,<b>x</b>"_s << false;
        QTest::newRow("vbscript") << u"vbscript:msgbox(1)"_s << false;
        QTest::newRow("ms-settings") << u"ms-settings:privacy"_s << false;
        // The scheme is right, but the three slashes leave the host empty.
        QTest::newRow("no host") << u"https:///path"_s << false;
    }

    void browserLinks() {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        QCOMPARE(opensInBrowser(QUrl(link)), opens);
    }

    // `blocked` is the total and already includes the trackers, as htmlBody() shows with 2 and 1.
    void bannerTexts_data() {
        QTest::addColumn<int>("blocked");
        QTest::addColumn<int>("trackers");
        QTest::addColumn<QString>("text");
        QTest::newRow("images only") << 3 << 0 << u"Внешние картинки скрыты (3)"_s;
        // As soon as there is a tracker, the text gives the number of trackers and drops the
        // total: of 4 and 2 only the 2 appears.
        QTest::newRow("pixels too") << 4 << 2 << u"Картинки скрыты · шпионских пикселей: 2"_s;
        QTest::newRow("pixels only") << 1 << 1 << u"Картинки скрыты · шпионских пикселей: 1"_s;
    }

    void bannerTexts() {
        QFETCH(int, blocked);
        QFETCH(int, trackers);
        QFETCH(QString, text);
        QCOMPARE(imageBannerText(blocked, trackers), text);
    }

    void trackerLine() { QCOMPARE(trackerLineText(5), u"Шпионских пикселей заблокировано: 5"_s); }

    void bodyKinds_data() {
        QTest::addColumn<std::optional<QString>>("html");
        QTest::addColumn<std::optional<QString>>("text");
        // The kind travels as an int, so no metatype is needed for it and a failed comparison
        // prints a number.
        QTest::addColumn<int>("kind");
        using K = BodyContent::Kind;
        QTest::newRow("html wins") << std::optional<QString>(u"<p>x</p>"_s)
                                   << std::optional<QString>(u"y"_s) << int(K::html);
        // HTML made of nothing but whitespace counts as absent, so the text is shown instead of a
        // blank page.
        QTest::newRow("blank html, text")
            << std::optional<QString>(u"  \n "_s) << std::optional<QString>(u"y"_s) << int(K::text);
        QTest::newRow("text only")
            << std::optional<QString>() << std::optional<QString>(u"y"_s) << int(K::text);
        // The same rule holds for text: spaces and line breaks alone make the body empty.
        QTest::newRow("blank text")
            << std::optional<QString>() << std::optional<QString>(u" \r\n\t"_s) << int(K::empty);
        QTest::newRow("nothing") << std::optional<QString>() << std::optional<QString>()
                                 << int(K::empty);
    }

    void bodyKinds() {
        QFETCH(std::optional<QString>, html);
        QFETCH(std::optional<QString>, text);
        QFETCH(int, kind);
        MailBody body;
        body.html = html;
        body.text = text;
        // No message is passed, as these bodies have no embedded images to look up.
        QCOMPARE(int(bodyContent(body, nullptr, false).kind), kind);
    }

    // Plain text: its quotes keep no colour of their own (the theme gives it); the fallback
    // is the trimmed text.
    void plainTextBody() {
        MailBody body;
        // Holds one of each case: surrounding blanks, a quote of two lines and a bare link.
        body.text = u"\n  Привет!\n> старое письмо\n> ещё строка\nhttps://example.test/x\n"_s;
        const BodyContent content = bodyContent(body, nullptr, false);
        QVERIFY(content.html.contains(u"<blockquote"_s));
        QVERIFY(!content.html.contains(u"color:#555"_s));
        QVERIFY(content.html.contains(u"<a href=\"https://example.test/x\">"_s));
        // Trimming takes off the first line break with the two spaces after it and the last line
        // break; the ">" marks inside stay.
        QCOMPARE(content.fallback, body.text->trimmed());
    }

    // HTML: embedded images put inline first (never blocked), remote ones counted, the
    // fallback is the text of the safe HTML.
    void htmlBody() {
        // Three images: one embedded under the ID logo@x, one remote of 600 by 300, and one remote
        // of 1 by 1, which counts as a tracking pixel.
        const QByteArray source =
            "From: a@example.test\r\nTo: b@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/related; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n"
            "<p>Текст</p><img src=\"cid:logo@x\"><img src=\"https://t.example/a.png\" "
            "width=\"600\" height=\"300\"><img src=\"https://t.example/open.gif\" width=\"1\" "
            "height=\"1\">\r\n--b\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n";
        const mime::Message message = mime::Message::parse(source);
        const MailBody body = parseBody(message);
        // The third argument says whether remote images may be shown; here they may not.
        const BodyContent blocked = bodyContent(body, &message, false);
        QCOMPARE(int(blocked.kind), int(BodyContent::Kind::html));
        // "cid:logo@x" was matched with the part whose Content-ID is <logo@x>, and its bytes were
        // written into the page.
        QVERIFY(blocked.html.contains(u"data:image/png;base64,"_s));
        QVERIFY(!blocked.html.contains(u"https://t.example"_s));
        // Both remote images are counted, the pixel among them; the embedded one is not.
        QCOMPARE(blocked.blocked, 2);
        QCOMPARE(blocked.trackers, 1);
        QCOMPARE(blocked.fallback.trimmed(), u"Текст"_s);
        const BodyContent allowed = bodyContent(body, &message, true);
        QVERIFY(allowed.html.contains(u"https://t.example/a.png"_s));
        QCOMPARE(allowed.blocked, 1);  // the pixel goes in every case
        // With the fourth argument false nothing is removed, not even the pixel, although the
        // third argument still refuses remote images.
        const BodyContent raw = bodyContent(body, &message, false, false);
        QVERIFY(raw.html.contains(u"https://t.example/open.gif"_s));
        QCOMPARE(raw.blocked, 0);
    }

    void listDates_data() {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("text");
        const QDateTime now(QDate(2026, 3, 10), QTime(9, 30));
        QTest::newRow("today") << QDateTime(QDate(2026, 3, 10), QTime(7, 5)) << u"07:05"_s;
        // Less than ten hours before the reference time, yet already "yesterday": calendar days
        // are compared, not hours elapsed.
        QTest::newRow("yesterday") << QDateTime(QDate(2026, 3, 9), QTime(23, 59)) << u"вчера"_s;
        QTest::newRow("this year") << QDateTime(QDate(2026, 1, 3), QTime(12, 0)) << u"3 янв"_s;
        // Only about ten weeks back, but in another year, so the day and month alone would mislead
        // and the year is added.
        QTest::newRow("before") << QDateTime(QDate(2025, 12, 31), QTime(12, 0)) << u"31.12.25"_s;
    }

    void listDates() {
        QFETCH(QDateTime, date);
        QFETCH(QString, text);
        // The current time is passed in, so the result does not depend on the day the test runs.
        // The rows are written for 10 March 2026 and must be changed along with it.
        QCOMPARE(threadRowDate(date, QDateTime(QDate(2026, 3, 10), QTime(9, 30))), text);
    }
};

QTEST_MAIN(TestReaderLogic)
#include "tst_reader_logic.moc"

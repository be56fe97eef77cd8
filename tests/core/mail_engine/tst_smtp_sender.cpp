/*
 * Checks how outgoing mail is built, sent and verified through SmtpSender. The build tests need no
 * server: they build a message, render it to bytes, parse those bytes back and compare structure,
 * headers and content. The server tests create fresh users, send through a real SMTP server, then
 * look in two places: the spool, which records the envelope and the raw data, and the recipients'
 * INBOX. Both kinds read results through the small GMime and doveadm helpers at the top. The TLS
 * trust setting is process-wide state, so it is saved once at the start, set up before each test
 * and put back at the end.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "core/errors.h"
#include "core/html_tools/html_tools.h"
#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/smtp_sender.h"
#include "core/mime/builder.h"
#include "core/mime/gmime.h"
#include "core/mime/parts.h"
#include "core/smtp/smtp_client.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]"
QString structure(GMimeObject* object) {
    // GMime returns a newly allocated string here, so it has to be freed once QString has its
    // copy. Lower-casing keeps the comparison independent of how the type was spelled.
    char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
    QString out = QString::fromUtf8(type).toLower();
    g_free(type);
    // Recursion goes into multiparts and nowhere else; any other part, an attached message
    // included, is a leaf and shows as its bare type.
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        QStringList children;
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            children.append(structure(g_mime_multipart_get_part(multipart, i)));
        }
        out += u'[' + children.join(u',') + u']';
    }
    return out;
}

// Starts at the top MIME part, so the result covers the whole tree.
QString structure(const mime::Message& message) {
    return structure(g_mime_message_get_mime_part(message.get()));
}

// Follows child indexes down from the top part. In a message with an attachment, {0, 1} is the
// HTML text and {1} is the file; an empty path gives the top part itself. Each part that is
// stepped through must be a multipart. The returned pointer is borrowed, so the message has to
// outlive it.
GMimeObject* partAt(const mime::Message& message, std::initializer_list<int> path) {
    GMimeObject* object = g_mime_message_get_mime_part(message.get());
    for (int index : path) {
        object = g_mime_multipart_get_part(GMIME_MULTIPART(object), index);
    }
    return object;
}

// GMime undoes the transfer encoding and converts from the declared charset, so the result can be
// compared with the original text. The part must be a text part, and the returned string is the
// caller's to free.
QString textOf(GMimeObject* part) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    const QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

// Writing the wrapper to a stream decodes base64 or quoted-printable, which gives the bytes of the
// original file and not their form in transit.
QByteArray contentOf(GMimeObject* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
    mime::GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
    // The byte array belongs to the stream, so its bytes are copied into the QByteArray before the
    // stream goes out of scope.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// The header block of a rendered message (up to the first empty line).
QByteArray headerBlock(const QByteArray& rendered) {
    // The cut falls before the line break of the last header, so that line has no CR LF in the
    // result. A search for "Name: value\r\n" therefore finds a header in any position but the
    // last.
    qsizetype end = rendered.indexOf("\r\n\r\n");
    if (end < 0) {
        end = rendered.indexOf("\n\n");
    }
    return rendered.left(end);
}

// True when one header line of `headers` starts with `prefix`.
bool hasLine(const QByteArray& headers, const QByteArray& prefix) {
    // The first header has no line break before it, hence the separate startsWith. Elsewhere the
    // CR LF in front keeps a prefix from matching in the middle of a value. The comparison is
    // case-sensitive.
    return headers.startsWith(prefix) || headers.contains(QByteArray("\r\n" + prefix));
}

// The port comes from the test environment under `portKey`, and the caller must pair it with the
// security mode that port speaks. The Cyrillic display name makes each message from this account
// carry a non-ASCII sender name.
AccountConfig account(const MailUser& user, const char* portKey, Security security) {
    AccountConfig c;
    c.id = u"acc"_s;
    c.email = user.email;
    c.login = user.login;
    c.displayName = u"Тест Отправитель"_s;
    c.smtpHost = TestEnv::host();
    c.smtpPort = TestEnv::port(portKey);
    c.smtpSecurity = security;
    return c;
}

// Builds a message without attachments or reply headers, for tests that care about the headers or
// the delivery.
mime::Message buildSimple(const AccountConfig& config, QList<Addr> to, const QString& subject,
                          QList<Addr> cc = {}) {
    // The body ends in a line that is a single dot, which in SMTP marks the end of the data.
    // Unless the client doubles leading dots, the server would take that line as the end of the
    // message.
    return await(SmtpSender::build(config, std::move(to), std::move(cc), subject,
                                   u"Привет!\n> цитата\n.строка с точкой\n."_s, std::nullopt,
                                   std::nullopt, {}));
}

// The raw messages in a user's INBOX, oldest first.
QList<QByteArray> inbox(const MailUser& user) {
    QList<QByteArray> out;
    // The search prints one line per message, with the UID as the second field.
    const QByteArray uids =
        TestEnv::doveadm({u"search"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"ALL"_s});
    for (const QByteArray& line : uids.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The output ends in a line break, so the split leaves an empty last piece; it has one
        // field and is skipped. An empty mailbox thus gives an empty list.
        if (fields.size() < 2) {
            continue;
        }
        QByteArray text =
            TestEnv::doveadm({u"fetch"_s, u"-u"_s, user.login, u"text"_s, u"mailbox"_s, u"INBOX"_s,
                              u"uid"_s, QString::fromLatin1(fields[1])});
        // doveadm puts the field name on a line of its own before the text. Those 6 bytes, five
        // characters and the line break, are not part of the message and would spoil the parsing.
        if (text.startsWith("text:\n")) {
            text.remove(0, 6);
        }
        out.append(text);
    }
    return out;
}

// One accepted message as the server stored it: the envelope from the .json file and the data from
// the .eml file of the same base name.
struct Spooled {
    QJsonObject envelope;
    QByteArray message;  // exactly what came after DATA
};

// The message the SMTP server accepted for `recipient` (test users are unique).
std::optional<Spooled> spooledFor(const QString& recipient) {
    // Files are tried in name order and the first match wins, so a recipient address should be
    // used for one sent message per run. Any recipient in the envelope finds the message, a blind
    // copy included.
    const QDir spool(TestEnv::value("SMTP_SPOOL"));
    for (const QString& name : spool.entryList({u"*.json"_s}, QDir::Files, QDir::Name)) {
        QFile f(spool.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        // A file that is not valid JSON yields an empty object, which has no recipients and so
        // never matches.
        const QJsonObject envelope = QJsonDocument::fromJson(f.readAll()).object();
        if (envelope.value(u"rcpt_tos"_s).toArray().contains(QJsonValue(recipient))) {
            // chopped(5) drops ".json", so "x.json" leads to "x.eml".
            QFile eml(spool.filePath(name.chopped(5) + u".eml"_s));
            // The envelope has already matched here, so an unreadable data file ends the search
            // with no result instead of moving on to other entries.
            if (!eml.open(QIODevice::ReadOnly)) {
                return std::nullopt;
            }
            return Spooled{envelope, eml.readAll()};
        }
    }
    return std::nullopt;
}

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". initTestCase and cleanupTestCase run once, while init runs before each row.
class TestSmtpSender : public QObject {
    Q_OBJECT

    QSslConfiguration untrusted_;

private Q_SLOTS:
    // GMime has to be initialized before any test touches it, and this slot runs ahead of all
    // others.
    void initTestCase() {
        mime::ensureInit();
        // Saved before the first init() can add the test CA. Taken any later, the copy might
        // already trust it, and the certificate tests would lose their meaning.
        untrusted_ = QSslConfiguration::defaultConfiguration();
    }

    // Running before each row, this also restores trust after a certificate test has put back the
    // saved configuration, so the order of the tests does not matter.
    void init() {
        if (TestEnv::available()) {
            TestEnv::trustTestCa();
        }
    }

    // ---- build: the layout of outgoing mail ----

    void buildLayout_data() {
        QTest::addColumn<bool>("withPdf");
        QTest::addColumn<QString>("expected");
        QTest::newRow("text only") << false << u"multipart/alternative[text/plain,text/html]"_s;
        QTest::newRow("with a PDF")
            << true
            << u"multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]"_s;
    }

    // The layout is checked twice, on the message in memory and on the parsed bytes, so a fault in
    // rendering shows up apart from a fault in building.
    void buildLayout() {
        QFETCH(bool, withPdf);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString pdf = dir.filePath(u"Отчёт за март.PDF"_s);
        // Control bytes, a byte that is not valid UTF-8, mixed line endings and a line with a
        // single dot: treating the file as text anywhere on the way would change at least one of
        // them.
        const QByteArray pdfBytes = "%PDF-1.4\n\x01\x02\xff binary\r\n.\n";
        {
            // The inner block closes the file, which flushes it to disk before build reads it.
            QFile f(pdf);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pdfBytes);
        }
        AccountConfig config;
        config.email = u"me@пример.рф"_s;
        // The quote mark and the "&" in the link are characters that HTML must escape, so the
        // plain and HTML parts cannot be the same string.
        const QString text = u"Строка 1\n> цитата\nhttps://example.com/?a=1&b=2"_s;
        const auto message = await(SmtpSender::build(
            config, {Addr(u"Иван Петров"_s, u"ivan@example.test"_s), Addr({}, u"b@example.test"_s)},
            {}, u"Тема письма"_s, text, std::nullopt, std::nullopt,
            withPdf ? QStringList{pdf} : QStringList{}));
        QCOMPARE(structure(message), expected);

        // An attachment adds an outer multipart/mixed, which moves the alternative from the top to
        // child 0.
        GMimeObject* alternative = withPdf ? partAt(message, {0}) : partAt(message, {});
        GMimeObject* plain = g_mime_multipart_get_part(GMIME_MULTIPART(alternative), 0);
        GMimeObject* html = g_mime_multipart_get_part(GMIME_MULTIPART(alternative), 1);
        QCOMPARE(textOf(plain), text);
        // The expected value comes from textToHtml itself. This shows that build puts its result
        // into the HTML part, not that the conversion is right.
        QCOMPARE(textOf(html), textToHtml(text));
        for (GMimeObject* part : {plain, html}) {
            QCOMPARE(QString::fromUtf8(g_mime_object_get_content_type_parameter(part, "charset")),
                     u"utf-8"_s);
        }

        // Back from the rendered bytes, as a receiver sees it.
        const QByteArray rendered = mime::renderForTransport(message);
        const auto parsed = mime::Message::parse(rendered);
        QCOMPARE(structure(parsed), expected);
        const QByteArray headers = headerBlock(rendered);
        // The list of copies passed to build is empty, and an empty list must leave the header out
        // altogether.
        QVERIFY(!hasLine(headers, "Cc:"));
        QVERIFY(!headers.contains("Bcc"));
        QVERIFY(hasLine(headers, "X-Mailer: Quorvel\r\n"));
        QVERIFY(hasLine(headers, "MIME-Version: 1.0\r\n"));
        QVERIFY(hasLine(headers, "Date: "));
        QVERIFY(!headers.contains("In-Reply-To"));
        QVERIFY(!headers.contains("References"));
        // A missing header becomes an empty string, which then fails the pattern below.
        const QString id = parsed.header("Message-Id").value_or(QString());
        // The ID is 32 hex digits, "@" and the sender's domain in ASCII form: "пример.рф" becomes
        // "xn--e1afmkfd.xn--p1ai".
        QVERIFY2(
            QRegularExpression(u"^<[0-9a-f]{32}@xn--e1afmkfd\\.xn--p1ai>$"_s).match(id).hasMatch(),
            qPrintable(id));

        if (withPdf) {
            GMimeObject* file = partAt(parsed, {1});
            // The file name is carried twice, in Content-Disposition as "filename" and in
            // Content-Type as "name". Both must survive encoding with the Cyrillic letters and the
            // upper-case extension intact.
            QCOMPARE(QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(file))),
                     u"Отчёт за март.PDF"_s);
            QCOMPARE(QString::fromUtf8(g_mime_object_get_content_type_parameter(file, "name")),
                     u"Отчёт за март.PDF"_s);
            QCOMPARE(g_mime_part_get_content_encoding(GMIME_PART(file)),
                     GMIME_CONTENT_ENCODING_BASE64);
            GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(file);
            QVERIFY(g_mime_content_disposition_is_attachment(disposition));
            // The size is that of the file on disk, 23 bytes for this content, and not the longer
            // base64 form.
            QCOMPARE(QByteArray(g_mime_content_disposition_get_parameter(disposition, "size")),
                     QByteArray::number(pdfBytes.size()));
            const QString modified = QString::fromUtf8(
                g_mime_content_disposition_get_parameter(disposition, "modification-date"));
            // A mail date holds whole seconds while the file system may store fractions, so both
            // sides are compared in seconds.
            QCOMPARE(QDateTime::fromString(modified, Qt::RFC2822Date).toSecsSinceEpoch(),
                     QFileInfo(pdf).lastModified().toSecsSinceEpoch());
            QCOMPARE(contentOf(file), pdfBytes);
        }
    }

    // A text file goes out with the charset its bytes are in, so that the receiver reads
    // its Cyrillic; plain ASCII needs none.
    void textAttachmentNamesItsCharset_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("text");
        const QString text = u"Привет, мир! Съешь ещё этих мягких булок.\nИтого: 5 шт.\n"_s;
        const auto encoded = [&text](const char* charset) {
            QStringEncoder encoder(charset);
            // encode() returns a lazy object that refers to the encoder. Converting it to
            // QByteArray here does the work while the local encoder still exists.
            return QByteArray(encoder.encode(text));
        };
        QTest::newRow("UTF-8") << u"заметка.txt"_s << text.toUtf8() << u"utf-8"_s << text;
        // The three mark bytes are in the file but not in the expected text, so this row checks
        // that the mark neither changes the charset nor gets lost.
        QTest::newRow("UTF-8 with a byte order mark")
            << u"заметка.txt"_s << QByteArray(QByteArray("\xEF\xBB\xBF") + text.toUtf8())
            << u"utf-8"_s << text;
        QTest::newRow("windows-1251 table")
            << u"таблица.csv"_s << encoded("windows-1251") << u"windows-1251"_s << text;
        QTest::newRow("KOI8-R") << u"readme.txt"_s << encoded("koi8-r") << u"koi8-r"_s << text;
        // The empty charset stands for "no charset parameter at all".
        QTest::newRow("ASCII") << u"notes.txt"_s << QByteArray("plain text\n") << QString()
                               << u"plain text\n"_s;
    }

    void textAttachmentNamesItsCharset() {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, charset);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString path = dir.filePath(fileName);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        AccountConfig config;
        config.email = u"me@example.test"_s;
        const auto message =
            await(SmtpSender::build(config, {Addr({}, u"to@example.test"_s)}, {}, u"Файл"_s,
                                    u"См. файл"_s, std::nullopt, std::nullopt, {path}));
        const auto parsed = mime::Message::parse(mime::renderForTransport(message));
        // With one attachment the top is multipart/mixed: child 0 holds the text and child 1 the
        // file.
        GMimeObject* file = partAt(parsed, {1});
        // A missing parameter is a null pointer, which fromUtf8 turns into a null QString; that
        // compares equal to the empty value of the ASCII row.
        QCOMPARE(QString::fromUtf8(g_mime_object_get_content_type_parameter(file, "charset")),
                 charset);
        // Naming a charset must not recode the file: the bytes have to arrive unchanged, and they
        // are then decoded by that charset below.
        QCOMPARE(contentOf(file), bytes);
        QString decoded = mime::decodedText(file).value_or(QString());
        if (decoded.startsWith(QChar(0xFEFF))) {
            decoded.remove(0, 1);  // a byte order mark stays part of the file
        }
        QCOMPARE(decoded, text);
    }

    void buildHeaders_data() {
        // The last three columns are the beginnings of header lines, not whole lines, so a row can
        // leave the rest open.
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("recipientName");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QByteArray>("fromLine");
        QTest::addColumn<QByteArray>("toLine");
        QTest::addColumn<QByteArray>("subjectStart");
        QTest::newRow("plain names and subject")
            << u"Ann Lee"_s << u"Bob"_s << u"Hello there"_s
            << QByteArray("From: Ann Lee <me@example.test>")
            << QByteArray("To: Bob <to@example.test>") << QByteArray("Subject: Hello there");
        QTest::newRow("empty names give bare addresses")
            << QString() << QString() << u"Hi"_s << QByteArray("From: me@example.test")
            << QByteArray("To: to@example.test") << QByteArray("Subject: Hi");
        // "=D0=9F=D1=80" is the UTF-8 form of "Пр", the start of the subject. The names are
        // checked just for "=?", which leaves their charset and encoding open.
        QTest::newRow("Cyrillic goes as encoded words")
            << u"Анна"_s << u"Борис"_s << u"Привет, мир"_s << QByteArray("From: =?")
            << QByteArray("To: =?") << QByteArray("Subject: =?utf-8?q?=D0=9F=D1=80");
    }

    void buildHeaders() {
        QFETCH(QString, displayName);
        QFETCH(QString, recipientName);
        QFETCH(QString, subject);
        QFETCH(QByteArray, fromLine);
        QFETCH(QByteArray, toLine);
        QFETCH(QByteArray, subjectStart);
        AccountConfig config;
        config.email = u"me@example.test"_s;
        config.displayName = displayName;
        // The same name serves for To and Cc, so both lists go through the name encoding in each
        // row.
        const auto message = buildSimple(config, {Addr(recipientName, u"to@example.test"_s)},
                                         subject, {Addr(recipientName, u"cc@example.test"_s)});
        const QByteArray headers = headerBlock(mime::renderForTransport(message));
        QVERIFY2(hasLine(headers, fromLine), headers.constData());
        QVERIFY2(hasLine(headers, toLine), headers.constData());
        QVERIFY2(hasLine(headers, "Cc: "), headers.constData());
        QVERIFY2(hasLine(headers, subjectStart), headers.constData());
        // Every header line stays within the recommended length.
        for (const QByteArray& line : headers.split('\n')) {
            // Splitting at LF leaves the CR on the line, so 79 bytes mean 78 characters of text.
            QVERIFY2(line.size() <= 79, line.constData());
        }
        const auto parsed = mime::Message::parse(mime::renderForTransport(message));
        // The subject is read back in two ways, through the project's own header lookup and
        // through GMime's getter, and both must give the original text.
        QCOMPARE(parsed.header("Subject"), std::optional<QString>(subject));
        QCOMPARE(QString::fromUtf8(g_mime_message_get_subject(parsed.get())), subject);
        InternetAddressList* to = g_mime_message_get_to(parsed.get());
        InternetAddress* first = internet_address_list_get_address(to, 0);
        // An address without a display name gives a null pointer here, which again equals the
        // empty name of that row.
        QCOMPARE(QString::fromUtf8(internet_address_get_name(first)), recipientName);
    }

    void longCyrillicSubjectFoldsIntoQWords() {
        AccountConfig config;
        config.email = u"me@example.test"_s;
        // One copy has 38 Cyrillic letters, a dash and an emoji, which is 83 bytes or 249
        // characters once written as "=XX". Four copies make 996, far more than one encoded word
        // can hold. trimmed() drops the last space, so the comparison does not hang on trailing
        // white space.
        const QString subject =
            QString(u"Очень длинная тема письма — проверка переноса 😀 "_s).repeated(4).trimmed();
        const auto message = buildSimple(config, {Addr({}, u"to@example.test"_s)}, subject);
        const QByteArray headers = headerBlock(mime::renderForTransport(message));
        // The Subject line and its continuation lines: each holds one Q word.
        QList<QByteArray> words;
        bool inSubject = false;
        for (const QByteArray& line : headers.split('\n')) {
            if (line.startsWith("Subject: ")) {
                inSubject = true;
                // The first 9 characters are "Subject: ". trimmed() also takes off the CR left by
                // the split.
                words.append(line.mid(9).trimmed());
            } else if (inSubject && line.startsWith(' ')) {
                words.append(line.trimmed());
            } else {
                // Another header ends the subject, so the folded lines of later headers are not
                // collected.
                inSubject = false;
            }
        }
        QVERIFY(words.size() > 3);
        // The wrapper "=?utf-8?q?" and "?=" takes 12 of the 66 characters and leaves 54 for the
        // text. The first line adds "Subject: " and reaches at most 75.
        for (const QByteArray& w : std::as_const(words)) {
            QVERIFY2(w.startsWith("=?utf-8?q?") && w.endsWith("?=") && w.size() <= 66,
                     w.constData());
        }
        // A decoder drops the white space between neighbouring encoded words, so the spaces of the
        // subject must be encoded inside the words to come back.
        const auto parsed = mime::Message::parse(mime::renderForTransport(message));
        QCOMPARE(QString::fromUtf8(g_mime_message_get_subject(parsed.get())), subject);
    }

    void replyHeaders_data() {
        QTest::addColumn<std::optional<QString>>("inReplyTo");
        QTest::addColumn<std::optional<QString>>("references");
        QTest::addColumn<std::optional<QString>>("expectedInReplyTo");
        QTest::addColumn<std::optional<QString>>("expectedReferences");
        const std::optional<QString> none;
        const QString a = u"<a1@example.test>"_s;
        const QString chain = u"<r0@example.test> <a1@example.test>"_s;
        QTest::newRow("new message") << none << none << none << none;
        // An empty In-Reply-To counts as a new message, and the references passed along with it
        // are dropped too.
        QTest::newRow("empty in-reply-to")
            << std::optional<QString>(QString()) << std::optional(chain) << none << none;
        // Without a chain, References falls back to the one ID being answered, and the next row
        // expects the same for an empty string.
        QTest::newRow("reply without references")
            << std::optional(a) << none << std::optional(a) << std::optional(a);
        QTest::newRow("reply with empty references")
            << std::optional(a) << std::optional<QString>(QString()) << std::optional(a)
            << std::optional(a);
        // The chain goes out as given. It already ends in the answered ID, so the caller adds that
        // ID and build must not append it again.
        QTest::newRow("reply with references")
            << std::optional(a) << std::optional(chain) << std::optional(a) << std::optional(chain);
    }

    void replyHeaders() {
        QFETCH(std::optional<QString>, inReplyTo);
        QFETCH(std::optional<QString>, references);
        QFETCH(std::optional<QString>, expectedInReplyTo);
        QFETCH(std::optional<QString>, expectedReferences);
        AccountConfig config;
        config.email = u"me@example.test"_s;
        const auto message =
            await(SmtpSender::build(config, {Addr({}, u"to@example.test"_s)}, {}, u"Re: x"_s,
                                    u"text"_s, inReplyTo, references, {}));
        const auto parsed = mime::Message::parse(mime::renderForTransport(message));
        // The values are compared as optionals, so a header that is present but empty does not
        // pass for an absent one.
        QCOMPARE(parsed.header("In-Reply-To"), expectedInReplyTo);
        QCOMPARE(parsed.header("References"), expectedReferences);
    }

    // Line breaks in what the user typed (or in a received Message-ID) cannot add headers.
    void headerInjectionIsDefused() {
        AccountConfig config;
        config.email = u"me@example.test"_s;
        // Each of the four texts that end up in headers carries a line break with its own address:
        // display name, recipient name, subject and In-Reply-To. A failure therefore shows which
        // one got through.
        config.displayName = u"Me\r\nBcc: evil1@example.test"_s;
        const auto message = await(SmtpSender::build(
            config, {Addr(u"Bob\nBcc: evil2@example.test"_s, u"to@example.test"_s)}, {},
            u"Hi\r\nBcc: evil3@example.test"_s, u"x"_s,
            std::optional<QString>(u"<a@b>\r\nBcc: evil4@example.test"_s), std::nullopt, {}));
        const QByteArray headers = headerBlock(mime::renderForTransport(message));
        for (const QByteArray& line : headers.split('\n')) {
            // The word may stay inside another header's value; what must not happen is a line that
            // begins with it. Splitting at LF also catches a break without CR.
            QVERIFY2(!line.toLower().startsWith("bcc"), headers.constData());
        }
        const auto parsed = mime::Message::parse(mime::renderForTransport(message));
        QVERIFY(!parsed.header("Bcc"));
        // CR and LF are each replaced by one space, so "Hi\r\nBcc" becomes "Hi  Bcc" with two
        // spaces.
        QCOMPARE(parsed.header("Subject"),
                 std::optional<QString>(u"Hi  Bcc: evil3@example.test"_s));
    }

    void unreadableAttachmentFailsTheBuild() {
        QTemporaryDir dir;
        AccountConfig config;
        config.email = u"me@example.test"_s;
        // Two ways to fail: a file that does not exist, and a directory, which exists but cannot
        // be read as a file.
        for (const QString& path : {dir.filePath(u"missing.pdf"_s), dir.path()}) {
            const auto error =
                awaitError(SmtpSender::build(config, {Addr({}, u"t@example.test"_s)}, {}, u"s"_s,
                                             u"t"_s, std::nullopt, std::nullopt, {path}));
            QVERIFY(error);
            QVERIFY(isA<MailError>(error));
            QVERIFY2(explainError(error).startsWith(u"Не удалось прочитать вложение «"_s),
                     qPrintable(explainError(error)));
        }
    }

    // None of these files is created, so the type has to come from the name alone. A name without
    // a usable extension falls back to application/octet-stream.
    void mediaTypeFromExtension_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::newRow("pdf") << u"/tmp/a.pdf"_s << u"application/pdf"_s;
        QTest::newRow("upper-case extension") << u"/tmp/A.PDF"_s << u"application/pdf"_s;
        QTest::newRow("png") << u"photo.png"_s << u"image/png"_s;
        QTest::newRow("last dot counts") << u"archive.tar.gz"_s << u"application/gzip"_s;
        QTest::newRow("no dot") << u"/tmp/README"_s << u"application/octet-stream"_s;
        QTest::newRow("dot at the end") << u"/tmp/file."_s << u"application/octet-stream"_s;
        QTest::newRow("unknown extension") << u"x.qzqzqz"_s << u"application/octet-stream"_s;
        // The last dot of the whole path is in "a.b", so the extension must be looked for after
        // the last slash; otherwise it would be "b/Makefile".
        QTest::newRow("dot only in a directory")
            << u"/home/a.b/Makefile"_s << u"application/octet-stream"_s;
    }

    void mediaTypeFromExtension() {
        QFETCH(QString, path);
        QFETCH(QString, type);
        QCOMPARE(mime::mediaTypeForPath(path), type);
    }

    // ---- send and verify against the real SMTP server ----

    void sendWithStartTlsArrivesInTheInbox() {
        // This check stands before the first newUser call, since creating users needs the test
        // servers.
        QV_REQUIRE_TESTENV();
        // Fresh users start with an empty INBOX and a unique address. The message counts and the
        // spool lookup below rely on both.
        const MailUser sender = TestEnv::newUser(u"snd"_s);
        const MailUser to = TestEnv::newUser(u"to"_s);
        const MailUser blind = TestEnv::newUser(u"bcc"_s);
        QTemporaryDir dir;
        const QString pdf = dir.filePath(u"scan.pdf"_s);
        {
            QFile f(pdf);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 307200 bytes above the ASCII range, which base64 turns into 409600 characters, so
            // the data is far larger than one small write.
            f.write(QByteArray(300 * 1024, '\xAB'));
        }
        const AccountConfig config = account(sender, "SUBMISSION_PORT", Security::starttls);
        const auto message = await(SmtpSender::build(
            config, {Addr(u"Получатель"_s, to.email)}, {}, u"Отчёт"_s,
            u"Привет!\n.точка в начале строки\n..две\n"_s, std::nullopt, std::nullopt, {pdf}));
        // The envelope recipients are passed apart from the message. The blind copy appears in
        // this list and not in build, which is what keeps its address out of the headers.
        await(SmtpSender::send(config, message, sender.password,
                               {Addr(u"Получатель"_s, to.email), Addr(u"Скрытый"_s, blind.email)}));

        const auto spooled = spooledFor(to.email);
        QVERIFY(spooled);
        const QJsonObject& env = spooled->envelope;
        QCOMPARE(env.value(u"mail_from"_s).toString(), sender.email);
        // Array comparison also fixes the order: recipients are announced in the order they were
        // passed.
        QCOMPARE(env.value(u"rcpt_tos"_s).toArray(),
                 QJsonArray({QJsonValue(to.email), QJsonValue(blind.email)}));
        QCOMPARE(env.value(u"auth_user"_s).toString(), sender.login);
        QCOMPARE(env.value(u"auth_mechanism"_s).toString(), u"PLAIN"_s);
        // The greeting name is the domain part of the sender's address.
        QCOMPARE(env.value(u"ehlo"_s).toString(), u"example.test"_s);
        QVERIFY(env.value(u"tls"_s).toBool());
        QVERIFY(env.value(u"mail_options"_s).toArray().contains(QJsonValue(u"BODY=8BITMIME"_s)));
        // The blind copy's address is nowhere in what was sent.
        QVERIFY(!spooled->message.contains(blind.email.toUtf8()));
        QVERIFY(!spooled->message.contains("Bcc"));

        // Both recipients must get the same complete message, the blind one included.
        for (const MailUser& user : {to, blind}) {
            const QList<QByteArray> messages = inbox(user);
            QCOMPARE(messages.size(), 1);
            const auto received = mime::Message::parse(messages.first());
            QCOMPARE(structure(received),
                     u"multipart/mixed[multipart/alternative[text/plain,text/html],"
                     u"application/pdf]"_s);
            // The path {0, 0} goes through mixed and alternative to the plain text. Lines with one
            // and with two leading dots must arrive unchanged, which shows that the doubling done
            // for SMTP is undone exactly once.
            QCOMPARE(textOf(partAt(received, {0, 0})),
                     u"Привет!\n.точка в начале строки\n..две\n"_s);
            QCOMPARE(contentOf(partAt(received, {1})), QByteArray(300 * 1024, '\xAB'));
            QCOMPARE(received.header("Subject"), std::optional<QString>(u"Отчёт"_s));
            QVERIFY(!received.header("Bcc"));
        }
    }

    void authLoginOnlyServerGetsAuthLogin() {
        QV_REQUIRE_TESTENV();
        const MailUser sender = TestEnv::newUser(u"login"_s);
        const MailUser to = TestEnv::newUser(u"to"_s);
        // On this port the server does not offer PLAIN. The sender, which uses PLAIN in the test
        // above, has to pick the mechanism from what the server lists.
        const AccountConfig config =
            account(sender, "SUBMISSION_LOGIN_ONLY_PORT", Security::starttls);
        await(SmtpSender::send(config, buildSimple(config, {Addr({}, to.email)}, u"login"_s),
                               sender.password, {Addr({}, to.email)}));
        const auto spooled = spooledFor(to.email);
        QVERIFY(spooled);
        QCOMPARE(spooled->envelope.value(u"auth_mechanism"_s).toString(), u"LOGIN"_s);
        QCOMPARE(inbox(to).size(), 1);
    }

    void implicitTlsAndPlainPortsWork_data() {
        QTest::addColumn<QByteArray>("portKey");
        QTest::addColumn<Security>("security");
        QTest::addColumn<bool>("tls");
        QTest::newRow("implicit TLS") << QByteArray("SMTPS_PORT") << Security::ssl << true;
        QTest::newRow("plain") << QByteArray("SMTP_PORT") << Security::none << false;
    }

    void implicitTlsAndPlainPortsWork() {
        QV_REQUIRE_TESTENV();
        QFETCH(QByteArray, portKey);
        QFETCH(Security, security);
        QFETCH(bool, tls);
        const MailUser sender = TestEnv::newUser(u"tls"_s);
        const MailUser to = TestEnv::newUser(u"to"_s);
        const AccountConfig config = account(sender, portKey.constData(), security);
        // verify has to log in without delivering anything: after it and the send, the inbox must
        // hold exactly one message.
        await(SmtpSender::verify(config, sender.password));
        await(SmtpSender::send(config, buildSimple(config, {Addr({}, to.email)}, u"tls"_s),
                               sender.password, {Addr({}, to.email)}));
        const auto spooled = spooledFor(to.email);
        QVERIFY(spooled);
        // The server's own record shows whether the connection was encrypted, so a silent fall
        // back to plain text would be noticed.
        QCOMPARE(spooled->envelope.value(u"tls"_s).toBool(), tls);
        QCOMPARE(inbox(to).size(), 1);
    }

    void addressWithoutAtGreetsAsLocalhost() {
        QV_REQUIRE_TESTENV();
        const MailUser sender = TestEnv::newUser(u"noat"_s);
        const MailUser to = TestEnv::newUser(u"to"_s);
        AccountConfig config = account(sender, "SUBMISSION_PORT", Security::starttls);
        config.email = sender.login;  // no "@"
        await(SmtpSender::send(config, buildSimple(config, {Addr({}, to.email)}, u"x"_s),
                               sender.password, {Addr({}, to.email)}));
        const auto spooled = spooledFor(to.email);
        QVERIFY(spooled);
        // With no domain to take a name from, the greeting falls back to "localhost", while the
        // sender address goes out as it stands.
        QCOMPARE(spooled->envelope.value(u"ehlo"_s).toString(), u"localhost"_s);
        QCOMPARE(spooled->envelope.value(u"mail_from"_s).toString(), sender.login);
    }

    void wrongPassword() {
        QV_REQUIRE_TESTENV();
        const MailUser sender = TestEnv::newUser(u"wrong"_s);
        const AccountConfig config = account(sender, "SUBMISSION_PORT", Security::starttls);
        // verify turns the failure into a finished text with the SMTP code, whereas send below
        // keeps the typed SmtpAuthError, from which explainError makes advice for the user.
        const auto verifyError = awaitError(SmtpSender::verify(config, u"not-the-password"_s));
        QVERIFY(isA<MailError>(verifyError));
        QCOMPARE(errorMessage(verifyError), u"SMTP: неверный логин или пароль (535)"_s);

        // The sender writes to itself, so the empty inbox at the end shows that nothing went out
        // after the failed login.
        const auto sendError = awaitError(
            SmtpSender::send(config, buildSimple(config, {Addr({}, sender.email)}, u"x"_s),
                             u"not-the-password"_s, {Addr({}, sender.email)}));
        QVERIFY(isA<smtp::SmtpAuthError>(sendError));
        QVERIFY(!errorMessage(sendError).contains(u"not-the-password"_s));
        QCOMPARE(explainError(sendError),
                 u"Неверный логин или пароль. Для Gmail, Яндекса и Mail.ru нужен пароль "
                 u"приложения, а не обычный пароль."_s);
        QVERIFY(inbox(sender).isEmpty());
    }

    void carolsPasswordWithQuotesAndUtf8() {
        QV_REQUIRE_TESTENV();
        // This is a fixed account that must already exist on the test server. Its password has a
        // space, a quote, a backslash and a letter outside ASCII, which break if they are escaped
        // or sent in an encoding other than UTF-8.
        MailUser carol{u"carol"_s, u"Pä ss\"w\\ord"_s, u"carol@example.test"_s};
        // The two ports cover PLAIN and LOGIN, which pack the password differently.
        for (const char* port : {"SUBMISSION_PORT", "SUBMISSION_LOGIN_ONLY_PORT"}) {
            await(SmtpSender::verify(account(carol, port, Security::starttls), carol.password));
        }
    }

    void rejectedRecipientFailsTheSend() {
        QV_REQUIRE_TESTENV();
        const MailUser sender = TestEnv::newUser(u"rej"_s);
        const MailUser to = TestEnv::newUser(u"to"_s);
        const AccountConfig config = account(sender, "SUBMISSION_PORT", Security::starttls);
        // The server answers 550 to this address. It comes second in the list, so the first
        // recipient has already been accepted when the refusal arrives.
        const QString rejected = u"reject-"_s + sender.login + u"@example.test"_s;
        const auto error =
            awaitError(SmtpSender::send(config, buildSimple(config, {Addr({}, to.email)}, u"x"_s),
                                        sender.password, {Addr({}, to.email), Addr({}, rejected)}));
        QVERIFY(isA<MailError>(error));
        QVERIFY2(errorMessage(error).startsWith(u"Сервер отказал в отправке: 550"_s),
                 qPrintable(errorMessage(error)));
        // The message names the refused address, and explainError hands this text on unchanged.
        QVERIFY(errorMessage(error).contains(rejected));
        QCOMPARE(explainError(error), errorMessage(error));
        // Nothing was delivered, not even to the accepted recipient.
        QVERIFY(inbox(to).isEmpty());
    }

    // An international domain goes in its ASCII form; letters beyond ASCII before the "@"
    // need a server that offers SMTPUTF8, and without one nothing is sent.
    void internationalAddresses_data() {
        QTest::addColumn<QByteArray>("portKey");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("envelope");  // as the server got it; empty: not sent
        QTest::addColumn<bool>("smtputf8");
        QTest::newRow("international domain, server without SMTPUTF8")
            << QByteArray("SUBMISSION_PORT") << u"info@пример.рф"_s
            << u"info@xn--e1afmkfd.xn--p1ai"_s << false;
        QTest::newRow("Cyrillic mailbox, server with SMTPUTF8")
            << QByteArray("SUBMISSION_UTF8_PORT") << u"ваня@пример.рф"_s
            << u"ваня@xn--e1afmkfd.xn--p1ai"_s << true;
        QTest::newRow("Cyrillic mailbox, server without SMTPUTF8")
            << QByteArray("SUBMISSION_PORT") << u"ваня@пример.рф"_s << QString() << false;
    }

    void internationalAddresses() {
        QV_REQUIRE_TESTENV();
        QFETCH(QByteArray, portKey);
        QFETCH(QString, recipient);
        QFETCH(QString, envelope);
        QFETCH(bool, smtputf8);
        const MailUser sender = TestEnv::newUser(u"idn"_s);
        const MailUser to = TestEnv::newUser(u"to"_s);
        const AccountConfig config = account(sender, portKey.constData(), Security::starttls);
        // One list serves both as the To header and as the envelope. The plain ASCII recipient
        // shows whether the rest of the mail is held back when the other address cannot be used.
        const QList<Addr> recipients{Addr({}, to.email), Addr(u"Ваня"_s, recipient)};
        // awaitError serves all rows: a null error means that the send succeeded.
        const auto error = awaitError(SmtpSender::send(
            config, buildSimple(config, recipients, u"idn"_s), sender.password, recipients));
        if (envelope.isEmpty()) {
            QVERIFY(isA<MailError>(error));
            QCOMPARE(errorMessage(error),
                     u"Сервер исходящей почты не принимает адреса с нелатинскими буквами (нет "
                     u"поддержки SMTPUTF8): «"_s +
                         recipient + u"». Письмо не отправлено."_s);
            // The ASCII recipient must get nothing either: the send is refused as a whole, before
            // the server takes any data.
            QVERIFY(!spooledFor(to.email));
            QVERIFY(inbox(to).isEmpty());
            return;
        }
        QVERIFY2(!error, qPrintable(errorMessage(error)));
        const auto spooled = spooledFor(to.email);
        QVERIFY(spooled);
        QCOMPARE(spooled->envelope.value(u"rcpt_tos"_s).toArray(),
                 QJsonArray({QJsonValue(to.email), QJsonValue(envelope)}));
        // A domain alone does not need the SMTPUTF8 option, because its "xn--" form is plain
        // ASCII. The option is expected where the part before "@" is not.
        QCOMPARE(spooled->envelope.value(u"mail_options"_s)
                     .toArray()
                     .contains(QJsonValue(u"SMTPUTF8"_s)),
                 smtputf8);
        QCOMPARE(inbox(to).size(), 1);
    }

    void unsafeEnvelopeIsRefusedBeforeConnecting_data() {
        // Each row has a character that would change the meaning of an SMTP command: a line break
        // starts a new command, ">" closes the address and lets parameters follow, and a space or
        // tab separates arguments. An empty recipient is refused as well.
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("CR LF in recipient") << u"me@example.test"_s << u"a@b\r\nRCPT TO:<x@y>"_s;
        QTest::newRow("angle bracket") << u"me@example.test"_s << u"a@b> NOTIFY=NEVER"_s;
        QTest::newRow("opening bracket") << u"me@example.test"_s << u"<a@b"_s;
        QTest::newRow("space") << u"me@example.test"_s << u"a b@example.test"_s;
        QTest::newRow("tab") << u"me@example.test"_s << u"a\tb@example.test"_s;
        QTest::newRow("empty recipient") << u"me@example.test"_s << QString();
        QTest::newRow("unsafe sender") << u"me@example.test>\r\nRSET"_s << u"a@example.test"_s;
    }

    void unsafeEnvelopeIsRefusedBeforeConnecting() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        // A server that would record any connection.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        AccountConfig config;
        config.email = from;
        config.login = u"me"_s;
        config.smtpHost = u"127.0.0.1"_s;
        config.smtpPort = server.serverPort();
        config.smtpSecurity = Security::none;
        mime::OutgoingMessage out;
        // The From header is a valid address of its own, so the refusal can come from nothing but
        // the envelope addresses.
        out.from = Addr({}, u"me@example.test"_s);
        const auto error =
            awaitError(SmtpSender::send(config, mime::buildMessage(out), u"pw"_s, {Addr({}, to)}));
        QVERIFY(isA<MailError>(error));
        QVERIFY2(errorMessage(error).contains(u"недопустим"_s), qPrintable(errorMessage(error)));
        QVERIFY(!server.hasPendingConnections());
        // hasPendingConnections sees just what Qt has already accepted. Waiting for 0 ms also asks
        // the system for a connection still in its queue.
        QVERIFY(!server.waitForNewConnection(0));
    }

    void noRecipients() {
        AccountConfig config;
        config.email = u"me@example.test"_s;
        // Neither a host nor a real message is given, so the check for recipients has to come
        // before either is used.
        const auto error = awaitError(SmtpSender::send(config, mime::Message(), u"pw"_s, {}));
        QCOMPARE(errorMessage(error), u"Не указан ни один получатель."_s);
    }

    void selfSignedCertificate_data() {
        QTest::addColumn<bool>("allowBad");
        QTest::addColumn<Security>("security");
        QTest::newRow("implicit TLS refused") << false << Security::ssl;
        QTest::newRow("STARTTLS refused") << false << Security::starttls;
        QTest::newRow("implicit TLS allowed") << true << Security::ssl;
        QTest::newRow("STARTTLS allowed") << true << Security::starttls;
    }

    void selfSignedCertificate() {
        QV_REQUIRE_TESTENV();
        QFETCH(bool, allowBad);
        QFETCH(Security, security);
        // init() has just made the test CA trusted; this takes it back for the current row, so the
        // server's certificate fails the check. The next init() sets the trust up again.
        QSslConfiguration::setDefaultConfiguration(untrusted_);
        const MailUser sender = TestEnv::newUser(u"cert"_s);
        // Implicit TLS and STARTTLS start encryption at different points and need different ports,
        // so the setting is tested on both paths.
        AccountConfig config =
            account(sender, security == Security::ssl ? "SMTPS_PORT" : "SUBMISSION_PORT", security);
        config.allowBadCertificate = allowBad;
        const auto verifyError = awaitError(SmtpSender::verify(config, sender.password));
        const auto sendError = awaitError(
            SmtpSender::send(config, buildSimple(config, {Addr({}, sender.email)}, u"c"_s),
                             sender.password, {Addr({}, sender.email)}));
        if (allowBad) {
            QVERIFY2(!verifyError, qPrintable(errorMessage(verifyError)));
            QVERIFY2(!sendError, qPrintable(errorMessage(sendError)));
            QCOMPARE(inbox(sender).size(), 1);
        } else {
            // As with a wrong password, verify returns a finished text with a prefix, while send
            // passes on the typed error.
            QCOMPARE(errorMessage(verifyError),
                     u"Отправка (SMTP): Ошибка защищённого соединения (сертификат или "
                     u"порт/шифрование)."_s);
            QVERIFY(isA<TlsHandshakeError>(sendError));
            QVERIFY(inbox(sender).isEmpty());
        }
    }

    void verifyWordsConnectionFailures() {
        // Listening on a free port and closing it again gives a port on which nothing answers, so
        // the connection is refused at once.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        AccountConfig config;
        config.email = u"me@example.test"_s;
        config.login = u"me"_s;
        config.smtpHost = u"127.0.0.1"_s;
        // The port has to be read before close(), since a server that no longer listens reports
        // port 0.
        config.smtpPort = probe.serverPort();
        config.smtpSecurity = Security::none;
        probe.close();
        const auto error = awaitError(SmtpSender::verify(config, u"pw"_s));
        QVERIFY(isA<MailError>(error));
        QCOMPARE(errorMessage(error),
                 u"Отправка (SMTP): Нет связи с сервером. Проверьте интернет и адрес сервера."_s);
    }

    // Puts back the configuration saved in initTestCase, so no trust in the test CA outlasts the
    // tests.
    void cleanupTestCase() { QSslConfiguration::setDefaultConfiguration(untrusted_); }
};

QTEST_GUILESS_MAIN(TestSmtpSender)
#include "tst_smtp_sender.moc"

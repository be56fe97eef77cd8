/*
 * Assembles outgoing mail as a GMime object tree and renders it to bytes. A message is a plain and
 * an HTML version of one text, wrapped together with the attachments when there are any; headers,
 * date and a fresh Message-ID follow. Bcc is not part of building: it is added to a finished
 * message separately, shows up in a draft, and is hidden when rendering for transport. Subjects,
 * names, addresses, reply ids and file names pass through one helper that removes control
 * characters. GMime objects are reference-counted, and containers take their own reference, so the
 * local one is released after adding.
 */
#include "core/mime/builder.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>

#include "core/mime/header_text.h"

namespace quorvel::mime {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kCharset[] = "utf-8";

// Header input with every control character (CR, LF, TAB, NUL …) turned into a space:
// whatever the user or a received message put there, it cannot start a new header line.
QByteArray headerText(const QString& value) {
    return replaceControls(value, u' ').toUtf8();
}

void addAddresses(GMimeMessage* message, GMimeAddressType type, const QList<Addr>& addresses) {
    // The list belongs to the message and must not be released here; adding to it changes the
    // header. Repeated calls append.
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    for (const Addr& a : addresses) {
        const QByteArray name = headerText(a.name.trimmed());
        const QByteArray email = headerText(a.email.trimmed());
        // A null name makes a bare address without a display name.
        InternetAddress* mailbox = internet_address_mailbox_new(
            name.isEmpty() ? nullptr : name.constData(), email.constData());
        internet_address_set_charset(mailbox, kCharset);
        internet_address_list_add(list, mailbox);
        // The list holds its own reference by now; this drops the one from creation.
        g_object_unref(mailbox);
    }
}

void setContent(GMimePart* part, const QByteArray& bytes) {
    // The memory stream copies the bytes, and wrapper and part hold their own references, so the
    // content outlives `bytes` and both local pointers. The default encoding says that the bytes
    // are not transfer-encoded yet.
    GPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size())));
    GPtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
}

// The text as UTF-8, in the transfer encoding that suits it for 7-bit transport.
GMimeObject* textPart(const char* subtype, const QString& text) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    GMimePart* asPart = GMIME_PART(part);
    setContent(asPart, text.toUtf8());
    g_mime_text_part_set_charset(part, kCharset);
    // The best encoding is worked out from the content, so the content has to be set before this
    // call. The caller owns the returned part.
    g_mime_part_set_content_encoding(
        asPart, g_mime_part_get_best_content_encoding(asPart, GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

// Non-ASCII file names go out as RFC 2231 UTF-8 parameters.
void setUtf8(GMimeParamList* params, const char* name) {
    // Only a parameter that exists is changed, so the file name must be set before this is called.
    if (GMimeParam* param = g_mime_param_list_get_parameter(params, name)) {
        g_mime_param_set_charset(param, kCharset);
    }
}

// The charset of a text file's bytes, for its part's Content-Type: none for ASCII (the
// default); "utf-8" when the bytes are UTF-8; otherwise, for 8-bit Cyrillic text, the
// single-byte charset that reads it with mostly small letters (windows-1251 puts them at
// 0xE0–0xFF, KOI8-R at 0xC0–0xDF). Other bytes are left without a charset.
QByteArray textCharset(const QByteArray& bytes) {
    qsizetype high = 0;
    for (char c : bytes) {
        high += uchar(c) >= 0x80 ? 1 : 0;
    }
    if (high == 0) {
        return {};
    }
    // Tested before the guess below, because UTF-8 Cyrillic has lead bytes such as 0xD0 that would
    // be counted as letters of a single-byte charset.
    if (QByteArrayView(bytes).isValidUtf8()) {
        return kCharset;
    }
    qsizetype upperHalf = 0;  // 0xE0–0xFF
    qsizetype lowerHalf = 0;  // 0xC0–0xDF
    qsizetype yo = 0;         // Ё and ё in either charset
    // "Привет" in windows-1251 is CF F0 E8 E2 E5 F2: five bytes in the upper range, one in the
    // lower. In KOI8-R it is F0 D2 C9 D7 C5 D4, the other way round.
    for (char c : bytes) {
        const uchar b = uchar(c);
        upperHalf += b >= 0xE0 ? 1 : 0;
        lowerHalf += b >= 0xC0 && b < 0xE0 ? 1 : 0;
        yo += (b == 0xA8 || b == 0xB8 || b == 0xA3 || b == 0xB3) ? 1 : 0;
    }
    // Letters make up nearly all the 8-bit bytes of Cyrillic text.
    if ((upperHalf + lowerHalf + yo) * 10 < high * 9) {
        return {};
    }
    // The bytes of Ё and ё help to pass the threshold but have no vote here; a tie goes to
    // windows-1251.
    return upperHalf >= lowerHalf ? QByteArray("windows-1251") : QByteArray("koi8-r");
}

GMimeObject* filePart(const FileAttachment& file) {
    const QByteArray mediaType = file.mediaType.toLatin1();
    // "text/plain" is cut at index 4 into "text" and "plain"; the media type is expected to hold a
    // slash.
    const qsizetype slash = mediaType.indexOf('/');
    GMimePart* part = g_mime_part_new_with_type(mediaType.left(slash).constData(),
                                                mediaType.mid(slash + 1).constData());
    const QByteArray name = headerText(file.fileName);
    g_mime_part_set_filename(part, name.constData());  // Content-Type name and disposition filename
    GMimeObject* object = GMIME_OBJECT(part);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    g_mime_content_disposition_set_disposition(disposition, GMIME_DISPOSITION_ATTACHMENT);
    // The size of the file itself, not of its longer base64 form.
    g_mime_content_disposition_set_parameter(disposition, "size",
                                             QByteArray::number(file.size).constData());
    if (file.modified.isValid()) {
        g_mime_content_disposition_set_parameter(
            disposition, "modification-date",
            file.modified.toString(Qt::RFC2822Date).toLatin1().constData());
    }
    // The name sits in two headers, the disposition and the content type, and each copy needs its
    // charset set.
    setUtf8(g_mime_content_disposition_get_parameters(disposition), "filename");
    setUtf8(g_mime_content_type_get_parameters(g_mime_object_get_content_type(object)), "name");
    // A text file names its charset, or the receiver reads its letters as ASCII.
    if (mediaType.startsWith("text/")) {
        if (const QByteArray charset = textCharset(file.content); !charset.isEmpty()) {
            g_mime_object_set_content_type_parameter(object, "charset", charset.constData());
        }
    }

    setContent(part, file.content);
    // Base64 is used for text files too, so their bytes and line breaks arrive unchanged whatever
    // newline format the message is rendered with.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return object;
}

void setSubject(GMimeMessage* message, const QString& subject) {
    const QByteArray text = headerText(subject);
    // This creates the header that is looked up below; for an ASCII subject its result is final.
    g_mime_message_set_subject(message, text.constData(), kCharset);
    if (isAscii(text)) {
        return;
    }
    // GMime would choose B words for most non-Latin text; our subjects go as Q words.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    if (GMimeHeader* header = g_mime_header_list_get_header(headers, "Subject")) {
        // A raw value is written out as given, so it must already be encoded and folded, with its
        // leading space and final line break.
        g_mime_header_set_raw_value(header, encodeQWords(QString::fromUtf8(text)).constData());
    }
}

}  // namespace

std::optional<FileAttachment> loadAttachment(const QString& path, QString* error) {
    QFile file(path);
    const QFileInfo info(path);
    // A directory is ruled out explicitly and gets its own reason. `error` may be null in every
    // failure path.
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = info.isDir() ? u"is a directory"_s : file.errorString();
        }
        return std::nullopt;
    }
    FileAttachment out;
    out.content = file.readAll();
    // readAll returns what it got even when reading fails, so only this check tells a cut-off file
    // from a whole one.
    if (file.error() != QFileDevice::NoError) {
        if (error) {
            *error = file.errorString();
        }
        return std::nullopt;
    }
    out.fileName = info.fileName();
    // Taken from the bytes read, so it matches the content even if the file changes on disk
    // meanwhile.
    out.size = out.content.size();
    out.modified = info.lastModified();
    return out;
}

QString mediaTypeForPath(const QString& path) {
    static const QString fallback = u"application/octet-stream"_s;
    const qsizetype dot = path.lastIndexOf(u'.');
    // No dot, or a dot at the very end as in "name.", means no extension.
    if (dot < 0 || dot == path.size() - 1) {
        return fallback;
    }
    const QString extension = path.mid(dot + 1).toLower();
    // A dot in a directory name leaves no extension on the file itself.
    if (extension.contains(u'/') || extension.contains(u'\\')) {
        return fallback;
    }
    const QMimeDatabase db;
    // The lookup uses a made-up name such as "file.pdf" and the extension alone, so the real file
    // is not opened.
    const QMimeType type =
        db.mimeTypeForFile(u"file."_s + extension, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : fallback;
}

QByteArray encodeQWords(const QString& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr qsizetype kMaxWord = 66;  // so that "Subject: " and a word fit in 75
    static const QByteArray kOpen = "=?utf-8?q?";
    static const QByteArray kClose = "?=";
    const QByteArray utf8 = text.toUtf8();
    QList<QByteArray> words;
    QByteArray word;
    qsizetype i = 0;
    while (i < utf8.size()) {
        // One character: a lead byte and its continuation bytes stay in one word.
        qsizetype end = i + 1;
        // Continuation bytes have the form 10xxxxxx. Cutting between them would leave half a
        // character in each word, which RFC 2047 forbids.
        while (end < utf8.size() && (uchar(utf8[end]) & 0xC0) == 0x80) {
            ++end;
        }
        QByteArray encoded;
        for (qsizetype k = i; k < end; ++k) {
            const uchar c = uchar(utf8[k]);
            // Everything outside this set and the space is written in hex, including "=", "?" and
            // "_", which have a meaning of their own in a Q word. "é" (C3 A9) becomes "=C3=A9".
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
                encoded += char(c);
            } else if (c == ' ') {
                encoded += '_';
            } else {
                encoded += '=';
                encoded += kHex[c >> 4];
                encoded += kHex[c & 0xF];
            }
        }
        // Opening and closing take 10 + 2 characters, leaving 54 for the text: nine Cyrillic
        // letters at six characters each. A tenth starts a new word.
        if (!word.isEmpty() &&
            kOpen.size() + word.size() + encoded.size() + kClose.size() > kMaxWord) {
            words.append(word);
            word.clear();
        }
        word += encoded;
        i = end;
    }
    // The last word is still pending here; an empty text yields one empty word.
    words.append(word);
    QByteArray raw;
    for (const QByteArray& w : std::as_const(words)) {
        // Each word gets a line of its own, and the leading space marks it as a continuation of
        // the header. Readers drop the white space between neighbouring encoded words, so the text
        // joins up again.
        raw += ' ' + kOpen + w + kClose + '\n';
    }
    return raw;
}

QString newMessageId(const QString& domain) {
    quint32 random[4];
    // Four 32-bit numbers from the system generator give 32 hex digits, so ids do not depend on
    // clock or counter. The angle brackets are left to GMime.
    QRandomGenerator::system()->fillRange(random);
    const QByteArray bytes(reinterpret_cast<const char*>(random), sizeof(random));
    return QString::fromLatin1(bytes.toHex()) + u'@' + domain;
}

Message buildMessage(const OutgoingMessage& m) {
    // GMime must be initialised before its first object is created.
    ensureInit();
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    GMimeObject* object = GMIME_OBJECT(message.get());

    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    GPtr<GMimeObject> plain(textPart("plain", m.text));
    GPtr<GMimeObject> html(textPart("html", m.html));
    // The order matters: in multipart/alternative the last part is the preferred one, so HTML
    // follows plain text.
    g_mime_multipart_add(alternative.get(), plain.get());
    g_mime_multipart_add(alternative.get(), html.get());
    if (m.attachments.isEmpty()) {
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));
    } else {
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        // Both versions of the text stay together as the first part, and the files follow in list
        // order.
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
        for (const FileAttachment& file : m.attachments) {
            GPtr<GMimeObject> part(filePart(file));
            g_mime_multipart_add(mixed.get(), part.get());
        }
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    }

    addAddresses(message.get(), GMIME_ADDRESS_TYPE_FROM, {m.from});
    addAddresses(message.get(), GMIME_ADDRESS_TYPE_TO, m.to);
    if (!m.cc.isEmpty()) {
        addAddresses(message.get(), GMIME_ADDRESS_TYPE_CC, m.cc);
    }
    setSubject(message.get(), m.subject);
    // Without In-Reply-To, `references` is ignored. With it but no references, the thread starts
    // from the answered message's id alone.
    if (m.inReplyTo && !m.inReplyTo->isEmpty()) {
        const QString references =
            m.references && !m.references->isEmpty() ? *m.references : *m.inReplyTo;
        g_mime_object_set_header(object, "In-Reply-To", headerText(*m.inReplyTo).constData(),
                                 kCharset);
        g_mime_object_set_header(object, "References", headerText(references).constData(),
                                 kCharset);
    }
    g_mime_object_set_header(object, "X-Mailer", "Quorvel", nullptr);

    const QDateTime date = m.date.isValid() ? m.date : QDateTime::currentDateTime();
    // Whole seconds since the epoch, shown in this machine's time zone; an invalid date has
    // already been replaced by the current time.
    GDateTime* when = g_date_time_new_from_unix_local(date.toSecsSinceEpoch());
    g_mime_message_set_date(message.get(), when);
    g_date_time_unref(when);
    const QString domain = m.messageIdDomain.isEmpty() ? u"localhost"_s : m.messageIdDomain;
    g_mime_message_set_message_id(message.get(), newMessageId(domain).toLatin1().constData());
    return Message(std::move(message));
}

namespace {

QByteArray renderWithCrlf(const Message& message, bool hideBcc) {
    // A null message renders as empty bytes, so callers need no check of their own.
    if (message.isNull()) {
        return {};
    }
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    if (hideBcc) {
        // The header is hidden in the output only; the message keeps it, and the same object can
        // still be rendered as a draft.
        g_mime_format_options_add_hidden_header(options, "Bcc");
    }
    QByteArray bytes = writeToBytes(GMIME_OBJECT(message.get()), options);
    g_mime_format_options_free(options);
    return bytes;
}

}  // namespace

QByteArray renderForTransport(const Message& message) {
    return renderWithCrlf(message, true);
}

void addBlindCopies(Message& message, const QList<Addr>& bcc) {
    // Must run before renderDraft for the draft to show these recipients. Calling it twice lists
    // them twice, since addresses are appended.
    if (!message.isNull() && !bcc.isEmpty()) {
        addAddresses(message.get(), GMIME_ADDRESS_TYPE_BCC, bcc);
    }
}

QByteArray renderDraft(const Message& message) {
    return renderWithCrlf(message, false);
}

}  // namespace quorvel::mime

#include "core/mail_engine/mail_body.h"

#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "core/mime/parts.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// The decoded text of the first part of that media type: the message itself when it
// is of that type, otherwise the first such part of its structure that is not an
// attachment (a forwarded message's parts stay with that message).
std::optional<QString> firstText(const mime::Message& message, const QString& type) {
    std::optional<QString> text;
    mime::walkParts(message, [&](GMimeObject* part, const QByteArray&) {
        if (mime::mediaType(part) != type || mime::disposition(part) == u"attachment"_s) {
            return true;
        }
        text = mime::decodedText(part);
        return false;
    });
    return text;
}

// Encapsulated messages are entered unless they are attachments themselves, so the
// files of a forwarded message stay reachable.
bool enterInlineMessage(GMimeObject* part) {
    return mime::disposition(part) != u"attachment"_s;
}

// Attachments first, then the inline parts that are files of their own. A part has one
// disposition, so the two lists never share a part: one walk fills both.
void collectAttachments(const mime::Message& message, bool hasHtml, QList<MailAttachment>& out) {
    QList<MailAttachment> inlineFiles;
    mime::walkParts(
        message,
        [&](GMimeObject* part, const QByteArray& section) {
            const QString disposition = mime::disposition(part);
            const QString type = mime::mediaType(part);
            if (disposition == u"attachment"_s) {
                out.append(MailAttachment{QString::fromLatin1(section),
                                          mime::fileName(part).value_or(u"вложение"_s),
                                          mime::dispositionSize(part).value_or(0),
                                          type.isEmpty() ? u"application/octet-stream"_s : type});
            } else if (disposition == u"inline"_s && !type.isEmpty() &&
                       !type.startsWith(u"text/"_s) && !(type.startsWith(u"image/"_s) && hasHtml)) {
                // An inline image of an HTML message is shown inside its text.
                if (std::optional<QString> name = mime::fileName(part)) {
                    inlineFiles.append(
                        MailAttachment{QString::fromLatin1(section), std::move(*name),
                                       mime::dispositionSize(part).value_or(0), type});
                }
            }
            return true;
        },
        enterInlineMessage);
    out.append(std::move(inlineFiles));
}

}  // namespace

MailBody parseBody(const mime::Message& message) {
    MailBody body;
    if (message.isNull()) {
        return body;
    }
    body.html = firstText(message, u"text/html"_s);
    body.text = firstText(message, u"text/plain"_s);
    collectAttachments(message, body.html.has_value(), body.attachments);
    body.raw = message.render();
    return body;
}

QString inlineCidImages(const QString& html, const mime::Message& message) {
    static const QRegularExpression cid(uR"((src\s*=\s*["'])cid:([^"']+)(["']))"_s,
                                        QRegularExpression::CaseInsensitiveOption);
    if (message.isNull() || !html.contains(u"cid:"_s, Qt::CaseInsensitive)) {
        return html;
    }
    // The data: address of each Content-ID, made once however often the HTML refers to
    // it (the first part with an id wins); an empty one when the part has no content.
    QHash<QByteArray, GMimeObject*> parts;
    QHash<GMimeObject*, QString> dataUrls;
    bool walked = false;
    QString out;
    qsizetype last = 0;
    auto it = cid.globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!walked) {
            walked = true;
            mime::walkParts(
                message,
                [&](GMimeObject* part, const QByteArray&) {
                    const char* id = g_mime_object_get_content_id(part);
                    if (id && !parts.contains(QByteArray(id))) {
                        parts.insert(QByteArray(id), part);
                    }
                    return true;
                },
                [](GMimeObject*) { return true; });
        }
        GMimeObject* part = parts.value(m.capturedView(2).toUtf8());
        if (!part) {
            continue;
        }
        auto url = dataUrls.find(part);
        if (url == dataUrls.end()) {
            const std::optional<QByteArray> content = mime::decodedContent(part);
            url =
                dataUrls.insert(part, content ? u"data:"_s + mime::mediaType(part) + u";base64,"_s +
                                                    QString::fromLatin1(content->toBase64())
                                              : QString());
        }
        if (url->isEmpty()) {
            continue;
        }
        out += QStringView(html).mid(last, m.capturedStart() - last);
        out += m.capturedView(1);
        out += *url;
        out += m.capturedView(3);
        last = m.capturedEnd();
    }
    if (last == 0) {
        return html;
    }
    out += QStringView(html).mid(last);
    return out;
}

std::optional<QByteArray> partContent(const mime::Message& message, const QString& fetchId) {
    GMimeObject* part = mime::findPart(message, fetchId.toLatin1());
    return part ? mime::decodedContent(part) : std::nullopt;
}

QString newId() {
    static constexpr char16_t digits[] = u"0123456789abcdefghijklmnopqrstuvwxyz";
    QString id(6, Qt::Uninitialized);
    for (QChar& c : id) {
        c = QChar(digits[QRandomGenerator::system()->bounded(36)]);
    }
    return id;
}

}  // namespace quorvel

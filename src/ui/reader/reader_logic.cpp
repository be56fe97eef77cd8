/*
 * Computes the texts and choices behind the reader's display, from the arguments alone and with
 * nothing kept between calls. A body enters through bodyContent(), which prefers HTML, passes it
 * through cid inlining and the sanitiser, and turns to textContent() when only text can be shown.
 * The other functions stand apart and serve the header block, attachments, links, source dialog
 * and image notices.
 */
#include "ui/reader/reader_logic.h"

#include "core/html_tools/html_tools.h"
#include "core/mail_engine/mail_body.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Plain text as the reader renders it; quoted text takes the theme's muted colour instead
// of its own.
BodyContent textContent(const QString& text) {
    BodyContent content;
    content.kind = BodyContent::Kind::text;
    // The match is on the exact characters textToHtml() writes; with another spelling there,
    // nothing is removed and the fixed colour stays, without an error.
    content.html = textToHtml(text).remove(u";color:#555"_s);
    content.fallback = text.trimmed();
    return content;
}

}  // namespace

BodyContent bodyContent(const MailBody& body, const mime::Message* message, bool imagesAllowed,
                        bool sanitize) {
    BodyContent content;
    if (body.html && !body.html->trimmed().isEmpty()) {
        // Inlining comes before sanitising so that the sanitiser sees the markup with its embedded
        // images already in place.
        QString html = message != nullptr ? inlineCidImages(*body.html, *message) : *body.html;
        if (sanitize) {
            SafeHtml safe = sanitizeHtml(html, imagesAllowed);
            // What cannot be shown as HTML is shown as the text the sanitiser gave.
            if (safe.plainText) {
                content = textContent(safe.html);
            } else {
                html = std::move(safe.html);
            }
            // Set after the branch: textContent() returns a new object with both counts at zero,
            // which would wipe counts stored earlier.
            content.blocked = safe.blocked;
            content.trackers = safe.trackers;
            if (content.kind == BodyContent::Kind::text) {
                return content;
            }
        }
        content.kind = BodyContent::Kind::html;
        // Taken before the move below empties `html`; with `sanitize` on, it is made from the
        // sanitised markup, not the sender's.
        content.fallback = htmlToText(html);
        content.html = std::move(html);
        return content;
    }
    const QString text = body.text.value_or(QString());
    if (!text.trimmed().isEmpty()) {
        return textContent(text);
    }
    return content;
}

QString recipientSummary(const MailHeader& header, bool open) {
    QStringList to;
    if (!open) {
        for (const Addr& a : header.to) {
            to.append(a.display());
        }
        QString line = u"кому: "_s + to.join(u", "_s);
        // Closed, Cc appears only as a count: A and B in To with two in Cc give "кому: A, B +2 ▾".
        if (!header.cc.isEmpty()) {
            line += u" +"_s + QString::number(header.cc.size());
        }
        return line + u" ▾"_s;
    }
    for (const Addr& a : header.to) {
        to.append(a.full());
    }
    QString text = u"Кому: "_s + to.join(u", "_s);
    if (!header.cc.isEmpty()) {
        QStringList cc;
        for (const Addr& a : header.cc) {
            cc.append(a.full());
        }
        text += u"\nКопия: "_s + cc.join(u", "_s);
    }
    if (header.replyTo) {
        text += u"\nОтвет на: "_s + header.replyTo->full();
    }
    return text;
}

AttachmentKind attachmentKind(const QString& name, const QString& mimeType) {
    // The MIME type is consulted only for images and wins over the name: "scan.pdf" sent as
    // image/png is an image, while application/pdf under a name with no ending is a plain file.
    if (mimeType.startsWith(u"image/"_s, Qt::CaseInsensitive)) {
        return AttachmentKind::image;
    }
    const QString lower = name.toLower();
    auto endsWithAny = [&lower](std::initializer_list<const char16_t*> endings) {
        for (const char16_t* ending : endings) {
            if (lower.endsWith(QStringView(ending))) {
                return true;
            }
        }
        return false;
    };
    if (endsWithAny({u".pdf"})) {
        return AttachmentKind::pdf;
    }
    if (endsWithAny({u".xls", u".xlsx", u".csv"})) {
        return AttachmentKind::table;
    }
    if (endsWithAny({u".doc", u".docx", u".txt"})) {
        return AttachmentKind::document;
    }
    if (endsWithAny({u".zip", u".rar", u".7z"})) {
        return AttachmentKind::archive;
    }
    return AttachmentKind::file;
}

QString cutSource(const QString& source) {
    if (source.size() <= kSourceLimit) {
        return source;
    }
    qsizetype end = kSourceLimit;
    // Never half of a character outside the Basic Multilingual Plane.
    if (source.at(end - 1).isHighSurrogate()) {
        // With the limit at 200000, a high surrogate at index 199999 has its other half at 200000,
        // past the cut, so 199999 units are kept.
        --end;
    }
    return source.left(end) + u"\n…"_s;
}

std::optional<QString> mailtoAddress(const QUrl& url) {
    // Kept encoded until the query is cut, so an encoded "?" in the address is not taken for its
    // start: "mailto:a%3Fb?subject=x" gives "a%3Fb", then "a?b".
    const QString link = url.toString(QUrl::FullyEncoded);
    if (!link.startsWith(u"mailto:"_s, Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    QString address = link.mid(7);
    const qsizetype query = address.indexOf(u'?');
    if (query >= 0) {
        address.truncate(query);
    }
    return QUrl::fromPercentEncoding(address.toUtf8()).trimmed();
}

bool opensInBrowser(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http"_s || scheme == u"https"_s) && !url.host().isEmpty();
}

QString imageBannerText(int blocked, int trackers) {
    // One tracker is enough to change the text: with 5 blocked and 2 trackers, only the 2 is
    // named.
    if (trackers == 0) {
        return u"Внешние картинки скрыты ("_s + QString::number(blocked) + u")"_s;
    }
    return u"Картинки скрыты · шпионских пикселей: "_s + QString::number(trackers);
}

QString trackerLineText(int trackers) {
    return u"Шпионских пикселей заблокировано: "_s + QString::number(trackers);
}

}  // namespace quorvel

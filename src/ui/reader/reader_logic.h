#pragma once

// What the reader shows, as plain functions of a message and its body: the texts of the
// header block and the image banner, the attachment icon rules, the source cut, mailto:
// links, and the HTML a body is rendered from. No widgets here.

#include <QString>
#include <QUrl>

#include "core/models/models.h"

namespace quorvel {

struct MailBody;
namespace mime {
class Message;
}

// The message text as the reader renders it.
struct BodyContent {
    enum class Kind { html, text, empty };
    Kind kind = Kind::empty;
    QString html;      // what the web view renders (html and text kinds)
    QString fallback;  // plain text shown when rendering fails
    int blocked = 0;   // remote images and backgrounds held back
    int trackers = 0;  // of those, tracking pixels
};

// HTML (embedded cid: images put inline when `message`, the parsed source, is given),
// sanitised with remote images allowed or not; otherwise the plain text as HTML, with
// quoted lines for the theme to colour; otherwise nothing. `sanitize` false leaves the
// HTML as the sender wrote it (quorvel-diag render --raw: the web view's wall alone).
BodyContent bodyContent(const MailBody& body, const mime::Message* message, bool imagesAllowed,
                        bool sanitize = true);

// The recipients under the sender: "кому: …, … +2 ▾" closed, the full lists open.
QString recipientSummary(const MailHeader& header, bool open);

// Which icon an attachment gets, by its MIME type and name.
enum class AttachmentKind { image, pdf, table, document, archive, file };
AttachmentKind attachmentKind(const QString& name, const QString& mimeType);

// The message source for the source dialog: at most kSourceLimit characters, a longer one
// cut and ended with "\n…".
inline constexpr qsizetype kSourceLimit = 200000;
QString cutSource(const QString& source);

// The address of a mailto: link (up to "?", percent-decoded); none for other links.
std::optional<QString> mailtoAddress(const QUrl& url);
// Links handed to the system's opener: web addresses only.
bool opensInBrowser(const QUrl& url);

// "Внешние картинки скрыты (3)" or "Картинки скрыты · шпионских пикселей: 2".
QString imageBannerText(int blocked, int trackers);
// "Шпионских пикселей заблокировано: 2".
QString trackerLineText(int trackers);

}  // namespace quorvel

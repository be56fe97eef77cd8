#pragma once

// The display form of a fetched message, embedded images, and short random ids.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "core/mime/message.h"

namespace quorvel {

// One part offered to the user as a file.
struct MailAttachment {
    QString fetchId;  // the part's IMAP section number ("2", "1.3")
    QString name;
    qint64 size = 0;  // from the Content-Disposition size parameter; 0 when absent
    QString mimeType;
};

struct MailBody {
    std::optional<QString> html;
    std::optional<QString> text;
    QList<MailAttachment> attachments;
    QByteArray raw;  // the whole message rendered back to its MIME source
};

// The display form of a message. Never fails; pure, so it may run on a worker thread.
MailBody parseBody(const mime::Message& message);

// Sources from this size on are parsed on a worker thread, so the window stays
// responsive.
inline constexpr qsizetype kParseOnWorkerFrom = 256 * 1024;

// Images that refer to parts of the message (src="cid:…") as data: addresses.
QString inlineCidImages(const QString& html, const mime::Message& message);

// Decoded content of the part with that section number; none when there is none.
std::optional<QByteArray> partContent(const mime::Message& message, const QString& fetchId);

// Six base-36 characters from the system's secure random generator.
QString newId();

}  // namespace quorvel

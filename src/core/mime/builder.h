#pragma once

// Building outgoing messages with GMime: the multipart/alternative text pair, file
// parts, and the headers of mail the program sends, stores as a draft or files in Sent.
// Every header value goes through GMime's encoders (or, for a non-ASCII subject,
// through RFC 2047 Q words made here); control characters never reach a header.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "core/mime/message.h"
#include "core/models/models.h"

namespace quorvel::mime {

// A file read for attaching.
struct FileAttachment {
    QString fileName;   // the last component of the path
    QString mediaType;  // "application/pdf"
    QByteArray content;
    qint64 size = 0;
    QDateTime modified;
};

// Reads the file at `path` with its size and modification time (not its media type:
// the MIME database is used on the UI thread only). Blocking: call it on a worker thread
// for big files. None when the file cannot be read; `error` then holds the reason.
std::optional<FileAttachment> loadAttachment(const QString& path, QString* error = nullptr);

// The media type for a file path: "application/octet-stream" when the path has no "."
// or ends with one; otherwise the type the MIME database gives for the lower-cased text
// after the last "." (application/octet-stream for one it does not know).
QString mediaTypeForPath(const QString& path);

struct OutgoingMessage {
    Addr from;
    QList<Addr> to;
    QList<Addr> cc;
    QString subject;
    QString text;
    QString html;
    std::optional<QString> inReplyTo;
    std::optional<QString> references;
    QList<FileAttachment> attachments;
    QString messageIdDomain;  // the right side of the Message-Id
    QDateTime date;           // the Date header
};

// The message laid out for sending: multipart/alternative (text/plain, text/html), or
// multipart/mixed with that pair first and one base64 part per file.
Message buildMessage(const OutgoingMessage& message);

// `text` as RFC 2047 Q-encoded UTF-8 words, folded, in the form of a raw header value
// (leading space, words separated by folds, final line feed).
QByteArray encodeQWords(const QString& text);

// A fresh Message-Id value (without angle brackets): 128 random bits, "@", `domain`.
QString newMessageId(const QString& domain);

// The message as it goes after SMTP DATA: CRLF line ends and no Bcc header.
QByteArray renderForTransport(const Message& message);

// Adds a Bcc header with `bcc` (when not empty): only for a draft, which keeps its blind
// copies for the user; a message that is sent never carries one.
void addBlindCopies(Message& message, const QList<Addr>& bcc);

// A draft as it is stored on the server: CRLF line ends, its Bcc header kept.
QByteArray renderDraft(const Message& message);

}  // namespace quorvel::mime

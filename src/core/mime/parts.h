#pragma once

// Parts of a parsed message as the mail engine needs them: walked in IMAP section
// numbering ("1", "2.1"), with their media types, dispositions, names, decoded
// content and text. Also the charset conversion used for partial bodies.
// Everything here is pure and safe on any thread (one message per thread at a time).

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "core/mime/message.h"

namespace quorvel::mime {

// The first header of that name as the message carries it (folded, encoded); none
// when absent.
std::optional<QByteArray> rawHeader(const Message& message, const char* name);

// One address of an address header.
struct Mailbox {
    QString name;  // the display name, empty when there is none
    QString email;
};

// The mailboxes of the message's first address header of that name (members of groups
// too), display names decoded as `decodeHeaderText` decodes them.
QList<Mailbox> addresses(const Message& message, const char* name);

// Calls `visit` for every part in depth-first order, a part before its children, with
// its IMAP section number (empty for the message's top multipart). The body of an
// encapsulated message (message/rfc822) is entered only when `enter` returns true for
// that part. `visit` returns false to stop the walk.
void walkParts(const Message& message,
               const std::function<bool(GMimeObject* part, const QByteArray& section)>& visit,
               const std::function<bool(GMimeObject* messagePart)>& enter = {});

// The part with that section number (entering every encapsulated message); nullptr
// when there is none.
GMimeObject* findPart(const Message& message, QByteArrayView section);

// "type/subtype" in lower case; empty when the part has no Content-Type header.
QString mediaType(GMimeObject* part);
// "attachment", "inline" (lower case) or empty when there is no Content-Disposition.
QString disposition(GMimeObject* part);
// The Content-Disposition filename, else the Content-Type name, decoded; none when
// neither is there.
std::optional<QString> fileName(GMimeObject* part);
// The Content-Disposition size parameter; none when absent or not a number.
std::optional<qint64> dispositionSize(GMimeObject* part);

// The part's content with its transfer encoding undone; none for containers and for
// parts without content.
std::optional<QByteArray> decodedContent(GMimeObject* part);
// The content of a text part as text, converted from its charset (a part without a
// charset is read as UTF-8, or windows-1251 when it is not valid UTF-8).
std::optional<QString> decodedText(GMimeObject* part);

// True for the names of UTF-8 ("UTF-8", "utf8", any case, any hyphens).
bool isUtf8Charset(QByteArrayView name);

// `bytes` in `charset` as text, through iconv: an invalid sequence becomes U+FFFD, a
// sequence cut at the end too. None when the charset is unknown.
std::optional<QString> convertCharset(QByteArrayView bytes, const QByteArray& charset);

}  // namespace quorvel::mime

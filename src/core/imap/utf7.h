#pragma once

// Modified UTF-7 (RFC 3501, 5.1.3): the form IMAP servers use for folder names.

#include <QByteArray>
#include <QString>

namespace quorvel::imap {

// The wire form of a folder name: printable ASCII stays, "&" becomes "&-", every
// other run of characters is "&" + modified base64 of its UTF-16 + "-".
QByteArray encodeMailboxName(const QString& name);

// The folder name from its wire form. A name that is not valid modified UTF-7 (a
// server sending raw UTF-8, a broken shift sequence) is read as UTF-8 instead.
QString decodeMailboxName(QByteArrayView wire);

}  // namespace quorvel::imap

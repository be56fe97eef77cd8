#pragma once

// Header texts and dates as servers and messages carry them, and the clean-up of text
// on its way into a header or an error text.

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace quorvel::mime {

// No byte above 0x7f.
bool isAscii(QByteArrayView bytes);

// `text` with every control character (below U+0020, and U+007F: CR, LF, TAB, NUL …)
// replaced by `with`: whatever a user or a server put there, it cannot start a new line.
QString replaceControls(QString text, QChar with);

// RFC 2047 encoded words decoded; raw 8-bit bytes read as UTF-8, or as windows-1251
// when they are not valid UTF-8. Never drops bytes.
QString decodeHeaderText(QByteArrayView raw);

// A date in RFC 5322 form (envelope dates, Date headers) as milliseconds since the
// epoch; none when it cannot be read.
std::optional<qint64> parseMailDate(QByteArrayView raw);

}  // namespace quorvel::mime

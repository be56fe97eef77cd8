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

// A header value as mail carries it, as text: RFC 2047 encoded words (B and Q, in any
// charset the system knows) decoded, with neighbouring words of one charset joined
// before conversion (a character may be split between them) and the blanks between
// words dropped; folded lines unfolded; raw 8-bit bytes read as UTF-8, or as
// windows-1251 when they are not valid UTF-8. Never drops text.
QString decodeHeaderText(QByteArrayView raw);

// `raw` with each run of neighbouring encoded words replaced by one UTF-8 encoded word
// of the same text, the rest unchanged: for parsers that decode each word on its own
// (GMime's address parser loses the text after a character split between words).
QByteArray mergeEncodedWords(QByteArrayView raw);

// A date in RFC 5322 form (envelope dates, Date headers) as milliseconds since the
// epoch; none when it cannot be read.
std::optional<qint64> parseMailDate(QByteArrayView raw);

}  // namespace quorvel::mime

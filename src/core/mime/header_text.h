#pragma once

// Header texts and dates as servers and messages carry them.

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace quorvel::mime {

// No byte above 0x7f.
bool isAscii(QByteArrayView bytes);

// RFC 2047 encoded words decoded; raw 8-bit bytes read as UTF-8, or as windows-1251
// when they are not valid UTF-8. Never drops bytes.
QString decodeHeaderText(QByteArrayView raw);

// A date in RFC 5322 form (envelope dates, Date headers) as milliseconds since the
// epoch; none when it cannot be read.
std::optional<qint64> parseMailDate(QByteArrayView raw);

}  // namespace quorvel::mime

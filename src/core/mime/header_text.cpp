#include "core/mime/header_text.h"

#include <cstring>

#include "core/mime/gmime.h"

namespace quorvel::mime {

namespace {

// GMime options for header decoding, one instance per thread, as GMime options are not
// shared safely.
GMimeParserOptions* decodeOptions() {
    thread_local const ParserOptions options = newParserOptions();
    return options.get();
}

QString takeGString(char* s) {
    QString out = QString::fromUtf8(s);
    g_free(s);
    return out;
}

}  // namespace

bool isAscii(QByteArrayView bytes) {
    for (char c : bytes) {
        if (uchar(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

QString replaceControls(QString text, QChar with) {
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            c = with;
        }
    }
    return text;
}

QString decodeHeaderText(QByteArrayView raw) {
    if (raw.isEmpty()) {
        return {};
    }
    const bool encodedWords = raw.contains("=?");
    if (!encodedWords) {
        if (isAscii(raw)) {
            return QString::fromLatin1(raw);
        }
        if (raw.isValidUtf8()) {
            return QString::fromUtf8(raw);
        }
        return takeGString(
            g_mime_utils_decode_8bit(decodeOptions(), raw.data(), size_t(raw.size())));
    }
    const QByteArray text = raw.toByteArray();  // NUL-terminated
    return takeGString(g_mime_utils_header_decode_text(decodeOptions(), text.constData()));
}

std::optional<qint64> parseMailDate(QByteArrayView raw) {
    if (raw.isEmpty() || raw.size() > 200) {
        return std::nullopt;
    }
    mime::ensureInit();
    char text[208];
    std::memcpy(text, raw.data(), size_t(raw.size()));
    text[raw.size()] = '\0';
    GDateTime* date = g_mime_utils_header_decode_date(text);
    if (!date) {
        return std::nullopt;
    }
    const qint64 ms =
        qint64(g_date_time_to_unix(date)) * 1000 + qint64(g_date_time_get_microsecond(date)) / 1000;
    g_date_time_unref(date);
    return ms;
}

}  // namespace quorvel::mime

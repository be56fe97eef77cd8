#include "core/mime/header_text.h"

#include <QStringDecoder>
#include <cstring>
#include <functional>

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

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes of a header in no charset of their own: UTF-8 when they are, else the fallback
// charsets of the parser options (windows-1251).
QString decode8bit(QByteArrayView bytes) {
    if (isAscii(bytes)) {
        return QString::fromLatin1(bytes);
    }
    if (bytes.isValidUtf8()) {
        return QString::fromUtf8(bytes);
    }
    return takeGString(
        g_mime_utils_decode_8bit(decodeOptions(), bytes.data(), size_t(bytes.size())));
}

// Text outside encoded words, unfolded: a line break and the blank that continues the
// line become one space; a stray CR or LF is dropped.
QString decodePlain(QByteArrayView bytes) {
    if (!bytes.contains('\r') && !bytes.contains('\n')) {
        return decode8bit(bytes);
    }
    QByteArray unfolded;
    unfolded.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (i + 1 < bytes.size() && (bytes[i + 1] == ' ' || bytes[i + 1] == '\t')) {
                unfolded += ' ';
                ++i;
            }
            continue;
        }
        unfolded += c;
    }
    return decode8bit(unfolded);
}

// `bytes` in `charset` (an encoded word's). An unknown charset, or bytes that are not
// valid in it, are read as 8-bit header text instead: nothing is dropped.
QString convert(const QByteArray& bytes, const QByteArray& charset) {
    const QByteArray name = charset.toLower();
    if (name == "utf-8" || name == "utf8") {
        // A character cut at the very end (a subject shortened on the way) is one U+FFFD;
        // anything else invalid is 8-bit text under a wrong label.
        for (qsizetype cut = 0; cut <= 3 && cut <= bytes.size(); ++cut) {
            if (QByteArrayView(bytes).chopped(cut).isValidUtf8()) {
                return QString::fromUtf8(bytes);
            }
        }
        return decode8bit(bytes);
    }
    if (name == "us-ascii" || name == "ascii") {
        return decode8bit(bytes);
    }
    QStringDecoder decoder(charset.constData());
    if (decoder.isValid()) {
        QString text = decoder.decode(bytes);
        if (!decoder.hasError()) {
            return text;
        }
    }
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.constData());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        char* text = g_mime_iconv_strndup(cd, bytes.constData(), size_t(bytes.size()));
        g_mime_iconv_close(cd);
        if (text) {
            return takeGString(text);
        }
    }
    return decode8bit(bytes);
}

struct EncodedWord {
    qsizetype end = 0;  // the index after its "?="
    QByteArray charset;
    QByteArray bytes;  // the decoded bytes, still in `charset`
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

QByteArray decodeQ(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The encoded word "=?charset[*language]?B|Q?text?=" that starts at `at`, or none when
// the bytes there are no such word.
std::optional<EncodedWord> readEncodedWord(QByteArrayView raw, qsizetype at) {
    const qsizetype charsetStart = at + 2;
    const qsizetype q1 = raw.indexOf('?', charsetStart);
    if (q1 <= charsetStart || q1 - charsetStart > 64 || q1 + 2 >= raw.size() ||
        raw[q1 + 2] != '?') {
        return std::nullopt;
    }
    const char encoding = raw[q1 + 1];
    const bool b = encoding == 'B' || encoding == 'b';
    if (!b && encoding != 'Q' && encoding != 'q') {
        return std::nullopt;
    }
    const qsizetype textStart = q1 + 3;
    const qsizetype close = raw.indexOf("?=", textStart);
    if (close < 0) {
        return std::nullopt;
    }
    QByteArrayView charset = raw.sliced(charsetStart, q1 - charsetStart);
    const QByteArrayView text = raw.sliced(textStart, close - textStart);
    for (char c : charset) {
        if (isSpace(c) || c == '=') {
            return std::nullopt;
        }
    }
    for (char c : text) {
        if (isSpace(c)) {
            return std::nullopt;
        }
    }
    if (const qsizetype star = charset.indexOf('*'); star >= 0) {
        charset = charset.first(star);  // RFC 2231 language
    }
    EncodedWord word;
    word.end = close + 2;
    word.charset = charset.toByteArray();
    word.bytes = b ? QByteArray::fromBase64(text.toByteArray()) : decodeQ(text);
    return word;
}

bool onlySpace(QByteArrayView bytes) {
    for (char c : bytes) {
        if (!isSpace(c)) {
            return false;
        }
    }
    return true;
}

// Walks a header value: `plain` gets the bytes outside encoded words, `words` the text
// of each run of encoded words. A run is words separated by blanks and line breaks
// only, which are no part of the text; the bytes of neighbouring words in one charset
// are joined before they are converted, so a character split between two words (as
// mailers cut long subjects) comes out whole.
void scanEncodedWords(QByteArrayView raw, const std::function<void(QByteArrayView)>& plain,
                      const std::function<void(const QString&)>& words) {
    qsizetype at = 0;      // the first byte not yet handed on
    qsizetype search = 0;  // where the next "=?" is looked for
    QString run;           // converted text of the current run
    QByteArray runBytes;   // bytes of the run's last charset, not yet converted
    QByteArray runCharset;
    bool inRun = false;
    const auto endRun = [&] {
        if (inRun) {
            run += convert(runBytes, runCharset);
            words(run);
            run.clear();
            runBytes.clear();
            runCharset.clear();
            inRun = false;
        }
    };
    while (true) {
        const qsizetype start = raw.indexOf("=?", search);
        if (start < 0) {
            break;
        }
        const std::optional<EncodedWord> word = readEncodedWord(raw, start);
        if (!word) {
            search = start + 1;
            continue;
        }
        const QByteArrayView between = raw.sliced(at, start - at);
        if (!inRun || !onlySpace(between)) {
            endRun();
            if (!between.isEmpty()) {
                plain(between);
            }
        }
        if (inRun && word->charset.compare(runCharset, Qt::CaseInsensitive) != 0) {
            run += convert(runBytes, runCharset);
            runBytes.clear();
        }
        if (!inRun || runBytes.isEmpty()) {
            runCharset = word->charset;
        }
        runBytes += word->bytes;
        inRun = true;
        at = search = word->end;
    }
    endRun();
    if (at < raw.size()) {
        plain(raw.sliced(at));
    }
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
    if (!raw.contains("=?") && !raw.contains('\r') && !raw.contains('\n')) {
        return decode8bit(raw);
    }
    QString out;
    scanEncodedWords(
        raw, [&](QByteArrayView plain) { out += decodePlain(plain); },
        [&](const QString& words) { out += words; });
    return out;
}

QByteArray mergeEncodedWords(QByteArrayView raw) {
    QByteArray out;
    out.reserve(raw.size());
    scanEncodedWords(
        raw, [&](QByteArrayView plain) { out += plain; },
        [&](const QString& words) { out += "=?UTF-8?B?" + words.toUtf8().toBase64() + "?="; });
    return out;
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

/*
 * Writes JSON text into a byte buffer and reads typed values out of parsed documents. Each writing
 * method asks room for the longest form its value can take, writes through the raw pointer and
 * then adds to size_ only the bytes used; with a sink set, grow hands the buffer over before it
 * enlarges it. On the reading side parseJson yields a document or nullptr, and the accessors below
 * look keys up through find and raise FormatError for a wrong type. The message builders and
 * number conversions also serve the streaming folder cache reader, so both ways of reading agree.
 */
#include "core/models/json.h"

#include <QByteArrayView>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The escape of each ASCII character in a JSON string, or 0 when it stands for itself;
// 'u' means \u00XX.
constexpr std::array<char, 128> kEscapes = [] {
    std::array<char, 128> table{};
    for (unsigned c = 0; c < 0x20; ++c) {
        table[c] = 'u';
    }
    // These must follow the loop: \b, \f, \n, \r and \t lie below 0x20 and replace the 'u' set
    // there.
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

inline char* putEscaped(char* p, unsigned c) {
    const char e = kEscapes[c];
    *p++ = '\\';
    *p++ = e;
    if (e == 'u') {
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    return p;
}

}  // namespace

void JsonOut::streamTo(std::function<void(const char*, qsizetype)> sink, qsizetype chunk) {
    // Bytes gathered for an earlier sink go to that sink before it is replaced.
    flush();
    sink_ = std::move(sink);
    chunk_ = std::max<qsizetype>(chunk, 4096);
    out_.resize(chunk_);
}

void JsonOut::flush() {
    if (sink_ && size_ > 0) {
        // The bytes belong to the sink only during the call: the next value overwrites the same
        // buffer.
        sink_(out_.constData(), size_);
        size_ = 0;
    }
}

// `needed` is the whole length the buffer must have, counting the size_ bytes already in it.
void JsonOut::grow(qsizetype needed) {
    // A streaming writer hands its bytes over instead of growing; only a single value
    // larger than the chunk makes its buffer grow.
    if (sink_ && size_ > 0) {
        // Taken before flush sets size_ to zero. With a buffer of 4096, size_ 4000 and needed
        // 4200, wanted is 200, which fits once the buffer is empty.
        const qsizetype wanted = needed - size_;
        flush();
        if (wanted <= out_.size()) {
            return;
        }
        needed = wanted;
    }
    // Doubling keeps the number of reallocations low over many small appends: from 4096 with
    // needed 5000 the next size is 8192, or 6000 if that much is reserved.
    qsizetype next = std::max(needed, std::max<qsizetype>(out_.size() * 2, 256));
    if (needed <= out_.capacity()) {
        next = std::min(next, out_.capacity());  // stay inside reserved room
    }
    out_.resize(next);
}

// The literal goes out without quotes or escapes, so it must already be valid JSON.
void JsonOut::scalar(const char* literal) {
    beforeValue();
    const qsizetype length = qsizetype(std::strlen(literal));
    std::memcpy(room(length), literal, size_t(length));
    size_ += length;
    needComma_ = true;
}

void JsonOut::appendUtf16(QStringView text) {
    // At most six bytes per code unit (\u00XX), plus the quotes.
    char* const begin = room(text.size() * 6 + 2);
    char* p = begin;
    *p++ = '"';
    const char16_t* s = text.utf16();
    const char16_t* const end = s + text.size();
    while (s < end) {
        const char16_t c = *s++;
        if (c < 0x80) {
            if (kEscapes[c] == 0) {
                *p++ = char(c);
            } else {
                p = putEscaped(p, c);
            }
        } else if (c < 0x800) {
            *p++ = char(0xC0 | (c >> 6));
            *p++ = char(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c) && s < end && QChar::isLowSurrogate(*s)) {
            // The pair takes two code units and gives four bytes: D83D DE00 is U+1F600, written F0
            // 9F 98 80.
            const char32_t cp = QChar::surrogateToUcs4(c, *s++);
            *p++ = char(0xF0 | (cp >> 18));
            *p++ = char(0x80 | ((cp >> 12) & 0x3F));
            *p++ = char(0x80 | ((cp >> 6) & 0x3F));
            *p++ = char(0x80 | (cp & 0x3F));
        } else {
            // A surrogate without its partner has no UTF-8 form; written as it is, it would make
            // parseJson refuse the whole text.
            const char16_t u = QChar::isSurrogate(c) ? char16_t(0xFFFD) : c;
            *p++ = char(0xE0 | (u >> 12));
            *p++ = char(0x80 | ((u >> 6) & 0x3F));
            *p++ = char(0x80 | (u & 0x3F));
        }
    }
    *p++ = '"';
    size_ += p - begin;
}

// Bytes from 0x80 up are copied unchecked, so the text must be valid UTF-8 and end with a NUL.
void JsonOut::appendUtf8(const char* text) {
    const qsizetype length = qsizetype(std::strlen(text));
    char* const begin = room(length * 6 + 2);
    char* p = begin;
    *p++ = '"';
    for (const char* s = text; *s; ++s) {
        // As a signed char such a byte would be negative, pass the test below and index before the
        // table.
        const auto c = static_cast<unsigned char>(*s);
        if (c < 0x80 && kEscapes[c] != 0) {
            p = putEscaped(p, c);
        } else {
            *p++ = char(c);
        }
    }
    *p++ = '"';
    size_ += p - begin;
}

void JsonOut::integer(qint64 value) {
    beforeValue();
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char* const begin = room(24);
    size_ += std::to_chars(begin, begin + 24, value).ptr - begin;
    needComma_ = true;
}

std::shared_ptr<JsonDocument> parseJson(const QByteArray& text) {
    return parseJson(text.constData(), size_t(text.size()));
}

// Bad UTF-8 and bad syntax both give nullptr; the caller does not learn which it was.
std::shared_ptr<JsonDocument> parseJson(const char* data, size_t size) {
    if (!json::isValidUtf8(data, size)) {
        return nullptr;
    }
    auto doc = std::make_shared<JsonDocument>();
    doc->Parse<json::kParseFlags>(data, size);
    if (doc->HasParseError()) {
        return nullptr;
    }
    return doc;
}

namespace json {

// Keys are ASCII, record names Russian: both are UTF-8 literals of the program.
QString wrongTypeMessage(const char* key, const char* expected) {
    // Both arguments go in with one call, so a "%2" inside the key is not replaced in turn.
    return QStringLiteral("Неверный формат данных: поле «%1» должно быть %2.")
        .arg(QString::fromUtf8(key), QString::fromUtf8(expected));
}

QString missingMessage(const char* key) {
    return QStringLiteral("Неверный формат данных: нет обязательного поля «%1».")
        .arg(QString::fromUtf8(key));
}

QString notObjectMessage(const char* what) {
    return QStringLiteral("Неверный формат данных: запись «%1» должна быть объектом.")
        .arg(QString::fromUtf8(what));
}

bool isValidUtf8(const char* data, size_t size) {
    return QByteArrayView(data, qsizetype(size)).isValidUtf8();
}

// Drops the fraction toward zero (-2.7 gives -2). Converting a double outside the range of qint64
// is undefined, so values from 9.2e18 on, just below 2^63, become the limit itself.
qint64 truncateToInteger(double value) {
    const double d = std::trunc(value);
    if (d >= 9.2e18) {
        return std::numeric_limits<qint64>::max();
    }
    if (d <= -9.2e18) {
        return std::numeric_limits<qint64>::min();
    }
    return qint64(d);
}

// Without the limit 2^63 would turn into a negative number.
qint64 clampToInteger(uint64_t value) {
    return qint64(std::min<uint64_t>(value, uint64_t(std::numeric_limits<qint64>::max())));
}

namespace {

[[noreturn]] void fail(const char* key, const char* expected) {
    throw FormatError(wrongTypeMessage(key, expected));
}

[[noreturn]] void missing(const char* key) {
    throw FormatError(missingMessage(key));
}

}  // namespace

QString toQString(const JsonValue& v) {
    return QString::fromUtf8(v.GetString(), qsizetype(v.GetStringLength()));
}

// An absent key and an explicit null both give nullptr, so required fields count null as missing
// and optional ones fall back. The pointer is into the document and lives no longer than it.
const JsonValue* find(const JsonValue& obj, const char* key) {
    if (!obj.IsObject()) {
        // Readers check their object first; this only keeps a missed check from reading
        // a value as an object it is not.
        throw FormatError(QStringLiteral("Неверный формат данных: ожидался объект JSON."));
    }
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull()) {
        return nullptr;
    }
    return &it->value;
}

void requireObject(const JsonValue& v, const char* what) {
    if (!v.IsObject()) {
        throw FormatError(notObjectMessage(what));
    }
}

QString requiredString(const JsonValue& obj, const char* key) {
    const JsonValue* v = find(obj, key);
    if (!v) {
        missing(key);
    }
    if (!v->IsString()) {
        fail(key, "строкой");
    }
    return toQString(*v);
}

qint64 toInteger(const JsonValue& v, const char* key) {
    if (v.IsInt64()) {
        return v.GetInt64();
    }
    // Reached only by integers above the qint64 maximum, as smaller ones pass the test before.
    if (v.IsUint64()) {
        return clampToInteger(v.GetUint64());
    }
    if (v.IsNumber()) {
        return truncateToInteger(v.GetDouble());
    }
    fail(key, "числом");
}

qint64 requiredInt(const JsonValue& obj, const char* key) {
    const JsonValue* v = find(obj, key);
    if (!v) {
        missing(key);
    }
    return toInteger(*v, key);
}

const JsonValue& requiredObject(const JsonValue& obj, const char* key) {
    const JsonValue* v = find(obj, key);
    if (!v) {
        missing(key);
    }
    if (!v->IsObject()) {
        fail(key, "объектом");
    }
    return *v;
}

// The fallback stands in only for an absent or null value; a wrong type still raises.
QString optionalString(const JsonValue& obj, const char* key, const QString& fallback) {
    const JsonValue* v = find(obj, key);
    if (!v) {
        return fallback;
    }
    if (!v->IsString()) {
        fail(key, "строкой");
    }
    return toQString(*v);
}

// Keeps an absent text (nullopt) apart from an empty one.
std::optional<QString> optionalText(const JsonValue& obj, const char* key) {
    const JsonValue* v = find(obj, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->IsString()) {
        fail(key, "строкой");
    }
    return toQString(*v);
}

qint64 optionalInt(const JsonValue& obj, const char* key, qint64 fallback) {
    const JsonValue* v = find(obj, key);
    return v ? toInteger(*v, key) : fallback;
}

std::optional<qint64> optionalIntOrNone(const JsonValue& obj, const char* key) {
    const JsonValue* v = find(obj, key);
    if (!v) {
        return std::nullopt;
    }
    return toInteger(*v, key);
}

bool optionalBool(const JsonValue& obj, const char* key, bool fallback) {
    const JsonValue* v = find(obj, key);
    if (!v) {
        return fallback;
    }
    if (!v->IsBool()) {
        fail(key, "логическим значением");
    }
    return v->GetBool();
}

const JsonValue* optionalArray(const JsonValue& obj, const char* key) {
    const JsonValue* v = find(obj, key);
    if (v && !v->IsArray()) {
        fail(key, "массивом");
    }
    return v;
}

QStringList optionalStringList(const JsonValue& obj, const char* key) {
    QStringList out;
    if (const JsonValue* arr = optionalArray(obj, key)) {
        out.reserve(qsizetype(arr->Size()));
        for (const JsonValue& item : arr->GetArray()) {
            // A null element raises too: only null in place of the whole array counts as absent.
            if (!item.IsString()) {
                fail(key, "массивом строк");
            }
            out.append(toQString(item));
        }
    }
    return out;
}

}  // namespace json
}  // namespace quorvel

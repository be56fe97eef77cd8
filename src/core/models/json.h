#pragma once

// Compact JSON in and out. Records write themselves through JsonOut (keys in the
// order the file formats fix) and read themselves from a parsed JsonValue with the
// helpers below, which raise FormatError for a missing required key or a value of
// the wrong JSON type.

#include <rapidjson/document.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/errors.h"

namespace quorvel {

using JsonValue = rapidjson::Value;
using JsonDocument = rapidjson::Document;

// Writes compact UTF-8 JSON straight into one growing buffer: UTF-16 text is converted
// and escaped in a single pass (a lone surrogate becomes U+FFFD). Commas are placed by
// the writer; callers only open, close and emit keys and values in order.
class JsonOut {
public:
    JsonOut() = default;

    void startObject() { open('{'); }
    void endObject() { close('}'); }
    void startArray() { open('['); }
    void endArray() { close(']'); }
    // Keys are the program's own ASCII literals.
    void key(const char* name) {
        beforeValue();
        appendUtf8(name);
        put(':');
        needComma_ = false;
    }
    void key(QStringView name) {
        beforeValue();
        appendUtf16(name);
        put(':');
        needComma_ = false;
    }
    void string(QStringView text) {
        beforeValue();
        appendUtf16(text);
        needComma_ = true;
    }
    void string(const char* utf8) {
        beforeValue();
        appendUtf8(utf8);
        needComma_ = true;
    }
    void integer(qint64 value);
    // A number with three decimals ("1.250").
    void real(double value) { scalar(QByteArray::number(value, 'f', 3).constData()); }
    void boolean(bool value) { scalar(value ? "true" : "false"); }
    void null() { scalar("null"); }
    void stringList(const QStringList& list) {
        startArray();
        for (const QString& s : list) {
            string(s);
        }
        endArray();
    }

    QByteArray bytes() const {
        out_.truncate(size_);
        return out_;
    }
    // Room for about `more` further bytes: a writer of a large record says how much it
    // expects, so the buffer is not regrown and copied again and again. Streaming output
    // keeps its one small buffer.
    void reserve(qsizetype more) {
        if (!sink_) {
            out_.reserve(size_ + more);
        }
    }

    // Streams the output: whenever about `chunk` bytes have gathered they are handed to
    // `sink` and the buffer is reused, so a large record never lies in memory as a whole.
    // flush() hands over the rest; bytes() then holds nothing.
    void streamTo(std::function<void(const char* data, qsizetype size)> sink,
                  qsizetype chunk = qsizetype(1) << 20);
    void flush();

private:
    void beforeValue() {
        if (needComma_) {
            put(',');
        }
    }
    void open(char bracket) {
        beforeValue();
        put(bracket);
        needComma_ = false;
    }
    void close(char bracket) {
        put(bracket);
        needComma_ = true;
    }
    void scalar(const char* literal);
    void put(char c) { *room(1) = c, ++size_; }
    // Quoted and escaped.
    void appendUtf16(QStringView text);
    void appendUtf8(const char* text);
    // Space for `extra` more bytes at the end of what was written; returns its start.
    char* room(qsizetype extra) {
        if (size_ + extra > out_.size()) {
            grow(size_ + extra);
        }
        return out_.data() + size_;
    }
    void grow(qsizetype needed);

    // Written bytes are out_[0, size_); the rest of out_ is room, never initialised.
    mutable QByteArray out_;
    qsizetype size_ = 0;
    bool needComma_ = false;
    std::function<void(const char*, qsizetype)> sink_;
    qsizetype chunk_ = 0;
};

// Encodes one record (anything with writeJson(JsonOut&)) to compact JSON bytes.
template <class T>
QByteArray toJsonBytes(const T& record) {
    JsonOut out;
    record.writeJson(out);
    return out.bytes();
}

// Parses UTF-8 JSON text; none when it is not valid JSON.
std::shared_ptr<JsonDocument> parseJson(const QByteArray& text);
std::shared_ptr<JsonDocument> parseJson(const char* data, size_t size);

// Raised by readers that take JSON text when the text is not JSON at all (FormatError is
// for JSON of the wrong shape). Storage then tries the file's ".bak".
class JsonSyntaxError : public Error {
    using Error::Error;
};

namespace json {

QString toQString(const JsonValue& v);  // v must be a string

// The member `key` of `obj`, or nullptr when it is missing or null. FormatError when `obj`
// is not an object.
const JsonValue* find(const JsonValue& obj, const char* key);

void requireObject(const JsonValue& v, const char* what);

QString requiredString(const JsonValue& obj, const char* key);
qint64 requiredInt(const JsonValue& obj, const char* key);
const JsonValue& requiredObject(const JsonValue& obj, const char* key);

QString optionalString(const JsonValue& obj, const char* key, const QString& fallback = {});
std::optional<QString> optionalText(const JsonValue& obj, const char* key);
qint64 optionalInt(const JsonValue& obj, const char* key, qint64 fallback);
std::optional<qint64> optionalIntOrNone(const JsonValue& obj, const char* key);
bool optionalBool(const JsonValue& obj, const char* key, bool fallback);
// An array member (missing or null gives nullptr); anything but an array is a format error.
const JsonValue* optionalArray(const JsonValue& obj, const char* key);
QStringList optionalStringList(const JsonValue& obj, const char* key);

// Any JSON number truncated to an integer.
qint64 toInteger(const JsonValue& v, const char* key);
qint64 truncateToInteger(double value);  // clamped to the range of qint64
qint64 clampToInteger(uint64_t value);

// The texts of the format errors, shared by the readers that work on the text itself.
QString wrongTypeMessage(const char* key, const char* expected);
QString missingMessage(const char* key);
QString notObjectMessage(const char* what);

// The parse flags of every reader: numbers as precise as they come. The text is checked
// to be UTF-8 beforehand with isValidUtf8, which is much faster than the parser's own
// check of every string and rejects exactly the same texts.
inline constexpr unsigned kParseFlags = rapidjson::kParseFullPrecisionFlag;

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const char* data, size_t size);

}  // namespace json
}  // namespace quorvel

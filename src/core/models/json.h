#pragma once

// Compact JSON in and out. Records write themselves through JsonOut (keys in the
// order the file formats fix) and read themselves from a parsed JsonValue with the
// helpers below, which raise FormatError for a missing required key or a value of
// the wrong JSON type.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <QByteArray>
#include <QString>
#include <QStringEncoder>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"

namespace quorvel {

using JsonValue = rapidjson::Value;
using JsonDocument = rapidjson::Document;

// Writes compact UTF-8 JSON. Strings are transcoded straight into the output buffer.
class JsonOut {
public:
    JsonOut() : writer_(buffer_) {}

    void startObject() { writer_.StartObject(); }
    void endObject() { writer_.EndObject(); }
    void startArray() { writer_.StartArray(); }
    void endArray() { writer_.EndArray(); }
    // Keys are the program's own ASCII literals.
    void key(const char* name) { writer_.Key(name); }
    void key(QStringView name) {
        encode(name);
        writer_.Key(scratch_.data(), rapidjson::SizeType(scratch_.size()));
    }
    void string(QStringView text) {
        encode(text);
        writer_.String(scratch_.data(), rapidjson::SizeType(scratch_.size()));
    }
    void string(const char* ascii) { writer_.String(ascii); }
    void integer(qint64 value) { writer_.Int64(value); }
    void boolean(bool value) { writer_.Bool(value); }
    void null() { writer_.Null(); }
    void stringList(const QStringList& list) {
        startArray();
        for (const QString& s : list) {
            string(s);
        }
        endArray();
    }

    QByteArray bytes() const {
        return QByteArray(buffer_.GetString(), qsizetype(buffer_.GetSize()));
    }

private:
    void encode(QStringView text) {
        scratch_.resize(size_t(text.size()) * 3);
        char* end = encoder_.appendToBuffer(scratch_.data(), text);
        scratch_.resize(size_t(end - scratch_.data()));
    }

    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
    // Stateless: a lone surrogate at the end of one string must not be carried into
    // the next one; it is written as a replacement character instead.
    QStringEncoder encoder_{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    std::string scratch_;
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

namespace json {

QString toQString(const JsonValue& v);  // v must be a string

// The member `key` of `obj`, or nullptr when it is missing or null.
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

}  // namespace json
}  // namespace quorvel

#include "core/models/json.h"

#include <rapidjson/error/en.h>

#include <cmath>
#include <limits>

namespace quorvel {

std::shared_ptr<JsonDocument> parseJson(const QByteArray& text) {
    auto doc = std::make_shared<JsonDocument>();
    doc->Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(
        text.constData(), size_t(text.size()));
    if (doc->HasParseError()) {
        return nullptr;
    }
    return doc;
}

namespace json {

namespace {

// Keys are ASCII, record names Russian: both are UTF-8 literals of the program.
[[noreturn]] void fail(const char* key, const char* expected) {
    throw FormatError(QStringLiteral("Неверный формат данных: поле «%1» должно быть %2.")
                          .arg(QString::fromUtf8(key), QString::fromUtf8(expected)));
}

[[noreturn]] void missing(const char* key) {
    throw FormatError(QStringLiteral("Неверный формат данных: нет обязательного поля «%1».")
                          .arg(QString::fromUtf8(key)));
}

}  // namespace

QString toQString(const JsonValue& v) {
    return QString::fromUtf8(v.GetString(), qsizetype(v.GetStringLength()));
}

const JsonValue* find(const JsonValue& obj, const char* key) {
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull()) {
        return nullptr;
    }
    return &it->value;
}

void requireObject(const JsonValue& v, const char* what) {
    if (!v.IsObject()) {
        throw FormatError(
            QStringLiteral("Неверный формат данных: запись «%1» должна быть объектом.")
                .arg(QString::fromUtf8(what)));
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
    if (v.IsUint64()) {
        return qint64(
            std::min<uint64_t>(v.GetUint64(), uint64_t(std::numeric_limits<qint64>::max())));
    }
    if (v.IsNumber()) {
        double d = std::trunc(v.GetDouble());
        if (!std::isfinite(d)) {
            fail(key, "числом");
        }
        if (d >= 9.2e18) {
            return std::numeric_limits<qint64>::max();
        }
        if (d <= -9.2e18) {
            return std::numeric_limits<qint64>::min();
        }
        return qint64(d);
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

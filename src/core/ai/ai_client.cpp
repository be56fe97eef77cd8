#include "core/ai/ai_client.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <QRegularExpression>
#include <QUrl>

#include "core/ai/http_client.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// The answer had a shape the client cannot read (a list that is not a list, a text
// that is not a text).
const QString kAnthropicShapeError = u"Сервер ИИ вернул ответ в непонятном формате."_s;
const QString kGatewayShapeError = u"Шлюз ИИ вернул ответ в непонятном формате."_s;

QString cleanBaseUrl(const QString& baseUrl) {
    static const QRegularExpression trailingSlashes(u"/+$"_s);
    return baseUrl.trimmed().remove(trailingSlashes);
}

// The text form of any JSON value: a string as it is, anything else as compact JSON.
QString jsonText(const JsonValue& value) {
    if (value.IsString()) {
        return json::toQString(value);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return QString::fromUtf8(buffer.GetString(), qsizetype(buffer.GetSize()));
}

// The detail of a failed request: the "message" of an "error" object, otherwise the
// whole body as text.
QString errorDetail(const JsonValue& body, const QString& bodyText) {
    auto error = body.FindMember("error");
    if (error == body.MemberEnd() || !error->value.IsObject()) {
        return bodyText;
    }
    const JsonValue* message = json::find(error->value, "message");
    return message ? jsonText(*message) : QString();
}

// Whether the Anthropic model takes server-side fallbacks (the beta header and the
// "fallbacks" key of the request).
bool supportsFallback(const QString& model) {
    return model.startsWith(u"claude-opus-5"_s) || model.startsWith(u"claude-fable-5-1"_s) ||
           model.startsWith(u"claude-sonnet-5-5"_s);
}

void writeMessage(JsonOut& out, const char* role, QStringView content) {
    out.startObject();
    out.key("role");
    out.string(role);
    out.key("content");
    out.string(content);
    out.endObject();
}

}  // namespace

AiClient::AiClient(AiSettings settings, QString apiKey, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)),
      apiKey_(std::move(apiKey)),
      timeout_(timeout),
      http_(std::make_unique<HttpClient>()) {}

AiClient::~AiClient() = default;
AiClient::AiClient(AiClient&&) noexcept = default;
AiClient& AiClient::operator=(AiClient&&) noexcept = default;

QString AiClient::_withoutKey(QString text) const {
    if (!apiKey_.isEmpty()) {
        text.replace(apiKey_, u"[ключ скрыт]"_s);
    }
    return text;
}

QString AiClient::_clip(const QString& text) {
    if (text.size() <= kAiClipLength) {
        return text;
    }
    return text.left(kAiClipLength) + QStringView(kAiClipMarker);
}

QCoro::Task<QString> AiClient::summarize(QString text, QString sender, QString subject) {
    const QString prompt =
        u"Кратко перескажи письмо в 2–5 пунктах (каждый с новой строки, начиная с «• »). "
        u"Если в письме есть просьба, срок или действие для меня — выдели это отдельной "
        u"строкой «Что сделать: …».\n\nОт: "_s +
        sender + u"\nТема: "_s + subject + u"\n\n<письмо>\n"_s + _clip(text) + u"\n</письмо>"_s;
    co_return co_await complete(prompt);
}

QCoro::Task<QString> AiClient::improve(QString text, QString instruction) {
    const QString prompt = u"Перепиши текст письма: "_s + instruction +
                           u". Сохрани смысл и язык. Верни только новый текст.\n\n<текст>\n"_s +
                           _clip(text) + u"\n</текст>"_s;
    co_return co_await complete(prompt);
}

QCoro::Task<QString> AiClient::draftReply(QString text, QString sender, QString wish,
                                          QString myName, QString subject) {
    QString prompt = u"Напиши ответ на письмо от моего имени ("_s + myName +
                     u"). Только текст ответа, без темы и без цитаты исходного письма, с "
                     u"приветствием и подписью."_s;
    if (!wish.isEmpty()) {
        prompt += u"\nПожелание к ответу: "_s + wish;
    }
    prompt += u"\n\nОт: "_s + sender + u"\nТема: "_s + subject + u"\n\n<письмо>\n"_s + _clip(text) +
              u"\n</письмо>"_s;
    co_return co_await complete(prompt);
}

QCoro::Task<QString> AiClient::complete(QString prompt, std::optional<int> maxTokens) {
    const int limit = maxTokens.value_or(kAiDefaultMaxTokens);
    if (settings_.provider == AiProvider::anthropic) {
        if (apiKey_.isEmpty()) {
            throw AiError(u"Укажите ключ API в Настройках → ИИ-помощник."_s);
        }
        co_return co_await _anthropic(std::move(prompt), limit);
    }
    co_return co_await _openai(std::move(prompt), limit);
}

QCoro::Task<QString> AiClient::_anthropic(QString prompt, int maxTokens) {
    const QString base = settings_.baseUrl.trimmed().isEmpty()
                             ? QString::fromLatin1(kAnthropicEndpoint)
                             : cleanBaseUrl(settings_.baseUrl);
    const QString trimmedModel = settings_.model.trimmed();
    const QString model =
        trimmedModel.isEmpty() ? QString::fromUtf16(kDefaultAiModel) : trimmedModel;
    const bool fallback = supportsFallback(model);

    HttpHeaders headers{{"content-type", "application/json"},
                        {"x-api-key", apiKey_.toUtf8()},
                        {"anthropic-version", kAnthropicVersion}};
    if (fallback) {
        headers.emplace_back("anthropic-beta", kAnthropicFallbackBeta);
    }

    JsonOut body;
    body.startObject();
    body.key("model");
    body.string(model);
    body.key("max_tokens");
    body.integer(maxTokens);
    body.key("system");
    body.string(QStringView(kAiSystemPrompt));
    body.key("output_config");
    body.startObject();
    body.key("effort");
    body.string("low");
    body.endObject();
    body.key("messages");
    body.startArray();
    writeMessage(body, "user", prompt);
    body.endArray();
    if (fallback) {
        body.key("fallbacks");
        body.string("default");
    }
    body.endObject();

    const auto json = co_await _post(QUrl(base + u"/v1/messages"_s), std::move(headers),
                                     body.bytes(), u"Нет связи с сервером ИИ: "_s);
    auto stopReason = json->FindMember("stop_reason");
    if (stopReason != json->MemberEnd() && stopReason->value.IsString() &&
        json::toQString(stopReason->value) == u"refusal"_s) {
        throw AiError(u"Модель отказалась обрабатывать это письмо."_s);
    }
    QString answer;
    try {
        if (const JsonValue* content = json::optionalArray(*json, "content")) {
            for (const JsonValue& block : content->GetArray()) {
                if (!block.IsObject()) {
                    continue;
                }
                auto type = block.FindMember("type");
                if (type == block.MemberEnd() || !type->value.IsString() ||
                    json::toQString(type->value) != u"text"_s) {
                    continue;
                }
                answer += json::optionalString(block, "text");
            }
        }
    } catch (const FormatError&) {
        throw AiError(kAnthropicShapeError);
    }
    answer = answer.trimmed();
    if (answer.isEmpty()) {
        throw AiError(u"Модель вернула пустой ответ."_s);
    }
    co_return answer;
}

QCoro::Task<QString> AiClient::_openai(QString prompt, int maxTokens) {
    const QString base = cleanBaseUrl(settings_.baseUrl);
    if (base.isEmpty()) {
        throw AiError(u"Укажите адрес шлюза в Настройках → ИИ-помощник."_s);
    }
    HttpHeaders headers{{"content-type", "application/json"}};
    if (!apiKey_.isEmpty()) {
        headers.emplace_back("authorization", QByteArray("Bearer ") + apiKey_.toUtf8());
    }

    JsonOut body;
    body.startObject();
    body.key("model");
    body.string(settings_.model);
    body.key("max_tokens");
    body.integer(maxTokens);
    body.key("messages");
    body.startArray();
    writeMessage(body, "system", kAiSystemPrompt);
    writeMessage(body, "user", prompt);
    body.endArray();
    body.endObject();

    const auto json = co_await _post(QUrl(base + u"/chat/completions"_s), std::move(headers),
                                     body.bytes(), u"Нет связи со шлюзом ИИ: "_s);
    QString answer;
    try {
        const JsonValue* choices = json::optionalArray(*json, "choices");
        if (choices && !choices->Empty()) {
            // json::find raises FormatError for a choice or a message that is no object.
            if (const JsonValue* message = json::find((*choices)[0], "message")) {
                answer = json::optionalString(*message, "content").trimmed();
            }
        }
    } catch (const FormatError&) {
        throw AiError(kGatewayShapeError);
    }
    if (answer.isEmpty()) {
        throw AiError(u"Шлюз вернул пустой ответ."_s);
    }
    co_return answer;
}

QCoro::Task<std::shared_ptr<JsonDocument>> AiClient::_post(QUrl url, HttpHeaders headers,
                                                           QByteArray body, QString unreachable) {
    HttpResponse response;
    try {
        response =
            co_await http_->post(std::move(url), std::move(headers), std::move(body), timeout_);
    } catch (const HttpTransportError& e) {
        throw AiError(_withoutKey(unreachable + e.message()));
    }
    auto json = _decode(response.bytes);
    if (response.status != 200) {
        // A server may quote what it was sent; the key is never shown.
        throw AiError(_withoutKey(_httpError(response.status, errorDetail(*json, response.text))));
    }
    co_return json;
}

std::shared_ptr<JsonDocument> AiClient::_decode(const QByteArray& body) {
    auto json = parseJson(body);
    if (!json) {
        json = std::make_shared<JsonDocument>();
    }
    if (!json->IsObject()) {
        json->SetObject();
    }
    return json;
}

QString AiClient::_httpError(int status, const QString& detail) {
    const QString code = QString::number(status);
    if (status == 401 || status == 403) {
        return u"Ключ API не подходит ("_s + code + u"). "_s + detail;
    }
    if (status == 429) {
        return u"Слишком много запросов или закончился лимит (429). "_s + detail;
    }
    if (status < 500) {
        return u"Ошибка ИИ ("_s + code + u"): "_s + detail;
    }
    return u"Сервер ИИ временно недоступен ("_s + code + u"). "_s + detail;
}

}  // namespace quorvel

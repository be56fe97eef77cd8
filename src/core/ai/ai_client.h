#pragma once

// The AI assistant's client: turns one request of the user (summarise a message,
// draft a reply, rewrite a text) into one HTTP request to the configured provider,
// Anthropic's Messages API or an OpenAI-compatible chat-completions gateway, and
// returns the model's answer as plain text. One client is made for one action and
// dropped after it; it keeps nothing between requests.

#include <qcoro/qcorotask.h>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "core/ai/ai_error.h"
#include "core/ai/http_client.h"
#include "core/models/json.h"
#include "core/models/models.h"

namespace quorvel {

inline constexpr char16_t kAiSystemPrompt[] =
    u"Ты — помощник в почтовом клиенте Quorvel. Отвечай по-русски, если письмо не на другом "
    u"языке и пользователь не просит иначе. Пиши просто и по делу, без вступлений и без "
    u"markdown-разметки.";
inline constexpr int kAiDefaultMaxTokens = 4000;
inline constexpr std::chrono::milliseconds kAiTimeout = std::chrono::seconds(180);
inline constexpr qsizetype kAiClipLength = 60000;
inline constexpr char16_t kAiClipMarker[] = u"\n[…письмо обрезано…]";
inline constexpr char kAnthropicEndpoint[] = "https://api.anthropic.com";
inline constexpr char kAnthropicVersion[] = "2026-10-21";
inline constexpr char kAnthropicFallbackBeta[] = "server-side-fallback-2026-07-01";

class AiClient {
public:
    // `timeout` limits each request from its start until the whole response is read.
    AiClient(AiSettings settings, QString apiKey, std::chrono::milliseconds timeout = kAiTimeout);
    ~AiClient();
    AiClient(AiClient&&) noexcept;
    AiClient& operator=(AiClient&&) noexcept;
    AiClient(const AiClient&) = delete;
    AiClient& operator=(const AiClient&) = delete;

    const AiSettings& settings() const { return settings_; }
    const QString& apiKey() const { return apiKey_; }

    // Each yields the model's answer, trimmed and never empty, or raises AiError. The
    // client must stay alive (and in place) until the operation has finished.
    QCoro::Task<QString> summarize(QString text, QString sender, QString subject);
    QCoro::Task<QString> improve(QString text, QString instruction);
    QCoro::Task<QString> draftReply(QString text, QString sender, QString wish, QString myName,
                                    QString subject);
    // Sends `prompt` unchanged, with an answer limit of `maxTokens` (4000 when not given).
    QCoro::Task<QString> complete(QString prompt, std::optional<int> maxTokens = std::nullopt);

private:
    QCoro::Task<QString> _anthropic(QString prompt, int maxTokens);
    QCoro::Task<QString> _openai(QString prompt, int maxTokens);
    // Sends one request; yields the decoded body of a 200 answer and raises AiError for
    // anything else, a failure to get an answer with the text `unreachable` in front.
    QCoro::Task<std::shared_ptr<JsonDocument>> _post(QUrl url, HttpHeaders headers, QByteArray body,
                                                     QString unreachable);
    // The response body as a JSON object; an empty object for anything else.
    static std::shared_ptr<JsonDocument> _decode(const QByteArray& body);
    static QString _httpError(int status, const QString& detail);
    static QString _clip(const QString& text);
    QString _withoutKey(QString text) const;

    AiSettings settings_;
    QString apiKey_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace quorvel

// The AI assistant's key lives in the secret store under "ai_key", never in the data
// directory; a client is made for each action with the settings and key of that moment.

#include "core/ai/ai_client.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {
const QString kAiKey = u"ai_key"_s;
}

QCoro::Task<> MailStore::setAiKey(QString text) {
    const QString key = text.trimmed();
    if (key.isEmpty()) {
        co_await secrets.remove(kAiKey);
    } else {
        co_await secrets.write(kAiKey, key);
    }
}

QCoro::Task<bool> MailStore::hasAiKey() {
    const std::optional<QString> key = co_await secrets.read(kAiKey);
    co_return key && !key->isEmpty();
}

QCoro::Task<std::unique_ptr<AiClient>> MailStore::aiClient() {
    const std::optional<QString> key = co_await secrets.read(kAiKey);
    co_return std::make_unique<AiClient>(settings.ai, key.value_or(QString()));
}

}  // namespace quorvel

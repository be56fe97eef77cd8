#include "app/store_entry.h"

#include "core/store/mail_store.h"

namespace quorvel {

MailStore* createStore(QObject* parent) {
    std::optional<QString> overrideDir;
    if (qEnvironmentVariableIsSet("QUORVEL_DATA")) {
        overrideDir = qEnvironmentVariable("QUORVEL_DATA");
    }
    return new MailStore(Storage::open(overrideDir), SecureSecretStore(), parent);
}

}  // namespace quorvel

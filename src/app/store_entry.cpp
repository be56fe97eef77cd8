#include "app/store_entry.h"

#include "core/store/mail_store.h"

namespace quorvel {

MailStore* createStore(QObject* parent) {
    return new MailStore(Storage::open(Storage::dataDirOverride()), SecureSecretStore(), parent);
}

}  // namespace quorvel

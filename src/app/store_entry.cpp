#include "app/store_entry.h"

#include "core/store/mail_store.h"

namespace quorvel {

MailStore* createStore(QObject* parent) {
    auto* store =
        new MailStore(Storage::open(Storage::dataDirOverride()), SecureSecretStore(), parent);
    store->offlineAfterPass = true;
    return store;
}

}  // namespace quorvel

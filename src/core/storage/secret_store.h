#pragma once

// The operating system's per-user protected secret store (Secret Service, Windows
// Credential Manager, Keychain). Holds the account passwords ("pw_" + account id)
// and the AI key ("ai_key"); nothing of it ever reaches the data directory.

#include <qcoro/qcorotask.h>
#include <QString>
#include <optional>

namespace quorvel {

class SecureSecretStore {
public:
    explicit SecureSecretStore(QString service = QStringLiteral("Quorvel"));

    // None when there is no such entry. Other failures raise SecretStoreError.
    QCoro::Task<std::optional<QString>> read(const QString& name) const;
    QCoro::Task<> write(const QString& name, const QString& value) const;
    // Removing an entry that does not exist succeeds.
    QCoro::Task<> remove(const QString& name) const;

    const QString& service() const { return service_; }

private:
    QString service_;
};

}  // namespace quorvel

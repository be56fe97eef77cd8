#pragma once

// Server settings of the large public mail providers, and the lookups the account
// wizard uses while the user types an address.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/models/models.h"

namespace quorvel {

struct ProviderPreset {
    QString id;  // stored in AccountConfig::provider; "custom" for discovered settings
    QString name;
    QStringList domains;  // lower-case mail domains of the provider
    QString imapHost;
    int imapPort = 993;
    Security imapSecurity = Security::ssl;
    QString smtpHost;
    int smtpPort = 465;
    Security smtpSecurity = Security::ssl;
    QString hint;  // may be empty
    std::optional<QString> appPasswordUrl;
    bool loginIsLocalPart = false;  // the login is the part of the address before "@"
    // The provider's OAuth2 sign-in (an id of oauth::builtInProviders(), which holds its
    // endpoints, scopes and SASL mechanism); empty: passwords only.
    QString oauthProvider;
};

// The fixed table, in search order.
const QList<ProviderPreset>& providerPresets();

// The first row whose id equals `id` exactly.
std::optional<ProviderPreset> presetById(const QString& id);

// The first row listing the domain of `email` (after its last "@", lower-cased and
// trimmed); none for a text without "@".
std::optional<ProviderPreset> presetForEmail(const QString& email);

}  // namespace quorvel

#pragma once

// A mail provider that signs users in with OAuth2 (authorization code flow with PKCE and
// a loopback redirect), and the table of those this program knows.
//
// A desktop program's client ID is registered by whoever ships the build: it comes from
// the CMake cache (QUORVEL_OAUTH_CLIENT_ID_<PROVIDER>, compiled in) and may be replaced
// per user by "oauth-clients.json" in the data directory. A provider without one offers
// no sign-in in this build.

#include <QHash>
#include <QString>
#include <QUrl>

#include "core/oauth/sasl.h"

namespace quorvel::oauth {

struct Provider {
    QString id;    // "google", "microsoft", "yandex", "mailru"
    QString name;  // as the user knows it: "Google", "Microsoft", "Яндекс", "Mail.ru"
    QUrl authorizationUrl;
    QUrl tokenUrl;
    QString scope;  // space-separated
    Mechanism mechanism = Mechanism::xoauth2;
    QString clientId;  // empty: no sign-in with this provider in this build
    // Some providers give installed programs a "secret" that every copy carries (so it
    // protects nothing); sent with the token requests when set.
    QString clientSecret;

    bool usable() const { return !clientId.isEmpty() && tokenUrl.isValid(); }
};

// The providers this program knows, with the client IDs compiled in.
QHash<QString, Provider> builtInProviders();

// Applies a per-user client file (JSON object: provider id → {"clientId": …,
// "clientSecret": …}) to `providers`. Only the client fields are taken; unknown providers
// and other keys are ignored. Returns false when `json` is not such an object.
bool applyClientOverrides(QHash<QString, Provider>& providers, const QByteArray& json);

// The file name of the per-user client file in the data directory.
inline constexpr char16_t kClientOverridesFile[] = u"oauth-clients.json";

}  // namespace quorvel::oauth

/*
 * Builds the table of OAuth2 providers from compiled-in endpoints, scopes and client IDs, and lets
 * a JSON text replace the client fields. builtInProviders() has to come first, because
 * applyClientOverrides() changes entries that exist and adds none.
 */
#include "core/oauth/provider.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quorvel::oauth {

using namespace Qt::Literals::StringLiterals;

#ifndef QUORVEL_OAUTH_CLIENT_ID_GOOGLE
#define QUORVEL_OAUTH_CLIENT_ID_GOOGLE ""
#endif
#ifndef QUORVEL_OAUTH_CLIENT_SECRET_GOOGLE
#define QUORVEL_OAUTH_CLIENT_SECRET_GOOGLE ""
#endif
#ifndef QUORVEL_OAUTH_CLIENT_ID_MICROSOFT
#define QUORVEL_OAUTH_CLIENT_ID_MICROSOFT ""
#endif
#ifndef QUORVEL_OAUTH_CLIENT_ID_YANDEX
#define QUORVEL_OAUTH_CLIENT_ID_YANDEX ""
#endif
#ifndef QUORVEL_OAUTH_CLIENT_SECRET_YANDEX
#define QUORVEL_OAUTH_CLIENT_SECRET_YANDEX ""
#endif
#ifndef QUORVEL_OAUTH_CLIENT_ID_MAILRU
#define QUORVEL_OAUTH_CLIENT_ID_MAILRU ""
#endif
#ifndef QUORVEL_OAUTH_CLIENT_SECRET_MAILRU
#define QUORVEL_OAUTH_CLIENT_SECRET_MAILRU ""
#endif

namespace {

// Trims the client fields, since a stray space or line end from the build settings would otherwise
// be sent as part of the ID.
Provider make(QString id, QString name, const char* authorize, const char* token, QString scope,
              const char* clientId, const char* clientSecret) {
    Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.authorizationUrl = QUrl(QString::fromLatin1(authorize));
    p.tokenUrl = QUrl(QString::fromLatin1(token));
    p.scope = std::move(scope);
    p.mechanism = Mechanism::xoauth2;
    p.clientId = QString::fromUtf8(clientId).trimmed();
    p.clientSecret = QString::fromUtf8(clientSecret).trimmed();
    return p;
}

}  // namespace

QHash<QString, Provider> builtInProviders() {
    QHash<QString, Provider> all;
    const auto add = [&all](Provider p) {
        all.insert(p.id, std::move(p));
    };
    add(make(u"google"_s, u"Google"_s, "https://accounts.google.com/o/oauth2/v2/auth",
             "https://oauth2.googleapis.com/token", u"https://mail.google.com/"_s,
             QUORVEL_OAUTH_CLIENT_ID_GOOGLE, QUORVEL_OAUTH_CLIENT_SECRET_GOOGLE));
    // Without offline_access Microsoft issues no refresh token. This entry has no macro for a
    // client secret, so one can come only from applyClientOverrides().
    add(make(u"microsoft"_s, u"Microsoft"_s,
             "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
             "https://login.microsoftonline.com/common/oauth2/v2.0/token",
             u"https://outlook.office.com/IMAP.AccessAsUser.All "
             u"https://outlook.office.com/SMTP.Send offline_access"_s,
             QUORVEL_OAUTH_CLIENT_ID_MICROSOFT, ""));
    add(make(u"yandex"_s, u"Яндекс"_s, "https://oauth.yandex.ru/authorize",
             "https://oauth.yandex.ru/token", u"mail:imap_full mail:smtp"_s,
             QUORVEL_OAUTH_CLIENT_ID_YANDEX, QUORVEL_OAUTH_CLIENT_SECRET_YANDEX));
    add(make(u"mailru"_s, u"Mail.ru"_s, "https://oauth.mail.ru/login",
             "https://oauth.mail.ru/token", u"mail.imap"_s, QUORVEL_OAUTH_CLIENT_ID_MAILRU,
             QUORVEL_OAUTH_CLIENT_SECRET_MAILRU));
    return all;
}

// Returns true for any JSON object, even if no entry matched; on false, providers is unchanged.
// For example, {"google": {"clientId": " abc "}, "other": {}} sets Google's ID to "abc" and skips
// "other".
bool applyClientOverrides(QHash<QString, Provider>& providers, const QByteArray& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) {
        return false;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        // find() and not operator[], which would insert an empty provider for an unknown key.
        auto provider = providers.find(it.key());
        if (provider == providers.end() || !it.value().isObject()) {
            continue;
        }
        const QJsonObject client = it.value().toObject();
        // ID and secret are replaced as a pair: an entry without clientSecret clears the
        // compiled-in secret, which belonged to the old ID, and an entry with only a secret is
        // ignored. An empty clientId counts as a string and makes usable() false.
        if (client.value(u"clientId"_s).isString()) {
            provider->clientId = client.value(u"clientId"_s).toString().trimmed();
            provider->clientSecret = client.value(u"clientSecret"_s).toString().trimmed();
        }
    }
    return true;
}

}  // namespace quorvel::oauth

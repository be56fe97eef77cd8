// quorvel-diag add-account  and  quorvel-diag remove-account: prepare a data directory
// for the client (the demo uses them), through the store as the account wizard does.

#include <qcoro/qcoronetworkreply.h>
#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "core/mail_engine/mail_body.h"
#include "core/oauth/sign_in_flow.h"
#include "core/store/mail_store.h"
#include "diag.h"

namespace quorvel::diag {
namespace {

using namespace Qt::Literals::StringLiterals;

struct Server {
    QString host;
    int port = 0;
    Security security = Security::ssl;
};

// "HOST:PORT" or "HOST:PORT:SECURITY" (ssl, starttls, none; ssl when left out).
std::optional<Server> parseServer(const QString& text) {
    const QStringList parts = text.split(u':');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].trimmed().isEmpty()) {
        return std::nullopt;
    }
    Server s;
    s.host = parts[0].trimmed();
    bool ok = false;
    s.port = parts[1].toInt(&ok, 10);
    if (!ok || s.port <= 0 || s.port > 65535) {
        return std::nullopt;
    }
    if (parts.size() == 3) {
        const std::optional<Security> security = securityFromName(parts[2]);
        if (!security) {
            return std::nullopt;
        }
        s.security = *security;
    }
    return s;
}

// The first line of standard input, without its line end.
QString readPassword() {
    QByteArray input = readStdin();
    const qsizetype end = input.indexOf('\n');
    if (end >= 0) {
        input.truncate(end);
    }
    if (input.endsWith('\r')) {
        input.chop(1);
    }
    return QString::fromUtf8(input);
}

std::unique_ptr<MailStore> openStore(const QString& dir) {
    auto store = std::make_unique<MailStore>(Storage::open(dir), SecureSecretStore());
    runTask(store->init());
    return store;
}

// The provider of --oauth PROVIDER with the endpoints and client of FILE: a JSON object
// with "authorizationUrl", "tokenUrl", "clientId" and optionally "clientSecret", "scope"
// and "mechanism" ("XOAUTH2" or "OAUTHBEARER").
std::optional<oauth::Provider> providerFromFile(const QString& id, const QString& path,
                                                QString& problem) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = u"cannot read "_s + path;
        return std::nullopt;
    }
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    oauth::Provider p;
    const QHash<QString, oauth::Provider> known = oauth::builtInProviders();
    if (known.contains(id)) {
        p = known.value(id);
    } else {
        p.id = id;
        p.name = id;
    }
    p.authorizationUrl = QUrl(o.value(u"authorizationUrl"_s).toString(), QUrl::StrictMode);
    p.tokenUrl = QUrl(o.value(u"tokenUrl"_s).toString(), QUrl::StrictMode);
    p.clientId = o.value(u"clientId"_s).toString().trimmed();
    p.clientSecret = o.value(u"clientSecret"_s).toString().trimmed();
    if (o.contains(u"scope"_s)) {
        p.scope = o.value(u"scope"_s).toString();
    }
    if (o.contains(u"mechanism"_s)) {
        const std::optional<oauth::Mechanism> m =
            oauth::mechanismFromName(o.value(u"mechanism"_s).toString());
        if (!m) {
            problem = u"mechanism must be XOAUTH2 or OAUTHBEARER"_s;
            return std::nullopt;
        }
        p.mechanism = *m;
    }
    if (!p.authorizationUrl.isValid() || !p.tokenUrl.isValid() || p.clientId.isEmpty()) {
        problem = u"authorizationUrl, tokenUrl and clientId are needed"_s;
        return std::nullopt;
    }
    return p;
}

// Signs in with `provider`, the browser's part played by following the authorization URL
// (the authorization server answers it with a redirect to our loopback address); checks
// both servers with the tokens and adds the account.
int addOAuthAccount(AccountPtr account, const oauth::Provider& provider, const QString& data) {
    QNetworkAccessManager browser;
    oauth::setBrowserForTests([&browser](const QUrl& url) {
        QNetworkReply* reply = browser.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    });
    oauth::SignInFlow flow(provider, account->email);
    oauth::Grant grant;
    try {
        grant = runTask(flow.run());
    } catch (const std::exception& e) {
        writeStderr(u"add-account: "_s + errorText(e));
        return 1;
    }
    std::unique_ptr<MailStore> store = openStore(data);
    store->oauthProviders.insert(provider.id, provider);
    int rc = 0;
    try {
        if (store->accountByEmail(account->email) != nullptr) {
            throw MailError(u"Этот ящик уже добавлен"_s);
        }
        auto tokens = std::make_shared<oauth::TokenSource>(account->id, provider, store->secrets);
        tokens->setGrant(grant);
        runTask(MailStore::verifyAccount(*account, tokens));
        runTask(store->addOAuthAccount(account, grant));
        writeStdout(account->id.toUtf8() + '\n');
    } catch (const std::exception& e) {
        writeStderr(u"add-account: "_s + errorText(e));
        rc = 1;
    }
    store->dispose();
    return rc;
}

const DiagCommand addAccount(
    "add-account",
    "add-account --data DIR --email ADDRESS --imap HOST:PORT[:ssl|starttls|none]\n"
    "              --smtp HOST:PORT[:SECURITY] [--login LOGIN] [--name NAME]\n"
    "              [--allow-bad-certificate] [--no-save-sent]\n"
    "              [--oauth PROVIDER --oauth-config FILE]\n"
    "                             adds an account to the data directory; its password is\n"
    "                             the first line of stdin; prints the account's id. With\n"
    "                             --oauth it signs in with PROVIDER (endpoints and client\n"
    "                             from FILE, see the README) instead of a password",
    [](const QStringList& args) {
        QCommandLineParser parser;
        parser.addOptions({
            {u"data"_s, u"data directory"_s, u"dir"_s},
            {u"email"_s, u"address"_s, u"address"_s},
            {u"imap"_s, u"IMAP server"_s, u"server"_s},
            {u"smtp"_s, u"SMTP server"_s, u"server"_s},
            {u"login"_s, u"login"_s, u"login"_s},
            {u"name"_s, u"display name"_s, u"name"_s},
            {u"allow-bad-certificate"_s, u"accept any certificate"_s},
            {u"no-save-sent"_s, u"do not file sent mail"_s},
            {u"oauth"_s, u"sign in with this provider"_s, u"provider"_s},
            {u"oauth-config"_s, u"the provider's endpoints and client"_s, u"file"_s},
        });
        if (!parser.parse(QStringList{u"add-account"_s} + args)) {
            writeStderr(u"add-account: "_s + parser.errorText());
            return 2;
        }
        const QString data = parser.value(u"data"_s);
        const QString email = parser.value(u"email"_s).trimmed();
        const std::optional<Server> imap = parseServer(parser.value(u"imap"_s));
        const std::optional<Server> smtp = parseServer(parser.value(u"smtp"_s));
        if (data.isEmpty() || !isValidEmail(email) || !imap || !smtp ||
            !parser.positionalArguments().isEmpty()) {
            writeStderr(
                u"add-account: --data, a valid --email, --imap HOST:PORT[:SECURITY] and "
                "--smtp HOST:PORT[:SECURITY] are needed"_s);
            return 2;
        }
        const bool oauth = parser.isSet(u"oauth"_s);
        if (oauth != parser.isSet(u"oauth-config"_s)) {
            writeStderr(u"add-account: --oauth and --oauth-config go together"_s);
            return 2;
        }
        std::optional<oauth::Provider> provider;
        if (oauth) {
            QString problem;
            provider = providerFromFile(parser.value(u"oauth"_s).trimmed(),
                                        parser.value(u"oauth-config"_s), problem);
            if (!provider) {
                writeStderr(u"add-account: --oauth-config: "_s + problem);
                return 2;
            }
        }
        const QString password = oauth ? QString() : readPassword();
        if (!oauth && password.isEmpty()) {
            writeStderr(u"add-account: no password on stdin"_s);
            return 2;
        }
        auto account = std::make_shared<AccountConfig>();
        account->id = newId();
        account->email = email;
        account->displayName = parser.value(u"name"_s).trimmed();
        const QString login = parser.value(u"login"_s).trimmed();
        account->login = login.isEmpty() ? email : login;
        account->imapHost = imap->host;
        account->imapPort = imap->port;
        account->imapSecurity = imap->security;
        account->smtpHost = smtp->host;
        account->smtpPort = smtp->port;
        account->smtpSecurity = smtp->security;
        account->saveSent = !parser.isSet(u"no-save-sent"_s);
        account->allowBadCertificate = parser.isSet(u"allow-bad-certificate"_s);
        if (provider) {
            account->provider = provider->id;
            account->oauthProvider = provider->id;
            return addOAuthAccount(account, *provider, data);
        }

        std::unique_ptr<MailStore> store = openStore(data);
        int rc = 0;
        if (store->accountByEmail(email) != nullptr) {
            writeStderr(u"add-account: Этот ящик уже добавлен"_s);
            rc = 1;
        } else {
            runTask(store->addAccount(account, password));
            writeStdout(account->id.toUtf8() + '\n');
        }
        store->dispose();
        return rc;
    });

const DiagCommand removeAccount(
    "remove-account",
    "remove-account --data DIR --email ADDRESS\n"
    "                             removes that account, its caches and its password",
    [](const QStringList& args) {
        QCommandLineParser parser;
        parser.addOptions({
            {u"data"_s, u"data directory"_s, u"dir"_s},
            {u"email"_s, u"address"_s, u"address"_s},
        });
        if (!parser.parse(QStringList{u"remove-account"_s} + args) ||
            parser.value(u"data"_s).isEmpty() || parser.value(u"email"_s).isEmpty()) {
            writeStderr(u"remove-account: --data and --email are needed"_s);
            return 2;
        }
        const QString email = parser.value(u"email"_s).trimmed();
        std::unique_ptr<MailStore> store = openStore(parser.value(u"data"_s));
        bool removed = false;
        while (const AccountPtr a = store->accountByEmail(email)) {
            runTask(store->removeAccount(a->id));
            removed = true;
        }
        store->dispose();
        if (!removed) {
            writeStderr(u"remove-account: no such account"_s);
            return 1;
        }
        return 0;
    });

}  // namespace
}  // namespace quorvel::diag

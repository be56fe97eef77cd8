// quorvel-diag add-account  and  quorvel-diag remove-account: prepare a data directory
// for the client (the demo uses them), through the store as the account wizard does.

#include <QCommandLineParser>

#include "core/mail_engine/mail_body.h"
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

const DiagCommand addAccount(
    "add-account",
    "add-account --data DIR --email ADDRESS --imap HOST:PORT[:ssl|starttls|none]\n"
    "              --smtp HOST:PORT[:SECURITY] [--login LOGIN] [--name NAME]\n"
    "              [--allow-bad-certificate] [--no-save-sent]\n"
    "                             adds an account to the data directory; its password is\n"
    "                             the first line of stdin; prints the account's id",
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
        const QString password = readPassword();
        if (password.isEmpty()) {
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

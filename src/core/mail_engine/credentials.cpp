#include "core/mail_engine/credentials.h"

#include "core/errors.h"
#include "core/imap/connection.h"
#include "core/smtp/smtp_client.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// The provider's mechanism, unless the server offers only the other one.
oauth::Mechanism chooseMechanism(oauth::Mechanism preferred,
                                 const std::function<bool(const QByteArray&)>& offers) {
    const oauth::Mechanism other = preferred == oauth::Mechanism::xoauth2
                                       ? oauth::Mechanism::oauthBearer
                                       : oauth::Mechanism::xoauth2;
    if (!offers(oauth::mechanismName(preferred)) && offers(oauth::mechanismName(other))) {
        return other;
    }
    return preferred;
}

TemporaryAuthError serverCannotCheck(const QString& host) {
    return TemporaryAuthError(u"Сервер "_s + host +
                              u" сейчас не может проверить вход. Попробуем ещё раз позже."_s);
}

SignInExpiredError refusedTwice(const QString& host, const oauth::Provider& provider) {
    return SignInExpiredError(u"Сервер "_s + host + u" не принял вход через "_s + provider.name +
                              u". Нажмите «Войти снова»."_s);
}

}  // namespace

QCoro::Task<> logIn(imap::Connection& client, const AccountConfig& config,
                    Credentials credentials) {
    if (!credentials.tokens) {
        co_await client.login(config.login, credentials.password);
        co_return;
    }
    oauth::TokenSource& tokens = *credentials.tokens;
    const auto offers = [&client](const QByteArray& name) {
        return client.hasCapability(QByteArray("AUTH=" + name));
    };
    const oauth::Mechanism mechanism = chooseMechanism(tokens.mechanism(), offers);
    QString token = co_await tokens.accessToken();
    for (bool retried = false;; retried = true) {
        bool refused = false;
        try {
            co_await client.authenticate(oauth::mechanismName(mechanism),
                                         oauth::initialResponse(mechanism, config.login, token,
                                                                config.imapHost, config.imapPort),
                                         oauth::failureAnswer(mechanism));
            co_return;
        } catch (const imap::ImapError& e) {
            if (e.code() == "UNAVAILABLE") {
                throw serverCannotCheck(config.imapHost);
            }
            if (!client.isOpen()) {
                throw;
            }
            if (retried) {
                tokens.markSignInExpired();
                throw refusedTwice(config.imapHost, tokens.provider());
            }
            refused = true;
        }
        if (refused) {
            token = co_await tokens.renewAfterRejection(token);
        }
    }
}

QCoro::Task<> logIn(smtp::SmtpClient& client, const AccountConfig& config,
                    Credentials credentials) {
    if (!credentials.tokens) {
        co_await client.authenticate(config.login, credentials.password);
        co_return;
    }
    oauth::TokenSource& tokens = *credentials.tokens;
    const auto offers = [&client](const QByteArray& name) {
        return client.offersAuth(QString::fromLatin1(name));
    };
    const oauth::Mechanism mechanism = chooseMechanism(tokens.mechanism(), offers);
    QString token = co_await tokens.accessToken();
    for (bool retried = false;; retried = true) {
        bool refused = false;
        try {
            co_await client.authenticateBearer(
                oauth::mechanismName(mechanism),
                oauth::initialResponse(mechanism, config.login, token, config.smtpHost,
                                       config.smtpPort),
                oauth::failureAnswer(mechanism));
            co_return;
        } catch (const smtp::SmtpAuthError& e) {
            if (e.reply().code >= 400 && e.reply().code < 500) {
                throw serverCannotCheck(config.smtpHost);
            }
            if (retried) {
                tokens.markSignInExpired();
                throw refusedTwice(config.smtpHost, tokens.provider());
            }
            refused = true;
        }
        if (refused) {
            token = co_await tokens.renewAfterRejection(token);
        }
    }
}

}  // namespace quorvel

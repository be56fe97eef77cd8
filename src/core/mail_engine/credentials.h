#pragma once

// How an account proves who it is to its servers: its password, or (an account that signs
// in through its provider) the provider's access tokens, sent with SASL XOAUTH2 or
// OAUTHBEARER (RFC 7628).

#include <qcoro/qcorotask.h>
#include <QString>
#include <memory>

#include "core/models/models.h"
#include "core/oauth/token_source.h"

namespace quorvel {

namespace imap {
class Connection;
}
namespace smtp {
class SmtpClient;
}

struct Credentials {
    Credentials() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a password is the usual credential
    Credentials(QString password) : password(std::move(password)) {}
    // NOLINTNEXTLINE(google-explicit-constructor)
    Credentials(std::shared_ptr<oauth::TokenSource> tokens) : tokens(std::move(tokens)) {}

    QString password;
    std::shared_ptr<oauth::TokenSource> tokens;  // set: sign in with a token instead
};

// Logs an opened connection in as the account. With tokens: AUTHENTICATE with the
// provider's mechanism (the other one when the server offers only that); a refused token
// is renewed once and tried again, a second refusal raises SignInExpiredError; NO
// [UNAVAILABLE] (the server could not check the token) raises TemporaryAuthError.
QCoro::Task<> logIn(imap::Connection& client, const AccountConfig& config, Credentials credentials);
// The same for SMTP (a 4xx answer to AUTH is the temporary failure).
QCoro::Task<> logIn(smtp::SmtpClient& client, const AccountConfig& config, Credentials credentials);

}  // namespace quorvel

#pragma once

// The access tokens of one account that signs in through its provider (OAuth2).
//
// The refresh token lives only in the secret store ("oauth_" + account id); the access
// token only in memory. accessToken() hands out the current one and renews it shortly
// before it expires; a server that refuses a token gets one renewal through
// renewAfterRejection() (the caller tries once more and then gives up: never a loop).
// Callers that ask while a renewal runs wait for that one: a provider that rotates its
// refresh tokens would refuse the second use of the old one.
//
// Failures: SignInExpiredError when the provider refuses the stored sign-in (or none is
// stored): only signing in again helps; TemporaryAuthError when the token endpoint cannot
// be reached or fails (5xx, 429, time-out). No token ever appears in an error text.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <chrono>
#include <exception>

#include "core/errors.h"
#include "core/oauth/provider.h"
#include "core/storage/secret_store.h"

namespace quorvel::oauth {

// The secret-store name of an account's refresh token.
QString refreshTokenName(const QString& accountId);

// A token endpoint's answer to a code or refresh grant.
struct Grant {
    QString accessToken;
    QString refreshToken;  // empty when the endpoint kept the old one
    QDateTime expiresAt;   // UTC
};

// Posts a grant to the provider's token endpoint (form-encoded, every value escaped) and
// reads the answer. `form` holds the grant's own fields; client_id (and client_secret when
// the provider has one) are added.
QCoro::Task<Grant> requestGrant(QNetworkAccessManager& network, const Provider& provider,
                                QList<std::pair<QString, QString>> form);

class TokenSource : public QObject {
    Q_OBJECT
public:
    // How long before its expiry a token is renewed.
    static constexpr std::chrono::seconds kRenewAhead{120};

    TokenSource(QString accountId, Provider provider, SecureSecretStore secrets,
                QObject* parent = nullptr);

    const Provider& provider() const { return provider_; }
    Mechanism mechanism() const { return provider_.mechanism; }

    // A token that is good for at least kRenewAhead more (renewed when not).
    QCoro::Task<QString> accessToken();
    // A server refused `rejected`: renews it, unless another caller already did (then
    // that newer token is the answer).
    QCoro::Task<QString> renewAfterRejection(QString rejected);
    // A sign-in (the browser flow) just gave this account a fresh token; the refresh
    // token was written to the secret store by the caller.
    void setGrant(const Grant& grant);

    // Renewals made so far (tests and the diagnostic program read it).
    int renewals() const { return renewals_; }
    // The provider refused the stored sign-in (or a server refused even a fresh token):
    // nothing is asked of the network until setGrant() brings a new sign-in.
    bool needsSignIn() const { return needsSignIn_; }
    void markSignInExpired();

Q_SIGNALS:
    // The provider refused the stored sign-in: the account must sign in again.
    void signInExpired();
    void renewalEnded();

private:
    QCoro::Task<QString> renew();
    SignInExpiredError expiredError() const;

    QString accountId_;
    Provider provider_;
    SecureSecretStore secrets_;
    QNetworkAccessManager network_;
    QString token_;
    QDateTime expiresAt_;
    bool renewing_ = false;
    std::exception_ptr renewalError_;
    int renewals_ = 0;
    bool needsSignIn_ = false;
};

}  // namespace quorvel::oauth

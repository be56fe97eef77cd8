/*
 * Hands out one account's access token and swaps the stored refresh token for a new one when the
 * current token is due or refused. accessToken() and renewAfterRejection() both end in renew(),
 * which reads the secret store, posts through requestGrant() and installs the answer with
 * setGrant(). renewing_ lets one caller do this work while later ones wait for renewalEnded() and
 * then take token_ or renewalError_. Once needsSignIn_ is set, both entry points throw at once
 * until setGrant() clears it.
 */
#include "core/oauth/token_source.h"

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/errors.h"

namespace quorvel::oauth {

using namespace Qt::Literals::StringLiterals;

QString refreshTokenName(const QString& accountId) {
    return u"oauth_"_s + accountId;
}

namespace {

// Escaping both sides keeps a "&" or "=" inside a value from splitting the form: the pair ("a",
// "b&c d") becomes "a=b%26c%20d".
QByteArray formEncode(const QList<std::pair<QString, QString>>& fields) {
    QByteArray body;
    for (const auto& [key, value] : fields) {
        if (!body.isEmpty()) {
            body += '&';
        }
        body += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// Made outside the coroutines: GCC 12 cannot compile a braced list there.
QList<std::pair<QString, QString>> refreshForm(const QString& refreshToken) {
    return {{u"grant_type"_s, u"refresh_token"_s}, {u"refresh_token"_s, refreshToken}};
}

TemporaryAuthError unreachable(const Provider& provider) {
    return TemporaryAuthError(u"Сервис входа "_s + provider.name +
                              u" сейчас недоступен. Попробуем ещё раз позже."_s);
}

}  // namespace

// network and provider are references, so they must outlive the task, while form is this call's
// own copy and can be extended.
QCoro::Task<Grant> requestGrant(QNetworkAccessManager& network, const Provider& provider,
                                QList<std::pair<QString, QString>> form) {
    form.append(std::make_pair(u"client_id"_s, provider.clientId));
    if (!provider.clientSecret.isEmpty()) {
        form.append(std::make_pair(u"client_secret"_s, provider.clientSecret));
    }
    QNetworkRequest request(provider.tokenUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/x-www-form-urlencoded"_s);
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(20000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(network.post(request, formEncode(form)));
    // The transfer time-out above counts time without progress, so a slowly dripping answer could
    // outlast it; these 30 seconds bound the whole exchange.
    co_await qCoro(reply.get()).waitForFinished(std::chrono::seconds(30));
    if (reply->isRunning()) {
        reply->abort();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    // Status 0 means no HTTP answer came at all. These cases are tested before the error word is
    // read, so a 503 is not taken for a refused sign-in.
    if (status == 0 || status >= 500 || status == 429 || status == 408) {
        throw unreachable(provider);
    }
    if (status != 200) {
        const QString error = answer.value(u"error"_s).toString();
        if (error == u"invalid_grant"_s || error == u"unauthorized_client"_s ||
            error == u"invalid_token"_s || status == 401) {
            throw SignInExpiredError(u"Вход через "_s + provider.name +
                                     u" больше не действует (доступ отозван или пароль "
                                     u"изменён). Нажмите «Войти снова»."_s);
        }
        // The error code is the provider's protocol word, never a secret.
        QString code = error.left(60);
        // Reduces the word to letters, digits and "_" before it enters the message: "bad-scope!"
        // shows as "badscope".
        code.removeIf([](QChar c) { return !(c.isLetterOrNumber() || c == u'_'); });
        throw MailError(u"Сервис входа "_s + provider.name + u" отказал (ответ "_s +
                        QString::number(status) + (code.isEmpty() ? QString() : u", "_s + code) +
                        u")."_s);
    }
    Grant grant;
    grant.accessToken = answer.value(u"access_token"_s).toString();
    grant.refreshToken = answer.value(u"refresh_token"_s).toString();
    if (grant.accessToken.isEmpty()) {
        throw MailError(u"Сервис входа "_s + provider.name +
                        u" прислал ответ без ключа доступа."_s);
    }
    // The detour through QVariant accepts both the number 3600 and the string "3600"; a missing,
    // unreadable or negative value counts as one hour.
    const qint64 lifetime = answer.value(u"expires_in"_s).toVariant().toLongLong();
    grant.expiresAt = QDateTime::currentDateTimeUtc().addSecs(lifetime > 0 ? lifetime : 3600);
    co_return grant;
}

TokenSource::TokenSource(QString accountId, Provider provider, SecureSecretStore secrets,
                         QObject* parent)
    : QObject(parent),
      accountId_(std::move(accountId)),
      provider_(std::move(provider)),
      secrets_(std::move(secrets)) {}

void TokenSource::setGrant(const Grant& grant) {
    token_ = grant.accessToken;
    expiresAt_ = grant.expiresAt;
    needsSignIn_ = false;
}

void TokenSource::markSignInExpired() {
    token_.clear();
    if (!needsSignIn_) {
        needsSignIn_ = true;
        Q_EMIT signInExpired();
    }
}

SignInExpiredError TokenSource::expiredError() const {
    return SignInExpiredError(u"Вход через "_s + provider_.name +
                              u" больше не действует (доступ отозван или пароль изменён). "
                              u"Нажмите «Войти снова»."_s);
}

QCoro::Task<QString> TokenSource::accessToken() {
    if (needsSignIn_) {
        throw expiredError();
    }
    // At 12:00:00 due is 12:02:00: a token expiring at 12:02:01 is handed out, one expiring at
    // 12:02:00 is renewed. While a renewal runs even a valid token is passed over and the caller
    // joins the wait in renew().
    const QDateTime due = QDateTime::currentDateTimeUtc().addSecs(kRenewAhead.count());
    if (!renewing_ && !token_.isEmpty() && expiresAt_ > due) {
        co_return QString(token_);  // a copy: GCC 12 moves from a member named here
    }
    co_return co_await renew();
}

QCoro::Task<QString> TokenSource::renewAfterRejection(QString rejected) {
    if (needsSignIn_) {
        throw expiredError();
    }
    if (!renewing_ && !token_.isEmpty() && token_ != rejected) {
        // Renewed since that one was handed out.
        co_return QString(token_);  // a copy: GCC 12 moves from a member named here
    }
    co_return co_await renew();
}

QCoro::Task<QString> TokenSource::renew() {
    if (renewing_) {
        // This object may be destroyed during the wait; self turns null then, and no member may be
        // touched.
        QPointer<TokenSource> self(this);
        co_await qCoro(this, &TokenSource::renewalEnded);
        if (!self) {
            throw MailError(u"Вход отменён."_s);
        }
        if (renewalError_) {
            std::rethrow_exception(renewalError_);
        }
        co_return QString(token_);  // a copy: GCC 12 moves from a member named here
    }
    // Set before the first co_await, so no second caller can slip past the check above. The old
    // error must go too, or the tests below would take it for a failure of this run.
    renewing_ = true;
    renewalError_ = nullptr;
    QPointer<TokenSource> self(this);
    bool expired = false;
    try {
        const std::optional<QString> stored = co_await secrets_.read(refreshTokenName(accountId_));
        if (!self) {
            co_return QString();
        }
        if (!stored || stored->isEmpty()) {
            throw SignInExpiredError(u"Нет входа через "_s + provider_.name +
                                     u" для этого ящика. Нажмите «Войти снова»."_s);
        }
        auto request = requestGrant(network_, provider_, refreshForm(*stored));
        const Grant grant = co_await std::move(request);
        if (!self) {
            co_return QString();
        }
        // Stored while renewing_ is still true, so no later renewal can read the replaced token.
        // If the write throws, the new access token is not installed either and the renewal counts
        // as failed.
        if (!grant.refreshToken.isEmpty() && grant.refreshToken != *stored) {
            // Rotated: the old one is dead already.
            co_await secrets_.write(refreshTokenName(accountId_), grant.refreshToken);
            if (!self) {
                co_return QString();
            }
        }
        setGrant(grant);
        ++renewals_;
    } catch (const SignInExpiredError&) {
        renewalError_ = std::current_exception();
        expired = true;
    } catch (...) {
        renewalError_ = std::current_exception();
    }
    // Any failure, a temporary one included, drops the token, so the next accessToken() does not
    // hand it out.
    if (renewalError_) {
        token_.clear();
    }
    // Cleared before the signal: a slot that asks for a token during the emission would otherwise
    // wait for a renewalEnded() that has already fired.
    renewing_ = false;
    Q_EMIT renewalEnded();
    if (expired && self) {
        markSignInExpired();
    }
    if (renewalError_) {
        std::rethrow_exception(renewalError_);
    }
    co_return QString(token_);  // a copy: GCC 12 moves from a member named here
}

}  // namespace quorvel::oauth

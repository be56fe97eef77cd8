// Accounts that sign in through their provider (OAuth2): their credentials, adding one
// after the browser sign-in, and signing in again when the provider refused the old one.

#include "core/errors.h"
#include "core/mail_engine/imap_idler.h"
#include "core/mail_engine/imap_session.h"
#include "core/oauth/token_source.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

// Keeps one token source per account id and hands the same object to everyone who asks, so a grant
// set by either sign-in path reaches whoever already holds that source. Both paths store the
// refresh token first, then set the grant and start a refresh without waiting for it. An unusable
// provider throws before anything is cached.
std::shared_ptr<oauth::TokenSource> MailStore::_tokenSource(const AccountConfig& account) {
    if (std::shared_ptr<oauth::TokenSource> held = tokenSources.value(account.id)) {
        return held;
    }
    const auto provider = oauthProviders.constFind(account.oauthProvider);
    if (provider == oauthProviders.constEnd() || !provider->usable()) {
        throw MailError(u"Вход через «"_s + account.oauthProvider +
                        u"» в этой сборке Quorvel недоступен (нет идентификатора приложения)."_s);
    }
    auto tokens = std::make_shared<oauth::TokenSource>(account.id, *provider, secrets);
    QObject::connect(tokens.get(), &oauth::TokenSource::signInExpired, this, [this] { notify(); });
    tokenSources.insert(account.id, tokens);
    return tokens;
}

QCoro::Task<Credentials> MailStore::credentials(AccountPtr account) {
    if (account->usesOAuth()) {
        co_return Credentials(_tokenSource(*account));
    }
    const std::optional<QString> pw = co_await password(account->id);
    if (!pw) {
        throw MailError(u"Нет пароля для "_s + account->email + u". Откройте настройки ящика."_s);
    }
    co_return Credentials(*pw);
}

bool MailStore::needsSignIn(const QString& id) const {
    // An account whose source has not been created yet gives null here and so reports false.
    const std::shared_ptr<oauth::TokenSource> tokens = tokenSources.value(id);
    return tokens && tokens->needsSignIn();
}

QCoro::Task<> MailStore::addOAuthAccount(AccountPtr account, oauth::Grant grant) {
    if (!account->usesOAuth() || grant.refreshToken.isEmpty()) {
        throw MailError(u"Вход не завершён: провайдер не выдал ключ для повторного входа."_s);
    }
    // Taken before the append, so colours repeat after eight accounts: the ninth sees size 8 and
    // gets 0 again.
    account->colorIndex = int(accounts.size() % 8);
    // Written before the account joins the list: if this throws, no account is added.
    co_await secrets.write(oauth::refreshTokenName(account->id), grant.refreshToken);
    _tokenSource(*account)->setGrant(grant);
    accounts.append(account);
    co_await _save(u"accounts"_s);
    notify();
    detach(refreshAccount(account, true));
}

QCoro::Task<> MailStore::signInAgain(QString id, oauth::Grant grant) {
    AccountPtr acc = account(id);
    if (!acc || !acc->usesOAuth()) {
        co_return;
    }
    // A grant without a refresh token leaves the stored one in place.
    if (!grant.refreshToken.isEmpty()) {
        co_await secrets.write(oauth::refreshTokenName(id), grant.refreshToken);
    }
    // Looked up again, since the account may have been removed during the wait.
    acc = account(id);
    if (!acc) {
        co_return;
    }
    // The sessions keep their token source: the next login uses the new token.
    _tokenSource(*acc)->setGrant(grant);
    errors.remove(id);
    notify();
    detach(refreshAccount(acc, true));
    // Walks a copy, as retrySend notifies while the loop runs. Only failed mail is retried;
    // entries still in their undo delay keep their time.
    for (const std::shared_ptr<OutgoingMail>& mail : QList(outbox)) {
        if (mail->accountId == id && mail->error) {
            retrySend(mail->id);
        }
    }
}

}  // namespace quorvel

// Signing in with OAuth2 tokens against the loopback servers: Dovecot and the SMTP
// server check the tokens at the test authorization server, which hands them out, renews
// them (rotating the refresh token), revokes them and can be switched down.

#include <qcoro/qcoronetworkreply.h>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include "core/errors.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/smtp_sender.h"
#include "core/oauth/sasl.h"
#include "core/oauth/sign_in_flow.h"
#include "core/oauth/token_source.h"
#include "core/store/mail_store.h"
#include "core/store/store_fixture.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The test authorization server and its controls.
struct AuthServer {
    QNetworkAccessManager network;

    static QString url(const QString& path) { return TestEnv::value("OAUTH_URL") + path; }

    QJsonObject post(const QString& path, const QList<std::pair<QString, QString>>& form) {
        QByteArray body;
        for (const auto& [k, v] : form) {
            body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(k) + '=' +
                    QUrl::toPercentEncoding(v);
        }
        QNetworkRequest request{QUrl(url(path))};
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          u"application/x-www-form-urlencoded"_s);
        std::unique_ptr<QNetworkReply> reply(network.post(request, body));
        await(qCoro(reply.get()).waitForFinished(std::chrono::seconds(30)));
        return QJsonDocument::fromJson(reply->readAll()).object();
    }
    oauth::Grant issue(const MailUser& user) {
        const QJsonObject o = post(u"/test/issue"_s, {{u"user"_s, user.login}});
        return {o.value(u"access_token"_s).toString(), o.value(u"refresh_token"_s).toString(),
                QDateTime::currentDateTimeUtc().addSecs(o.value(u"expires_in"_s).toInt())};
    }
    void expire(const MailUser& user) { post(u"/test/expire"_s, {{u"user"_s, user.login}}); }
    void revoke(const MailUser& user) { post(u"/test/revoke"_s, {{u"user"_s, user.login}}); }
    void down(const QString& what, bool on) {
        post(u"/test/down"_s, {{u"what"_s, what}, {u"on"_s, on ? u"1"_s : u"0"_s}});
    }
    int refreshGrants() {
        QNetworkRequest request{QUrl(url(u"/test/stats"_s))};
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        await(qCoro(reply.get()).waitForFinished(std::chrono::seconds(30)));
        return QJsonDocument::fromJson(reply->readAll()).object().value(u"refresh_token"_s).toInt();
    }

    static oauth::Provider provider(oauth::Mechanism mechanism = oauth::Mechanism::xoauth2) {
        oauth::Provider p;
        p.id = u"google"_s;
        p.name = u"Google"_s;
        p.authorizationUrl = QUrl(url(u"/authorize"_s));
        p.tokenUrl = QUrl(url(u"/token"_s));
        p.scope = u"mail"_s;
        p.mechanism = mechanism;
        p.clientId = u"quorvel-test"_s;
        return p;
    }
};

const SecureSecretStore kSecrets(u"QuorvelTest"_s);

// A signed-in account's tokens: the refresh token in the secret store, the access token
// in memory.
std::shared_ptr<oauth::TokenSource> signedIn(
    AuthServer& server, const MailUser& user, const QString& accountId,
    oauth::Mechanism mechanism = oauth::Mechanism::xoauth2) {
    const oauth::Grant grant = server.issue(user);
    await(kSecrets.write(oauth::refreshTokenName(accountId), grant.refreshToken));
    auto tokens =
        std::make_shared<oauth::TokenSource>(accountId, AuthServer::provider(mechanism), kSecrets);
    tokens->setGrant(grant);
    return tokens;
}

void login(const AccountConfig& account, const std::shared_ptr<oauth::TokenSource>& tokens) {
    ImapSession session(account, tokens);
    std::exception_ptr failure = awaitError(session.testLogin());
    await(session.close());
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

class TestOAuthSignIn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::trustTestCa(); }

    void saslMessages_data() {
        QTest::addColumn<int>("mechanism");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("xoauth2") << int(oauth::Mechanism::xoauth2) << u"me@x.example"_s
                                 << QByteArray(
                                        "user=me@x.example\x01"
                                        "auth=Bearer T\x01\x01");
        QTest::newRow("oauthbearer escapes , and =")
            << int(oauth::Mechanism::oauthBearer) << u"a,b=c@x.example"_s
            << QByteArray(
                   "n,a=a=2Cb=3Dc@x.example,\x01host=imap.x.example\x01port=993\x01"
                   "auth=Bearer T\x01\x01");
    }
    void saslMessages() {
        QFETCH(int, mechanism);
        QFETCH(QString, user);
        QFETCH(QByteArray, expected);
        const auto m = oauth::Mechanism(mechanism);
        QCOMPARE(oauth::initialResponse(m, user, u"T"_s, u"imap.x.example"_s, 993), expected);
        // A control character would end a field and start another.
        QVERIFY_THROWS_EXCEPTION(ProtocolError,
                                 oauth::initialResponse(m, user, u"T\x01user=eve"_s, u"h"_s, 1));
    }

    // The token handed out stays the source's own: asking again renews nothing.
    void tokenIsKept() {
        QV_REQUIRE_TESTENV();
        AuthServer server;
        const MailUser me = TestEnv::newUser(u"oauth-kept"_s);
        auto tokens = signedIn(server, me, liveAccountFor(me).id);
        const QString first = await(tokens->accessToken());
        QCOMPARE(await(tokens->accessToken()), first);
        QCOMPARE(tokens->renewals(), 0);
    }

    // Both servers take the token with either mechanism; nothing is renewed.
    void serversTakeTheToken_data() {
        QTest::addColumn<int>("mechanism");
        QTest::newRow("XOAUTH2") << int(oauth::Mechanism::xoauth2);
        QTest::newRow("OAUTHBEARER") << int(oauth::Mechanism::oauthBearer);
    }
    void serversTakeTheToken() {
        QV_REQUIRE_TESTENV();
        QFETCH(int, mechanism);
        AuthServer server;
        const MailUser me = TestEnv::newUser(u"oauth-ok"_s);
        const MailUser them = TestEnv::newUser(u"oauth-to"_s);
        const AccountConfig account = liveAccountFor(me);
        auto tokens = signedIn(server, me, account.id, oauth::Mechanism(mechanism));
        login(account, tokens);
        const QString subject = u"Письмо по ключу "_s + QString::number(mechanism);
        mime::Message message =
            await(SmtpSender::build(account, {Addr(u""_s, them.email)}, {}, subject, u"Текст"_s,
                                    std::nullopt, std::nullopt, {}));
        await(SmtpSender::send(account, message, tokens, {Addr(u""_s, them.email)}));
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{subject});
        QCOMPARE(tokens->renewals(), 0);
    }

    // An access token the server refuses is renewed once, without any prompt, and the
    // refresh token is rotated in the secret store; a token about to expire is renewed
    // before it is used.
    void expiredTokenIsRenewed() {
        QV_REQUIRE_TESTENV();
        AuthServer server;
        const MailUser me = TestEnv::newUser(u"oauth-renew"_s);
        const AccountConfig account = liveAccountFor(me);
        auto tokens = signedIn(server, me, account.id);
        const QString firstRefresh = *await(kSecrets.read(oauth::refreshTokenName(account.id)));
        server.expire(me);
        login(account, tokens);
        QCOMPARE(tokens->renewals(), 1);
        const QString rotated = *await(kSecrets.read(oauth::refreshTokenName(account.id)));
        QVERIFY(rotated != firstRefresh);
        await(SmtpSender::verify(account, tokens));  // the renewed token serves SMTP too
        QCOMPARE(tokens->renewals(), 1);

        oauth::Grant nearlyDue = server.issue(me);
        nearlyDue.expiresAt = QDateTime::currentDateTimeUtc().addSecs(30);
        tokens->setGrant(nearlyDue);
        login(account, tokens);
        QCOMPARE(tokens->renewals(), 2);
    }

    // A revoked sign-in: the clear error with «Войти снова», and no further requests to
    // the provider until a new sign-in; the new one works at once.
    void revokedSignIn() {
        QV_REQUIRE_TESTENV();
        AuthServer server;
        const MailUser me = TestEnv::newUser(u"oauth-revoked"_s);
        const AccountConfig account = liveAccountFor(me);
        auto tokens = signedIn(server, me, account.id);
        const QString refresh = *await(kSecrets.read(oauth::refreshTokenName(account.id)));
        server.expire(me);
        server.revoke(me);
        QSignalSpy expired(tokens.get(), &oauth::TokenSource::signInExpired);
        std::exception_ptr failure = awaitError(ImapSession(account, tokens).testLogin());
        QVERIFY(isA<SignInExpiredError>(failure));
        QVERIFY(errorMessage(failure).contains(u"«Войти снова»"_s));
        QVERIFY(!errorMessage(failure).contains(refresh));
        QCOMPARE(expired.size(), 1);
        QVERIFY(tokens->needsSignIn());
        const int grants = server.refreshGrants();
        QVERIFY(isA<SignInExpiredError>(awaitError(SmtpSender::verify(account, tokens))));
        QCOMPARE(server.refreshGrants(), grants);

        tokens->setGrant(server.issue(me));
        QVERIFY(!tokens->needsSignIn());
        login(account, tokens);
    }

    // The provider down: a temporary failure, never a wrong password, and the next try
    // after it is back succeeds.
    void providerDown_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("token endpoint") << u"token"_s;
        QTest::newRow("introspection (NO [UNAVAILABLE], SMTP 454)") << u"introspect"_s;
    }
    void providerDown() {
        QV_REQUIRE_TESTENV();
        QFETCH(QString, what);
        AuthServer server;
        const MailUser me = TestEnv::newUser(u"oauth-down"_s);
        const AccountConfig account = liveAccountFor(me);
        auto tokens = signedIn(server, me, account.id);
        if (what == u"token"_s) {
            server.expire(me);
        }
        server.down(what, true);
        std::exception_ptr imapFailure = awaitError(ImapSession(account, tokens).testLogin());
        std::exception_ptr smtpFailure = awaitError(SmtpSender::verify(account, tokens));
        server.down(what, false);
        QVERIFY2(isA<TemporaryAuthError>(imapFailure), qPrintable(errorMessage(imapFailure)));
        QVERIFY2(isA<TemporaryAuthError>(smtpFailure), qPrintable(errorMessage(smtpFailure)));
        QVERIFY(!tokens->needsSignIn());
        login(account, tokens);
        await(SmtpSender::verify(account, tokens));
    }

    // The browser flow against the test authorization server (which insists on PKCE
    // S256 and a loopback redirect): the browser's part follows the authorization URL, or
    // answers as a user who refused, or a page that forged the state; or the user cancels.
    void signInFlow_data() {
        QTest::addColumn<QString>("browser");
        QTest::addColumn<QString>("error");  // empty: signed in
        QTest::newRow("signed in") << u"follow"_s << QString();
        QTest::newRow("refused in the browser") << u"deny"_s << u"Вход отменён в браузере."_s;
        QTest::newRow("wrong state") << u"forge"_s
                                     << u"Ответ на вход пришёл не на наш запрос. Попробуйте "
                                        u"войти ещё раз."_s;
        QTest::newRow("cancelled") << u"none"_s << u"Вход отменён."_s;
    }
    void signInFlow() {
        QV_REQUIRE_TESTENV();
        QFETCH(QString, browser);
        QFETCH(QString, error);
        const MailUser me = TestEnv::newUser(u"oauth-flow"_s);
        QNetworkAccessManager network;
        oauth::SignInFlow flow(AuthServer::provider(), me.email);
        QUrl opened;
        oauth::setBrowserForTests([&](const QUrl& url) {
            opened = url;
            const QUrlQuery q(url);
            QUrl back(q.queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
            QUrlQuery answer;
            if (browser == u"follow"_s) {
                back = url;  // the server redirects to us
            } else if (browser == u"deny"_s) {
                answer.addQueryItem(u"error"_s, u"access_denied"_s);
                answer.addQueryItem(u"state"_s, q.queryItemValue(u"state"_s));
            } else if (browser == u"forge"_s) {
                answer.addQueryItem(u"code"_s, u"stolen"_s);
                answer.addQueryItem(u"state"_s, u"other"_s);
            } else {
                QTimer::singleShot(0, &flow, &oauth::SignInFlow::cancel);
                return;
            }
            if (!answer.isEmpty()) {
                back.setQuery(answer);
            }
            QNetworkReply* reply = network.get(QNetworkRequest(back));
            QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        });
        std::optional<oauth::Grant> grant;
        std::exception_ptr failure;
        try {
            grant = await(flow.run(), 60000);
        } catch (...) {
            failure = std::current_exception();
        }
        oauth::setBrowserForTests({});
        const QUrlQuery asked(opened);
        QCOMPARE(QUrl(asked.queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded)).host(),
                 u"127.0.0.1"_s);
        QCOMPARE(asked.queryItemValue(u"code_challenge_method"_s), u"S256"_s);
        QVERIFY(asked.queryItemValue(u"state"_s).size() >= 32);
        if (!error.isEmpty()) {
            QCOMPARE(errorMessage(failure), error);
            return;
        }
        QVERIFY2(!failure, qPrintable(errorMessage(failure)));
        QVERIFY(!grant->refreshToken.isEmpty());
        // The tokens are the user's: the servers take them.
        await(kSecrets.write(oauth::refreshTokenName(u"flow"_s), grant->refreshToken));
        auto tokens =
            std::make_shared<oauth::TokenSource>(u"flow"_s, AuthServer::provider(), kSecrets);
        tokens->setGrant(*grant);
        login(liveAccountFor(me), tokens);
    }

    // quorvel-diag add-account --oauth runs the same flow from outside.
    void diagAddsAccount() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"oauth-diag"_s);
        QTemporaryDir dir;
        QFile config(dir.filePath(u"provider.json"_s));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            QJsonDocument(QJsonObject{{u"authorizationUrl"_s, AuthServer::url(u"/authorize"_s)},
                                      {u"tokenUrl"_s, AuthServer::url(u"/token"_s)},
                                      {u"clientId"_s, u"quorvel-diag"_s},
                                      {u"scope"_s, u"mail"_s},
                                      {u"mechanism"_s, u"OAUTHBEARER"_s}})
                .toJson());
        config.close();
        const QString host = TestEnv::host();
        const DiagRun run = runDiag(
            {u"add-account"_s, u"--data"_s, dir.filePath(u"data"_s), u"--email"_s, me.email,
             u"--login"_s, me.login, u"--imap"_s,
             host + u':' + QString::number(TestEnv::port("IMAP_PORT")) + u":none"_s, u"--smtp"_s,
             host + u':' + QString::number(TestEnv::port("SMTP_PORT")) + u":none"_s, u"--oauth"_s,
             u"google"_s, u"--oauth-config"_s, config.fileName()});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QByteArray accounts = readAll(dir.filePath(u"data/accounts.json"_s));
        QVERIFY(accounts.contains(me.email.toUtf8()));
        QVERIFY(accounts.contains(R"("oauthProvider":"google")"));
    }

    // Through the store: an OAuth2 account syncs and sends; when its sign-in is revoked
    // it shows the error and needs «Войти снова», mail queued meanwhile waits; signing in
    // again keeps the caches and sends the queued letter once. The refresh token is in
    // the secret store and in no file of the data directory.
    void storeAccount() {
        QV_REQUIRE_TESTENV();
        AuthServer server;
        const MailUser me = TestEnv::newUser(u"oauth-store"_s);
        const MailUser them = TestEnv::newUser(u"oauth-peer"_s);
        TestEnv::deliver(me, makeMessage(u"friend@x.example"_s, me.email, u"Привет"_s, u"b"_s));
        LiveStore s;
        await(s.store->init());
        s.store->oauthProviders.insert(u"google"_s, AuthServer::provider());
        auto account = std::make_shared<AccountConfig>(liveAccountFor(me));
        account->oauthProvider = u"google"_s;
        const oauth::Grant grant = server.issue(me);
        await(s.store->addOAuthAccount(account, grant));
        s.waitIdle(account->id);
        QVERIFY2(s.store->errors.isEmpty(), qPrintable(s.store->errors.value(account->id)));
        QVERIFY(s.bySubject(account->id, u"INBOX"_s, u"Привет"_s));
        s.store->queueSend(letter(account, them.email, u"Первое"_s), s.store->clock.now());
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty() && s.store->sending.isEmpty(), 30000);
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Первое"_s});

        server.expire(me);
        server.revoke(me);
        await(s.store->sessions.value(account->id)->close());  // the next pass logs in again
        await(s.store->refreshAccount(account));
        QVERIFY(s.store->needsSignIn(account->id));
        QVERIFY(s.store->errors.value(account->id).contains(u"Войти снова"_s));
        auto queued =
            s.store->queueSend(letter(account, them.email, u"Второе"_s), s.store->clock.now());
        QTRY_VERIFY_WITH_TIMEOUT(queued->error.has_value(), 30000);
        QVERIFY(s.bySubject(account->id, u"INBOX"_s, u"Привет"_s));  // the caches stay

        const oauth::Grant again = server.issue(me);
        await(s.store->signInAgain(account->id, again));
        QTRY_VERIFY_WITH_TIMEOUT(s.store->outbox.isEmpty() && s.store->sending.isEmpty(), 30000);
        s.waitIdle(account->id);
        QVERIFY(!s.store->needsSignIn(account->id));
        QVERIFY(s.store->errors.isEmpty());
        QTRY_COMPARE(subjectsOnServer(them, u"INBOX"_s), (QStringList{u"Первое"_s, u"Второе"_s}));

        // The account file says how it signs in; no token is anywhere in the directory.
        const QByteArray accounts = readAll(s.file(u"accounts.json"_s));
        QVERIFY(accounts.contains(R"("auth":"oauth2","oauthProvider":"google")"));
        const QString stored = *await(kSecrets.read(oauth::refreshTokenName(account->id)));
        QCOMPARE(stored, again.refreshToken);
        await(s.store->_save(u"outbox"_s));
        QDirIterator files(s.dir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QByteArray content = readAll(files.next());
            QVERIFY2(!content.contains(grant.refreshToken.toUtf8()) &&
                         !content.contains(again.refreshToken.toUtf8()) &&
                         !content.contains(again.accessToken.toUtf8()),
                     qPrintable(files.filePath()));
        }

        await(s.store->removeAccount(account->id));
        QVERIFY(!await(kSecrets.read(oauth::refreshTokenName(account->id))));
    }
};

QTEST_MAIN(TestOAuthSignIn)
#include "tst_oauth_signin.moc"

/*
 * Signs a user in through the browser and turns the redirect into tokens. run() listens on a
 * loopback port, opens the authorization URL and suspends until waitEnded; onConnection() collects
 * the browser's HTTP request and answer() judges it. answer() and cancel() both leave their result
 * in callback_ or failure_, clear waiting_ and close the listener before waitEnded is emitted,
 * because run() reads that result when it resumes. waiting_ is true only between the start of the
 * wait and its end, so it also decides whether a request or a cancel still counts.
 */
#include "core/oauth/sign_in_flow.h"

#include <qcoro/qcorosignal.h>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

namespace quorvel::oauth {

using namespace Qt::Literals::StringLiterals;

namespace {

std::function<void(const QUrl&)>& browserForTests() {
    static std::function<void(const QUrl&)> browser;
    return browser;
}

// base64url of `bytes` random bytes, without padding.
QByteArray randomText(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& c : raw) {
        // The system generator suits secrets such as the verifier and the state. bounded(256)
        // gives 0 to 255, so each byte value can occur.
        c = char(QRandomGenerator::system()->bounded(256));
    }
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// title and text are inserted without HTML escaping, so callers must pass plain text without
// markup, as the literals below are.
QByteArray page(const QString& title, const QString& text) {
    const QString document =
        u"<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>"_s + title +
        u"</title></head><body style=\"font-family:sans-serif;"
        u"text-align:center;margin-top:15%\"><h2>"_s +
        title + u"</h2><p>"_s + text + u"</p></body></html>"_s;
    const QByteArray html = document.toUtf8();
    QByteArray response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nContent-Length: ";
    // Counts UTF-8 bytes, not characters: "Вход" is 4 characters but 8 bytes. A length in
    // characters would make the browser cut the page short.
    response += QByteArray::number(html.size());
    response += "\r\n\r\n";
    response += html;
    return response;
}

constexpr qsizetype kRequestLimit = 16 * 1024;

}  // namespace

void setBrowserForTests(std::function<void(const QUrl&)> browser) {
    browserForTests() = std::move(browser);
}

// Hashes the verifier's text as it is later sent, not the random bytes behind it. The 32-byte
// digest becomes 43 characters.
QByteArray pkceChallenge(const QByteArray& verifier) {
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QUrl authorizationUrl(const Provider& provider, const QUrl& redirectUri, const QString& state,
                      const QByteArray& challenge, const QString& loginHint) {
    // Built by hand: every value percent-encoded, so that no character of a value (a "+"
    // in a client ID, a space in the scopes) can be read as something else.
    QByteArray query = provider.authorizationUrl.query(QUrl::FullyEncoded).toLatin1();
    // Adds one parameter, with "&" only if something precedes it, so a query already in the
    // provider's URL is kept. The scope "mail:imap_full mail:smtp" is written as
    // "mail%3Aimap_full%20mail%3Asmtp".
    const auto add = [&query](const char* key, const QString& value) {
        if (!query.isEmpty()) {
            query += '&';
        }
        query += key;
        query += '=';
        query += QUrl::toPercentEncoding(value);
    };
    add("response_type", u"code"_s);
    add("client_id", provider.clientId);
    add("redirect_uri", redirectUri.toString());
    add("scope", provider.scope);
    add("state", state);
    add("code_challenge", QString::fromLatin1(challenge));
    add("code_challenge_method", u"S256"_s);
    if (!loginHint.isEmpty()) {
        add("login_hint", loginHint);
    }
    if (provider.id == u"google"_s) {
        // Google gives a refresh token only to an offline request.
        add("access_type", u"offline"_s);
        // Without this, Google gives no new refresh token to a user who has already agreed once.
        add("prompt", u"consent"_s);
    }
    QUrl url = provider.authorizationUrl;
    // The query is already encoded, so QUrl must take it as it stands and not try to correct it.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

SignInFlow::SignInFlow(Provider provider, QString loginHint, QObject* parent)
    : QObject(parent), provider_(std::move(provider)), loginHint_(std::move(loginHint)) {
    connect(&server_, &QTcpServer::newConnection, this, &SignInFlow::onConnection);
}

SignInFlow::~SignInFlow() = default;

QUrl SignInFlow::redirectUri() const {
    return QUrl(u"http://127.0.0.1:"_s + QString::number(server_.serverPort()) + u'/');
}

// Does nothing unless run() is waiting, so it does not stop a token exchange that has already
// begun. If the browser has not been opened yet, clearing waiting_ also prevents that.
void SignInFlow::cancel() {
    if (!waiting_) {
        return;
    }
    failure_ = std::make_exception_ptr(SignInCancelled(u"Вход отменён."_s));
    waiting_ = false;
    server_.close();
    // Later, not from inside the caller (a page being destroyed, say).
    QTimer::singleShot(0, this, [this] { Q_EMIT waitEnded(); });
}

void SignInFlow::onConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A request may arrive in several pieces. Each socket carries its own buffer and its
        // "answered" mark as properties, so parallel connections do not mix.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (socket->property("answered").toBool()) {
                return;
            }
            QByteArray request = socket->property("request").toByteArray() + socket->readAll();
            // Checked before the request is stored, which bounds the memory a connection can take
            // at 16384 bytes.
            if (request.size() > kRequestLimit) {
                socket->abort();
                return;
            }
            socket->setProperty("request", request);
            const qsizetype lineEnd = request.indexOf("\r\n");
            // Nothing is parsed until the blank line that ends the HTTP headers has arrived.
            if (lineEnd < 0 || !request.contains("\r\n\r\n")) {
                return;
            }
            socket->setProperty("answered", true);
            // "GET /?code=abc&state=xyz HTTP/1.1" gives three parts, the second being the target.
            // It must start with "/" because it is appended directly to the host below.
            const QList<QByteArray> parts = request.left(lineEnd).split(' ');
            if (parts.size() != 3 || parts[0] != "GET" || !parts[1].startsWith('/')) {
                socket->write(
                    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            answer(socket, QUrl(u"http://127.0.0.1"_s + QString::fromLatin1(parts[1])));
        });
    }
}

void SignInFlow::answer(QTcpSocket* socket, const QUrl& target) {
    const QUrlQuery query(target);
    const bool isAnswer = target.path() == u"/"_s &&
                          (query.hasQueryItem(u"code"_s) || query.hasQueryItem(u"error"_s));
    if (!isAnswer || !waiting_) {
        // The browser's own requests (a favicon) or a late one.
        socket->write("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const QString state = query.queryItemValue(u"state"_s, QUrl::FullyDecoded);
    const QString error = query.queryItemValue(u"error"_s, QUrl::FullyDecoded);
    // Compared before error or code is looked at, so a redirect that does not belong to this run
    // is never taken as its result. It still ends the wait, with a failure.
    if (state != state_) {
        failure_ = std::make_exception_ptr(
            MailError(u"Ответ на вход пришёл не на наш запрос. Попробуйте войти ещё раз."_s));
        socket->write(page(u"Вход не выполнен"_s, u"Вернитесь в Quorvel и попробуйте ещё раз."_s));
    } else if (!error.isEmpty()) {
        if (error == u"access_denied"_s) {
            failure_ = std::make_exception_ptr(SignInCancelled(u"Вход отменён в браузере."_s));
        } else {
            // The text comes from the request and is shown to the user, so it is cut to 60
            // characters and then reduced to letters, digits and "_": "server<error>" becomes
            // "servererror".
            QString code = error.left(60);
            code.removeIf([](QChar c) { return !(c.isLetterOrNumber() || c == u'_'); });
            failure_ = std::make_exception_ptr(
                MailError(provider_.name + u" отказал во входе ("_s + code + u")."_s));
        }
        socket->write(page(u"Вход не выполнен"_s, u"Можно вернуться в Quorvel."_s));
    } else {
        callback_ = query;
        socket->write(page(u"Вход выполнен"_s, u"Вход выполнен, можно вернуться в Quorvel"_s));
    }
    // Closes only after the page just written has been sent. Closing server_ below stops new
    // connections but leaves this one alone.
    socket->disconnectFromHost();
    waiting_ = false;
    server_.close();
    Q_EMIT waitEnded();
}

QCoro::Task<Grant> SignInFlow::run() {
    if (waiting_) {
        throw MailError(u"Вход уже идёт."_s);
    }
    if (!provider_.usable()) {
        throw MailError(u"Вход через "_s + provider_.name + u" в этой сборке недоступен."_s);
    }
    // Clears the outcome of an earlier run, which would otherwise be taken for the result of this
    // one.
    callback_.reset();
    failure_ = nullptr;
    // Loopback only: nothing outside this computer can reach the redirect.
    if (!server_.listen(QHostAddress::LocalHost, 0)) {
        throw MailError(u"Не удалось начать вход: нет свободного порта на этом компьютере."_s);
    }
    verifier_ = randomText(48);  // 64 characters (RFC 7636: 43 to 128)
    state_ = QString::fromLatin1(randomText(24));
    // Kept for the token request, which must repeat the same redirect_uri; by then server_ is
    // closed and redirectUri() would give port 0.
    const QUrl redirect = redirectUri();
    const QUrl url =
        authorizationUrl(provider_, redirect, state_, pkceChallenge(verifier_), loginHint_);
    // Must be set before the browser opens, or answer() would reject the redirect with a 404.
    waiting_ = true;
    QPointer<SignInFlow> self(this);
    // Opened once the wait below is connected: a browser seam that answers at once must
    // not be missed.
    QTimer::singleShot(0, this, [this, url] {
        // cancel() may have come before this timer ran; then no browser is opened.
        if (!waiting_) {
            return;
        }
        if (browserForTests()) {
            browserForTests()(url);
        } else {
            QDesktopServices::openUrl(url);
        }
        Q_EMIT browserOpened();
    });
    co_await qCoro(this, &SignInFlow::waitEnded);
    // The flow may have been destroyed during the wait, so no member may be touched before this
    // test.
    if (!self) {
        throw SignInCancelled(u"Вход отменён."_s);
    }
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    // callback_ has a value here, because a wait that ended without failure_ was ended by a
    // redirect that answer() accepted.
    const QString code = callback_->queryItemValue(u"code"_s, QUrl::FullyDecoded);
    QList<std::pair<QString, QString>> form;
    form.append(std::make_pair(u"grant_type"_s, u"authorization_code"_s));
    form.append(std::make_pair(u"code"_s, code));
    form.append(std::make_pair(u"redirect_uri"_s, redirect.toString()));
    // The provider hashes this verifier and compares it with the challenge from the authorization
    // URL, which ties the code to this run.
    form.append(std::make_pair(u"code_verifier"_s, QString::fromLatin1(verifier_)));
    auto request = requestGrant(network_, provider_, form);
    Grant grant = co_await std::move(request);
    co_return grant;
}

}  // namespace quorvel::oauth

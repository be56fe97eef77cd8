#pragma once

// Signing in with a provider in the browser: the OAuth2 authorization code flow with
// PKCE (S256, RFC 7636), a `state` value checked on return, and the answer taken at a
// loopback redirect (RFC 8252) on 127.0.0.1 only, on a port the system picks. The browser
// tab then shows a short Russian page. The code is exchanged for the tokens at once.
//
// The program's own listener (not Qt's reply handler) so that a wrong `state`, a refusal
// in the browser and a cancel each end the wait with a clear result.

#include <qcoro/qcorotask.h>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrlQuery>
#include <functional>

#include "core/errors.h"
#include "core/oauth/provider.h"
#include "core/oauth/token_source.h"

namespace quorvel::oauth {

// The user cancelled the sign-in (in the program or in the browser).
class SignInCancelled : public MailError {
    using MailError::MailError;
};

// The test seam of the browser's part: when set, it is handed the authorization URL in
// place of the system browser (tests follow the URL with a network request). The
// program never sets it.
void setBrowserForTests(std::function<void(const QUrl&)> browser);

class SignInFlow : public QObject {
    Q_OBJECT
public:
    // `loginHint` (the address being added) is passed on so the provider offers that
    // account first.
    SignInFlow(Provider provider, QString loginHint, QObject* parent = nullptr);
    ~SignInFlow() override;

    // Listens, opens the browser and waits for the answer, then exchanges the code. Raises
    // SignInCancelled (cancel(), access_denied), MailError (a wrong state, another refusal
    // by the provider, no listening port), and what requestGrant raises.
    QCoro::Task<Grant> run();
    // Ends a running wait with SignInCancelled (the waiter resumes from the event loop).
    void cancel();

    // The redirect address while run() waits (tests and the diagnostic program).
    QUrl redirectUri() const;

Q_SIGNALS:
    // The browser was asked to open the page: the wizard says so.
    void browserOpened();
    void waitEnded();

private:
    void onConnection();
    void answer(QTcpSocket* socket, const QUrl& target);

    Provider provider_;
    QString loginHint_;
    QTcpServer server_;
    QNetworkAccessManager network_;
    QByteArray verifier_;
    QString state_;
    bool waiting_ = false;
    // What ended the wait: the query of the redirect, or an error.
    std::optional<QUrlQuery> callback_;
    std::exception_ptr failure_;
};

// The authorization request's URL (exposed for tests of its parameters).
QUrl authorizationUrl(const Provider& provider, const QUrl& redirectUri, const QString& state,
                      const QByteArray& challenge, const QString& loginHint);
// S256 of a code verifier, base64url without padding.
QByteArray pkceChallenge(const QByteArray& verifier);

}  // namespace quorvel::oauth

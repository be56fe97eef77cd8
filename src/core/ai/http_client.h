#pragma once

// The HTTP side of the AI assistant: one JSON POST per call over a network access
// manager of its own, with a limit on the whole exchange.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <utility>

#include "core/errors.h"

class QNetworkAccessManager;

namespace quorvel {

// The request never got a complete answer: bad address, no connection, TLS failure,
// a broken response or the time limit. The message is the network layer's own text.
class HttpTransportError : public Error {
    using Error::Error;
};

struct HttpResponse {
    int status = 0;
    QByteArray bytes;  // the body as received (after any content decoding)
    QString text;      // the body as text: the charset of its Content-Type, UTF-8 by default
};

// Header names and values in the order they go on the wire.
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one POST and reads the whole response within `timeout`. Any status is a
    // response; redirects are not followed (they come back as their 3xx status), no
    // cookies are sent or kept and nothing is cached. Other addresses than loopback ones
    // go through the application's proxy settings. Raises HttpTransportError when no
    // complete response arrives.
    QCoro::Task<HttpResponse> post(QUrl url, HttpHeaders headers, QByteArray body,
                                   std::chrono::milliseconds timeout);

private:
    std::unique_ptr<QNetworkAccessManager> manager_;
};

}  // namespace quorvel

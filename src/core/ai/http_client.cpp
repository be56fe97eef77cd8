#include "core/ai/http_client.h"

#include <qcoro/qcoronetworkreply.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QStringDecoder>

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// CR, LF and NUL would end the header line early and let the rest of the value be
// read as further headers.
bool isSafeFieldText(const QByteArray& text) {
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

// Failures of the connection itself, as opposed to the error codes the network layer
// derives from a complete response's HTTP status (400 comes back as an "invalid
// operation", 407 as a proxy error: those still are responses).
bool isTransportFailure(QNetworkReply::NetworkError error) {
    const int code = int(error);
    // Network errors (1–99) and failures to reach a proxy (101–104).
    return (code > QNetworkReply::NoError && code <= QNetworkReply::ProxyTimeoutError) ||
           error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
}

// The network layer's description of a failure, in the user's language where it is a
// common one.
QString failureText(const QNetworkReply& reply) {
    switch (reply.error()) {
        case QNetworkReply::ConnectionRefusedError:
            return u"сервер отклонил соединение"_s;
        case QNetworkReply::RemoteHostClosedError:
            return u"сервер закрыл соединение"_s;
        case QNetworkReply::HostNotFoundError:
            return u"сервер «"_s + reply.url().host() + u"» не найден"_s;
        case QNetworkReply::TimeoutError:
            return u"сервер не отвечает"_s;
        case QNetworkReply::SslHandshakeFailedError:
            return u"не удалось установить защищённое соединение ("_s + reply.errorString() +
                   u")"_s;
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            return u"сеть недоступна"_s;
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return u"прокси-сервер недоступен или отказал в соединении ("_s + reply.errorString() +
                   u")"_s;
        case QNetworkReply::ProtocolFailure:
            return u"сервер прислал повреждённый ответ"_s;
        default:
            return reply.errorString();
    }
}

QString bodyText(const QByteArray& bytes, const QByteArray& contentType) {
    for (const QByteArray& rawParam : contentType.split(';')) {
        const QByteArray param = rawParam.trimmed();
        if (!param.toLower().startsWith("charset=")) {
            continue;
        }
        QByteArray name = param.mid(8).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) {
            name = name.mid(1, name.size() - 2);
        }
        QStringDecoder decoder(name.constData());
        if (decoder.isValid()) {
            return decoder.decode(bytes);
        }
        break;
    }
    return QString::fromUtf8(bytes);
}

QString durationText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return QString::number(limit.count() / 1000) + u" с"_s;
    }
    return QString::number(limit.count()) + u" мс"_s;
}

}  // namespace

HttpClient::HttpClient() : manager_(std::make_unique<QNetworkAccessManager>()) {
    manager_->setAutoDeleteReplies(false);
}

HttpClient::~HttpClient() = default;

QCoro::Task<HttpResponse> HttpClient::post(QUrl url, HttpHeaders headers, QByteArray body,
                                           std::chrono::milliseconds timeout) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http"_s && scheme != u"https"_s) || url.host().isEmpty()) {
        throw HttpTransportError(u"неверный адрес сервера (нужен адрес вида https://…)"_s);
    }
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) {
        if (!isSafeFieldText(name) || !isSafeFieldText(value)) {
            throw HttpTransportError(u"заголовок «"_s + QString::fromLatin1(name) +
                                     u"» содержит недопустимые символы"_s);
        }
        request.setRawHeader(name, value);
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    // The manager owns the reply; should it go away during the wait, so does the reply.
    QPointer<QNetworkReply> reply = manager_->post(request, body);
    auto release = qScopeGuard([&reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    const bool finished = co_await qCoro(reply.get()).waitForFinished(timeout);
    if (!reply) {
        throw HttpTransportError(u"запрос прерван"_s);
    }
    if (!finished) {
        reply->abort();
        throw HttpTransportError(u"сервер не ответил за "_s + durationText(timeout));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || isTransportFailure(reply->error())) {
        throw HttpTransportError(failureText(*reply));
    }
    HttpResponse response;
    response.status = status.toInt();
    response.bytes = reply->readAll();
    response.text = bodyText(response.bytes, reply->rawHeader("Content-Type"));
    co_return response;
}

}  // namespace quorvel

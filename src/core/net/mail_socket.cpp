/*
 * Runs one TCP or TLS connection for coroutines that need a deadline on each step. Whatever has to
 * wait goes through wait(), which tests a condition with ready(), suspends on a SocketEvent until
 * the socket signals or the time runs out, and then tests again. A wait that fails drops the
 * socket before it throws, so a caller that wants to go on must call connectTo() again. socket_ is
 * null between connections and can become null during a suspension, so code that resumes has to
 * look at it afresh.
 */
#include "core/net/mail_socket.h"

#include <QSslError>
#include <QTimer>
#include <coroutine>
#include <memory>

#include "core/errors.h"

namespace quorvel::net {

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

// Suspends the awaiting coroutine until the socket reports anything (state change,
// data, bytes written, an error) or the time is up. The caller re-checks its own
// condition afterwards. Wake-ups are queued, so the coroutine never runs inside the
// socket's own signal emission.
class SocketEvent {
public:
    SocketEvent(QSslSocket* socket, milliseconds timeout) : socket_(socket), timeout_(timeout) {}
    // The source keeps a fresh State and no context, so its destructor marks only that fresh State
    // as fired and deletes nothing. Sharing the old State would cancel the wait that was just
    // moved.
    SocketEvent(SocketEvent&& other) noexcept
        : socket_(other.socket_),
          timeout_(other.timeout_),
          state_(std::exchange(other.state_, std::make_shared<State>())),
          context_(std::exchange(other.context_, nullptr)) {}
    SocketEvent(const SocketEvent&) = delete;
    SocketEvent& operator=(const SocketEvent&) = delete;
    SocketEvent& operator=(SocketEvent&&) = delete;
    ~SocketEvent() {
        state_->fired = true;  // a late queued wake-up must not resume a finished wait
        if (context_) {
            // Not a plain delete: this destructor can run inside fire, while a slot bound to
            // context_ is still on the call stack.
            context_->deleteLater();
        }
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        state_->handle = handle;
        context_ = new QObject();
        // The slots hold the State and not the awaiter, because resume() can destroy the awaiter
        // before fire returns.
        auto state = state_;
        auto fire = [state] {
            if (!state->fired) {
                // Set before resume(), so that wake-ups already queued behind this one (a
                // disconnected after a readyRead, say) do nothing.
                state->fired = true;
                state->handle.resume();
            }
        };
        constexpr auto queued = Qt::QueuedConnection;
        QObject::connect(socket_, &QAbstractSocket::connected, context_, fire, queued);
        QObject::connect(socket_, &QSslSocket::encrypted, context_, fire, queued);
        QObject::connect(socket_, &QIODevice::readyRead, context_, fire, queued);
        QObject::connect(socket_, &QIODevice::bytesWritten, context_, fire, queued);
        // Until::written needs this over TLS: bytesWritten can come while encrypted bytes are
        // still waiting in the socket.
        QObject::connect(socket_, &QSslSocket::encryptedBytesWritten, context_, fire, queued);
        QObject::connect(socket_, &QAbstractSocket::disconnected, context_, fire, queued);
        QObject::connect(socket_, &QAbstractSocket::errorOccurred, context_, fire, queued);
        // Lets a wait end soon after the socket is deleted instead of sleeping until its time-out.
        QObject::connect(socket_, &QObject::destroyed, context_, fire, queued);
        auto* timer = new QTimer(context_);
        timer->setSingleShot(true);
        // A timer fires from the event loop anyway, so this connection need not be queued. The
        // timer is a child of context_ and goes with it.
        QObject::connect(timer, &QTimer::timeout, context_, fire);
        timer->start(std::max(timeout_, milliseconds(1)));
    }
    void await_resume() const noexcept {}

private:
    struct State {
        std::coroutine_handle<> handle;
        bool fired = false;
    };
    QPointer<QSslSocket> socket_;
    milliseconds timeout_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    QObject* context_ = nullptr;
};

// Text for error messages: 1500 ms gives "1.5", 30000 ms gives "30".
QString seconds(milliseconds ms) {
    return QString::number(double(ms.count()) / 1000.0);
}

}  // namespace

MailSocket::MailSocket(QString protocol, QObject* parent)
    : QObject(parent), protocol_(std::move(protocol)) {}

MailSocket::~MailSocket() {
    abort();
}

// Looks at the TCP state only, so it is also true while a TLS handshake is still running.
bool MailSocket::isOpen() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool MailSocket::isEncrypted() const {
    return socket_ && socket_->isEncrypted();
}

// A wait still suspended on the socket is woken by its disconnected or destroyed signal, and
// raises "not connected" when it finds socket_ null.
void MailSocket::abort() {
    if (socket_) {
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
}

// Dereferences socket_ without a test, so the caller must have checked it, as wait() does on each
// round.
bool MailSocket::ready(Until what, qint64 have) const {
    switch (what) {
        case Until::connected:
            // With implicit TLS the TCP connection alone is not enough: the mode is no longer
            // UnencryptedMode, so the handshake must be finished too.
            return socket_->state() == QAbstractSocket::ConnectedState &&
                   (socket_->mode() == QSslSocket::UnencryptedMode || socket_->isEncrypted());
        case Until::encrypted:
            return socket_->isEncrypted();
        case Until::readable:
            // Strictly more: with have = 100 the wait ends at 101 buffered bytes, so a caller
            // holding a partial answer is not woken for the same bytes.
            return socket_->bytesAvailable() > have;
        case Until::written:
            // Over TLS, data passes through two buffers, plain bytes first and then encrypted
            // ones; both must be empty.
            return socket_->bytesToWrite() == 0 && socket_->encryptedBytesToWrite() == 0;
    }
    return false;
}

void MailSocket::raiseFailure(const QString& during) {
    // The code and text are read before abort(), which sets socket_ to null.
    const QAbstractSocket::SocketError code =
        socket_ ? socket_->error() : QAbstractSocket::RemoteHostClosedError;
    QString detail = socket_ ? socket_->errorString() : u"connection closed"_s;
    const QString where = protocol_ + u' ' + peer_ + u": "_s;
    abort();
    switch (code) {
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            // The collected certificate errors say more than the socket's general text, so they
            // replace it when there are some.
            if (!sslErrors_.isEmpty()) {
                detail = sslErrors_;
            }
            throw TlsHandshakeError(
                where + u"TLS handshake failed (certificate or encryption): "_s + detail);
        case QAbstractSocket::SocketTimeoutError:
            throw TimeoutError(where + u"socket timeout during "_s + during);
        default:
            throw SocketError(where + u"socket error during "_s + during + u": "_s + detail);
    }
}

QCoro::Task<bool> MailSocket::wait(Until what, milliseconds timeout, qint64 have,
                                   bool keepOnTimeout) {
    // Fixed once for the whole call, so unrelated wake-ups do not extend it: with a 30 s timeout
    // and a wake-up after 10 s, the next suspension lasts at most 20 s.
    const auto deadline = Clock::now() + timeout;
    const QString during = what == Until::connected   ? u"connect"_s
                           : what == Until::encrypted ? u"TLS handshake"_s
                           : what == Until::written   ? u"write"_s
                                                      : u"read"_s;
    while (true) {
        if (!socket_) {
            throw SocketError(protocol_ + u' ' + peer_ + u": not connected"_s);
        }
        // Tested before the socket state, so that data the peer sent just before closing is still
        // delivered and not reported as a failure.
        if (ready(what, have)) {
            co_return true;
        }
        const auto state = socket_->state();
        // A closing socket may still hand over incoming data, so a reader goes on waiting;
        // connecting, encrypting or writing cannot succeed any more.
        if (state == QAbstractSocket::UnconnectedState ||
            (state == QAbstractSocket::ClosingState && what != Until::readable)) {
            raiseFailure(during);
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (keepOnTimeout) {
                co_return false;
            }
            const QString where = protocol_ + u' ' + peer_ + u": "_s;
            abort();
            throw TimeoutError(where + u"no answer within "_s + seconds(timeout) +
                               u" s (timeout during "_s + during + u')');
        }
        co_await SocketEvent(socket_, left);
    }
}

QCoro::Task<> MailSocket::connectTo(const QString& host, quint16 port, bool implicitTls,
                                    bool allowBadCertificate, milliseconds timeout) {
    // Drops an earlier connection first. peer_ is set before anything can fail because the error
    // texts use it, and sslErrors_ is cleared so that an old certificate problem is not blamed on
    // this attempt. host is a reference, so it must not be used after the co_await below.
    abort();
    peer_ = host + u':' + QString::number(port);
    allowBadCertificate_ = allowBadCertificate;
    sslErrors_.clear();
    socket_ = new QSslSocket(this);
    // Must stay a direct connection: ignoreSslErrors() has an effect only if it is called while
    // sslErrors is being emitted.
    connect(socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& e : errors) {
            texts.append(e.errorString());
        }
        sslErrors_ = texts.join(u"; "_s);
        if (allowBadCertificate_) {
            socket_->ignoreSslErrors();
        }
    });
    if (implicitTls) {
        socket_->connectToHostEncrypted(host, port);
    } else {
        socket_->connectToHost(host, port);
    }
    // One time limit covers the TCP connection and, with implicit TLS, the handshake as well.
    co_await wait(Until::connected, timeout);
}

QCoro::Task<> MailSocket::startTls(milliseconds timeout) {
    if (!isOpen()) {
        throw SocketError(protocol_ + u' ' + peer_ + u": not connected"_s);
    }
    socket_->startClientEncryption();
    co_await wait(Until::encrypted, timeout);
}

QCoro::Task<> MailSocket::waitForMore(qint64 have, milliseconds timeout) {
    co_await wait(Until::readable, timeout, have);
}

QCoro::Task<bool> MailSocket::waitReadable(qint64 have, milliseconds timeout, bool keepOnTimeout) {
    co_return co_await wait(Until::readable, timeout, have, keepOnTimeout);
}

QByteArray MailSocket::takeAll() {
    return socket_ ? socket_->readAll() : QByteArray();
}

QCoro::Task<QByteArray> MailSocket::readLine(milliseconds timeout, qint64 maxLength) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (socket_ && socket_->canReadLine()) {
            co_return socket_->readLine();
        }
        const qint64 have = socket_ ? socket_->bytesAvailable() : 0;
        // Reached only while no newline is buffered. With the default limit, 1048577 bytes without
        // a line end raise the error.
        if (have > maxLength) {
            abort();
            throw ProtocolError(protocol_ + u' ' + peer_ + u": server line too long"_s);
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // Passing have makes the wait end only on new bytes; with 0, a partial line would satisfy
        // it at once and this loop would spin. Clamping left keeps a negative time out of the
        // error text.
        co_await wait(Until::readable, std::max(left, milliseconds(0)), have);
    }
}

void MailSocket::write(const QByteArray& bytes) {
    if (!isOpen()) {
        throw SocketError(protocol_ + u' ' + peer_ + u": connection closed"_s);
    }
    // Only queues the bytes; flush() waits until they have gone out.
    socket_->write(bytes);
}

QCoro::Task<> MailSocket::flush(milliseconds timeout) {
    co_await wait(Until::written, timeout);
}

}  // namespace quorvel::net

#pragma once

// The transport under our IMAP and SMTP clients: a QSslSocket with implicit TLS or
// STARTTLS, certificate checking (or, for one connection, acceptance of every
// certificate), explicit time-outs, and coroutine reads. Failures are raised as
// SocketError, TimeoutError or TlsHandshakeError (core/errors.h).

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <chrono>

namespace quorvel::net {

using std::chrono::milliseconds;

class MailSocket : public QObject {
    Q_OBJECT

public:
    // `protocol` ("IMAP", "SMTP") prefixes the error texts.
    explicit MailSocket(QString protocol, QObject* parent = nullptr);
    ~MailSocket() override;

    // Opens the connection, with TLS from the first byte when `implicitTls`. With
    // `allowBadCertificate` every certificate error is accepted for this connection.
    QCoro::Task<> connectTo(const QString& host, quint16 port, bool implicitTls,
                            bool allowBadCertificate, milliseconds timeout);
    // Upgrades the plain connection to TLS (after the protocol's STARTTLS exchange).
    QCoro::Task<> startTls(milliseconds timeout);

    // Waits until more bytes than `have` are buffered (or raises on close/time-out).
    QCoro::Task<> waitForMore(qint64 have, milliseconds timeout);
    // The same; with `keepOnTimeout`, nothing within `timeout` returns false and leaves
    // the connection open (a quiet peer is not an error there).
    QCoro::Task<bool> waitReadable(qint64 have, milliseconds timeout, bool keepOnTimeout);
    // Everything buffered so far.
    QByteArray takeAll();
    // One line up to and including "\n" (raises on close/time-out, or when a line
    // grows beyond `maxLength`).
    QCoro::Task<QByteArray> readLine(milliseconds timeout, qint64 maxLength = 1 << 20);

    // Queues bytes for sending; raises SocketError when the connection is gone.
    void write(const QByteArray& bytes);
    // Waits until everything written has left the socket buffer.
    QCoro::Task<> flush(milliseconds timeout);

    bool isOpen() const;
    bool isEncrypted() const;
    // Closes at once, dropping unsent data. Safe to call at any time.
    void abort();

    QSslSocket* socket() const { return socket_; }
    const QString& peer() const { return peer_; }

private:
    enum class Until { connected, encrypted, readable, written };
    // False only for a time-out with `keepOnTimeout`; otherwise a time-out aborts the
    // connection and raises.
    QCoro::Task<bool> wait(Until what, milliseconds timeout, qint64 have = 0,
                           bool keepOnTimeout = false);
    [[noreturn]] void raiseFailure(const QString& during);
    bool ready(Until what, qint64 have) const;

    QString protocol_;
    QString peer_;
    QSslSocket* socket_ = nullptr;
    bool allowBadCertificate_ = false;
    QString sslErrors_;
};

}  // namespace quorvel::net

#pragma once

// One IMAP connection: transport (implicit TLS, STARTTLS or plain through MailSocket),
// greeting, capabilities, LOGIN, and tagged commands whose untagged responses are
// handed over typed as they arrive. One command runs at a time.
//
// Failures: the transport's SocketError / TimeoutError / TlsHandshakeError; ImapError
// for a NO or BAD (the connection stays usable); ParseError for bytes that break the
// grammar, which also drops the connection.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/imap/command.h"
#include "core/imap/imap_errors.h"
#include "core/imap/imap_types.h"
#include "core/imap/parser.h"
#include "core/models/models.h"

namespace quorvel::net {
class MailSocket;
}

namespace quorvel::imap {

using std::chrono::milliseconds;

struct Timeouts {
    milliseconds connect{20000};   // TCP connect, TLS handshake and greeting, each
    milliseconds response{60000};  // silence allowed while a command's answer is awaited
};

// What SELECT reports about a folder.
struct MailboxStatus {
    qint64 exists = 0;
    std::optional<qint64> uidValidity;
    std::optional<qint64> uidNext;
};

struct CommandResult {
    StatusResponse status;     // the tagged OK
    QList<Response> untagged;  // those the handler did not take
};

class Connection {
public:
    // Gets each untagged response of the running command as it arrives; returns true
    // when it took the response, false to have it collected in CommandResult::untagged.
    using Handler = std::function<bool(Response&)>;

    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setTimeouts(Timeouts t) { timeouts_ = t; }

    // Connects, reads the greeting and the capabilities; with `starttls`, upgrades
    // the connection first (and reads the capabilities again).
    QCoro::Task<> open(QString host, quint16 port, Security security, bool allowBadCertificate);
    // LOGIN with both texts quoted or sent as literals.
    QCoro::Task<> login(QString user, QString password);
    // LOGOUT, waiting at most `timeout` for the answer; then the connection is closed.
    QCoro::Task<> logout(milliseconds timeout);

    // Sends a command and waits for its tagged answer; `timeout` (0: the default)
    // bounds every wait for server bytes. Raises ImapError on NO or BAD.
    QCoro::Task<CommandResult> execute(Command command, milliseconds timeout = milliseconds(0),
                                       Handler handler = {});

    // SELECT with the counts the server reports.
    QCoro::Task<MailboxStatus> select(QString path);

    bool isOpen() const;
    bool isLoggedIn() const { return loggedIn_ && isOpen(); }
    bool hasCapability(QByteArrayView name) const;
    QString peer() const;

    // Closes at once (no LOGOUT). Safe at any time.
    void close();
    // A last LOGOUT written without waiting, then closed: for a session going away.
    void release();

private:
    // The next response already received, or none; a parse error closes the connection.
    std::optional<Response> nextBuffered();
    QCoro::Task<Response> readResponse(milliseconds timeout);
    QCoro::Task<StatusResponse> readUntilTagged(const QByteArray& tag, milliseconds timeout,
                                                Handler& handler, QList<Response>& collected,
                                                bool stopAtContinuation);
    void readAvailable();
    void note(const Response& r);
    QCoro::Task<> refreshCapabilities();

    std::unique_ptr<net::MailSocket> socket_;
    Parser parser_;
    Timeouts timeouts_;
    QList<QByteArray> capabilities_;
    QString byeText_;
    int nextTag_ = 0;
    int capabilityUpdates_ = 0;
    bool loggedIn_ = false;
    bool busy_ = false;
};

}  // namespace quorvel::imap

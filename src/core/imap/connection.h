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
    std::optional<qint64> highestModSeq;  // with CONDSTORE or QRESYNC (RFC 7162)
    bool noModSeq = false;                // the folder keeps no mod-sequences
};

// How a folder is selected.
struct SelectOptions {
    bool readOnly = false;   // EXAMINE instead of SELECT
    bool condstore = false;  // "(CONDSTORE)": the folder's HIGHESTMODSEQ is reported
    // "(QRESYNC (…))" (needs ENABLE QRESYNC): the folder as the client last saw it. The
    // server answers with VANISHED (EARLIER) for the UIDs of minUid:maxUid that left since
    // `modseq`, and a FETCH with the flags of every message changed since then.
    struct Known {
        qint64 uidValidity = 0;
        qint64 modseq = 0;
        qint64 minUid = 0;
        qint64 maxUid = 0;
    };
    std::optional<Known> qresync;
};

// Why an IDLE ended.
enum class IdleEnd {
    quiet,   // nothing arrived for the quiet time; DONE was answered, so the link is alive
    limit,   // the time limit of one IDLE passed
    server,  // the server ended the command itself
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
    // AUTHENTICATE with a one-message SASL mechanism (XOAUTH2, OAUTHBEARER): `response`
    // goes along with the command when the server offers SASL-IR, else after its "+". A
    // challenge after the response is the server's refusal: `failureAnswer` answers it and
    // the tagged NO follows. Raises ImapError on NO or BAD; the connection stays usable, so
    // a caller may try again with another token. Neither text appears in an error.
    QCoro::Task<> authenticate(QByteArray mechanism, QByteArray response, QByteArray failureAnswer);
    // LOGOUT, waiting at most `timeout` for the answer; then the connection is closed.
    QCoro::Task<> logout(milliseconds timeout);

    // Sends a command and waits for its tagged answer; `timeout` (0: the default)
    // bounds every wait for server bytes. Raises ImapError on NO or BAD, and MailError
    // when a response of the answer could not be read (the rest of the answer was read:
    // the connection stays in step and usable).
    QCoro::Task<CommandResult> execute(Command command, milliseconds timeout = milliseconds(0),
                                       Handler handler = {});

    // Several commands without literals in flight at once (at most `window` unanswered):
    // the server works on the next while the answer of one is read. Untagged responses go
    // to `handler`; the result holds each command's tagged answer in order. A NO or BAD
    // fails only its own command (it is in the result, not raised); so does a tagged
    // answer that could not be read (as BAD). An unreadable untagged response raises
    // MailError once every command has ended.
    QCoro::Task<QList<StatusResponse>> pipeline(QList<Command> commands, Handler handler,
                                                int window = 4);

    // SELECT (or EXAMINE) with the counts the server reports. The untagged responses go
    // to `handler` as in execute() (a QRESYNC select brings VANISHED and FETCH ones).
    QCoro::Task<MailboxStatus> select(QString path, SelectOptions options = {},
                                      Handler handler = {});

    // ENABLE (RFC 5161) of protocol extensions; isEnabled() tells which the server
    // turned on.
    QCoro::Task<> enable(QList<QByteArray> extensions);
    bool isEnabled(QByteArrayView extension) const;

    // IDLE (RFC 2177) on the selected folder: every untagged response that arrives
    // while idling goes to `handler` (its answer is ignored). `onIdling` runs once the
    // server has accepted the command. The wait ends when nothing at all arrived for
    // `quiet`, when `limit` has passed, or when the server ends the command; DONE is then
    // sent and its answer awaited within the response time-out, which also proves the
    // connection alive. A connection that went quiet for good ends in TimeoutError.
    QCoro::Task<IdleEnd> idle(milliseconds limit, milliseconds quiet, Handler handler,
                              std::function<void()> onIdling = {});

    // Bytes received on this connection so far.
    qint64 bytesRead() const { return bytesRead_; }
    // How many EXISTS responses arrived on this connection so far, whichever command
    // they came with: new messages in the selected folder are always announced so.
    qint64 existsReports() const { return existsReports_; }

    bool isOpen() const;
    bool isLoggedIn() const { return loggedIn_ && isOpen(); }
    bool hasCapability(QByteArrayView name) const;
    QString peer() const;

    // Closes at once (no LOGOUT). Safe at any time.
    void close();
    // A last LOGOUT written without waiting, then closed: for a session going away.
    void release();

private:
    // The next response already received, or none. A parse error closes the connection,
    // except, with `keepOnMalformed`, a MalformedResponse: the stream is still in step.
    std::optional<Response> nextBuffered(bool keepOnMalformed = false);
    QCoro::Task<Response> readResponse(milliseconds timeout, bool keepOnMalformed = false);
    // Waits for more bytes and reads them. A time-out returns false with the connection
    // kept when `keepOnTimeout`, else it closes the connection and raises TimeoutError.
    QCoro::Task<bool> waitForBytes(milliseconds timeout, bool keepOnTimeout);
    // Reads until the command's tagged response (or, with `stopAtContinuation`, a
    // continuation request). An unreadable response in between is passed over and kept
    // in `malformed_`; an unreadable tagged response of the command ends it at once
    // with the command's error.
    QCoro::Task<StatusResponse> readUntilTagged(const QByteArray& tag, milliseconds timeout,
                                                Handler& handler, QList<Response>& collected,
                                                bool stopAtContinuation);
    // The error of a command whose answer held a response that could not be read; the
    // connection stays usable.
    MailError unreadable(const QByteArray& verb, const MalformedResponse& error) const;
    // A response with a tag no command of ours has: the stream cannot be trusted, the
    // connection is closed and ProtocolError raised.
    [[noreturn]] void unknownTag(const QByteArray& tag);
    void readAvailable();
    void note(const Response& r);
    QCoro::Task<> refreshCapabilities();
    // Writes a command (its literals as the server allows them) and reads its answer.
    QCoro::Task<> send(const Command& command, const QByteArray& tag, milliseconds timeout,
                       Handler& handler, CommandResult& result);

    std::unique_ptr<net::MailSocket> socket_;
    Parser parser_;
    Timeouts timeouts_;
    QList<QByteArray> capabilities_;
    QList<QByteArray> enabled_;
    qint64 bytesRead_ = 0;
    qint64 existsReports_ = 0;
    QString byeText_;
    int nextTag_ = 0;
    int capabilityUpdates_ = 0;
    bool loggedIn_ = false;
    bool busy_ = false;
    // The first unreadable response of the running command's answer.
    std::optional<MalformedResponse> malformed_;
};

}  // namespace quorvel::imap

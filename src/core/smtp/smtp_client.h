#pragma once

// Our SMTP client (RFC 5321) over MailSocket: implicit TLS or plain, STARTTLS with a
// second EHLO, AUTH PLAIN / AUTH LOGIN, MAIL FROM (with BODY=8BITMIME when offered),
// one RCPT TO per recipient, DATA with CRLF line ends and dot-stuffing, QUIT.
//
// Failures: socket, time-out and TLS problems come from MailSocket as SocketError,
// TimeoutError and TlsHandshakeError; a malformed reply is a ProtocolError; every
// refused reply is an SmtpError carrying the command and the server's reply.
// Passwords never appear in an error text.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>

#include "core/errors.h"
#include "core/models/models.h"
#include "core/net/mail_socket.h"

namespace quorvel::smtp {

using std::chrono::milliseconds;

// One server reply: the three-digit code and the text of each of its lines.
struct Reply {
    int code = 0;
    QStringList lines;

    bool isSuccess() const { return code >= 200 && code < 300; }
    // The code and the lines as the server wrote them, joined by spaces: "550 5.1.1 No such user".
    QString text() const;
};

// The server refused a command.
class SmtpError : public Error {
public:
    SmtpError(const QString& peer, QString command, Reply reply);
    const QString& command() const { return command_; }
    const Reply& reply() const { return reply_; }

private:
    QString command_;
    Reply reply_;
};

// The server did not accept the credentials (the final answer to AUTH was not a success).
class SmtpAuthError : public SmtpError {
    using SmtpError::SmtpError;
};

struct Timeouts {
    milliseconds connect{30000};   // TCP connect, TLS handshake and greeting
    milliseconds command{60000};   // any reply, and each block of message data leaving
    milliseconds dataEnd{180000};  // the reply after the end of the message
    milliseconds quit{5000};       // the reply to QUIT
};

// True for an address that may stand between "<" and ">" in MAIL FROM / RCPT TO: not
// empty, no CR, LF or other control character, no "<", ">" and no white space.
bool isSafeEnvelopeAddress(const QString& address);

// An address as MAIL FROM / RCPT TO carry it: an international domain name in its ASCII
// (IDNA) form, the local part as it is. Empty when the domain cannot be written so.
QString envelopeForm(const QString& address);

// True when an envelope address still holds characters beyond ASCII (in its local
// part): only a server that offers SMTPUTF8 takes it.
bool needsSmtpUtf8(const QString& envelopeAddress);

// The EHLO name for an account address: the part after its last "@" in its ASCII
// (IDNA) form, or "localhost" when there is no "@" or the part is not a usable host name.
QString ehloNameFor(const QString& email);

// A message as it follows DATA: CRLF line ends, leading dots doubled, the final "." line.
struct MessageData {
    QByteArray bytes;
};

// Encodes a rendered message (any line ends) for DATA. Linear in the size; for big
// messages call it on a worker thread.
MessageData encodeData(const QByteArray& message);

class SmtpClient {
public:
    explicit SmtpClient(Timeouts timeouts = {});
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Connects, reads the greeting and greets with EHLO; with `starttls` upgrades the
    // connection and greets again. A server that does not offer STARTTLS then fails the
    // connection with TlsHandshakeError (never continues in the clear).
    QCoro::Task<> open(QString host, quint16 port, Security security, bool allowBadCertificate,
                       QString ehloName);

    // AUTH PLAIN when the server lists PLAIN, AUTH LOGIN otherwise. Raises SmtpAuthError
    // when the final answer is not a success.
    QCoro::Task<> authenticate(QString login, QString password);

    // AUTH with a one-message SASL mechanism (XOAUTH2, OAUTHBEARER) and its initial
    // response; a 334 challenge after it is the server's refusal, answered with
    // `failureAnswer` before the final reply. Raises SmtpAuthError unless the final reply
    // is a success (a 4xx one means the server could not check the token just now).
    QCoro::Task<> authenticateBearer(QByteArray mechanism, QByteArray response,
                                     QByteArray failureAnswer);
    // The mechanisms the last EHLO answer offered for AUTH (upper-cased).
    bool offersAuth(const QString& mechanism) const { return authMechanisms_.contains(mechanism); }

    // One mail transaction. Addresses beyond ASCII go with SMTPUTF8 when the server
    // offers it; without it they are refused before anything is sent.
    QCoro::Task<> sendMail(QString from, QStringList recipients, MessageData message);

    // QUIT and disconnect; never fails.
    QCoro::Task<> quit();

    // What the last EHLO answer listed (keywords upper-cased).
    bool supports(const QString& keyword) const { return extensions_.contains(keyword); }
    // The mechanism the last authenticate() or authenticateBearer() used.
    const QString& usedMechanism() const { return usedMechanism_; }

private:
    QCoro::Task<Reply> readReply(milliseconds timeout);
    // Sends one command line and reads the reply.
    QCoro::Task<Reply> command(QByteArray line, milliseconds timeout);
    // The same, raising SmtpError unless the reply is a success. `shown` is how the
    // command appears in the error (never with credentials).
    QCoro::Task<Reply> expect(QByteArray line, QString shown, milliseconds timeout);
    QCoro::Task<> ehlo();
    QCoro::Task<> authPlain(QByteArray login, QByteArray password);
    QCoro::Task<> authLogin(QByteArray login, QByteArray password);
    QCoro::Task<> writeAll(QByteArray bytes);

    Timeouts timeouts_;
    net::MailSocket socket_;
    QString ehloName_;
    QSet<QString> extensions_;
    QSet<QString> authMechanisms_;
    QString usedMechanism_;
};

}  // namespace quorvel::smtp

#pragma once

// Building and sending outgoing mail, and checking an account's SMTP settings. Each
// send and check opens its own SMTP connection and closes it with QUIT.

#include <qcoro/qcorotask.h>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/errors.h"
#include "core/mail_engine/credentials.h"
#include "core/mime/message.h"
#include "core/models/models.h"

namespace quorvel {

// The server refused the message itself (MAIL, RCPT or DATA), with that reply code.
class SendRefusedError : public MailError {
public:
    SendRefusedError(QString message, int code) : MailError(std::move(message)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SmtpSender {
public:
    // The message in the program's outgoing layout. Attached files are read on a worker
    // thread; a file that cannot be read fails the build with a MailError.
    static QCoro::Task<mime::Message> build(AccountConfig config, QList<Addr> to, QList<Addr> cc,
                                            QString subject, QString text,
                                            std::optional<QString> inReplyTo,
                                            std::optional<QString> references,
                                            QStringList attachments);

    // Delivers `message` to `recipients` (To, Cc and Bcc together) through the account's
    // SMTP server. An envelope address that is empty or holds CR, LF, "<", ">" or white
    // space is refused with a MailError before anything is sent; a refusal of the
    // transaction is a MailError "Сервер отказал в отправке: …"; connection, TLS and
    // authentication failures arrive as the SMTP client raised them. The message is
    // rendered on a worker thread: it must not be changed until the send is over.
    static QCoro::Task<> send(AccountConfig config, mime::Message message, Credentials credentials,
                              QList<Addr> recipients);

    // True for a failure that may pass by itself: no connection, a time-out, a broken
    // TLS negotiation, a provider that cannot check a sign-in just now, or a temporary
    // refusal (a 4xx reply). A permanent refusal (5xx), a missing password or an
    // unreadable attachment is not.
    static bool isTemporaryFailure(const std::exception& error);

    // Connects, greets and authenticates; raises only MailError.
    static QCoro::Task<> verify(AccountConfig config, Credentials credentials);
};

}  // namespace quorvel

#pragma once

// The texts of a reply and of a forward: recipients, subject, quote and references.
// Pure functions, so that their rules can be checked row by row.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/models/models.h"

namespace quorvel {

struct ReplyAddresses {
    QList<Addr> to;
    QList<Addr> cc;
};

// Who a reply goes to. `own` holds the user's own addresses, lower-cased. The sender (or
// the Reply-To address) alone, or with `all` also every other recipient, never the user;
// a reply to one's own message goes to that message's recipients.
ReplyAddresses replyAddresses(const MailHeader& message, const QStringList& own, bool all);

// The subject unchanged when it already starts with "Re:" or "Ответ:" (any letter case,
// spaces before the colon allowed); otherwise "Re: " and the subject.
QString replySubject(const QString& subject);

// "15 декабря 2026, 09:05, Мария <maria@example.ru> пишет:"
QString quoteHeader(const MailHeader& message);

// Every line of `text` with "> " in front.
QString quoteLines(const QString& text);

// The body a reply starts with: two empty lines, the signature, the quote header and the
// quoted text.
QString replyBody(const QString& signature, const QString& header, const QString& quoted);

// "Fwd: " and the subject, always.
QString forwardSubject(const QString& subject);

// The body a forward starts with: two empty lines, the signature, then the forwarded
// message's header lines and its text.
QString forwardBody(const QString& signature, const MailHeader& message, const QString& text);

// The References of a reply: the answered message's own References, then its
// Message-ID, separated by a space; white space inside is folded to single spaces.
QString replyReferences(const std::optional<QString>& references,
                        const std::optional<QString>& messageId);

}  // namespace quorvel

/*
 * Builds the recipients, subjects, bodies and References text of replies and forwards out of a
 * MailHeader and plain strings. The functions keep no state between calls. replyBody takes its
 * header and quote ready made, in the forms quoteHeader and quoteLines return, while forwardBody
 * formats the header lines itself.
 */
#include "ui/actions/reply_text.h"

#include <QDateTime>
#include <QRegularExpression>

#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Only the message's address is lowered here, so an entry of `own` with a capital letter would not
// match.
bool isOwn(const Addr& address, const QStringList& own) {
    return own.contains(address.email.toLower());
}

QString signatureBlock(const QString& signature) {
    return signature.isEmpty() ? QString() : signature + u"\n\n"_s;
}

}  // namespace

ReplyAddresses replyAddresses(const MailHeader& message, const QStringList& own, bool all) {
    ReplyAddresses out;
    // A Reply-To whose address is blank counts as absent, and the reply falls back to the sender.
    const bool hasReplyTo = message.replyTo && !message.replyTo->email.trimmed().isEmpty();
    out.to.append(hasReplyTo ? *message.replyTo : message.from);
    if (all) {
        for (const Addr& a : message.to) {
            if (!isOwn(a, own) && !out.to.contains(a)) {
                out.to.append(a);
            }
        }
        for (const Addr& a : message.cc) {
            // Runs after the To loop, so somebody listed in both To and Cc stays in To alone.
            if (!isOwn(a, own) && !out.to.contains(a) && !out.cc.contains(a)) {
                out.cc.append(a);
            }
        }
    }
    // Comes last because it replaces the whole To list, a Reply-To address included; the Cc people
    // gathered above stay.
    if (isOwn(message.from, own)) {
        out.to = message.to;
    }
    return out;
}

QString replySubject(const QString& subject) {
    // The colon is required: "Report" becomes "Re: Report", while "RE : x" stays as it is.
    static const QRegularExpression prefix(u"^(re|ответ)\\s*:"_s,
                                           QRegularExpression::CaseInsensitiveOption);
    return prefix.match(subject).hasMatch() ? subject : u"Re: "_s + subject;
}

QString quoteHeader(const MailHeader& message) {
    return formatFullDate(QDateTime::fromMSecsSinceEpoch(message.date)) + u", "_s +
           message.from.full() + u" пишет:"_s;
}

QString quoteLines(const QString& text) {
    // Empty lines survive the split and get the mark too, so a blank line between paragraphs stays
    // inside the quote.
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) {
        line.prepend(u"> "_s);
    }
    return lines.join(u'\n');
}

QString replyBody(const QString& signature, const QString& header, const QString& quoted) {
    return u"\n\n"_s + signatureBlock(signature) + header + u'\n' + quoted;
}

QString forwardSubject(const QString& subject) {
    return u"Fwd: "_s + subject;
}

QString forwardBody(const QString& signature, const MailHeader& message, const QString& text) {
    QStringList to;
    for (const Addr& a : message.to) {
        to.append(a.full());
    }
    return u"\n\n"_s + signatureBlock(signature) +
           u"---------- Пересылаемое сообщение ----------\nОт: "_s + message.from.full() +
           u"\nДата: "_s + formatFullDate(QDateTime::fromMSecsSinceEpoch(message.date)) +
           u"\nТема: "_s + message.subject + u"\nКому: "_s + to.join(u", "_s) + u"\n\n"_s + text;
}

QString replyReferences(const std::optional<QString>& references,
                        const std::optional<QString>& messageId) {
    QStringList parts;
    for (const std::optional<QString>* part : {&references, &messageId}) {
        if (*part) {
            // Folding removes the line breaks a long header may carry. An absent or blank part
            // adds nothing, so no stray space appears at either end.
            const QString folded = (*part)->simplified();
            if (!folded.isEmpty()) {
                parts.append(folded);
            }
        }
    }
    return parts.join(u' ');
}

}  // namespace quorvel

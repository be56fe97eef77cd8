/*
 * Copies a mail's account, recipients, content, reply fields and send time into compose arguments,
 * so that a cancelled send can be edited again; repliedMessage and draftHeader stay unset.
 */
#include "ui/compose/compose_args.h"

namespace quorvel {

ComposeArgs ComposeArgs::fromOutgoing(const OutgoingMail& mail) {
    ComposeArgs args;
    args.accountId = mail.accountId;
    args.to = mail.to;
    args.cc = mail.cc;
    args.bcc = mail.bcc;
    args.subject = mail.subject;
    args.text = mail.text;
    args.attachments = mail.attachments;
    args.inReplyTo = mail.inReplyTo;
    args.references = mail.references;
    args.replyKey = mail.replyKey;
    args.sendAt = mail.sendAt;
    return args;
}

}  // namespace quorvel

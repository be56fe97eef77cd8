#pragma once

// What opens the compose page: a new message, a reply, a forward, a draft continued or
// a message taken back from the outbox. Built by the caller; the page copies what it
// needs and never changes it.

#include <qcoro/qcorotask.h>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/models/models.h"

class QWidget;

namespace quorvel {

struct ComposeArgs {
    std::optional<QString> accountId;  // none: the first account
    QList<Addr> to;
    QList<Addr> cc;
    QList<Addr> bcc;  // kept by a draft or a message taken back from the outbox
    QString subject;
    QString text;
    QStringList attachments;  // absolute paths of files to attach
    std::optional<QString> inReplyTo;
    std::optional<QString> references;
    std::optional<QString> replyKey;
    HeaderPtr repliedMessage;  // the message answered; enables the AI reply
    HeaderPtr draftHeader;     // the server draft this page continues
    // When a message taken back from the outbox was to go (ms since the epoch): a time
    // beyond the undo delay was chosen with "Отправить позже" and is kept.
    std::optional<qint64> sendAt;

    // The fields of a message given back by the outbox, its blind copies and time included.
    static ComposeArgs fromOutgoing(const OutgoingMail& mail);
};

// One editor per message. The key of the editor that answers the message `messageKey`,
// or that continues the draft `draftKey`; openCompose brings an open editor of the same
// key forward instead of opening a second one.
QString replyEditorKey(const QString& messageKey);
QString draftEditorKey(const QString& draftKey);
// Brings the open editor of `key` forward; false when there is none.
bool showOpenEditor(const QString& key);

// Opens the compose page over the window of `context`: a modal dialog when the window is
// at least 900 wide, otherwise a full page of the window's PageStack. Completes when the
// page has closed (sent, saved or discarded).
QCoro::Task<> openCompose(QWidget* context, ComposeArgs args);

}  // namespace quorvel

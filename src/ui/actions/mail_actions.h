#pragma once

// MailActions: the one place where a user command on a message becomes store
// operations plus the dialogs and snack messages around them. The reader, the message
// list (menus, swipes, quick buttons) and the keyboard shortcuts all call these, so a
// command behaves the same wherever it is given.
//
// `context` is the widget the command came from: it finds the store, the snack host and
// the window for dialogs. Operations that wait (a body, a dialog, a picker) check
// afterwards that `context` still exists and do nothing more when it does not.

#include <qcoro/qcorotask.h>
#include <QList>
#include <QString>

#include "core/models/models.h"

class QWidget;

namespace quorvel {

namespace MailActions {

// Opens compose with a quoted reply (to everybody with `all`); completes when it closes.
QCoro::Task<> reply(QWidget* context, HeaderPtr message, bool all = false);
// Opens compose with the message quoted and its attachments; completes when it closes.
QCoro::Task<> forward(QWidget* context, HeaderPtr message);
// Opens compose to continue a draft of the drafts folder; completes when it closes.
QCoro::Task<> openDraft(QWidget* context, HeaderPtr message);

// Undoable archive, delete and spam, with the undo offer; an empty list does nothing.
void archive(QWidget* context, const QList<HeaderPtr>& messages);
void deleteMessages(QWidget* context, const QList<HeaderPtr>& messages);
void spam(QWidget* context, const QList<HeaderPtr>& messages);

// The folder chooser, then an undoable move.
QCoro::Task<> moveDialog(QWidget* context, HeaderPtr message);
// Clears a snooze at once, or picks a time and snoozes.
QCoro::Task<> snooze(QWidget* context, HeaderPtr message);

void toggleReplyLater(QWidget* context, const HeaderPtr& message);
void toggleSetAside(QWidget* context, const HeaderPtr& message);
void toggleSeen(QWidget* context, const HeaderPtr& message);
void toggleFlag(QWidget* context, const HeaderPtr& message);

// The box chooser for the message's sender.
QCoro::Task<> changeSenderBox(QWidget* context, HeaderPtr message);
// Confirms, then opens the unsubscribe target with the platform's URL opener.
QCoro::Task<> unsubscribe(QWidget* context, HeaderPtr message);
// Edits the private note.
QCoro::Task<> editNote(QWidget* context, HeaderPtr message);

}  // namespace MailActions

}  // namespace quorvel

#pragma once

#include <qcoro/qcorotask.h>

class QWidget;

namespace quorvel {

class PaintedListView;

// Lets a store operation started from a screen run to its end; a failure becomes a snack
// message over `context` while it is still shown.
void runFrom(QWidget* context, QCoro::Task<> task);

// The list was pulled down: refreshes all accounts and keeps the list's refresh ring
// turning until that has finished.
void refreshFromList(PaintedListView* list);

}  // namespace quorvel

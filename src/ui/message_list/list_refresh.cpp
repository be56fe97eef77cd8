#include "ui/message_list/list_refresh.h"

#include <QPointer>
#include <QWidget>

#include "core/mail_engine/explain_error.h"
#include "core/store/mail_store.h"
#include "ui/widgets/painted_list_view.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

namespace quorvel {

namespace {

QCoro::Task<> guarded(QPointer<QWidget> context, QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        if (context != nullptr) {
            showSnack(context, explainError(e));
        }
    }
}

QCoro::Task<> refreshing(QPointer<PaintedListView> list, QPointer<MailStore> store) {
    try {
        co_await store->refreshAll();
    } catch (const std::exception& e) {
        if (list != nullptr) {
            showSnack(list, explainError(e));
        }
    }
    if (list != nullptr) {
        list->setRefreshing(false);
    }
}

}  // namespace

void runFrom(QWidget* context, QCoro::Task<> task) {
    // The wrapper owns the task; dropping the wrapper's handle lets it finish on its own.
    (void)guarded(context, std::move(task));
}

void refreshFromList(PaintedListView* list) {
    MailStore* store = storeRead(list);
    if (store == nullptr) {
        list->setRefreshing(false);
        return;
    }
    (void)refreshing(list, store);
}

}  // namespace quorvel

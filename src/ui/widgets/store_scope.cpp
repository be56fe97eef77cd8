#include "ui/widgets/store_scope.h"

#include <QWidget>

#include "core/store/mail_store.h"

namespace quorvel {

StoreScope::StoreScope(MailStore* store, QWidget* root) : QObject(root), store_(store) {
    setObjectName(QStringLiteral("storeScope"));
    connect(store, &MailStore::changed, this, &StoreScope::scheduleRebuild);
}

void StoreScope::scheduleRebuild() {
    if (scheduled_) {
        return;
    }
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            scheduled_ = false;
            Q_EMIT rebuild();
        },
        Qt::QueuedConnection);
}

StoreScope* StoreScope::find(QWidget* context) {
    for (QWidget* w = context; w != nullptr; w = w->parentWidget()) {
        if (auto* scope = w->findChild<StoreScope*>(QString(), Qt::FindDirectChildrenOnly)) {
            return scope;
        }
    }
    return nullptr;
}

MailStore* StoreScope::of(QWidget* context) {
    StoreScope* scope = find(context);
    return scope != nullptr ? scope->store() : nullptr;
}

MailStore* storeRead(QWidget* context) {
    return StoreScope::of(context);
}

}  // namespace quorvel

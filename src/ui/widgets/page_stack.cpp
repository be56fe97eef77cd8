#include "ui/widgets/page_stack.h"

namespace quorvel {

PageStack::PageStack(QWidget* parent) : QStackedWidget(parent) {
    setObjectName(QStringLiteral("pageStack"));
}

PageStack* PageStack::of(QWidget* context) {
    for (QWidget* w = context; w != nullptr; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<PageStack*>(w)) {
            return stack;
        }
    }
    return nullptr;
}

void PageStack::push(QWidget* page) {
    setCurrentIndex(addWidget(page));
    Q_EMIT topChanged(page);
}

void PageStack::close(QWidget* page) {
    const int index = indexOf(page);
    if (index <= 0) {
        return;
    }
    for (int i = count() - 1; i >= index; --i) {
        QWidget* gone = widget(i);
        removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    setCurrentIndex(index - 1);
    if (QWidget* shown = currentWidget()) {
        shown->setFocus();
    }
    Q_EMIT topChanged(currentWidget());
}

void closePage(QWidget* context) {
    // The page is the stack's direct child that holds `context`.
    for (QWidget* w = context; w != nullptr; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<PageStack*>(w->parentWidget())) {
            stack->close(w);
            return;
        }
    }
}

}  // namespace quorvel

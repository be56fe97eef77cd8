#pragma once

// How screens reach the one MailStore: the root widget carries a StoreScope, and any
// widget below it finds the store through its parents.

#include <QObject>
#include <QPointer>
#include <utility>

class QWidget;

namespace quorvel {

class MailStore;

class StoreScope : public QObject {
    Q_OBJECT

public:
    // Publishes `store` to every widget below `root`, which owns the scope.
    StoreScope(MailStore* store, QWidget* root);

    MailStore* store() const { return store_; }

    // The scope above `context`, or null.
    static StoreScope* find(QWidget* context);

    // Reads the store without listening (button handlers, callbacks).
    static MailStore* of(QWidget* context);

    // Reads the store with listening: `rebuild` runs on `screen` after every change of the
    // store, at most once per event-loop turn however many notifications came in it.
    template <class Rebuild>
    static MailStore* of(QWidget* screen, Rebuild&& rebuild) {
        StoreScope* scope = find(screen);
        if (scope == nullptr) {
            return nullptr;
        }
        connect(scope, &StoreScope::rebuild, screen, std::forward<Rebuild>(rebuild));
        return scope->store();
    }

Q_SIGNALS:
    // The store changed; coalesced to one signal per event-loop turn.
    void rebuild();

private:
    void scheduleRebuild();

    QPointer<MailStore> store_;
    bool scheduled_ = false;
};

// The store above `context`, without listening.
MailStore* storeRead(QWidget* context);

}  // namespace quorvel

#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include "core/models/models.h"

namespace quorvel {

class MailStore;

// The first screen under the root: a progress ring until the store has loaded its
// files, the welcome page while there is no account, and otherwise the mail window.
// It also turns the store's new-mail reports and notices into snack messages.
class HomePage : public QWidget {
    Q_OBJECT

public:
    // `parent` must lie below the root's StoreScope.
    explicit HomePage(QWidget* parent);

    enum class State { loading, welcome, main };
    State state() const { return state_; }
    // The widget of the current state.
    QWidget* content() const { return content_; }

    // The store's report of new important mail: one snack message for all of them.
    void _onNewMail(const QList<HeaderPtr>& headers);

    // The text of that snack message.
    static QString newMailText(const QList<HeaderPtr>& headers);

    static constexpr int kNoticeSeconds = 6;

private:
    void rebuild();
    void bindStore(MailStore* store);
    void openAccountWizard();
    QWidget* buildState(State state);

    State state_ = State::loading;
    QWidget* content_ = nullptr;
    QPointer<MailStore> boundStore_;
};

}  // namespace quorvel

#pragma once

// The two frames of the reader. Both follow the store's selection by themselves and
// show it in a MessageView; neither needs more than a parent.
//
//   auto* reader = new ReaderPane(parent);   // wide layouts: the right-hand pane
//   store->select(message);
//   PageStack::of(w)->push(new ReaderPage);  // narrow layout: a page over the list
//
// ReaderPane shows the empty state (with the keyboard hint) while nothing, or nothing
// known, is selected. ReaderPage has a top bar (back, "В архив", "Удалить", "Не
// прочитано") and closes itself once the selection names no message any more (deleted,
// archived, moved or snoozed away), or after "Не прочитано".
//
// Each frame keeps one MessageView, and so one web view, for every message it shows.

#include <QPointer>
#include <QWidget>

#include "core/models/models.h"
#include "core/store/mail_store.h"

class QStackedLayout;
class QToolButton;

namespace quorvel {

class EmptyState;
class MailStore;
class MessageView;

// What both frames share: they find the store once they lie below the root's StoreScope
// and show its selection after every change of the store.
class ReaderFrame : public QWidget {
    Q_OBJECT

public:
    explicit ReaderFrame(QWidget* parent);

protected:
    bool event(QEvent* event) override;
    // Shows the store's selection: null when it names no known message.
    virtual void showSelection(const HeaderPtr& message) = 0;
    // Subclasses call it at the end of their constructor.
    void bind();
    MailStore* store() const;

private:
    QPointer<MailStore> store_;
};

class ReaderPane : public ReaderFrame {
    Q_OBJECT

public:
    // `parent` lies below the root's StoreScope (or is put there before it is shown).
    explicit ReaderPane(QWidget* parent = nullptr);

    MessageView* messageView() const { return view_; }
    EmptyState* emptyState() const { return empty_; }
    // True while a message is shown (not the empty state).
    bool showsMessage() const;

protected:
    void showSelection(const HeaderPtr& message) override;

private:
    QStackedLayout* stack_;
    EmptyState* empty_;
    MessageView* view_;
};

class ReaderPage : public ReaderFrame {
    Q_OBJECT

public:
    explicit ReaderPage(QWidget* parent = nullptr);

    MessageView* messageView() const { return view_; }
    QToolButton* archiveButton() const { return archive_; }
    QToolButton* deleteButton() const { return delete_; }
    QToolButton* unreadButton() const { return unread_; }

protected:
    void showSelection(const HeaderPtr& message) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void closeSoon();

    MessageView* view_;
    QToolButton* back_;
    QToolButton* archive_;
    QToolButton* delete_;
    QToolButton* unread_;
    bool closing_ = false;
};

}  // namespace quorvel

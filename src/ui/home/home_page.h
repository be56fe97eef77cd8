#pragma once

#include <QKeySequence>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "core/models/models.h"

class QHBoxLayout;
class QLineEdit;
class QShortcut;

namespace quorvel {

class DesktopNotifier;
class Divider;
class Drawer;
class MailStore;
class MessageListPane;
class ReaderPane;
class Sidebar;

// The first screen under the root: a progress ring until the store has loaded its
// files, the welcome page while there is no account, and otherwise the mail window: the
// sidebar, the message list and the reader arranged by the window's width, with the
// keyboard shortcuts. It also turns the store's new-mail reports and notices into snack
// messages (and, while the window is in the background, into a desktop notification).
class HomePage : public QWidget {
    Q_OBJECT

public:
    // `parent` must lie below the root's StoreScope.
    explicit HomePage(QWidget* parent);
    ~HomePage() override;

    enum class State { loading, welcome, main };
    State state() const { return state_; }
    // The widget of the current state.
    QWidget* content() const { return content_; }

    // The arrangements of the mail window by width: three columns; list and reader with
    // the sidebar in a drawer; the list alone with the drawer.
    enum class Layout { wide, medium, narrow };
    static Layout layoutFor(int width);
    // The list pane's width in the wide and medium layouts.
    static int listWidthFor(int width);
    Layout layoutMode() const { return layout_; }

    static constexpr int kWideFrom = 1180;
    static constexpr int kMediumFrom = 760;
    static constexpr int kFullListFrom = 1000;  // medium windows below this get a narrower list
    static constexpr int kDrawerWidth = 290;

    // ---- parts of the mail window (null outside the main state) ----
    Sidebar* sidebar() const { return sidebar_; }
    Drawer* drawer() const { return drawer_; }
    MessageListPane* listPane() const { return list_; }
    ReaderPane* readerPane() const { return reader_; }
    QLineEdit* searchField() const;
    DesktopNotifier* notifier() const { return notifier_; }

    // ---- keyboard shortcuts ----
    // "Guarded" shortcuts do nothing while the user types in a text field; "message" ones
    // also need a selected message.
    enum class Guard { none, guarded, message };
    struct ShortcutSpec {
        QKeySequence keys;
        Guard guard;
        void (*run)(HomePage& page, MailStore& store, const HeaderPtr& selected);
    };
    static const QList<ShortcutSpec>& shortcutTable();
    const QList<QShortcut*>& shortcuts() const { return shortcuts_; }

    // ---- behaviour ----
    void _goView(const ViewSpec& spec);
    void _onSearch(const QString& text);
    void _openMessage(const HeaderPtr& header);
    void _openIfNarrow(const HeaderPtr& header);
    void _compose();
    using Action = std::function<void(MailStore& store, const HeaderPtr& selected)>;
    // Runs `action` unless the user is typing (and, with `needsMessage`, only while a
    // message is selected).
    void _key(const Action& action, bool needsMessage = false);
    void _move(int delta);
    bool _narrow() const;
    void openDrawer();
    void focusSearch();
    // Escape: leaves the search, or closes the drawer, or clears the selection.
    void escape();

    // The store's report of new important mail: one snack message for all of them.
    void _onNewMail(const QList<HeaderPtr>& headers);

    // The text of that snack message.
    static QString newMailText(const QList<HeaderPtr>& headers);
    // The window's title: the product, and the number of unread important messages.
    static QString windowTitleFor(int unreadImportant);

    static constexpr int kNoticeSeconds = 6;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void bindStore(MailStore* store);
    void openAccountWizard();
    QWidget* buildState(State state);
    QWidget* buildMain();
    void arrange();
    void placeListPane(bool withMenu, bool withCompose);
    void updateTitle();
    void runShortcut(const ShortcutSpec& spec);
    void showNewMail(const QList<HeaderPtr>& headers);

    State state_ = State::loading;
    QWidget* content_ = nullptr;
    QPointer<MailStore> boundStore_;
    Layout layout_ = Layout::wide;
    QHBoxLayout* row_ = nullptr;
    Sidebar* sidebar_ = nullptr;
    Drawer* drawer_ = nullptr;
    Divider* sideDivider_ = nullptr;
    MessageListPane* list_ = nullptr;
    Divider* readerDivider_ = nullptr;
    ReaderPane* reader_ = nullptr;
    QList<QShortcut*> shortcuts_;
    DesktopNotifier* notifier_;
};

}  // namespace quorvel

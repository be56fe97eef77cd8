#pragma once

// MessageListPane: the middle column of the main window (or the whole window when it is
// narrow). Its header shows the current view's title and the search field; its body
// lists the messages of the current view, or the screener's cards in the screener view.
// Everything it shows is read from the store; it keeps no copies between changes.
//
// How the home page uses it:
// - Callbacks::onSearch is called with the whole text at every change of the search
//   field (also with "" when its clear button empties it); the home page turns it into
//   the search view. Enter in the field runs the server search itself.
// - Callbacks::onOpen is called with the message of a clicked row (or Enter on the
//   current row, or a screener card); the home page selects it or reopens a draft.
// - Callbacks::onMenu (optional) adds the menu button, and a ring while syncing, in
//   front of the title: give it when the sidebar is not shown beside the list.
// - Callbacks::onCompose (optional) adds the floating "Написать" button (narrow layout).
// - The search text and focus belong to the home page's state, not to one pane: when a
//   layout change makes a new pane, carry them over with searchText()/setSearchText()
//   (which does not call onSearch) and searchField()->setFocus(). searchField() is also
//   the target of "/", Ctrl+F and Escape, which are the home page's shortcuts, as are J/K.
// - Up/Down/Home/End move through the list while it has the keyboard focus, Enter opens,
//   the menu key opens the row's menu. F5 is the home page's; pulling the list down at
//   its top refreshes.

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/models/models.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quorvel {

class MailStore;
class MessageListModel;
class MessageTile;
class PaintedListView;
class ProgressRing;
class ScreenerView;

class MessageListPane : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void(const QString&)> onSearch;
        std::function<void(const HeaderPtr&)> onOpen;
        std::function<void()> onMenu;     // optional
        std::function<void()> onCompose;  // optional
    };

    // `parent` must lie below the root's StoreScope.
    MessageListPane(Callbacks callbacks, QWidget* parent);

    QLineEdit* searchField() const { return search_; }
    QString searchText() const;
    // Puts `text` into the search field without calling onSearch.
    void setSearchText(const QString& text);

    QString title() const;
    PaintedListView* listView() const { return list_; }
    MessageListModel* model() const { return model_; }
    // The screener screen, or null until the screener view was first shown.
    ScreenerView* screener() const { return screener_; }
    QToolButton* menuButton() const { return menuButton_; }
    QPushButton* composeButton() const { return compose_; }
    // The row menu now open, or null.
    QMenu* openMenu() const { return menu_; }

    // Reads the store again (it also happens by itself after every store change).
    void refresh();

    // The entries of a message's menu, in order, as they read for it now.
    static QStringList menuLabels(const MailStore& store, const MailHeader& header);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildHeader();
    void onActivated(const QModelIndex& index);
    void onPart(const QModelIndex& index, int part);
    void onSwiped(const QModelIndex& index, int direction);
    void onMenuRequested(const QModelIndex& index, const QPoint& globalPos, bool touch);
    void runMenuEntry(int entry, HeaderPtr header);
    void pullRefresh();
    void followSelection();
    void placeCompose();

    Callbacks callbacks_;
    QToolButton* menuButton_ = nullptr;
    ProgressRing* syncRing_ = nullptr;
    QWidget* title_ = nullptr;
    QLineEdit* search_ = nullptr;
    QStackedWidget* body_ = nullptr;
    PaintedListView* list_ = nullptr;
    MessageListModel* model_ = nullptr;
    MessageTile* tile_ = nullptr;
    ScreenerView* screener_ = nullptr;
    QPushButton* compose_ = nullptr;
    QPointer<QMenu> menu_;
    std::optional<QString> shownSelection_;
    int shownRow_ = -1;  // the row the selection was followed to
    bool quietSearch_ = false;
};

}  // namespace quorvel

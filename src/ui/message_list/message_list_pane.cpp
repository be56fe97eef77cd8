/*
 * Builds the message column and turns what happens on its rows into store changes and mail
 * actions. Store changes and the row commands end in refresh(), which reads the store again,
 * updates the title, the sync ring, the visible page and the model, and then lets
 * followSelection() move the list's cursor. Row events arrive through onActivated(), onPart(),
 * onSwiped() and onMenuRequested(); whichever way a message is archived, deleted or marked as
 * seen, the work is done by runMenuEntry(). The header has to be built before the first refresh(),
 * which writes to the title without checking that it exists.
 */
#include "ui/message_list/message_list_pane.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/store/mail_store.h"
#include "ui/actions/mail_actions.h"
#include "ui/message_list/list_refresh.h"
#include "ui/message_list/message_list_model.h"
#include "ui/message_list/message_tile.h"
#include "ui/screener/screener_view.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/painted_list_view.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// The pane's title: one bold line, cut with an ellipsis when it does not fit.
class TitleLabel : public QWidget {
public:
    explicit TitleLabel(QWidget* parent) : QWidget(parent) {
        setObjectName(u"paneTitle"_s);
        setFont(scaledFont(font(), 1.35, QFont::Bold));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    const QString& text() const { return text_; }
    void setText(const QString& text) {
        // refresh() sets the title on every store change, so an equal text must cost no repaint.
        if (text != text_) {
            text_ = text;
            // The text is painted by hand, so assistive tools could not read it from the widget.
            // The name and the tooltip carry it in full even when the painted line is cut.
            setAccessibleName(text);
            setToolTip(text);
            update();
        }
    }
    // Neither hint depends on the text: a long title cannot widen the pane, and setText() needs
    // only update(), not a new layout. The height follows the scaled font set in the constructor.
    QSize sizeHint() const override { return {100, fontMetrics().height() + 4}; }
    QSize minimumSizeHint() const override { return {20, fontMetrics().height() + 4}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(text_, Qt::ElideRight, width()));
    }

private:
    QString text_;
};

// The values are also the positions in the menu and the indexes into menuLabels(). For example,
// archiveEntry is 5 and labels[5] is "В архив". A new entry must be put at the same place in both,
// and entryCount must stay last because it ends the loop that builds the menu.
enum MenuEntry {
    seenEntry,
    flagEntry,
    replyLaterEntry,
    setAsideEntry,
    snoozeEntry,
    archiveEntry,
    deleteEntry,
    moveEntry,
    senderBoxEntry,
    spamEntry,
    entryCount
};

// Only the seen entry's glyph depends on the message. The default branch serves spamEntry, so an
// entry added without its own case would get the block glyph without any warning.
Glyph menuGlyph(int entry, const MailHeader& header) {
    switch (entry) {
        case seenEntry:
            return header.seen ? Glyph::markUnread : Glyph::markRead;
        case flagEntry:
            return Glyph::star;
        case replyLaterEntry:
            return Glyph::reply;
        case setAsideEntry:
            return Glyph::pin;
        case snoozeEntry:
            return Glyph::alarm;
        case archiveEntry:
            return Glyph::archive;
        case deleteEntry:
            return Glyph::trash;
        case moveEntry:
            return Glyph::inboxes;
        case senderBoxEntry:
            return Glyph::important;
        default:
            return Glyph::block;
    }
}

}  // namespace

// callbacks_ is filled before the body runs, because buildHeader() and the compose block create
// their optional widgets only when the matching callback was given. Without it the pointers stay
// null, so code that uses them later has to check.
MessageListPane::MessageListPane(Callbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    setObjectName(u"messageListPane"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader();

    body_ = new QStackedWidget(this);
    // The list is the first page of the stack. The screener's page is added by refresh() when it
    // is first needed.
    list_ = new PaintedListView(body_);
    list_->setObjectName(u"messageList"_s);
    list_->setAccessibleName(u"Письма"_s);
    model_ = new MessageListModel(this);
    // The tile must be a child of the list: it casts its parent() to a widget to get the font, and
    // to PaintedListView to learn which row is hovered.
    tile_ = new MessageTile(list_);
    list_->setModel(model_);
    list_->setDelegate(tile_);
    list_->setPullToRefresh(true);
    body_->addWidget(list_);
    layout->addWidget(body_, 1);

    connect(list_, &PaintedListView::itemActivated, this, &MessageListPane::onActivated);
    connect(list_, &PaintedListView::partClicked, this, &MessageListPane::onPart);
    connect(list_, &PaintedListView::swiped, this, &MessageListPane::onSwiped);
    connect(list_, &PaintedListView::menuRequested, this, &MessageListPane::onMenuRequested);
    connect(list_, &PaintedListView::refreshRequested, this, [this] { refreshFromList(list_); });

    if (callbacks_.onCompose) {
        compose_ =
            new QPushButton(glyphIcon(Glyph::edit, QPalette::HighlightedText), u"Написать"_s, this);
        compose_->setObjectName(u"composeButton"_s);
        compose_->setProperty("filled", true);
        compose_->setIconSize(QSize(18, 18));
        compose_->setMinimumWidth(150);
        compose_->setCursor(Qt::PointingHandCursor);
        connect(compose_, &QPushButton::clicked, this, [this] { callbacks_.onCompose(); });
        // The button is in no layout. It floats over the body, so it has to be raised here and
        // positioned by placeCompose().
        compose_->raise();
    }

    StoreScope::of(this, [this] { refresh(); });
    // The scope's callback serves later store changes; this call fills the pane right away.
    refresh();
}

void MessageListPane::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(u"paneHeader"_s);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(16, 12, 16, 10);
    column->setSpacing(10);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    if (callbacks_.onMenu) {
        menuButton_ = new QToolButton(header);
        menuButton_->setObjectName(u"menuButton"_s);
        menuButton_->setIcon(glyphIcon(Glyph::menu));
        menuButton_->setIconSize(QSize(22, 22));
        menuButton_->setAutoRaise(true);
        menuButton_->setToolTip(u"Меню"_s);
        menuButton_->setAccessibleName(u"Меню"_s);
        connect(menuButton_, &QToolButton::clicked, this, [this] { callbacks_.onMenu(); });
        row->addWidget(menuButton_);
    }
    title_ = new TitleLabel(header);
    row->addWidget(title_, 1);
    // The ring depends on the same callback as the menu button, which is why refresh() tests
    // syncRing_ for null.
    if (callbacks_.onMenu) {
        syncRing_ = new ProgressRing(18, header);
        syncRing_->setObjectName(u"syncRing"_s);
        syncRing_->hide();
        row->addWidget(syncRing_);
    }
    column->addLayout(row);

    search_ = new QLineEdit(header);
    search_->setObjectName(u"searchField"_s);
    search_->setPlaceholderText(u"Поиск по всей почте ( / )"_s);
    search_->setAccessibleName(u"Поиск"_s);
    QAction* glass = search_->addAction(glyphIcon(Glyph::search, QPalette::PlaceholderText),
                                        QLineEdit::LeadingPosition);
    glass->setText(u"Поиск"_s);
    glass->setToolTip(u"Поиск"_s);
    connect(glass, &QAction::triggered, search_, [this] { search_->setFocus(); });
    QAction* clear = search_->addAction(glyphIcon(Glyph::close, QPalette::PlaceholderText),
                                        QLineEdit::TrailingPosition);
    clear->setObjectName(u"clearSearch"_s);
    clear->setText(u"Очистить поиск"_s);
    clear->setToolTip(u"Очистить поиск"_s);
    clear->setVisible(false);
    // The line edit shows its actions as tool buttons: they carry the actions' texts.
    for (QToolButton* button : search_->findChildren<QToolButton*>()) {
        if (QAction* action = button->defaultAction()) {
            button->setAccessibleName(action->text());
            button->setToolTip(action->toolTip());
        }
    }
    // clear() emits textChanged, so the handler below hides this action and reports the empty
    // text; nothing more is needed here.
    connect(clear, &QAction::triggered, search_, [this] { search_->clear(); });
    // textChanged also fires when the text is set from code. quietSearch_ holds back only the
    // callback, so the clear action follows the text in both cases.
    connect(search_, &QLineEdit::textChanged, this, [this, clear](const QString& text) {
        clear->setVisible(!text.isEmpty());
        if (!quietSearch_ && callbacks_.onSearch) {
            callbacks_.onSearch(text);
        }
    });
    connect(search_, &QLineEdit::returnPressed, this, [this] {
        if (MailStore* store = storeRead(this)) {
            runFrom(this, store->searchOnServer(search_->text()));
        }
    });
    column->addWidget(search_);
    layout()->addWidget(header);
}

QString MessageListPane::searchText() const {
    return search_->text();
}

// QLineEdit emits textChanged before setText() returns, so it is enough to hold the flag during
// that one call. A signal delivered later would escape it.
void MessageListPane::setSearchText(const QString& text) {
    quietSearch_ = true;
    search_->setText(text);
    quietSearch_ = false;
}

QString MessageListPane::title() const {
    // The member is a plain QWidget pointer because TitleLabel is known only inside this source
    // file. The cast holds as long as buildHeader() puts nothing else into title_.
    return static_cast<TitleLabel*>(title_)->text();
}

// The order counts: the model gets its store and its new rows before followSelection() asks it
// where the selected message is. Without a store the pane leaves everything as it was.
void MessageListPane::refresh() {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    if (model_->store() != store) {
        model_->setStore(store);
    }
    static_cast<TitleLabel*>(title_)->setText(MessageListModel::title(*store, store->view));
    if (syncRing_ != nullptr) {
        syncRing_->setVisible(store->isSyncing());
    }
    if (store->view.kind == ViewKind::screener) {
        // Once made, the screener's page is kept for later visits. It is refreshed from here only
        // while its view is the current one.
        if (screener_ == nullptr) {
            screener_ = new ScreenerView(callbacks_.onOpen, body_, false);
            body_->addWidget(screener_);
        }
        body_->setCurrentWidget(screener_);
        screener_->refresh();
    } else {
        body_->setCurrentWidget(list_);
    }
    // When the model reports true, the remembered selection is dropped and the cursor cleared.
    // followSelection() then finds a difference for a selected message and places the cursor
    // again, even if its key and row are the same as before.
    if (model_->refresh()) {
        shownSelection_.reset();
        list_->selectionModel()->clearCurrentIndex();
    }
    followSelection();
}

// Keeps the keyboard cursor on the store's selected message and that message in view,
// whenever the selection changed (J/K, a snack's "Открыть", a click) or the selected
// message moved to another row (read, it goes from «Новое для вас» to «Просмотренное»).
void MessageListPane::followSelection() {
    MailStore* store = model_->store();
    if (store == nullptr) {
        return;
    }
    const int row = store->selectedKey ? model_->rowOfKey(*store->selectedKey) : -1;
    // Both key and row are compared. If the selected message moves from row 2 to row 7, the key is
    // equal but the row is not, so the cursor follows. If neither changed, returning here keeps an
    // unrelated store change from scrolling the list away from where the user left it.
    if (store->selectedKey == shownSelection_ && row == shownRow_) {
        return;
    }
    // Both are remembered even when the message is not in the list. If it turns up later, the row
    // changes from -1 to a real one and the cursor is moved then.
    shownSelection_ = store->selectedKey;
    shownRow_ = row;
    if (row < 0) {
        return;
    }
    const QModelIndex index = model_->index(row);
    // NoUpdate moves only the current index and leaves Qt's own selection alone. The highlight of
    // the open message is painted from the row's data instead.
    list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    list_->scrollTo(index);
}

// Handles a row activated as a whole: every kind that can do something gets a default action, and
// for all but messages that means passing a default part to onPart().
void MessageListPane::onActivated(const QModelIndex& index) {
    const MessageListItem& item = model_->item(index.row());
    switch (item.kind) {
        case ListItemKind::message:
            if (callbacks_.onOpen) {
                callbacks_.onOpen(model_->headerAt(index.row()));
            }
            break;
        case ListItemKind::chips:
            // Picks the first visible chip, since chipsOf() puts the reply-later chip first and
            // leaves out a chip whose count is 0. With 0 to reply to and 3 set aside, the
            // set-aside view opens.
            onPart(index, model_->extras().replyLater > 0 ? MessageTile::replyLaterChip
                                                          : MessageTile::setAsideChip);
            break;
        case ListItemKind::loadOlder:
            onPart(index, MessageTile::button);
            break;
        case ListItemKind::serverSearch:
            // While a server search runs, the row shows a turning arc instead of its button, so
            // activating it must not start another search.
            if (!model_->extras().searching) {
                onPart(index, MessageTile::button);
            }
            break;
        case ListItemKind::groupLabel:
        case ListItemKind::emptyState:
            break;
    }
}

// `part` is a number from MessageTile::partAt(). For a message only the three quick buttons act
// here; another value, such as 0 for the row's body, does nothing.
void MessageListPane::onPart(const QModelIndex& index, int part) {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    const MessageListItem item = model_->item(index.row());
    switch (item.kind) {
        case ListItemKind::message:
            if (part == MessageTile::archiveButton) {
                runMenuEntry(archiveEntry, model_->headerAt(index.row()));
            } else if (part == MessageTile::deleteButton) {
                runMenuEntry(deleteEntry, model_->headerAt(index.row()));
            } else if (part == MessageTile::seenButton) {
                runMenuEntry(seenEntry, model_->headerAt(index.row()));
            }
            break;
        case ListItemKind::chips:
            store->setView(ViewSpec::of(part == MessageTile::replyLaterChip ? ViewKind::replyLater
                                                                            : ViewKind::setAside));
            break;
        case ListItemKind::loadOlder: {
            const ViewSpec view = model_->view();
            // Older messages can be asked for only when the view names both an account and a
            // folder; in other views the click has no effect.
            if (view.accountId && view.folderPath) {
                runFrom(this, store->loadOlder(*view.accountId, *view.folderPath));
            }
            break;
        }
        case ListItemKind::serverSearch:
            // Searches for the query of the view on show, whereas Enter in the search field sends
            // the field's current text.
            runFrom(this, store->searchOnServer(model_->view().query.value_or(QString())));
            break;
        case ListItemKind::groupLabel:
        case ListItemKind::emptyState:
            break;
    }
}

void MessageListPane::onSwiped(const QModelIndex& index, int direction) {
    const MessageListItem item = model_->item(index.row());
    if (item.kind == ListItemKind::message) {
        // A positive direction archives and a negative one deletes.
        // MessageTile::paintSwipeBackground() chooses its colour and text by the same sign, so the
        // two must change together.
        runMenuEntry(direction > 0 ? archiveEntry : deleteEntry, model_->headerAt(index.row()));
    }
}

QStringList MessageListPane::menuLabels(const MailStore& store, const MailHeader& header) {
    // The first five texts name what a click would do now, so they depend on the message's state,
    // and the snooze text also on the store's clock. The list is therefore built anew for each
    // menu.
    const LocalMeta meta = store.metaOf(header);
    return {header.seen ? u"Пометить непрочитанным"_s : u"Пометить прочитанным"_s,
            header.flagged ? u"Снять пометку"_s : u"Пометить звездой"_s,
            meta.replyLater ? u"Убрать из «Ответить позже»"_s : u"Ответить позже"_s,
            meta.setAside ? u"Вернуть из «Отложено»"_s : u"Отложить"_s,
            meta.isSnoozed(store.clock.now()) ? u"Снять напоминание"_s : u"Напомнить…"_s,
            u"В архив"_s,
            u"Удалить"_s,
            u"Переместить…"_s,
            u"Раздел для отправителя…"_s,
            u"В спам"_s};
}

void MessageListPane::onMenuRequested(const QModelIndex& index, const QPoint& globalPos,
                                      bool touch) {
    MailStore* store = storeRead(this);
    const MessageListItem& item = model_->item(index.row());
    if (store == nullptr || item.kind != ListItemKind::message) {
        return;
    }
    // At most one row menu is open at a time. menu_ is a QPointer and the menu deletes itself on
    // closing, so the pointer becomes null without any reset.
    if (menu_ != nullptr) {
        menu_->close();
    }
    // The commands capture this header, not the row number. If the list changes while the menu is
    // open, the command still applies to the message it was opened for.
    const HeaderPtr header = model_->headerAt(index.row());
    auto* menu = new QMenu(this);
    menu->setObjectName(u"rowMenu"_s);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QStringList labels = menuLabels(*store, *header);
    for (int entry = 0; entry < entryCount; ++entry) {
        if (entry == archiveEntry) {
            menu->addSeparator();
        }
        QAction* action = menu->addAction(glyphIcon(menuGlyph(entry, *header)), labels[entry]);
        // The command runs once the menu has closed.
        connect(action, &QAction::triggered, this, [this, entry, header] {
            // The call is queued with the pane as its context object, so Qt drops it if the pane
            // is destroyed first.
            QMetaObject::invokeMethod(
                this, [this, entry, header] { runMenuEntry(entry, header); }, Qt::QueuedConnection);
        });
    }
    QPoint at = globalPos;
    if (touch) {
        // From a long press the menu rises from the bottom of the window, like a sheet.
        QWidget* w = window();
        const QSize size = menu->sizeHint();
        // Centred across and flush with the lower edge: in a window of 400 by 800, a menu of 240
        // by 380 opens at (80, 420).
        at = w->mapToGlobal(QPoint((w->width() - size.width()) / 2, w->height() - size.height()));
    }
    menu_ = menu;
    menu->popup(at);
}

// The single place where row commands run, for the menu, the quick buttons and swipes alike. An
// unknown entry returns without a refresh.
void MessageListPane::runMenuEntry(int entry, HeaderPtr header) {
    switch (entry) {
        case seenEntry:
            MailActions::toggleSeen(this, header);
            break;
        case flagEntry:
            MailActions::toggleFlag(this, header);
            break;
        case replyLaterEntry:
            MailActions::toggleReplyLater(this, header);
            break;
        case setAsideEntry:
            MailActions::toggleSetAside(this, header);
            break;
        case snoozeEntry:
            runFrom(this, MailActions::snooze(this, header));
            break;
        case archiveEntry:
            MailActions::archive(this, {header});
            break;
        case deleteEntry:
            MailActions::deleteMessages(this, {header});
            break;
        case moveEntry:
            runFrom(this, MailActions::moveDialog(this, header));
            break;
        case senderBoxEntry:
            runFrom(this, MailActions::changeSenderBox(this, header));
            break;
        case spamEntry:
            MailActions::spam(this, {header});
            break;
        default:
            return;
    }
    // A message archived, deleted or moved to spam leaves the list at once.
    refresh();
}

void MessageListPane::placeCompose() {
    if (compose_ == nullptr) {
        return;
    }
    // The button is at least 150 by 48 and keeps 20 pixels from the right and lower edges. In a
    // pane of 400 by 700, a button of that least size is placed at (230, 632).
    const QSize size = compose_->sizeHint().expandedTo(QSize(150, 48));
    compose_->setGeometry(width() - size.width() - 20, height() - size.height() - 20, size.width(),
                          size.height());
    compose_->raise();
}

void MessageListPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout moves the floating button, so it has to be placed again after each change of size.
    placeCompose();
}

}  // namespace quorvel

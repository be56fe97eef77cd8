/*
 * Chooses between the loading, welcome and mail screens from the store's state, and fits the mail
 * screen to the page's width. rebuild() swaps the screens; for mail, buildMain() makes the lasting
 * parts and arrange() then makes the list pane and places the sidebar, so list_ is null between
 * the two. Input from shortcuts, the list pane and the sidebar mostly ends in a new view or
 * selection in the store. New mail and notices come the other way, through callbacks that
 * bindStore() sets on the store. The methods share raw pointers to the parts, which rebuild()
 * clears when the mail screen goes.
 */
#include "ui/home/home_page.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QShortcut>
#include <QVBoxLayout>

#include "core/store/mail_store.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/actions/mail_actions.h"
#include "ui/compose/compose_args.h"
#include "ui/home/desktop_notifier.h"
#include "ui/home/drawer.h"
#include "ui/home/welcome_page.h"
#include "ui/message_list/list_refresh.h"
#include "ui/message_list/message_list_pane.h"
#include "ui/reader/reader_pane.h"
#include "ui/sidebar/sidebar.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Lets callbacks and shortcut handlers, which are not coroutines, start one without awaiting it. A
// QCoro coroutine starts when it is called, so the work is already under way here.
void runDetached(QCoro::Task<> task) {
    // The actions report their own failures; a dropped task runs to its end.
    Q_UNUSED(task);
}

}  // namespace

HomePage::HomePage(QWidget* parent) : QWidget(parent) {
    setObjectName(u"homePage"_s);
    // The focusable area of the window: it takes the keyboard focus when shown, so the
    // shortcuts work without a click.
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    notifier_ = new DesktopNotifier(this);
    for (const ShortcutSpec& spec : shortcutTable()) {
        auto* shortcut = new QShortcut(spec.keys, this);
        // The window's keys while this page is shown: pages opened on top hide it, the
        // editor's dialog is a window of its own.
        shortcut->setContext(Qt::WindowShortcut);
        // Stays off until rebuild() reaches the main state, since the actions need the mail
        // screen.
        shortcut->setEnabled(false);
        // Capturing spec by reference works because shortcutTable() returns a static list that
        // outlives the page.
        connect(shortcut, &QShortcut::activated, this, [this, &spec] { runShortcut(spec); });
        shortcuts_.append(shortcut);
    }
    // rebuild() uses the layout and the shortcuts made above, so it is registered and first called
    // at the end.
    StoreScope::of(this, [this] { rebuild(); });
    rebuild();
}

HomePage::~HomePage() = default;

// The bounds belong to the larger layout: 1180 is wide, 1179 and 760 are medium, 759 is narrow.
HomePage::Layout HomePage::layoutFor(int width) {
    return width >= kWideFrom     ? Layout::wide
           : width >= kMediumFrom ? Layout::medium
                                  : Layout::narrow;
}

// Gives 400 from 1180 pixels, 380 from 1000 to 1179 and 340 below. arrange() does not ask for it
// in the narrow layout, where the list fills the row.
int HomePage::listWidthFor(int width) {
    return width >= kWideFrom ? 400 : width >= kFullListFrom ? 380 : 340;
}

// Null until arrange() has made a list pane, and again outside the main state, so callers have to
// check.
QLineEdit* HomePage::searchField() const {
    return list_ != nullptr ? list_->searchField() : nullptr;
}

void HomePage::rebuild() {
    MailStore* store = StoreScope::of(this);
    // Without a store the page stays as it is; a later call does the work.
    if (store == nullptr) {
        return;
    }
    // The callbacks are set once for a store, not on each rebuild.
    if (store != boundStore_) {
        bindStore(store);
    }
    // Loading is tested before the empty account list, so a store that has not read its accounts
    // yet does not bring up the welcome page.
    const State wanted = !store->loaded              ? State::loading
                         : store->accounts.isEmpty() ? State::welcome
                                                     : State::main;
    // An unchanged state keeps its widgets, and with them the scroll position and the typed text.
    // The null check is for the first call: state_ starts as loading, so comparing states alone
    // would build nothing.
    if (content_ == nullptr || wanted != state_) {
        state_ = wanted;
        // These widgets are children of the old content and die with it, so the pointers must not
        // outlive this step. For the main state buildMain() sets them anew.
        if (wanted != State::main) {
            sidebar_ = nullptr;
            drawer_ = nullptr;
            list_ = nullptr;
            reader_ = nullptr;
            sideDivider_ = readerDivider_ = nullptr;
            row_ = nullptr;
        }
        QWidget* next = buildState(wanted);
        if (content_ != nullptr) {
            layout()->replaceWidget(content_, next);
            // Deletion waits for the event loop, so a call that came from a widget of the old
            // screen can still return into it.
            content_->deleteLater();
        } else {
            layout()->addWidget(next);
        }
        // A layout shows a widget added to a visible parent only on the next event-loop
        // turn; the new state is on screen in the same turn as the change.
        next->show();
        content_ = next;
        // Makes the list pane, which buildMain() leaves out. It needs state_ and row_ to be set
        // already, or arrange() returns early.
        if (wanted == State::main) {
            arrange();
        }
        for (QShortcut* shortcut : std::as_const(shortcuts_)) {
            shortcut->setEnabled(wanted == State::main);
        }
    }
    // Runs even when the state is unchanged, because the store's notifyNew setting also decides
    // the title.
    updateTitle();
}

QWidget* HomePage::buildState(State state) {
    switch (state) {
        case State::loading: {
            auto* page = new QWidget(this);
            page->setObjectName(u"loadingPage"_s);
            auto* layout = new QVBoxLayout(page);
            layout->addWidget(new ProgressRing(40, page), 0, Qt::AlignCenter);
            return page;
        }
        case State::welcome: {
            auto* page = new WelcomePage(this);
            connect(page, &WelcomePage::addAccountRequested, this, &HomePage::openAccountWizard);
            return page;
        }
        case State::main:
            return buildMain();
    }
    return nullptr;
}

QWidget* HomePage::buildMain() {
    auto* main = new QWidget(this);
    main->setObjectName(u"mailWindow"_s);
    row_ = new QHBoxLayout(main);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
    sidebar_ =
        new Sidebar([this](const ViewSpec& spec) { _goView(spec); }, [this] { _compose(); }, main);
    sidebar_->setFixedWidth(Sidebar::kWidth);
    // The title's number comes from the sidebar's counts, so it is renewed when they are.
    connect(sidebar_, &Sidebar::refreshed, this, &HomePage::updateTitle);
    sideDivider_ = new Divider(Qt::Vertical, main);
    // The list pane itself is made by arrange(): its menu button and floating "Написать"
    // depend on the layout.
    list_ = nullptr;
    readerDivider_ = new Divider(Qt::Vertical, main);
    reader_ = new ReaderPane(main);
    // The reader takes whatever the list leaves, down to the 419 pixels of the narrowest
    // two-column window; its own minimum would otherwise hold the window wider.
    reader_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // placeListPane() later inserts the list before readerDivider_, which gives sidebar, divider,
    // list, divider, reader.
    row_->addWidget(sidebar_);
    row_->addWidget(sideDivider_);
    row_->addWidget(readerDivider_);
    row_->addWidget(reader_, 1);
    // The drawer is not in the row: it lies over the whole of main and follows its size by itself.
    drawer_ = new Drawer(kDrawerWidth, main);
    auto* drawerLayout = new QVBoxLayout(drawer_->panel());
    drawerLayout->setContentsMargins(0, 0, 0, 0);
    // openDrawer() puts the focus in the sidebar. After closing, a focus that is gone or still
    // inside the drawer returns to the page; one that the user has moved elsewhere is left alone.
    connect(drawer_, &Drawer::closed, this, [this] {
        if (QWidget* focus = QApplication::focusWidget();
            focus == nullptr || drawer_->isAncestorOf(focus)) {
            setFocus();
        }
    });
    return main;
}

// Fits the parts to the current width. It runs on each resize and after the main screen is built,
// so its steps can be repeated without harm: the sidebar moves only when its parent is the wrong
// one, and the list pane is replaced only when its buttons must change.
void HomePage::arrange() {
    // Resizes also arrive in the loading and welcome states, where there is nothing to arrange.
    if (state_ != State::main || row_ == nullptr) {
        return;
    }
    const int w = width();
    layout_ = layoutFor(w);
    const bool wide = layout_ == Layout::wide;
    const bool narrow = layout_ == Layout::narrow;
    // The sidebar moves between the row and the drawer; it is the same widget, so an
    // expanded account stays expanded.
    if (wide && sidebar_->parentWidget() != row_->parentWidget()) {
        drawer_->close();
        // Index 0 puts the sidebar back to the left of its divider.
        row_->insertWidget(0, sidebar_);
        sidebar_->setFixedWidth(Sidebar::kWidth);
        sidebar_->show();
    } else if (!wide && sidebar_->parentWidget() != drawer_->panel()) {
        row_->removeWidget(sidebar_);
        sidebar_->setParent(drawer_->panel());
        // The fixed width from the row set both limits; lifting them lets the drawer's layout
        // stretch the sidebar to the panel's width.
        sidebar_->setMinimumWidth(0);
        sidebar_->setMaximumWidth(QWIDGETSIZE_MAX);
        drawer_->panel()->layout()->addWidget(sidebar_);
        // Changing the parent hides a widget, so it has to be shown again.
        sidebar_->show();
    }
    if (wide) {
        drawer_->close();
    }
    // The menu button is needed whenever the sidebar is in the drawer, the compose button only
    // when the list stands alone. This comes before the widths below, since it may replace list_
    // and a new pane has none of them yet.
    placeListPane(!wide, narrow);
    sideDivider_->setVisible(wide);
    if (narrow) {
        // Lifts the fixed width of the other layouts, so the list can take the whole row while the
        // reader is hidden.
        list_->setMinimumWidth(0);
        list_->setMaximumWidth(QWIDGETSIZE_MAX);
        row_->setStretchFactor(list_, 1);
    } else {
        list_->setFixedWidth(listWidthFor(w));
        row_->setStretchFactor(list_, 0);
    }
    readerDivider_->setVisible(!narrow);
    reader_->setVisible(!narrow);
}

// Makes sure list_ has exactly the wanted buttons. Going from 900 to 1100 pixels keeps the pane,
// as both want the menu button alone; going down to 700 adds the compose button and so makes a new
// pane. The first call, with list_ null, always makes one.
void HomePage::placeListPane(bool withMenu, bool withCompose) {
    if (list_ != nullptr && (list_->menuButton() != nullptr) == withMenu &&
        (list_->composeButton() != nullptr) == withCompose) {
        return;
    }
    // A new pane for the new set of buttons; the search text and the keyboard focus in it
    // carry over (the selection and the view live in the store).
    MessageListPane::Callbacks callbacks;
    callbacks.onSearch = [this](const QString& text) {
        _onSearch(text);
    };
    callbacks.onOpen = [this](const HeaderPtr& header) {
        _openMessage(header);
    };
    // The optional callbacks stay unset when their button is not wanted. The check at the top
    // relies on the pane having a button only for a callback it was given.
    if (withMenu) {
        callbacks.onMenu = [this] {
            openDrawer();
        };
    }
    if (withCompose) {
        callbacks.onCompose = [this] {
            _compose();
        };
    }
    auto* pane = new MessageListPane(std::move(callbacks), row_->parentWidget());
    bool searchHadFocus = false;
    if (list_ != nullptr) {
        // Read before the old pane is hidden, because hiding it takes the focus away from its
        // field.
        searchHadFocus = list_->searchField()->hasFocus();
        pane->setSearchText(list_->searchText());
        row_->replaceWidget(list_, pane);
        list_->hide();
        list_->deleteLater();
    } else {
        // The first pane goes right before the reader's divider, the place left open by
        // buildMain().
        row_->insertWidget(row_->indexOf(readerDivider_), pane);
    }
    list_ = pane;
    pane->show();
    if (searchHadFocus) {
        pane->searchField()->setFocus();
    }
}

void HomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void HomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWidget* focus = QApplication::focusWidget();
    // A focus already inside the page, such as in the search field, is kept; otherwise the page
    // takes it.
    if (focus == nullptr || !isAncestorOf(focus)) {
        setFocus();
    }
}

// Writes the unread count into the title of the enclosing window. The count stays 0, which gives
// the bare name, outside the main state or when notifyNew is off.
void HomePage::updateTitle() {
    QWidget* win = window();
    // With no window around it the page is its own window, and its title is left alone.
    if (win == nullptr || win == this) {
        return;
    }
    MailStore* store = StoreScope::of(this);
    int unread = 0;
    if (state_ == State::main && sidebar_ != nullptr && store != nullptr &&
        store->settings.notifyNew) {
        unread = sidebar_->counts().value(ViewKind::imbox);
    }
    const QString title = windowTitleFor(unread);
    if (win->windowTitle() != title) {
        win->setWindowTitle(title);
    }
}

// With 3 the number follows the name after a dash; 0 gives the name alone.
QString HomePage::windowTitleFor(int unreadImportant) {
    return unreadImportant > 0 ? u"Quorvel — "_s + QString::number(unreadImportant) : u"Quorvel"_s;
}

void HomePage::bindStore(MailStore* store) {
    boundStore_ = store;
    // The store keeps these callbacks and may outlive the page, so they hold a guarded pointer and
    // do nothing once the page is gone.
    const QPointer<HomePage> page(this);
    store->onNewMail = [page](const QList<HeaderPtr>& headers) {
        if (page != nullptr) {
            page->_onNewMail(headers);
        }
    };
    store->onNotice = [page](const QString& text) {
        if (page != nullptr) {
            showSnack(page, text, {}, {}, kNoticeSeconds);
        }
    };
}

// ---- navigation ----

bool HomePage::_narrow() const {
    // Measures the width directly, with the same bound as layoutFor(), so it does not depend on
    // arrange() having run.
    return width() < kMediumFrom;
}

// Choosing a view ends a search, so the field is emptied first. Closing the drawer then uncovers
// the list that was just chosen.
void HomePage::_goView(const ViewSpec& spec) {
    if (list_ != nullptr) {
        list_->setSearchText(QString());
    }
    if (MailStore* store = StoreScope::of(this)) {
        store->setView(spec);
    }
    if (drawer_ != nullptr && drawer_->isOpen()) {
        drawer_->close();
    }
}

void HomePage::_onSearch(const QString& text) {
    MailStore* store = StoreScope::of(this);
    if (store == nullptr) {
        return;
    }
    // Text of spaces alone counts as no query and leads back to the imbox. Other text is passed on
    // untrimmed, and the body search below is called in both cases.
    if (!text.trimmed().isEmpty()) {
        // A new query never shows the server hits of an older one.
        store->serverResults.reset();
        store->setView(ViewSpec::search(text));
    } else {
        store->setView(ViewSpec::of(ViewKind::imbox));
    }
    // The bodies are searched off the UI thread; a newer text wins.
    runFrom(this, store->searchBodies(text));
}

// Opens a draft in the editor and selects other messages for the reader.
void HomePage::_openMessage(const HeaderPtr& header) {
    MailStore* store = StoreScope::of(this);
    if (store == nullptr || header == nullptr) {
        return;
    }
    const std::optional<FolderInfo> drafts =
        store->folderByRole(header->accountId, FolderRole::drafts);
    // Compares with the drafts folder of the message's own account. An account without one falls
    // through, and the message opens normally.
    if (drafts && drafts->path == header->folderPath) {
        runDetached(MailActions::openDraft(this, header));
        return;
    }
    // The selection has to come first: the reader page that may be pushed next is given no message
    // and takes it from the store.
    store->select(header);
    _openIfNarrow(header);
}

// Pushes a reader page in the narrow layout, where the reader column is hidden. Callers select the
// message beforehand.
void HomePage::_openIfNarrow(const HeaderPtr& header) {
    Q_UNUSED(header);
    if (!_narrow()) {
        return;
    }
    // One reader page at a time: an open one follows the selection by itself.
    PageStack* stack = PageStack::of(this);
    if (stack != nullptr && qobject_cast<ReaderPage*>(stack->top()) == nullptr) {
        stack->push(new ReaderPage());
    }
}

void HomePage::_compose() {
    runDetached(openCompose(this, ComposeArgs{}));
}

void HomePage::openDrawer() {
    // In the wide layout the sidebar stands in the row, so the drawer would slide in empty.
    if (drawer_ != nullptr && layout_ != Layout::wide) {
        drawer_->open();
        sidebar_->setFocus();
    }
}

void HomePage::focusSearch() {
    if (QLineEdit* search = searchField()) {
        search->setFocus(Qt::ShortcutFocusReason);
    }
}

// One press takes one step: with the drawer open, the first press closes it and the second clears
// the selection.
void HomePage::escape() {
    QLineEdit* search = searchField();
    if (search != nullptr && search->hasFocus()) {
        // Empties the field and also runs the empty search, which returns the view to the imbox.
        // The focus then goes to the page so that the single-letter shortcuts work again.
        list_->setSearchText(QString());
        _onSearch(QString());
        setFocus();
        return;
    }
    if (drawer_ != nullptr && drawer_->isOpen()) {
        drawer_->close();
        return;
    }
    if (MailStore* store = StoreScope::of(this)) {
        store->select(nullptr);
    }
}

// Common gate for the guarded shortcuts. Without needsMessage the action may receive a null
// selection and must handle it, as _move() does.
void HomePage::_key(const Action& action, bool needsMessage) {
    if (isTyping()) {
        return;
    }
    MailStore* store = StoreScope::of(this);
    if (store == nullptr) {
        return;
    }
    // Looked up by key at the moment of the press; the result is null when nothing is selected or
    // the message is no longer found.
    const HeaderPtr selected = store->findByKey(store->selectedKey);
    if (needsMessage && selected == nullptr) {
        return;
    }
    action(*store, selected);
}

// Selects the message delta places away in the current view and stops at both ends. It opens no
// reader page in the narrow layout.
void HomePage::_move(int delta) {
    _key([delta](MailStore& store, const HeaderPtr& selected) {
        const QList<HeaderPtr> list = store.messagesFor(store.view);
        // Needed before the clamp below, whose upper bound would be -1 for an empty list.
        if (list.isEmpty()) {
            return;
        }
        // Stays -1 when nothing is selected or the selected message is not in this view.
        qsizetype position = -1;
        if (selected != nullptr) {
            const QString key = selected->key();
            // Keys are compared instead of pointers, so the message is found even if the list
            // holds another object for it.
            for (qsizetype i = 0; i < list.size(); ++i) {
                if (list[i]->key() == key) {
                    position = i;
                    break;
                }
            }
        }
        // In a list of 5, moving 1 from the last place gives 5, clamped to 4. With no position, 1
        // leads to 0, and -1 gives -2, clamped to 0, so both directions start at the first
        // message.
        const qsizetype next = std::clamp<qsizetype>(position + delta, 0, list.size() - 1);
        store.select(list[next]);
    });
}

void HomePage::runShortcut(const ShortcutSpec& spec) {
    // Unguarded shortcuts skip _key() and so also run while the user types. Their selected message
    // may be null.
    if (spec.guard == Guard::none) {
        MailStore* store = StoreScope::of(this);
        if (store != nullptr) {
            spec.run(*this, *store, store->findByKey(store->selectedKey));
        }
        return;
    }
    _key([this, &spec](MailStore& store,
                       const HeaderPtr& selected) { spec.run(*this, store, selected); },
         spec.guard == Guard::message);
}

// Built once and shared by all pages; the constructor's connections keep references to its
// entries, so the list must not change. The run functions are plain pointers, so their lambdas
// capture nothing and get the page as an argument. Keys that mean something in a text field, such
// as letters and Delete, carry a guard.
const QList<HomePage::ShortcutSpec>& HomePage::shortcutTable() {
    using G = Guard;
    static const QList<ShortcutSpec> table{
        {QKeySequence(Qt::Key_C), G::guarded,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             page._compose();
         }},
        {QKeySequence(Qt::Key_N), G::guarded,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             page._compose();
         }},
        {QKeySequence(Qt::Key_R), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             // In the message entries m is not null, because _key() returns early when nothing is
             // selected.
             runDetached(MailActions::reply(&page, m));
         }},
        {QKeySequence(Qt::Key_A), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             runDetached(MailActions::reply(&page, m, true));
         }},
        {QKeySequence(Qt::Key_F), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             runDetached(MailActions::forward(&page, m));
         }},
        {QKeySequence(Qt::Key_E), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             MailActions::archive(&page, {m});
         }},
        {QKeySequence(Qt::Key_Delete), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             MailActions::deleteMessages(&page, {m});
         }},
        {QKeySequence(Qt::Key_J), G::guarded,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             page._move(1);
         }},
        {QKeySequence(Qt::ALT | Qt::Key_Down), G::guarded,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             page._move(1);
         }},
        {QKeySequence(Qt::Key_K), G::guarded,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             page._move(-1);
         }},
        {QKeySequence(Qt::ALT | Qt::Key_Up), G::guarded,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             page._move(-1);
         }},
        {QKeySequence(Qt::Key_U), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             MailActions::toggleSeen(&page, m);
         }},
        {QKeySequence(Qt::Key_S), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             MailActions::toggleFlag(&page, m);
         }},
        {QKeySequence(Qt::Key_L), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             MailActions::toggleReplyLater(&page, m);
         }},
        {QKeySequence(Qt::Key_H), G::message,
         [](HomePage& page, MailStore&, const HeaderPtr& m) {
             runDetached(MailActions::snooze(&page, m));
         }},
        {QKeySequence(Qt::Key_Slash), G::guarded,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             page.focusSearch();
         }},
        {QKeySequence(Qt::CTRL | Qt::Key_F), G::none,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             // Has no guard, unlike the slash, because Ctrl+F types no character into a field.
             page.focusSearch();
         }},
        {QKeySequence(Qt::Key_F5), G::none,
         [](HomePage&, MailStore& store, const HeaderPtr&) {
             runDetached(store.refreshAll());
         }},
        {QKeySequence(Qt::Key_Escape), G::none,
         [](HomePage& page, MailStore&, const HeaderPtr&) {
             // Must stay unguarded: escape() has to run while the search field has the focus.
             page.escape();
         }},
    };
    return table;
}

// ---- new mail and notices ----

QString HomePage::newMailText(const QList<HeaderPtr>& headers) {
    // One message gives its sender and subject, with a placeholder for an empty subject. Three
    // messages give only the count, 3.
    if (headers.size() == 1) {
        const MailHeader& h = *headers.first();
        return h.from.display() + u": "_s + (h.subject.isEmpty() ? u"(без темы)"_s : h.subject);
    }
    return u"Новых важных писем: "_s + QString::number(headers.size());
}

// Runs when the snack or the desktop notification is clicked, possibly long after the mail came,
// so it asks for the store again. Of several messages it opens the first.
void HomePage::showNewMail(const QList<HeaderPtr>& headers) {
    MailStore* store = StoreScope::of(this);
    if (store == nullptr || headers.isEmpty()) {
        return;
    }
    // The view is switched before the selection, so the message is selected with the imbox already
    // on show.
    store->setView(ViewSpec::of(ViewKind::imbox));
    store->select(headers.first());
    _openIfNarrow(headers.first());
}

void HomePage::_onNewMail(const QList<HeaderPtr>& headers) {
    if (headers.isEmpty()) {
        return;
    }
    // Both click handlers may run after the page is gone, hence the guarded pointer. They hold
    // their own copy of the headers, since the argument is only a reference.
    const QPointer<HomePage> page(this);
    showSnack(
        this, newMailText(headers), u"Открыть"_s,
        [page, headers] {
            if (page != nullptr) {
                page->showNewMail(headers);
            }
        },
        kNoticeSeconds);
    QWidget* win = window();
    // The snack is shown in any case; the desktop notification is added only when the window is
    // not the active one.
    if (win != nullptr && !win->isActiveWindow()) {
        const MailHeader& first = *headers.first();
        const bool one = headers.size() == 1;
        // One message puts the sender in the title and the subject in the body. Several put the
        // count in the title and the first message's sender and subject in the body.
        const QString title = one ? first.from.display() : newMailText(headers);
        const QString body = one ? (first.subject.isEmpty() ? u"(без темы)"_s : first.subject)
                                 : first.from.display() + u": "_s + first.subject;
        notifier_->show(title, body, [page, headers] {
            if (page != nullptr) {
                // The window comes forward first, so the message opens in front of the user.
                DesktopNotifier::bringForward(page->window());
                page->showNewMail(headers);
            }
        });
    }
}

// Only opens the wizard; the welcome page goes away when rebuild() next finds an account in the
// store.
void HomePage::openAccountWizard() {
    if (PageStack* stack = PageStack::of(this)) {
        stack->push(new AccountWizard());
    }
}

}  // namespace quorvel

/*
 * Builds the sidebar once in the constructor and afterwards brings it up to date from the store.
 * refresh() sets the sync state, counters, current view and outbox on the existing tiles, then
 * passes the store to syncSections(), which matches the account sections to the accounts. Clicks
 * leave through the goView and compose callbacks, start a sync, or open a dialog or page. A click
 * does not mark a tile here: selection follows store->view at the next refresh.
 */
#include "ui/sidebar/sidebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/store/mail_store.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/actions/choosers.h"
#include "ui/home/brand_mark.h"
#include "ui/settings/settings_page.h"
#include "ui/sidebar/account_section.h"
#include "ui/sidebar/nav_tile.h"
#include "ui/sidebar/outbox_dialog.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

void runRefresh(QWidget* context) {
    MailStore* store = storeRead(context);
    if (store == nullptr) {
        return;
    }
    // Each account's failure lands in the store's errors; nothing is left to report here.
    QCoro::Task<> refreshing = store->refreshAll();
    Q_UNUSED(refreshing);
}

}  // namespace

// Must match the order in which the constructor adds its tiles: it repeats these nine kinds in two
// loops, four and then five.
const QList<ViewKind>& Sidebar::viewKinds() {
    static const QList<ViewKind> kinds{
        ViewKind::imbox,   ViewKind::screener,   ViewKind::feed,
        ViewKind::paper,   ViewKind::replyLater, ViewKind::setAside,
        ViewKind::snoozed, ViewKind::flagged,    ViewKind::allInbox,
    };
    return kinds;
}

// Folder and search views have no tile here and end up with the folder glyph. There is no default
// case, so a compiler that checks switches over enums can report a kind added later.
Glyph Sidebar::viewGlyph(ViewKind kind) {
    switch (kind) {
        case ViewKind::imbox:
            return Glyph::inbox;
        case ViewKind::screener:
            return Glyph::personCheck;
        case ViewKind::feed:
            return Glyph::newspaper;
        case ViewKind::paper:
            return Glyph::receipt;
        case ViewKind::replyLater:
            return Glyph::reply;
        case ViewKind::setAside:
            return Glyph::pushPin;
        case ViewKind::snoozed:
            return Glyph::alarm;
        case ViewKind::flagged:
            return Glyph::star;
        case ViewKind::allInbox:
            return Glyph::inboxes;
        case ViewKind::folder:
        case ViewKind::search:
            break;
    }
    return Glyph::folder;
}

// goView must hold a callable, since the view tiles call it unchecked; an empty compose leaves the
// button without effect.
Sidebar::Sidebar(GoView goView, std::function<void()> compose, QWidget* parent)
    : QWidget(parent), goView_(std::move(goView)), composeCallback_(std::move(compose)) {
    setObjectName(u"sidebar"_s);
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header: the mark, the name, and a refresh button or a ring while anything syncs.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 16, 14, 10);
    header->setSpacing(10);
    header->addWidget(new BrandMark(30, this));
    auto* title = new QLabel(u"Quorvel"_s, this);
    title->setFont(scaledFont(title->font(), 1.25, QFont::Bold));
    header->addWidget(title, 1);
    refresh_ = new QToolButton(this);
    refresh_->setObjectName(u"refreshButton"_s);
    refresh_->setIcon(glyphIcon(Glyph::refresh, QPalette::WindowText));
    refresh_->setIconSize(QSize(20, 20));
    refresh_->setAutoRaise(true);
    refresh_->setToolTip(u"Обновить (F5)"_s);
    refresh_->setAccessibleName(u"Обновить (F5)"_s);
    refresh_->setFixedSize(34, 34);
    connect(refresh_, &QToolButton::clicked, this, [this] { runRefresh(this); });
    header->addWidget(refresh_);
    ring_ = new ProgressRing(18, this);
    ring_->setObjectName(u"syncRing"_s);
    ring_->setAccessibleName(u"Обновление"_s);
    header->addWidget(ring_);
    // The same size as the refresh button, so that swapping the two does not move the name beside
    // them.
    ring_->setFixedSize(34, 34);
    ring_->hide();
    layout->addLayout(header);

    compose_ =
        new QPushButton(glyphIcon(Glyph::edit, QPalette::HighlightedText), u"Написать"_s, this);
    compose_->setObjectName(u"composeButton"_s);
    compose_->setProperty("filled", true);
    compose_->setIconSize(QSize(18, 18));
    compose_->setCursor(Qt::PointingHandCursor);
    connect(compose_, &QPushButton::clicked, this, [this] {
        if (composeCallback_) {
            composeCallback_();
        }
    });
    auto* composeRow = new QHBoxLayout;
    composeRow->setContentsMargins(14, 4, 14, 10);
    composeRow->addWidget(compose_);
    layout->addLayout(composeRow);

    // The scrolling list.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(u"sidebarList"_s);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget(scroll_);
    canvas->setObjectName(u"sidebarCanvas"_s);
    auto* list = new QVBoxLayout(canvas);
    list->setContentsMargins(0, 0, 0, 8);
    list->setSpacing(0);
    // Also enters the tile in viewTiles_, where refresh() looks it up. refresh() uses the
    // screener's tile without a null check, so that kind must be among those added.
    auto addView = [this, canvas, list](ViewKind kind) {
        auto* tile = new NavTile(viewGlyph(kind), viewLabel(kind), canvas);
        tile->setObjectName(u"viewTile"_s);
        tile->setAccent(false);
        connect(tile, &QAbstractButton::clicked, this,
                [this, kind] { goView_(ViewSpec::of(kind)); });
        viewTiles_.insert(kind, tile);
        list->addWidget(tile);
    };
    for (ViewKind kind : {ViewKind::imbox, ViewKind::screener, ViewKind::feed, ViewKind::paper}) {
        addView(kind);
    }
    list->addWidget(new SectionLabel(u"Мои стопки"_s, canvas));
    for (ViewKind kind : {ViewKind::replyLater, ViewKind::setAside, ViewKind::snoozed,
                          ViewKind::flagged, ViewKind::allInbox}) {
        addView(kind);
    }
    outbox_ = new NavTile(Glyph::outbox, u"Исходящие"_s, canvas);
    outbox_->setObjectName(u"outboxTile"_s);
    outbox_->hide();
    connect(outbox_, &QAbstractButton::clicked, this, &Sidebar::openOutbox);
    list->addWidget(outbox_);
    list->addWidget(new SectionLabel(u"Ящики"_s, canvas));
    // A layout of its own, so that positions in it count sections alone: syncSections() compares
    // them with the index of the account.
    accountsLayout_ = new QVBoxLayout;
    accountsLayout_->setSpacing(0);
    list->addLayout(accountsLayout_);
    addAccount_ = new NavTile(Glyph::add, u"Добавить ящик"_s, canvas);
    addAccount_->setObjectName(u"addAccountTile"_s);
    connect(addAccount_, &QAbstractButton::clicked, this, &Sidebar::openAccountWizard);
    list->addWidget(addAccount_);
    list->addStretch(1);
    scroll_->setWidget(canvas);
    layout->addWidget(scroll_, 1);

    layout->addWidget(new Divider(Qt::Horizontal, this));
    settings_ = new NavTile(Glyph::settings, u"Настройки"_s, this);
    settings_->setObjectName(u"settingsTile"_s);
    connect(settings_, &QAbstractButton::clicked, this, &Sidebar::openSettings);
    auto* bottom = new QVBoxLayout;
    bottom->setContentsMargins(0, 6, 0, 8);
    bottom->addWidget(settings_);
    layout->addLayout(bottom);

    // Comes last, because refresh() uses the tiles, the ring and accountsLayout_ without checks.
    StoreScope::of(this, [this] { refresh(); });
    refresh();
}

AccountSection* Sidebar::accountSection(const QString& accountId) const {
    for (AccountSection* s : sections_) {
        if (s->account()->id == accountId) {
            return s;
        }
    }
    return nullptr;
}

// Without a store the last state stays on screen and refreshed() is not emitted.
void Sidebar::refresh() {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    const bool syncing = store->isSyncing();
    refresh_->setVisible(!syncing);
    ring_->setVisible(syncing);

    counts_ = store->allCounts();
    const ViewKind current = store->view.kind;
    // A kind missing from the counters reads as 0 and so shows no badge. While a folder or a
    // search is open no key matches, and no view tile is selected.
    for (auto it = viewTiles_.cbegin(); it != viewTiles_.cend(); ++it) {
        it.value()->setCount(counts_.value(it.key()));
        it.value()->setSelected(it.key() == current);
    }
    // Only the screener's badge takes the accent colour.
    viewTiles_.value(ViewKind::screener)->setAccent(true);

    // "Не отправлено" counts what failed: mail planned for later is not unsent.
    const qsizetype queued = store->outbox.size();
    const qsizetype failedCount =
        std::count_if(store->outbox.cbegin(), store->outbox.cend(),
                      [](const std::shared_ptr<OutgoingMail>& m) { return m->error.has_value(); });
    // With five messages queued, two of them failed, the tile reads "Не отправлено" with an
    // accented 2; with five queued and none failed it reads "Исходящие" with a plain 5. An empty
    // queue hides it.
    const bool failed = failedCount > 0;
    outbox_->setVisible(queued > 0);
    outbox_->setGlyph(failed ? Glyph::error : Glyph::outbox);
    outbox_->setLabel(failed ? u"Не отправлено"_s : u"Исходящие"_s);
    outbox_->setAccent(failed);
    outbox_->setCount(int(failed ? failedCount : queued));

    syncSections(*store);
    // Emitted last, so that a listener finds counts() and accountSections() up to date.
    Q_EMIT refreshed();
}

// Works in three passes: picks or creates a section per account, removes the ones not picked, then
// puts the rest in the accounts' order.
void Sidebar::syncSections(const MailStore& store) {
    // Sections are kept by account, so that an expanded one stays expanded.
    QList<AccountSection*> next;
    for (const AccountPtr& account : store.accounts) {
        AccountSection* section = accountSection(account->id);
        // The same id with another account object gets a new section, as the old one still refers
        // to the former object.
        if (section == nullptr || section->account() != account) {
            section = new AccountSection(account, goView_, this);
        }
        next.append(section);
    }
    // Old sections leave the layout before the new order is applied: with A, B, C on screen and B
    // gone, A and C then stand at 0 and 1 and need no move. deleteLater() frees the widget once
    // control is back in the event loop.
    for (AccountSection* old : std::as_const(sections_)) {
        if (!next.contains(old)) {
            old->deleteLater();
            old->hide();
            accountsLayout_->removeWidget(old);
        }
    }
    for (qsizetype i = 0; i < next.size(); ++i) {
        // indexOf() gives -1 for a new section, so that one is inserted. Going from the front
        // saves moves: when A, B, C becomes C, A, B, moving C to 0 already leaves A at 1 and B at
        // 2.
        if (accountsLayout_->indexOf(next[i]) != i) {
            accountsLayout_->insertWidget(int(i), next[i]);
            // On screen in this turn, not on the layout's next one.
            next[i]->show();
        }
        next[i]->refresh(store);
    }
    // Replaced at the end, since accountSection() searches the old list during the first loop.
    sections_ = next;
}

// open() returns at once, so the dialog is set to free itself when closed. The sidebar as its
// parent is also the widget the editor later opens over.
void Sidebar::openOutbox() {
    auto* dialog = new OutboxDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void Sidebar::openAccountWizard() {
    if (PageStack* stack = PageStack::of(this)) {
        stack->push(new AccountWizard());
    }
}

void Sidebar::openSettings() {
    SettingsPage::open(this);
}

}  // namespace quorvel

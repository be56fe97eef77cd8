#pragma once

// A window holding the message list pane over a store: either with headers put straight
// into its caches (for what rows show) or with an account on the test servers.

#include <QApplication>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

#include "core/store/store_fixture.h"
#include "ui/message_list/message_list_model.h"
#include "ui/message_list/message_list_pane.h"
#include "ui/widgets/painted_list_view.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

namespace quorvel::test {

// 15 March 2026, 12:00 local time: "now" of the fixture stores.
inline qint64 fixtureNow() {
    return QDateTime(QDate(2026, 3, 15), QTime(12, 0)).toMSecsSinceEpoch();
}

inline HeaderPtr mail(const QString& account, const QString& folder, qint64 uid, const Addr& from,
                      const QString& subject, qint64 date, bool seen = true) {
    auto h = std::make_shared<MailHeader>();
    h->accountId = account;
    h->folderPath = folder;
    h->uid = uid;
    h->from = from;
    h->to = {Addr(u"Я"_qs, account + u"@example.test"_qs)};
    h->subject = subject;
    h->date = date;
    h->seen = seen;
    h->messageId = u"<"_qs + QString::number(uid) + u"."_qs + folder + u"@"_qs + account + u">"_qs;
    h->snippet = u"Короткий текст письма номер "_qs + QString::number(uid);
    return h;
}

// A point of `row` where the list's delegate has `part`, or (-1, -1). The pointer is
// moved over the row first: some controls show only while it is there.
inline QPoint pointOfPart(PaintedListView* list, int row, int part) {
    const QModelIndex index = list->model()->index(row, 0);
    list->scrollTo(index);
    const QRect rect = list->visualRect(index);
    QMouseEvent move(QEvent::MouseMove, rect.center(), list->viewport()->mapToGlobal(rect.center()),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
    for (int y = rect.top(); y <= rect.bottom(); y += 2) {
        for (int x = rect.left(); x <= rect.right(); x += 2) {
            if (list->delegate()->partAt(index, rect, QPoint(x, y)) == part) {
                return {x, y};
            }
        }
    }
    return {-1, -1};
}

// A double click as the window system delivers it: press, release, the second press as a
// double click, release.
inline void doubleClick(QWidget* widget, const QPoint& pos) {
    QTest::mousePress(widget, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, pos);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, pos);
}

// A root with a store scope and a snack host, the pane filling it.
struct PaneWindow {
    QWidget window;
    MailStore* store;
    MessageListPane* pane = nullptr;
    QList<HeaderPtr> opened;
    QStringList searches;
    int menus = 0;
    int composes = 0;

    explicit PaneWindow(MailStore* s, bool withMenu = false, bool withCompose = false) : store(s) {
        new StoreScope(store, &window);
        new SnackHost(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        MessageListPane::Callbacks callbacks;
        callbacks.onSearch = [this](const QString& text) {
            searches.append(text);
        };
        callbacks.onOpen = [this](const HeaderPtr& h) {
            opened.append(h);
            store->select(h);
        };
        if (withMenu) {
            callbacks.onMenu = [this] {
                ++menus;
            };
        }
        if (withCompose) {
            callbacks.onCompose = [this] {
                ++composes;
            };
        }
        pane = new MessageListPane(callbacks, &window);
        layout->addWidget(pane);
        window.resize(420, 860);
    }

    void show() {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    PaintedListView* list() const { return pane->listView(); }
    MessageListModel* model() const { return pane->model(); }
    Snack* snack() const { return SnackHost::of(pane)->current(); }
    // The view's rows as short texts ("label:…", "msg:<subject>", "chips:…", …).
    QStringList rows() const {
        QStringList out;
        MessageListModel* m = model();
        for (int r = 0; r < m->rowCount(); ++r) {
            const MessageListItem& item = m->item(r);
            const QString text = m->itemText(r);
            switch (item.kind) {
                case ListItemKind::groupLabel:
                    out.append(u"label:"_qs + text);
                    break;
                case ListItemKind::message:
                    out.append(u"msg:"_qs + item.header->subject);
                    break;
                case ListItemKind::chips:
                    out.append(u"chips:"_qs + text);
                    break;
                case ListItemKind::loadOlder:
                    out.append(u"load:"_qs + text);
                    break;
                case ListItemKind::serverSearch:
                    out.append(m->extras().searching ? u"search:busy"_qs : u"search:"_qs + text);
                    break;
                case ListItemKind::emptyState:
                    out.append(u"empty:"_qs + text);
                    break;
            }
        }
        return out;
    }
    // The centre of a row in the list's viewport, scrolled into view first.
    QPoint centreOf(int row) const {
        list()->scrollTo(model()->index(row));
        return list()->visualRect(model()->index(row)).center();
    }
    // Lets the pane catch up with the store now (it would on the next event-loop turn).
    void sync() { pane->refresh(); }
};

// A store with headers held in memory only: nothing reaches a server or the disk.
struct MemoryStore {
    QTemporaryDir dir;
    std::unique_ptr<MailStore> store;

    MemoryStore() {
        store = std::make_unique<MailStore>(Storage(dir.path()),
                                            SecureSecretStore(QStringLiteral("QuorvelTest")));
        store->clock.fixedNow = fixtureNow();
        store->loaded = true;
    }
    ~MemoryStore() { retire(store); }

    AccountPtr account(const QString& id, int colorIndex = 0) {
        auto a = std::make_shared<AccountConfig>();
        a->id = id;
        a->email = id + u"@example.test"_qs;
        a->colorIndex = colorIndex;
        store->accounts.append(a);
        store->folders.insert(id, {FolderInfo{u"INBOX"_qs, u"INBOX"_qs, FolderRole::inbox},
                                   FolderInfo{u"Sent"_qs, u"Sent"_qs, FolderRole::sent},
                                   FolderInfo{u"Drafts"_qs, u"Drafts"_qs, FolderRole::drafts},
                                   FolderInfo{u"Trash"_qs, u"Trash"_qs, FolderRole::trash},
                                   FolderInfo{u"Junk"_qs, u"Junk"_qs, FolderRole::junk},
                                   FolderInfo{u"Archive"_qs, u"Archive"_qs, FolderRole::archive},
                                   FolderInfo{u"Work"_qs, u"Работа"_qs, FolderRole::other}});
        return a;
    }
    CachePtr cache(const QString& account, const QString& folder) {
        CachePtr& c = store->caches[cacheKey(account, folder)];
        if (!c) {
            c = std::make_shared<FolderCache>();
            c->uidValidity = 1;
            c->olderExhausted = true;  // nothing more on a server
        }
        return c;
    }
    // Adds a header to its cache (newest first) and makes its sender known.
    HeaderPtr add(HeaderPtr h) {
        CachePtr c = cache(h->accountId, h->folderPath);
        c->items.append(h);
        std::sort(c->items.begin(), c->items.end(),
                  [](const HeaderPtr& a, const HeaderPtr& b) { return a->date > b->date; });
        if (!h->from.email.isEmpty()) {
            store->sentTo.insert(h->from.email.toLower(), true);
        }
        return h;
    }
    void changed() { Q_EMIT store->changed(); }
};

}  // namespace quorvel::test

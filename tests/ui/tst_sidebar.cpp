// The sidebar and the outbox dialog: their entries, counters and states from a store
// filled in memory, and against the real servers.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include "app/theme.h"
#include "core/store/store_fixture.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/compose/address_field.h"
#include "ui/compose/compose_dialog.h"
#include "ui/compose/compose_page.h"
#include "ui/settings/settings_page.h"
#include "ui/sidebar/account_section.h"
#include "ui/sidebar/nav_tile.h"
#include "ui/sidebar/outbox_dialog.h"
#include "ui/sidebar/sidebar.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The fixed time of the harness's own store, in milliseconds since the epoch. Message dates,
// planned times and snoozes are offsets from it, so the tests can compare exact values.
constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kHour = 3'600'000;

// Builds one entry of an account's folder list. The unread count comes before the selectable flag,
// so a folder that cannot be selected has to be given its count too, as in the [Gmail] rows.
FolderInfo folder(const QString& name, const QString& path, FolderRole role, int unseen = 0,
                  bool selectable = true) {
    FolderInfo f;
    f.name = name;
    f.path = path;
    f.role = role;
    f.unseen = unseen;
    f.selectable = selectable;
    return f;
}

// A store filled in memory, shown through a sidebar in a window that has what the root
// gives every screen (the store, snack messages, a page stack).
struct Harness {
    // Not owned, and null when the harness made its own store. Code that must work in both modes
    // goes through s().
    MailStore* live_;
    // Declared before the store, so it is destroyed after it and the directory outlives the store
    // that uses it.
    QTemporaryDir dir;
    // Stays empty when a live store is passed in. The filling helpers addAccount, add and queue
    // write straight to this pointer, so they are for a harness without a live store.
    std::unique_ptr<MailStore> store;
    QWidget window;
    PageStack* pages;
    Sidebar* sidebar;
    // Records each view the sidebar asks for, without applying it. A test that wants the view to
    // be current must set it on the store itself.
    QList<ViewSpec> shown;
    int composed = 0;

    // On a store of its own filled in memory, or on `live` (which stays the caller's).
    explicit Harness(MailStore* live = nullptr) : live_(live) {
        if (live_ == nullptr) {
            store = std::make_unique<MailStore>(Storage(dir.path()),
                                                SecureSecretStore(u"QuorvelTest"_s));
            // The clock is fixed before any widget exists, so nothing in the window is built from
            // the real time.
            store->clock.fixedNow = kNow;
        }
        new StoreScope(s(), &window);
        new SnackHost(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        pages = new PageStack(&window);
        layout->addWidget(pages);
        // Screens find the store when they are made: the page is in place first.
        auto* home = new QWidget;
        pages->push(home);
        auto* row = new QHBoxLayout(home);
        row->setContentsMargins(0, 0, 0, 0);
        // Both callbacks capture this harness by address, so it has to stay in place for as long
        // as the sidebar lives.
        sidebar = new Sidebar([this](const ViewSpec& spec) { shown.append(spec); },
                              [this] { ++composed; }, home);
        sidebar->setFixedWidth(Sidebar::kWidth);
        row->addWidget(sidebar);
        // The stretch takes the rest of the 900 pixels, which keeps the sidebar at its fixed width
        // on the left.
        row->addStretch(1);
        window.resize(900, 860);
        window.show();
    }
    ~Harness() {
        // Widgets first: they read the store while they go.
        delete pages;
        // With a live store this pointer is empty, and the caller's store is left alone.
        retire(store);
    }
    MailStore* s() const { return live_ != nullptr ? live_ : store.get(); }

    // Appends to the store's list without reporting anything, so the sidebar learns of the account
    // at the next changed(). The returned pointer shares the object with the store, and edits
    // through it are seen there.
    AccountPtr addAccount(const QString& id, const QString& email, int colorIndex = 0) {
        auto a = std::make_shared<AccountConfig>();
        a->id = id;
        a->email = email;
        a->colorIndex = colorIndex;
        store->accounts.append(a);
        return a;
    }

    // Puts a header into the cache of one account and folder. The uid also sets the age: uid 3 is
    // dated three hours before kNow, so a higher uid means an older message here. The header is
    // shared with the cache, which lets a test change it after adding.
    HeaderPtr add(const QString& account, const QString& path, qint64 uid, const QString& from,
                  bool seen = false) {
        auto h = std::make_shared<MailHeader>();
        h->accountId = account;
        h->folderPath = path;
        h->uid = uid;
        h->from = Addr(QString(), from);
        h->subject = u"Тема "_s + QString::number(uid);
        h->date = kNow - uid * kHour;
        h->seen = seen;
        // The lookup creates a null entry when the folder has no cache yet. The reference is
        // needed so that the new cache assigned below lands in the store and not in a local copy.
        CachePtr& cache = store->caches[cacheKey(account, path)];
        if (!cache) {
            cache = std::make_shared<FolderCache>();
        }
        cache->items.append(h);
        return h;
    }

    // Queues a message for account a1, planned five minutes (300000 ms) after kNow. A message
    // counts as failed when it carries an error text, and without one it is waiting. One recipient
    // has a name and the other has none, so tests can see how each is shown.
    std::shared_ptr<OutgoingMail> queue(const QString& id, const QString& subject,
                                        std::optional<QString> error = std::nullopt) {
        auto mail = std::make_shared<OutgoingMail>();
        mail->id = id;
        mail->accountId = u"a1"_s;
        mail->to = {Addr(u"Мария"_s, u"maria@example.ru"_s), Addr({}, u"oleg@example.ru"_s)};
        mail->subject = subject;
        mail->text = u"Текст"_s;
        mail->sendAt = kNow + 5 * 60000;
        mail->error = std::move(error);
        store->outbox.append(mail);
        return mail;
    }

    // The store reports a change; the sidebar shows it on the next turn.
    void changed() {
        // The spy is made after the signal and still catches refreshed, because the sidebar
        // refreshes on a later turn of the event loop. A refresh inside the emit would be missed,
        // and the wait would run out after five seconds. The check returns from this helper alone,
        // so the calling test goes on with the failure recorded.
        Q_EMIT s()->changed();
        QSignalSpy spy(sidebar, &Sidebar::refreshed);
        QVERIFY(spy.wait(5000));
    }
};

// The order of the scrolling list's entries: labels of entries and section headings.
QStringList listOrder(Sidebar* sidebar) {
    // Looks inside the scrolling part alone, so entries of the sidebar outside it, such as the
    // settings tile, do not turn up in the order.
    auto* scroll = sidebar->findChild<QScrollArea*>(u"sidebarList"_s);
    QStringList order;
    // The children come back in object tree order, which need not be the order on screen, so they
    // are sorted by height next.
    QList<QWidget*> widgets = scroll->widget()->findChildren<QWidget*>();
    std::sort(widgets.begin(), widgets.end(), [scroll](QWidget* a, QWidget* b) {
        // Positions are mapped to the list's content widget because y() is relative to the direct
        // parent. Tiles within different sections could not be compared otherwise.
        return a->mapTo(scroll->widget(), QPoint()).y() < b->mapTo(scroll->widget(), QPoint()).y();
    });
    for (QWidget* w : widgets) {
        // A hidden entry keeps its widget, as the outbox tile does, and must not count. Entries
        // that are merely scrolled out of sight are still visible to Qt and stay in the result.
        if (!w->isVisible()) {
            continue;
        }
        // Folder tiles are left out by object name, so expanding a section does not change the
        // order reported. They fail the two casts below as well.
        if (auto* tile = qobject_cast<NavTile*>(w); tile && tile->objectName() != u"folderTile"_s) {
            order.append(tile->label());
        } else if (auto* label = qobject_cast<SectionLabel*>(w)) {
            order.append(label->text());
        } else if (auto* heading = qobject_cast<AccountHeading*>(w)) {
            order.append(heading->email());
        }
    }
    return order;
}

}  // namespace

// Most tests here follow one path: build a Harness, fill its store, call changed(), then read the
// sidebar through its accessors. Data put into the store after changed() is not on screen until
// the next call.
class TestSidebar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Runs once before the tests, so colours are compared under the light theme whatever the
        // desktop uses. The controller has no parent and is not deleted here, so it lasts for the
        // whole run.
        ThemeController* theme = new ThemeController(nullptr);
        theme->setSetting(u"light"_s);
    }

    // The entries from top to bottom; the outbox entry only while mail waits.
    void layoutOfTheList() {
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        h.addAccount(u"a2"_s, u"work@example.test"_s, 1);
        h.changed();
        const QStringList withoutOutbox{u"Важное"_s,
                                        u"Отсеиватель"_s,
                                        u"Рассылки"_s,
                                        u"Чеки"_s,
                                        u"МОИ СТОПКИ"_s,
                                        u"Ответить позже"_s,
                                        u"Отложено"_s,
                                        u"Напомнить"_s,
                                        u"Помеченные"_s,
                                        u"Все входящие"_s,
                                        u"ЯЩИКИ"_s,
                                        u"alice@example.test"_s,
                                        u"work@example.test"_s,
                                        u"Добавить ящик"_s};
        QCOMPARE(listOrder(h.sidebar), withoutOutbox);
        // The outbox tile exists even while it is absent from the list. Its accessor returns a
        // hidden widget, not null.
        QVERIFY(!h.sidebar->outboxTile()->isVisible());
        QCOMPARE(h.sidebar->settingsTile()->label(), u"Настройки"_s);
        QVERIFY(h.sidebar->settingsTile()->isVisible());

        h.queue(u"o1"_s, u"Отчёт"_s);
        h.changed();
        QStringList withOutbox = withoutOutbox;
        // The heading of the accounts is at index 10, so the outbox entry lands there, right after
        // the last view entry, and pushes the heading down by one.
        withOutbox.insert(withOutbox.indexOf(u"ЯЩИКИ"_s), u"Исходящие"_s);
        QCOMPARE(listOrder(h.sidebar), withOutbox);
    }

    // Each view entry: its label, the counter of countFor, selected with its view; only
    // the screener's badge is an accent.
    void viewEntries_data() {
        // The kind travels as an int and is cast back to ViewKind in the test.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("accent");
        // The fixture below: unread imbox 2 (of 3), feed 1, paper 0 unread (1 read), two
        // undecided senders (three messages), one reply-later, one set aside, one
        // snoozed, one flagged; all inboxes: 6 unread.
        QTest::newRow("imbox") << int(ViewKind::imbox) << u"Важное"_s << 2 << false;
        // Counts senders, not messages: uids 6 and 7 come from one address in different case and
        // uid 8 from another, which makes 2.
        QTest::newRow("screener") << int(ViewKind::screener) << u"Отсеиватель"_s << 2 << true;
        QTest::newRow("feed") << int(ViewKind::feed) << u"Рассылки"_s << 1 << false;
        QTest::newRow("paper") << int(ViewKind::paper) << u"Чеки"_s << 0 << false;
        QTest::newRow("replyLater")
            << int(ViewKind::replyLater) << u"Ответить позже"_s << 1 << false;
        QTest::newRow("setAside") << int(ViewKind::setAside) << u"Отложено"_s << 1 << false;
        QTest::newRow("snoozed") << int(ViewKind::snoozed) << u"Напомнить"_s << 1 << false;
        QTest::newRow("flagged (never counted)")
            << int(ViewKind::flagged) << u"Помеченные"_s << 0 << false;
        // The unread messages are uids 1, 2, 4, 6, 7 and 8, whichever box they belong to. The
        // undecided ones count here too.
        QTest::newRow("allInbox") << int(ViewKind::allInbox) << u"Все входящие"_s << 6 << false;
    }

    void viewEntries() {
        QFETCH(int, kind);
        QFETCH(QString, label);
        QFETCH(int, count);
        QFETCH(bool, accent);
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        // Having written to this address makes its sender known. Its mail then belongs to the
        // imbox without a rule and stays out of the screener.
        h.store->sentTo.insert(u"friend@x.example"_s, true);
        h.store->rules.insert(u"news@shop.example"_s, Box::feed);
        h.store->rules.insert(u"orders@shop.example"_s, Box::paper);
        h.add(u"a1"_s, u"INBOX"_s, 1, u"friend@x.example"_s);
        h.add(u"a1"_s, u"INBOX"_s, 2, u"friend@x.example"_s);
        h.add(u"a1"_s, u"INBOX"_s, 3, u"friend@x.example"_s, true);
        h.add(u"a1"_s, u"INBOX"_s, 4, u"news@shop.example"_s);
        h.add(u"a1"_s, u"INBOX"_s, 5, u"orders@shop.example"_s, true);
        h.add(u"a1"_s, u"INBOX"_s, 6, u"stranger@y.example"_s);
        // Differs from the sender above in case alone. Were addresses compared exactly, the
        // screener would count three senders.
        h.add(u"a1"_s, u"INBOX"_s, 7, u"Stranger@Y.example"_s);
        h.add(u"a1"_s, u"INBOX"_s, 8, u"new@z.example"_s);
        // This message and the next three are added as read, so marking them does not disturb the
        // unread counts of the other entries.
        const HeaderPtr later = h.add(u"a1"_s, u"INBOX"_s, 9, u"friend@x.example"_s, true);
        const HeaderPtr aside = h.add(u"a1"_s, u"INBOX"_s, 10, u"friend@x.example"_s, true);
        const HeaderPtr snoozed = h.add(u"a1"_s, u"INBOX"_s, 11, u"friend@x.example"_s, true);
        const HeaderPtr flagged = h.add(u"a1"_s, u"INBOX"_s, 12, u"friend@x.example"_s, true);
        // The header is shared with the cache, so setting the field is enough, and the changed()
        // below reports it.
        flagged->flagged = true;
        h.store->setReplyLater(later, true);
        h.store->setAside(aside, true);
        // One hour after the fixed time, so the message is still snoozed when the counter is read.
        h.store->snooze(snoozed, kNow + kHour);
        h.changed();

        NavTile* tile = h.sidebar->viewTile(ViewKind(kind));
        QVERIFY(tile);
        QCOMPARE(tile->label(), label);
        QCOMPARE(tile->count(), count);
        // The literal above pins the number, and this line pins that the tile shows what the store
        // counts. Either alone could hold while the other is wrong.
        QCOMPARE(tile->count(), h.store->countFor(ViewKind(kind)));
        QCOMPARE(tile->isAccent(), accent);
        // No view has been set yet, so this also fixes that a new store starts on the imbox.
        QCOMPARE(tile->isSelected(), ViewKind(kind) == ViewKind::imbox);
        // The badge's colour: accent, else primary while selected, else neutral.
        const ColorScheme& s = colorScheme();
        QCOMPARE(tile->badgeColors().first, accent ? s.tertiary
                                            : ViewKind(kind) == ViewKind::imbox
                                                ? s.primary
                                                : s.surfaceContainerHighest);

        // Choosing it shows that view; once shown, it is the selected entry.
        QTest::mouseClick(tile, Qt::LeftButton);
        QCOMPARE(h.shown, QList<ViewSpec>{ViewSpec::of(ViewKind(kind))});
        // The click was only recorded by the harness, so the test applies the view itself before
        // it looks at the selection.
        h.store->setView(ViewSpec::of(ViewKind(kind)));
        h.changed();
        // Checks the other entries too, since selecting one must also clear the one selected
        // before.
        for (ViewKind other : Sidebar::viewKinds()) {
            QCOMPARE(h.sidebar->viewTile(other)->isSelected(), other == ViewKind(kind));
        }
        // A search selects no entry.
        h.store->setView(ViewSpec::search(u"отчёт"_s));
        h.changed();
        for (ViewKind other : Sidebar::viewKinds()) {
            QVERIFY(!h.sidebar->viewTile(other)->isSelected());
        }
    }

    // A row gives waiting and failed separately, and the queue holds their sum: 2 waiting and 1
    // failed make the "three" in the row name. An empty label stands for an entry that must be
    // hidden.
    void outboxEntry_data() {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("accent");
        QTest::newRow("empty: absent") << 0 << 0 << QString() << false;
        QTest::newRow("waiting") << 2 << 0 << u"Исходящие"_s << false;
        QTest::newRow("one failed of three") << 2 << 1 << u"Не отправлено"_s << true;
        QTest::newRow("two failed of three") << 1 << 2 << u"Не отправлено"_s << true;
        QTest::newRow("only failed") << 0 << 1 << u"Не отправлено"_s << true;
    }

    void outboxEntry() {
        QFETCH(int, waiting);
        QFETCH(int, failed);
        QFETCH(QString, label);
        QFETCH(bool, accent);
        Harness h;
        for (int i = 0; i < waiting; ++i) {
            h.queue(u"w"_s + QString::number(i), u"Письмо"_s);
        }
        for (int i = 0; i < failed; ++i) {
            h.queue(u"f"_s + QString::number(i), u"Сбой"_s, u"Сервер отказал."_s);
        }
        h.changed();
        NavTile* tile = h.sidebar->outboxTile();
        QCOMPARE(tile->isVisible(), waiting + failed > 0);
        // A hidden tile has no defined label, icon or counter to compare, and nothing to click.
        if (label.isEmpty()) {
            return;
        }
        QCOMPARE(tile->label(), label);
        QCOMPARE(tile->glyph(), failed > 0 ? Glyph::error : Glyph::outbox);
        // "Не отправлено" counts the failed messages only; mail planned for later is not
        // unsent.
        QCOMPARE(tile->count(), failed > 0 ? failed : waiting);
        QCOMPARE(tile->isAccent(), accent);

        QTest::mouseClick(tile, Qt::LeftButton);
        // The dialog is a child of the sidebar, which is how the test gets hold of it without an
        // accessor.
        auto* dialog = h.sidebar->findChild<OutboxDialog*>();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        // The dialog lists the whole queue, so it has three rows in the case where the badge shows
        // 1.
        QCOMPARE(dialog->rows().size(), waiting + failed);
        dialog->closeButton()->click();
        // Deletion after closing is deferred to the event loop, so the test waits for the child to
        // vanish.
        QTRY_VERIFY(h.sidebar->findChild<OutboxDialog*>() == nullptr);
    }

    // Folder entries by role: label, icon, counter only for the inbox and other folders.
    void folderEntries_data() {
        // Each row is given a folder with 4 unread messages. An expected count of 0 therefore
        // means the role hides the counter, not that there is nothing to count.
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("glyph");
        QTest::addColumn<int>("count");
        QTest::newRow("inbox") << int(FolderRole::inbox) << u"INBOX"_s << u"Входящие"_s
                               << int(Glyph::inbox) << 4;
        QTest::newRow("sent") << int(FolderRole::sent) << u"Sent"_s << u"Отправленные"_s
                              << int(Glyph::send) << 0;
        QTest::newRow("drafts") << int(FolderRole::drafts) << u"Drafts"_s << u"Черновики"_s
                                << int(Glyph::draft) << 0;
        QTest::newRow("trash") << int(FolderRole::trash) << u"Trash"_s << u"Корзина"_s
                               << int(Glyph::trash) << 0;
        QTest::newRow("junk") << int(FolderRole::junk) << u"Junk"_s << u"Спам"_s
                              << int(Glyph::warning) << 0;
        QTest::newRow("archive") << int(FolderRole::archive) << u"Archive"_s << u"Архив"_s
                                 << int(Glyph::archive) << 0;
        QTest::newRow("other: its own name") << int(FolderRole::other) << u"Проекты/2026"_s
                                             << u"Проекты/2026"_s << int(Glyph::folder) << 4;
    }

    void folderEntries() {
        QFETCH(int, role);
        QFETCH(QString, name);
        QFETCH(QString, label);
        QFETCH(int, glyph);
        QFETCH(int, count);
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        // The path is made different from the name on purpose. A tile that opened its folder by
        // name or by label would then be caught below.
        h.store->folders.insert(u"a1"_s, {folder(name, u"path-"_s + name, FolderRole(role), 4)});
        h.changed();
        AccountSection* section = h.sidebar->accountSection(u"a1"_s);
        QVERIFY(section);
        // A new section starts collapsed, and the click on its heading has to open it.
        QVERIFY(!section->isExpanded());
        QTest::mouseClick(section->heading(), Qt::LeftButton);
        QVERIFY(section->isExpanded());
        QCOMPARE(section->folderTiles().size(), 1);
        NavTile* tile = section->folderTiles().first();
        QVERIFY(tile->isVisible());
        QCOMPARE(tile->label(), label);
        QCOMPARE(int(tile->glyph()), glyph);
        QCOMPARE(tile->count(), count);
        QVERIFY(!section->loadingLabel()->isVisible());

        // Choosing it shows the folder; while it is shown, no view entry is selected.
        QTest::mouseClick(tile, Qt::LeftButton);
        QCOMPARE(h.shown, QList<ViewSpec>{ViewSpec::folder(u"a1"_s, u"path-"_s + name)});
        // The field is assigned directly, so nothing is refreshed until changed() reports it.
        h.store->view = ViewSpec::folder(u"a1"_s, u"path-"_s + name);
        h.changed();
        // The same tile pointer is used after a refresh, so the section must keep its tile when
        // the folder list has not changed.
        QVERIFY(tile->isSelected());
        for (ViewKind kind : Sidebar::viewKinds()) {
            QVERIFY(!h.sidebar->viewTile(kind)->isSelected());
        }
    }

    // What an expanded section shows before and without folders.
    void folderListStates_data() {
        // Separates an account with no entry in the folder map from one whose entry is an empty
        // list. Both must show the loading text.
        QTest::addColumn<bool>("hasList");
        QTest::addColumn<QList<FolderInfo>>("list");
        QTest::addColumn<QStringList>("tiles");
        QTest::addColumn<bool>("loading");
        QTest::newRow("no list yet") << false << QList<FolderInfo>{} << QStringList{} << true;
        QTest::newRow("empty list") << true << QList<FolderInfo>{} << QStringList{} << true;
        // A list has arrived but leaves nothing to show. The loading text must go even though
        // there are no tiles, so it cannot depend on the number of tiles.
        QTest::newRow("only a parent that cannot be selected")
            << true
            << QList<FolderInfo>{folder(u"[Gmail]"_s, u"[Gmail]"_s, FolderRole::other, 0, false)}
            << QStringList{} << false;
        QTest::newRow("not selectable folders are left out, order kept")
            << true
            << QList<FolderInfo>{folder(u"INBOX"_s, u"INBOX"_s, FolderRole::inbox),
                                 folder(u"[Gmail]"_s, u"[Gmail]"_s, FolderRole::other, 0, false),
                                 folder(u"Работа"_s, u"Работа"_s, FolderRole::other),
                                 folder(u"Sent"_s, u"Sent"_s, FolderRole::sent)}
            << QStringList{u"Входящие"_s, u"Работа"_s, u"Отправленные"_s} << false;
    }

    void folderListStates() {
        QFETCH(bool, hasList);
        QFETCH(QList<FolderInfo>, list);
        QFETCH(QStringList, tiles);
        QFETCH(bool, loading);
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        // Without a list no entry is inserted at all, since an empty one is a case of its own.
        if (hasList) {
            h.store->folders.insert(u"a1"_s, list);
        }
        h.changed();
        AccountSection* section = h.sidebar->accountSection(u"a1"_s);
        // Collapsed, it shows neither.
        QVERIFY(!section->loadingLabel()->isVisible());
        // The loading text and the tiles appear when the section opens, without another changed().
        section->setExpanded(true);
        QCOMPARE(section->loadingLabel()->isVisible(), loading);
        QCOMPARE(section->loadingLabel()->text(), u"Папки загружаются…"_s);
        QStringList labels;
        for (NavTile* t : section->folderTiles()) {
            QVERIFY(t->isVisible());
            labels.append(t->label());
        }
        QCOMPARE(labels, tiles);
    }

    // Nested folders show as a tree: a parent before what it holds, children indented a
    // step per level, whatever order the server listed them in.
    void nestedFolders_data() {
        QTest::addColumn<QList<FolderInfo>>("list");
        QTest::addColumn<QStringList>("tiles");  // label and depth: "Q1:2"
        // Top entries keep the server's order among themselves: INBOX, Sent, Projects, Личное. Q1
        // is listed before both of its ancestors, yet has to come after them at depth 2, followed
        // by its sibling Q2.
        QTest::newRow("children listed before their parent")
            << QList<FolderInfo>{folder(u"INBOX"_s, u"INBOX"_s, FolderRole::inbox),
                                 folder(u"Q1"_s, u"Projects/2024/Q1"_s, FolderRole::other),
                                 folder(u"2024"_s, u"Projects/2024"_s, FolderRole::other),
                                 folder(u"Sent"_s, u"Sent"_s, FolderRole::sent),
                                 folder(u"Projects"_s, u"Projects"_s, FolderRole::other),
                                 folder(u"Q2"_s, u"Projects/2024/Q2"_s, FolderRole::other),
                                 folder(u"Личное"_s, u"Личное"_s, FolderRole::other)}
            << QStringList{u"Входящие:0"_s, u"Отправленные:0"_s, u"Projects:0"_s, u"2024:1"_s,
                           u"Q1:2"_s,       u"Q2:2"_s,           u"Личное:0"_s};
        // The nesting is read from paths with a dot here, so INBOX.Work.Clients sits at depth 2
        // below INBOX and INBOX.Work.
        QTest::newRow("dot as the separator")
            << QList<FolderInfo>{folder(u"Clients"_s, u"INBOX.Work.Clients"_s, FolderRole::other),
                                 folder(u"INBOX"_s, u"INBOX"_s, FolderRole::inbox),
                                 folder(u"Work"_s, u"INBOX.Work"_s, FolderRole::other)}
            << QStringList{u"Входящие:0"_s, u"Work:1"_s, u"Clients:2"_s};
        // Depth counts shown ancestors alone. [Gmail] is left out, so Sent Mail is at depth 0
        // although its path has two parts, and Old below it is at depth 1.
        QTest::newRow("a parent that cannot be selected: its children at the top")
            << QList<FolderInfo>{folder(u"Sent Mail"_s, u"[Gmail]/Sent Mail"_s, FolderRole::sent),
                                 folder(u"[Gmail]"_s, u"[Gmail]"_s, FolderRole::other, 0, false),
                                 folder(u"Old"_s, u"[Gmail]/Sent Mail/Old"_s, FolderRole::other)}
            << QStringList{u"Отправленные:0"_s, u"Old:1"_s};
    }

    void nestedFolders() {
        QFETCH(QList<FolderInfo>, list);
        QFETCH(QStringList, tiles);
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        h.store->folders.insert(u"a1"_s, list);
        h.changed();
        AccountSection* section = h.sidebar->accountSection(u"a1"_s);
        section->setExpanded(true);
        QStringList shown;
        for (NavTile* t : section->folderTiles()) {
            shown.append(t->label() + u":"_s + QString::number(t->depth()));
        }
        QCOMPARE(shown, tiles);
        // A deeper entry draws its icon further right.
        const QList<NavTile*>& all = section->folderTiles();
        const auto deepest = std::max_element(
            all.begin(), all.end(), [](NavTile* a, NavTile* b) { return a->depth() < b->depth(); });
        // Each list above has at least one nested folder. Without this check the comparison of
        // widths would say nothing.
        QVERIFY((*deepest)->depth() > 0);
        // The comparison tile has the same label and is given no depth, so the extra width has to
        // come from the indent and not from a longer text.
        QVERIFY((*deepest)->sizeHint().width() >
                NavTile(Glyph::folder, (*deepest)->label()).sizeHint().width());
    }

    // The heading: colour dot, address, error text under it and a mark, or a ring while
    // the account syncs.
    void accountHeading_data() {
        // Syncing takes precedence: in the last row the ring replaces the mark, while the error
        // text stays because the account still has an error.
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("syncing");
        QTest::addColumn<bool>("ring");
        QTest::addColumn<bool>("mark");
        QTest::newRow("fine") << QString() << false << false << false;
        QTest::newRow("syncing") << QString() << true << true << false;
        QTest::newRow("error") << u"Неверный пароль."_s << false << false << true;
        QTest::newRow("error, syncing again") << u"Неверный пароль."_s << true << true << false;
    }

    void accountHeading() {
        QFETCH(QString, error);
        QFETCH(bool, syncing);
        QFETCH(bool, ring);
        QFETCH(bool, mark);
        Harness h;
        // An index past the end of the palette, so the dot check below also covers the wrap of
        // account colours in the heading.
        h.addAccount(u"a1"_s, u"alice@example.test"_s, 9);
        if (!error.isEmpty()) {
            h.store->errors.insert(u"a1"_s, error);
        }
        if (syncing) {
            h.store->syncing.insert(u"a1"_s);
        }
        h.changed();
        AccountHeading* heading = h.sidebar->accountSection(u"a1"_s)->heading();
        QCOMPARE(heading->email(), u"alice@example.test"_s);
        QCOMPARE(heading->errorText(), error);
        QCOMPARE(heading->errorLines().isEmpty(), error.isEmpty());
        QCOMPARE(heading->ring()->isVisible(), ring);
        QCOMPARE(heading->showsErrorMark(), mark);
        // The header's refresh button gives way to a ring while anything syncs.
        QCOMPARE(h.sidebar->refreshButton()->isVisible(), !syncing);
        QCOMPARE(h.sidebar->syncRing()->isVisible(), syncing);
        // colorIndex 9 takes the second account colour: look at the dot.
        const QImage image = heading->grab().toImage();
        // The point follows the heading's own layout: x is 23, and y is 9 plus half the height of
        // a text line. When the heading's margins or its dot change, this point has to change with
        // them.
        const QPoint dot(18 + 5, 9 + QFontMetrics(heading->font()).height() / 2);
        // The grabbed image is in device pixels, so the point is scaled. At a ratio of 2, x
        // becomes 46.
        QCOMPARE(image.pixelColor(dot * image.devicePixelRatio()), accountColors()[1]);
    }

    // A long error keeps to two lines, the second ending with an ellipsis.
    void longErrorText() {
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        const QString error =
            u"Не удалось подключиться к серверу imap.example.test: соединение сброшено сервером "
            u"во время установки защищённого соединения. Проверьте адрес сервера, порт и "
            u"настройки шифрования."_s;
        h.changed();
        AccountHeading* heading = h.sidebar->accountSection(u"a1"_s)->heading();
        // The height without an error is the baseline for the growth checked below, so it is read
        // once the heading has been laid out.
        QTRY_VERIFY(heading->height() > 0);
        const int plain = heading->height();
        h.store->errors.insert(u"a1"_s, error);
        h.changed();
        const QStringList lines = heading->errorLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].endsWith(u"…"_s));
        // The first line must be an unchanged beginning of the message. Shortening is allowed on
        // the second line alone.
        QVERIFY(error.startsWith(lines[0]));
        // The heading grows by the two lines.
        const int line = QFontMetrics(scaledFont(heading->font(), 0.85)).height();
        // The layout catches up after the refresh, hence the retries. At least two lines are asked
        // for, which leaves room for spacing, and a failure prints the old height, the new one and
        // the line height.
        QTRY_VERIFY2(heading->height() >= plain + 2 * line,
                     qPrintable(u"%1 %2 %3"_s.arg(plain).arg(heading->height()).arg(line)));
    }

    // Sections follow the account list; an expanded one stays expanded across changes.
    void sectionsFollowTheAccounts() {
        Harness h;
        const AccountPtr a1 = h.addAccount(u"a1"_s, u"alice@example.test"_s);
        h.addAccount(u"a2"_s, u"work@example.test"_s);
        h.changed();
        AccountSection* first = h.sidebar->accountSection(u"a1"_s);
        first->setExpanded(true);
        // The list goes from a1, a2 to a1 alone, then to a1, a3, and the move turns it into a3,
        // a1. One refresh thus has to handle a removal, an addition and a new order together.
        h.store->accounts.removeAt(1);
        h.addAccount(u"a3"_s, u"home@example.test"_s);
        h.store->accounts.move(1, 0);
        h.changed();
        QCOMPARE(h.sidebar->accountSections().size(), 2);
        QCOMPARE(h.sidebar->accountSections()[0]->account()->id, u"a3"_s);
        // Compares pointers: the section of a1 must be moved, not built again. A new one would
        // start collapsed and lose what the user had opened.
        QCOMPARE(h.sidebar->accountSections()[1], first);
        QVERIFY(first->isExpanded());
        // The removed section may leave a little later than the refresh, so the test waits for it.
        QTRY_VERIFY(h.sidebar->accountSection(u"a2"_s) == nullptr);
    }

    void buttons() {
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        h.changed();
        QCOMPARE(h.sidebar->composeButton()->text(), u"Написать"_s);
        QTest::mouseClick(h.sidebar->composeButton(), Qt::LeftButton);
        QCOMPARE(h.composed, 1);
        QCOMPARE(h.sidebar->refreshButton()->toolTip(), u"Обновить (F5)"_s);
        QCOMPARE(h.sidebar->refreshButton()->accessibleName(), u"Обновить (F5)"_s);

        // "Добавить ящик" opens the account wizard as a new page.
        QTest::mouseClick(h.sidebar->addAccountTile(), Qt::LeftButton);
        // The home page pushed by the harness is the first level, so one opened page makes a depth
        // of 2. Closing it must lead back to 1.
        QCOMPARE(h.pages->depth(), 2);
        auto* wizard = qobject_cast<AccountWizard*>(h.pages->top());
        QVERIFY(wizard);
        // The wizard can also edit an existing account, and from this entry it must start with a
        // new one.
        QVERIFY(!wizard->editing());
        h.pages->close(wizard);
        QCOMPARE(h.pages->depth(), 1);

        // "Настройки" opens the settings page.
        QTest::mouseClick(h.sidebar->settingsTile(), Qt::LeftButton);
        QCOMPARE(h.pages->depth(), 2);
        QVERIFY(qobject_cast<SettingsPage*>(h.pages->top()));
        h.pages->close(h.pages->top());
        QCOMPARE(h.pages->depth(), 1);
    }

    // ---- against the real servers ----

    // The folders of a real account with their roles and unread counters; the refresh
    // control and the rings while accounts sync; a failing account's error under its
    // address.
    void againstTheServers() {
        QV_REQUIRE_TESTENV();
        TestEnv::trustTestCa();
        const MailUser user = TestEnv::newUser(u"sidebar"_s);
        // Declared before the harness, so it is destroyed after it and the widgets never outlive
        // the store they read.
        LiveStore live;
        const AccountPtr account = live.add(user);
        // The harness works on the live store here, so accounts and mail come through the servers
        // and not through its filling helpers.
        Harness h(live.store.get());
        h.changed();
        AccountSection* section = h.sidebar->accountSection(account->id);
        QVERIFY(section);
        QTest::mouseClick(section->heading(), Qt::LeftButton);
        QStringList labels;
        for (NavTile* t : section->folderTiles()) {
            labels.append(t->label());
        }
        // The test server's folders, by their roles where they have one.
        for (const QString& label : {u"Входящие"_s, u"Отправленные"_s, u"Черновики"_s, u"Корзина"_s,
                                     u"Спам"_s, u"Архив"_s, u"Работа"_s}) {
            // Asks for the known labels to be present and does not compare the whole list, so a
            // further folder on the server does no harm. The failure message prints what was
            // found.
            QVERIFY2(labels.contains(label), qPrintable(labels.join(u", "_s)));
        }
        QCOMPARE(labels.first(), u"Входящие"_s);
        QVERIFY(!section->loadingLabel()->isVisible());
        // The tile is kept and read again after the fetch, so a refresh must update its counter in
        // place.
        NavTile* inbox = section->folderTiles().first();
        QCOMPARE(inbox->count(), 0);

        // Two new messages from a stranger; the refresh button fetches them.
        for (int i = 1; i <= 2; ++i) {
            TestEnv::deliver(user,
                             makeMessage(u"Незнакомец <new@stranger.example>"_s, user.email,
                                         u"Вопрос "_s + QString::number(i), u"Здравствуйте!"_s));
        }
        QVERIFY(h.sidebar->refreshButton()->isVisible());
        QTest::mouseClick(h.sidebar->refreshButton(), Qt::LeftButton);
        // Delivery and fetching go through real servers, so the wait allows up to 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(inbox->count() == 2, 30000);
        // The counter can be right before syncing has ended. The refresh button and the ring are
        // checked after the account is idle and the sidebar has caught up.
        live.waitIdle(account->id);
        h.changed();
        QVERIFY(h.sidebar->refreshButton()->isVisible());
        QVERIFY(!h.sidebar->syncRing()->isVisible());
        QCOMPARE(h.sidebar->viewTile(ViewKind::screener)->count(), 1);  // one sender
        QCOMPARE(h.sidebar->viewTile(ViewKind::allInbox)->count(), 2);

        // A second account whose password is wrong: its error under its address, and a
        // ring in place of the mark while it tries again.
        auto wrong = std::make_shared<AccountConfig>(liveAccountFor(user, u"wrong1"_s));
        await(live.store->addAccount(wrong, u"not-the-password"_s));
        // Adding the account returns before the failure is known, so the test waits for the store
        // to record the error.
        QTRY_VERIFY_WITH_TIMEOUT(live.store->errors.contains(u"wrong1"_s), 30000);
        live.waitIdle(u"wrong1"_s);
        h.changed();
        AccountHeading* heading = h.sidebar->accountSection(u"wrong1"_s)->heading();
        QCOMPARE(heading->errorText(), live.store->errors.value(u"wrong1"_s));
        QVERIFY(!heading->errorText().isEmpty());
        QVERIFY(heading->showsErrorMark());
        QVERIFY(!heading->ring()->isVisible());
        QTest::mouseClick(h.sidebar->refreshButton(), Qt::LeftButton);
        // The new attempt may fail so fast that the ring is never seen. Either the ring or an
        // attempt that is already over is accepted, and the checks on the ring run only when it is
        // there.
        QTRY_VERIFY(heading->ring()->isVisible() || !live.store->isSyncingAccount(u"wrong1"_s));
        if (heading->ring()->isVisible()) {
            QVERIFY(!heading->showsErrorMark());
            QVERIFY(h.sidebar->syncRing()->isVisible());
        }
        // Both accounts were refreshed by the click, so both must be idle before the harness and
        // the store are torn down.
        live.waitIdle(u"wrong1"_s);
        live.waitIdle(account->id);
    }

    // ---- the outbox dialog ----

    void outboxDialogRows() {
        // One message per state: planned, failed and being sent. The state decides which buttons a
        // row has, and a button that does not apply is null in the row, not hidden.
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        h.queue(u"o1"_s, u"Отчёт за квартал"_s);
        h.queue(u"o2"_s, QString(), u"Сервер отказал: ящик получателя переполнен."_s);
        h.queue(u"o3"_s, u"Уже уходит"_s);
        // The id in this set is what marks a message as being sent. The message itself does not
        // change.
        h.store->sending.insert(u"o3"_s);
        // Declared after the harness, so it is deleted first. In the other order the sidebar would
        // delete it as its child, and the pointer would then delete it a second time.
        auto dialog = std::make_unique<OutboxDialog>(h.sidebar);
        dialog->show();
        QCOMPARE(dialog->windowTitle(), u"Исходящие"_s);
        QCOMPARE(dialog->width(), OutboxDialog::kWidth);
        QVERIFY(!dialog->emptyLabel()->isVisible());
        const QList<OutboxDialog::Row>& rows = dialog->rows();
        QCOMPARE(rows.size(), 3);

        QCOMPARE(rows[0].title->text(), u"Отчёт за квартал"_s);
        // The recipients are shown by address even when they have a name, as Мария has.
        const QString planned = u"Кому: maria@example.ru, oleg@example.ru\nОтправка: "_s +
                                formatFullDate(QDateTime::fromMSecsSinceEpoch(kNow + 5 * 60000));
        QCOMPARE(rows[0].subtitle->text(), planned);
        QVERIFY(rows[0].retry == nullptr);
        QVERIFY(rows[0].edit != nullptr);

        // An empty subject is replaced by a placeholder, and the second line holds the error in
        // place of recipients and time.
        QCOMPARE(rows[1].title->text(), u"(без темы)"_s);
        QCOMPARE(rows[1].subtitle->text(), u"Сервер отказал: ящик получателя переполнен."_s);
        QVERIFY(rows[1].failed);
        QVERIFY(rows[1].retry != nullptr);
        QCOMPARE(rows[1].retry->text(), u"Повторить"_s);
        QCOMPARE(rows[1].edit->text(), u"Изменить"_s);
        QCOMPARE(rows[1].remove->text(), u"Удалить"_s);
        QVERIFY(rows[0].remove == nullptr);

        // Being sent: no "Изменить".
        QVERIFY(rows[2].edit == nullptr);
        QVERIFY(rows[2].retry == nullptr);
        QVERIFY(rows[2].remove == nullptr);

        // "Повторить" clears the error and plans the message for now.
        rows[1].retry->click();
        // The error belongs to the message in the store, so it is gone at once. The row follows
        // with a later refresh, which is why the checks on the dialog wait and ask for its rows
        // again.
        QVERIFY(!h.store->outbox[1]->error);
        // An exact comparison works because the store's clock is fixed. The message had been
        // planned for five minutes later.
        QCOMPARE(h.store->outbox[1]->sendAt, kNow);
        QTRY_VERIFY(!dialog->rows()[1].failed);
        QVERIFY(dialog->rows()[1].retry == nullptr);

        // "Удалить" takes a failed message out of the queue for good; the dialog stays.
        h.queue(u"o4"_s, u"Счёт"_s, u"Нет связи с сервером."_s);
        // Emits the signal directly because the dialog is what has to follow here, and the wait
        // below is on its rows.
        Q_EMIT h.s()->changed();
        QTRY_COMPARE(dialog->rows().size(), 4);
        // The new message was appended, so it is row 3 of 4.
        dialog->rows()[3].remove->click();
        QCOMPARE(h.store->outbox.size(), 3);
        // The size alone would also fit if another message had been removed.
        QVERIFY(std::none_of(h.store->outbox.cbegin(), h.store->outbox.cend(),
                             [](const auto& m) { return m->id == u"o4"_s; }));
        QTRY_COMPARE(dialog->rows().size(), 3);
        QVERIFY(dialog->isVisible());
    }

    void outboxDialogEmpty() {
        Harness h;
        // Lives on the stack and is not deleted on closing, so its visibility can still be read
        // after the button is pressed.
        OutboxDialog dialog(h.sidebar);
        dialog.show();
        QVERIFY(dialog.emptyLabel()->isVisible());
        QCOMPARE(dialog.emptyLabel()->text(), u"Очередь пуста"_s);
        QVERIFY(dialog.rows().isEmpty());
        QCOMPARE(dialog.closeButton()->text(), u"Закрыть"_s);
        dialog.closeButton()->click();
        QVERIFY(!dialog.isVisible());
    }

    // "Изменить" takes the message out of the queue and closes the dialog; a message that
    // started sending meanwhile stays queued and only the dialog closes.
    void outboxDialogEdit_data() {
        QTest::addColumn<bool>("startsSending");
        QTest::newRow("taken back") << false;
        QTest::newRow("started sending meanwhile") << true;
    }

    // Edits the first of two queued messages. The second one shows that nothing else leaves the
    // queue.
    void outboxDialogEdit() {
        QFETCH(bool, startsSending);
        Harness h;
        h.addAccount(u"a1"_s, u"alice@example.test"_s);
        h.queue(u"o1"_s, u"Отчёт"_s);
        h.queue(u"o2"_s, u"Другое"_s);
        auto* dialog = new OutboxDialog(h.sidebar);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        // Becomes null when the dialog is deleted, which is how the test sees that it closed by
        // itself.
        QPointer<OutboxDialog> guard(dialog);
        // Set after the rows were built. The editor must therefore take its fields from the
        // message as it stands at the click, or the blind copy would be missing below.
        h.store->outbox.first()->bcc = {Addr({}, u"boss@example.ru"_s)};
        // The button is taken before the message starts sending, and no change is reported in
        // between. The dialog still offers the button, as it would to a user who clicks just as
        // sending begins.
        QPushButton* edit = dialog->rows()[0].edit;
        if (startsSending) {
            h.store->sending.insert(u"o1"_s);
        }
        edit->click();
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(h.store->outbox.size(), startsSending ? 2 : 1);
        // Holds in both cases: o2 is the second of two, or the one that is left.
        QCOMPARE(h.store->outbox.last()->id, u"o2"_s);
        // Taken back, it opens in the editor with its fields, the blind copy and the
        // planned time included.
        ComposeDialog* compose = nullptr;
        // The editor is a window of its own with no accessor from the sidebar, so it is looked up
        // among the visible top-level windows.
        const auto findCompose = [&compose] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<ComposeDialog*>(w); d && d->isVisible()) {
                    compose = d;
                }
            }
            return compose != nullptr;
        };
        if (startsSending) {
            // Nothing was taken out of the queue, so no editor may open. Otherwise the message
            // could be sent and edited at the same time.
            QVERIFY(!findCompose());
            return;
        }
        QTRY_VERIFY(findCompose());
        ComposePage* page = compose->page();
        QCOMPARE(page->subjectField()->text(), u"Отчёт"_s);
        QCOMPARE(page->args().accountId, std::optional<QString>(u"a1"_s));
        QCOMPARE(page->args().to, (QList<Addr>{Addr(u"Мария"_s, u"maria@example.ru"_s),
                                               Addr({}, u"oleg@example.ru"_s)}));
        QCOMPARE(page->args().text, u"Текст"_s);
        QCOMPARE(page->bccField()->text(), u"boss@example.ru"_s);
        // The time set by queue() must survive the way into the editor, five minutes after kNow.
        QCOMPARE(page->plannedAt(),
                 std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(kNow + 5 * 60000)));
        // The editor must not stay open: the next row checks that no visible one exists.
        compose->dismiss();
    }

    // ---- look ----

    void screenshots_data() { addThemeRows(); }

    // The sidebar with an account in error and one syncing, the first expanded, and
    // the outbox dialog with a failed message.
    void screenshots() {
        QFETCH(QString, setting);
        Harness h;
        // Belongs to the harness window and is declared after it, so it goes first.
        ThemeController theme(&h.window);
        theme.setSetting(setting);
        h.addAccount(u"a1"_s, u"alice@example.test"_s, 0);
        h.addAccount(u"a2"_s, u"alice.work@company.example"_s, 1);
        h.addAccount(u"a3"_s, u"old-box@mail.example"_s, 4);
        h.store->folders.insert(u"a1"_s, {folder(u"INBOX"_s, u"INBOX"_s, FolderRole::inbox, 12),
                                          folder(u"Sent"_s, u"Sent"_s, FolderRole::sent),
                                          folder(u"Drafts"_s, u"Drafts"_s, FolderRole::drafts),
                                          folder(u"Archive"_s, u"Archive"_s, FolderRole::archive),
                                          folder(u"Junk"_s, u"Junk"_s, FolderRole::junk),
                                          folder(u"Trash"_s, u"Trash"_s, FolderRole::trash),
                                          folder(u"Работа"_s, u"Работа"_s, FolderRole::other, 3)});
        h.store->syncing.insert(u"a2"_s);
        h.store->errors.insert(u"a3"_s,
                               u"Сервер не принял пароль. Проверьте пароль приложения в "
                               u"настройках ящика."_s);
        h.store->sentTo.insert(u"maria@example.ru"_s, true);
        // Messages 1 to 5 come from a known sender and 6 to 9 from four strangers, which gives the
        // screener something to show. Numbers 3, 6 and 9 are read, leaving 1, 2, 4 and 5 unread
        // from the known one.
        for (int i = 1; i <= 9; ++i) {
            h.add(u"a1"_s, u"INBOX"_s, i,
                  i <= 5 ? u"maria@example.ru"_s : u"new"_s + QString::number(i) + u"@x.example"_s,
                  i % 3 == 0);
        }
        h.queue(u"o1"_s, u"Отчёт за квартал"_s);
        h.queue(u"o2"_s, u"Договор аренды"_s,
                u"Сервер отказал в отправке: ящик получателя переполнен."_s);
        h.store->view = ViewSpec::of(ViewKind::imbox);
        h.changed();
        // Comes after changed(), since the section does not exist before the sidebar has seen the
        // account.
        h.sidebar->accountSection(u"a1"_s)->setExpanded(true);
        // The window shrinks to the sidebar's width and grows to 1200, so that the expanded
        // section and the entries below it have room in the picture.
        h.window.resize(Sidebar::kWidth, 1200);
        QTRY_COMPARE(h.sidebar->height(), 1200);
        QVERIFY(QTest::qWaitForWindowExposed(&h.window));
        // Changing the theme can lay a fading widget over the window, and a picture taken before
        // it is gone would mix both themes.
        QTRY_VERIFY(h.window.findChild<QWidget*>(u"themeFade"_s) == nullptr);
        // Laid out with the error's two lines.
        AccountHeading* failed = h.sidebar->accountSection(u"a3"_s)->heading();
        // The heading gets its final height after the layout has run. Grabbing earlier could cut
        // off the error text.
        QTRY_COMPARE(failed->height(), failed->sizeHint().height());
        QImage image = h.sidebar->grab().toImage();
        QVERIFY(image.save(screenshotDir() + u"/sidebar-"_s + setting + u".png"_s));

        OutboxDialog dialog(h.sidebar);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        image = dialog.grab().toImage();
        QVERIFY(image.save(screenshotDir() + u"/outbox-dialog-"_s + setting + u".png"_s));
    }
};

// Provides main() with an application object and runs the slots. The generated .moc is included
// after the class because Q_OBJECT is used in a source file and not in a header.
QTEST_MAIN(TestSidebar)
#include "tst_sidebar.moc"

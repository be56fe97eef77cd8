// The mail window: its layouts by width, the drawer, navigation, search, the keyboard
// shortcuts and the window title, on the real root over a store filled in memory.

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLineEdit>
#include <QShortcut>
#include <QtTest>

#include "app/quorvel_app.h"
#include "core/store/store_fixture.h"
#include "ui/compose/compose_dialog.h"
#include "ui/compose/compose_page.h"
#include "ui/home/drawer.h"
#include "ui/home/home_page.h"
#include "ui/message_list/message_list_pane.h"
#include "ui/reader/reader_pane.h"
#include "ui/reader_support.h"
#include "ui/sidebar/nav_tile.h"
#include "ui/sidebar/sidebar.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/snooze.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kHour = 3'600'000;

// Types `text` into `widget` as a keyboard would, one key per character (QTest's own
// keyClicks knows Latin letters only).
void type(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        const auto key = Qt::Key(c.toUpper().unicode());
        QTest::sendKeyEvent(QTest::Press, widget, key, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, widget, key, QString(c), Qt::NoModifier);
    }
}

// The client's root over a store with one account (its servers unreachable) and a few
// important messages, in a window of the given width.
struct Window {
    QTemporaryDir dir;
    std::unique_ptr<MailStore> store;
    std::unique_ptr<QuorvelApp> app;
    AccountPtr account;
    QList<HeaderPtr> mail;

    explicit Window(int width, int unread = 3) {
        store =
            std::make_unique<MailStore>(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        store->clock.fixedNow = kNow;
        account = std::make_shared<AccountConfig>();
        account->id = u"a1"_s;
        account->email = u"alice@example.test"_s;
        account->login = account->email;
        account->imapHost = account->smtpHost = u"127.0.0.1"_s;
        account->imapPort = account->smtpPort = closedPort();
        store->accounts.append(account);
        store->sentTo.insert(u"maria@example.ru"_s, true);
        auto cache = std::make_shared<FolderCache>();
        for (int i = 1; i <= 5; ++i) {
            auto h = std::make_shared<MailHeader>();
            h->accountId = u"a1"_s;
            h->folderPath = u"INBOX"_s;
            h->uid = i;
            h->from = Addr(u"Мария"_s, u"maria@example.ru"_s);
            h->subject = u"Письмо "_s + QString::number(i);
            h->date = kNow - i * kHour;
            h->seen = i > unread;
            cache->items.append(h);
            mail.append(h);
        }
        store->caches.insert(cacheKey(u"a1"_s, u"INBOX"_s), cache);
        store->loaded = true;
        app = std::make_unique<QuorvelApp>(store.get(), nullptr);
        app->resize(width, 800);
        app->show();
    }
    ~Window() {
        app.reset();
        retire(store);
    }

    HomePage* home() const { return app->home(); }
    QLineEdit* search() const { return home()->searchField(); }
    QList<HeaderPtr> listed() const { return store->messagesFor(store->view); }
    int selectedIndex() const {
        const QList<HeaderPtr> list = listed();
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (store->selectedKey == list[i]->key()) {
                return int(i);
            }
        }
        return store->selectedKey ? -2 : -1;
    }
    // A key as the user presses it: to whatever has the keyboard focus.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target != nullptr ? target : app.get(), key, modifiers);
    }
    void resize(int width) const {
        app->resize(width, 800);
        QTRY_COMPARE(home()->width(), width);
    }
};

// The client's root over a store on the test servers, the account holding three messages
// (one to several people) and a draft.
struct LiveWindow {
    MailUser user;
    LiveStore live;
    std::unique_ptr<QuorvelApp> app;
    AccountPtr account;
    QList<HeaderPtr> mail;  // newest first

    explicit LiveWindow(int width) : user(TestEnv::newUser(u"keys"_s)) {
        TestEnv::deliver(user, makeMessage(u"Мария Иванова <maria@example.ru>"_s, user.email,
                                           u"Отчёт за квартал"_s, u"Посмотри отчёт."_s, {},
                                           u"Mon, 2 Mar 2026 09:00:00 +0300"_s));
        TestEnv::deliver(
            user, makeMessage(u"Олег <oleg@example.ru>"_s, user.email + u", team@example.ru"_s,
                              u"Встреча в четверг"_s, u"Давайте в 15:00."_s,
                              u"Cc: anna@example.ru\r\n"_s, u"Tue, 3 Mar 2026 09:00:00 +0300"_s));
        TestEnv::deliver(
            user, makeMessage(u"Sarah <sarah@example.com>"_s, user.email, u"Quick question"_s,
                              u"Do you have a minute?"_s, {}, u"Wed, 4 Mar 2026 09:00:00 +0300"_s));
        TestEnv::deliver(
            user,
            makeMessage(user.email, u"boss@example.ru"_s, u"Черновик письма"_s, u"Почти готово."_s),
            u"Drafts"_s);
        account = live.add(user);
        live.store->loaded = true;
        live.store->setView(ViewSpec::of(ViewKind::allInbox));
        mail = live.store->messagesFor(live.store->view);
        app = std::make_unique<QuorvelApp>(live.store.get(), nullptr);
        app->resize(width, 860);
        app->show();
    }
    ~LiveWindow() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<ComposeDialog*>(w)) {
                dialog->dismiss();
            }
        }
        app.reset();
        live.waitIdle(account->id);
    }
    MailStore* store() const { return live.store.get(); }
    HomePage* home() const { return app->home(); }
    void press(QKeyCombination key) const {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target != nullptr ? target : app.get(), key.key(), key.keyboardModifiers());
    }
};

// The compose page open now (in its dialog or as a page), or null.
ComposePage* openCompose() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<ComposeDialog*>(w); dialog && dialog->isVisible()) {
            return dialog->page();
        }
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* pages = w->findChild<PageStack*>()) {
            if (auto* page = qobject_cast<ComposePage*>(pages->top())) {
                return page;
            }
        }
    }
    return nullptr;
}

void closeCompose(ComposePage* page) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<ComposeDialog*>(w); dialog && dialog->page() == page) {
            dialog->dismiss();
            return;
        }
    }
    closePage(page);
}

SnoozeDialog* openSnoozePicker() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<SnoozeDialog*>(w); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

enum class Effect { compose, reply, replyAll, forward, archive, remove, seen, flag, later, snooze };

// The desktop's notification service, on a connection of its own to the session bus
// that the test command provides: records what it is asked to show and clicks on demand.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        QString app;
        uint replaces;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Shown> shown;

    bool start() {
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"fake-notifications"_s));
        return bus_->isConnected() &&
               bus_->registerObject(
                   u"/org/freedesktop/Notifications"_s, this,
                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus_->registerService(u"org.freedesktop.Notifications"_s);
    }
    ~FakeNotifications() override {
        if (bus_) {
            bus_->unregisterService(u"org.freedesktop.Notifications"_s);
            QDBusConnection::disconnectFromBus(u"fake-notifications"_s);
        }
    }

public Q_SLOTS:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        Q_UNUSED(icon);
        Q_UNUSED(timeout);
        shown.append({app, replaces, summary, body, actions, hints});
        return uint(shown.size()) + 100;
    }
    QStringList GetCapabilities() { return {u"body"_s, u"body-markup"_s, u"actions"_s}; }
    void CloseNotification(uint id) { Q_EMIT NotificationClosed(id, 3); }

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& action);
    void NotificationClosed(uint id, uint reason);

private:
    std::unique_ptr<QDBusConnection> bus_;
};

}  // namespace

class TestHomeWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void layoutByWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("listWidth");  // 0: the whole width
        QTest::newRow("1440") << 1440 << int(HomePage::Layout::wide) << 400;
        QTest::newRow("1180: three columns") << 1180 << int(HomePage::Layout::wide) << 400;
        QTest::newRow("1179: the drawer") << 1179 << int(HomePage::Layout::medium) << 380;
        QTest::newRow("1000: the full list") << 1000 << int(HomePage::Layout::medium) << 380;
        QTest::newRow("999: a narrower list") << 999 << int(HomePage::Layout::medium) << 340;
        QTest::newRow("760") << 760 << int(HomePage::Layout::medium) << 340;
        QTest::newRow("759: the list alone") << 759 << int(HomePage::Layout::narrow) << 0;
        QTest::newRow("400") << 400 << int(HomePage::Layout::narrow) << 0;
    }

    void layoutByWidth() {
        QFETCH(int, width);
        QFETCH(int, layout);
        QFETCH(int, listWidth);
        Window w(width);
        QVERIFY(QTest::qWaitForWindowExposed(w.app.get()));
        HomePage* home = w.home();
        QCOMPARE(home->state(), HomePage::State::main);
        QCOMPARE(home->width(), width);
        QCOMPARE(int(home->layoutMode()), layout);
        QCOMPARE(home->_narrow(), layout == int(HomePage::Layout::narrow));

        Sidebar* sidebar = home->sidebar();
        QWidget* list = home->listPane();
        QWidget* reader = home->readerPane();
        // The list pane has the menu button and the floating "Написать" only where the
        // layout wants them.
        const auto shown = [list](const QString& name) {
            auto* button = list->findChild<QAbstractButton*>(name);
            return button != nullptr && button->isVisible();
        };
        const auto x = [home](QWidget* w) {
            return w->mapTo(home, QPoint()).x();
        };
        switch (HomePage::Layout(layout)) {
            case HomePage::Layout::wide:
                // Sidebar 260, divider, list 400, divider, the reader takes the rest.
                QVERIFY(sidebar->isVisible());
                QCOMPARE(x(sidebar), 0);
                QCOMPARE(sidebar->width(), 260);
                QCOMPARE(x(list), 261);
                QCOMPARE(list->width(), listWidth);
                QVERIFY(reader->isVisible());
                QCOMPARE(x(reader), 261 + listWidth + 1);
                QCOMPARE(x(reader) + reader->width(), width);
                QVERIFY(!shown(u"menuButton"_s));
                QVERIFY(!shown(u"composeButton"_s));
                break;
            case HomePage::Layout::medium:
                // The sidebar waits in the closed drawer; list and reader share the row.
                QVERIFY(!sidebar->isVisible());
                QVERIFY(home->drawer()->isAncestorOf(sidebar));
                QCOMPARE(x(list), 0);
                QCOMPARE(list->width(), listWidth);
                QVERIFY(reader->isVisible());
                QCOMPARE(x(reader), listWidth + 1);
                QCOMPARE(x(reader) + reader->width(), width);
                QVERIFY(shown(u"menuButton"_s));
                QVERIFY(!shown(u"composeButton"_s));
                break;
            case HomePage::Layout::narrow:
                QVERIFY(!sidebar->isVisible());
                QVERIFY(home->drawer()->isAncestorOf(sidebar));
                QCOMPARE(x(list), 0);
                QCOMPARE(list->width(), width);
                QVERIFY(!reader->isVisible());
                QVERIFY(shown(u"menuButton"_s));
                QVERIFY(shown(u"composeButton"_s));
                break;
        }
    }

    // Changing the width while the window runs keeps the selection and the search text.
    void widthChangesKeepSelectionAndSearch() {
        Window w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        w.search()->setFocus();
        type(w.search(), u"Пись"_s);
        QCOMPARE(w.store->view, ViewSpec::search(u"Пись"_s));
        w.store->select(w.mail[2]);
        QVERIFY(w.search()->hasFocus());
        QPointer<Sidebar> sidebar = w.home()->sidebar();
        for (int width : {1100, 900, 700, 1300, 1440}) {
            w.resize(width);
            QCOMPARE(w.search()->text(), u"Пись"_s);
            QVERIFY(w.search()->hasFocus());
            QCOMPARE(w.store->view, ViewSpec::search(u"Пись"_s));
            QCOMPARE(w.store->selectedKey, std::optional<QString>(w.mail[2]->key()));
            QCOMPARE(w.home()->sidebar(), sidebar.data());
        }
        QVERIFY(w.home()->sidebar()->isVisible());
        QVERIFY(!w.home()->drawer()->isOpen());
    }

    // The drawer of the narrower layouts: the menu button opens it, choosing an entry, a
    // click beside it and Escape close it; widening the window puts the sidebar back.
    void drawer() {
        Window w(1000);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        HomePage* home = w.home();
        Drawer* drawer = home->drawer();
        auto* menu = home->listPane()->findChild<QAbstractButton*>(u"menuButton"_s);
        QCOMPARE(menu->toolTip(), u"Меню"_s);

        QTest::mouseClick(menu, Qt::LeftButton);
        QVERIFY(drawer->isOpen());
        QTRY_VERIFY(!drawer->isMoving());
        QCOMPARE(drawer->geometry(), home->drawer()->parentWidget()->rect());
        QCOMPARE(drawer->panel()->geometry(), QRect(0, 0, HomePage::kDrawerWidth, 800));
        QVERIFY(home->sidebar()->isVisible());

        QTest::mouseClick(home->sidebar()->viewTile(ViewKind::feed), Qt::LeftButton);
        QCOMPARE(w.store->view, ViewSpec::of(ViewKind::feed));
        QVERIFY(!drawer->isOpen());
        QTRY_VERIFY(!drawer->isVisible());

        QTest::mouseClick(menu, Qt::LeftButton);
        QTRY_VERIFY(!drawer->isMoving());
        QTest::mouseClick(drawer, Qt::LeftButton, {}, QPoint(800, 300));
        QVERIFY(!drawer->isOpen());
        QTRY_VERIFY(!drawer->isVisible());

        w.store->select(w.mail[0]);
        QTest::mouseClick(menu, Qt::LeftButton);
        w.press(Qt::Key_Escape);
        QVERIFY(!drawer->isOpen());
        // That Escape closed the drawer only.
        QCOMPARE(w.store->selectedKey, std::optional<QString>(w.mail[0]->key()));
        QTRY_VERIFY(!drawer->isVisible());

        QTest::mouseClick(menu, Qt::LeftButton);
        w.resize(1300);
        QVERIFY(!drawer->isOpen());
        QVERIFY(home->sidebar()->isVisible());
        QCOMPARE(home->sidebar()->mapTo(home, QPoint()), QPoint(0, 0));
    }

    // Opening a message selects it; only the narrow layout pushes the reader page.
    void openMessage_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("page");
        QTest::newRow("wide") << 1440 << false;
        QTest::newRow("medium") << 800 << false;
        QTest::newRow("narrow") << 700 << true;
    }

    void openMessage() {
        QFETCH(int, width);
        QFETCH(bool, page);
        Window w(width);
        PageStack* pages = w.app->pages();
        w.home()->_openMessage(w.mail[1]);
        QCOMPARE(w.store->selectedKey, std::optional<QString>(w.mail[1]->key()));
        QCOMPARE(pages->depth(), page ? 2 : 1);
    }

    // Each keystroke in the search field searches; an emptied field goes back to the
    // important mail; a changed query never keeps the server hits of the old one.
    void search() {
        Window w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        w.press(Qt::Key_Slash);
        QVERIFY(w.search()->hasFocus());
        QCOMPARE(w.search()->text(), QString());  // the "/" itself is not typed
        type(w.search(), u"о"_s);
        QCOMPARE(w.store->view, ViewSpec::search(u"о"_s));
        w.store->serverResults = QList<HeaderPtr>{w.mail[0]};
        type(w.search(), u"т "_s);
        // Typed as is, not trimmed; the old server hits are gone.
        QCOMPARE(w.store->view, ViewSpec::search(u"от "_s));
        QVERIFY(!w.store->serverResults);
        w.search()->selectAll();
        QTest::keyClick(w.search(), Qt::Key_Backspace);
        QCOMPARE(w.store->view, ViewSpec::of(ViewKind::imbox));
        type(w.search(), u"   "_s);
        QCOMPARE(w.store->view, ViewSpec::of(ViewKind::imbox));

        // Choosing an entry of the sidebar empties the field.
        type(w.search(), u"отчёт"_s);
        QTest::mouseClick(w.home()->sidebar()->viewTile(ViewKind::paper), Qt::LeftButton);
        QCOMPARE(w.search()->text(), QString());
        QCOMPARE(w.store->view, ViewSpec::of(ViewKind::paper));
    }

    // J, K, Alt+Down and Alt+Up move the selection through the current view.
    void moveKeys_data() {
        QTest::addColumn<int>("start");  // -1: nothing selected
        QTest::addColumn<QList<QKeyCombination>>("keys");
        QTest::addColumn<int>("selected");
        using K = QList<QKeyCombination>;
        const QKeyCombination j(Qt::Key_J), k(Qt::Key_K);
        QTest::newRow("J with nothing selected: the first") << -1 << K{j} << 0;
        QTest::newRow("K with nothing selected: the first") << -1 << K{k} << 0;
        QTest::newRow("J J J") << -1 << K{j, j, j} << 2;
        QTest::newRow("J then K") << 1 << K{j, k} << 1;
        QTest::newRow("K at the first stays") << 0 << K{k} << 0;
        QTest::newRow("J at the last stays") << 4 << K{j, j} << 4;
        QTest::newRow("Alt+Down") << 0 << K{QKeyCombination(Qt::AltModifier, Qt::Key_Down)} << 1;
        QTest::newRow("Alt+Up") << 3 << K{QKeyCombination(Qt::AltModifier, Qt::Key_Up)} << 2;
        QTest::newRow("Shift+J is not J")
            << 0 << K{QKeyCombination(Qt::ShiftModifier, Qt::Key_J)} << 0;
        QTest::newRow("Ctrl+K is not K")
            << 2 << K{QKeyCombination(Qt::ControlModifier, Qt::Key_K)} << 2;
        QTest::newRow("Down alone is not Alt+Down") << 0 << K{QKeyCombination(Qt::Key_Down)} << 0;
    }

    void moveKeys() {
        QFETCH(int, start);
        QFETCH(QList<QKeyCombination>, keys);
        QFETCH(int, selected);
        Window w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        if (start >= 0) {
            w.store->select(w.listed()[start]);
        }
        for (const QKeyCombination& key : keys) {
            w.press(key.key(), key.keyboardModifiers());
        }
        QCOMPARE(w.selectedIndex(), selected);
        // Moving never opens a page, in no layout.
        QCOMPARE(w.app->pages()->depth(), 1);
    }

    void moveInAnEmptyViewDoesNothing() {
        Window w(700);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        w.store->setView(ViewSpec::of(ViewKind::paper));
        w.press(Qt::Key_J);
        QVERIFY(!w.store->selectedKey);
        QCOMPARE(w.app->pages()->depth(), 1);
    }

    // While a text field has the focus, single keys are typed, not run; Ctrl+F, F5 and
    // Escape still work.
    void keysWhileTyping() {
        Window w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        w.store->select(w.listed()[0]);
        w.search()->setFocus();
        for (Qt::Key key : {Qt::Key_J, Qt::Key_K, Qt::Key_C, Qt::Key_Slash}) {
            w.press(key);
        }
        QCOMPARE(w.search()->text(), u"jkc/"_s);
        QCOMPARE(w.store->view, ViewSpec::search(u"jkc/"_s));
        QCOMPARE(w.app->pages()->depth(), 1);
        w.store->select(w.listed().value(0));
        w.press(Qt::Key_Down, Qt::AltModifier);
        QCOMPARE(w.selectedIndex(), w.listed().isEmpty() ? -1 : 0);

        // F5 refreshes (the account's server is not there: an error follows).
        w.press(Qt::Key_F5);
        QVERIFY(w.store->refreshing.contains(u"a1"_s) || w.store->errors.contains(u"a1"_s));
        QTRY_VERIFY(w.store->errors.contains(u"a1"_s));

        // Ctrl+F keeps the focus in the field; Escape empties it, goes back to the
        // important mail and leaves the field; a second Escape clears the selection.
        w.press(Qt::Key_F, Qt::ControlModifier);
        QVERIFY(w.search()->hasFocus());
        w.store->select(w.mail[1]);
        w.press(Qt::Key_Escape);
        QCOMPARE(w.search()->text(), QString());
        QCOMPARE(w.store->view, ViewSpec::of(ViewKind::imbox));
        QVERIFY(!w.search()->hasFocus());
        QVERIFY(w.home()->hasFocus());
        w.store->select(w.mail[1]);
        w.press(Qt::Key_Escape);
        QVERIFY(!w.store->selectedKey);

        // Ctrl+F from anywhere puts the focus into the field.
        w.press(Qt::Key_F, Qt::ControlModifier);
        QVERIFY(w.search()->hasFocus());
    }

    // The window's keys work as soon as it shows, without a click.
    void keysWorkWithoutAClick() {
        Window w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        QVERIFY(w.home()->isAncestorOf(QApplication::focusWidget()) ||
                QApplication::focusWidget() == w.home());
        w.press(Qt::Key_J);
        QCOMPARE(w.selectedIndex(), 0);
    }

    // Keys of the window are not the keys of a page opened over it.
    void pagesOnTopHaveTheirOwnKeys() {
        Window w(700);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        w.home()->_openMessage(w.mail[0]);
        QCOMPARE(w.app->pages()->depth(), 2);
        w.press(Qt::Key_J);
        w.press(Qt::Key_Escape);
        QCOMPARE(w.store->selectedKey, std::optional<QString>(w.mail[0]->key()));
    }

    // ---- the keys of the table, each with its action, against the real servers ----

    void keysRunTheirActions_data() {
        QTest::addColumn<QKeyCombination>("key");
        QTest::addColumn<int>("effect");
        QTest::addColumn<int>("width");
        QTest::newRow("C: a new message")
            << QKeyCombination(Qt::Key_C) << int(Effect::compose) << 1440;
        QTest::newRow("N: the same, as a page of a narrow window")
            << QKeyCombination(Qt::Key_N) << int(Effect::compose) << 700;
        QTest::newRow("R: reply") << QKeyCombination(Qt::Key_R) << int(Effect::reply) << 1440;
        QTest::newRow("A: reply to all")
            << QKeyCombination(Qt::Key_A) << int(Effect::replyAll) << 1440;
        QTest::newRow("F: forward") << QKeyCombination(Qt::Key_F) << int(Effect::forward) << 1440;
        QTest::newRow("E: archive") << QKeyCombination(Qt::Key_E) << int(Effect::archive) << 1440;
        QTest::newRow("Delete: delete")
            << QKeyCombination(Qt::Key_Delete) << int(Effect::remove) << 1440;
        QTest::newRow("Delete of the keypad (Num Lock off)")
            << QKeyCombination(Qt::KeypadModifier, Qt::Key_Delete) << int(Effect::remove) << 1440;
        QTest::newRow("U: read or unread")
            << QKeyCombination(Qt::Key_U) << int(Effect::seen) << 1440;
        QTest::newRow("S: star") << QKeyCombination(Qt::Key_S) << int(Effect::flag) << 1440;
        QTest::newRow("L: reply later") << QKeyCombination(Qt::Key_L) << int(Effect::later) << 1440;
        QTest::newRow("H: remind later")
            << QKeyCombination(Qt::Key_H) << int(Effect::snooze) << 1440;
    }

    void keysRunTheirActions() {
        QFETCH(QKeyCombination, key);
        QFETCH(int, effect);
        QFETCH(int, width);
        QV_REQUIRE_TESTENV();
        LiveWindow w(width);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        MailStore* store = w.store();
        QCOMPARE(w.mail.size(), 3);
        const HeaderPtr message = w.mail[1];  // to several people, with a Cc
        QCOMPARE(message->subject, u"Встреча в четверг"_s);
        const bool needsMessage = Effect(effect) != Effect::compose;

        // A key that needs a message does nothing without one.
        if (needsMessage) {
            w.press(key);
            QCOMPARE(openCompose(), nullptr);
            QCOMPARE(openSnoozePicker(), nullptr);
            QVERIFY(store->pending.isEmpty());
            QVERIFY(!message->flagged);
            QVERIFY(!message->seen);
            QVERIFY(!store->metaOf(*message).replyLater);
        }
        store->select(message);
        w.press(key);
        switch (Effect(effect)) {
            case Effect::compose: {
                QTRY_VERIFY(openCompose() != nullptr);
                ComposePage* page = openCompose();
                QVERIFY(page->subjectField()->text().isEmpty());
                QVERIFY(page->args().to.isEmpty());
                QVERIFY(!page->args().inReplyTo);
                // A dialog over a wide window, a page of a narrow one.
                QCOMPARE(w.app->pages()->top() == page, width < 900);
                closeCompose(page);
                break;
            }
            case Effect::reply:
            case Effect::replyAll:
            case Effect::forward: {
                QTRY_VERIFY_WITH_TIMEOUT(openCompose() != nullptr, 30000);
                ComposePage* page = openCompose();
                const ComposeArgs& args = page->args();
                if (Effect(effect) == Effect::forward) {
                    QCOMPARE(args.subject, u"Fwd: Встреча в четверг"_s);
                    QVERIFY(args.to.isEmpty());
                } else {
                    QCOMPARE(args.subject, u"Re: Встреча в четверг"_s);
                    QCOMPARE(args.to.value(0).email, u"oleg@example.ru"_s);
                    QCOMPARE(args.inReplyTo, std::optional<QString>(message->messageId));
                    QStringList cc;
                    for (const Addr& a : args.cc) {
                        cc.append(a.email);
                    }
                    QCOMPARE(cc.contains(u"anna@example.ru"_s), Effect(effect) == Effect::replyAll);
                }
                closeCompose(page);
                break;
            }
            case Effect::archive:
            case Effect::remove: {
                // Gone from the list at once; on the server after the undo delay.
                QCOMPARE(store->pending.size(), 1);
                QVERIFY(!store->messagesFor(store->view).contains(message));
                const QString folder =
                    Effect(effect) == Effect::archive ? u"Archive"_s : u"Trash"_s;
                QTRY_COMPARE_WITH_TIMEOUT(countOnServer(w.user, folder), 1, 30000);
                QTRY_COMPARE_WITH_TIMEOUT(countOnServer(w.user, u"INBOX"_s), 2, 30000);
                break;
            }
            case Effect::seen:
                QVERIFY(message->seen);
                QTRY_COMPARE_WITH_TIMEOUT(TestEnv::doveadm({u"search"_s, u"-u"_s, w.user.login,
                                                            u"mailbox"_s, u"INBOX"_s, u"SEEN"_s})
                                              .count('\n'),
                                          1, 30000);
                break;
            case Effect::flag:
                QTRY_VERIFY(message->flagged);
                QTRY_COMPARE_WITH_TIMEOUT(TestEnv::doveadm({u"search"_s, u"-u"_s, w.user.login,
                                                            u"mailbox"_s, u"INBOX"_s, u"FLAGGED"_s})
                                              .count('\n'),
                                          1, 30000);
                break;
            case Effect::later:
                QVERIFY(store->metaOf(*message).replyLater);
                QCOMPARE(store->messagesFor(ViewSpec::of(ViewKind::replyLater)),
                         QList<HeaderPtr>{message});
                break;
            case Effect::snooze: {
                QTRY_VERIFY(openSnoozePicker() != nullptr);
                openSnoozePicker()->reject();
                QTRY_COMPARE(openSnoozePicker(), nullptr);
                QVERIFY(!store->metaOf(*message).snoozeUntil);
                break;
            }
        }
    }

    // While the user types in the search field, none of the single keys runs.
    void singleKeysAreTypedWhileTyping() {
        QV_REQUIRE_TESTENV();
        LiveWindow w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        const HeaderPtr message = w.mail[0];
        w.store()->select(message);
        w.press(QKeyCombination(Qt::CTRL | Qt::Key_F));
        QLineEdit* search = w.home()->searchField();
        QVERIFY(search->hasFocus());
        for (Qt::Key key : {Qt::Key_C, Qt::Key_N, Qt::Key_R, Qt::Key_A, Qt::Key_F, Qt::Key_E,
                            Qt::Key_U, Qt::Key_S, Qt::Key_L, Qt::Key_H}) {
            w.press(QKeyCombination(key));
        }
        QCOMPARE(search->text(), u"cnrafeuslh"_s);
        w.press(QKeyCombination(Qt::Key_Delete));
        QCOMPARE(openCompose(), nullptr);
        QCOMPARE(openSnoozePicker(), nullptr);
        QVERIFY(w.store()->pending.isEmpty());
        QVERIFY(!message->flagged);
        QVERIFY(!w.store()->metaOf(*message).replyLater);
    }

    // A message of the Drafts folder opens in the editor instead of being selected.
    void draftsReopenInTheEditor() {
        QV_REQUIRE_TESTENV();
        LiveWindow w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        const std::optional<FolderInfo> drafts =
            w.store()->folderByRole(w.account->id, FolderRole::drafts);
        QVERIFY(drafts);
        w.home()->_goView(ViewSpec::folder(w.account->id, drafts->path));
        QTRY_VERIFY_WITH_TIMEOUT(!w.store()->messagesFor(w.store()->view).isEmpty(), 30000);
        const HeaderPtr draft = w.store()->messagesFor(w.store()->view).first();
        w.home()->_openMessage(draft);
        QTRY_VERIFY_WITH_TIMEOUT(openCompose() != nullptr, 30000);
        ComposePage* page = openCompose();
        QCOMPARE(page->subjectField()->text(), u"Черновик письма"_s);
        QCOMPARE(page->args().draftHeader, draft);
        QVERIFY(!w.store()->selectedKey);
        closeCompose(page);
    }

    // New important mail while the window is in the background also goes to the
    // desktop's notification service; a click on it brings the window forward with the
    // message selected.
    void desktopNotification() {
        if (!QDBusConnection::sessionBus().isConnected()) {
            if (qEnvironmentVariableIsSet("QUORVEL_REQUIRE_TESTENV")) {
                QFAIL("no D-Bus session bus under the test command");
            }
            QSKIP("no D-Bus session bus");
        }
        FakeNotifications service;
        QVERIFY(service.start());
        Window w(1440);
        QVERIFY(QTest::qWaitForWindowActive(w.app.get()));
        w.store->setView(ViewSpec::of(ViewKind::feed));

        // In front: the snack message alone.
        w.store->onNewMail({w.mail[4]});
        QVERIFY(w.app->snackHost()->current());
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!w.app->isActiveWindow());

        w.mail[1]->subject = u"<img src=\"http://tracker.example/p.gif\"> & <b>Отчёт</b>"_s;
        w.store->onNewMail({w.mail[1]});
        QTRY_COMPARE(service.shown.size(), 1);
        FakeNotifications::Shown first = service.shown[0];
        QCOMPARE(first.app, u"Quorvel"_s);
        QCOMPARE(first.summary, u"Мария"_s);
        // Escaped: a service that reads markup shows the text, never loads the image.
        QCOMPARE(first.body, w.mail[1]->subject.toHtmlEscaped());
        QCOMPARE(first.actions, (QStringList{u"default"_s, u"Открыть"_s}));
        QCOMPARE(first.hints.value(u"category"_s).toString(), u"email.arrived"_s);
        QCOMPARE(first.replaces, 0u);
        // The snack message is there too, for when the user comes back.
        QCOMPARE(w.app->snackHost()->current()->message(), HomePage::newMailText({w.mail[1]}));

        // A newer report replaces the notification.
        w.store->onNewMail({w.mail[0], w.mail[2], w.mail[3]});
        QTRY_COMPARE(service.shown.size(), 2);
        QCOMPARE(service.shown[1].summary, u"Новых важных писем: 3"_s);
        QCOMPARE(service.shown[1].replaces, 101u);

        // A click on the replaced one does nothing; on the shown one, the window comes
        // forward with the first reported message selected in the important mail.
        Q_EMIT service.ActionInvoked(101, u"default"_s);
        Q_EMIT service.ActionInvoked(102, u"default"_s);
        QTRY_COMPARE(w.store->selectedKey, std::optional<QString>(w.mail[0]->key()));
        QCOMPARE(w.store->view, ViewSpec::of(ViewKind::imbox));
        QTRY_VERIFY(w.app->isActiveWindow());
    }

    // The title carries the number of unread important messages while new mail is
    // reported.
    void windowTitle_data() {
        QTest::addColumn<int>("unread");
        QTest::addColumn<bool>("notify");
        QTest::addColumn<QString>("title");
        QTest::newRow("three unread") << 3 << true << u"Quorvel — 3"_s;
        QTest::newRow("none unread") << 0 << true << u"Quorvel"_s;
        QTest::newRow("reports off") << 3 << false << u"Quorvel"_s;
    }

    void windowTitle() {
        QFETCH(int, unread);
        QFETCH(bool, notify);
        QFETCH(QString, title);
        Window w(1440, unread);
        w.store->settings.notifyNew = notify;
        Q_EMIT w.store->changed();
        QTRY_COMPARE(w.app->windowTitle(), title);
        if (unread > 0 && notify) {
            // Reading one takes it off the count.
            w.mail[0]->seen = true;
            Q_EMIT w.store->changed();
            QTRY_COMPARE(w.app->windowTitle(), HomePage::windowTitleFor(unread - 1));
        }
    }
};

QV_READER_TEST_MAIN(TestHomeWindow)
#include "tst_home_window.moc"

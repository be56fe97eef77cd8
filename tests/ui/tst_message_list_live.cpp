// The message list pane with the store on the test mail servers: swipes, quick buttons
// and menu entries that archive or delete, their undo, paging in older messages and
// pulling the list down to refresh.

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include "list_fixture.h"
#include "ui/message_list/message_tile.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The movement goes in as a pixel delta with an empty angle delta, the shape a trackpad reports,
// so the list has to work from pixels. sendEvent() delivers at once, so the list has handled the
// event when this returns.
void wheel(PaintedListView* list, const QPoint& pos, const QPoint& pixels, Qt::ScrollPhase phase) {
    QWheelEvent event(pos, list->viewport()->mapToGlobal(pos), pixels, QPoint(), Qt::NoButton,
                      Qt::NoModifier, phase, false);
    QApplication::sendEvent(list->viewport(), &event);
}

// A trackpad's horizontal scroll over the row, `dx` in steps of 40 pixels.
void trackpadSwipe(PaintedListView* list, const QPoint& pos, int dx) {
    // The distance sent is |dx| rounded up to a multiple of 40, since the first step goes out with
    // ScrollBegin and the loop adds steps until dx is reached. A dx of 100 sends 40 + 40 + 40 =
    // 120 pixels, a dx of -80 sends exactly -80.
    const int step = dx > 0 ? 40 : -40;
    wheel(list, pos, QPoint(step, 0), Qt::ScrollBegin);
    for (int moved = step; std::abs(moved) < std::abs(dx); moved += step) {
        wheel(list, pos, QPoint(step, 0), Qt::ScrollUpdate);
    }
    // The end event carries no movement; it only tells the list that the fingers are off, so that
    // it settles the swipe.
    wheel(list, pos, QPoint(), Qt::ScrollEnd);
}

QPointingDevice* touchScreen() {
    // One device serves all touch events of the run. Press, moves and release must come from the
    // same device to count as one touch.
    static QPointingDevice* device = QTest::createTouchDevice();
    return device;
}

void touchSwipe(PaintedListView* list, const QPoint& pos, int dx) {
    // Each touchEvent() statement sends its event when its temporary is destroyed at the
    // semicolon, so press, moves and release arrive as separate events, tied together by touch
    // point id 0.
    QTest::touchEvent(list->viewport(), touchScreen()).press(0, pos);
    for (int i = 1; i <= 8; ++i) {
        // Multiplying before dividing makes the last move land exactly on dx: for 100 the offsets
        // are 12, 25, 37 and so on up to 100, the point where the finger is then released.
        QTest::touchEvent(list->viewport(), touchScreen()).move(0, pos + QPoint(dx * i / 8, 0));
    }
    QTest::touchEvent(list->viewport(), touchScreen()).release(0, pos + QPoint(dx, 0));
}

// Clicks the menu entry with this label.
void choose(QMenu* menu, const QString& label) {
    for (QAction* action : menu->actions()) {
        if (action->text() == label) {
            // A real click at the entry's place instead of trigger(), so the menu must already be
            // visible and laid out.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    }
    // QFAIL records the failure and returns from this helper only; the calling test runs on to its
    // next check.
    QFAIL("no such menu entry");
}

// A mailbox with three messages from a known correspondent, shown in "Все входящие".
struct LiveList {
    MailUser user;
    LiveStore s;
    AccountPtr account;
    // A pointer, because the window can be built only once the store is initialised and has to go
    // before the account is removed.
    std::unique_ptr<PaneWindow> w;

    // The mail is delivered before the account is added, so the first sync already finds it. The
    // wait at the end lets tests rely on exactly three rows, with no other kind of row among them.
    explicit LiveList(const QString& tag) : user(TestEnv::newUser(tag)) {
        for (const QString& subject : {u"Первое"_s, u"Второе"_s, u"Третье"_s}) {
            TestEnv::deliver(user, makeMessage(u"Друг <friend@x.example>"_s, user.email, subject,
                                               u"Текст письма"_s));
        }
        await(s.store->init());
        account = s.add(user);
        w = std::make_unique<PaneWindow>(s.store.get());
        s.store->setView(ViewSpec::of(ViewKind::allInbox));
        w->show();
        QTRY_COMPARE(w->model()->rowCount(), 3);
    }
    ~LiveList() {
        // The window works on the store, so it goes first and does not have to follow the
        // account's removal.
        w.reset();
        await(s.store->removeAccount(account->id));
    }
    // Goes from subject to header in the store's INBOX, then by key to the row. The result is -1
    // as soon as the store has no such header there, whatever the model still shows.
    int rowOf(const QString& subject) {
        HeaderPtr h = s.bySubject(account->id, u"INBOX"_s, subject);
        return h ? w->model()->rowOfKey(h->key()) : -1;
    }
};

}  // namespace

class TestMessageListLive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void archiveAndDelete_data() {
        // The gesture string is parsed by archiveAndDelete(): a final + or - gives the sign of dx,
        // the digit after "button" is the part number, and the text after the colon must equal the
        // menu entry's label exactly.
        QTest::addColumn<QString>("gesture");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("snack");
        QTest::newRow("trackpad swipe towards the end")
            << u"trackpad+"_s << u"Archive"_s << u"Письмо в архиве"_s;
        QTest::newRow("trackpad swipe towards the start")
            << u"trackpad-"_s << u"Trash"_s << u"Письмо удалено"_s;
        QTest::newRow("touch swipe towards the end")
            << u"touch+"_s << u"Archive"_s << u"Письмо в архиве"_s;
        QTest::newRow("touch swipe towards the start")
            << u"touch-"_s << u"Trash"_s << u"Письмо удалено"_s;
        QTest::newRow("hover: archive") << u"button1"_s << u"Archive"_s << u"Письмо в архиве"_s;
        QTest::newRow("hover: delete") << u"button2"_s << u"Trash"_s << u"Письмо удалено"_s;
        QTest::newRow("menu: archive") << u"menu:В архив"_s << u"Archive"_s << u"Письмо в архиве"_s;
        QTest::newRow("menu: delete") << u"menu:Удалить"_s << u"Trash"_s << u"Письмо удалено"_s;
        QTest::newRow("menu: spam") << u"menu:В спам"_s << u"Junk"_s << u"Отправлено в спам"_s;
        QTest::newRow("long press menu: delete")
            << u"press:Удалить"_s << u"Trash"_s << u"Письмо удалено"_s;
    }

    void archiveAndDelete() {
        QFETCH(QString, gesture);
        QFETCH(QString, folder);
        QFETCH(QString, snack);
        LiveList l(u"list"_s);
        PaintedListView* list = l.w->list();
        const int row = l.rowOf(u"Второе"_s);
        QVERIFY(row >= 0);
        const QPoint centre = l.w->centreOf(row);
        // Just past the threshold. With a threshold of 80 this is 100, which the touch swipe
        // covers exactly and the trackpad swipe rounds up to 120.
        const int far = list->swipeThreshold() + 20;
        if (gesture == u"trackpad+"_s || gesture == u"trackpad-"_s) {
            trackpadSwipe(list, centre, gesture.endsWith(u'+') ? far : -far);
        } else if (gesture.startsWith(u"touch"_s)) {
            touchSwipe(list, centre, gesture.endsWith(u'+') ? far : -far);
        } else if (gesture.startsWith(u"button"_s)) {
            const int part = gesture.right(1).toInt();
            const QPoint at = pointOfPart(list, row, part);
            // No button is held in this move, which makes it a hover over the quick button and not
            // a drag.
            QMouseEvent move(QEvent::MouseMove, at, list->viewport()->mapToGlobal(at), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(list->viewport(), &move);
            QCOMPARE(list->delegate()->partToolTip(list->model()->index(row, 0), part),
                     MessageTile::quickButtonText(part, false));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        } else {
            const QString label = gesture.mid(gesture.indexOf(u':') + 1);
            if (gesture.startsWith(u"press"_s)) {
                QTest::touchEvent(list->viewport(), touchScreen()).press(0, centre);
                // The finger stays down while this wait runs the event loop, giving the long press
                // time to fire. Released straight after the press it would be a tap.
                QTRY_VERIFY(l.w->pane->openMenu() != nullptr);
                QTest::touchEvent(list->viewport(), touchScreen()).release(0, centre);
            } else {
                QContextMenuEvent click(QContextMenuEvent::Mouse, centre,
                                        list->viewport()->mapToGlobal(centre));
                // The pane has to open its menu without blocking here, as the entry is chosen only
                // after sendEvent() returns.
                QApplication::sendEvent(list->viewport(), &click);
            }
            QTRY_VERIFY(l.w->pane->openMenu() != nullptr && l.w->pane->openMenu()->isVisible());
            choose(l.w->pane->openMenu(), label);
        }
        // The row leaves the list at once; the snack offers to take it back.
        QTRY_COMPARE(l.rowOf(u"Второе"_s), -1);
        // rowOf() can be -1 because of the store alone; the count checks that the model dropped
        // the row too.
        QCOMPARE(l.w->model()->rowCount(), 2);
        QVERIFY(l.w->snack());
        QCOMPARE(l.w->snack()->message(), snack);
        QCOMPARE(l.w->snack()->actionButton()->text(), u"Отменить"_s);
        // After the undo delay the server has it in the folder.
        QTRY_VERIFY_WITH_TIMEOUT(subjectsOnServer(l.user, folder).contains(u"Второе"_s), 30000);
        // Two of the three left shows that the message was moved, not copied.
        QCOMPARE(subjectsOnServer(l.user, u"INBOX"_s).size(), 2);
    }

    // "Отменить" brings the row back and nothing reaches the server.
    void undoKeepsTheMessage() {
        LiveList l(u"undo"_s);
        PaintedListView* list = l.w->list();
        // A negative dx is the delete direction, which is why Trash is the folder checked at the
        // end.
        trackpadSwipe(list, l.w->centreOf(l.rowOf(u"Первое"_s)), -(list->swipeThreshold() + 20));
        QTRY_COMPARE(l.rowOf(u"Первое"_s), -1);
        QVERIFY(l.w->snack());
        QTest::mouseClick(l.w->snack()->actionButton(), Qt::LeftButton);
        QTRY_VERIFY(l.rowOf(u"Первое"_s) >= 0);

        // A later action, due after the undone one would have been, reaches the server
        // first: by then the undone delete would have run.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          pointOfPart(list, l.rowOf(u"Третье"_s), MessageTile::archiveButton));
        QTRY_VERIFY_WITH_TIMEOUT(subjectsOnServer(l.user, u"Archive"_s).contains(u"Третье"_s),
                                 30000);
        QCOMPARE(subjectsOnServer(l.user, u"Trash"_s), QStringList());
        QVERIFY(subjectsOnServer(l.user, u"INBOX"_s).contains(u"Первое"_s));
        QVERIFY(l.rowOf(u"Первое"_s) >= 0);
    }

    // A short swipe springs back and does nothing.
    void shortSwipeDoesNothing() {
        LiveList l(u"short"_s);
        PaintedListView* list = l.w->list();
        const int row = l.rowOf(u"Второе"_s);
        // Half the threshold is still rounded up to a step of 40: with a threshold of 80 just the
        // ScrollBegin step is sent. The rounded distance must stay below the threshold for this
        // test to mean anything.
        trackpadSwipe(list, l.w->centreOf(row), list->swipeThreshold() / 2);
        QTRY_COMPARE(list->swipeOffset(list->model()->index(row, 0)), 0.0);
        QCOMPARE(l.rowOf(u"Второе"_s), row);
        // With nothing pending in the store, no action is waiting out its undo delay either.
        QVERIFY(l.s.store->pending.isEmpty());
        QVERIFY(l.w->snack() == nullptr);
    }

    void loadOlderPagesIn() {
        const MailUser user = TestEnv::newUser(u"older"_s);
        // More than the first fill of a folder that is not the inbox takes.
        const int total = 165;
        // Message i is dated i hours after midnight on 1 January, so the numbers give the date
        // order: 1 is the oldest and 165, at 21:00 on 7 January, the newest.
        for (int i = 1; i <= total; ++i) {
            TestEnv::deliver(user,
                             makeMessage(u"a@x.example"_s, user.email,
                                         u"Письмо "_s + QString::number(i), u"x"_s, {},
                                         QDateTime(QDate(2025, 1, 1), QTime(0, 0))
                                             .addSecs(i * 3600)
                                             .toString(Qt::RFC2822Date)),
                             u"Работа"_s);
        }
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(user);
        PaneWindow w(s.store.get());
        w.show();
        s.store->setView(ViewSpec::folder(a->id, u"Работа"_s));
        QTRY_VERIFY_WITH_TIMEOUT(w.model()->rowOfKind(ListItemKind::loadOlder) > 0, 30000);
        // Rows still coming in would move the button, so its row is read only once the account is
        // idle.
        s.waitIdle(a->id);
        const int first = w.model()->rowOfKind(ListItemKind::loadOlder);
        // Fewer message rows than were delivered means that there is something left to page in.
        QVERIFY(first < total);
        QCOMPARE(w.rows().first(), u"msg:Письмо 165"_s);

        const QPoint button = pointOfPart(w.list(), first, MessageTile::button);
        QVERIFY(button.x() >= 0);
        QTest::mouseClick(w.list()->viewport(), Qt::LeftButton, {}, button);
        // One click has to bring in all the rest. The count includes rows of any kind, so the
        // checks on the oldest message below settle that it really arrived.
        QTRY_VERIFY_WITH_TIMEOUT(w.model()->rowCount() >= total, 30000);
        const QStringList rows = w.rows();
        QVERIFY(rows.contains(u"msg:Письмо 1"_s));
        // Newest first puts 165 at index 0 and 1 at index 164, which leaves no room for gaps,
        // duplicates or other rows between them.
        QCOMPARE(rows.indexOf(u"msg:Письмо 1"_s), total - 1);
        await(s.store->removeAccount(a->id));
    }

    // Pulling the list down at its top fetches new mail, with the ring turning meanwhile.
    void pullToRefresh() {
        LiveList l(u"pull"_s);
        PaintedListView* list = l.w->list();
        // Delivered after the list has settled on its three rows, so this is the fourth message
        // that the refresh has to find.
        TestEnv::deliver(l.user, makeMessage(u"Друг <friend@x.example>"_s, l.user.email,
                                             u"Четвёртое"_s, u"x"_s));
        const QPoint top(list->viewport()->width() / 2, 20);
        wheel(list, top, QPoint(0, 40), Qt::ScrollBegin);
        for (int i = 0; i < 6; ++i) {
            // Together with the first step this scrolls 7 * 40 = 280 pixels down.
            wheel(list, top, QPoint(0, 40), Qt::ScrollUpdate);
        }
        // Measured before ScrollEnd, while the list is still held down.
        QVERIFY(list->pullDistance() >= PaintedListView::kPullThreshold);
        wheel(list, top, QPoint(), Qt::ScrollEnd);
        // No waiting here: the refresh must start while ScrollEnd is being handled.
        QVERIFY(list->isRefreshing());
        QTRY_VERIFY_WITH_TIMEOUT(!list->isRefreshing(), 30000);
        QTRY_VERIFY(l.rowOf(u"Четвёртое"_s) >= 0);
        QCOMPARE(list->pullDistance(), 0.0);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMessageListLive)
#include "tst_message_list_live.moc"

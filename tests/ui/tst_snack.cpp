/*
 * Exercises the transient message bar through real widgets: each test builds a window, triggers a
 * message from a button or the window's host, and reads the result back through the host's current
 * snack. The checks cover replacement, expiry, the action button, undo durations and placement.
 * Snacks are held in QPointer where their deletion matters, since the pointer turns null once the
 * object is gone. Deletion and layout may need the event loop, so those checks poll with the QTRY
 * macros, while state that must change at once is compared directly.
 */
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include "core/store/mail_store.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

// A window whose root widget hosts snack messages, with a button deep inside.
struct Window {
    // Held by value, so its destructor deletes the whole widget tree at the end of each test; the
    // raw pointers below only borrow from that tree.
    QWidget window;
    QWidget* root;
    QPushButton* inner;
    SnackHost* host;

    explicit Window(int width) {
        auto* layout = new QVBoxLayout(&window);
        // With zero margins the root fills the window exactly, which lets the geometry tests
        // compute expected positions from the window size.
        layout->setContentsMargins(0, 0, 0, 0);
        root = new QWidget(&window);
        layout->addWidget(root);
        host = new SnackHost(root);
        auto* page = new QWidget(root);
        auto* pageLayout = new QVBoxLayout(page);
        inner = new QPushButton(u"x"_s, page);
        pageLayout->addWidget(inner);
        (new QVBoxLayout(root))->addWidget(page);
        window.resize(width, 600);
        window.show();
    }
};

}  // namespace

class TestSnack : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secondReplacesFirstAndClosesByItself() {
        Window w(1000);
        // Thirty seconds is far longer than the test runs, so the first snack can only disappear
        // because the second replaces it.
        showSnack(w.inner, u"Первое"_s, {}, {}, 30);
        QPointer<Snack> first = w.host->current();
        QVERIFY(first);
        QCOMPARE(first->message(), u"Первое"_s);
        QVERIFY(first->isVisible());

        showSnack(w.inner, u"Второе"_s, {}, {}, 1);
        QPointer<Snack> second = w.host->current();
        QVERIFY(second);
        QVERIFY(second != first);
        QCOMPARE(second->message(), u"Второе"_s);
        // Replaced at once, not queued behind it.
        QVERIFY(!first || !first->isVisible());
        // Waiting for deletion comes before the count, because a replaced snack may still be a
        // child of the root until then.
        QTRY_VERIFY(!first);
        QCOMPARE(w.root->findChildren<Snack*>().size(), 1);

        QCOMPARE(second->duration(), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(!second, 5000);
        QVERIFY(!w.host->current());
    }

    void actionRunsOnceAndCloses() {
        Window w(1000);
        int undone = 0;
        showUndo(w.inner, u"Письмо перемещено в архив"_s, 5, [&undone] { ++undone; });
        QPointer<Snack> snack = w.host->current();
        QVERIFY(snack);
        QCOMPARE(snack->message(), u"Письмо перемещено в архив"_s);
        QVERIFY(snack->actionButton());
        QCOMPARE(snack->actionButton()->text(), u"Отменить"_s);
        QCOMPARE(snack->duration(), 5000);
        QTest::mouseClick(snack->actionButton(), Qt::LeftButton);
        QCOMPARE(undone, 1);
        // The host drops the snack as soon as the click is handled, though the object itself may
        // be deleted later.
        QVERIFY(!w.host->current());
        QTRY_VERIFY(!snack);
    }

    void snackWithActionAlsoClosesByItself() {
        Window w(1000);
        bool ran = false;
        showSnack(
            w.inner, u"Новых важных писем: 3"_s, u"Открыть"_s, [&ran] { ran = true; }, 1);
        QPointer<Snack> snack = w.host->current();
        QVERIFY(snack && snack->actionButton());
        QTRY_VERIFY_WITH_TIMEOUT(!snack, 5000);
        // Expiry must not count as a click: the callback stays unused.
        QVERIFY(!ran);
    }

    void undoLastsAsLongAsTheStoreWaits_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("ms");
        QTest::newRow("5 s") << 5 << 5000;
        QTest::newRow("2 s") << 2 << 2000;
        QTest::newRow("30 s") << 30 << 30000;
        // The undo duration is limited to 2 to 30 seconds, so 0 gives 2000 ms and 120 gives 30000
        // ms.
        QTest::newRow("0 is clamped like the store's delay") << 0 << 2000;
        QTest::newRow("120 is clamped too") << 120 << 30000;
    }

    void undoLastsAsLongAsTheStoreWaits() {
        QFETCH(int, stored);
        QFETCH(int, ms);
        Window w(1000);
        showUndo(w.inner, u"Удалено"_s, stored, [] {});
        QCOMPARE(w.host->current()->duration(), ms);
    }

    // A pending action of the store: its label, the store's delay, and "Отменить" takes
    // it back through the store, so its work never runs.
    void undoOfAStoreAction() {
        QTemporaryDir dir;
        auto store =
            std::make_unique<MailStore>(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        // Above the upper limit on purpose: 60 seconds must show up below as 30000 ms.
        store->settings.undoSeconds = 60;
        Window w(1000);
        // The store is declared before the window, so it outlives the scope that was given its raw
        // pointer.
        new StoreScope(store.get(), w.root);
        auto header = std::make_shared<MailHeader>();
        header->accountId = u"a1"_s;
        header->folderPath = u"INBOX"_s;
        header->uid = 7;
        const PendingPtr action = store->_defer(ActionKind::deleteMessages, {header});
        QVERIFY(store->pending.contains(action->id));
        showUndo(w.inner, action);
        Snack* snack = w.host->current();
        QVERIFY(snack);
        QCOMPARE(snack->message(), u"Письмо удалено"_s);
        QCOMPARE(snack->actionButton()->text(), u"Отменить"_s);
        QCOMPARE(snack->duration(), 30000);
        QTest::mouseClick(snack->actionButton(), Qt::LeftButton);
        QVERIFY(!store->pending.contains(action->id));
        QVERIFY(action->timer == nullptr);
        store->dispose();
    }

    void widthFollowsTheWindow_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("snackWidth");
        QTest::newRow("wide") << 1200 << 480;
        QTest::newRow("701") << 701 << 480;
        // 700 is the last width at which the snack spans the window minus both margins; from 701
        // it is fixed at 480.
        QTest::newRow("700") << 700 << 700 - 2 * SnackHost::kMargin;
        QTest::newRow("narrow") << 420 << 420 - 2 * SnackHost::kMargin;
    }

    void widthFollowsTheWindow() {
        QFETCH(int, windowWidth);
        QFETCH(int, snackWidth);
        Window w(windowWidth);
        // The expected numbers hold only once the layout has given the root its final width.
        QTRY_COMPARE(w.root->width(), windowWidth);
        showSnack(w.inner, u"Сохранено"_s);
        Snack* snack = w.host->current();
        QCOMPARE(snack->width(), snackWidth);
        const int left = snack->geometry().left();
        // QRect::right() is left + width - 1, hence the extra 1. For a 1200 wide root and a 480
        // snack, left is 360, right() is 839 and the gap is 360.
        const int right = w.root->width() - snack->geometry().right() - 1;
        // An odd remainder, such as 701 - 480 = 221, cannot be split evenly, so one pixel of
        // difference is accepted.
        QVERIFY(qAbs(left - right) <= 1);
        QCOMPARE(snack->geometry().bottom(), w.root->height() - SnackHost::kMargin - 1);
        QCOMPARE(snack->duration(), 4000);
    }

    void followsResizes() {
        Window w(1000);
        showSnack(w.inner, u"Сохранено"_s);
        Snack* snack = w.host->current();
        QCOMPARE(snack->width(), 480);
        // Crosses the 700 limit while the snack is visible, so it must switch from fixed width to
        // window width.
        w.window.resize(500, 400);
        QTRY_COMPARE(snack->width(), 500 - 2 * SnackHost::kMargin);
        QCOMPARE(snack->geometry().bottom(), 400 - SnackHost::kMargin - 1);
    }

    void withoutHostNothingIsShown() {
        QWidget lonely;
        auto* button = new QPushButton(u"x"_s, &lonely);
        lonely.show();
        QVERIFY(!SnackHost::of(button));
        showSnack(button, u"Никто не увидит"_s);
        showUndo(button, u"Никто не увидит"_s, 5, [] {});
        QVERIFY(lonely.findChildren<Snack*>().isEmpty());
        // A null anchor has nothing to inspect afterwards; the test passes if the call simply
        // returns.
        showSnack(nullptr, u"Никто не увидит"_s);
    }
};

QTEST_MAIN(TestSnack)
#include "tst_snack.moc"

// The page of sender decisions over the real root: its rows, sorted by address with the
// contacts' names, the box drop-down, forgetting a decision (against the test mail
// servers: the sender returns to the screener), the keyboard, the empty state and the
// screenshots.

#include <QAbstractItemModelTester>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QToolButton>
#include <QToolTip>

#include "compose_fixture.h"
#include "ui/settings/sender_rules_page.h"
#include "ui/settings/setting_tile.h"
#include "ui/settings/settings_page.h"
#include "ui/widgets/empty_state.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Opens the sender rules page inside the app's real window and works its painted controls,
// comparing the page's model with the store's rules and, in two tests, with the saved rules.json.
// Tests usually decide senders in the store first, open the page, then click a rectangle the page
// reports for a row or send it keys. Rules change at once, while rows, menus and the file may
// follow later, so those are polled. One test feeds the model directly, with no window or store.
struct RulesWindow : ComposeWindow {
    using ComposeWindow::ComposeWindow;

    // Pushes a new page on each call and returns it once the window is exposed, so that the row
    // rectangles and clicks that follow work on a page on screen.
    SenderRulesPage* open() {
        auto* page = new SenderRulesPage(app->pages());
        app->pages()->push(page);
        // QVERIFY leaves with a bare return, which does not compile in a function that returns a
        // pointer; the lambda gives it a void one. After a failure the page is still returned.
        [&] {
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }();
        return page;
    }
};

// Keys from top to bottom, so that one comparison covers content, order and count.
QStringList keysOf(const SenderRulesModel* model) {
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i) {
        out.append(model->at(i).key);
    }
    return out;
}

// The box drop-down opened on a row; null when none is shown.
QMenu* boxMenu(QWidget* page) {
    // Goes through all menus of that name and not just the first, since a closed one may still be
    // a child of the page. Only a visible one counts, which lets tests wait for closing with a
    // null result.
    for (QMenu* menu : page->findChildren<QMenu*>(u"boxMenu"_s)) {
        if (menu->isVisible()) {
            return menu;
        }
    }
    return nullptr;
}

// Folds labels, order, tick and separators into one list, for example "Важное ✓" for the current
// box and "-" for a separator, so a single comparison checks the whole menu.
QStringList actionTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        out.append(a->isSeparator() ? u"-"_s : a->text() + (a->isChecked() ? u" ✓"_s : QString()));
    }
    return out;
}

// Needs the exact label, without the tick that actionTexts() adds. Null when there is none, so
// callers compare the menu's texts first and then use the result directly.
QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

}  // namespace

class TestSenderRulesPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once, before the first test.
    void initTestCase() { prepareMailTests(); }

    // Sorted by address in plain string order, domain rules included; the contact's
    // name (when known) for the avatar; the box in the second line.
    void rowsAndTexts() {
        RulesWindow w;
        MailStore* store = w.store();
        // Decided out of order, so the sorted rows below cannot come from the order of insertion.
        // The mixed-case address must turn up in lower case.
        store->decideSender(u"zoe@example.org"_s, Box::paper);
        store->decideSender(u"Anna@Example.org"_s, Box::imbox);
        store->decideSender(u"news@shop.example"_s, Box::feed);
        store->decideSender(u"spam@junk.example"_s, Box::blocked);
        store->rules.insert(u"@lists.example"_s, Box::screener);  // from the rules file
        store->contactNames.insert(u"anna@example.org"_s, u"Анна Смирнова"_s);
        // An empty contact name must look the same as no contact at all: zoe's row and the shop's
        // both end up with an empty name.
        store->contactNames.insert(u"zoe@example.org"_s, QString());
        SenderRulesPage* page = w.open();
        QCOMPARE(page->findChild<QLabel*>(u"pageTitle"_s)->text(), u"Решения по отправителям"_s);
        QVERIFY(!page->showsEmptyState());
        SenderRulesModel* model = page->model();
        // Plain string order puts the domain rule first, because "@" (code 64) comes before "a"
        // (97).
        QCOMPARE(keysOf(model),
                 (QStringList{u"@lists.example"_s, u"anna@example.org"_s, u"news@shop.example"_s,
                              u"spam@junk.example"_s, u"zoe@example.org"_s}));
        QStringList subtitles;
        for (int i = 0; i < model->rowCount(); ++i) {
            subtitles.append(model->index(i).data(SenderRulesModel::SubtitleRole).toString());
        }
        // A blocked sender has a text of its own; the other boxes share one pattern around the
        // box's name.
        QCOMPARE(subtitles,
                 (QStringList{u"Всегда в «Отсеиватель»"_s, u"Всегда в «Важное»"_s,
                              u"Всегда в «Рассылки»"_s, u"Заблокирован"_s, u"Всегда в «Чеки»"_s}));
        QCOMPARE(model->at(1).name, u"Анна Смирнова"_s);
        QCOMPARE(model->at(4).name, QString());
        QCOMPARE(model->at(2).name, QString());
        // One letter from each word of the name, not from the address.
        QCOMPARE(initials(model->at(1).name, model->at(1).key), u"АС"_s);
        // A screen reader gets the address and the second line as one text, as the row is painted
        // and has no labels to read.
        QCOMPARE(model->index(3).data(Qt::AccessibleTextRole).toString(),
                 u"spam@junk.example, Заблокирован"_s);
        QCOMPARE(page->list()->accessibleName(), u"Решения по отправителям"_s);
        QCOMPARE(page->backButton()->accessibleName(), u"Назад"_s);

        // Tooltips of the painted controls.
        const QRect forget = page->forgetButtonRect(1);
        // The controls are painted, not widgets, so the tooltip depends on the position in the
        // event. It goes to the viewport, in whose coordinates the rectangle is given, with the
        // same point mapped to the screen.
        QHelpEvent help(QEvent::ToolTip, forget.center(),
                        page->list()->viewport()->mapToGlobal(forget.center()));
        QApplication::sendEvent(page->list()->viewport(), &help);
        QTRY_COMPARE(QToolTip::text(), u"Забыть решение (снова в «Отсеиватель»)"_s);
        QCOMPARE(SenderRulesPage::forgetLabel(), u"Забыть решение (снова в «Отсеиватель»)"_s);
        // The tooltip is shared by the whole application, so it is hidden here and not left over
        // for the next test.
        QToolTip::hideText();
    }

    // The drop-down offers the four boxes (never the screener) with the current one
    // checked; choosing one decides the sender and the row follows.
    void dropDownDecides_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("Рассылки") << u"Рассылки"_s << int(Box::feed) << u"Всегда в «Рассылки»"_s;
        QTest::newRow("Чеки") << u"Чеки"_s << int(Box::paper) << u"Всегда в «Чеки»"_s;
        QTest::newRow("Заблокированные")
            << u"Заблокированные"_s << int(Box::blocked) << u"Заблокирован"_s;
        // Choosing the box already set must close the menu and leave the rule, the row and the
        // file as they are.
        QTest::newRow("the same box") << u"Важное"_s << int(Box::imbox) << u"Всегда в «Важное»"_s;
    }

    void dropDownDecides() {
        QFETCH(QString, choice);
        QFETCH(int, box);
        QFETCH(QString, subtitle);
        RulesWindow w;
        MailStore* store = w.store();
        store->decideSender(u"anna@example.org"_s, Box::imbox);
        // A second sender that nothing is done to: its rule must stay the same whatever is chosen
        // for the first.
        store->decideSender(u"boris@example.org"_s, Box::feed);
        SenderRulesPage* page = w.open();
        const QRect box0 = page->boxButtonRect(0);
        QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, box0.center());
        QTRY_VERIFY(boxMenu(page));
        QMenu* menu = boxMenu(page);
        // Only the sender's current box has the tick, and there is no entry for the screener.
        QCOMPARE(actionTexts(menu),
                 (QStringList{u"Важное ✓"_s, u"Рассылки"_s, u"Чеки"_s, u"Заблокированные"_s}));
        // actionGeometry() is in the menu's own coordinates, so the click can go straight to the
        // menu.
        QTest::mouseClick(menu, Qt::LeftButton, {},
                          menu->actionGeometry(actionNamed(menu, choice)).center());
        QTRY_VERIFY(!boxMenu(page));
        QCOMPARE(store->rules.value(u"anna@example.org"_s), Box(box));
        QCOMPARE(store->rules.value(u"boris@example.org"_s), Box::feed);
        QTRY_COMPARE(page->model()->index(0).data(SenderRulesModel::SubtitleRole).toString(),
                     subtitle);
        // The file is written after the rule changes, so it is read again until the pair appears.
        // The text has no space after the colon, so it matches compact JSON only.
        QTRY_VERIFY(readAll(w.live.file(u"rules.json"_s))
                        .contains(QByteArray("\"anna@example.org\":\"" +
                                             valueName(Box(box)).toUtf8() + '"')));
    }

    // With no rules, the empty state; it comes and goes with the rules.
    void emptyState() {
        RulesWindow w;
        MailStore* store = w.store();
        SenderRulesPage* page = w.open();
        QVERIFY(page->showsEmptyState());
        QCOMPARE(page->emptyState()->title(), u"Решений пока нет"_s);
        QCOMPARE(page->emptyState()->subtitle(),
                 u"Они появляются, когда вы сортируете отправителей в «Отсеивателе»."_s);
        QVERIFY(page->emptyState()->isVisible());
        // The page is already open, so it has to notice the first rule by itself and swap the
        // empty state for the list.
        store->decideSender(u"anna@example.org"_s, Box::imbox);
        QTRY_VERIFY(!page->showsEmptyState());
        QCOMPARE(page->model()->rowCount(), 1);
        QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {},
                          page->forgetButtonRect(0).center());
        // The rule is gone as soon as the click returns; the page may take longer to show its
        // empty state again.
        QVERIFY(store->rules.isEmpty());
        QTRY_VERIFY(page->showsEmptyState());
    }

    // Forgetting a decision sends the sender back to the screener: a real message on
    // the test servers leaves the important mail for the screener.
    void forgettingReturnsToTheScreener() {
        QV_REQUIRE_TESTENV();
        RulesWindow w;
        MailStore* store = w.store();
        await(store->init());
        const MailUser user = TestEnv::newUser(u"rules-forget"_s);
        // The sender's address is in mixed case in the mail, while the rule is kept in lower case,
        // so each boxOf() check below also proves that the two are matched.
        TestEnv::deliver(user, makeMessage(u"Анна <Anna@Example.org>"_s, user.email, u"Привет"_s,
                                           u"Как дела?"_s));
        const AccountPtr account = w.live.add(user);
        const HeaderPtr header = w.live.bySubject(account->id, u"INBOX"_s, u"Привет"_s);
        QVERIFY(header);
        // The starting point: with no rule the message waits in the screener. The same header is
        // asked again after deciding and after forgetting.
        QCOMPARE(store->boxOf(*header), Box::screener);
        store->decideSender(header->from.email, Box::imbox);
        store->decideSender(u"other@example.org"_s, Box::feed);
        QCOMPARE(store->boxOf(*header), Box::imbox);
        // Waits until the address has reached the file; otherwise its absence at the end could
        // just mean that it was never written.
        QTRY_VERIFY(readAll(w.live.file(u"rules.json"_s)).contains("anna@example.org"));

        SenderRulesPage* page = w.open();
        QCOMPARE(keysOf(page->model()),
                 (QStringList{u"anna@example.org"_s, u"other@example.org"_s}));
        // Row 0 is anna's, as the keys compared above show.
        QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {},
                          page->forgetButtonRect(0).center());
        QVERIFY(!store->rules.contains(u"anna@example.org"_s));
        QCOMPARE(store->boxOf(*header), Box::screener);
        // Turns true if one of the waiting entries is anna's; the order and the other entries do
        // not matter.
        bool waiting = false;
        for (const ScreenerEntry& e : store->screenerEntries()) {
            waiting = waiting || e.email == u"anna@example.org"_s;
        }
        QVERIFY(waiting);
        QTRY_COMPARE(keysOf(page->model()), QStringList{u"other@example.org"_s});
        QTRY_VERIFY(!readAll(w.live.file(u"rules.json"_s)).contains("anna@example.org"));
        // The other decision is still in the file, so it was rewritten without one rule and not
        // simply emptied.
        QVERIFY(readAll(w.live.file(u"rules.json"_s)).contains("other@example.org"));
        // Lets the account's background work finish before the window and its store are destroyed.
        w.live.waitIdle(account->id);
    }

    // Enter opens the drop-down of the current row, Delete forgets its decision, the
    // menu key offers both; Escape closes the page.
    void keyboard() {
        RulesWindow w;
        MailStore* store = w.store();
        store->decideSender(u"anna@example.org"_s, Box::imbox);
        store->decideSender(u"boris@example.org"_s, Box::feed);
        store->decideSender(u"clara@example.org"_s, Box::paper);
        // Goes in through the settings and not through open(), because the end of the test checks
        // the way back and the count shown on that settings row.
        SettingsPage* settings = SettingsPage::open(w.context());
        QTest::mouseClick(settings->rulesRow(), Qt::LeftButton);
        // The cast gives null if some other page is on top, which the next line catches.
        auto* page = qobject_cast<SenderRulesPage*>(w.app->pages()->top());
        QVERIFY(page);
        QListView* list = page->list();
        // Focus has to arrive without a click, or the page could not be used by keyboard alone.
        QTRY_VERIFY(list->hasFocus());
        QCOMPARE(list->currentIndex().row(), 0);

        // Moves from anna in row 0 to boris in row 1, whose box is feed.
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_VERIFY(boxMenu(page));
        // value() gives an empty string when the list is too short, so a wrong menu fails the
        // comparison instead of stopping the program.
        QCOMPARE(actionTexts(boxMenu(page)).value(1), u"Рассылки ✓"_s);
        // The current box is the active entry: one step down is "Чеки".
        QCOMPARE(boxMenu(page)->activeAction()->text(), u"Рассылки"_s);
        QTest::keyClick(boxMenu(page), Qt::Key_Down);
        QTest::keyClick(boxMenu(page), Qt::Key_Return);
        QCOMPARE(store->rules.value(u"boris@example.org"_s), Box::paper);
        QTRY_VERIFY(!boxMenu(page));

        // With boris gone, clara slides from row 2 to row 1 and must become the current row.
        QTest::keyClick(list, Qt::Key_Delete);
        QVERIFY(!store->rules.contains(u"boris@example.org"_s));
        QTRY_COMPARE(page->model()->rowCount(), 2);
        // The current row moves on to the neighbour, not to the top.
        QVERIFY(list->currentIndex().isValid());
        QCOMPARE(list->currentIndex().data().toString(), u"clara@example.org"_s);

        // The point near the list's corner is only a filler. The menu must be for the current row,
        // and the tick shows it: clara's paper, where anna's row would have imbox.
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1),
                                  list->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(list, &menuKey);
        QTRY_VERIFY(boxMenu(page));
        QCOMPARE(actionTexts(boxMenu(page)),
                 (QStringList{u"Важное"_s, u"Рассылки"_s, u"Чеки ✓"_s, u"Заблокированные"_s, u"-"_s,
                              u"Забыть решение (снова в «Отсеиватель»)"_s}));
        // Kept in a variable because boxMenu() finds nothing once the menu closes.
        QMenu* menu = boxMenu(page);
        QTest::mouseClick(
            menu, Qt::LeftButton, {},
            menu->actionGeometry(actionNamed(menu, u"Забыть решение (снова в «Отсеиватель»)"_s))
                .center());
        QVERIFY(!store->rules.contains(u"clara@example.org"_s));
        QTRY_VERIFY(!boxMenu(page));

        QTest::keyClick(list, Qt::Key_Escape);
        QTRY_COMPARE(w.app->pages()->top(), settings);
        // Three senders were decided and two forgotten; the one left is in imbox, so one in total
        // and none blocked. The settings page must refresh its row although it was open all along.
        QTRY_COMPARE(settings->rulesRow()->subtitle(), u"Всего: 1, заблокировано: 0"_s);
    }

    // The model follows the store row by row: inserts, removals and changes at once,
    // with the current row kept.
    void modelFollowsTheStoreByKey() {
        SenderRulesModel model;
        // Watches each change for broken model rules, such as a row count that does not match the
        // announced rows, and reports them as failures of this test.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Rows with the given keys in the given order, sharing one box and having no name; the
        // keys below are passed in sorted order.
        const auto rows = [](const QStringList& keys, Box box = Box::imbox) {
            QList<SenderRuleRow> out;
            for (const QString& k : keys) {
                out.append({k, box, QString()});
            }
            return out;
        };
        model.update(rows({u"b"_s, u"d"_s, u"f"_s, u"h"_s}));
        // Follows the row of "f" through inserts and removals. A model that reset itself would
        // leave it invalid, and the page would lose its current row in the same way.
        const QPersistentModelIndex f(model.index(2));
        // The spies start after the first update, so its four rows are not counted.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // From b, d, f, h: "d" and "h" leave, "a", "c", "c2" and "i" come, while "b" and "f" stay.
        QList<SenderRuleRow> next = rows({u"a"_s, u"b"_s, u"c"_s, u"c2"_s, u"f"_s, u"i"_s});
        // Index 1 is "b", which was there before, so it must be reported as changed and not as
        // removed and inserted.
        next[1].box = Box::blocked;
        model.update(next);
        QCOMPARE(keysOf(&model), (QStringList{u"a"_s, u"b"_s, u"c"_s, u"c2"_s, u"f"_s, u"i"_s}));
        QCOMPARE(model.at(1).box, Box::blocked);
        // Four rows now stand before it: a, b, c and c2. It started at row 2.
        QCOMPARE(f.row(), 4);
        QCOMPARE(inserted.size(), 3);  // "a"; "c" and "c2" together; "i"
        QCOMPARE(removed.size(), 2);   // "d"; "h"
        // Only "b"; "f" moved but kept its content, so it must not be reported.
        QCOMPARE(changed.size(), 1);
        // Emptying the model also runs under the tester, so these removals have to be announced
        // properly too.
        model.update({});
        QCOMPARE(model.rowCount(), 0);
    }

    // ---- screenshots ----

    void screenshots_data() { addThemeRows(); }

    void screenshots() {
        QFETCH(QString, setting);
        RulesWindow w(QSize(1440, 860), setting);
        // Waits for the theme to settle before the first picture; each setting other than dark is
        // expected to give light.
        QTRY_COMPARE(w.theme->brightness(),
                     setting == u"dark"_s ? Brightness::dark : Brightness::light);
        const QString dir = screenshotDir();
        // Taken before a single rule is decided, as this is the only moment when the page is
        // empty.
        SenderRulesPage* empty = w.open();
        QVERIFY(empty->showsEmptyState());
        QVERIFY(
            w.window.grab().toImage().save(dir + u"/sender-rules-empty-"_s + setting + u".png"_s));
        // Closed before the second page is opened, so the two are not stacked when the next
        // picture is taken.
        closePage(empty);

        MailStore* store = w.store();
        const std::pair<const char16_t*, Box> rules[] = {
            {u"anna.smirnova@example.org", Box::imbox}, {u"news@shop.example", Box::feed},
            {u"receipts@taxi.example", Box::paper},     {u"promo@spam.example", Box::blocked},
            {u"boris@company.ru", Box::imbox},          {u"digest@media.example", Box::feed},
            {u"noreply@bank.example", Box::paper},      {u"@lists.example", Box::feed},
        };
        for (const auto& [address, box] : rules) {
            // The table holds plain UTF-16 literals, so each address becomes a QString here.
            store->decideSender(QString::fromUtf16(address), box);
        }
        // Two contacts get names and the other six rows do not, so the picture shows both kinds of
        // avatar.
        store->contactNames.insert(u"anna.smirnova@example.org"_s, u"Анна Смирнова"_s);
        store->contactNames.insert(u"boris@company.ru"_s, u"Борис Петров"_s);
        SenderRulesPage* page = w.open();
        // Eight different addresses, the domain rule among them, give eight rows.
        QCOMPARE(page->model()->rowCount(), 8);
        QVERIFY(w.window.grab().toImage().save(dir + u"/sender-rules-"_s + setting + u".png"_s));
    }
};

QTEST_MAIN(TestSenderRulesPage)
#include "tst_sender_rules_page.moc"

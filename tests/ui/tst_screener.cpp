// The screener: its texts, its cards, deciding a sender (with undo) and accepting all
// suggestions, in the real widget over a store on the test mail servers.

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include "app/theme.h"
#include "core/classifier/classifier.h"
#include "list_fixture.h"
#include "ui/screener/screener_view.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Drives the real screener widget with mouse and keyboard events and checks three places after
// each action: the model's items, the store's rules and the snack. Most cases fill a MemoryStore
// first and then build a ScreenerWindow over it, while two deliver real mail and wait for a
// LiveStore to fetch it. The model's first item is the intro, so cards start at row 1. The list
// paints its buttons, so clicks are aimed at a point looked up for a row and a part. Ages are in
// milliseconds.
constexpr qint64 kHour = 3600 * 1000;

// The screener alone in a window with a store scope and a snack host.
struct ScreenerWindow {
    QWidget window;
    // Child of the window, which deletes it; the same holds for the scope and the snack host.
    ScreenerView* view;
    // Headers the view asked to open, in order; the view's callback appends to it.
    QList<HeaderPtr> opened;

    // The scope and the host are put on the window before the view is created under it. The
    // callback captures this, so the struct has to stay where it was built.
    explicit ScreenerWindow(MailStore* store) {
        new StoreScope(store, &window);
        new SnackHost(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ScreenerView([this](const HeaderPtr& h) { opened.append(h); }, &window);
        layout->addWidget(view);
        window.resize(420, 860);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    ScreenerModel* model() const { return view->model(); }
    PaintedListView* list() const { return view->listView(); }
    // Looks the host up from the view on each call, so the result follows the snack now shown;
    // tests check it for null before reading it.
    Snack* snack() const { return SnackHost::of(view)->current(); }
    // Addresses of the card items from top to bottom. The intro and the empty item are skipped, so
    // a screener with nobody waiting gives an empty list.
    QStringList cards() const {
        QStringList out;
        for (const ScreenerItem& item : model()->items()) {
            if (item.kind == ScreenerItemKind::card) {
                out.append(item.entry.email);
            }
        }
        return out;
    }
    // Clicks a part of the card of `email` (0: the card itself).
    void click(const QString& email, int part) {
        const int row = model()->rowOf(email);
        // Both checks stop before a click is sent to a negative row or point, which would hit no
        // card and test nothing.
        QVERIFY(row >= 0);
        const QPoint at = pointOfPart(list(), row, part);
        QVERIFY(at.x() >= 0);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, at);
    }
};

// Puts a message of the given age into the inbox of "acc1", so that account has to be added first.
// The returned header is the one in the cache: a test that edits it later changes what the
// screener shows.
HeaderPtr unknownMail(MemoryStore& m, qint64 uid, const Addr& from, const QString& subject,
                      qint64 age) {
    HeaderPtr h = mail(u"acc1"_s, u"INBOX"_s, uid, from, subject, fixtureNow() - age);
    m.cache(u"acc1"_s, u"INBOX"_s)->items.append(h);
    return h;
}

}  // namespace

class TestScreener : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Built by hand with no latest message, so the texts must come from the name, the address
        // and the count alone. The suggested box differs from the chosen one in two of the rows,
        // which shows that the text follows the choice.
        ScreenerEntry named{u"ivan@example.org"_s, u"Иван Петров"_s, 3, nullptr, Box::imbox};
        ScreenerEntry bare{u"shop@example.org"_s, QString(), 1, nullptr, Box::paper};
        // One message has a wording of its own; other counts stand after a colon, so the noun
        // keeps one form for 2, 3 or more.
        QTest::newRow("one message") << ScreenerModel::countText(1) << u"1 письмо"_s;
        QTest::newRow("three messages") << ScreenerModel::countText(3) << u"писем: 3"_s;
        QTest::newRow("blocked, with a name")
            << ScreenerModel::decisionText(named, Box::blocked) << u"Иван Петров заблокирован"_s;
        // Without a name the address takes its place.
        QTest::newRow("receipts, no name")
            << ScreenerModel::decisionText(bare, Box::paper) << u"shop@example.org → «Чеки»"_s;
        QTest::newRow("important")
            << ScreenerModel::decisionText(named, Box::imbox) << u"Иван Петров → «Важное»"_s;
        QTest::newRow("newsletters")
            << ScreenerModel::decisionText(bare, Box::feed) << u"shop@example.org → «Рассылки»"_s;
    }

    void texts() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // The rows cover both sides of two limits: no sender against one, where the empty item gives
    // way to cards, and one against two, where accepting all is first offered.
    void layout_data() {
        QTest::addColumn<int>("senders");
        QTest::addColumn<bool>("screenerOn");
        QTest::addColumn<QString>("intro");
        QTest::addColumn<bool>("acceptAll");
        QTest::addColumn<QString>("empty");
        const QString first =
            u"Эти отправители пишут вам впервые. Решите один раз — дальше их "
            u"письма будут сразу попадать в нужный раздел."_s;
        // The last column holds only the second sentence of the empty text, since layout() puts
        // the common first sentence before it. An empty value means that cards are expected
        // instead.
        QTest::newRow("none") << 0 << true << u"Новых отправителей нет"_s << false
                              << u"Когда напишет кто-то новый, он появится здесь."_s;
        QTest::newRow("none, screener off")
            << 0 << false << u"Новых отправителей нет"_s << false
            << u"Отсеиватель выключен в настройках — письма сортируются автоматически."_s;
        QTest::newRow("one") << 1 << true << first << false << QString();
        QTest::newRow("two") << 2 << true << first << true << QString();
    }

    void layout() {
        QFETCH(int, senders);
        QFETCH(bool, screenerOn);
        QFETCH(QString, intro);
        QFETCH(bool, acceptAll);
        QFETCH(QString, empty);
        MemoryStore m;
        m.account(u"acc1"_s);
        // Set before the window exists, so the model's first build already sees it.
        m.store->settings.screenerOn = screenerOn;
        // Each sender has its own address, so each gets a card: i = 0 gives new0 with uid 1 and
        // age 0, i = 1 gives new1 with uid 2, one hour old.
        for (int i = 0; i < senders; ++i) {
            unknownMail(m, i + 1,
                        Addr(QString(), u"new"_s + QString::number(i) + u"@example.org"_s),
                        u"Здравствуйте"_s, i * kHour);
        }
        ScreenerWindow w(m.store.get());
        // A reference into the model; nothing below changes the store, so it stays valid to the
        // end.
        const std::vector<ScreenerItem>& items = w.model()->items();
        // The intro is there even with no senders: 0 senders give intro and empty, 2 senders give
        // intro and two cards.
        QCOMPARE(items.front().kind, ScreenerItemKind::intro);
        QCOMPARE(w.model()->data(w.model()->index(0), Qt::DisplayRole).toString(), intro);
        QCOMPARE(items.front().acceptAll, acceptAll);
        QCOMPARE(w.cards().size(), senders);
        if (empty.isEmpty()) {
            QVERIFY(items.back().kind == ScreenerItemKind::card);
        } else {
            QCOMPARE(items.back().kind, ScreenerItemKind::empty);
            QCOMPARE(w.model()
                         ->data(w.model()->index(int(items.size()) - 1), Qt::DisplayRole)
                         .toString(),
                     u"Все отправители рассортированы. "_s + empty);
        }
    }

    // Cards in the order of their newest message, with the count and the suggestion.
    void cards() {
        MemoryStore m;
        m.account(u"acc1"_s);
        const Addr shop(u"Магазин"_s, u"orders@shop.example"_s);
        // The shop's two messages are 5 hours and 1 hour old, with the other sender's at 3 hours
        // between them. The shop comes first only if its newest message sets the order.
        unknownMail(m, 1, shop, u"Ваш заказ №15 оформлен"_s, 5 * kHour);
        HeaderPtr newest = unknownMail(m, 2, shop, u"Заказ доставлен"_s, 1 * kHour);
        // Mixed case on purpose: the card must carry the address in lower case. The empty subject
        // must do no harm either.
        unknownMail(m, 3, Addr(QString(), u"Ann@Example.org"_s), QString(), 3 * kHour);
        ScreenerWindow w(m.store.get());
        QCOMPARE(w.cards(), (QStringList{u"orders@shop.example"_s, u"ann@example.org"_s}));
        // Row 0 is the intro, so the first card is item 1.
        const ScreenerEntry& first = w.model()->item(1).entry;
        QCOMPARE(first.count, 2);
        QCOMPARE(first.latest, newest);
        // The suggestion is made from the newest message of the sender, not from the older one.
        QCOMPARE(first.suggested, suggestBox(*newest));
        QCOMPARE(w.model()->data(w.model()->index(1), Qt::DisplayRole).toString(),
                 u"Магазин, писем: 2"_s);
        QCOMPARE(w.model()->data(w.model()->index(2), Qt::DisplayRole).toString(),
                 u"ann@example.org, 1 письмо"_s);

        // A click on the card opens its newest message.
        w.click(u"orders@shop.example"_s, 0);
        QCOMPARE(w.opened, QList<HeaderPtr>{newest});

        // The card grows with its snippet, up to two lines.
        PaintedItemDelegate* cards = w.list()->delegate();
        const QModelIndex index = w.model()->index(1);
        // The entry shares this header, so each new snippet counts in the next rowHeight() call
        // without a refresh. Cleared, it takes no line at all.
        newest->snippet.clear();
        const int bare = cards->rowHeight(index, 400);
        newest->snippet = u"Короткий"_s;
        const int one = cards->rowHeight(index, 400);
        // 28 characters repeated 20 times make 560, far more than two lines hold at a width of
        // 400, so the height has to stop at the limit.
        newest->snippet = QString(u"Очень длинный текст письма. "_s).repeated(20);
        const int two = cards->rowHeight(index, 400);
        QVERIFY(bare < one && one < two);
        // The first line brings a gap of 2 with it and the second adds only its own height. If a
        // line were 18 high, the steps would be 20 and then 18.
        QCOMPARE(two - one, one - bare - 2);
    }

    // The message list pane shows the screener in the screener view.
    void inThePane() {
        MemoryStore m;
        m.account(u"acc1"_s);
        unknownMail(m, 1, Addr(u"Новый"_s, u"n@example.org"_s), u"Привет"_s, kHour);
        PaneWindow w(m.store.get());
        w.show();
        // The pane creates its screener only when the view is first needed, so it is null until
        // then.
        QVERIFY(w.pane->screener() == nullptr);
        m.store->setView(ViewSpec::of(ViewKind::screener));
        QTRY_VERIFY(w.pane->screener() != nullptr && w.pane->screener()->isVisible());
        QCOMPARE(w.pane->title(), u"Отсеиватель"_s);
        QVERIFY(!w.list()->isVisible());
        // The intro and the one card.
        QCOMPARE(w.pane->screener()->model()->rowCount(), 2);
        m.store->setView(ViewSpec::of(ViewKind::imbox));
        QTRY_VERIFY(w.list()->isVisible());
    }

    void decideAndUndo_data() {
        QTest::addColumn<int>("part");
        QTest::addColumn<Box>("box");
        QTest::addColumn<QString>("snack");
        // Each row ties a painted button to the box it must choose and to the snack that confirms
        // it, so swapped buttons would fail here.
        QTest::newRow("important")
            << int(ScreenerCard::imboxButton) << Box::imbox << u"Магазин → «Важное»"_s;
        QTest::newRow("newsletters")
            << int(ScreenerCard::feedButton) << Box::feed << u"Магазин → «Рассылки»"_s;
        QTest::newRow("receipts") << int(ScreenerCard::paperButton) << Box::paper
                                  << u"Магазин → «Чеки»"_s;
        QTest::newRow("block") << int(ScreenerCard::blockButton) << Box::blocked
                               << u"Магазин заблокирован"_s;
    }

    void decideAndUndo() {
        QFETCH(int, part);
        QFETCH(Box, box);
        QFETCH(QString, snack);
        QV_REQUIRE_TESTENV();
        // Runs once per data row, and the counts below rely on a mailbox that holds just the three
        // messages delivered here.
        const MailUser user = TestEnv::newUser(u"screener"_s);
        // The shop wrote last, so its card comes first.
        const QDateTime now = QDateTime::currentDateTime();
        // Sets the Date header, which decides the order of the cards. The third message is
        // delivered last but dated 3 hours ago, so an order by arrival would put its sender first
        // and fail at the undo check.
        auto deliver = [&](const QString& from, const QString& subject, int hoursAgo) {
            TestEnv::deliver(user,
                             makeMessage(from, user.email, subject, u"x"_s, {},
                                         now.addSecs(-3600 * hoursAgo).toString(Qt::RFC2822Date)));
        };
        deliver(u"Магазин <shop@store.example>"_s, u"Новая коллекция"_s, 2);
        deliver(u"Магазин <shop@store.example>"_s, u"Скидки недели"_s, 1);
        deliver(u"Пётр <petr@people.example>"_s, u"Привет"_s, 3);
        LiveStore s;
        // Awaited before the account is added, so the store is ready when the first mail comes in.
        await(s.store->init());
        AccountPtr a = s.add(user);
        ScreenerWindow w(s.store.get());
        // The mail is fetched in the background, so the cards are waited for; the steps after the
        // click are compared at once.
        QTRY_COMPARE(w.cards().size(), 2);
        QCOMPARE(w.model()->item(w.model()->rowOf(u"shop@store.example"_s)).entry.count, 2);

        w.click(u"shop@store.example"_s, part);
        // The card leaves at once; the sender's mail is in the chosen box.
        QCOMPARE(w.cards(), QStringList{u"petr@people.example"_s});
        QCOMPARE(s.store->rules.value(u"shop@store.example"_s), box);
        const ViewKind kinds[] = {ViewKind::imbox, ViewKind::feed, ViewKind::paper};
        // The chosen box holds both shop messages and the others none: for the newsletters row
        // that is feed 2, imbox 0, paper 0. A blocked sender is in none of the three, and neither
        // is the sender still undecided.
        for (ViewKind kind : kinds) {
            const bool here = (kind == ViewKind::imbox && box == Box::imbox) ||
                              (kind == ViewKind::feed && box == Box::feed) ||
                              (kind == ViewKind::paper && box == Box::paper);
            QCOMPARE(s.store->messagesFor(ViewSpec::of(kind)).size(), here ? 2 : 0);
        }
        // Undecided mail still counts in the whole inbox, so all 3 messages are there; blocking
        // takes the shop's 2 away and leaves 1.
        QCOMPARE(s.store->messagesFor(ViewSpec::of(ViewKind::allInbox)).size(),
                 box == Box::blocked ? 1 : 3);
        QVERIFY(w.snack());
        QCOMPARE(w.snack()->message(), snack);
        QCOMPARE(w.snack()->duration(), 4000);

        // "Отменить" returns the sender to the screener.
        QTest::mouseClick(w.snack()->actionButton(), Qt::LeftButton);
        // The old order comes back too, as it depends on the message dates and not on when a
        // sender was put back.
        QTRY_COMPARE(w.cards(), (QStringList{u"shop@store.example"_s, u"petr@people.example"_s}));
        // Undo removes the rule altogether; a rule naming the screener would not pass.
        QVERIFY(!s.store->rules.contains(u"shop@store.example"_s));
        await(s.store->removeAccount(a->id));
    }

    void acceptAllSuggestions() {
        QV_REQUIRE_TESTENV();
        const MailUser user = TestEnv::newUser(u"acceptall"_s);
        // An order, a list mail and a personal mail give the suggestions different material. Their
        // dates are not set, so no order of cards is checked.
        TestEnv::deliver(user, makeMessage(u"Магазин <orders@store.example>"_s, user.email,
                                           u"Ваш заказ оплачен"_s, u"x"_s));
        TestEnv::deliver(
            user, makeMessage(u"Рассылка <digest@news.example>"_s, user.email, u"Новости недели"_s,
                              u"x"_s, u"List-Unsubscribe: <https://news.example/u>\r\n"_s));
        TestEnv::deliver(
            user, makeMessage(u"Пётр <petr@people.example>"_s, user.email, u"Привет"_s, u"x"_s));
        LiveStore s;
        await(s.store->init());
        AccountPtr a = s.add(user);
        ScreenerWindow w(s.store.get());
        QTRY_COMPARE(w.cards().size(), 3);
        // Copied before the click, because the cards that hold the suggestions are gone after it.
        QHash<QString, Box> suggested;
        for (const ScreenerItem& item : w.model()->items()) {
            if (item.kind == ScreenerItemKind::card) {
                suggested.insert(item.entry.email, item.entry.suggested);
            }
        }
        QVERIFY(w.model()->item(0).acceptAll);
        // The button belongs to the intro, hence row 0. It exists because three senders are more
        // than the one for which it is left out.
        QTest::mouseClick(w.list()->viewport(), Qt::LeftButton, {},
                          pointOfPart(w.list(), 0, ScreenerCard::acceptAllButton));
        QCOMPARE(w.cards(), QStringList());
        QCOMPARE(w.model()->items().back().kind, ScreenerItemKind::empty);
        for (auto it = suggested.cbegin(); it != suggested.cend(); ++it) {
            QCOMPARE(s.store->rules.value(it.key()), it.value());
        }
        QVERIFY(w.snack());
        QCOMPARE(w.snack()->message(), u"Отправители разложены по разделам"_s);
        // "Отменить" puts every sender back into the screener, and only those.
        s.store->decideSender(u"other@people.example"_s, Box::paper);
        QVERIFY(w.snack()->actionButton());
        QCOMPARE(w.snack()->actionButton()->text(), u"Отменить"_s);
        QTest::mouseClick(w.snack()->actionButton(), Qt::LeftButton);
        QTRY_COMPARE(w.cards().size(), 3);
        for (auto it = suggested.cbegin(); it != suggested.cend(); ++it) {
            QVERIFY(!s.store->rules.contains(it.key()));
        }
        QCOMPARE(s.store->rules.value(u"other@people.example"_s), Box::paper);
        await(s.store->removeAccount(a->id));
    }

    // The menu key (or a right click) offers the four choices too.
    void menu() {
        MemoryStore m;
        m.account(u"acc1"_s);
        unknownMail(m, 1, Addr(u"Новый"_s, u"n@example.org"_s), u"Привет"_s, kHour);
        ScreenerWindow w(m.store.get());
        w.list()->setFocus();
        // NoUpdate moves the current row to the card without selecting it, so the key has to act
        // on the current row.
        w.list()->selectionModel()->setCurrentIndex(w.model()->index(1),
                                                    QItemSelectionModel::NoUpdate);
        QTest::keyClick(w.list(), Qt::Key_Menu);
        // The menu must open without blocking: with a nested event loop keyClick() would not
        // return and this line would not be reached.
        QMenu* menu = w.view->findChild<QMenu*>(u"screenerMenu"_s);
        QVERIFY(menu);
        QStringList labels;
        for (QAction* action : menu->actions()) {
            labels.append(action->text());
        }
        QCOMPARE(labels, (QStringList{u"Важное"_s, u"Рассылки"_s, u"Чеки"_s, u"Блок"_s}));
        // The third entry is "Чеки", so the rule expected next is paper.
        QTest::mouseClick(menu, Qt::LeftButton, {},
                          menu->actionGeometry(menu->actions().at(2)).center());
        QTRY_COMPARE(m.store->rules.value(u"n@example.org"_s), Box::paper);
        QCOMPARE(w.cards(), QStringList());
    }

    // A double click on a decision button decides that card's sender only, never the
    // sender whose card moves up under the pointer.
    void doubleClickDecidesOnce() {
        MemoryStore m;
        m.account(u"acc1"_s);
        // The newer message puts the first sender on top, with the second sender's card right
        // below.
        unknownMail(m, 1, Addr(u"Первый"_s, u"first@example.org"_s), u"Привет"_s, kHour);
        unknownMail(m, 2, Addr(u"Второй"_s, u"second@example.org"_s), u"Привет"_s, 2 * kHour);
        ScreenerWindow w(m.store.get());
        QCOMPARE(w.cards(), (QStringList{u"first@example.org"_s, u"second@example.org"_s}));
        // Worked out once, before anything is clicked. When the first card leaves, the second
        // moves to this same point, where the rest of the double click lands.
        const QPoint at = pointOfPart(w.list(), w.model()->rowOf(u"first@example.org"_s),
                                      ScreenerCard::feedButton);
        QVERIFY(at.x() >= 0);
        doubleClick(w.list()->viewport(), at);
        QCOMPARE(m.store->rules.value(u"first@example.org"_s), Box::feed);
        QVERIFY(!m.store->rules.contains(u"second@example.org"_s));
        QCOMPARE(w.cards(), QStringList{u"second@example.org"_s});
    }

    void screenshots_data() { addThemeRows(); }

    void screenshots() {
        QFETCH(QString, setting);
        QWidget host;
        // The theme is set before the window is built, so the first paint already uses its
        // colours.
        ThemeController theme(&host);
        theme.setSetting(setting);
        MemoryStore m;
        m.account(u"acc1"_s);
        HeaderPtr order =
            unknownMail(m, 1, Addr(u"Интернет-магазин «Полка»"_s, u"orders@polka.example"_s),
                        u"Ваш заказ №4821 оплачен"_s, 2 * kHour);
        order->snippet =
            u"Спасибо за покупку! Заказ передан в службу доставки, ожидайте курьера "
            u"в четверг с 10:00 до 14:00."_s;
        // Adds to the shop's count without moving its card: the newest message is still the one
        // from 2 hours ago, ahead of those at 5 and 9.
        unknownMail(m, 2, Addr(u"Интернет-магазин «Полка»"_s, u"orders@polka.example"_s),
                    u"Подтвердите адрес"_s, 30 * kHour);
        HeaderPtr digest =
            unknownMail(m, 3, Addr(u"Дайджест разработчика"_s, u"digest@devnews.example"_s),
                        u"Неделя в мире C++: модули и корутины"_s, 5 * kHour);
        // List marks and snippets are filled in before the window builds its model, so the
        // suggestions and heights in the picture take them into account.
        digest->isList = true;
        digest->unsubscribe = u"https://devnews.example/u"_s;
        digest->snippet =
            u"В выпуске: что нового в компиляторах, как не наступить на грабли "
            u"корутин и подборка докладов."_s;
        HeaderPtr person = unknownMail(m, 4, Addr(QString(), u"k.sokolova@partner.example"_s),
                                       u"Предложение о сотрудничестве"_s, 9 * kHour);
        person->snippet = u"Здравствуйте! Меня зовут Ксения, я представляю агентство."_s;
        m.store->select(digest);
        ScreenerWindow w(m.store.get());
        // Paints now, so that a fade, if there is one, has begun before the wait; a grab taken
        // during it would show half-faded rows.
        w.list()->viewport()->repaint();
        QTRY_VERIFY(!w.list()->isFading());
        // save() returns false when the file cannot be written, which fails the test instead of
        // losing the picture unnoticed.
        QVERIFY(w.window.grab().toImage().save(screenshotDir() + u"/screener-"_s + setting +
                                               u".png"_s));

        // Picks the empty text that promises new senders will appear, not the one for a screener
        // turned off.
        m.store->settings.screenerOn = true;
        // Emptying the list directly tells nobody, so the view is asked to refresh before the
        // second grab.
        m.cache(u"acc1"_s, u"INBOX"_s)->items.clear();
        w.view->refresh();
        w.list()->viewport()->repaint();
        QVERIFY(w.window.grab().toImage().save(screenshotDir() + u"/screener-empty-"_s + setting +
                                               u".png"_s));
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(TestScreener)
#include "tst_screener.moc"

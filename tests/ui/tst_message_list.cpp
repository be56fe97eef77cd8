// The message list pane over a store whose headers are held in memory: what the rows,
// titles, groups, chips, buttons and empty states say, how store changes reach the rows
// without disturbing the scroll position, the keyboard, and the screenshots.

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QToolButton>
#include <QtTest>

#include "app/theme.h"
#include "list_fixture.h"
#include "ui/message_list/list_date.h"
#include "ui/message_list/message_tile.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kHour = 3600 * 1000;

QDateTime at(int y, int m, int d, int h, int min) {
    return QDateTime(QDate(y, m, d), QTime(h, min));
}

// Moves the mouse over the list's viewport, as the window system reports it.
void hover(PaintedListView* list, const QPoint& pos) {
    QMouseEvent move(QEvent::MouseMove, pos, list->viewport()->mapToGlobal(pos), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
}

void leave(PaintedListView* list) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(list->viewport(), &event);
}

// Ids of a keyed model's rows, for checking the diff.
struct Tag {
    const void* id = nullptr;
};

class TagModel : public KeyedListModel<Tag> {
public:
    void set(const std::vector<const void*>& ids) {
        std::vector<Tag> next;
        for (const void* id : ids) {
            next.push_back(Tag{id});
        }
        updateItems(std::move(next));
    }
    std::vector<const void*> ids() const {
        std::vector<const void*> out;
        for (const Tag& t : items_) {
            out.push_back(t.id);
        }
        return out;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        return role == Qt::DisplayRole ? QVariant(quintptr(items_[size_t(index.row())].id))
                                       : QVariant();
    }
};

}  // namespace

class TestMessageList : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formatListDate_data() {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("text");
        const QDateTime lateNight = at(2026, 3, 15, 0, 10);
        QTest::newRow("minutes after midnight") << at(2026, 3, 15, 0, 5) << lateNight << u"00:05"_s;
        QTest::newRow("later today") << at(2026, 3, 15, 21, 7) << lateNight << u"21:07"_s;
        QTest::newRow("last minute of yesterday")
            << at(2026, 3, 14, 23, 59) << lateNight << u"вчера"_s;
        QTest::newRow("start of yesterday") << at(2026, 3, 14, 0, 0) << lateNight << u"вчера"_s;
        QTest::newRow("the day before yesterday")
            << at(2026, 3, 13, 23, 59) << lateNight << u"13 мар"_s;
        QTest::newRow("earlier this year") << at(2026, 2, 3, 9, 0) << lateNight << u"3 февр"_s;
        QTest::newRow("new year's day") << at(2026, 1, 1, 8, 0) << lateNight << u"1 янв"_s;
        QTest::newRow("a year ago") << at(2025, 3, 15, 12, 0) << lateNight << u"15.03.25"_s;
        const QDateTime newYear = at(2026, 1, 1, 0, 30);
        QTest::newRow("new year's eve, seen just after")
            << at(2025, 12, 31, 23, 50) << newYear << u"вчера"_s;
        QTest::newRow("the year before, two days back")
            << at(2025, 12, 30, 12, 0) << newYear << u"30.12.25"_s;
        QTest::newRow("midnight of the new year") << at(2026, 1, 1, 0, 0) << newYear << u"00:00"_s;
    }

    void formatListDate() {
        QFETCH(QDateTime, date);
        QFETCH(QDateTime, now);
        QFETCH(QString, text);
        QCOMPARE(quorvel::formatListDate(date, now), text);
    }

    void titles_data() {
        QTest::addColumn<ViewSpec>("view");
        QTest::addColumn<int>("accounts");
        QTest::addColumn<QString>("title");
        auto kind = [](ViewKind k) {
            return ViewSpec::of(k);
        };
        QTest::newRow("imbox") << kind(ViewKind::imbox) << 1 << u"Важное"_s;
        QTest::newRow("screener") << kind(ViewKind::screener) << 1 << u"Отсеиватель"_s;
        QTest::newRow("feed") << kind(ViewKind::feed) << 1 << u"Рассылки"_s;
        QTest::newRow("paper") << kind(ViewKind::paper) << 1 << u"Чеки"_s;
        QTest::newRow("replyLater") << kind(ViewKind::replyLater) << 1 << u"Ответить позже"_s;
        QTest::newRow("setAside") << kind(ViewKind::setAside) << 1 << u"Отложено"_s;
        QTest::newRow("snoozed") << kind(ViewKind::snoozed) << 1 << u"Напомнить"_s;
        QTest::newRow("flagged") << kind(ViewKind::flagged) << 1 << u"Помеченные"_s;
        QTest::newRow("allInbox") << kind(ViewKind::allInbox) << 1 << u"Все входящие"_s;
        QTest::newRow("search") << ViewSpec::search(u"отчёт  "_s) << 1 << u"Поиск: «отчёт  »"_s;
        QTest::newRow("search without query") << kind(ViewKind::search) << 1 << u"Поиск: «»"_s;
        const QString a = u"acc1"_s;
        QTest::newRow("inbox") << ViewSpec::folder(a, u"INBOX"_s) << 1 << u"Входящие"_s;
        QTest::newRow("sent") << ViewSpec::folder(a, u"Sent"_s) << 1 << u"Отправленные"_s;
        QTest::newRow("drafts") << ViewSpec::folder(a, u"Drafts"_s) << 1 << u"Черновики"_s;
        QTest::newRow("trash") << ViewSpec::folder(a, u"Trash"_s) << 1 << u"Корзина"_s;
        QTest::newRow("junk") << ViewSpec::folder(a, u"Junk"_s) << 1 << u"Спам"_s;
        QTest::newRow("archive") << ViewSpec::folder(a, u"Archive"_s) << 1 << u"Архив"_s;
        QTest::newRow("other folder: its name")
            << ViewSpec::folder(a, u"Work"_s) << 1 << u"Работа"_s;
        QTest::newRow("folder not in the list: its path")
            << ViewSpec::folder(a, u"Old/2019"_s) << 1 << u"Old/2019"_s;
        QTest::newRow("two accounts: the address follows")
            << ViewSpec::folder(a, u"Sent"_s) << 2 << u"Отправленные · acc1@example.test"_s;
        QTest::newRow("two accounts, unknown account")
            << ViewSpec::folder(u"gone"_s, u"INBOX"_s) << 2 << u"INBOX"_s;
    }

    void titles() {
        QFETCH(ViewSpec, view);
        QFETCH(int, accounts);
        QFETCH(QString, title);
        MemoryStore m;
        for (int i = 1; i <= accounts; ++i) {
            m.account(u"acc"_s + QString::number(i));
        }
        PaneWindow w(m.store.get());
        m.store->view = view;
        w.sync();
        QCOMPARE(w.pane->title(), title);
    }

    void emptyStates_data() {
        QTest::addColumn<ViewKind>("kind");
        QTest::addColumn<bool>("syncing");
        QTest::addColumn<bool>("newSender");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        const QString known = u"Здесь будут письма от людей, которых вы знаете."_s;
        const QString look = u"Загляните в «Отсеиватель»: там новые отправители ждут решения."_s;
        QTest::newRow("imbox") << ViewKind::imbox << false << false << u"В «Важном» пусто"_s
                               << known;
        QTest::newRow("imbox, syncing")
            << ViewKind::imbox << true << false << u"Загружаем почту…"_s << known;
        QTest::newRow("imbox, a new sender waits")
            << ViewKind::imbox << false << true << u"В «Важном» пусто"_s << look;
        QTest::newRow("imbox, syncing, a new sender waits")
            << ViewKind::imbox << true << true << u"Загружаем почту…"_s << look;
        QTest::newRow("feed") << ViewKind::feed << false << false << u"Рассылок нет"_s
                              << u"Новости, акции и уведомления сервисов будут здесь — без "
                                 u"лишнего шума."_s;
        QTest::newRow("paper") << ViewKind::paper << false << false << u"Чеков нет"_s
                               << u"Квитанции, заказы, билеты и подтверждения будут собираться "
                                  u"здесь."_s;
        QTest::newRow("replyLater")
            << ViewKind::replyLater << false << false << u"Нечего отвечать"_s
            << u"Нажмите «Ответить позже» (L) на письме — и оно будет "
               u"ждать здесь."_s;
        QTest::newRow("setAside") << ViewKind::setAside << false << false << u"Ничего не отложено"_s
                                  << u"Отложите письмо, которое понадобится позже: билет, адрес, "
                                     u"код."_s;
        QTest::newRow("snoozed") << ViewKind::snoozed << false << false << u"Напоминаний нет"_s
                                 << u"«Напомнить» (H) скрывает письмо и возвращает его в нужное "
                                    u"время."_s;
        QTest::newRow("flagged") << ViewKind::flagged << false << false << u"Помеченных писем нет"_s
                                 << QString();
        QTest::newRow("allInbox") << ViewKind::allInbox << false << false << u"Писем нет"_s
                                  << QString();
        QTest::newRow("folder") << ViewKind::folder << false << false << u"Писем нет"_s
                                << QString();
    }

    void emptyStates() {
        QFETCH(ViewKind, kind);
        QFETCH(bool, syncing);
        QFETCH(bool, newSender);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        MemoryStore m;
        m.account(u"acc1"_s);
        if (newSender) {
            // Nobody has written to this sender: the message waits in the screener.
            m.cache(u"acc1"_s, u"INBOX"_s)
                ->items.append(mail(u"acc1"_s, u"INBOX"_s, 1,
                                    Addr(u"Новый"_s, u"new@example.org"_s), u"Привет"_s,
                                    fixtureNow()));
        }
        if (syncing) {
            m.store->syncing.insert(u"acc1"_s);
        }
        PaneWindow w(m.store.get());
        m.store->view =
            kind == ViewKind::folder ? ViewSpec::folder(u"acc1"_s, u"Work"_s) : ViewSpec::of(kind);
        w.sync();
        QCOMPARE(w.rows(), QStringList{u"empty:"_s + title});
        QCOMPARE(w.model()->extras().empty.subtitle, subtitle);
        // Nothing to click on it, nothing for the keyboard cursor.
        const QModelIndex index = w.model()->index(0);
        const QRect rect(0, 0, 400, 300);
        QCOMPARE(w.list()->delegate()->partAt(index, rect, rect.center()), -1);
        QVERIFY(!w.list()->delegate()->isFocusable(index));
    }

    void rowTexts_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<Addr>("from");
        QTest::addColumn<QList<Addr>>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("avatarEmail");
        QTest::addColumn<QString>("shownSubject");
        const Addr me(u"Я"_s, u"acc1@example.test"_s);
        const Addr anna(u"Анна"_s, u"anna@example.org"_s);
        const Addr bob(QString(), u"bob@example.org"_s);
        QTest::newRow("sent to two") << u"Sent"_s << me << QList<Addr>{anna, bob} << u"План"_s
                                     << u"Кому: Анна, bob@example.org"_s << anna.email << u"План"_s;
        QTest::newRow("sent to nobody") << u"Sent"_s << me << QList<Addr>{} << u"Черновик"_s
                                        << u"Кому: "_s << me.email << u"Черновик"_s;
        QTest::newRow("named sender") << u"INBOX"_s << anna << QList<Addr>{me} << u"Привет"_s
                                      << u"Анна"_s << anna.email << u"Привет"_s;
        QTest::newRow("address only") << u"INBOX"_s << bob << QList<Addr>{me} << u"Счёт"_s
                                      << u"bob@example.org"_s << bob.email << u"Счёт"_s;
        QTest::newRow("no sender") << u"INBOX"_s << Addr() << QList<Addr>{me} << u"Тест"_s
                                   << u"(без отправителя)"_s << QString() << u"Тест"_s;
        QTest::newRow("no subject") << u"INBOX"_s << anna << QList<Addr>{me} << QString()
                                    << u"Анна"_s << anna.email << u"(без темы)"_s;
    }

    void rowTexts() {
        QFETCH(QString, folder);
        QFETCH(Addr, from);
        QFETCH(QList<Addr>, to);
        QFETCH(QString, subject);
        QFETCH(QString, name);
        QFETCH(QString, avatarEmail);
        QFETCH(QString, shownSubject);
        MemoryStore m;
        m.account(u"acc1"_s);
        HeaderPtr h = m.add(mail(u"acc1"_s, folder, 7, from, subject, fixtureNow() - kHour));
        h->to = to;
        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::folder(u"acc1"_s, folder);
        w.sync();
        QCOMPARE(w.model()->rowCount(), 1);
        const MessageRow row = w.model()->row(0);
        QCOMPARE(row.name, name);
        QCOMPARE(row.avatarEmail, avatarEmail);
        QCOMPARE(row.subject, shownSubject);
        QCOMPARE(row.sent, folder == u"Sent"_s);
        QCOMPARE(row.date, u"11:00"_s);
    }

    void marksAndSnooze() {
        MemoryStore m;
        m.account(u"acc1"_s);
        const qint64 now = fixtureNow();
        HeaderPtr full =
            m.add(mail(u"acc1"_s, u"INBOX"_s, 1, Addr(u"Олег"_s, u"oleg@example.org"_s),
                       u"Всё сразу"_s, now - kHour, false));
        full->hasAttachments = true;
        full->flagged = true;
        full->answered = true;
        LocalMeta meta;
        meta.replyLater = true;
        meta.snoozeUntil = now + 2 * kHour;
        meta.note = u"позвонить"_s;
        m.store->meta.insert(MailStore::metaKey(*full), meta);
        HeaderPtr woken = m.add(mail(u"acc1"_s, u"INBOX"_s, 2, Addr(u"Ира"_s, u"ira@example.org"_s),
                                     u"Проснулось"_s, now - 2 * kHour));
        LocalMeta past;
        past.snoozeUntil = now - 1;
        m.store->meta.insert(MailStore::metaKey(*woken), past);
        HeaderPtr plain = m.add(mail(u"acc1"_s, u"INBOX"_s, 3, Addr(u"Ян"_s, u"yan@example.org"_s),
                                     u"Просто"_s, now - 3 * kHour));

        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::folder(u"acc1"_s, u"INBOX"_s);
        w.sync();
        const MessageRow first = w.model()->row(w.model()->rowOfKey(full->key()));
        QCOMPARE(first.marks,
                 (QList<RowMark>{RowMark::attachment, RowMark::flagged, RowMark::replyLater,
                                 RowMark::snoozed, RowMark::note}));
        QVERIFY(first.unread);
        QVERIFY(first.answered);
        QCOMPARE(first.snoozeText,
                 u"Вернётся "_s + formatFullDate(QDateTime::fromMSecsSinceEpoch(now + 2 * kHour)));
        // A snooze time that has passed marks nothing, before the tick clears it.
        const MessageRow second = w.model()->row(w.model()->rowOfKey(woken->key()));
        QVERIFY(second.marks.isEmpty());
        QVERIFY(second.snoozeText.isEmpty());
        QVERIFY(!second.unread);
        QVERIFY(w.model()->row(w.model()->rowOfKey(plain->key())).marks.isEmpty());

        // The snooze line makes the row taller, and the view measures it again once the
        // snooze ends.
        PaintedItemDelegate* tile = w.list()->delegate();
        const QModelIndex index = w.model()->index(w.model()->rowOfKey(full->key()));
        const int snoozedHeight = tile->rowHeight(index, 400);
        const quint64 snoozedKey = tile->sizeKey(index);
        m.store->meta.remove(MailStore::metaKey(*full));
        QVERIFY(tile->rowHeight(index, 400) < snoozedHeight);
        QVERIFY(tile->sizeKey(index) != snoozedKey);
    }

    void accountDot() {
        MemoryStore m;
        m.account(u"acc1"_s, 0);
        m.add(
            mail(u"acc1"_s, u"INBOX"_s, 1, Addr(u"А"_s, u"a@example.org"_s), u"1"_s, fixtureNow()));
        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::of(ViewKind::allInbox);
        w.sync();
        QVERIFY(!w.model()->row(0).accountDot);

        // With two accounts every row carries its account's colour (index 9 is the second).
        m.account(u"acc2"_s, 9);
        m.add(mail(u"acc2"_s, u"INBOX"_s, 1, Addr(u"Б"_s, u"b@example.org"_s), u"2"_s,
                   fixtureNow() - kHour));
        w.sync();
        QCOMPARE(w.rows(), (QStringList{u"msg:1"_s, u"msg:2"_s}));
        QCOMPARE(w.model()->row(0).accountDot, std::optional<QColor>(accountColors()[0]));
        QCOMPARE(w.model()->row(1).accountDot, std::optional<QColor>(accountColors()[1]));

        // A message of an account that is gone has none.
        m.cache(u"gone"_s, u"INBOX"_s)
            ->items.append(mail(u"gone"_s, u"INBOX"_s, 5, Addr(u"В"_s, u"c@example.org"_s), u"3"_s,
                                fixtureNow()));
        m.store->view = ViewSpec::folder(u"gone"_s, u"INBOX"_s);
        w.sync();
        QVERIFY(!w.model()->row(0).accountDot);
    }

    void imboxGroupsAndChips_data() {
        QTest::addColumn<int>("unread");
        QTest::addColumn<int>("read");
        QTest::addColumn<int>("replyLater");
        QTest::addColumn<int>("setAside");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("unread and read")
            << 2 << 1 << 0 << 0
            << QStringList{u"label:Новое для вас · 2"_s, u"msg:u1"_s, u"msg:u2"_s,
                           u"label:Просмотренное"_s, u"msg:r1"_s};
        QTest::newRow("read only")
            << 0 << 2 << 0 << 0 << QStringList{u"label:Просмотренное"_s, u"msg:r1"_s, u"msg:r2"_s};
        QTest::newRow("unread only")
            << 1 << 0 << 0 << 0 << QStringList{u"label:Новое для вас · 1"_s, u"msg:u1"_s};
        QTest::newRow("with both chips")
            << 1 << 1 << 1 << 2
            << QStringList{u"label:Новое для вас · 1"_s, u"msg:u1"_s, u"label:Просмотренное"_s,
                           u"msg:r1"_s, u"chips:Ответить позже · 1, Отложено · 2"_s};
        QTest::newRow("set aside only")
            << 0 << 1 << 0 << 1
            << QStringList{u"label:Просмотренное"_s, u"msg:r1"_s, u"chips:Отложено · 1"_s};
        QTest::newRow("empty, two to answer")
            << 0 << 0 << 2 << 0
            << QStringList{u"empty:В «Важном» пусто"_s, u"chips:Ответить позже · 2"_s};
    }

    void imboxGroupsAndChips() {
        QFETCH(int, unread);
        QFETCH(int, read);
        QFETCH(int, replyLater);
        QFETCH(int, setAside);
        QFETCH(QStringList, rows);
        MemoryStore m;
        m.account(u"acc1"_s);
        qint64 uid = 0;
        // Unread and read messages alternate in time; each group keeps the newest first.
        auto add = [&](const QString& subject, qint64 age, bool seen) {
            ++uid;
            return m.add(
                mail(u"acc1"_s, u"INBOX"_s, uid,
                     Addr(u"Друг"_s, u"friend"_s + QString::number(uid) + u"@example.org"_s),
                     subject, fixtureNow() - age, seen));
        };
        for (int i = 1; i <= std::max(unread, read); ++i) {
            if (i <= read) {
                add(u"r"_s + QString::number(i), i * 2 * kHour - kHour, true);
            }
            if (i <= unread) {
                add(u"u"_s + QString::number(i), i * 2 * kHour, false);
            }
        }
        for (int i = 0; i < replyLater + setAside; ++i) {
            HeaderPtr h = add(u"marked"_s, (100 + i) * kHour, false);
            LocalMeta meta;
            (i < replyLater ? meta.replyLater : meta.setAside) = true;
            m.store->meta.insert(MailStore::metaKey(*h), meta);
        }
        PaneWindow w(m.store.get());
        w.sync();
        QCOMPARE(w.rows(), rows);
    }

    void chipsAndButtons() {
        MemoryStore m;
        m.account(u"acc1"_s);
        HeaderPtr h = m.add(mail(u"acc1"_s, u"INBOX"_s, 1, Addr(u"Ада"_s, u"ada@example.org"_s),
                                 u"Ответь"_s, fixtureNow()));
        LocalMeta meta;
        meta.replyLater = true;
        meta.setAside = true;
        m.store->meta.insert(MailStore::metaKey(*h), meta);
        PaneWindow w(m.store.get());
        w.show();
        PaintedListView* list = w.list();
        const int chips = w.model()->rowOfKind(ListItemKind::chips);
        QCOMPARE(chips, 1);

        const QPoint setAside = pointOfPart(list, chips, MessageTile::setAsideChip);
        QVERIFY(setAside.x() >= 0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, setAside);
        QCOMPARE(m.store->view, ViewSpec::of(ViewKind::setAside));
        QTRY_COMPARE(w.rows(), QStringList{u"msg:Ответь"_s});

        m.store->setView(ViewSpec::of(ViewKind::imbox));
        QTRY_COMPARE(w.model()->rowOfKind(ListItemKind::chips), 1);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          pointOfPart(list, 1, MessageTile::replyLaterChip));
        QCOMPARE(m.store->view, ViewSpec::of(ViewKind::replyLater));

        // Enter on the chips row opens the first chip.
        m.store->setView(ViewSpec::of(ViewKind::imbox));
        QTRY_COMPARE(w.model()->rowOfKind(ListItemKind::chips), 1);
        list->setFocus();
        list->selectionModel()->setCurrentIndex(w.model()->index(1), QItemSelectionModel::NoUpdate);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(m.store->view, ViewSpec::of(ViewKind::replyLater));

        // A folder whose older messages are still on the server ends with the button.
        m.add(mail(u"acc1"_s, u"Work"_s, 4, Addr(u"Б"_s, u"b@example.org"_s), u"Старое"_s,
                   fixtureNow()));
        m.cache(u"acc1"_s, u"Work"_s)->olderExhausted = false;
        m.store->view = ViewSpec::folder(u"acc1"_s, u"Work"_s);
        w.sync();
        QCOMPARE(w.rows(), (QStringList{u"msg:Старое"_s, u"load:Загрузить более старые"_s}));
        m.cache(u"acc1"_s, u"Work"_s)->olderExhausted = true;
        w.sync();
        QCOMPARE(w.rows(), QStringList{u"msg:Старое"_s});
    }

    // A double click on a row's archive or delete button acts on that row once: the row
    // that moves up under the pointer after the first click is left alone.
    void doubleClickActsOnce_data() {
        QTest::addColumn<int>("part");
        QTest::newRow("archive") << int(MessageTile::archiveButton);
        QTest::newRow("delete") << int(MessageTile::deleteButton);
    }

    void doubleClickActsOnce() {
        QFETCH(int, part);
        MemoryStore m;
        m.account(u"acc1"_s);
        for (int i = 0; i < 3; ++i) {
            m.add(mail(u"acc1"_s, u"INBOX"_s, i + 1, Addr(u"Ада"_s, u"ada@example.org"_s),
                       u"Письмо %1"_s.arg(i + 1), fixtureNow() - i * kHour));
        }
        PaneWindow w(m.store.get());
        w.show();
        m.store->view = ViewSpec::of(ViewKind::allInbox);
        w.sync();
        QCOMPARE(w.rows(), (QStringList{u"msg:Письмо 1"_s, u"msg:Письмо 2"_s, u"msg:Письмо 3"_s}));
        const QPoint button = pointOfPart(w.list(), 0, part);
        QVERIFY(button.x() >= 0);
        doubleClick(w.list()->viewport(), button);
        QCOMPARE(m.store->pending.size(), 1);
        QCOMPARE(w.rows(), (QStringList{u"msg:Письмо 2"_s, u"msg:Письмо 3"_s}));
        // A single click later acts on the row now under the pointer.
        QTest::mouseClick(w.list()->viewport(), Qt::LeftButton, {}, pointOfPart(w.list(), 0, part));
        QCOMPARE(m.store->pending.size(), 2);
        QCOMPARE(w.rows(), QStringList{u"msg:Письмо 3"_s});
    }

    void searchRows_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("serverHits");  // -1: no server search yet
        QTest::addColumn<bool>("searching");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("nothing found here")
            << u"нигде"_s << -1 << false << QStringList{u"search:Искать на серверах (Enter)"_s};
        QTest::newRow("found here")
            << u"отчёт"_s << -1 << false
            << QStringList{u"msg:Квартальный отчёт"_s, u"search:Искать на серверах (Enter)"_s};
        QTest::newRow("server search running")
            << u"нигде"_s << 0 << true << QStringList{u"search:busy"_s};
        QTest::newRow("found on the servers")
            << u"отчёт"_s << 2 << false
            << QStringList{u"msg:С сервера 1"_s, u"msg:Квартальный отчёт"_s, u"msg:С сервера 2"_s,
                           u"search:На серверах найдено: 2"_s};
    }

    void searchRows() {
        QFETCH(QString, query);
        QFETCH(int, serverHits);
        QFETCH(bool, searching);
        QFETCH(QStringList, rows);
        MemoryStore m;
        m.account(u"acc1"_s);
        m.add(mail(u"acc1"_s, u"INBOX"_s, 1, Addr(u"Бухгалтерия"_s, u"buh@example.org"_s),
                   u"Квартальный отчёт"_s, fixtureNow() - 2 * kHour));
        if (serverHits >= 0) {
            QList<HeaderPtr> hits;
            for (int i = 1; i <= serverHits; ++i) {
                hits.append(mail(
                    u"acc1"_s, u"INBOX"_s, 100 + i, Addr(u"Архив"_s, u"old@example.org"_s),
                    u"С сервера "_s + QString::number(i), fixtureNow() - (i == 1 ? 1 : 3) * kHour));
            }
            m.store->serverResults = hits;
        }
        m.store->searching = searching;
        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::search(query);
        w.sync();
        QCOMPARE(w.rows(), rows);
    }

    // Messages whose text matched follow the header matches, once each, with the body's
    // snippet and its matched words.
    void bodyMatchRows() {
        MemoryStore m;
        m.account(u"acc1"_s);
        const HeaderPtr report =
            m.add(mail(u"acc1"_s, u"INBOX"_s, 1, Addr(u"Бухгалтерия"_s, u"buh@example.org"_s),
                       u"Квартальный отчёт"_s, fixtureNow() - 2 * kHour));
        const HeaderPtr flat =
            m.add(mail(u"acc1"_s, u"INBOX"_s, 2, Addr(u"Анна"_s, u"anna@example.org"_s),
                       u"Квартира"_s, fixtureNow() - 5 * kHour));
        m.store->bodyQuery = u"отчёт"_s;
        m.store->bodyMatches = {BodyMatch{flat, u"…прикладываю отчёт об аренде"_s, {{13, 5}}},
                                BodyMatch{report, u"отчёт готов"_s, {{0, 5}}}};
        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::search(u"отчёт"_s);
        w.sync();
        QCOMPARE(w.rows(),
                 (QStringList{u"msg:Квартальный отчёт"_s, u"label:В тексте писем · 1"_s,
                              u"msg:Квартира"_s, u"search:Искать на серверах (Enter)"_s}));
        const MessageRow headerRow = w.model()->row(0);
        QCOMPARE(headerRow.snippet, report->snippet);
        QVERIFY(headerRow.snippetMarks.isEmpty());
        const MessageRow bodyRow = w.model()->row(2);
        QCOMPARE(bodyRow.snippet, u"…прикладываю отчёт об аренде"_s);
        QCOMPARE(bodyRow.snippetMarks, (QList<std::pair<int, int>>{{13, 5}}));
        QCOMPARE(w.model()->headerAt(2), flat);
        // Matches of another query are not shown.
        m.store->view = ViewSpec::search(u"аренда"_s);
        w.sync();
        QCOMPARE(w.rows(), QStringList{u"search:Искать на серверах (Enter)"_s});
    }

    // The search row's button searches the servers for the view's query.
    void serverSearchButton() {
        MemoryStore m;
        PaneWindow w(m.store.get());
        w.show();
        m.store->view = ViewSpec::search(u"счёт"_s);
        w.sync();
        QCOMPARE(w.rows(), QStringList{u"search:Искать на серверах (Enter)"_s});
        QTest::mouseClick(w.list()->viewport(), Qt::LeftButton, {},
                          pointOfPart(w.list(), 0, MessageTile::button));
        // Without accounts the search ends at once with nothing found.
        QTRY_COMPARE(w.rows(), QStringList{u"search:На серверах найдено: 0"_s});
    }

    void feedPreview() {
        MemoryStore m;
        m.account(u"acc1"_s);
        const Addr news(u"Новости"_s, u"news@example.org"_s);
        m.store->rules.insert(news.email, Box::feed);
        HeaderPtr h = m.add(mail(u"acc1"_s, u"INBOX"_s, 1, news, u"Выпуск"_s, fixtureNow()));
        m.store->sentTo.remove(news.email);
        h->hasAttachments = true;
        h->snippet =
            QString(u"Длинный текст рассылки, который занимает много строк. "_s).repeated(12);
        PaneWindow w(m.store.get());
        w.show();
        m.store->view = ViewSpec::of(ViewKind::allInbox);
        w.sync();
        PaintedListView* list = w.list();
        const int width = list->viewport()->width();
        const int normal = list->delegate()->rowHeight(w.model()->index(0), width);
        QVERIFY(pointOfPart(list, 0, MessageTile::archiveButton).x() >= 0);

        m.store->setView(ViewSpec::of(ViewKind::feed));
        w.sync();
        QVERIFY(w.model()->row(0).preview);
        // Six snippet lines instead of four, and no quick buttons on hover.
        const int preview = list->delegate()->rowHeight(w.model()->index(0), width);
        QCOMPARE(preview - normal, 2 * QFontMetrics(scaledFont(list->font(), 0.93)).lineSpacing());
        QCOMPARE(pointOfPart(list, 0, MessageTile::archiveButton), QPoint(-1, -1));
        hover(list, list->visualRect(w.model()->index(0)).center());
        QCOMPARE(list->hoveredIndex(), w.model()->index(0));
        QVERIFY(list->delegate()->partToolTip(w.model()->index(0), 0).isEmpty());
    }

    void header() {
        MemoryStore m;
        m.account(u"acc1"_s);
        {
            PaneWindow plain(m.store.get());
            QVERIFY(plain.pane->menuButton() == nullptr);
            QVERIFY(plain.pane->composeButton() == nullptr);
            QVERIFY(plain.pane->findChild<ProgressRing*>(u"syncRing"_s) == nullptr);
        }
        PaneWindow w(m.store.get(), true, true);
        w.show();
        QToolButton* menu = w.pane->menuButton();
        QVERIFY(menu);
        QCOMPARE(menu->toolTip(), u"Меню"_s);
        QCOMPARE(menu->accessibleName(), u"Меню"_s);
        QTest::mouseClick(menu, Qt::LeftButton);
        QCOMPARE(w.menus, 1);
        auto* ring = w.pane->findChild<ProgressRing*>(u"syncRing"_s);
        QVERIFY(ring && !ring->isVisible());
        m.store->syncing.insert(u"acc1"_s);
        m.changed();
        QTRY_VERIFY(ring->isVisible());
        m.store->syncing.clear();
        m.changed();
        QTRY_VERIFY(!ring->isVisible());
        QPushButton* compose = w.pane->composeButton();
        QCOMPARE(compose->text(), u"Написать"_s);
        QVERIFY(compose->isVisible());
        QTest::mouseClick(compose, Qt::LeftButton);
        QCOMPARE(w.composes, 1);

        // Every change of the search text goes to the home page, whole.
        QLineEdit* field = w.pane->searchField();
        QCOMPARE(field->placeholderText(), u"Поиск по всей почте ( / )"_s);
        QTest::keyClicks(field, u"abc"_s);
        QCOMPARE(w.searches, (QStringList{u"a"_s, u"ab"_s, u"abc"_s}));
        // The clear button shows only while there is text; it empties the field.
        QToolButton* clear = nullptr;
        for (QToolButton* b : field->findChildren<QToolButton*>()) {
            if (b->accessibleName() == u"Очистить поиск"_s) {
                clear = b;
            }
        }
        QVERIFY(clear);
        QCOMPARE(clear->toolTip(), u"Очистить поиск"_s);
        QTRY_VERIFY(clear->isVisible());
        QTest::mouseClick(clear, Qt::LeftButton);
        QCOMPARE(field->text(), QString());
        QCOMPARE(w.searches.last(), QString());
        QTRY_VERIFY(!clear->isVisible());

        // The home page carries the text over to a new pane without a callback.
        w.pane->setSearchText(u"договор"_s);
        QCOMPARE(w.pane->searchText(), u"договор"_s);
        QCOMPARE(w.searches.size(), 4);

        // Enter searches the servers.
        QVERIFY(!m.store->serverResults);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(m.store->serverResults.has_value());
    }

    // A store change reaches the rows by message: the first visible row stays where it
    // is, with the hover and the keyboard cursor on the same messages.
    void changesKeepTheScrollPlace() {
        MemoryStore m;
        m.account(u"acc1"_s);
        QList<HeaderPtr> all;
        for (int i = 0; i < 300; ++i) {
            all.append(
                m.add(mail(u"acc1"_s, u"INBOX"_s, i + 1,
                           Addr(u"Отправитель"_s, u"s"_s + QString::number(i) + u"@example.org"_s),
                           u"Письмо "_s + QString::number(i), fixtureNow() - i * kHour)));
        }
        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::of(ViewKind::allInbox);
        w.show();
        w.sync();
        PaintedListView* list = w.list();
        QScrollBar* bar = list->verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        list->viewport()->repaint();
        const int first = list->firstVisibleRow();
        QVERIFY(first > 50);
        const QString key =
            w.model()->data(w.model()->index(first), MessageListModel::KeyRole).toString();
        const int top = list->visualRect(w.model()->index(first)).top();
        const QString hoverKey =
            w.model()->data(w.model()->index(first + 1), MessageListModel::KeyRole).toString();
        hover(list, list->visualRect(w.model()->index(first + 1)).center());
        QCOMPARE(list->hoveredIndex().row(), first + 1);
        list->selectionModel()->setCurrentIndex(w.model()->index(first + 2),
                                                QItemSelectionModel::NoUpdate);
        const QString currentKey =
            w.model()->data(w.model()->index(first + 2), MessageListModel::KeyRole).toString();

        QSignalSpy resets(w.model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(w.model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(w.model(), &QAbstractItemModel::rowsRemoved);
        auto stays = [&] {
            list->viewport()->repaint();
            const int row = w.model()->rowOfKey(key);
            QVERIFY(row >= 0);
            QCOMPARE(list->firstVisibleRow(), row);
            QCOMPARE(list->visualRect(w.model()->index(row)).top(), top);
            QCOMPARE(list->hoveredIndex().data(MessageListModel::KeyRole).toString(), hoverKey);
            QCOMPARE(list->currentIndex().data(MessageListModel::KeyRole).toString(), currentKey);
        };

        // A new message arrives at the top.
        m.add(mail(u"acc1"_s, u"INBOX"_s, 1000, Addr(u"Новый"_s, u"n@example.org"_s), u"Новое"_s,
                   fixtureNow()));
        m.changed();
        QTRY_COMPARE(inserted.size(), 1);
        stays();
        // Messages above go away (deleted on the server, hidden by a pending archive).
        m.cache(u"acc1"_s, u"INBOX"_s)->items.removeOne(all[3]);
        auto action = std::make_shared<PendingAction>();
        action->id = u"x"_s;
        action->headers = {all[10], all[11]};
        m.store->pending.insert(action->id, action);
        m.changed();
        QTRY_COMPARE(removed.size(), 2);
        stays();
        // A flag toggled changes no rows.
        all[first]->flagged = true;
        QSignalSpy changed(w.model(), &QAbstractItemModel::dataChanged);
        m.changed();
        QTRY_VERIFY(changed.size() >= 1);
        stays();
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(removed.size(), 2);
        QCOMPARE(resets.size(), 0);

        // Only another view replaces the rows, from the top.
        m.store->setView(ViewSpec::of(ViewKind::flagged));
        QTRY_COMPARE(resets.size(), 1);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(w.rows(), QStringList{u"msg:"_s + all[first]->subject});
    }

    // At the top of the list new mail shows, instead of arriving out of sight.
    void newMailAtTheTopShows() {
        MemoryStore m;
        m.account(u"acc1"_s);
        for (int i = 0; i < 30; ++i) {
            m.add(mail(u"acc1"_s, u"INBOX"_s, i + 1, Addr(u"О"_s, u"o@example.org"_s),
                       u"Письмо "_s + QString::number(i), fixtureNow() - (i + 1) * kHour));
        }
        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::of(ViewKind::allInbox);
        w.show();
        w.sync();
        m.add(mail(u"acc1"_s, u"INBOX"_s, 99, Addr(u"Н"_s, u"n@example.org"_s), u"Свежее"_s,
                   fixtureNow()));
        w.sync();
        QCOMPARE(w.list()->verticalScrollBar()->value(), 0);
        QCOMPARE(w.list()->indexAt(QPoint(10, 5)).row(), 0);
        QCOMPARE(w.rows().first(), u"msg:Свежее"_s);
    }

    // The open message, once read, moves from «Новое для вас» to «Просмотренное»: the
    // keyboard cursor and the view go with it, out of the part that was on screen.
    void readMessageMovesAndTheListFollows() {
        MemoryStore m;
        m.account(u"acc1"_s);
        QList<HeaderPtr> unread;
        for (int i = 0; i < 30; ++i) {
            unread.append(m.add(mail(u"acc1"_s, u"INBOX"_s, i + 1,
                                     Addr(u"Н"_s, u"n"_s + QString::number(i) + u"@example.org"_s),
                                     u"Новое "_s + QString::number(i),
                                     fixtureNow() - (i + 1) * kHour, false)));
        }
        for (int i = 0; i < 30; ++i) {
            m.add(mail(u"acc1"_s, u"INBOX"_s, 100 + i, Addr(u"П"_s, u"p@example.org"_s),
                       u"Старое "_s + QString::number(i), fixtureNow() - (100 + i) * kHour));
        }
        PaneWindow w(m.store.get());
        w.show();
        w.sync();
        const HeaderPtr open = unread.first();
        m.store->select(open);
        w.sync();
        QCOMPARE(w.list()->currentIndex().row(), 1);
        QCOMPARE(w.list()->verticalScrollBar()->value(), 0);

        open->seen = true;
        m.changed();
        w.sync();
        const int row = w.model()->rowOfKey(open->key());
        QVERIFY(row > 30);
        QCOMPARE(w.list()->currentIndex().row(), row);
        const QRect shown = w.list()->visualRect(w.model()->index(row));
        QVERIFY2(w.list()->viewport()->rect().contains(shown), "the open message is out of view");
    }

    void keyboard() {
        MemoryStore m;
        m.account(u"acc1"_s);
        HeaderPtr u1 = m.add(mail(u"acc1"_s, u"INBOX"_s, 1, Addr(u"А"_s, u"a@example.org"_s),
                                  u"u1"_s, fixtureNow() - kHour, false));
        HeaderPtr r1 = m.add(mail(u"acc1"_s, u"INBOX"_s, 2, Addr(u"Б"_s, u"b@example.org"_s),
                                  u"r1"_s, fixtureNow() - 2 * kHour, true));
        PaneWindow w(m.store.get());
        w.show();
        QCOMPARE(w.rows(), (QStringList{u"label:Новое для вас · 1"_s, u"msg:u1"_s,
                                        u"label:Просмотренное"_s, u"msg:r1"_s}));
        PaintedListView* list = w.list();
        list->setFocus();
        list->selectionModel()->clearCurrentIndex();
        // The cursor steps over the group labels.
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentIndex().row(), 1);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentIndex().row(), 3);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentIndex().row(), 3);
        QTest::keyClick(list, Qt::Key_Home);
        QCOMPARE(list->currentIndex().row(), 1);
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(list->currentIndex().row(), 1);
        QTest::keyClick(list, Qt::Key_End);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(w.opened, QList<HeaderPtr>{r1});
        // Letters are the window's shortcuts, not a search in the list.
        QKeyEvent letter(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, u"j"_s);
        QApplication::sendEvent(list, &letter);
        QVERIFY(!letter.isAccepted());

        // The menu key opens the row's menu.
        QTest::keyClick(list, Qt::Key_Menu);
        QTRY_VERIFY(w.pane->openMenu() != nullptr);
        QStringList labels;
        for (QAction* a : w.pane->openMenu()->actions()) {
            if (!a->isSeparator()) {
                labels.append(a->text());
            }
        }
        QCOMPARE(labels, MessageListPane::menuLabels(*m.store, *r1));
        w.pane->openMenu()->close();

        // The store's selection moves the cursor and brings the row into view (J/K).
        m.store->select(u1);
        QTRY_COMPARE(list->currentIndex().row(), 1);
    }

    void menuLabels_data() {
        QTest::addColumn<bool>("marked");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("nothing set") << false
                                     << QStringList{u"Пометить непрочитанным"_s,
                                                    u"Пометить звездой"_s,
                                                    u"Ответить позже"_s,
                                                    u"Отложить"_s,
                                                    u"Напомнить…"_s,
                                                    u"В архив"_s,
                                                    u"Удалить"_s,
                                                    u"Переместить…"_s,
                                                    u"Раздел для отправителя…"_s,
                                                    u"В спам"_s};
        QTest::newRow("everything set") << true
                                        << QStringList{u"Пометить прочитанным"_s,
                                                       u"Снять пометку"_s,
                                                       u"Убрать из «Ответить позже»"_s,
                                                       u"Вернуть из «Отложено»"_s,
                                                       u"Снять напоминание"_s,
                                                       u"В архив"_s,
                                                       u"Удалить"_s,
                                                       u"Переместить…"_s,
                                                       u"Раздел для отправителя…"_s,
                                                       u"В спам"_s};
    }

    void menuLabels() {
        QFETCH(bool, marked);
        QFETCH(QStringList, labels);
        MemoryStore m;
        m.account(u"acc1"_s);
        HeaderPtr h = m.add(mail(u"acc1"_s, u"INBOX"_s, 1, Addr(u"А"_s, u"a@example.org"_s),
                                 u"Тема"_s, fixtureNow(), !marked));
        h->flagged = marked;
        if (marked) {
            LocalMeta meta;
            meta.replyLater = meta.setAside = true;
            meta.snoozeUntil = fixtureNow() + kHour;
            m.store->meta.insert(MailStore::metaKey(*h), meta);
        }
        QCOMPARE(MessageListPane::menuLabels(*m.store, *h), labels);

        // A right click opens the same entries at the pointer.
        PaneWindow w(m.store.get());
        m.store->view = ViewSpec::folder(u"acc1"_s, u"INBOX"_s);
        w.show();
        w.sync();
        const QPoint pos = w.centreOf(0);
        QContextMenuEvent click(QContextMenuEvent::Mouse, pos,
                                w.list()->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(w.list()->viewport(), &click);
        QTRY_VERIFY(w.pane->openMenu() != nullptr);
        QMenu* menu = w.pane->openMenu();
        QStringList shown;
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator()) {
                shown.append(a->text());
            }
        }
        QCOMPARE(shown, labels);
        // Closing the menu without a choice runs nothing.
        menu->close();
        QTRY_VERIFY(w.pane->openMenu() == nullptr);
        QCOMPARE(h->seen, !marked);
    }

    // The keyed diff turns any list into any other by inserts and removes alone.
    void keyedDiff_data() {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed = 1; seed <= 12; ++seed) {
            QTest::newRow(qPrintable(u"seed "_s + QString::number(seed))) << seed;
        }
    }

    void keyedDiff() {
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        static char pool[200];
        auto randomList = [&] {
            std::vector<const void*> ids;
            for (char& c : pool) {
                if (rng.bounded(3) != 0) {
                    ids.push_back(&c);
                }
            }
            // Some rows change places.
            for (int i = 0; i < int(rng.bounded(6)); ++i) {
                std::swap(ids[rng.bounded(quint32(ids.size()))],
                          ids[rng.bounded(quint32(ids.size()))]);
            }
            return ids;
        };
        TagModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        for (int round = 0; round < 20; ++round) {
            const std::vector<const void*> target = randomList();
            model.set(target);
            QVERIFY(model.ids() == target);
        }
        QCOMPARE(resets.size(), 0);
        // One row gone and one come back: one removal, one insertion, nothing else.
        std::vector<const void*> ids = model.ids();
        QVERIFY(ids.size() > 10);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        const void* gone = ids[5];
        ids.erase(ids.begin() + 5);
        model.set(ids);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().at(1).toInt(), 5);
        ids.insert(ids.begin() + 5, gone);
        model.set(ids);
        QVERIFY(model.ids() == ids);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(removed.size(), 1);
    }

    // The list's model follows every kind of store change without breaking the rules
    // of item models.
    void modelRules() {
        MemoryStore m;
        m.account(u"acc1"_s);
        QList<HeaderPtr> all;
        for (int i = 0; i < 40; ++i) {
            all.append(m.add(mail(u"acc1"_s, u"INBOX"_s, i + 1,
                                  Addr(u"К"_s, u"k"_s + QString::number(i % 7) + u"@example.org"_s),
                                  u"Письмо "_s + QString::number(i), fixtureNow() - i * kHour,
                                  i % 3 != 0)));
        }
        PaneWindow w(m.store.get());
        QAbstractItemModelTester tester(w.model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        w.show();
        w.sync();
        // Read and unread messages swap groups.
        for (int i = 0; i < 40; i += 4) {
            all[i]->seen = !all[i]->seen;
        }
        w.sync();
        m.cache(u"acc1"_s, u"INBOX"_s)->items.removeIf([](const HeaderPtr& h) {
            return h->uid % 5 == 0;
        });
        w.sync();
        LocalMeta later;
        later.replyLater = true;
        m.store->meta.insert(MailStore::metaKey(*all[1]), later);
        w.sync();
        QCOMPARE(w.model()->rowOfKind(ListItemKind::chips), w.model()->rowCount() - 1);
        m.store->view = ViewSpec::of(ViewKind::allInbox);
        w.sync();
        QCOMPARE(w.model()->rowCount(), 32);
    }

    void screenshots_data() { addThemeRows(); }

    void screenshots() {
        QFETCH(QString, setting);
        MemoryStore m;
        m.account(u"acc1"_s, 0);
        m.account(u"acc2"_s, 2);
        const QStringList people{u"Мария Иванова"_s, u"Алексей Смирнов"_s, u"Ольга Кузнецова"_s,
                                 u"John Parker"_s,   u"Дмитрий Орлов"_s,   u"Екатерина Белова"_s,
                                 u"Sarah Miller"_s,  u"Игорь Волков"_s};
        const QStringList subjects{u"Квартальный отчёт за третий квартал"_s,
                                   u"Встреча в четверг в 15:00"_s,
                                   u"Re: Project timeline and the beta release"_s,
                                   u"Фотографии с выходных"_s,
                                   u"Договор аренды, подпись на последней странице"_s,
                                   u"Invitation to speak at the conference"_s,
                                   u"Билеты на концерт"_s,
                                   u"Вопрос по проекту"_s};
        const QStringList snippets{
            u"Добрый день! Прикладываю отчёт с цифрами по продажам и расходам. Посмотрите, "
            u"пожалуйста, раздел о маркетинге — там есть вопросы."_s,
            u"Коллеги, напоминаю про встречу. Обсудим план на следующий месяц и распределим "
            u"задачи."_s,
            u"Hi! The beta is ready for a first look. Could you go through the checklist "
            u"before Friday?"_s,
            u"Смотри, какие получились! Особенно закат у озера."_s};
        QList<HeaderPtr> shown;
        // Few enough for both groups and the chips to fit on one screen.
        for (int i = 0; i < 5; ++i) {
            const QString account = i % 3 == 2 ? u"acc2"_s : u"acc1"_s;
            const QString name = people[i];
            HeaderPtr h =
                m.add(mail(account, u"INBOX"_s, i + 1,
                           Addr(name, u"person"_s + QString::number(i) + u"@example.org"_s),
                           subjects[i], fixtureNow() - qint64(i) * 7 * kHour, i >= 2));
            h->snippet = snippets[i % snippets.size()];
            h->hasAttachments = i % 4 == 0;
            h->flagged = i == 1 || i == 4;
            h->answered = i == 3;
            shown.append(h);
        }
        LocalMeta note;
        note.note = u"Перезвонить"_s;
        m.store->meta.insert(MailStore::metaKey(*shown[4]), note);
        for (int i = 0; i < 2; ++i) {
            HeaderPtr h =
                m.add(mail(u"acc1"_s, u"INBOX"_s, 50 + i, Addr(u"Кто-то"_s, u"x@example.org"_s),
                           u"Отложенное"_s, fixtureNow() - 400 * kHour));
            LocalMeta meta;
            (i == 0 ? meta.replyLater : meta.setAside) = true;
            m.store->meta.insert(MailStore::metaKey(*h), meta);
        }
        // Newsletters for the feed.
        for (int i = 0; i < 3; ++i) {
            const Addr from(u"Дайджест недели"_s,
                            u"news"_s + QString::number(i) + u"@lists.example.org"_s);
            m.store->rules.insert(from.email, Box::feed);
            HeaderPtr h =
                m.add(mail(u"acc1"_s, u"INBOX"_s, 70 + i, from,
                           u"Выпуск №"_s + QString::number(40 + i) + u": главное за неделю"_s,
                           fixtureNow() - (30 + 24 * i) * kHour, i > 0));
            m.store->sentTo.remove(from.email);
            h->snippet =
                u"В этом выпуске: как устроены быстрые списки, почему кэш заголовков "
                u"важнее, чем кажется, и подборка ссылок на статьи недели. Также — "
                u"интервью с командой и ответы на вопросы читателей."_s;
        }
        m.cache(u"acc1"_s, u"Work"_s)->olderExhausted = false;
        for (int i = 0; i < 6; ++i) {
            m.add(mail(u"acc1"_s, u"Work"_s, 200 + i,
                       Addr(people[i], u"w"_s + QString::number(i) + u"@example.org"_s),
                       u"Задача №"_s + QString::number(120 + i),
                       fixtureNow() - (20 + i * 30) * kHour));
        }

        QWidget host;
        ThemeController theme(&host);
        theme.setSetting(setting);
        PaneWindow w(m.store.get());
        w.window.resize(420, 860);
        w.show();
        auto save = [&](const QString& name, const QImage& image) {
            QVERIFY(image.save(screenshotDir() + u"/"_s + name + u"-"_s + setting + u".png"_s));
        };
        auto settle = [&] {
            w.sync();
            w.list()->viewport()->repaint();
            QTRY_VERIFY(!w.list()->isFading());
        };

        m.store->select(shown[1]);
        settle();
        save(u"list-imbox"_s, w.window.grab().toImage());

        // A row hovered: the quick buttons in place of the marks and the date.
        hover(w.list(), w.centreOf(w.model()->rowOfKey(shown[4]->key())));
        settle();
        save(u"list-hover"_s, w.window.grab().toImage());

        // A swipe towards the end in progress.
        const QPoint pos = w.centreOf(w.model()->rowOfKey(shown[3]->key()));
        QWheelEvent begin(pos, w.list()->viewport()->mapToGlobal(pos), QPoint(110, 0), QPoint(),
                          Qt::NoButton, Qt::NoModifier, Qt::ScrollBegin, false);
        QApplication::sendEvent(w.list()->viewport(), &begin);
        QCOMPARE(w.list()->swipeOffset(w.model()->index(w.model()->rowOfKey(shown[3]->key()))),
                 110.0);
        save(u"list-swipe"_s, w.window.grab().toImage());
        QWheelEvent end(pos, w.list()->viewport()->mapToGlobal(pos), QPoint(), QPoint(),
                        Qt::NoButton, Qt::NoModifier, Qt::ScrollEnd, false);
        QApplication::sendEvent(w.list()->viewport(), &end);
        QTRY_COMPARE(w.list()->swipeOffset(w.model()->index(w.model()->rowOfKey(shown[3]->key()))),
                     0.0);

        // The row menu at the pointer, drawn over the window.
        const QPoint menuAt(60, w.centreOf(w.model()->rowOfKey(shown[2]->key())).y());
        QContextMenuEvent click(QContextMenuEvent::Mouse, menuAt,
                                w.list()->viewport()->mapToGlobal(menuAt));
        QApplication::sendEvent(w.list()->viewport(), &click);
        QTRY_VERIFY(w.pane->openMenu() != nullptr && w.pane->openMenu()->isVisible());
        QImage withMenu = w.window.grab().toImage();
        {
            QPainter p(&withMenu);
            p.drawImage(w.window.mapFromGlobal(w.pane->openMenu()->pos()),
                        w.pane->openMenu()->grab().toImage());
        }
        save(u"list-menu"_s, withMenu);
        w.pane->openMenu()->close();
        leave(w.list());

        m.store->setView(ViewSpec::of(ViewKind::feed));
        settle();
        save(u"list-feed"_s, w.window.grab().toImage());

        m.store->view = ViewSpec::folder(u"acc1"_s, u"Work"_s);
        settle();
        w.list()->verticalScrollBar()->setValue(w.list()->verticalScrollBar()->maximum());
        settle();
        save(u"list-folder"_s, w.window.grab().toImage());

        QList<HeaderPtr> hits;
        hits.append(mail(u"acc1"_s, u"INBOX"_s, 900, Addr(u"Бухгалтерия"_s, u"buh@example.org"_s),
                         u"Отчёт за прошлый год"_s, fixtureNow() - 5000 * kHour));
        hits.append(mail(u"acc2"_s, u"INBOX"_s, 901,
                         Addr(u"Мария Иванова"_s, u"person0@example.org"_s), u"Черновик отчёта"_s,
                         fixtureNow() - 7000 * kHour));
        m.store->serverResults = hits;
        m.store->view = ViewSpec::search(u"отчёт"_s);
        w.pane->setSearchText(u"отчёт"_s);
        settle();
        save(u"list-search"_s, w.window.grab().toImage());
    }
};

QTEST_MAIN(TestMessageList)
#include "tst_message_list.moc"

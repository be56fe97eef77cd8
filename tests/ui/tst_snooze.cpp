#include <QCalendarWidget>
#include <QtTest>

#include "support/testsupport.h"
#include "ui/widgets/list_tile.h"
#include "ui/widgets/snooze.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

QDateTime at(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute));
}

ListTile* tile(QWidget* dialog, const QString& title) {
    for (ListTile* t : dialog->findChildren<ListTile*>()) {
        if (t->title() == title) {
            return t;
        }
    }
    return nullptr;
}

template <class Dialog>
Dialog* openChild(QWidget* parent) {
    for (Dialog* d : parent->findChildren<Dialog*>()) {
        if (d->isVisible()) {
            return d;
        }
    }
    return nullptr;
}

}  // namespace

class TestSnooze : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // 2026-06-15 is a Monday.
    void options_data() {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QList<QDateTime>>("times");
        const QStringList all{u"Через 3 часа"_s, u"Сегодня вечером (18:00)"_s,
                              u"Завтра утром (9:00)"_s, u"В выходные (сб 10:00)"_s,
                              u"На следующей неделе (пн 9:00)"_s};
        QStringList late = all;
        late.removeAt(1);

        QTest::newRow("Wednesday 16:59 offers the evening")
            << at(2026, 6, 17, 16, 59) << all
            << QList<QDateTime>{at(2026, 6, 17, 19, 59), at(2026, 6, 17, 18, 0),
                                at(2026, 6, 18, 9, 0), at(2026, 6, 20, 10, 0),
                                at(2026, 6, 22, 9, 0)};
        QTest::newRow("Wednesday 17:00 does not")
            << at(2026, 6, 17, 17, 0) << late
            << QList<QDateTime>{at(2026, 6, 17, 20, 0), at(2026, 6, 18, 9, 0),
                                at(2026, 6, 20, 10, 0), at(2026, 6, 22, 9, 0)};
        QTest::newRow("Sunday: Saturday in six days, Monday tomorrow")
            << at(2026, 6, 21, 11, 30) << all
            << QList<QDateTime>{at(2026, 6, 21, 14, 30), at(2026, 6, 21, 18, 0),
                                at(2026, 6, 22, 9, 0), at(2026, 6, 27, 10, 0),
                                at(2026, 6, 22, 9, 0)};
        QTest::newRow("Saturday: the weekend is a week later")
            << at(2026, 6, 20, 8, 0) << all
            << QList<QDateTime>{at(2026, 6, 20, 11, 0), at(2026, 6, 20, 18, 0),
                                at(2026, 6, 21, 9, 0), at(2026, 6, 27, 10, 0),
                                at(2026, 6, 22, 9, 0)};
        QTest::newRow("Monday: next week is a week later")
            << at(2026, 6, 15, 9, 0) << all
            << QList<QDateTime>{at(2026, 6, 15, 12, 0), at(2026, 6, 15, 18, 0),
                                at(2026, 6, 16, 9, 0), at(2026, 6, 20, 10, 0),
                                at(2026, 6, 22, 9, 0)};
        QTest::newRow("late evening: three hours cross midnight")
            << at(2026, 6, 19, 23, 15) << late
            << QList<QDateTime>{at(2026, 6, 20, 2, 15), at(2026, 6, 20, 9, 0),
                                at(2026, 6, 20, 10, 0), at(2026, 6, 22, 9, 0)};
        QTest::newRow("end of the year")
            << at(2026, 12, 31, 10, 0) << all
            << QList<QDateTime>{at(2026, 12, 31, 13, 0), at(2026, 12, 31, 18, 0),
                                at(2027, 1, 1, 9, 0), at(2027, 1, 2, 10, 0), at(2027, 1, 4, 9, 0)};
    }

    void options() {
        QFETCH(QDateTime, now);
        QFETCH(QStringList, labels);
        QFETCH(QList<QDateTime>, times);
        const QList<SnoozeOption> options = snoozeOptions(now);
        QStringList gotLabels;
        QList<QDateTime> gotTimes;
        for (const SnoozeOption& o : options) {
            gotLabels << o.label;
            gotTimes << o.time;
        }
        QCOMPARE(gotLabels, labels);
        QCOMPARE(gotTimes, times);
    }

    void dialogListsTheOptionsWithTheirTimes() {
        SnoozeDialog dialog(u"Напомнить"_s, at(2026, 12, 15, 6, 5));
        QCOMPARE(dialog.windowTitle(), u"Напомнить"_s);
        ListTile* tomorrow = tile(&dialog, u"Завтра утром (9:00)"_s);
        QVERIFY(tomorrow);
        QCOMPARE(tomorrow->subtitle(), u"ср, 16 дек., 09:00"_s);
        QVERIFY(tile(&dialog, u"Выбрать дату и время…"_s));
        QCOMPARE(dialog.findChildren<ListTile*>().size(), 6);
    }

    void choosingAnOptionAnswersItsTime() {
        SnoozeDialog dialog(u"Отправить позже"_s, at(2026, 6, 17, 10, 0));
        dialog.show();
        QTest::mouseClick(tile(&dialog, u"В выходные (сб 10:00)"_s), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.choice(), std::optional<QDateTime>(at(2026, 6, 20, 10, 0)));
    }

    void customDateAndTime() {
        const QDateTime now = at(2026, 6, 17, 16, 20);
        SnoozeDialog dialog(u"Напомнить"_s, now);
        dialog.show();
        QTest::mouseClick(tile(&dialog, u"Выбрать дату и время…"_s), Qt::LeftButton);
        DatePickerDialog* dates = nullptr;
        QTRY_VERIFY((dates = openChild<DatePickerDialog>(&dialog)) != nullptr);
        QCOMPARE(dates->minimumDate(), QDate(2026, 6, 17));
        QCOMPARE(dates->date(), QDate(2026, 6, 18));
        QCOMPARE(dates->maximumDate(), QDate(2027, 6, 17));
        dates->setDate(QDate(2026, 7, 3));
        dates->accept();

        TimePickerDialog* times = nullptr;
        QTRY_VERIFY((times = openChild<TimePickerDialog>(&dialog)) != nullptr);
        QCOMPARE(times->time(), QTime(9, 0));
        times->setTime(QTime(14, 45));
        times->accept();
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.choice(), std::optional<QDateTime>(at(2026, 7, 3, 14, 45)));
    }

    void cancellingAPickerKeepsTheDialogOpen() {
        SnoozeDialog dialog(u"Напомнить"_s, at(2026, 6, 17, 16, 20));
        dialog.show();
        dialog.pickDateAndTime();
        DatePickerDialog* dates = nullptr;
        QTRY_VERIFY((dates = openChild<DatePickerDialog>(&dialog)) != nullptr);
        dates->reject();
        QTRY_VERIFY(openChild<DatePickerDialog>(&dialog) == nullptr);
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.choice());

        dialog.pickDateAndTime();
        QTRY_VERIFY((dates = openChild<DatePickerDialog>(&dialog)) != nullptr);
        dates->accept();
        TimePickerDialog* times = nullptr;
        QTRY_VERIFY((times = openChild<TimePickerDialog>(&dialog)) != nullptr);
        times->reject();
        QTRY_VERIFY(openChild<TimePickerDialog>(&dialog) == nullptr);
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.choice());
    }

    void pickSnoozeAnswersTheChoiceOrNothing() {
        QWidget window;
        window.show();
        const QDateTime now = at(2026, 6, 17, 10, 0);

        // Chosen: the answer is the option's time.
        auto chosen = pickSnooze(&window, u"Напомнить"_s, now);
        auto* dialog = openChild<SnoozeDialog>(&window);
        QVERIFY(dialog);
        QTest::mouseClick(tile(dialog, u"Через 3 часа"_s), Qt::LeftButton);
        QCOMPARE(test::await(std::move(chosen)), std::optional<QDateTime>(at(2026, 6, 17, 13, 0)));

        // Dismissed: no answer.
        auto dismissed = pickSnooze(&window, u"Напомнить"_s, now);
        dialog = openChild<SnoozeDialog>(&window);
        QVERIFY(dialog);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(test::await(std::move(dismissed)), std::nullopt);

        // The window goes away while the dialog is open: no answer, and no hang.
        auto* parent = new QWidget;
        parent->show();
        auto orphaned = pickSnooze(parent, u"Напомнить"_s, now);
        delete parent;
        QCOMPARE(test::await(std::move(orphaned)), std::nullopt);
    }
};

QTEST_MAIN(TestSnooze)
#include "tst_snooze.moc"

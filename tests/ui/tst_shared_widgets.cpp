/*
 * Checks shared widget helpers by exact results: size texts, initials, colours, Russian dates, the
 * typing test, the avatar and the empty state. The text and colour checks are table driven: a slot
 * ending in _data fills rows, and Qt Test runs the slot of the same name once per row. The later
 * tests build real widgets, so they wait for a window to be active or exposed before reading focus
 * or geometry. No state is shared between tests; each makes its own widgets.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include "ui/widgets/avatar.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/shared.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

class TestSharedWidgets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows sit on both sides of each rounding edge. 1535 / 1024 is 1.499 and gives 1, while
    // 1536 / 1024 is exactly 1.5 and gives 2. The unit is chosen before rounding, so 1048575 bytes
    // read as 1024 КБ and not as 1.0 МБ.
    void formatSize_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << u"0 Б"_s;
        QTest::newRow("1023") << qint64(1023) << u"1023 Б"_s;
        QTest::newRow("1024") << qint64(1024) << u"1 КБ"_s;
        QTest::newRow("1535 rounds down") << qint64(1535) << u"1 КБ"_s;
        QTest::newRow("1536 half rounds up") << qint64(1536) << u"2 КБ"_s;
        QTest::newRow("1048575") << qint64(1048575) << u"1024 КБ"_s;
        QTest::newRow("1048576") << qint64(1048576) << u"1.0 МБ"_s;
        QTest::newRow("1.05 MB up") << qint64(1048576 + 52429) << u"1.1 МБ"_s;
        QTest::newRow("just below 1.05 MB") << qint64(1048576 + 52428) << u"1.0 МБ"_s;
        // 10443162 / 1048576 is about 9.959, so rounding to one decimal has to carry into the
        // whole part and give 10.0.
        QTest::newRow("9.96 MB carries") << qint64(10443162) << u"10.0 МБ"_s;
        QTest::newRow("25 MB") << qint64(25) * 1048576 << u"25.0 МБ"_s;
        QTest::newRow("5 GB stays in MB") << qint64(5) * 1024 * 1048576 << u"5120.0 МБ"_s;
    }

    void formatSize() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        // The namespace is spelled out because this slot has the same name and hides the free
        // function inside the class. The same holds for initials and colorFor below.
        QCOMPARE(quorvel::formatSize(bytes), text);
    }

    void initials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two words") << u"Анна Петрова"_s << u"a@x.ru"_s << u"АП"_s;
        QTest::newRow("three words take two") << u"mary jane watson"_s << QString() << u"MJ"_s;
        QTest::newRow("one word") << u"Сбербанк"_s << u"info@sber.ru"_s << u"С"_s;
        QTest::newRow("empty name, dotted address")
            << QString() << u"ivan.petrov@mail.ru"_s << u"IP"_s;
        QTest::newRow("blank name uses the address") << u"   "_s << u"olga_k@ya.ru"_s << u"OK"_s;
        // A name made of separators is not blank, so the address is not consulted and the result
        // is a question mark. The row above, with spaces alone, does fall back to the address.
        QTest::newRow("only separators gives ?") << u"._-"_s << u"anna@x.ru"_s << u"?"_s;
        QTest::newRow("nothing at all") << QString() << QString() << u"?"_s;
        QTest::newRow("hyphen and at split") << u"jean-luc"_s << QString() << u"JL"_s;
        QTest::newRow("tabs and no-break spaces") << u"\tюлия\u00A0ким "_s << QString() << u"ЮК"_s;
        // The emoji takes two UTF-16 units. Cutting the first QChar would leave half a surrogate
        // pair.
        QTest::newRow("character outside the BMP stays whole")
            << u"😀 smile"_s << QString() << u"😀S"_s;
    }

    void initials() {
        QFETCH(QString, name);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);
        QCOMPARE(quorvel::initials(name, fallback), expected);
    }

    void colorFor_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("color");
        QTest::newRow("empty") << QString() << u"#6366f1"_s;
        QTest::newRow("a") << u"a"_s << u"#0ea5e9"_s;
        QTest::newRow("upper case is the same") << u"A"_s << u"#0ea5e9"_s;
        QTest::newRow("address") << u"anna.petrova@example.com"_s << u"#ec4899"_s;
        QTest::newRow("address, mixed case") << u"Anna.Petrova@Example.COM"_s << u"#ec4899"_s;
        QTest::newRow("Cyrillic") << u"ИВАН@почта.рф"_s << u"#f97316"_s;
        QTest::newRow("long key wraps modulo 2^31") << QString(40, u'x') << u"#84cc16"_s;
    }

    void colorFor() {
        QFETCH(QString, key);
        QFETCH(QString, color);
        QCOMPARE(quorvel::colorFor(key).name(), color);
    }

    // The rows fit a palette of eight: 9 modulo 8 is 1, the second colour, and -1 has to land on
    // 7, the last one. The C++ remainder of -1 by 8 is -1, so a plain % would index before the
    // start.
    void accountColorWrapsAround_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("color");
        QTest::newRow("0") << 0 << u"#4f46e5"_s;
        QTest::newRow("7") << 7 << u"#14b8a6"_s;
        QTest::newRow("9 takes the second") << 9 << u"#0ea5e9"_s;
        QTest::newRow("negative stays in range") << -1 << u"#14b8a6"_s;
    }

    void accountColorWrapsAround() {
        QFETCH(int, index);
        QFETCH(QString, color);
        QCOMPARE(accountColor(index).name(), color);
    }

    void formatFullDateIsRussian() {
        const QDateTime date(QDate(2026, 12, 15), QTime(9, 5));
        QCOMPARE(formatFullDate(date), u"15 декабря 2026, 09:05"_s);
        QCOMPARE(formatFullDate(QDateTime(QDate(2025, 3, 1), QTime(23, 59))),
                 u"1 марта 2025, 23:59"_s);
    }

    void isTypingFollowsTheFocus() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit(&window);
        auto* readOnly = new QLineEdit(&window);
        readOnly->setReadOnly(true);
        auto* text = new QPlainTextEdit(&window);
        auto* button = new QPushButton(u"OK"_s, &window);
        for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(readOnly),
                           static_cast<QWidget*>(text), static_cast<QWidget*>(button)}) {
            layout->addWidget(w);
        }
        window.show();
        // Qt reports a focus widget only while the application has an active window, so the focus
        // checks below need this wait first.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        // Focus starts on the window itself, so the first answer does not depend on which child
        // received it on activation.
        window.setFocus();
        QTRY_VERIFY(window.hasFocus());
        QVERIFY(!isTyping());
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QVERIFY(isTyping());
        readOnly->setFocus();
        QTRY_VERIFY(readOnly->hasFocus());
        QVERIFY(!isTyping());
        // The viewport inside the editor counts as the editor.
        text->viewport()->setFocus();
        QTRY_VERIFY(text->viewport()->hasFocus() || text->hasFocus());
        QVERIFY(isTyping());
        button->setFocus();
        QTRY_VERIFY(button->hasFocus());
        QVERIFY(!isTyping());
        // With the window closed no widget has focus, which covers the null case of the focus
        // lookup.
        window.close();
        QTRY_VERIFY(QApplication::focusWidget() == nullptr);
        QVERIFY(!isTyping());
    }

    void avatarShowsInitialsInTheAddressColour() {
        Avatar avatar(QString(), u"ivan.petrov@mail.ru"_s, 40);
        QCOMPARE(avatar.text(), u"IP"_s);
        QCOMPARE(avatar.size(), QSize(40, 40));
        QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Empty render flags leave out the window background that the default flags would paint.
        // With it the corner would be opaque and the alpha check below would fail.
        avatar.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        // The corner lies outside the circle; the disc is the address colour at 16 %.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        const QColor color = quorvel::colorFor(u"ivan.petrov@mail.ru"_s);
        // This point is 14 pixels left of the centre, inside the radius of 20. An alpha of 0.16 is
        // stored as 41 of 255, so one stored step is worth about 6 in a channel read back, hence
        // the tolerance of 8.
        const QColor disc = image.pixelColor(6, 20);
        QVERIFY2(qAbs(disc.alphaF() - 0.16) < 0.02, qPrintable(disc.name(QColor::HexArgb)));
        // Premultiplied at alpha 41, the channels come back within a few steps.
        QVERIFY(qAbs(disc.red() - color.red()) <= 8);
        QVERIFY(qAbs(disc.green() - color.green()) <= 8);
        QVERIFY(qAbs(disc.blue() - color.blue()) <= 8);
    }

    // The subtitle wraps under the title, centred on the same axis, on a wide screen
    // as on a narrow one.
    void emptyStateCentresItsSubtitle_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("wide") << 1400;
        QTest::newRow("narrow") << 360;
    }

    void emptyStateCentresItsSubtitle() {
        QFETCH(int, width);
        EmptyState state(QIcon(), u"Решений пока нет"_s,
                         u"Они появляются, когда вы сортируете отправителей в «Отсеивателе»."_s);
        state.resize(width, 600);
        state.show();
        QVERIFY(QTest::qWaitForWindowExposed(&state));
        auto* title = state.findChild<QLabel*>(u"emptyStateTitle"_s);
        auto* subtitle = state.findChild<QLabel*>(u"emptyStateSubtitle"_s);
        QVERIFY(title != nullptr && subtitle != nullptr);
        // Integer centres of an odd and an even width can differ by a pixel.
        QVERIFY(qAbs(subtitle->geometry().center().x() - title->geometry().center().x()) <= 1);
        QVERIFY(subtitle->width() <= 420);
        QVERIFY(subtitle->geometry().top() > title->geometry().bottom());
        // The label must be at least as high as its wrapped text needs at this width, otherwise
        // lines would be cut off.
        QVERIFY(subtitle->height() >= subtitle->heightForWidth(subtitle->width()));
    }
};

QTEST_MAIN(TestSharedWidgets)
#include "tst_shared_widgets.moc"

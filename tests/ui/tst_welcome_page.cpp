#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include "app/theme.h"
#include "support/testsupport.h"
#include "ui/home/brand_mark.h"
#include "ui/home/welcome_page.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

QStringList labelTexts(QWidget* page) {
    QStringList texts;
    for (QLabel* label : page->findChildren<QLabel*>()) {
        texts << label->text();
    }
    return texts;
}

}  // namespace

class TestWelcomePage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showsTheTexts() {
        WelcomePage page;
        const QStringList texts = labelTexts(&page);
        const QStringList expected{
            u"Quorvel"_s,
            u"Вся ваша почта в одном месте — на компьютере и в телефоне. Важное отдельно, "
            "рассылки и чеки — отдельно."_s,
            u"Все ящики вместе"_s,
            u"Gmail, Яндекс, Mail.ru, iCloud, свой домен — в одном окне."_s,
            u"Отсеиватель"_s,
            u"Новые отправители ждут вашего решения: в «Важное», «Рассылки», «Чеки» или в блок."_s,
            u"Без слежки"_s,
            u"Шпионские пиксели и внешние картинки блокируются по умолчанию."_s,
            u"ИИ-помощник"_s,
            u"Краткое содержание длинных писем и черновики ответов."_s,
        };
        QCOMPARE(texts, expected);
        QCOMPARE(page.addButton()->text(), u"Добавить почтовый ящик"_s);
        QVERIFY(!page.addButton()->icon().isNull());
        auto* mark = page.findChild<BrandMark*>();
        QVERIFY(mark);
        QCOMPARE(mark->markSize(), 64);
    }

    void buttonAsksForTheWizard() {
        WelcomePage page;
        page.resize(800, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QSignalSpy spy(&page, &WelcomePage::addAccountRequested);
        QTest::mouseClick(page.addButton(), Qt::LeftButton);
        QCOMPARE(spy.size(), 1);
        page.addButton()->setFocus();
        QTest::keyClick(page.addButton(), Qt::Key_Space);
        QCOMPARE(spy.size(), 2);
    }

    void atMost520WideAndScrolling_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("columnWidth");  // -1: narrower than 520
        QTest::newRow("wide window") << QSize(1440, 860) << 520;
        QTest::newRow("narrow window") << QSize(420, 860) << -1;
        QTest::newRow("short window") << QSize(900, 360) << 520;
    }

    void atMost520WideAndScrolling() {
        QFETCH(QSize, size);
        QFETCH(int, columnWidth);
        WelcomePage page;
        page.resize(size);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto* column = page.findChild<QWidget*>(u"welcomeColumn"_s);
        QVERIFY(column);
        if (columnWidth > 0) {
            QTRY_COMPARE(column->width(), columnWidth);
        } else {
            QTRY_VERIFY(column->width() < 520 && column->width() > 300);
        }
        // Centred horizontally, never scrolled sideways.
        const int left = column->mapTo(&page, QPoint(0, 0)).x();
        const int right = page.width() - left - column->width();
        QVERIFY2(qAbs(left - right) <= 1 + page.verticalScrollBar()->width(),
                 qPrintable(u"%1 %2"_s.arg(left).arg(right)));
        QCOMPARE(page.horizontalScrollBar()->maximum(), 0);
        // Everything fits, or the page scrolls to reach the button.
        const bool fits = page.widget()->minimumSizeHint().height() <= page.viewport()->height();
        QCOMPARE(page.verticalScrollBar()->maximum() > 0, !fits);
        if (!fits) {
            page.ensureWidgetVisible(page.addButton());
            QTRY_VERIFY(page.addButton()->visibleRegion().boundingRect().height() ==
                        page.addButton()->height());
        }
    }

    void screenshots_data() { addThemeRows(); }

    void screenshots() {
        QFETCH(QString, setting);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        ThemeController theme(&window);
        theme.setSetting(setting);
        auto* page = new WelcomePage(&window);
        layout->addWidget(page);
        window.resize(1100, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage image = window.grab().toImage();
        // The page background is the theme's.
        const QColor corner = image.pixelColor(2, 2);
        QCOMPARE(corner, QApplication::palette().color(QPalette::Window));
        const QString file = screenshotDir() + u"/welcome-"_s + setting + u".png"_s;
        QVERIFY(image.save(file));
    }
};

QTEST_MAIN(TestWelcomePage)
#include "tst_welcome_page.moc"

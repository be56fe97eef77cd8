/*
 * Checks the desktop shell from the theme up to a whole program start. The theme tests drive a
 * ThemeController with a fake system preference and read the result back through the application
 * palette and colorScheme(), which belong to the process and not to one window. Others build
 * colours directly, or grab a window and compare pixels. The store test lets settings travel from
 * a file through MailStore and QuorvelApp to the theme. The last ones call app::run with
 * QUORVEL_DATA naming a temporary directory, and dispose the store it made before they end.
 */
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <cmath>

#include "app/entry.h"
#include "app/quorvel_app.h"
#include "app/theme.h"
#include "app/window_place.h"
#include "core/store/mail_store.h"
#include "support/testsupport.h"
#include "ui/home/home_page.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

// Relative luminance as WCAG defines it: each sRGB channel is made linear first, by a straight
// line near black and a power curve above it. The weights add up to 1, so black gives 0 and white
// gives 1.
double luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The WCAG contrast ratio. Taking the larger luminance on top makes the order of the arguments
// irrelevant; the result runs from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 +
// 0.05).
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// Read from the application's palette rather than a widget's, so a theme that reached only its own
// window would fail the tests.
QColor appBackground() {
    return QApplication::palette().color(QPalette::Window);
}

}  // namespace

class TestAppShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The system's answer has three states, which a bool column could not hold, so it travels as
    // an int and is turned back into an optional in the test.
    void followsTheSetting_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("system");  // -1 unknown, 0 light, 1 dark
        QTest::addColumn<bool>("dark");
        QTest::newRow("light on a dark system") << u"light"_s << 1 << false;
        QTest::newRow("dark on a light system") << u"dark"_s << 0 << true;
        QTest::newRow("system, dark") << u"system"_s << 1 << true;
        QTest::newRow("system, light") << u"system"_s << 0 << false;
        QTest::newRow("empty follows the system") << QString() << 1 << true;
        // The fallback rows pair an unusable setting with a dark system, so following the system
        // can be told from simply falling back to light.
        QTest::newRow("unknown value follows the system") << u"auto"_s << 1 << true;
        // The setting is matched with its case: were "Dark" taken for "dark", this row would come
        // out dark although the system is light.
        QTest::newRow("other spelling follows the system") << u"Dark"_s << 0 << false;
        // Offscreen, the platform's palette is a light one.
        QTest::newRow("system without a preference: the palette") << u"system"_s << -1 << false;
    }

    void followsTheSetting() {
        QFETCH(QString, setting);
        QFETCH(int, system);
        QFETCH(bool, dark);
        QWidget window;
        ThemeController theme(&window, [system]() -> std::optional<bool> {
            if (system < 0) {
                return std::nullopt;
            }
            return system == 1;
        });
        // The setting takes effect within the call: the checks below run without a turn of the
        // event loop.
        theme.setSetting(setting);
        QCOMPARE(theme.brightness(), dark ? Brightness::dark : Brightness::light);
        QCOMPARE(colorScheme().dark, dark);
        QCOMPARE(appBackground(), dark ? QColor(0x11, 0x12, 0x18) : QColor(0xF7, 0xF7, 0xFB));
        QCOMPARE(QApplication::palette().color(QPalette::WindowText), colorScheme().onSurface);
    }

    void switchingCrossFadesOnce() {
        QWidget window;
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Captured by reference, so the test can change what the controller reads next. Changing
        // it notifies nobody; the controller learns of it through the next setSetting() or
        // systemThemeChanged().
        bool systemDark = false;
        ThemeController theme(&window,
                              [&systemDark]() -> std::optional<bool> { return systemDark; });
        // Attached after construction, so the count covers later switches only.
        QSignalSpy changes(&theme, &ThemeController::brightnessChanged);
        QCOMPARE(theme.brightness(), Brightness::light);

        theme.setSetting(u"dark"_s);
        QCOMPARE(changes.size(), 1);
        // The fade is a child widget laid over the whole window and found by its object name. It
        // has to let mouse events through, or the window would not react to clicks while it lasts.
        auto* fade = window.findChild<QWidget*>(u"themeFade"_s);
        QVERIFY(fade);
        QCOMPARE(fade->geometry(), window.rect());
        QVERIFY(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Looked up afresh on each try, since the pointer above dangles once the overlay is
        // deleted.
        QTRY_VERIFY(window.findChild<QWidget*>(u"themeFade"_s) == nullptr);

        // The same brightness again: nothing happens.
        theme.setSetting(u"dark"_s);
        // The system turns dark before the setting goes from "dark" to "system", so the setting
        // changes but the resulting brightness does not, and the signal count stays at 1.
        systemDark = true;
        theme.setSetting(u"system"_s);
        QCOMPARE(changes.size(), 1);
        QVERIFY(window.findChild<QWidget*>(u"themeFade"_s) == nullptr);

        // The system turns light while the setting follows it.
        systemDark = false;
        theme.systemThemeChanged();
        QCOMPARE(changes.size(), 2);
        QCOMPARE(theme.brightness(), Brightness::light);
        QCOMPARE(appBackground(), QColor(0xF7, 0xF7, 0xFB));

        // A fixed setting ignores the system.
        theme.setSetting(u"light"_s);
        systemDark = true;
        theme.systemThemeChanged();
        QCOMPARE(theme.brightness(), Brightness::light);
        QCOMPARE(changes.size(), 2);
    }

    void schemesAreReadable_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void schemesAreReadable() {
        QFETCH(bool, dark);
        // Built without a controller, so this test neither needs a window nor depends on the theme
        // an earlier test left applied.
        const Theme theme = buildTheme(dark ? Brightness::dark : Brightness::light);
        const ColorScheme& s = theme.scheme;
        QCOMPARE(s.dark, dark);
        // WCAG asks 7:1 of normal text at its strictest level and 4.5:1 at the usual one. Body
        // text is held to the first, the other pairs to the second.
        QVERIFY(contrast(s.onSurface, s.background) >= 7.0);
        QVERIFY(contrast(s.onSurfaceVariant, s.background) >= 4.5);
        QVERIFY(contrast(s.onPrimary, s.primary) >= 4.5);
        QVERIFY(contrast(s.onPrimaryContainer, s.primaryContainer) >= 4.5);
        QVERIFY(contrast(s.onError, s.error) >= 4.5);
        QVERIFY(contrast(s.onTertiary, s.tertiary) >= 4.5);
        QVERIFY(contrast(s.onInverseSurface, s.inverseSurface) >= 4.5);
        // The primary colour keeps the seed's hue; the error colour is a red.
        QVERIFY(qAbs(s.primary.hslHueF() * 360 - kSeedColor.hslHueF() * 360) < 12);
        // Hue is an angle and red lies where 360 meets 0, so both ends are accepted: 350 and 10
        // pass, 25 does not.
        const double errorHue = s.error.hslHueF() * 360;
        QVERIFY2(errorHue < 20 || errorHue > 340, qPrintable(QString::number(errorHue)));
        // Surface containers step away from the page in order.
        const QList<QColor> containers{s.surfaceContainerLowest, s.surfaceContainerLow,
                                       s.surfaceContainer, s.surfaceContainerHigh,
                                       s.surfaceContainerHighest};
        // Strict comparisons, so two neighbouring containers of equal lightness fail too. Each
        // step gets lighter in the dark scheme and darker in the light one.
        for (qsizetype i = 1; i < containers.size(); ++i) {
            if (dark) {
                QVERIFY(containers[i].lightnessF() > containers[i - 1].lightnessF());
            } else {
                QVERIFY(containers[i].lightnessF() < containers[i - 1].lightnessF());
            }
        }
        QCOMPARE(theme.palette.color(QPalette::Highlight), s.primary);
        QCOMPARE(theme.palette.color(QPalette::ToolTipBase), s.inverseSurface);
    }

    void textFieldsAreFilledAndRounded() {
        QWidget window;
        ThemeController theme(&window, [] { return std::optional<bool>(false); });
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* field = new QLineEdit(&window);
        field->setFixedSize(200, 40);
        layout->addWidget(field);
        auto* divider = new Divider(Qt::Horizontal, &window);
        layout->addWidget(divider);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const qreal dpr = window.devicePixelRatioF();
        // Takes window coordinates and reads the grabbed image, which is in device pixels: at a
        // ratio of 2 the point (100, 3) is read at (200, 6).
        auto pixel = [&](QPoint p) {
            return image.pixelColor((QPointF(p) * dpr).toPoint());
        };

        // Filled with the highest surface container at half opacity over the page.
        const QColor page = appBackground();
        const QColor fill = colorScheme().surfaceContainerHighest;
        // Half opacity is the mean of the two colours, channel by channel: 247 on the page under
        // 227 in the fill gives 237. The comparison allows 2 either way for rounding while
        // painting.
        const QColor expected(qRound((page.red() + fill.red()) / 2.0),
                              qRound((page.green() + fill.green()) / 2.0),
                              qRound((page.blue() + fill.blue()) / 2.0));
        const QPoint topLeft = field->geometry().topLeft();
        // Halfway along the 200 px field and three rows down, well away from the rounded corners.
        const QColor inside = pixel(topLeft + QPoint(100, 3));
        QVERIFY2(
            qAbs(inside.red() - expected.red()) <= 2 && qAbs(inside.blue() - expected.blue()) <= 2,
            qPrintable(inside.name() + u" vs "_s + expected.name()));
        // No border line on the edge, and the corner is cut by the 12 px radius.
        QCOMPARE(pixel(topLeft + QPoint(100, 0)).name(), inside.name());
        // The corner's arc is centred on (12, 12). From there (1, 1) is about 15.6 px away, more
        // than the radius, so the page must show through.
        QCOMPARE(pixel(topLeft + QPoint(1, 1)).name(), page.name());

        // The divider: outline variant at half opacity over the page.
        const QColor line = pixel(divider->geometry().topLeft() + QPoint(50, 0));
        const QColor variant = colorScheme().outlineVariant;
        QVERIFY(qAbs(line.green() - qRound((page.green() + variant.green()) / 2.0)) <= 2);
    }

    void styleWakesTooltipsAfter600msAndKeepsRowsCompact() {
        QWidget window;
        ThemeController theme(&window);
        QListWidget list(&window);
        list.addItem(u"Строка"_s);
        QCOMPARE(list.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &list), 600);
        const int height = list.sizeHintForRow(0);
        const int text = list.fontMetrics().height();
        // The lower bound keeps the padding above and below the text, the upper one keeps the row
        // compact: with text 16 px high a row may be at most 36 px.
        QVERIFY2(height >= text + 2 * ThemeStyle::kRowPadding && height <= text + 20,
                 qPrintable(QString::number(height)));
    }

    // The root follows the store's theme setting: as loaded from "settings.json", and
    // again after every change, with one rebuild for a burst of notifications.
    void themeFollowsTheStoresSetting() {
        QTemporaryDir dir;
        QFile file(dir.filePath(u"settings.json"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"theme":"dark"})");
        file.close();
        // Declared before the window, so it is destroyed after it: the root inside the window
        // holds a pointer to this store.
        MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelTest"_s));
        QWidget window;
        // The system is fixed to light, so a dark theme later on can come only from the settings
        // file.
        ThemeController theme(&window, [] { return std::optional<bool>(false); });
        auto* layout = new QVBoxLayout(&window);
        auto* root = new QuorvelApp(&store, &theme, &window);
        layout->addWidget(root);
        QCOMPARE(root->store(), &store);
        QCOMPARE(theme.brightness(), Brightness::light);  // defaults until loaded

        test::await(store.init());
        // The theme follows on a later turn of the event loop, not at the moment init() is done,
        // hence the retry.
        QTRY_COMPARE(theme.brightness(), Brightness::dark);
        QVERIFY(colorScheme().dark);

        // Attached after loading has reached the theme, so that only the three changes below are
        // meant to be counted.
        QSignalSpy rebuilds(root->scope(), &StoreScope::rebuild);
        store.updateSettings([](AppSettings& s) { s.theme = u"system"_s; });
        store.updateSettings([](AppSettings& s) { s.theme = u"dark"_s; });
        // The last value differs from the dark theme in force, so the check after the rebuild
        // shows that the newest setting wins.
        store.updateSettings([](AppSettings& s) { s.theme = u"light"_s; });
        QCOMPARE(theme.brightness(), Brightness::dark);  // not before the rebuild
        QTRY_COMPARE(rebuilds.size(), 1);
        QCOMPARE(theme.brightness(), Brightness::light);
        // One more turn of the event loop, in which a second rebuild still queued from the burst
        // would show up.
        QCoreApplication::processEvents();
        QCOMPARE(rebuilds.size(), 1);
        store.dispose();
    }

    // The window opens as large, and where, it was when the program closed, to the pixel
    // (its client area: the frame is the window system's); a maximised one maximised.
    void windowPlaceIsKept_data() {
        // Each row differs from the place both windows are given before app::run, 1440 x 860 at
        // (60, 40). The first differs in height alone, by 40 px.
        QTest::addColumn<QRect>("closedAt");
        QTest::addColumn<bool>("maximized");
        QTest::newRow("taller than the default") << QRect(60, 40, 1440, 900) << false;
        QTest::newRow("moved and narrower") << QRect(120, 90, 1024, 700) << false;
        QTest::newRow("maximised") << QRect(80, 50, 1200, 800) << true;
    }

    void windowPlaceIsKept() {
        QFETCH(QRect, closedAt);
        QFETCH(bool, maximized);
        QTemporaryDir dir;
        // Both starts read their data directory from this variable, so the second one finds what
        // the first one kept.
        qputenv("QUORVEL_DATA", dir.path().toUtf8());
        app::StartOptions options;
        {
            // The scope destroys the first window before the second start, as if the program had
            // ended in between.
            QWidget window;
            window.move(60, 40);
            window.resize(1440, 860);
            app::run(&window, options);
            auto* root = window.findChild<QuorvelApp*>();
            QTRY_VERIFY(root->store()->loaded);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // Set while the window is still in its normal state. Maximising afterwards must not
            // replace it: the kept normal rectangle is compared with this one in the maximised row
            // too.
            window.setGeometry(closedAt);
            if (maximized) {
                window.showMaximized();
                QTRY_VERIFY(window.isMaximized());
            }
            window.close();
            // Closing may finish after close() has returned, so the window is waited for before
            // the store is disposed and the kept place is read.
            QTRY_VERIFY(!window.isVisible());
            root->store()->dispose();
        }
        const std::optional<WindowPlace> kept = readWindowPlace(Storage(dir.path()));
        QVERIFY(kept);
        QCOMPARE(kept->normal, closedAt);
        QCOMPARE(kept->maximized, maximized);

        QWidget again;
        again.move(60, 40);
        again.resize(1440, 860);
        // This window is never shown, so the place has to be applied by app::run itself. A
        // maximised window gets its normal rectangle as well as the state, and so knows what to
        // return to.
        app::run(&again, options);
        QCOMPARE(again.geometry(), closedAt);
        QCOMPARE(again.windowState().testFlag(Qt::WindowMaximized), maximized);
        again.findChild<QuorvelApp*>()->store()->dispose();
        qunsetenv("QUORVEL_DATA");
    }

    // Qt's own dialogs and buttons speak Russian: its translations are loaded.
    void qtControlsSpeakRussian() {
        QTemporaryDir dir;
        qputenv("QUORVEL_DATA", dir.path().toUtf8());
        QWidget window;
        app::run(&window, {});
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Отмена"_s);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Save"), u"Сохранить"_s);
        // translate() returns the source text when it finds no translation, so a result that
        // differs from it is enough to show that the file dialog's texts are loaded.
        const QString lookIn = QCoreApplication::translate("QFileDialog", "Look in:");
        QVERIFY2(lookIn != u"Look in:"_s, qPrintable(lookIn));
        window.findChild<QuorvelApp*>()->store()->dispose();
        qunsetenv("QUORVEL_DATA");
    }

    void entryRoutineBuildsTheRoot() {
        QTemporaryDir dir;
        qputenv("QUORVEL_DATA", dir.path().toUtf8());
        QWidget window;
        app::StartOptions options;
        // The start options carry the system preference down to the theme; the dark scheme checked
        // below is its effect, as the fresh data directory holds no theme setting.
        options.systemPrefersDark = [] {
            return std::optional<bool>(true);
        };
        app::run(&window, options);
        QCOMPARE(QLocale().language(), QLocale::Russian);
        QCOMPARE(QCoreApplication::applicationName(), u"Quorvel"_s);
        auto* root = window.findChild<QuorvelApp*>();
        QVERIFY(root);
        // The store must work on the directory named by the variable, not on the user's real mail
        // data.
        QCOMPARE(root->store()->storage.dir(), dir.path());
        // The interface is there before the store has read anything.
        QVERIFY(!root->store()->loaded);
        QCOMPARE(root->home()->state(), HomePage::State::loading);
        // Screens below the root find the store and the snack host.
        QCOMPARE(storeRead(root->home()), root->store());
        QVERIFY(SnackHost::of(root->home()));
        QVERIFY(colorScheme().dark);
        QVERIFY(!window.windowIcon().isNull());
        // Loading finishes by itself; an empty data directory shows the welcome page.
        QTRY_VERIFY(root->store()->loaded);
        // The page changes some time after loaded turns true, so it gets a retry of its own.
        QTRY_COMPARE(root->home()->state(), HomePage::State::welcome);
        root->store()->dispose();
        qunsetenv("QUORVEL_DATA");
    }
};

// Creates a QApplication, which the widgets, palette and styles used here require.
QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"

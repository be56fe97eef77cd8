// The settings page driven through its widgets over the real root: every row of the
// seven sections, each control as one change of one setting, the timer that only the
// interval restarts, the theme switch, the keyboard order, and accounts edited and
// removed against the test mail servers and the real secret store.

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolButton>

#include "compose_fixture.h"
#include "core/models/json.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/settings/ai_settings.h"
#include "ui/settings/sender_rules_page.h"
#include "ui/settings/setting_tile.h"
#include "ui/settings/settings_page.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The settings as their JSON form, to see which fields a control changed.
QJsonObject settingsJson(const AppSettings& settings) {
    // Only fields that writeJson() writes reach the comparison. A setting it left out could change
    // without changedKeys() seeing it.
    JsonOut out;
    settings.writeJson(out);
    return QJsonDocument::fromJson(out.bytes()).object();
}

// The keys whose values differ between two JSON objects.
QStringList changedKeys(const QJsonObject& before, const QJsonObject& after) {
    // Walks the keys of `after` only. A key that is new there is reported, since value() of a
    // missing key is undefined and differs from every stored value; a key that vanished from
    // `after` is not. QJsonObject iterates in sorted key order, so the result does not depend on
    // the order in which the fields were written.
    QStringList keys;
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (before.value(it.key()) != it.value()) {
            keys.append(it.key());
        }
    }
    return keys;
}

// Chooses the entry `text` of a drop-down the way a user does: opens its list and
// clicks the entry.
void choose(QComboBox* picker, const QString& text) {
    // findText() matches the whole text, case included, so a wording change in the page makes this
    // fail. The check returns from this helper only: the calling test goes on, with the failure
    // already recorded.
    const int index = picker->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    picker->showPopup();
    QAbstractItemView* view = picker->view();
    // The position of an entry is asked for only once the list is on the screen, because
    // visualRect() gives usable coordinates only for a view that is laid out.
    QTRY_VERIFY(view->isVisible());
    const QRect rect = view->visualRect(view->model()->index(index, 0));
    // Item views take their mouse input through the viewport, and visualRect() is in viewport
    // coordinates, so the click goes there and not to the view itself.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    // Waiting for the list to close lets the choice take effect before the caller looks at the
    // store, and keeps an open popup from catching the next click.
    QTRY_VERIFY(!view->isVisible());
}

// Returns the entries in display order, so comparing the whole list checks wording, number and
// order at once.
QStringList itemTexts(const QComboBox* picker) {
    QStringList out;
    for (int i = 0; i < picker->count(); ++i) {
        out.append(picker->itemText(i));
    }
    return out;
}

// An account the store holds in memory only (nothing reaches a server).
AccountPtr memoryAccount(MailStore* store, const QString& id, int colorIndex) {
    auto a = std::make_shared<AccountConfig>();
    a->id = id;
    a->email = id + u"@example.org"_s;
    a->imapHost = u"imap."_s + id + u".example"_s;
    a->smtpHost = u"smtp."_s + id + u".example"_s;
    a->colorIndex = colorIndex;
    store->accounts.append(a);
    // The caller gets the same object the store holds, so a later change through this pointer,
    // such as another address, is a change of the store's account.
    return a;
}

// Whether `widget` draws some pixel in `color` (text is drawn in its colour where a
// glyph covers a pixel fully; edges blend with the background).
bool drawsIn(QWidget* widget, const QColor& color) {
    // grab() renders the widget with its children and does not need it to be uncovered on the
    // screen. The scan stops at the first match.
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may be off by 8: a wanted red of 100 accepts 92 to 108. Two colours
            // closer than that in all three channels could not be told apart here, which matters
            // for the tests that assert a colour is absent.
            if (qAbs(c.red() - color.red()) <= 8 && qAbs(c.green() - color.green()) <= 8 &&
                qAbs(c.blue() - color.blue()) <= 8) {
                return true;
            }
        }
    }
    return false;
}

// Makes the store tell its listeners, through an operation that changes nothing.
void poke(MailStore* store) {
    // Tests write `accounts`, `errors` and `offline` directly, and such writes send no signal.
    // This call follows them so that the page rebuilds from the new values.
    store->updateSettings([](AppSettings&) {});
}

// The window with the dialogs over it, as the user sees them.
QImage withDialogs(QWidget* window) {
    // Grabbing the window does not include the dialogs, so they are painted on afterwards.
    QImage image = window->grab().toImage();
    QPainter painter(&image);
    // Global positions are the common ground between the window and its dialogs. With the window
    // at (100, 50) and a dialog at (400, 300), the dialog is drawn at (300, 250) in the picture.
    const QPoint origin = window->mapToGlobal(QPoint(0, 0));
    for (AskDialog* d : openDialogs<AskDialog>()) {
        painter.drawPixmap(d->mapToGlobal(QPoint(0, 0)) - origin, d->grab());
    }
    return image;
}

}  // namespace

// The root window fixture of the compose tests serves here: the real root over a store
// on a temporary directory.
struct SettingsWindow : ComposeWindow {
    explicit SettingsWindow(QSize size = QSize(1100, 860), const QString& theme = {})
        : ComposeWindow(size, theme) {}

    // Opens the page and returns it once it is the top page of the stack. If it does not get there
    // in time, the failure is recorded but the pointer is still returned, and the test runs on.
    SettingsPage* open() {
        SettingsPage* page = SettingsPage::open(context());
        // QTRY_COMPARE expands to a plain `return;` on failure, which does not compile in a
        // function that returns a pointer. The lambda returns void and gives the macro a place to
        // return from.
        [&] {
            QTRY_COMPARE(app->pages()->top(), page);
        }();
        return page;
    }
};

// Each test that needs a window builds its own SettingsWindow, so the store, its directory and the
// page start fresh and no test depends on what another left behind. A method ending in _data
// supplies the rows for the test of the same name, which then runs once per row.
class TestSettingsPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once, before the first test function.
    void initTestCase() { prepareMailTests(); }

    // Later checks reach sections by position (0, 3, 5 and 6), so the headings are compared first:
    // if a section moves, the heading list fails and explains the rest. A store without accounts
    // keeps the first section down to its single fixed row.
    void sectionsRowsAndTexts() {
        SettingsWindow w(QSize(1440, 860));
        SettingsPage* page = w.open();
        QCOMPARE(page->findChild<QLabel*>(u"pageTitle"_s)->text(), u"Настройки"_s);
        QCOMPARE(page->backButton()->toolTip(), u"Назад"_s);
        QCOMPARE(page->backButton()->accessibleName(), u"Назад"_s);

        QStringList headings;
        for (SettingsSection* s : page->sections()) {
            headings.append(s->heading());
        }
        QCOMPARE(headings, (QStringList{u"Почтовые ящики"_s, u"Сортировка"_s, u"Приватность"_s,
                                        u"Синхронизация и отправка"_s, u"ИИ-помощник"_s,
                                        u"Внешний вид"_s, u"О программе"_s}));
        // No accounts: only the row that adds one.
        QCOMPARE(page->sections()[0]->rows(), QList<QWidget*>{page->addAccountRow()});
        QCOMPARE(page->addAccountRow()->title(), u"Добавить ящик"_s);

        // Pairs title and subtitle so that one comparison covers both. A row without a subtitle is
        // expected as QString(), which compares equal to any empty string.
        const auto texts = [](SettingTile* t) {
            return QStringList{t->title(), t->subtitle()};
        };
        QCOMPARE(texts(page->screenerSwitch()),
                 (QStringList{u"Отсеиватель новых отправителей"_s,
                              u"Письма от незнакомых ждут решения. Если выключить — сортировка "
                              u"по разделам будет автоматической."_s}));
        QCOMPARE(texts(page->rulesRow()),
                 (QStringList{u"Решения по отправителям"_s, u"Всего: 0, заблокировано: 0"_s}));
        QCOMPARE(texts(page->blockImagesSwitch()),
                 (QStringList{u"Блокировать внешние картинки"_s,
                              u"Защита от шпионских пикселей: отправитель не узнает, когда вы "
                              u"открыли письмо. Пиксели 1×1 удаляются всегда."_s}));
        QCOMPARE(texts(page->markSeenSwitch()),
                 (QStringList{u"Отмечать прочитанным при открытии"_s, QString()}));
        QCOMPARE(texts(page->notifySwitch()),
                 (QStringList{u"Сообщать о новых важных письмах"_s, QString()}));
        // rows() hands out plain QWidget pointers and static_cast checks nothing, so these two
        // rows must really be SettingTiles. A row of another kind added in front of them needs
        // these indexes changed.
        const QList<QWidget*> timing = page->sections()[3]->rows();
        QCOMPARE(texts(static_cast<SettingTile*>(timing[0])),
                 (QStringList{u"Проверять почту"_s, QString()}));
        QCOMPARE(texts(static_cast<SettingTile*>(timing[1])),
                 (QStringList{u"Время на «Отменить»"_s,
                              u"Задержка перед отправкой, архивом и удалением"_s}));
        QCOMPARE(itemTexts(page->syncMinutesPicker()),
                 (QStringList{u"каждые 1 мин"_s, u"каждые 2 мин"_s, u"каждые 3 мин"_s,
                              u"каждые 5 мин"_s, u"каждые 10 мин"_s, u"каждые 15 мин"_s,
                              u"каждые 30 мин"_s, u"каждые 60 мин"_s}));
        // The current entries show the defaults of a fresh store: 3 minutes here, 5 seconds for
        // the undo delay below.
        QCOMPARE(page->syncMinutesPicker()->currentText(), u"каждые 3 мин"_s);
        QCOMPARE(itemTexts(page->undoSecondsPicker()),
                 (QStringList{u"3 сек"_s, u"5 сек"_s, u"10 сек"_s, u"20 сек"_s, u"30 сек"_s}));
        QCOMPARE(page->undoSecondsPicker()->currentText(), u"5 сек"_s);
        QCOMPARE(static_cast<SettingTile*>(page->sections()[5]->rows()[0])->title(), u"Тема"_s);
        QStringList segments;
        for (int i = 0; i < page->themePicker()->count(); ++i) {
            segments.append(page->themePicker()->segment(i)->text());
        }
        QCOMPARE(segments, (QStringList{u"Авто"_s, u"Светлая"_s, u"Тёмная"_s}));
        QCOMPARE(page->themePicker()->currentIndex(), 0);

        const QList<QWidget*> about = page->sections()[6]->rows();
        QCOMPARE(about.size(), 2);
        auto* version = static_cast<SettingTile*>(about[0]);
        auto* keys = static_cast<SettingTile*>(about[1]);
        // The system it runs on, not a list of systems.
        QCOMPARE(texts(version),
                 (QStringList{u"Quorvel 1.0.0"_s,
                              u"Почтовый клиент для Linux. Письма хранятся на ваших почтовых "
                              u"серверах, пароли — в защищённом хранилище устройства."_s}));
        QCOMPARE(texts(keys),
                 (QStringList{u"Горячие клавиши"_s,
                              u"C — написать · R — ответить · A — ответить всем · F — переслать "
                              u"· E — архив · Del — удалить · J/K — следующее/предыдущее · U — "
                              u"прочитано · S — звезда · L — ответить позже · H — напомнить · / "
                              u"— поиск · F5 — обновить · Ctrl+Enter — отправить"_s}));
        // Neither reacts: no focus, and a click opens nothing.
        QCOMPARE(keys->focusPolicy(), Qt::NoFocus);
        // The spy sees a click signal even if nothing is connected to it, so an empty spy shows
        // that the row itself ignores the mouse, and not merely that no page was opened.
        QSignalSpy clicked(keys, &QAbstractButton::clicked);
        QTest::mouseClick(keys, Qt::LeftButton);
        QVERIFY(clicked.isEmpty());
        QCOMPARE(w.app->pages()->top(), page);

        // One centred column at most 720 wide; the long texts wrap instead of being cut.
        auto* column = page->findChild<QWidget*>(u"settingsColumn"_s);
        QTRY_COMPARE(column->width(), SettingsPage::kMaxWidth);
        auto* canvas = page->findChild<QWidget*>(u"settingsCanvas"_s);
        // Compares the margin on the left with what remains on the right. In a canvas 1425 wide, a
        // column of 720 leaves 705, split into 352 and 353: a difference of 1, which is why up to
        // 2 is accepted.
        const int left = column->mapTo(canvas, QPoint(0, 0)).x();
        QVERIFY(qAbs(left - (canvas->width() - left - column->width())) <= 2);
        // A label taller than two text lines must have wrapped onto a third; a label cut to one
        // line would stay well below that.
        QVERIFY(keys->subtitleLabel()->height() >
                2 * keys->subtitleLabel()->fontMetrics().height());
        // It opens at its top.
        QCOMPARE(page->scrollArea()->verticalScrollBar()->value(), 0);
        // A scroll value of 0 proves nothing if everything fits. A positive maximum shows that the
        // page does overflow and could have opened further down.
        QVERIFY(page->scrollArea()->verticalScrollBar()->maximum() > 0);
    }

    // Every switch, drop-down and segment is one updateSettings call that sets one field,
    // saved to "settings.json".
    void eachControlSetsOneField_data() {
        // `control` is the object name by which the widget is found. `choice` is the text of an
        // entry for a drop-down, the segment's index as text for the theme, and empty for a
        // switch.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("choice");  // the entry or segment chosen, if any
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");  // the JSON text of the new value
        // The new value must differ from the default in each row, because the test expects exactly
        // one changed key. For the four switches that means they start on and end as false.
        QTest::newRow("screener") << u"screenerOn"_s << QString() << u"screenerOn"_s << u"false"_s;
        QTest::newRow("images") << u"blockImages"_s << QString() << u"blockImages"_s << u"false"_s;
        QTest::newRow("mark seen")
            << u"markSeenOnOpen"_s << QString() << u"markSeenOnOpen"_s << u"false"_s;
        QTest::newRow("notify") << u"notifyNew"_s << QString() << u"notifyNew"_s << u"false"_s;
        QTest::newRow("sync interval")
            << u"syncMinutes"_s << u"каждые 10 мин"_s << u"syncMinutes"_s << u"10"_s;
        QTest::newRow("undo delay")
            << u"undoSeconds"_s << u"20 сек"_s << u"undoSeconds"_s << u"20"_s;
        QTest::newRow("offline bodies")
            << u"offlineDays"_s << u"за год"_s << u"offlineDays"_s << u"365"_s;
        // Strings carry their JSON quotes in the value column, while numbers and booleans stand
        // bare, so the type of the stored value is checked as well.
        QTest::newRow("dark theme") << u"theme"_s << u"2"_s << u"theme"_s << u"\"dark\""_s;
        QTest::newRow("light theme") << u"theme"_s << u"1"_s << u"theme"_s << u"\"light\""_s;
    }

    void eachControlSetsOneField() {
        QFETCH(QString, control);
        QFETCH(QString, choice);
        QFETCH(QString, key);
        QFETCH(QString, value);
        SettingsWindow w;
        SettingsPage* page = w.open();
        MailStore* store = w.store();
        // Taken after the page is open, so that only the effect of the control lies between the
        // two snapshots.
        const QJsonObject before = settingsJson(store->settings);
        QSignalSpy changed(store, &MailStore::changed);

        QWidget* widget = page->findChild<QWidget*>(control);
        QVERIFY(widget);
        // The kind of widget decides how it is operated. If it were none of the three, nothing
        // would be clicked and the signal count below would fail.
        if (auto* tile = qobject_cast<SettingTile*>(widget)) {
            QVERIFY(tile->isChecked());
            QTest::mouseClick(tile, Qt::LeftButton);
        } else if (auto* picker = qobject_cast<QComboBox*>(widget)) {
            choose(picker, choice);
        } else if (auto* segments = qobject_cast<SegmentedControl*>(widget)) {
            QTest::mouseClick(segments->segment(choice.toInt()), Qt::LeftButton);
        }
        // No waiting here: the signal must have come by the time the click or choice returns. A
        // control that updated the store twice would fail as well.
        QCOMPARE(changed.size(), 1);
        const QJsonObject after = settingsJson(store->settings);
        QCOMPARE(changedKeys(before, after), QStringList{key});
        // Wraps the one value in an object of its own and compares its compact text, for example
        // {"syncMinutes":10}. A 10 saved as a string would read {"syncMinutes":"10"} and fail.
        QCOMPARE(
            QString::fromUtf8(
                QJsonDocument(QJsonObject{{key, after.value(key)}}).toJson(QJsonDocument::Compact)),
            u"{\""_s + key + u"\":"_s + value + u"}"_s);
        // The file may be written after the signal, hence the retry. The search text has no space
        // after the colon, so it matches only compact JSON.
        QTRY_VERIFY(readAll(w.live.file(u"settings.json"_s))
                        .contains(QByteArray('"' + key.toUtf8() + "\":" + value.toUtf8())));
        // The page shows the new state after its rebuild.
        if (auto* tile = qobject_cast<SettingTile*>(widget)) {
            QTRY_VERIFY(!tile->isChecked());
        } else if (auto* picker = qobject_cast<QComboBox*>(widget)) {
            QTRY_COMPARE(picker->currentText(), choice);
        } else if (auto* segments = qobject_cast<SegmentedControl*>(widget)) {
            QTRY_COMPARE(segments->currentIndex(), choice.toInt());
        }
    }

    // The offline download: its choices, its quiet progress line, and «Очистить», which
    // takes the stored bodies off the disk.
    void offlineBodies() {
        SettingsWindow w;
        MailStore* store = w.store();
        // The body is put on disk by hand under the account's id, so the test needs no mail
        // server. Both exist before the page opens.
        memoryAccount(store, u"one"_s, 0);
        const QString body = w.live.file(u"bodies/one/INBOX_1/7_1.eml"_s);
        QVERIFY(QDir().mkpath(QFileInfo(body).path()));
        QFile file(body);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, 'x'));
        file.close();
        SettingsPage* page = w.open();
        QCOMPARE(itemTexts(page->offlinePicker()),
                 (QStringList{u"нет"_s, u"за 30 дней"_s, u"за год"_s, u"все"_s}));
        QCOMPARE(page->offlinePicker()->currentText(), u"за 30 дней"_s);
        // The formatter is static and is checked on its own first; the same numbers then go
        // through the store to the row.
        QCOMPARE(SettingsPage::offlineProgressText(OfflineProgress{12340, 20000, true}),
                 u"Загружено для чтения без сети: 12 340 из 20 000"_s);
        store->offline = OfflineProgress{12340, 20000, true};
        poke(store);
        // Only the beginning is compared, because the occupied size that follows depends on what
        // is on the disk.
        QTRY_VERIFY(page->offlineRow()->subtitle().startsWith(
            u"Загружено для чтения без сети: 12 340 из 20 000 · занято "_s));
        QTest::mouseClick(page->findChild<QPushButton*>(u"clearOffline"_s), Qt::LeftButton);
        // The deletion may finish after the click has returned, so the file is watched until it is
        // gone.
        QTRY_VERIFY(!QFile::exists(body));
    }

    // Space and Enter flip a switch as a click does.
    void switchesByKeyboard() {
        SettingsWindow w;
        SettingsPage* page = w.open();
        SettingTile* images = page->blockImagesSwitch();
        // The switch starts on, so Space must turn it off and Enter on again. Both directions are
        // covered, and a key that did nothing would leave the wrong value behind.
        images->setFocus();
        QTest::keyClick(images, Qt::Key_Space);
        QVERIFY(!w.store()->settings.blockImages);
        QTest::keyClick(images, Qt::Key_Return);
        QVERIFY(w.store()->settings.blockImages);
    }

    // A value that the drop-down does not offer (from an older settings file) is shown
    // as it is, not as some other choice.
    void pickerShowsAValueItDoesNotOffer() {
        SettingsWindow w;
        // Set before the page opens, so the drop-down is built with the odd value and no poke() is
        // needed.
        w.store()->settings.syncMinutes = 7;
        SettingsPage* page = w.open();
        QCOMPARE(page->syncMinutesPicker()->currentText(), u"каждые 7 мин"_s);
        // The eight regular intervals and the extra entry for 7.
        QCOMPARE(page->syncMinutesPicker()->count(), 9);
        choose(page->syncMinutesPicker(), u"каждые 15 мин"_s);
        QCOMPARE(w.store()->settings.syncMinutes, 15);
        // Once a regular value is chosen, the rebuild drops the extra entry: 9 goes back to 8. The
        // rebuild comes after the change of the store, hence the retry.
        QTRY_COMPARE(page->syncMinutesPicker()->count(), 8);
        QCOMPARE(page->syncMinutesPicker()->currentText(), u"каждые 15 мин"_s);
    }

    // Changing the interval from 3 to 10 restarts the synchronisation timer; the other
    // settings leave it running as it is.
    void onlyTheIntervalRestartsTheTimer() {
        SettingsWindow w;
        MailStore* store = w.store();
        // The store counts its interval in units of this length. It is set before init() so that
        // the timer runs in real minutes: the default of 3 gives 180000 ms.
        store->clock.minute = std::chrono::milliseconds(60000);
        await(store->init());
        SettingsPage* page = w.open();
        // A restart shows as a different QTimer object, so the address is kept and compared. An
        // equal address means that the countdown was left alone.
        QTimer* running = store->syncTimer;
        QCOMPARE(running->interval(), 3 * 60000);

        // Three different kinds of control change three other settings, and none of them may touch
        // the timer.
        QTest::mouseClick(page->screenerSwitch(), Qt::LeftButton);
        QTest::mouseClick(page->themePicker()->segment(2), Qt::LeftButton);
        choose(page->undoSecondsPicker(), u"10 сек"_s);
        QCOMPARE(store->syncTimer, running);
        QVERIFY(running->isActive());

        choose(page->syncMinutesPicker(), u"каждые 10 мин"_s);
        QVERIFY(store->syncTimer != running);
        QVERIFY(store->syncTimer->isActive());
        QCOMPARE(store->syncTimer->interval(), 10 * 60000);
        // The same interval again is no change.
        running = store->syncTimer;
        choose(page->syncMinutesPicker(), u"каждые 10 мин"_s);
        QCOMPARE(store->syncTimer, running);
    }

    // The theme segment switches the window's theme at once, cross-fading.
    void themeAppliesAtOnce() {
        SettingsWindow w(QSize(1100, 860), u"system"_s);
        SettingsPage* page = w.open();
        QCOMPARE(w.theme->brightness(), Brightness::light);
        QTest::mouseClick(page->themePicker()->segment(2), Qt::LeftButton);
        QTRY_COMPARE(w.theme->brightness(), Brightness::dark);
        // The application palette is checked too, since widgets that paint from the palette depend
        // on it and not on the theme object.
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x11, 0x12, 0x18));
        QTest::mouseClick(page->themePicker()->segment(0), Qt::LeftButton);
        QTRY_COMPARE(w.theme->brightness(), Brightness::light);  // the system is light here
        QCOMPARE(w.store()->settings.theme, u"system"_s);
    }

    // One row per account, in the store's order: the badge in the account's colour, the
    // address, and the store's error in the error colour or else the two hosts.
    void accountRowsFollowTheStore() {
        SettingsWindow w(QSize(1100, 860), u"light"_s);
        MailStore* store = w.store();
        memoryAccount(store, u"first"_s, 9);
        SettingsPage* page = w.open();
        // This pointer is used to the end of the test. Updates must therefore fill the existing
        // row with new texts rather than build another row.
        SettingTile* first = page->accountRow(u"first"_s);
        QVERIFY(first);
        QCOMPARE(first->title(), u"first@example.org"_s);
        QCOMPARE(first->subtitle(), u"imap.first.example · smtp.first.example"_s);
        QCOMPARE(first->subtitleTone(), SettingTile::Tone::muted);
        // The badge reports the stored index 9 and not the reduced 1.
        QCOMPARE(first->findChild<AccountBadge*>()->colorIndex(), 9);  // colour 9 % 8 = 1
        auto* edit = first->findChild<QToolButton*>(u"editAccount"_s);
        auto* remove = first->findChild<QToolButton*>(u"removeAccount"_s);
        QCOMPARE(edit->toolTip(), u"Изменить"_s);
        QCOMPARE(edit->accessibleName(), u"Изменить"_s);
        QCOMPARE(remove->toolTip(), u"Удалить ящик из программы"_s);
        QCOMPARE(remove->accessibleName(), u"Удалить ящик из программы"_s);

        // An error replaces the hosts, in the error colour, until the store clears it.
        store->errors.insert(u"first"_s,
                             u"Нет связи с сервером. Проверьте интернет и адрес "
                             u"сервера."_s);
        poke(store);
        QTRY_COMPARE(first->subtitle(),
                     u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s);
        QCOMPARE(first->subtitleTone(), SettingTile::Tone::error);
        // Both halves are needed: the error colour must appear and the normal text colour must
        // not, otherwise a label with mixed colours would pass.
        QVERIFY(drawsIn(first->subtitleLabel(), colorScheme().error));
        QVERIFY(!drawsIn(first->subtitleLabel(), colorScheme().onSurface));
        store->errors.remove(u"first"_s);
        poke(store);
        QTRY_COMPARE(first->subtitle(), u"imap.first.example · smtp.first.example"_s);
        QVERIFY(drawsIn(first->subtitleLabel(), colorScheme().onSurfaceVariant));
        QVERIFY(!drawsIn(first->subtitleLabel(), colorScheme().error));
        QVERIFY(!drawsIn(first->subtitleLabel(), colorScheme().onSurface));

        // New accounts come in their order, before "Добавить ящик"; the rows stay the same
        // widgets.
        memoryAccount(store, u"second"_s, 1);
        // Turns [first, second] into [second, first]. The newer row must then stand above the
        // older one, which shows that rows follow the store's list and not the order in which they
        // were made.
        store->accounts.prepend(store->accounts.takeLast());
        poke(store);
        QTRY_VERIFY(page->accountRow(u"second"_s));
        QCOMPARE(page->sections()[0]->rows(),
                 (QList<QWidget*>{page->accountRow(u"second"_s), first, page->addAccountRow()}));
        store->accounts.removeIf([](const AccountPtr& a) { return a->id == u"second"_s; });
        poke(store);
        QTRY_COMPARE(page->sections()[0]->rows(), (QList<QWidget*>{first, page->addAccountRow()}));
        // Still the same widget after another row was inserted above it and removed again.
        QCOMPARE(page->accountRow(u"first"_s), first);
    }

    void rowsOpenTheirPages() {
        SettingsWindow w;
        MailStore* store = w.store();
        // Added before the page opens, so its row is there from the start.
        const AccountPtr account = memoryAccount(store, u"acc"_s, 0);
        SettingsPage* page = w.open();

        QTest::mouseClick(page->addAccountRow(), Qt::LeftButton);
        // The new page must be on top as soon as the click returns. The cast gives null for any
        // other page, so this also checks which page was opened.
        auto* adding = qobject_cast<AccountWizard*>(w.app->pages()->top());
        QVERIFY(adding);
        QVERIFY(!adding->editing());
        closePage(adding);
        // Leaving a page may take a moment, so the next click waits until the settings are on top
        // again.
        QTRY_COMPARE(w.app->pages()->top(), page);

        QTest::mouseClick(page->accountRow(u"acc"_s)->findChild<QToolButton*>(u"editAccount"_s),
                          Qt::LeftButton);
        auto* editing = qobject_cast<AccountWizard*>(w.app->pages()->top());
        QVERIFY(editing);
        QVERIFY(editing->editing());
        // The wizard opened from a row is filled from that row's account, whereas the one opened
        // by the add row is not in editing mode.
        QCOMPARE(editing->emailField()->text(), account->email);
        QCOMPARE(editing->title()->text(), u"Настройки ящика"_s);
        closePage(editing);
        QTRY_COMPARE(w.app->pages()->top(), page);

        // The rules counter counts every rule, blocked ones included.
        store->decideSender(u"Anna@Example.org"_s, Box::imbox);
        store->decideSender(u"news@shop.example"_s, Box::feed);
        store->decideSender(u"spam@junk.example"_s, Box::blocked);
        // Three decisions were made, one of them with Box::blocked: a total of 3, of which 1 is
        // blocked.
        QTRY_COMPARE(page->rulesRow()->subtitle(), u"Всего: 3, заблокировано: 1"_s);
        QTest::mouseClick(page->rulesRow(), Qt::LeftButton);
        auto* rules = qobject_cast<SenderRulesPage*>(w.app->pages()->top());
        QVERIFY(rules);
        QCOMPARE(rules->model()->rowCount(), 3);
        QTest::keyClick(rules, Qt::Key_Escape);
        QTRY_COMPARE(w.app->pages()->top(), page);
        QTest::keyClick(page, Qt::Key_Escape);
        // Escape on the settings page closes that page too, leaving a single page on the stack.
        QTRY_COMPARE(w.app->pages()->depth(), 1);
    }

    // Tab walks the page in the order it is shown, and the page scrolls along.
    void keyboardOrderFollowsTheScreen() {
        // The lower window makes sure that the page has to scroll before the last control can be
        // seen.
        SettingsWindow w(QSize(1100, 700));
        memoryAccount(w.store(), u"one"_s, 0);
        memoryAccount(w.store(), u"two"_s, 1);
        SettingsPage* page = w.open();
        // The walk starts from the back button, so the first Tab must land on the first account's
        // edit button.
        QTRY_VERIFY(page->backButton()->hasFocus());
        // A segmented choice is one stop, at its chosen segment (arrows move inside).
        const QStringList expected{u"editAccount"_s,   u"removeAccount"_s, u"editAccount"_s,
                                   u"removeAccount"_s, u"addAccount"_s,    u"screenerOn"_s,
                                   u"senderRules"_s,   u"blockImages"_s,   u"markSeenOnOpen"_s,
                                   u"syncMinutes"_s,   u"undoSeconds"_s,   u"notifyNew"_s,
                                   u"offlineDays"_s,   u"clearOffline"_s,  u"segment0"_s,
                                   u"aiKey"_s,         u"aiModel"_s,       u"aiAddress"_s,
                                   u"aiSave"_s,        u"aiTest"_s,        u"segment0"_s};
        QStringList visited;
        // Object names repeat: both accounts have an "editAccount", and "segment0" occurs in two
        // segmented controls. The widgets are kept beside the names to tell them apart afterwards.
        QList<QWidget*> widgets;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            // The key goes to whichever widget has the focus now, since that is where the next
            // step starts.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            visited.append(focus ? focus->objectName() : QString());
            widgets.append(focus);
        }
        QCOMPARE(visited, expected);
        // The two accounts' buttons in their order, and the focused control is in view.
        QCOMPARE(widgets[0]->parentWidget(), page->accountRow(u"one"_s));
        QCOMPARE(widgets[2]->parentWidget(), page->accountRow(u"two"_s));
        QWidget* last = widgets.last();
        // visibleRegion() is clipped by the scroll area, so its height reaches the full height of
        // the widget only when the widget is scrolled completely into view.
        QTRY_COMPARE(last->visibleRegion().boundingRect().height(), last->height());
        QVERIFY(page->scrollArea()->verticalScrollBar()->value() > 0);
        // The arrows choose within the theme's segments, as with radio buttons.
        QCOMPARE(last, page->themePicker()->segment(0));
        QTest::keyClick(last, Qt::Key_Right);
        QCOMPARE(w.store()->settings.theme, u"light"_s);
        // The focus moves along with the choice, and the setting has already changed: no extra key
        // is needed to confirm it.
        QVERIFY(page->themePicker()->segment(1)->hasFocus());
        // Shift+Tab walks back.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        // From segment 1 the way back leads to the control before the group and not to segment 0,
        // so the group is a single stop in this direction too.
        QCOMPARE(QApplication::focusWidget()->objectName(), u"aiTest"_s);
    }

    // "Отмена" and closing the dialog keep the account; "Убрать" wipes its caches,
    // bodies, folder list and password.
    void removalAsksFirst_data() {
        QTest::addColumn<QString>("answer");  // the button, or "escape"
        QTest::addColumn<bool>("removed");
        QTest::newRow("Отмена") << u"Отмена"_s << false;
        QTest::newRow("dismissed") << u"escape"_s << false;
        QTest::newRow("Убрать") << u"Убрать"_s << true;
    }

    // First makes sure that the cache, the body, the folder list and the password all exist, then
    // answers the dialog and checks the same four again. Without the first half, their absence
    // after the removal would prove nothing.
    void removalAsksFirst() {
        QFETCH(QString, answer);
        QFETCH(bool, removed);
        QV_REQUIRE_TESTENV();
        SettingsWindow w;
        MailStore* store = w.store();
        await(store->init());
        const MailUser user = TestEnv::newUser(u"settings-remove"_s);
        // Delivered before the account is added, so that the message can be found in the inbox
        // right after.
        TestEnv::deliver(user, makeMessage(u"Анна <anna@example.org>"_s, user.email, u"Отчёт"_s,
                                           u"Текст отчёта"_s));
        const AccountPtr account = w.live.add(user);
        const HeaderPtr header = w.live.bySubject(account->id, u"INBOX"_s, u"Отчёт"_s);
        QVERIFY(header);
        // Loading the body is what gives the account a directory under bodies/.
        await(store->loadBody(header));
        // A copy of the id, used for paths and lookups after the account has left the store.
        const QString id = account->id;
        QTRY_VERIFY(QDir(w.live.file(u"cache/"_s + id)).exists());
        QVERIFY(QDir(w.live.file(u"bodies/"_s + id)).exists());
        QVERIFY(QFile::exists(w.live.file(u"folders/"_s + id + u".json"_s)));
        QVERIFY(await(store->password(id)));

        SettingsPage* page = w.open();
        QTest::mouseClick(page->accountRow(id)->findChild<QToolButton*>(u"removeAccount"_s),
                          Qt::LeftButton);
        // The pointer is taken only once the dialog is known to exist; openDialog() is tested for
        // null here and dereferenced below.
        QTRY_VERIFY(openDialog<AskDialog>());
        AskDialog* dialog = openDialog<AskDialog>();
        QCOMPARE(dialog->heading(), u"Убрать "_s + user.email + u"?"_s);
        QCOMPARE(dialog->text(),
                 u"Ящик будет удалён только из Quorvel: письма на сервере останутся. Локальный "
                 u"кэш и пароль будут стёрты."_s);
        QCOMPARE(buttonTexts(dialog), (QStringList{u"Отмена"_s, u"Убрать"_s}));
        if (answer == u"escape"_s) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            // The button list and the text list share their order, so the index of a text is the
            // index of its button: "Отмена" is 0 and "Убрать" is 1. The comparison above ensures
            // that the answer is found.
            QTest::mouseClick(dialog->buttons()[buttonTexts(dialog).indexOf(answer)],
                              Qt::LeftButton);
        }
        QTRY_VERIFY(!openDialog<AskDialog>());

        if (removed) {
            // The accounts file is written last, after the caches and the secret are gone.
            QTRY_VERIFY(!readAll(w.live.file(u"accounts.json"_s)).contains(id.toUtf8()));
            QVERIFY(store->accounts.isEmpty());
            QTRY_VERIFY(!page->accountRow(id));
            QCOMPARE(page->sections()[0]->rows(), QList<QWidget*>{page->addAccountRow()});
            QVERIFY(!QDir(w.live.file(u"cache/"_s + id)).exists());
            QVERIFY(!QDir(w.live.file(u"bodies/"_s + id)).exists());
            QVERIFY(!QFile::exists(w.live.file(u"folders/"_s + id + u".json"_s)));
            QVERIFY(!await(store->password(id)));
            // The mail stays on the server.
            QCOMPARE(countOnServer(user, u"INBOX"_s), 1);
        } else {
            QCOMPARE(store->accounts.size(), 1);
            QVERIFY(page->accountRow(id));
            QVERIFY(QDir(w.live.file(u"cache/"_s + id)).exists());
            QVERIFY(QDir(w.live.file(u"bodies/"_s + id)).exists());
            QVERIFY(QFile::exists(w.live.file(u"folders/"_s + id + u".json"_s)));
            // Compared with the real password and not just for presence, so a refused removal must
            // leave the secret unchanged.
            QCOMPARE(await(store->password(id)), std::optional<QString>(user.password));
            w.live.waitIdle(id);
        }
    }

    // An account whose server cannot be reached shows why; fixed through the wizard
    // opened from its row, it is saved, the error goes and the next synchronisation uses
    // the new settings.
    void editingThroughTheWizard() {
        QV_REQUIRE_TESTENV();
        SettingsWindow w;
        MailStore* store = w.store();
        await(store->init());
        const MailUser user = TestEnv::newUser(u"settings-edit"_s);
        TestEnv::deliver(user, makeMessage(u"Борис <boris@example.org>"_s, user.email,
                                           u"Пришло после правки"_s, u"Текст"_s));
        auto account = std::make_shared<AccountConfig>(liveAccountFor(user));
        // Nothing listens on this port, so the first synchronisation must fail while the rest of
        // the account is valid.
        account->imapPort = closedPort();
        await(store->addAccount(account, user.password));
        SettingsPage* page = w.open();
        SettingTile* row = page->accountRow(account->id);
        QTRY_COMPARE(row->subtitleTone(), SettingTile::Tone::error);
        // Compared with the store's own text, so this does not depend on how the connection error
        // is worded.
        QCOMPARE(row->subtitle(), store->errors.value(account->id));
        // The message has not arrived yet, so its arrival further down can only come from the
        // corrected port.
        QVERIFY(!w.live.bySubject(account->id, u"INBOX"_s, u"Пришло после правки"_s));

        QTest::mouseClick(row->findChild<QToolButton*>(u"editAccount"_s), Qt::LeftButton);
        auto* wizard = qobject_cast<AccountWizard*>(w.app->pages()->top());
        QVERIFY(wizard);
        // Without clearing, the typed digits would be added to the port number already in the
        // field.
        wizard->imapPortField()->clear();
        QTest::keyClicks(wizard->imapPortField(), QString::number(TestEnv::port("IMAPS_PORT")));
        QTest::mouseClick(wizard->mainButton(), Qt::LeftButton);
        // Saving involves real servers, so this waits up to 60 seconds instead of the default 5.
        QTRY_COMPARE_WITH_TIMEOUT(w.app->pages()->top(), page, 60000);

        // Still the same object: saving updates the account in place, which is why the new port
        // can be read through `account` on the next line.
        QCOMPARE(store->accounts.first(), account);
        QCOMPARE(account->imapPort, TestEnv::port("IMAPS_PORT"));
        QTRY_VERIFY_WITH_TIMEOUT(
            w.live.bySubject(account->id, u"INBOX"_s, u"Пришло после правки"_s), 60000);
        // The errors are looked at only when the account's work has ended, so that a
        // synchronisation still under way cannot change the answer.
        w.live.waitIdle(account->id);
        QVERIFY(!store->errors.contains(account->id));
        QTRY_COMPARE(row->subtitle(), account->imapHost + u" · "_s + account->smtpHost);
        QCOMPARE(row->subtitleTone(), SettingTile::Tone::muted);
        QVERIFY(readAll(w.live.file(u"accounts.json"_s))
                    .contains(QByteArray("\"imapPort\":" + QByteArray::number(account->imapPort))));
    }

    // ---- screenshots ----

    void screenshots_data() { addThemeRows(); }

    void screenshots() {
        QFETCH(QString, setting);
        SettingsWindow w(QSize(1440, 860), setting);
        // Settings other than "dark" are expected to come out light. Waiting here keeps the
        // pictures from being taken in the middle of a theme change.
        QTRY_COMPARE(w.theme->brightness(),
                     setting == u"dark"_s ? Brightness::dark : Brightness::light);
        MailStore* store = w.store();
        // Only the address is replaced; the hosts derived from the id stay. This happens before
        // the page opens, so no poke() is needed.
        memoryAccount(store, u"ivan"_s, 0)->email = u"ivan.petrov@gmail.com"_s;
        const AccountPtr work = memoryAccount(store, u"work"_s, 3);
        work->email = u"i.petrov@company.ru"_s;
        store->errors.insert(u"work"_s,
                             u"Неверный логин или пароль. Для Gmail, Яндекса и "
                             u"Mail.ru нужен пароль приложения, а не обычный пароль."_s);
        store->decideSender(u"anna@example.org"_s, Box::imbox);
        store->decideSender(u"spam@junk.example"_s, Box::blocked);
        SettingsPage* page = w.open();
        const QString dir = screenshotDir();

        QTRY_COMPARE(page->rulesRow()->subtitle(), u"Всего: 2, заблокировано: 1"_s);
        QImage image = w.window.grab().toImage();
        // A pixel 3 from the left and 3 from the bottom lies outside the centred column: at a
        // width of 1440, a column of 720 leaves some 360 on either side. It must show the bare
        // window background of the current theme.
        QCOMPARE(image.pixelColor(3, image.height() - 3),
                 QApplication::palette().color(QPalette::Window));
        QVERIFY(image.save(dir + u"/settings-top-"_s + setting + u".png"_s));

        QScrollBar* bar = page->scrollArea()->verticalScrollBar();
        bar->setValue(bar->maximum());
        // The keys row is in the last section, so once all of it is visible the page has really
        // reached its end.
        QTRY_VERIFY(page->findChild<QWidget*>(u"aboutKeys"_s)->visibleRegion().boundingRect() ==
                    page->findChild<QWidget*>(u"aboutKeys"_s)->rect());
        QVERIFY(w.window.grab().toImage().save(dir + u"/settings-bottom-"_s + setting + u".png"_s));

        // Scrolls back up so that the account rows are in view behind the dialog.
        bar->setValue(0);
        QTest::mouseClick(page->accountRow(u"ivan"_s)->findChild<QToolButton*>(u"removeAccount"_s),
                          Qt::LeftButton);
        QTRY_VERIFY(openDialog<AskDialog>());
        // Existing and being shown are two steps, and a dialog that is not yet visible should not
        // be photographed.
        QTRY_VERIFY(openDialog<AskDialog>()->isVisible());
        QVERIFY(withDialogs(&w.window).save(dir + u"/settings-remove-account-"_s + setting +
                                            u".png"_s));
        openDialog<AskDialog>()->reject();
        QTRY_VERIFY(!openDialog<AskDialog>());
        // Rejecting the dialog counts as a refusal, so both accounts are still there.
        QCOMPARE(store->accounts.size(), 2);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output must be included after it,
// as the next line does; without it the meta-object code would be missing at link time.
QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"

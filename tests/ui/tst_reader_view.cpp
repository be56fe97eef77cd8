// The reader's widgets over a store whose message sources lie in its data directory (so
// bodies open without a server): the header block, chips, toolbar marks, menu, note and
// thread cards, the image banner and its buttons, plain text and empty bodies, the
// fallback when rendering fails, the source dialog, attachments, links, the AI summary
// against a recording loopback server, the two frames, and the screenshots.

#include <QBuffer>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>
#include <csignal>

#include "app/quorvel_app.h"
#include "app/theme.h"
#include "core/ai/ai_client.h"
#include "core/mail_engine/mail_body.h"
#include "core/store/store_fixture.h"
#include "ui/compose/address_field.h"
#include "ui/compose/compose_dialog.h"
#include "ui/compose/compose_page.h"
#include "ui/reader/mail_web_view.h"
#include "ui/reader/message_view.h"
#include "ui/reader/reader_pane.h"
#include "ui/reader/reader_parts.h"
#include "ui/reader_support.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/snack.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Returns the first visible top-level widget of type `D`, or null. Compose dialogs can appear some
// time after the click or link that asks for them, so the callers poll this inside `QTRY_VERIFY`
// and do not expect a result at once. Hidden dialogs are passed over, so one that was dismissed
// but not yet deleted is not taken for the new one.
template <class D>
D* openDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<D*>(w); d != nullptr && d->isVisible()) {
            return d;
        }
    }
    return nullptr;
}

// The senders and the recipient of the test messages. `kMe.email` is also the address of the
// account that `Reader` sets up, so the messages are addressed to the mailbox they lie in.
const Addr kShop(u"Магазин Ромашка"_s, u"news@shop.example"_s);
const Addr kAnna(u"Анна Смирнова"_s, u"anna@example.test"_s);
const Addr kMe(u"Алиса Петрова"_s, u"me@example.test"_s);

// Joins a complete message by hand, with names and subject as raw UTF-8 bytes. `extra` is inserted
// directly before `Content-Type`, so it has to consist of whole header lines, each with its own
// `\r\n`; without the last one it would run into the next header.
QByteArray mimeMessage(const Addr& from, const QString& subject, const QByteArray& contentType,
                       const QByteArray& body, const QByteArray& extra = {}) {
    return "From: " + from.full().toUtf8() + "\r\nTo: " + kMe.full().toUtf8() +
           "\r\nSubject: " + subject.toUtf8() +
           "\r\nDate: Tue, 10 Mar 2026 09:15:00 +0300\r\nMIME-Version: 1.0\r\n" + extra +
           "Content-Type: " + contentType + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body +
           "\r\n";
}

// The declared charset has to agree with `toUtf8()`, or the Cyrillic text of the body would be
// decoded wrongly.
QByteArray htmlMessage(const Addr& from, const QString& subject, const QString& html) {
    return mimeMessage(from, subject, "text/html; charset=utf-8", html.toUtf8());
}

QByteArray textMessage(const Addr& from, const QString& subject, const QString& text) {
    return mimeMessage(from, subject, "text/plain; charset=utf-8", text.toUtf8());
}

// A newsletter with two remote pictures and one tracking pixel.
QString newsletter(const QString& remote) {
    // `remote` is put directly before paths such as `/hero.png`, so it must not end in a slash.
    // The sizes matter: the two 560-pixel pictures are expected to load once images are allowed,
    // while the 1×1 `open.gif` is expected to be counted as a spy pixel and never requested.
    return u"<div style=\"max-width:600px\"><h2 style=\"color:#b45309\">Весенняя распродажа</h2>"
           "<p>Здравствуйте! Только до воскресенья — скидки до 40% на всё для сада.</p>"
           "<img src=\""_s +
           remote +
           u"/hero.png\" width=\"560\" height=\"180\" alt=\"Распродажа\">"
           "<p>Семена, инструменты, горшки и удобрения.</p>"
           "<img src=\""_s +
           remote +
           u"/catalog.png\" width=\"560\" height=\"120\">"
           "<img src=\""_s +
           remote +
           u"/open.gif?id=7\" width=\"1\" height=\"1\">"
           "<p><a href=\"https://shop.example/catalog\">Открыть каталог</a></p></div>"_s;
}

// Receives what the program hands to the system: URLs of links and files.
class Launcher : public QObject {
    Q_OBJECT

public:
    // Qt calls the receiver's slot by its name, "open", so renaming the slot means changing this
    // string too. While the object lives, the listed schemes end up in `opened` and no browser or
    // other program is started.
    explicit Launcher(const QStringList& schemes) : schemes_(schemes) {
        for (const QString& scheme : schemes_) {
            QDesktopServices::setUrlHandler(scheme, this, "open");
        }
    }
    // URL handlers belong to the whole process, so they are given back here. The scope of a
    // `Launcher` variable is therefore exactly the time in which links are caught.
    ~Launcher() override {
        for (const QString& scheme : schemes_) {
            QDesktopServices::unsetUrlHandler(scheme);
        }
    }
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }

private:
    QStringList schemes_;
};

// A PNG picture for the loopback "remote" server of the screenshots.
QByteArray picture(const QColor& color, const QSize& size) {
    // The label's font is a quarter of the picture's height, so a 560×180 picture gets 45-pixel
    // digits and the text fits at other sizes as well.
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(size.height() / 4);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, u"−40%"_s);
    // Painting has to be finished before the image is encoded below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// True once a web view shows its current document at its current size: something is
// drawn, and a body that fits shows no scroll bar of its own (a frame drawn before the
// last resize still has one).
bool isPainted(MailWebView* view) {
    // Works in two passes over a grab of the view. The first looks for anything that differs from
    // the background, the second, only for a body that fits, looks for a leftover scroll bar at
    // the right edge. Callers poll it, so a false answer means "not yet".
    const QImage image = view->grab().toImage();
    // The top left pixel stands for the background colour, so content that covered that corner in
    // one flat colour would not be told from an empty page.
    const QRgb background = image.pixel(0, 0);
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; y += 2) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        // The 16 columns at the right are left out, otherwise a scroll bar on a still blank page
        // would count as drawn content. One differing pixel is enough, so every second row will
        // do.
        for (int x = 0; x < image.width() - 16; ++x) {
            if (line[x] != background) {
                drawn = true;
                break;
            }
        }
    }
    // An unknown content height counts as `INT_MAX`, taller than any view. In that case, and for a
    // body that really is taller, a scroll bar is legitimate and only `drawn` decides: content of
    // 400 in a view of 300 returns true as soon as something is drawn.
    if (!drawn || view->contentHeight().value_or(INT_MAX) > view->height()) {
        return drawn;
    }
    // The content fits here, so the strip at the right must be plain background. Each row is
    // checked this time, and any other pixel means that the frame comes from before the last
    // resize.
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = image.width() - 16; x < image.width(); ++x) {
            if (line[x] != background) {
                return false;
            }
        }
    }
    return true;
}

// The picture of a window as it is on screen. A plain grab leaves out what the web views
// draw through their own surfaces, so their own grabs are laid over it.
QImage screenshot(QWidget* window) {
    // The base layer holds the ordinary widgets; the areas of the web views are painted over it
    // one by one.
    QImage image = window->grab().toImage();
    QPainter painter(&image);
    for (QWebEngineView* view : window->findChildren<QWebEngineView*>()) {
        // Only the part of the view that is really on screen is used. A view scrolled partly out
        // of sight would otherwise be pasted over the widgets next to it.
        const QRect visible = view->visibleRegion().boundingRect();
        if (!view->isVisible() || visible.isEmpty()) {
            continue;
        }
        // The grab is cut to `visible`, so it has to be placed at that rectangle's corner,
        // translated into the window's coordinates, and not at the corner of the view.
        painter.drawPixmap(view->mapTo(window, visible.topLeft()), view->grab(visible));
    }
    return image;
}

// The real root over a store on a temporary data directory, with the reader pane as its
// top page. Messages are put into the store's cache and their sources into the data
// directory, so loadBody reads them from the disk.
struct Reader {
    // Declared first and so destroyed last: the directory is removed only after the store and the
    // window that work on it are gone.
    QTemporaryDir dir;
    std::unique_ptr<MailStore> store;
    QWidget window;
    ThemeController* theme = nullptr;
    QuorvelApp* app = nullptr;
    ReaderPane* pane = nullptr;
    AccountPtr account;
    qint64 nextUid = 100;

    // Sets up in the order of dependence: the store and its settings, the account, then the theme
    // controller and the app that are handed the store and the window. Settings changed by a test
    // after this point act on an app that is already running.
    explicit Reader(const QString& themeSetting = u"light"_s, QSize size = {1100, 860}) {
        store = std::make_unique<MailStore>(Storage(dir.path()),
                                            SecureSecretStore(u"QuorvelTestReader"_s));
        // A short delay keeps the waits brief in tests that look for a saved file, such as the
        // check of `settings.json` in `imageBanner`.
        store->clock.saveDelay = 20ms;
        // Opening a message should not alter it: headers are added as seen, and a test that
        // selects them sees no change of state it did not cause.
        store->settings.markSeenOnOpen = false;
        store->settings.theme = themeSetting;
        account = addAccount(u"acc1"_s, kMe.email, 0);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The callback gives the same answer on every machine, so the outcome does not depend on
        // the desktop that runs the tests.
        theme = new ThemeController(&window, [] { return std::optional<bool>(false); });
        app = new QuorvelApp(store.get(), theme, &window);
        layout->addWidget(app);
        pane = new ReaderPane;
        app->pages()->push(pane);
        window.resize(size);
        window.show();
    }
    // The app holds a raw pointer to the store, so it has to go first. Deleting it here also takes
    // it out of `window`, its parent, which is destroyed later with the other members and so does
    // not delete it again.
    ~Reader() {
        delete app;
        retire(store);
    }

    MessageView* view() const { return pane->messageView(); }

    // Puts the account straight into the store's list and returns the same shared object, so later
    // changes through the pointer are seen by the store. No signal is emitted here, so a test that
    // needs a second account adds it before opening a message.
    AccountPtr addAccount(const QString& id, const QString& email, int colorIndex) {
        auto a = std::make_shared<AccountConfig>();
        a->id = id;
        a->email = email;
        a->colorIndex = colorIndex;
        store->accounts.append(a);
        return a;
    }

    // The header and the source are independent of each other: what the header block shows comes
    // from the arguments and `tweak`, not from parsing `source`. A test that needs both to agree
    // has to pass the same values twice. The returned pointer is the one kept in the cache.
    HeaderPtr add(const QByteArray& source, const Addr& from, const QString& subject,
                  const std::function<void(MailHeader&)>& tweak = {}) {
        const QString key = cacheKey(account->id, u"INBOX"_s);
        // The folder's cache is made with the first message, and later messages join it.
        // `uidValidity` is one fixed value, so all of them belong to the same generation of the
        // folder.
        if (!store->caches.contains(key)) {
            auto cache = std::make_shared<FolderCache>();
            cache->uidValidity = 7;
            store->caches.insert(key, cache);
        }
        auto h = std::make_shared<MailHeader>();
        h->accountId = account->id;
        h->folderPath = u"INBOX"_s;
        h->uid = ++nextUid;
        h->from = from;
        h->to = {kMe};
        h->subject = subject;
        // Built in local time, so the header block shows "10 марта 2026, 09:15" in any time zone.
        // The `Date:` line inside the source, with its fixed +0300, plays no part in that.
        h->date = QDateTime(QDate(2026, 3, 10), QTime(9, 15)).toMSecsSinceEpoch();
        h->seen = true;
        h->messageId = u"<m"_s + QString::number(h->uid) + u"@example.test>"_s;
        // Runs after the defaults are set, so it can override any of them, and before the path of
        // the body file is worked out from the header. An empty `std::function` has to be skipped
        // because calling it would throw.
        if (tweak) {
            tweak(*h);
        }
        (*store->caches.find(key))->items.prepend(h);
        // The store itself names the file, so `loadBody` looks in the same place. The folders on
        // the way may not exist yet, hence `mkpath`.
        const QString path = store->storage.path(store->_bodyFile(*h));
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(source);
        }
        return h;
    }

    // Selects `h` and waits until its body has settled.
    void open(const HeaderPtr& h) {
        // The wait has two steps. Until the view has taken over `h`, its body state still
        // describes the previous message and could already read "shown". A failed body ends the
        // wait too, so tests of rendering errors can use this. The `QTRY` macros leave with a bare
        // `return`, which is why the method returns nothing.
        store->select(h);
        QTRY_VERIFY(view()->message() == h);
        QTRY_VERIFY2_WITH_TIMEOUT(
            view()->bodyState() == MessageView::BodyState::shown ||
                view()->bodyState() == MessageView::BodyState::failed,
            qPrintable(u"the body is still in state %1"_s.arg(int(view()->bodyState()))), 30000);
    }

    // Searches the whole window by object name and gives null when nothing matches. With a
    // `ReaderPage` pushed, the pane beneath has children with the same names, so such tests search
    // under the page's own view instead.
    template <class W = QWidget>
    W* find(const QString& name) const {
        return window.findChild<W*>(name);
    }
    // An empty string stands for "no snack", so tests can compare or wait for a text without
    // handling null first.
    QString snack() const {
        Snack* s = app->snackHost()->current();
        return s != nullptr ? s->message() : QString();
    }
};

}  // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name with
// `_data` added. Each test builds its own `Reader`, so settings, sender rules and caches do not
// carry over from one row to the next.
class TestReaderView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyState() {
        Reader r;
        QVERIFY(!r.pane->showsMessage());
        EmptyState* empty = r.pane->emptyState();
        QCOMPARE(empty->title(), u"Выберите письмо"_s);
        QCOMPARE(empty->subtitle(),
                 u"Горячие клавиши: C — написать, R — ответить, E — архив, J/K — "
                 u"следующее/предыдущее, L — ответить позже, H — напомнить, / — поиск."_s);
        // Nothing under the hint: no second line with the program's name.
        QVERIFY(empty->action() == nullptr);
        QVERIFY(empty->findChild<QLabel*>(u"readerBrand"_s) == nullptr);
        for (const QLabel* label : empty->findChildren<QLabel*>()) {
            // A hidden label with the name is accepted; only one the user could see fails the
            // test.
            QVERIFY2(!label->isVisible() || label->text() != u"Quorvel"_s,
                     "a line with the program's name");
        }
        // A selection that names no known message shows the same.
        r.store->selectedKey = u"acc1|INBOX|999"_s;
        // The key is written directly, without `select`, so nothing announces the change and the
        // signal has to be emitted by hand. Uid 999 was given to no message, which makes this a
        // selection that leads nowhere.
        Q_EMIT r.store->changed();
        QCoreApplication::processEvents();
        QVERIFY(!r.pane->showsMessage());
        // The web view is made only once a body is shown.
        QVERIFY(r.view()->webView() == nullptr);
    }

    void headerBlock() {
        Reader r;
        const HeaderPtr h =
            r.add(textMessage(kAnna, u""_s, u"Привет"_s), kAnna, QString(), [](MailHeader& m) {
                // Two addresses in To and one in Cc make three recipients, one more than the
                // closed line has room for; the reply address is a fourth that must not be counted
                // among them.
                m.to = {kMe, Addr(QString(), u"team@example.test"_s)};
                m.cc = {Addr(u"Олег"_s, u"oleg@example.test"_s)};
                m.replyTo = Addr(u"Анна (работа)"_s, u"anna@work.example"_s);
            });
        r.open(h);
        QCOMPARE(r.find<QLabel>(u"subject"_s)->text(), u"(без темы)"_s);
        QVERIFY(r.find<QLabel>(u"sender"_s)->text().contains(u"<b>Анна Смирнова</b>"_s));
        QVERIFY(r.find<QLabel>(u"sender"_s)->text().contains(u"anna@example.test"_s));
        QCOMPARE(r.find<QLabel>(u"date"_s)->text(), u"10 марта 2026, 09:15"_s);
        auto* recipients = r.find<ClickableLabel>(u"recipients"_s);
        // The closed line names two recipients and counts the rest: 3 − 2 gives "+1". The
        // account's owner is shown by name, the address without a name as it is.
        QCOMPARE(recipients->text(), u"кому: Алиса Петрова, team@example.test +1 ▾"_s);
        QTest::mouseClick(recipients, Qt::LeftButton);
        // The open form has one line each for To, Cc and the reply address, with full addresses.
        // The arrow at the end belongs to the closed form only, which is how the next check
        // recognises it.
        QCOMPARE(recipients->text(),
                 u"Кому: Алиса Петрова <me@example.test>, team@example.test\nКопия: Олег "
                 u"<oleg@example.test>\nОтвет на: Анна (работа) <anna@work.example>"_s);
        QTest::mouseClick(recipients, Qt::LeftButton);
        QVERIFY(recipients->text().endsWith(u" ▾"_s));
        // A sender without a name: the address alone.
        const HeaderPtr bare =
            r.add(textMessage(Addr(QString(), u"x@example.test"_s), u"s"_s, u"t"_s),
                  Addr(QString(), u"x@example.test"_s), u"Тема"_s);
        r.open(bare);
        QCOMPARE(r.find<QLabel>(u"sender"_s)->text(), u"<b>x@example.test</b>"_s);
        QCOMPARE(r.find<QLabel>(u"subject"_s)->text(), u"Тема"_s);
        // Another message starts with the details closed again.
        QVERIFY(!r.view()->detailsOpen());
    }

    // An empty `decision` leaves the sender without a rule. The other names go through
    // `boxFromName`, whose result is dereferenced unchecked in the test, so each has to be a name
    // it knows.
    void chips_data() {
        QTest::addColumn<QString>("decision");  // the sender's box, or "" for the screener
        QTest::addColumn<bool>("twoAccounts");
        QTest::addColumn<bool>("snoozed");
        QTest::addColumn<QStringList>("chips");
        QTest::newRow("important, one account") << u"imbox"_s << false << false << QStringList();
        QTest::newRow("new sender")
            << QString() << false << false << QStringList{u"Новый отправитель"_s};
        QTest::newRow("newsletters") << u"feed"_s << false << false << QStringList{u"Рассылки"_s};
        // The account's address appears as a chip only when there is a second account; with a
        // single one it would tell the reader nothing.
        QTest::newRow("receipts, two accounts")
            << u"paper"_s << true << false << QStringList{u"Чеки"_s, u"me@example.test"_s};
        QTest::newRow("blocked, snoozed")
            << u"blocked"_s << false << true
            << QStringList{u"Заблокированные"_s, u"Вернётся 20 марта 2030, 09:00"_s};
    }

    void chips() {
        QFETCH(QString, decision);
        QFETCH(bool, twoAccounts);
        QFETCH(bool, snoozed);
        QFETCH(QStringList, chips);
        Reader r;
        if (twoAccounts) {
            r.addAccount(u"acc2"_s, u"other@example.test"_s, 3);
        }
        const HeaderPtr h = r.add(textMessage(kShop, u"s"_s, u"t"_s), kShop, u"s"_s);
        if (!decision.isEmpty()) {
            r.store->decideSender(kShop.email, *boxFromName(decision));
        }
        if (snoozed) {
            // Local time again, so the chip's "09:00" holds in any time zone.
            r.store->snooze(h, QDateTime(QDate(2030, 3, 20), QTime(9, 0)).toMSecsSinceEpoch());
        }
        r.open(h);
        QStringList shown;
        // The texts are compared as a list, so their order is checked as well: the sender's box
        // comes before the account or the reminder.
        for (Chip* chip : r.find(u"chips"_s)->findChildren<Chip*>()) {
            shown.append(chip->text());
        }
        QCOMPARE(shown, chips);
        QCOMPARE(r.find(u"chips"_s)->isVisible(), !chips.isEmpty());
    }

    void toolbarMarks_data() {
        QTest::addColumn<bool>("narrow");
        QTest::addColumn<bool>("marked");
        QTest::newRow("wide, nothing set") << false << false;
        QTest::newRow("wide, everything set") << false << true;
        QTest::newRow("narrow") << true << false;
    }

    void toolbarMarks() {
        QFETCH(bool, narrow);
        QFETCH(bool, marked);
        Reader r;
        const HeaderPtr h = r.add(textMessage(kAnna, u"s"_s, u"t"_s), kAnna, u"s"_s);
        // All marks are set before the message is opened, so the buttons have to pick them up when
        // the view is filled. The flag is set on the shared header itself, the other three go
        // through the store.
        if (marked) {
            r.store->setReplyLater(h, true);
            r.store->setAside(h, true);
            r.store->snooze(h, QDateTime::currentMSecsSinceEpoch() + 3600000);
            h->flagged = true;
        }
        MessageView* view = r.view();
        // The narrow form is a page of its own on top of the pane, with its own `MessageView`.
        // From here on `view` is that one, and the wait makes sure it has followed the selection
        // made before it existed.
        if (narrow) {
            r.store->select(h);
            auto* page = new ReaderPage;
            r.app->pages()->push(page);
            view = page->messageView();
            QTRY_VERIFY(view->message() == h);
        } else {
            r.open(h);
        }
        struct Control {
            QString name;
            QString tip;
            QString markedTip;
        };
        const QList<Control> controls = {
            {u"replyAll"_s, u"Ответить всем (A)"_s, u"Ответить всем (A)"_s},
            {u"forward"_s, u"Переслать (F)"_s, u"Переслать (F)"_s},
            {u"archive"_s, u"В архив (E)"_s, u"В архив (E)"_s},
            {u"delete"_s, u"Удалить (Del)"_s, u"Удалить (Del)"_s},
            {u"replyLater"_s, u"Ответить позже (L)"_s, u"Убрать из «Ответить позже»"_s},
            {u"setAside"_s, u"Отложить"_s, u"Вернуть из «Отложено»"_s},
            {u"snooze"_s, u"Напомнить (H)"_s, u"Снять напоминание"_s},
            {u"flag"_s, u"Пометить (S)"_s, u"Пометить (S)"_s},
            {u"more"_s, u"Ещё"_s, u"Ещё"_s},
        };
        for (const Control& c : controls) {
            // Searched under `view` and not with `r.find`, because in the narrow row the covered
            // pane has buttons with the same names.
            auto* button = view->findChild<QToolButton*>(c.name);
            // The narrow view leaves these two out; `ReaderPage` has its own archive and delete
            // buttons, checked in `pageClosesWhenMessageGoes`.
            if (narrow && (c.name == u"archive"_s || c.name == u"delete"_s)) {
                QVERIFY2(button == nullptr, qPrintable(c.name));
                continue;
            }
            QVERIFY2(button != nullptr, qPrintable(c.name));
            const QString tip = marked ? c.markedTip : c.tip;
            QCOMPARE(button->toolTip(), tip);
            QCOMPARE(button->accessibleName(), tip);
            // These four are the buttons that can be switched on. The flag keeps the same tooltip
            // in both states, so for it the `marked` property is the only thing that tells them
            // apart.
            if (c.name == u"replyLater"_s || c.name == u"setAside"_s || c.name == u"snooze"_s ||
                c.name == u"flag"_s) {
                QCOMPARE(button->property("marked").toBool(), marked);
            }
        }
        QCOMPARE(view->findChild<QPushButton*>(u"reply"_s)->text(), u"Ответить"_s);
    }

    void moreMenu_data() {
        QTest::addColumn<bool>("note");
        QTest::addColumn<bool>("unsubscribe");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("plain") << false << false
                               << QStringList{u"Пометить непрочитанным"_s,
                                              u"Переместить в папку…"_s,
                                              u"Раздел для отправителя…"_s,
                                              u"Добавить заметку"_s,
                                              u"В спам"_s,
                                              u"Заблокировать отправителя"_s,
                                              u"Исходный текст письма"_s};
        QTest::newRow("note and list")
            << true << true
            << QStringList{u"Пометить непрочитанным"_s,    u"Переместить в папку…"_s,
                           u"Раздел для отправителя…"_s,   u"Изменить заметку"_s,
                           u"Отписаться от рассылки"_s,    u"В спам"_s,
                           u"Заблокировать отправителя"_s, u"Исходный текст письма"_s};
    }

    void moreMenu() {
        QFETCH(bool, note);
        QFETCH(bool, unsubscribe);
        QFETCH(QStringList, items);
        Reader r;
        const HeaderPtr h =
            r.add(textMessage(kShop, u"s"_s, u"t"_s), kShop, u"s"_s, [&](MailHeader& m) {
                if (unsubscribe) {
                    m.unsubscribe = u"https://shop.example/unsubscribe"_s;
                }
            });
        if (note) {
            r.store->setNote(h, u"Позвонить в пятницу"_s);
        }
        r.open(h);
        QMenu* menu = r.view()->moreMenu();
        // Stands in for opening the menu, so its items can be read without a popup on screen.
        Q_EMIT menu->aboutToShow();
        QStringList texts;
        for (QAction* a : menu->actions()) {
            texts.append(a->text());
        }
        // An exact comparison: an extra item fails it, and so does a separator, which would show
        // up as an empty text.
        QCOMPARE(texts, items);
        QCOMPARE(r.find<QPushButton>(u"unsubscribe"_s)->isVisible(), unsubscribe);
    }

    // "Заблокировать отправителя": decided at once, and "Отменить" puts back the rule the
    // sender had (none: the screener).
    void blockSender_data() {
        // An `int` and not a `Box`, so that −1 can say "no rule at all". Undoing the block must
        // then lead back to the screener and not to some stored box.
        QTest::addColumn<int>("before");  // -1: no rule
        QTest::addColumn<Box>("after");
        QTest::newRow("undecided") << -1 << Box::screener;
        QTest::newRow("filed under receipts") << int(Box::paper) << Box::paper;
        QTest::newRow("important") << int(Box::imbox) << Box::imbox;
    }

    void blockSender() {
        QFETCH(int, before);
        QFETCH(Box, after);
        Reader r;
        const HeaderPtr h = r.add(textMessage(kShop, u"s"_s, u"t"_s), kShop, u"s"_s);
        if (before >= 0) {
            r.store->decideSender(h->from.email, Box(before));
        }
        r.open(h);
        QMenu* menu = r.view()->moreMenu();
        Q_EMIT menu->aboutToShow();
        menu->findChild<QAction*>(u"block"_s)->trigger();
        // Checked without waiting, since the block takes effect at once with no question asked.
        // The chip, in contrast, is waited for below, because the view catches up a little later.
        QCOMPARE(r.store->boxOf(*h), Box::blocked);
        QCOMPARE(r.snack(), u"Отправитель заблокирован"_s);
        QTRY_VERIFY(r.find<Chip>(u"boxChip"_s) != nullptr);
        // The snack's button is the undo. It has to restore the rule from before the block: a
        // sender filed under receipts returns to `Box::paper`.
        r.app->snackHost()->current()->actionButton()->click();
        QCOMPARE(r.store->boxOf(*h), after);
    }

    void noteAndThread() {
        Reader r;
        const HeaderPtr first = r.add(textMessage(kAnna, u"План"_s, u"a"_s), kAnna, u"План"_s,
                                      [](MailHeader& m) { m.snippet = u"Первое письмо"_s; });
        const HeaderPtr second =
            r.add(textMessage(kMe, u"Re: План"_s, u"b"_s), kMe, u"Re: План"_s, [&](MailHeader& m) {
                // The thread is tied together through the headers alone, third to second to first,
                // since the sources carry no `In-Reply-To`. The dates are one and two hours after
                // the first message, which keeps the order clear.
                m.inReplyTo = first->messageId;
                m.date += 3600000;
            });
        const HeaderPtr third = r.add(textMessage(kAnna, u"Re: План"_s, u"c"_s), kAnna,
                                      u"Re: План"_s, [&](MailHeader& m) {
                                          m.inReplyTo = second->messageId;
                                          m.date += 7200000;
                                      });
        r.store->setNote(third, u"Ответить до пятницы"_s);
        r.open(third);
        auto* note = r.find<NoteCard>(u"noteCard"_s);
        QVERIFY(note->isVisible());
        QCOMPARE(note->note(), u"Ответить до пятницы"_s);
        auto* thread = r.find<ThreadCard>(u"threadCard"_s);
        QVERIFY(thread->isVisible());
        // The store's own answer is the yardstick for the title and the number of rows, so the
        // test checks that the card agrees with the store and needs no fixed count.
        const QList<HeaderPtr> others = r.store->threadOf(*third);
        QCOMPARE(thread->titleText(),
                 u"В этой переписке ещё писем: "_s + QString::number(others.size()));
        QVERIFY(!thread->isExpanded());
        QTest::mouseClick(thread->titleRow(), Qt::LeftButton);
        QVERIFY(thread->isExpanded());
        QCOMPARE(thread->rows().size(), others.size());
        // A row selects its message, which the pane then shows (with a fresh card).
        QTest::mouseClick(thread->rows().first(), Qt::LeftButton);
        QCOMPARE(r.store->selectedKey, std::optional<QString>(others.first()->key()));
        QTRY_VERIFY(r.view()->message() == others.first());
        // The expanded state belongs to the message shown before and must not carry over. The note
        // was set on the third message only, so its card disappears as well.
        QVERIFY(!thread->isExpanded());
        QVERIFY(!note->isVisible());
    }

    // Remote images: held back behind the banner until "Показать", for this message only;
    // "Всегда от этого отправителя" remembers the sender.
    void imageBanner() {
        // The server answers "not found" but still records what was asked for. That is enough
        // here, since the test is about which requests leave the program and not about the
        // pictures.
        RecordingServer remote;
        answerNotFound(remote);
        Reader r;
        const QString html = newsletter(remote.url());
        const HeaderPtr one =
            r.add(htmlMessage(kShop, u"Распродажа"_s, html), kShop, u"Распродажа"_s);
        const HeaderPtr two =
            r.add(htmlMessage(kShop, u"Ещё распродажа"_s, html), kShop, u"Ещё распродажа"_s);
        r.open(one);
        auto* banner = r.find<ImageBanner>(u"imageBanner"_s);
        QVERIFY(banner->isVisible());
        QCOMPARE(banner->text(), u"Картинки скрыты · шпионских пикселей: 1"_s);
        // All three remote images count as blocked, two pictures and one pixel, while the banner's
        // text gives only the number of pixels.
        QCOMPARE(r.view()->content().blocked, 3);
        QVERIFY(!r.view()->imagesAllowed());
        // Counts connections and not just requests, so even opening a socket to the sender's
        // server before consent would fail the test.
        QCOMPARE(remote.connections, 0);

        // A text field next in the focus chain, as the window's search field is: the
        // keyboard stays with the reader, so a J after the click is no typed letter.
        auto* field = new QLineEdit(&r.window);
        field->setObjectName(u"nextField"_s);
        field->show();
        QWidget::setTabOrder(banner->alwaysButton(), field);
        // Without an active window `QApplication::focusWidget()` is null, and the focus checks
        // below would have nothing to look at.
        r.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&r.window));
        // The button must hold the focus when the banner is hidden, for that is the moment Qt
        // looks for the next widget in the chain, here `field`.
        banner->showButton()->setFocus(Qt::MouseFocusReason);
        QTest::mouseClick(banner->showButton(), Qt::LeftButton);
        QTRY_VERIFY(r.view()->imagesAllowed());
        // Permission is given first and the body is rendered again after it, so this state has to
        // be waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->bodyState() == MessageView::BodyState::shown, 30000);
        QVERIFY(!banner->isVisible());
        QVERIFY2(QApplication::focusWidget() != field, "the focus went on to a text field");
        QVERIFY(r.view()->isAncestorOf(QApplication::focusWidget()) ||
                QApplication::focusWidget() == r.view());
        delete field;
        // The pixel is gone in every case; the pictures load, and only they.
        QVERIFY(r.find<QLabel>(u"trackerLine"_s)->isVisible());
        QCOMPARE(r.find<QLabel>(u"trackerLine"_s)->text(),
                 u"Шпионских пикселей заблокировано: 1"_s);
        // Two requests, not three: hero.png and catalog.png. The pixel is taken out of the page
        // even when images are allowed.
        QTRY_COMPARE_WITH_TIMEOUT(remote.requests.size(), 2, 30000);
        for (const Recorded& request : remote.requests) {
            QCOMPARE(fetchDest(request), QByteArray("image"));
            QVERIFY(!request.requestLine.contains("open.gif"));
        }
        // "Показать" is valid for this one message and must leave no trace in the settings,
        // otherwise the second message would open with its images.
        QVERIFY(!r.store->settings.imagesFrom.contains(kShop.email));

        // The next message of the same sender starts blocked again.
        r.open(two);
        QVERIFY(!r.view()->imagesAllowed());
        QVERIFY(banner->isVisible());
        QTest::mouseClick(banner->alwaysButton(), Qt::LeftButton);
        QTRY_VERIFY(r.view()->imagesAllowed());
        QCOMPARE(r.store->settings.imagesFrom, QStringList{kShop.email});
        // The settings file is written after the store's save delay, so the file is polled until
        // the address appears in it.
        QTRY_VERIFY(readAll(r.dir.path() + u"/settings.json"_s).contains("news@shop.example"));

        // And from now on the sender's messages open with their images.
        r.open(one);
        QVERIFY(r.view()->imagesAllowed());
        QVERIFY(!banner->isVisible());
    }

    // Which line stands above an HTML body.
    void bannerOrTrackerLine_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("imagesFromSender");
        QTest::addColumn<QString>("banner");  // "" when none
        QTest::addColumn<QString>("trackerLine");
        const QString pixel = u"<img src=\"https://t.example/o.gif\" width=\"1\" height=\"1\">"_s;
        const QString picture =
            u"<img src=\"https://t.example/p.png\" width=\"600\" height=\"300\">"_s;
        QTest::newRow("nothing remote") << u"<p>x</p>"_s << false << QString() << QString();
        // Pixels alone are enough to bring up the banner. Two of them give "2", and no pictures
        // are mentioned.
        QTest::newRow("pixels only") << u"<p>x</p>"_s + pixel + pixel << false
                                     << u"Картинки скрыты · шпионских пикселей: 2"_s << QString();
        // Without pixels the wording changes, and the number in brackets is that of the pictures.
        QTest::newRow("pictures only")
            << u"<p>x</p>"_s + picture << false << u"Внешние картинки скрыты (1)"_s << QString();
        // With the sender allowed there is nothing to ask, so the banner gives way to the line
        // that reports the removed pixel.
        QTest::newRow("sender allowed, with a pixel")
            << u"<p>x</p>"_s + picture + pixel << true << QString()
            << u"Шпионских пикселей заблокировано: 1"_s;
    }

    void bannerOrTrackerLine() {
        QFETCH(QString, html);
        QFETCH(bool, imagesFromSender);
        QFETCH(QString, banner);
        QFETCH(QString, trackerLine);
        Reader r;
        if (imagesFromSender) {
            // Has to be set before the message is opened, because the row expects no banner when
            // the body is first shown.
            r.store->settings.imagesFrom = {kShop.email};
        }
        r.open(r.add(htmlMessage(kShop, u"s"_s, html), kShop, u"s"_s));
        auto* shownBanner = r.find<ImageBanner>(u"imageBanner"_s);
        QCOMPARE(shownBanner->isVisible(), !banner.isEmpty());
        if (!banner.isEmpty()) {
            QCOMPARE(shownBanner->text(), banner);
        }
        auto* line = r.find<QLabel>(u"trackerLine"_s);
        QCOMPARE(line->isVisible(), !trackerLine.isEmpty());
        if (!trackerLine.isEmpty()) {
            QCOMPARE(line->text(), trackerLine);
        }
    }

    void plainAndEmptyBodies() {
        Reader r;
        // The body holds only spaces and a line break. It must count as empty, and as the check
        // below shows, no web view is made for it.
        const HeaderPtr empty = r.add(textMessage(kAnna, u"s"_s, u"  \r\n  "_s), kAnna, u"s"_s);
        r.open(empty);
        QVERIFY(r.find<QLabel>(u"emptyBody"_s)->isVisible());
        QCOMPARE(r.find<QLabel>(u"emptyBody"_s)->text(), u"(пустое письмо)"_s);
        QVERIFY(r.view()->webView() == nullptr);

        const HeaderPtr reply =
            r.add(textMessage(kAnna, u"Re: s"_s, u"Да, подходит.\n\n> Встречаемся в 10?\n> Анна"_s),
                  kAnna, u"Re: s"_s);
        r.open(reply);
        QVERIFY(!r.find<QLabel>(u"emptyBody"_s)->isVisible());
        QCOMPARE(int(r.view()->content().kind), int(BodyContent::Kind::text));
        MailWebView* web = r.view()->webView();
        QVERIFY(web != nullptr && web->isVisible());
        // Waits until the page has reported a height and been laid out; a view of one pixel or
        // less has nothing to show yet.
        QTRY_VERIFY(web->height() > 1);
        std::optional<QString> text;
        // The engine answers later through the callback, which writes into a local variable. The
        // test therefore has to wait for the value before it leaves this scope.
        web->page()->toPlainText([&text](const QString& t) { text = t; });
        QTRY_VERIFY(text.has_value());
        QVERIFY(text->contains(u"Встречаемся в 10?"_s));
    }

    // A renderer that dies leaves the body's plain text in its place.
    void fallbackWhenRenderingFails() {
        Reader r;
        const HeaderPtr h =
            r.add(htmlMessage(kAnna, u"s"_s, u"<p>Текст письма</p>"_s), kAnna, u"s"_s);
        r.open(h);
        MailWebView* web = r.view()->webView();
        // The process id is 0 until a renderer runs, and `kill` with 0 would signal the test's own
        // process group. Waiting for a positive id is what makes the `SIGKILL` below hit only the
        // renderer.
        QTRY_VERIFY(web->page()->renderProcessPid() > 0);
        // Created before the renderer is killed, so the signal cannot slip by between the two
        // steps.
        QSignalSpy settled(r.view(), &MessageView::bodySettled);
        ::kill(pid_t(web->page()->renderProcessPid()), SIGKILL);
        QVERIFY(settled.wait(30000));
        QVERIFY(r.view()->showsFallback());
        auto* fallback = r.find<QLabel>(u"fallbackText"_s);
        QVERIFY(fallback->isVisible());
        // The tags are gone and only the text is left: `<p>Текст письма</p>` becomes "Текст
        // письма".
        QCOMPARE(fallback->text().trimmed(), u"Текст письма"_s);
        QVERIFY(fallback->textInteractionFlags() & Qt::TextSelectableByMouse);
        // The next message renders again.
        r.open(r.add(htmlMessage(kAnna, u"s2"_s, u"<p>Второе</p>"_s), kAnna, u"s2"_s));
        QVERIFY(!r.view()->showsFallback());
        // The same `MailWebView` is in use again, so a dead renderer does not leave the reader
        // with the fallback for good.
        QVERIFY(web->isVisible());
    }

    void sourceDialog_data() {
        QTest::addColumn<int>("extra");  // characters of the source beyond the limit
        QTest::newRow("short") << -190000;
        QTest::newRow("one above the limit") << 1;
    }

    void sourceDialog() {
        QFETCH(int, extra);
        Reader r;
        QByteArray source = textMessage(kAnna, u"s"_s, u"x"_s);
        // Pad the body so the whole source is exactly kSourceLimit + extra characters.
        const qsizetype wanted = kSourceLimit + extra;
        const QByteArray head = source.left(source.indexOf("\r\n\r\n") + 4);
        source = head + QByteArray(wanted - head.size() - 2, 'a') + "\r\n";
        const HeaderPtr h = r.add(source, kAnna, u"s"_s);
        r.open(h);
        // The expected text is taken from the copy the store has loaded, not from `source`. The
        // message must be open by now, since the entry is dereferenced straight away.
        const QString raw = QString::fromUtf8(r.store->bodyCache.value(h->key())->raw);
        QMenu* menu = r.view()->moreMenu();
        Q_EMIT menu->aboutToShow();
        menu->findChild<QAction*>(u"source"_s)->trigger();
        SourceDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = r.window.findChild<SourceDialog*>()) != nullptr);
        QCOMPARE(dialog->windowTitle(), u"Исходный текст"_s);
        QCOMPARE(dialog->size(), QSize(720, 520));
        auto* text = dialog->findChild<QPlainTextEdit*>(u"sourceText"_s);
        if (raw.size() > kSourceLimit) {
            QCOMPARE(text->toPlainText(), raw.left(kSourceLimit) + u"\n…"_s);
        } else {
            QCOMPARE(text->toPlainText(), raw);
        }
        // `QFont::family()` returns the family that was asked for, so this holds on machines
        // without that font too.
        QCOMPARE(text->font().family(), u"Consolas"_s);
        dialog->findChild<QPushButton*>(u"closeSource"_s)->click();
        // Closing also has to delete the dialog; it is gone only after the event loop has run,
        // hence the wait.
        QTRY_VERIFY(r.window.findChild<SourceDialog*>() == nullptr);
    }

    // An attachment opens from a file of its own under the data directory, named without
    // the characters a file name cannot hold; saving writes where the user chose.
    void attachments() {
        Reader r;
        // Built by hand because `mimeMessage` makes only single-part messages. The first file name
        // holds a colon and a slash, and its declared size of 2048 is far above the few bytes it
        // really contains.
        const QByteArray source =
            "From: " + kAnna.full().toUtf8() +
            "\r\nTo: me@example.test\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nВо вложении.\r\n--b\r\n"
            "Content-Type: application/pdf\r\n"
            "Content-Disposition: attachment; filename=\"report 10:30/final.pdf\"; size=2048\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcTl8uXr\r\n--b\r\n"
            "Content-Type: text/csv\r\nContent-Disposition: attachment; filename=\"table.csv\"\r\n"
            "\r\na;b\r\n1;2\r\n--b--\r\n";
        const HeaderPtr h = r.add(source, kAnna, u"Files"_s);
        r.open(h);
        QList<AttachmentChip*> chips = r.find(u"attachments"_s)->findChildren<AttachmentChip*>();
        QCOMPARE(chips.size(), 2);
        QCOMPARE(chips.at(0)->kind(), AttachmentKind::pdf);
        QCOMPARE(chips.at(1)->kind(), AttachmentKind::table);
        QCOMPARE(chips.at(0)->saveButton()->toolTip(), u"Сохранить"_s);
        QCOMPARE(chips.at(0)->saveButton()->accessibleName(), u"Сохранить"_s);
        // The label follows the declared size: 2048 / 1024 gives "2 КБ", although the decoded
        // content is only 15 bytes long.
        QVERIFY(chips.at(0)->findChildren<QLabel*>().last()->text() == u"2 КБ"_s);

        {
            // The inner block limits the time in which `file` links are caught to this one check.
            Launcher launcher({u"file"_s});
            QTest::mouseClick(chips.at(0), Qt::LeftButton);
            QTRY_COMPARE(launcher.opened.size(), 1);
            const QFileInfo file(launcher.opened.first().toLocalFile());
            // Both forbidden characters turn into underscores: `report 10:30/final.pdf` becomes
            // `report 10_30_final.pdf`. A slash left in place would have made a folder of the
            // first half.
            QCOMPARE(file.fileName(), u"report 10_30_final.pdf"_s);
            QVERIFY(file.dir().dirName().startsWith(u"open_"_s));
            // Five characters of `open_` plus six that vary make 11, so each opened attachment
            // gets a folder of its own and equal names do not collide.
            QCOMPARE(file.dir().dirName().size(), 11);
            QVERIFY(file.absoluteFilePath().startsWith(QDir(r.dir.path()).absolutePath()));
            // Shows that the base64 was decoded on the way to the disk; the encoded text would
            // begin with `JVBE`.
            QCOMPARE(readAll(file.absoluteFilePath()).left(8), QByteArray("%PDF-1.4"));
        }

        const QString target = r.dir.path() + u"/saved.csv"_s;
        QTest::mouseClick(chips.at(1)->saveButton(), Qt::LeftButton);
        QFileDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = r.window.findChild<QFileDialog*>()) != nullptr);
        QVERIFY(dialog->selectedFiles().value(0).endsWith(u"table.csv"_s));
        dialog->selectFile(target);
        // `accept` is protected in `QFileDialog`, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(dialog, "accept");
        // The snack names the attachment, table.csv, and not the file saved.csv that was chosen.
        QTRY_COMPARE(r.snack(), u"Сохранено: table.csv"_s);
        // No line break at the end: the `\r\n` before a boundary belongs to the boundary and not
        // to the part.
        QCOMPARE(readAll(target), QByteArray("a;b\r\n1;2"));
    }

    // The link handler: web links to the system's browser, nothing else leaves the program.
    void links_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("launched");
        QTest::newRow("https") << u"https://shop.example/catalog?x=1"_s << true;
        QTest::newRow("http") << u"http://shop.example/"_s << true;
        QTest::newRow("file") << u"file:///C:/Windows/System32/calc.exe"_s << false;
        QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::newRow("custom handler") << u"ms-settings:privacy"_s << false;
    }

    void links() {
        QFETCH(QString, link);
        QFETCH(bool, launched);
        Reader r;
        r.open(r.add(textMessage(kAnna, u"s"_s, u"t"_s), kAnna, u"s"_s));
        // The schemes that must be refused are registered as well. If one were let through, it
        // would be recorded here and fail the test, and no program would start on the machine.
        Launcher launcher({u"http"_s, u"https"_s, u"file"_s, u"javascript"_s, u"ms-settings"_s});
        r.view()->_openUrl(QUrl(link));
        if (launched) {
            QCOMPARE(launcher.opened, QList<QUrl>{QUrl(link)});
        } else {
            QVERIFY(launcher.opened.isEmpty());
            QCOMPARE(r.snack(),
                     u"Эта ссылка не открывается: из письма открываются только веб-адреса"_s);
        }
    }

    // A mailto: link opens compose to that one address, whatever else the link says.
    void mailtoOpensCompose() {
        Reader r;
        r.open(r.add(textMessage(kShop, u"s"_s, u"t"_s), kShop, u"s"_s));
        // The address is percent-encoded, `%40` for `@`, and has to be decoded. The subject and
        // the copy address are there to be ignored, as the empty fields below show.
        r.view()->_openUrl(QUrl(u"mailto:help%40shop.example?subject=Hello&cc=x@y.example"_s));
        ComposeDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog<ComposeDialog>()) != nullptr);
        // The dialog can be visible before its page exists, so the page is waited for on its own.
        QTRY_VERIFY(dialog->page() != nullptr);
        ComposePage* page = dialog->page();
        // The field may put a comma after a finished address; it is removed so that only the
        // address is compared.
        QCOMPARE(page->toField()->text().remove(u',').trimmed(), u"help@shop.example"_s);
        QCOMPARE(page->ccField()->text(), QString());
        QCOMPARE(page->subjectField()->text(), QString());
        QCOMPARE(page->accountId(), std::optional<QString>(r.account->id));
        // Dismissed so that no open compose window is left for `openDialog`, which looks through
        // all top-level widgets of the process.
        dialog->dismiss();
    }

    // "Ответить" opens compose with the message quoted.
    void replyOpensCompose() {
        Reader r;
        r.open(r.add(textMessage(kAnna, u"План"_s, u"Встречаемся в 10."_s), kAnna, u"План"_s));
        QTest::mouseClick(r.find<QPushButton>(u"reply"_s), Qt::LeftButton);
        ComposeDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog<ComposeDialog>()) != nullptr);
        QTRY_VERIFY(dialog->page() != nullptr);
        QCOMPARE(dialog->page()->subjectField()->text(), u"Re: План"_s);
        QVERIFY(dialog->page()->toField()->text().contains(kAnna.email));
        dialog->dismiss();
    }

    // A click on a link inside the rendered body reaches the link handler.
    void linkClickInBody() {
        Reader r;
        // The link is a block 120 pixels high, so the click at (40, 40) lands on it whatever small
        // margins or font sizes the page has.
        r.open(r.add(htmlMessage(kShop, u"s"_s,
                                 u"<a href=\"https://shop.example/sale\" style=\"display:block;"
                                 "height:120px\">Распродажа</a>"_s),
                     kShop, u"s"_s));
        Launcher launcher({u"https"_s});
        MailWebView* web = r.view()->webView();
        // The view has grown to the link's height only after layout; before that the point could
        // lie outside it.
        QTRY_VERIFY(web->height() >= 120);
        // The renderer takes clicks once it has drawn the page; on a busy machine the
        // body can be loaded well before that.
        QTRY_VERIFY_WITH_TIMEOUT(isPainted(web), 30000);
        // Mouse input is handled by the focus proxy, the inner widget of the engine's view. A
        // click sent to the outer view would not reach the page.
        QTest::mouseClick(web->focusProxy(), Qt::LeftButton, {}, QPoint(40, 40));
        QTRY_COMPARE_WITH_TIMEOUT(launcher.opened.size(), 1, 10000);
        QCOMPARE(launcher.opened.first(), QUrl(u"https://shop.example/sale"_s));
    }

    // The AI summary against a recording loopback server: the prompt carries the message's
    // text, the card shows the answer; a failure is a snack and the summary stays.
    void summary() {
        RecordingServer ai;
        Reader r;
        r.store->settings.ai.provider = AiProvider::anthropic;
        // Address and key point the client at the loopback server. The key is stored
        // asynchronously, so it is awaited before the button is used.
        r.store->settings.ai.baseUrl = ai.url();
        await(r.store->setAiKey(u"sk-test-reader"_s));
        const HeaderPtr h = r.add(
            textMessage(kAnna, u"Отчёт"_s, u"Квартальный отчёт готов, цифры выросли на 12%."_s),
            kAnna, u"Отчёт"_s);
        r.open(h);
        auto* button = r.find<QPushButton>(u"summarize"_s);
        QCOMPARE(button->text(), u"Кратко (ИИ)"_s);
        // The answer has to be in place before the click, since the request may arrive as soon as
        // the event loop runs.
        ai.answer = jsonAnswer(anthropicText(u"Отчёт готов, рост 12%."_s));
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->summary().has_value(), 30000);
        QCOMPARE(*r.view()->summary(), u"Отчёт готов, рост 12%."_s);
        QCOMPARE(ai.requests.size(), 1);
        QVERIFY(sentPrompt(ai.requests.first()).contains(u"цифры выросли на 12%"_s));
        QVERIFY(sentPrompt(ai.requests.first()).contains(kAnna.full()));
        auto* card = r.find<SummaryCard>(u"summaryCard"_s);
        QVERIFY(card->isVisible());
        QCOMPARE(card->summary(), u"Отчёт готов, рост 12%."_s);
        QCOMPARE(button->text(), u"Пересказать заново"_s);
        QVERIFY(button->isEnabled());

        // Status 529 with an error body plays a provider that refuses the request; the second
        // click must not cost the user the summary already shown.
        ai.answer = jsonAnswer("{\"error\":{\"message\":\"overloaded\"}}", 529);
        QTest::mouseClick(button, Qt::LeftButton);
        // Waits for both the snack and the end of the request, because the checks below need the
        // view to be at rest.
        QTRY_VERIFY_WITH_TIMEOUT(!r.snack().isEmpty() && !r.view()->summarizing(), 30000);
        QCOMPARE(r.app->snackHost()->current()->duration(), 6000);
        QCOMPARE(*r.view()->summary(), u"Отчёт готов, рост 12%."_s);
        QVERIFY(card->isVisible());

        // Closing the card drops the summary itself, so the button returns from "Пересказать
        // заново" to its first label.
        QTest::mouseClick(card->closeButton(), Qt::LeftButton);
        QVERIFY(!card->isVisible());
        QVERIFY(!r.view()->summary().has_value());
        QCOMPARE(button->text(), u"Кратко (ИИ)"_s);
    }

    // The narrow page follows the selection and closes itself once it names no message.
    void pageClosesWhenMessageGoes() {
        Reader r;
        const HeaderPtr h = r.add(textMessage(kAnna, u"s"_s, u"t"_s), kAnna, u"s"_s);
        r.store->select(h);
        auto* page = new ReaderPage;
        r.app->pages()->push(page);
        QTRY_VERIFY(page->messageView()->message() == h);
        QCOMPARE(page->archiveButton()->toolTip(), u"В архив"_s);
        QCOMPARE(page->deleteButton()->accessibleName(), u"Удалить"_s);
        QCOMPARE(page->unreadButton()->toolTip(), u"Не прочитано"_s);
        // The page deletes itself, which a plain pointer could not reveal; a `QPointer` turns null
        // when that happens.
        const QPointer<ReaderPage> guard(page);
        r.store->select(nullptr);
        QTRY_VERIFY(guard == nullptr);
        QVERIFY(r.app->pages()->top() == r.pane);
        // The pane, meanwhile, shows its empty state.
        QVERIFY(!r.pane->showsMessage());
    }

    // The rows come from the shared helper and carry the `setting` column, so each theme gets its
    // own set of pictures.
    void screenshots_data() { addThemeRows(); }

    void screenshots() {
        QFETCH(QString, setting);
        RecordingServer gallery;
        // One answer serves both pictures of the newsletter. It is 560×180, and the page scales it
        // to 120 in height where catalog.png stands.
        Answer image;
        image.contentType = "image/png";
        image.body = picture(QColor(0xE1, 0x1D, 0x48), QSize(560, 180));
        gallery.answer = image;
        Reader r(setting, {1440, 860});
        // The theme must have taken effect before anything is captured, or the first picture could
        // show the wrong colours.
        QTRY_COMPARE(r.theme->brightness(),
                     setting == u"dark"_s ? Brightness::dark : Brightness::light);
        // With a second account the reader also shows the account's chip, so the pictures include
        // it.
        r.addAccount(u"acc2"_s, u"alice@work.example"_s, 2);
        const QString dir = screenshotDir() + u"/reader-"_s;
        // After the body's content has its height and the page has drawn it.
        auto shoot = [&](const QString& name, QWidget* what) {
            for (MessageView* v : r.window.findChildren<MessageView*>()) {
                if (v->isVisible() && v->webView() != nullptr && v->webView()->isVisible()) {
                    // The height comes first for a reason: `isPainted` treats an unknown height as
                    // too tall and would then skip its check for a leftover scroll bar.
                    QTRY_VERIFY_WITH_TIMEOUT(v->webView()->contentHeight().has_value(), 30000);
                    QTRY_VERIFY_WITH_TIMEOUT(isPainted(v->webView()), 30000);
                }
            }
            QCoreApplication::processEvents();
            // The file name is made of the scene and the theme, for example
            // `reader-newsletter-blocked-light.png`, so the rows do not overwrite each other.
            QVERIFY(screenshot(what).save(dir + name + u"-"_s + setting + u".png"_s));
        };
        auto settle = [&r] {
            QTRY_VERIFY_WITH_TIMEOUT(r.view()->bodyState() == MessageView::BodyState::shown, 30000);
        };

        const HeaderPtr news = r.add(
            htmlMessage(kShop, u"Весенняя распродажа: скидки до 40%"_s, newsletter(gallery.url())),
            kShop, u"Весенняя распродажа: скидки до 40%"_s,
            [](MailHeader& m) { m.unsubscribe = u"https://shop.example/u"_s; });
        r.store->decideSender(kShop.email, Box::feed);
        r.open(news);
        shoot(u"newsletter-blocked"_s, &r.window);
        QTest::mouseClick(r.find<ImageBanner>(u"imageBanner"_s)->showButton(), Qt::LeftButton);
        settle();
        // A shown body does not mean that its pictures were fetched, so both requests are waited
        // for before the shot.
        QTRY_COMPARE_WITH_TIMEOUT(gallery.requests.size(), 2, 30000);
        shoot(u"newsletter-images"_s, &r.window);

        const HeaderPtr first = r.add(textMessage(kAnna, u"Встреча в четверг"_s, u"x"_s), kAnna,
                                      u"Встреча в четверг"_s, [](MailHeader& m) {
                                          m.snippet = u"Давай в четверг в 10 у переговорной."_s;
                                          // 86400000 ms is one day, which puts the first letter a
                                          // day before the reply that refers to it.
                                          m.date -= 86400000;
                                      });
        const HeaderPtr reply =
            r.add(textMessage(kAnna, u"Re: Встреча в четверг"_s,
                              u"Подходит, тогда в 10:00.\nВозьму распечатки отчёта.\n\n"
                              "Алиса Петрова пишет:\n> Давай в четверг в 10 у переговорной.\n"
                              "> Успеешь подготовить цифры?\n\nАнна"_s),
                  kAnna, u"Re: Встреча в четверг"_s, [&](MailHeader& m) {
                      // This link brings up the thread card that is clicked open for the
                      // "note-thread" picture.
                      m.inReplyTo = first->messageId;
                      m.cc = {Addr(u"Олег"_s, u"oleg@example.test"_s)};
                  });
        r.store->decideSender(kAnna.email, Box::imbox);
        r.store->setNote(reply, u"Взять ноутбук с презентацией"_s);
        r.open(reply);
        shoot(u"plain-reply"_s, &r.window);
        QTest::mouseClick(r.find<ThreadCard>(u"threadCard"_s)->titleRow(), Qt::LeftButton);
        shoot(u"note-thread"_s, &r.window);

        RecordingServer ai;
        ai.answer = jsonAnswer(anthropicText(
            u"Анна согласна встретиться в четверг в 10:00 и принесёт распечатки отчёта."_s));
        r.store->settings.ai.baseUrl = ai.url();
        await(r.store->setAiKey(u"sk-test-reader"_s));
        QTest::mouseClick(r.find<QPushButton>(u"summarize"_s), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(r.view()->summary().has_value(), 30000);
        shoot(u"summary"_s, &r.window);

        QMenu* menu = r.view()->moreMenu();
        Q_EMIT menu->aboutToShow();
        menu->findChild<QAction*>(u"source"_s)->trigger();
        SourceDialog* source = nullptr;
        QTRY_VERIFY((source = r.window.findChild<SourceDialog*>()) != nullptr);
        // Only the dialog is captured, but `shoot` still waits for the web views in the main
        // window first.
        shoot(u"source"_s, source);
        source->close();

        // Each attachment holds a single "x", yet declares a realistic size, and the chips show
        // the declared one: the picture needs no large files.
        const QByteArray files =
            "From: " + kAnna.full().toUtf8() +
            "\r\nTo: me@example.test\r\nSubject: Документы к договору\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nДобрый день! Во вложении договор, "
            "смета и фотографии объекта.\r\n--b\r\nContent-Type: application/pdf\r\n"
            "Content-Disposition: attachment; filename=\"Договор №14 от 10.03.pdf\"; "
            "size=254000\r\n\r\nx\r\n--b\r\nContent-Type: application/vnd.ms-excel\r\n"
            "Content-Disposition: attachment; filename=\"Смета.xlsx\"; size=31000\r\n\r\nx\r\n"
            "--b\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; "
            "filename=\"Фасад.jpg\"; size=2300000\r\n\r\nx\r\n--b\r\nContent-Type: "
            "application/zip\r\nContent-Disposition: attachment; filename=\"Чертежи.zip\"; "
            "size=8800000\r\n\r\nx\r\n--b--\r\n";
        r.open(r.add(files, kAnna, u"Документы к договору"_s,
                     [](MailHeader& m) { m.hasAttachments = true; }));
        shoot(u"attachments"_s, &r.window);

        r.window.resize(420, 860);
        // Selected without `r.open`, which would wait for the pane's view. Here the page pushed
        // below has to show the message, so its own view is the one waited for.
        r.store->select(reply);
        auto* page = new ReaderPage;
        r.app->pages()->push(page);
        QTRY_VERIFY_WITH_TIMEOUT(page->messageView()->bodyState() == MessageView::BodyState::shown,
                                 30000);
        shoot(u"narrow-page"_s, &r.window);
    }
};

// `Launcher` and `TestReaderView` use `Q_OBJECT` inside this `.cpp`, so the generated moc code has
// to be included after both are declared, as the line below does.
QV_READER_TEST_MAIN(TestReaderView)
#include "tst_reader_view.moc"

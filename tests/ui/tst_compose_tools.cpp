// The helpers of the compose page: address completion, attaching by dialog and by
// dropping, the AI menu against a recording loopback AI server, spell checking, and the
// screenshots of the page.

#include <QAbstractItemView>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>

#include "compose_fixture.h"
#include "core/models/json.h"
#include "core/spell/spell_checker.h"
#include "support/recording_server.h"
#include "ui/compose/address_field.h"
#include "ui/compose/attachment_chips.h"
#include "ui/compose/compose_body.h"
#include "ui/compose/spelling.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The prompt a recorded gateway request carried.
QString promptOf(const Recorded& request) {
    // A body that is not JSON, or one without messages, ends as an empty string here: each Qt JSON
    // step yields an empty value instead of failing, so a broken request shows up as a mismatch in
    // the caller's comparison.
    const QJsonArray messages =
        QJsonDocument::fromJson(request.body).object().value(u"messages"_s).toArray();
    return messages.last().toObject().value(u"content"_s).toString();
}

// Matches the whole visible text exactly and returns the first hit. A null result is meaningful:
// the spelling test uses it to prove that a command is not offered.
QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

// The underlined ranges of a block, as "start+length".
QStringList underlined(const QTextBlock& block) {
    // Reads the layout's additional formats, not the character formats stored in the document, so
    // it sees marks that are drawn over the text without being part of it. A six-letter word
    // marked from character 12 comes out as "12+6".
    QStringList out;
    for (const QTextLayout::FormatRange& r : block.layout()->formats()) {
        if (r.format.underlineStyle() == QTextCharFormat::SpellCheckUnderline) {
            out.append(QString::number(r.start) + u'+' + QString::number(r.length));
        }
    }
    return out;
}

// Where the word starting at `offset` of the body is drawn, in viewport coordinates.
QPoint pointAt(ComposeBody* body, int offset) {
    // The cursor is put after the word's first letter, not before it, so the point lies inside the
    // word and not on its border with the preceding space. For offset 12 the cursor stands at 13.
    QTextCursor cursor(body->document());
    cursor.setPosition(offset + 1);
    return body->cursorRect(cursor).center();
}

// Sends the two events in the order Qt uses for a real drag, enter first and then drop. sendEvent
// delivers at once and returns after the handler, so the mime data can live on the stack and
// callers can check the result without waiting. The target must be the widget that really receives
// drops, which for a text edit is its viewport.
void dropFiles(QWidget* target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

// The window with the open dialogs over it, as the user sees it, and a pop-up drawn at
// `at` (global): the small offscreen screen moves pop-ups inside its own bounds.
QImage composite(QWidget* window, const QList<QWidget*>& above, QWidget* popup = nullptr,
                 QPoint at = {}) {
    QImage image = window->grab().toImage();
    QPainter painter(&image);
    // Global position of the window's top left corner. Subtracting it turns the global position of
    // each overlay into a position in the image: with the window at (100, 50), a pop-up meant for
    // (300, 400) is painted at (200, 350).
    const QPoint origin = window->mapToGlobal(QPoint(0, 0));
    // Later entries are painted over earlier ones. Null and hidden widgets are skipped, so a
    // caller may pass a dialog that is not open.
    for (QWidget* w : above) {
        if (w != nullptr && w->isVisible()) {
            painter.drawPixmap(w->mapToGlobal(QPoint(0, 0)) - origin, w->grab());
        }
    }
    // The pop-up is painted where the caller wanted it and not where it really is, so its own
    // position is not asked for.
    if (popup != nullptr) {
        painter.drawPixmap(at - origin, popup->grab());
    }
    return image;
}

}  // namespace

// Qt Test runs each private slot as a test. Where a slot has a partner ending in _data, the slot
// runs once for each row the partner adds, and QFETCH reads the columns by name, so the fetched
// variables must have the names and types of the columns. Most tests build their own
// ComposeWindow, so accounts and contacts do not carry over from one to the next.
class TestComposeTools : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test, so the mime code is initialised whichever
    // test is run alone.
    void initTestCase() { mime::ensureInit(); }

    // ---- address completion ----

    void completionRewrite_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("result");
        // The unfinished "ma" is replaced, not extended, and the trailing comma and space leave
        // the field ready for the next address.
        QTest::newRow("first address")
            << u"ma"_s << u"maria@x.ru"_s << u"Мария"_s << u"Мария <maria@x.ru>, "_s;
        QTest::newRow("bare address") << u"ma"_s << u"mark@x.ru"_s << QString() << u"mark@x.ru, "_s;
        QTest::newRow("after others, ; and empty pieces")
            << u" a@x.ru ;, b@x.ru;  iv"_s << u"ivan@x.ru"_s << u"Иван"_s
            << u"a@x.ru, b@x.ru, Иван <ivan@x.ru>, "_s;
        // Without the quotes the comma inside the name would read as a separator and split one
        // contact into two pieces when the field is parsed again.
        QTest::newRow("a name with a comma is quoted")
            << u"pe"_s << u"p@x.ru"_s << u"Петров, Пётр"_s << u"\"Петров, Пётр\" <p@x.ru>, "_s;
    }

    void completionRewrite() {
        QFETCH(QString, text);
        QFETCH(QString, email);
        QFETCH(QString, name);
        QFETCH(QString, result);
        QCOMPARE(AddressField::completionRewrite(text, email, name), result);
        // What the field then holds reads back as the addresses chosen.
        const QList<Addr> parsed = parseAddressList(result);
        // The chosen address must be the last one parsed, so the trailing comma may not produce an
        // extra empty entry after it.
        QCOMPARE(parsed.last(), Addr(name, email));
        // The name is compared by itself too, so this check does not depend on what equality of
        // Addr covers.
        QCOMPARE(parsed.last().name, name);
    }

    void completionPopup() {
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        MailStore* store = w.store();
        // The suggestions come from this map of address to name. The entry with an empty name
        // covers a contact that can be shown by its address alone.
        store->contactNames.insert(u"maria@example.test"_s, u"Мария Иванова"_s);
        store->contactNames.insert(u"mark@example.test"_s, QString());
        store->contactNames.insert(u"ivan@example.test"_s, u"Иван"_s);
        ComposePage* page = w.open();
        QLineEdit* to = page->toField()->edit();
        // Focus arrives through the event loop after the window opens, hence the retrying
        // comparison before any typing.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(to));

        QTest::keyClicks(to, u"m"_s);
        QVERIFY(page->toField()->popup() == nullptr);  // one letter is not enough
        QTest::keyClicks(to, u"a"_s);
        CompletionPopup* popup = page->toField()->popup();
        QVERIFY(popup);
        // "ma" fits maria and mark but not ivan, so two of the three contacts are listed.
        QCOMPARE(popup->model()->rowCount(), 2);
        QCOMPARE(popup->model()->index(0, 0).data().toString(),
                 u"Мария Иванова <maria@example.test>"_s);
        QCOMPARE(popup->model()->index(1, 0).data().toString(), u"mark@example.test"_s);
        QVERIFY(popup->width() <= CompletionPopup::kMaxWidth);
        QVERIFY(popup->height() <= CompletionPopup::kMaxHeight);
        // Right under the field.
        const QPoint below = to->mapTo(popup->parentWidget(), QPoint(0, to->height()));
        // The popup's position is relative to its parent, so the field's lower left corner is
        // first mapped into that same parent. The left edges must agree exactly, while vertically
        // a gap is allowed.
        QCOMPARE(popup->x(), below.x());
        QVERIFY(popup->y() >= below.y());
        // The list must not take the focus: the user goes on typing in the field, and the arrow,
        // Enter and Escape keys below are sent to the field, which has to pass them on to the
        // list.
        QVERIFY(popup->focusPolicy() == Qt::NoFocus);

        // Keyboard: Down, Enter.
        QCOMPARE(popup->currentRow(), 0);
        // Moving off the first row shows that Enter takes the highlighted row and not simply the
        // top one.
        QTest::keyClick(to, Qt::Key_Down);
        QCOMPARE(popup->currentRow(), 1);
        QTest::keyClick(to, Qt::Key_Return);
        QCOMPARE(to->text(), u"mark@example.test, "_s);
        // The cursor has to end up behind the separator so that typing continues with the next
        // address. The cast is there because QCOMPARE wants both sides to have the same type.
        QCOMPARE(to->cursorPosition(), int(to->text().size()));
        QVERIFY(page->toField()->popup() == nullptr);
        // Enter was used up by the list, so it must not also have set off something in the page
        // that asks a question.
        QVERIFY(openDialog<AskDialog>() == nullptr);

        // Escape closes only the list.
        QTest::keyClicks(to, u"iv"_s);
        QVERIFY(page->toField()->popup());
        QTest::keyClick(to, Qt::Key_Escape);
        QVERIFY(page->toField()->popup() == nullptr);
        QVERIFY(openDialog<AskDialog>() == nullptr);
        // Escape must stop at the list as well: had it gone on to the page, the page would have
        // closed or asked about closing.
        QVERIFY(!*w.closed);

        // The mouse: a click on a row.
        QTest::keyClick(to, Qt::Key_Backspace);
        // After Escape the field still ends in "iv". Backspace leaves "i", and typing "v" again is
        // the edit that brings the list back.
        QTest::keyClicks(to, u"v"_s);
        popup = page->toField()->popup();
        QVERIFY(popup);
        QListView* view = popup->view();
        // Item views receive mouse events on their viewport, and visualRect gives coordinates in
        // that viewport, so the click has to be sent there.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->visualRect(popup->model()->index(0, 0)).center());
        QCOMPARE(to->text(), u"mark@example.test, Иван <ivan@example.test>, "_s);
        QCOMPARE(parseAddressList(to->text()).size(), 2);

        // Never more than eight, and the list scrolls within its height.
        for (int i = 0; i < 12; ++i) {
            store->contactNames.insert(u"team"_s + QString::number(i) + u"@example.test"_s,
                                       QString());
        }
        QTest::keyClicks(page->ccField()->edit(), u"team"_s);
        popup = page->ccField()->popup();
        QVERIFY(popup);
        // Twelve contacts match "team" but eight rows are kept. With that many the popup must
        // stand at exactly its height limit, so the remaining rows are reached by scrolling.
        QCOMPARE(popup->model()->rowCount(), 8);
        QCOMPARE(popup->height(), CompletionPopup::kMaxHeight);
    }

    // Tab takes the highlighted suggestion as Enter does; without a list it moves on.
    void tabTakesTheSuggestion() {
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        w.store()->contactNames.insert(u"maria@example.test"_s, u"Мария Иванова"_s);
        w.store()->contactNames.insert(u"mark@example.test"_s, QString());
        ComposePage* page = w.open();
        QLineEdit* to = page->toField()->edit();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(to));
        QTest::keyClicks(to, u"ma"_s);
        QVERIFY(page->toField()->popup());
        // Highlights the second row, so the text expected after Tab tells the highlighted
        // suggestion from the first one.
        QTest::keyClick(to, Qt::Key_Down);
        QTest::keyClick(to, Qt::Key_Tab);
        QCOMPARE(to->text(), u"mark@example.test, "_s);
        QVERIFY(page->toField()->popup() == nullptr);
        // The first Tab is spent on the suggestion and must leave the focus in the field.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(to));
        // With the list gone the same key is ordinary focus navigation again, and it must not
        // change the text.
        QTest::keyClick(to, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != static_cast<QWidget*>(to));
        QCOMPARE(to->text(), u"mark@example.test, "_s);
    }

    // ---- attaching ----

    void attachingFiles() {
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        ComposePage* page = w.open();
        QTemporaryDir dir;
        // QVERIFY returns from the enclosing function, which here is the lambda: a failed open is
        // recorded, but the test body goes on. The file is flushed and closed when f goes out of
        // scope.
        auto write = [&dir](const QString& name) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        };
        write(u"a.txt"_s);
        write(u"c.pdf"_s);
        // A directory exists but cannot be attached as a file, which makes it a different case
        // from the missing path dropped with it below.
        QDir(dir.path()).mkdir(u"folder"_s);

        // Through the file dialog, several at once.
        QTest::mouseClick(page->attachButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<QFileDialog>());
        QFileDialog* picker = openDialog<QFileDialog>();
        QCOMPARE(picker->fileMode(), QFileDialog::ExistingFiles);
        // The directory is set first because the names typed next are relative to it.
        picker->setDirectory(dir.path());
        // Several quoted names separated by spaces are how QFileDialog's name field takes a
        // multiple choice. The field is found by the object name it has in Qt's own widget dialog,
        // so this relies on that dialog being shown and not a native one.
        picker->findChild<QLineEdit*>(u"fileNameEdit"_s)->setText(u"\"a.txt\" \"c.pdf\""_s);
        // QFileDialog declares accept() as protected, so it is called through the meta-object,
        // which does not apply C++ access rules.
        QMetaObject::invokeMethod(picker, "accept");
        QTRY_COMPARE(page->files().size(), 2);
        QCOMPARE(page->chips()->names(), (QStringList{u"a.txt"_s, u"c.pdf"_s}));
        QVERIFY(page->chips()->isVisible());

        // Nothing chosen: nothing changes.
        QTest::mouseClick(page->attachButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<QFileDialog>());
        openDialog<QFileDialog>()->reject();
        // Waiting until the dialog is gone lets a wrongly attached file arrive before the count is
        // checked.
        QTRY_VERIFY(openDialog<QFileDialog>() == nullptr);
        QCOMPARE(page->files().size(), 2);

        // Dropped on the body: the readable file is attached, the others are named.
        dropFiles(page->body()->viewport(), {QUrl::fromLocalFile(dir.filePath(u"a.txt"_s)),
                                             QUrl::fromLocalFile(dir.filePath(u"missing.doc"_s)),
                                             QUrl::fromLocalFile(dir.filePath(u"folder"_s))});
        // The dialog had already attached a.txt, and dropping it again adds a second entry: 2 + 1
        // = 3, with no merging of duplicates. The check does not wait, because the drop is handled
        // inside sendEvent.
        QCOMPARE(page->files().size(), 3);
        // A text edit's default reaction to dropped links is to insert them as text, so an empty
        // body shows that the page handled the drop itself.
        QCOMPARE(page->body()->toPlainText(), QString());
        Snack* snack = ComposeWindow::snackOver(page);
        QVERIFY(snack);
        QCOMPARE(snack->message(),
                 u"Файлы «missing.doc», «folder» не удалось прочитать, они не прикреплены"_s);

        // Dropped on a one-line field: attached, not typed in.
        dropFiles(page->subjectField(), {QUrl::fromLocalFile(dir.filePath(u"c.pdf"_s))});
        // A line edit would otherwise accept the link as text too. The count goes to 4 while the
        // subject stays empty.
        QCOMPARE(page->files().size(), 4);
        QCOMPARE(page->subjectField()->text(), QString());
        // A single unreadable file needs the singular wording, unlike the two files named above.
        dropFiles(page->toField()->edit(), {QUrl::fromLocalFile(dir.filePath(u"gone.txt"_s))});
        QCOMPARE(ComposeWindow::snackOver(page)->message(),
                 u"Файл «gone.txt» не удалось прочитать, он не прикреплён"_s);

        // A chip's control takes its file off again.
        QTest::mouseClick(page->chips()->removeButton(0), Qt::LeftButton);
        // The list was a.txt, c.pdf, a.txt, c.pdf. Removing by position takes off the first entry
        // alone, and the other a.txt stays.
        QCOMPARE(page->chips()->names(), (QStringList{u"c.pdf"_s, u"a.txt"_s, u"c.pdf"_s}));
        // Position 0 now belongs to c.pdf, so the buttons must have moved along with the files.
        QCOMPARE(page->chips()->removeButton(0)->toolTip(), u"Убрать вложение c.pdf"_s);
    }

    // ---- the AI menu ----

    void aiMenuItems_data() {
        QTest::addColumn<bool>("replied");
        QTest::addColumn<QStringList>("items");
        const QStringList rewrites{u"Исправить ошибки"_s, u"Вежливее"_s, u"Короче"_s,
                                   u"Официальнее"_s, u"Перевести на английский"_s};
        QTest::newRow("new message") << false << rewrites;
        // Drafting an answer needs a message to answer, so that item appears for replies and
        // stands first. The test compares the whole list, order included.
        QTest::newRow("reply") << true << (QStringList{u"Написать ответ…"_s} + rewrites);
    }

    void aiMenuItems() {
        QFETCH(bool, replied);
        QFETCH(QStringList, items);
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        ComposeArgs args;
        if (replied) {
            // An empty header is enough: the menu has to depend on whether a replied message is
            // present, not on what it holds.
            args.repliedMessage = std::make_shared<MailHeader>();
        }
        ComposePage* page = w.open(args);
        QStringList texts;
        for (QAction* a : page->aiMenu()->actions()) {
            texts.append(a->text());
        }
        QCOMPARE(texts, items);
        QCOMPARE(page->aiButton()->menu(), page->aiMenu());
    }

    void aiRewrite_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("selectQuote");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("snack");
        const QString quote = u"\n15 декабря 2026, 09:05, Мария <m@x.ru> пишет:\n> оригинал"_s;
        // The text sent is "Превет" and one newline, which together with the newline before the
        // closing tag makes the blank line in the prompt. The quote is not sent, and the answer
        // takes the place of the text while the blank line before the quote remains.
        QTest::newRow("no selection: the text above the quote")
            << u"Исправить ошибки"_s << false << 200
            << u"Перепиши текст письма: исправь ошибки и опечатки. Сохрани смысл и язык. Верни "
               u"только новый текст.\n\n<текст>\nПревет\n\n</текст>"_s
            << u"ОТВЕТ\n"_s + quote << QString();
        // The selected word lies inside the quote, so an explicit selection wins over the rule
        // that the quote is left alone. Everything around the word must stay as it was.
        QTest::newRow("a selection: only it")
            << u"Короче"_s << true << 200
            << u"Перепиши текст письма: сделай короче и яснее. Сохрани смысл и язык. Верни только "
               u"новый текст.\n\n<текст>\nоригинал\n</текст>"_s
            << u"Превет\n\n15 декабря 2026, 09:05, Мария <m@x.ru> пишет:\n> ОТВЕТ"_s << QString();
        // The empty "sent" column means that the prompt is not compared in this row. The body
        // equals the starting text, and the message has to begin with the words given here.
        QTest::newRow("failure: the body stays")
            << u"Вежливее"_s << false << 503 << QString() << u"Превет\n"_s + quote
            << u"Сервер ИИ временно недоступен (503). "_s;
    }

    void aiRewrite() {
        QFETCH(QString, item);
        QFETCH(bool, selectQuote);
        QFETCH(int, status);
        QFETCH(QString, sent);
        QFETCH(QString, body);
        QFETCH(QString, snack);
        RecordingServer server;
        // The server must have its answer before the menu item is triggered. Any status but 200
        // goes out with an empty body.
        server.answer =
            jsonAnswer(status == 200 ? gatewayAnswer(u"ОТВЕТ"_s) : QByteArray(), status);
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        w.store()->settings.ai.provider = AiProvider::openaiCompatible;
        // Points the AI client at the loopback server, so the request can be recorded and the
        // answer chosen by the test.
        w.store()->settings.ai.baseUrl = server.url();
        ComposeArgs args;
        args.text = u"Превет\n\n15 декабря 2026, 09:05, Мария <m@x.ru> пишет:\n> оригинал"_s;
        ComposePage* page = w.open(args);
        if (selectQuote) {
            QTextCursor cursor(page->body()->document());
            const int at = int(args.text.indexOf(u"оригинал"_s));
            // The first position sets the anchor and the second, with KeepAnchor, stretches the
            // selection over the eight letters of the word.
            cursor.setPosition(at);
            cursor.setPosition(at + 8, QTextCursor::KeepAnchor);
            page->body()->setTextCursor(cursor);
        }
        actionNamed(page->aiMenu(), item)->trigger();
        // Checked straight after the trigger, before the event loop runs again: the page must be
        // marked busy in the same call, so that the disabled button rules out a second request.
        QVERIFY(page->aiBusy());
        QVERIFY(page->aiProgress()->isVisible());
        QVERIFY(!page->aiButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page->aiBusy(), 30000);
        QVERIFY(!page->aiProgress()->isVisible());
        QVERIFY(page->aiButton()->isEnabled());
        // One request even in the failing row, so a 503 is reported without a retry.
        QCOMPARE(server.requests.size(), 1);
        if (!sent.isEmpty()) {
            QCOMPARE(promptOf(server.requests.first()), sent);
        }
        QCOMPARE(page->body()->toPlainText(), body);
        Snack* shown = ComposeWindow::snackOver(page);
        // The comparison covers as many characters as the row expects and leaves open what follows
        // them. A missing message counts as an empty string.
        QCOMPARE(shown ? shown->message().left(snack.size()) : QString(), snack);
        if (status == 200) {
            // One step back with Undo.
            page->body()->undo();
            // The replacement has to be a single undo step. If removing the old text and inserting
            // the new were separate steps, one undo would stop halfway between them.
            QCOMPARE(page->body()->toPlainText(), args.text);
        }
    }

    void aiRewriteNeedsText() {
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        ComposeArgs args;
        // Above the quote there are just spaces and line breaks, which count as no text. The quote
        // alone must not be sent for rewriting, so the page never becomes busy and shows a hint
        // instead.
        args.text = u"  \n\nX пишет:\n> только цитата"_s;
        ComposePage* page = w.open(args);
        actionNamed(page->aiMenu(), u"Исправить ошибки"_s)->trigger();
        QVERIFY(!page->aiBusy());
        QCOMPARE(ComposeWindow::snackOver(page)->message(), u"Сначала напишите текст"_s);
    }

    // Text typed while the request ran is kept: the answer then goes below the user's
    // text as a selected suggestion, and the quote stays last.
    void aiAnswerKeepsTyping() {
        RecordingServer server;
        // In this mode the server keeps the request without answering, which gives the test time
        // to type before it calls release().
        server.answer.mode = Answer::silent;
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        w.store()->settings.ai.provider = AiProvider::openaiCompatible;
        w.store()->settings.ai.baseUrl = server.url();
        ComposeArgs args;
        args.text = u"Черновик\n\nМария пишет:\n> вопрос"_s;
        ComposePage* page = w.open(args);
        actionNamed(page->aiMenu(), u"Официальнее"_s)->trigger();
        // The request must have reached the server before the typing starts. Otherwise the new
        // words could already be part of what was sent, and there would be no change to detect.
        QTRY_COMPARE(server.held.size(), 1);
        QTextCursor typing(page->body()->document());
        // Position 8 is right behind the eight letters of "Черновик", so the typed " more" changes
        // the part above the quote.
        typing.setPosition(8);
        page->body()->setTextCursor(typing);
        QTest::keyClicks(page->body(), u" more"_s);
        server.release(jsonAnswer(gatewayAnswer(u"Проект письма"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(!page->aiBusy(), 30000);
        QCOMPARE(page->body()->toPlainText(),
                 u"Черновик more\n\nПроект письма\n\nМария пишет:\n> вопрос"_s);
        // The selection covers exactly the suggestion, without the blank lines put around it, so a
        // single key press can delete it.
        QCOMPARE(page->body()->textCursor().selectedText(), u"Проект письма"_s);
        QCOMPARE(ComposeWindow::snackOver(page)->message(),
                 u"Текст изменился, пока ИИ отвечал: предложение вставлено ниже и выделено"_s);
        // One step back with Undo takes the suggestion out and keeps the typing.
        page->body()->undo();
        QCOMPARE(page->body()->toPlainText(), u"Черновик more\n\nМария пишет:\n> вопрос"_s);
    }

    void aiDraftReply() {
        RecordingServer server;
        server.answer = jsonAnswer(gatewayAnswer(u"Здравствуйте, Мария! Увы, не смогу."_s));
        ComposeWindow w;
        // The account's display name is needed here because the prompt checked below has to say on
        // whose behalf the answer is written.
        AccountPtr me = w.localAccount(u"me@example.test"_s, u"Иван Петров"_s);
        w.store()->settings.ai.provider = AiProvider::openaiCompatible;
        w.store()->settings.ai.baseUrl = server.url();
        auto original = std::make_shared<MailHeader>();
        original->accountId = me->id;
        original->folderPath = u"INBOX"_s;
        original->uid = 42;
        original->from = Addr(u"Мария"_s, u"maria@example.test"_s);
        original->subject = u"Встреча во вторник"_s;
        // The body is known already: no server is needed to read it.
        auto body = std::make_shared<MailBody>();
        body->text = u"Придёте во вторник?"_s;
        // The body is stored under the key of the same header that is passed as the replied
        // message, so the page can find it when it builds the prompt.
        w.store()->bodyCache.insert(original->key(), body);
        ComposeArgs args;
        args.accountId = me->id;
        args.to = {original->from};
        args.text = u"\n\nМария пишет:\n> Придёте во вторник?"_s;
        args.inReplyTo = u"<x@y>"_s;
        args.repliedMessage = original;
        ComposePage* page = w.open(args);

        actionNamed(page->aiMenu(), u"Написать ответ…"_s)->trigger();
        QTRY_VERIFY(openDialog<AskDialog>());
        AskDialog* ask = openDialog<AskDialog>();
        QCOMPARE(ask->heading(), u"Черновик ответа (ИИ)"_s);
        QCOMPARE(buttonTexts(ask), (QStringList{u"Отмена"_s, u"Написать"_s}));
        auto* wish = ask->findChild<QLineEdit*>(u"aiWish"_s);
        QCOMPARE(wish->width(), 420);
        QCOMPARE(wish->placeholderText(),
                 u"Пожелание к ответу, например: «вежливо отказать», «согласиться на вторник»"_s);
        wish->setText(u"вежливо отказать"_s);
        // Enter in the wish field has to act like the button that starts the writing.
        QTest::keyClick(wish, Qt::Key_Return);
        // Both conditions are needed. The page is not busy before the request starts, and the
        // request is recorded before its answer has been put into the body.
        QTRY_VERIFY_WITH_TIMEOUT(server.requests.size() == 1 && !page->aiBusy(), 30000);
        const QString prompt = promptOf(server.requests.first());
        QVERIFY(prompt.startsWith(u"Напиши ответ на письмо от моего имени (Иван Петров)."_s));
        QVERIFY(prompt.contains(u"\nПожелание к ответу: вежливо отказать"_s));
        QVERIFY(prompt.contains(u"От: Мария <maria@example.test>\nТема: Встреча во вторник"_s));
        QVERIFY(prompt.contains(u"<письмо>\nПридёте во вторник?\n</письмо>"_s));
        // The draft and one newline go in front of the existing text, which itself begins with two
        // newlines. That makes three in a row before the quote, and the quote is unchanged.
        QCOMPARE(page->body()->toPlainText(),
                 u"Здравствуйте, Мария! Увы, не смогу.\n\n\nМария пишет:\n> Придёте во вторник?"_s);

        // Dismissing the wish asks nothing.
        actionNamed(page->aiMenu(), u"Написать ответ…"_s)->trigger();
        QTRY_VERIFY(openDialog<AskDialog>());
        openDialog<AskDialog>()->answerWith(0);
        QTRY_VERIFY(openDialog<AskDialog>() == nullptr);
        QVERIFY(!page->aiBusy());
        // Still the one request from the first round, so dismissing the dialog sent nothing.
        QCOMPARE(server.requests.size(), 1);
    }

    // ---- spell checking ----

    void spellWords_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("letters only")
            << u"Привет, мир! Hello."_s << (QStringList{u"Привет"_s, u"мир"_s, u"Hello"_s});
        // The lone "я" is passed over too, along with the number that has a letter attached and
        // the words in capitals. What remains to be checked is the last word.
        QTest::newRow("addresses, links, numbers and capitals are skipped")
            << u"a@b.ru https://x.ru/путь www.example.com 2026г ООО API я слово"_s
            << QStringList{u"слово"_s};
        // The hyphen and the apostrophe stay inside a word when letters stand on both sides, while
        // the quotation marks around "цитата" are left out of its span.
        QTest::newRow("inner hyphen and apostrophe")
            << u"кто-нибудь don't «цитата»"_s
            << (QStringList{u"кто-нибудь"_s, u"don't"_s, u"цитата"_s});
    }

    void spellWords() {
        QFETCH(QString, text);
        QFETCH(QStringList, words);
        QStringList found;
        for (const WordSpan& span : SpellChecker::words(text)) {
            // A span is a start and a length within the original text, so cutting it out again
            // checks both numbers.
            found.append(text.mid(span.start, span.length));
        }
        QCOMPARE(found, words);
    }

    void missingDictionariesTurnCheckingOff() {
        QTemporaryDir empty;
        const std::shared_ptr<Dictionaries> none =
            Dictionaries::load({empty.path()}, Dictionaries::defaultLanguages());
        // Loading from a directory without dictionaries gives an empty object, not null, so the
        // checker can be built on it as usual.
        QVERIFY(none->isEmpty());
        SpellChecker checker(none);
        QVERIFY(!checker.available());
        // With nothing to compare against, each word counts as correct. The opposite answer would
        // underline the whole message on a system without dictionaries.
        QVERIFY(checker.isCorrect(u"ашибка"_s));
        QVERIFY(checker.misspelt(u"ашибка тут"_s).isEmpty());
        QVERIFY(checker.suggestions(u"ашибка"_s).isEmpty());
    }

    void spellChecking() {
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        const std::shared_ptr<const Dictionaries> dictionaries = await(sharedDictionaries());
        QCOMPARE(dictionaries->languages(), Dictionaries::defaultLanguages());
        ComposePage* page = w.open();
        ComposeBody* body = page->body();
        // The body gets its checker some time after the page opens, so the test waits for it
        // before setting the text.
        QTRY_VERIFY(body->spellChecker() != nullptr);
        const QString text = u"Привет, как вапрос? Quorvelka hello\n> ашибка в цитате"_s;
        body->setPlainText(text);
        // Marking runs after the text is set, so the next check retries. The offsets count from
        // the start of the block: "Привет, как " takes 12 characters, so "вапрос" is 12+6, and "?
        // " after it puts the nine-letter name at 20+9.
        const QTextBlock first = body->document()->firstBlock();
        // "вапрос" and the unknown name are marked; "Привет", "как" and "hello" are not.
        QTRY_COMPARE(underlined(first), (QStringList{u"12+6"_s, u"20+9"_s}));
        // The second line starts with ">" and contains a misspelt word, yet carries no mark:
        // quoted lines are not checked. It is looked at once the first block has its marks.
        QVERIFY(underlined(first.next()).isEmpty());

        // A suggestion replaces the word.
        std::unique_ptr<QMenu> menu(body->createSpellMenu(pointAt(body, 12)));
        QAction* fix = actionNamed(menu.get(), u"вопрос"_s);
        QVERIFY(fix);
        QVERIFY(fix->font().bold());
        QVERIFY(actionNamed(menu.get(), u"Добавить в словарь"_s));
        fix->trigger();
        QCOMPARE(body->document()->firstBlock().text(), u"Привет, как вопрос? Quorvelka hello"_s);
        // The correction is as long as the mistake, six letters, so the other word keeps its place
        // at 20+9 while the mark at 12 goes away.
        QTRY_COMPARE(underlined(body->document()->firstBlock()), QStringList{u"20+9"_s});

        // A correct word offers only the usual commands.
        menu.reset(body->createSpellMenu(pointAt(body, 0)));
        QVERIFY(!actionNamed(menu.get(), u"Добавить в словарь"_s));

        // Added to the dictionary: no longer marked, and kept in the data directory.
        menu.reset(body->createSpellMenu(pointAt(body, 20)));
        actionNamed(menu.get(), u"Добавить в словарь"_s)->trigger();
        QTRY_VERIFY(underlined(body->document()->firstBlock()).isEmpty());
        // The file holds one word per line, and it may be written after the mark has gone, so this
        // check retries too.
        QTRY_COMPARE(readAll(w.live.file(u"dictionary.txt"_s)), QByteArray("Quorvelka\n"));

        // A new page of the same data directory knows the word too. The menus are the body's
        // children and go with the page.
        menu.reset();
        // Had the menu still been held here, it would be deleted twice, once with the page and
        // once by the unique_ptr. The body has been edited, so the page asks before closing, and
        // the test answers so that it closes.
        QTest::mouseClick(page->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<AskDialog>());
        openDialog<AskDialog>()->answerWith(1);
        QTRY_VERIFY(*w.closed);
        page = w.open();
        QTRY_VERIFY(page->body()->spellChecker() != nullptr);
        QVERIFY(page->body()->spellChecker()->isCorrect(u"Quorvelka"_s));
    }

    // ---- screenshots ----

    void screenshots_data() { addThemeRows(); }

    void screenshots() {
        QFETCH(QString, setting);
        const QString dir = screenshotDir();
        // One file per picture and theme: the name "new" with the setting "dark" gives
        // compose-new-dark.png. Failing to save fails the test.
        auto save = [&](const QImage& image, const QString& name) {
            QVERIFY(image.save(dir + u"/compose-"_s + name + u'-' + setting + u".png"_s));
        };
        ComposeWindow w(QSize(1440, 860), setting);
        // The theme may need a moment to follow the setting, and a picture taken earlier could
        // show the wrong colours. Any setting other than "dark" is expected to be light.
        QTRY_COMPARE(w.theme->brightness(),
                     setting == u"dark"_s ? Brightness::dark : Brightness::light);
        await(w.store()->init());
        w.localAccount(u"ivan.petrov@example.ru"_s, u"Иван Петров"_s, u"-- \nИван Петров"_s);
        w.localAccount(u"ivan@work.example.ru"_s, u"Иван Петров"_s);
        w.store()->setView(ViewSpec::of(ViewKind::imbox));  // the window shows its accounts
        w.store()->contactNames.insert(u"maria.ivanova@example.ru"_s, u"Мария Иванова"_s);
        w.store()->contactNames.insert(u"marketing@shop.example.ru"_s, QString());
        w.store()->contactNames.insert(u"mark.s@example.com"_s, u"Mark Smith"_s);

        // A new message being written, with an attachment.
        QTemporaryDir files;
        const QString report = files.filePath(u"Отчёт за квартал.pdf"_s);
        // Opening for writing creates the file and the temporary closes it at once. An empty file
        // is enough, since the page shows its name.
        QVERIFY(QFile(report).open(QIODevice::WriteOnly));
        ComposeArgs args;
        args.attachments = {report};
        ComposePage* page = w.open(args);
        page->toField()->setText(u"Мария Иванова <maria.ivanova@example.ru>, "_s);
        page->subjectField()->setText(u"Отчёт за квартал"_s);
        // The text contains the misspelt "вапрос" on purpose, so that there is something for the
        // checker to underline.
        page->body()->setPlainText(
            u"Мария, добрый день!\n\nОтправляю отчёт за квартал. Посмотрите, пожалуйста, раздел "
            u"о расходах — там есть вапрос к вам.\n\n-- \nИван Петров"_s);
        QTRY_VERIFY(page->body()->spellChecker() != nullptr);
        save(composite(&w.window, {page->window()}), u"new"_s);

        // The completion list open.
        page->ccField()->setText(QString());
        QTest::mouseClick(page->ccToggle(), Qt::LeftButton);
        page->ccField()->edit()->setFocus();
        // All three contacts added above have addresses that begin with "mar", so the list has
        // several rows to show.
        QTest::keyClicks(page->ccField()->edit(), u"mar"_s);
        QVERIFY(page->ccField()->popup());
        save(composite(&w.window, {page->window()}), u"completion"_s);
        // Closes the list so that it does not appear in the next picture.
        QTest::keyClick(page->ccField()->edit(), Qt::Key_Escape);

        // The AI menu open.
        const QPoint above = page->aiButton()->mapToGlobal(QPoint(0, 0)) -
                             QPoint(0, page->aiMenu()->sizeHint().height() + 4);
        // The point was computed so that the menu ends 4 pixels above the button: with the button
        // at y = 800 and a menu 200 high, it starts at 596. Qt may move the real menu on a small
        // screen, so the same point is passed to composite() as well.
        page->aiMenu()->popup(above);
        QTRY_VERIFY(page->aiMenu()->isVisible());
        save(composite(&w.window, {page->window()}, page->aiMenu(), above), u"ai-menu"_s);
        page->aiMenu()->hide();
        page->closeNow();
        // Each page must be gone before the next is opened in the same window.
        QTRY_VERIFY(*w.closed);

        // A reply with its quote.
        auto original = std::make_shared<MailHeader>();
        original->from = Addr(u"Мария Иванова"_s, u"maria.ivanova@example.ru"_s);
        ComposeArgs reply;
        // The first account is the one whose signature appears in the text below, so sender and
        // signature agree.
        reply.accountId = w.store()->accounts.first()->id;
        reply.to = {original->from};
        reply.subject = u"Re: Встреча во вторник"_s;
        reply.text =
            u"\n\n-- \nИван Петров\n\n14 декабря 2026, 18:20, Мария Иванова "
            u"<maria.ivanova@example.ru> пишет:\n> Иван, добрый вечер!\n>\n> Получится "
            u"ли встретиться во вторник в 11:00?\n> Мария"_s;
        reply.inReplyTo = u"<m1@example.ru>"_s;
        reply.repliedMessage = original;
        page = w.open(reply);
        // The text goes in wherever the page has left the cursor for a reply, so the picture also
        // shows whether that place is above the signature and the quote.
        page->body()->insertPlainText(u"Мария, здравствуйте! Да, в 11:00 мне удобно."_s);
        save(composite(&w.window, {page->window()}), u"reply"_s);
        page->closeNow();
        QTRY_VERIFY(*w.closed);

        // The narrow window: a full page.
        w.window.resize(720, 860);
        // Reuses the first message's arguments. The attachment still exists because its temporary
        // directory lives until the end of this function.
        page = w.open(args);
        // At this width the page is part of the main window instead of a window of its own, so
        // grabbing the main window already includes it and the list of overlays is empty.
        QCOMPARE(page->window(), &w.window);
        page->toField()->setText(u"Мария Иванова <maria.ivanova@example.ru>"_s);
        page->subjectField()->setText(u"Отчёт за квартал"_s);
        save(composite(&w.window, {}), u"narrow"_s);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included after it
// because a class with Q_OBJECT that is defined in a .cpp file needs its generated code in the
// same translation unit.
QTEST_MAIN(TestComposeTools)
#include "tst_compose_tools.moc"

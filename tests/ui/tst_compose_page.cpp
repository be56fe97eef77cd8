// The compose page in the real window: its two forms, its fields and checks, the close
// question, and messages that really leave through the test SMTP server (or do not).

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QToolButton>

#include "compose_fixture.h"
#include "core/mail_engine/imap_session.h"
#include "ui/actions/mail_actions.h"
#include "ui/compose/address_field.h"
#include "ui/compose/attachment_chips.h"
#include "ui/compose/compose_body.h"
#include "ui/widgets/list_tile.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Hands its input back unchanged, so a caller can write the file and keep the expected bytes in
// one expression. The file is closed when f leaves scope, so its content is on disk by the time
// the function returns.
QByteArray writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(bytes);
    }
    return bytes;
}

// The plain text of a raw message.
QString textOf(const QByteArray& raw) {
    // The raw bytes go through the application's own parser and plain-text conversion, so a
    // comparison made on the result covers the transfer encoding and charset as well as the words.
    const mime::Message message = mime::Message::parse(raw);
    return MailStore::plainTextOf(parseBody(message));
}

// The header block of a raw message, unfolded enough to search in.
QByteArray headerBlock(const QByteArray& raw) {
    // The empty line that ends the headers is looked for in its CRLF form first, then with bare
    // LF, so either kind of line ending works. The result stops before the separator, which keeps
    // body text out of the searches made in the headers.
    qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0) {
        end = raw.indexOf("\n\n");
    }
    return raw.left(end);
}

}  // namespace

// Drives the compose page through a real window. A test builds a ComposeWindow, gives it accounts,
// opens a page with ComposeArgs, works the widgets, then checks the page, the dialogs, the store's
// outbox or the mail server. The flag behind w.closed turns true once the opened page is finished.
// Closing and asking complete through the event loop, so their results are awaited with QTRY
// macros instead of being read at once. QtTest finds the slots by name and runs a slot once per
// row of the matching _data slot.
class TestComposePage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this once, before the first test, so the shared mail setup is in place for the
    // whole class.
    void initTestCase() { prepareMailTests(); }

    // ---- the two forms ----

    void forms_data() {
        // The rows sit on both sides of the limit: 900 pixels still gives a dialog, 899 already
        // gives a full page. Changing the limit in the application means changing the last two
        // rows together.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("dialog");
        QTest::newRow("wide window: a dialog") << 1100 << true;
        QTest::newRow("exactly 900: a dialog") << 900 << true;
        QTest::newRow("narrow window: a page") << 899 << false;
    }

    // Checks what differs between the two forms first, then the texts and tooltips they must
    // share, and last that an untouched page closes without a question.
    void forms() {
        QFETCH(int, width);
        QFETCH(bool, dialog);
        ComposeWindow w(QSize(width, 800));
        w.localAccount(u"me@example.test"_s);
        ComposePage* page = w.open();
        QVERIFY(page);
        // In the dialog form the page's top-level window is a ComposeDialog. In the full-page form
        // it is the main window, so the cast gives null, and that null is the test for the form.
        auto* frame = qobject_cast<ComposeDialog*>(page->window());
        QCOMPARE(frame != nullptr, dialog);
        if (dialog) {
            QVERIFY(frame->isModal());
            QCOMPARE(frame->size(), QSize(760, 640));
            QVERIFY(frame->windowFlags() & Qt::FramelessWindowHint);
        } else {
            // The full page is pushed on the application's page stack and lives inside the main
            // window, with no window of its own.
            QCOMPARE(w.app->pages()->top(), page);
            QCOMPARE(page->window(), &w.window);
        }
        QCOMPARE(page->title()->text(), u"Новое письмо"_s);
        QCOMPARE(page->closeButton()->toolTip(), u"Закрыть"_s);
        QCOMPARE(page->closeButton()->accessibleName(), u"Закрыть"_s);
        // These buttons need a tooltip, and their accessible name must be the same text, so that a
        // screen reader announces what the tooltip shows.
        for (QToolButton* b : {page->sendLaterButton(), page->attachButton(), page->aiButton()}) {
            QVERIFY(!b->toolTip().isEmpty());
            QCOMPARE(b->accessibleName(), b->toolTip());
        }
        QCOMPARE(page->sendLaterButton()->toolTip(), u"Отправить позже"_s);
        QCOMPARE(page->attachButton()->toolTip(), u"Прикрепить файл"_s);
        QCOMPARE(page->aiButton()->toolTip(), u"ИИ-помощник"_s);
        QCOMPARE(page->findChild<QLabel*>(u"composeHint"_s)->text(), u"Ctrl+Enter — отправить"_s);
        QCOMPARE(page->body()->placeholderText(), u"Текст письма"_s);
        QVERIFY(!page->aiProgress()->isVisible());
        QVERIFY(!page->chips()->isVisible());

        // Nothing typed: the close button closes at once, and openCompose completes.
        QTest::mouseClick(page->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(*w.closed);
        QVERIFY(openDialog<AskDialog>() == nullptr);
        if (!dialog) {
            // Only the full-page form used the page stack. A depth of 1 means the compose page was
            // popped and the page beneath it is left.
            QCOMPARE(w.app->pages()->depth(), 1);
        }
    }

    // With one account there is nothing to choose, so the sender row stays hidden although the
    // page already has an account. With two, the row appears and the choice in it sets the page's
    // account.
    void fromRowWithTwoAccounts() {
        ComposeWindow w;
        AccountPtr first = w.localAccount(u"ivan@example.test"_s, u"Иван Петров"_s);
        ComposePage* page = w.open();
        QVERIFY(!page->fromRow()->isVisible());
        QCOMPARE(page->accountId(), std::optional<QString>(first->id));
        QTest::mouseClick(page->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(*w.closed);

        AccountPtr second = w.localAccount(u"work@example.test"_s);
        page = w.open();
        QVERIFY(page->fromRow()->isVisible());
        QComboBox* from = page->fromPicker();
        QCOMPARE(from->count(), 2);
        // An account with a display name is listed as name and address, one without a name as the
        // bare address.
        QCOMPARE(from->itemText(0), u"Иван Петров <ivan@example.test>"_s);
        QCOMPARE(from->itemText(1), u"work@example.test"_s);
        QCOMPARE(from->currentIndex(), 0);
        from->setCurrentIndex(1);
        // QComboBox emits activated only when the user picks an item, not on setCurrentIndex.
        // Without this line the page would not be told of the choice in the way a real click tells
        // it.
        Q_EMIT from->activated(1);
        QCOMPARE(page->accountId(), std::optional<QString>(second->id));
    }

    // The columns are what goes in (account, text, whether there is a recipient), then the account
    // and body the page must show.
    void openingSteps_data() {
        QTest::addColumn<QString>("accountId");  // "first", "second" or "gone"
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("withTo");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("body");
        // The signature is put after two line breaks, which leaves room above it for the message
        // itself.
        QTest::newRow("empty body takes the signature")
            << u"second"_s << QString() << false << u"second"_s << u"\n\n-- \nВторой"_s;
        // The second account does have a signature, but a body passed in by the caller is shown
        // exactly as given, with nothing added.
        QTest::newRow("a given text stays")
            << u"second"_s << u"Текст"_s << true << u"second"_s << u"Текст"_s;
        // An id that matches no account falls back to the first one. That account has no
        // signature, so the body stays empty.
        QTest::newRow("unknown account: the first one")
            << u"gone"_s << QString() << false << u"first"_s << QString();
    }

    void openingSteps() {
        QFETCH(QString, accountId);
        QFETCH(QString, text);
        QFETCH(bool, withTo);
        QFETCH(QString, account);
        QFETCH(QString, body);
        ComposeWindow w;
        AccountPtr first = w.localAccount(u"one@example.test"_s);
        AccountPtr second = w.localAccount(u"two@example.test"_s, {}, u"-- \nВторой"_s);
        ComposeArgs args;
        // The ids are made when the accounts are, so the rows can hold only labels, which are
        // turned into real ids here. "gone" becomes an id that belongs to neither account.
        args.accountId = accountId == u"first"_s    ? first->id
                         : accountId == u"second"_s ? second->id
                                                    : u"nobody"_s;
        args.text = text;
        if (withTo) {
            args.to = {Addr(u"Мария"_s, u"maria@example.test"_s)};
        }
        ComposePage* page = w.open(args);
        QCOMPARE(*page->accountId(), account == u"first"_s ? first->id : second->id);
        QCOMPARE(page->body()->toPlainText(), body);
        // The cursor stands at the very start, so typing goes above a signature or given text and
        // not after it.
        QCOMPARE(page->body()->textCursor().position(), 0);
        // The window's home holds the focus until the dialog is active.
        QTRY_COMPARE(QApplication::focusWidget(),
                     withTo ? static_cast<QWidget*>(page->body()) : page->toField()->edit());
        // A recipient given as name and address is shown in the field as "name <address>".
        QCOMPARE(page->toField()->text(), withTo ? u"Мария <maria@example.test>"_s : QString());
    }

    // Checks that hiding the Cc and Bcc fields is a matter of display only. A copy address in the
    // arguments opens both fields from the start, so that it can be seen.
    void ccToggleKeepsText() {
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        ComposeArgs args;
        args.cc = {Addr({}, u"cc@example.test"_s)};
        ComposePage* page = w.open(args);
        QVERIFY(page->showCc());
        QVERIFY(page->ccField()->isVisible());
        QVERIFY(page->bccField()->isVisible());
        QCOMPARE(page->ccToggle()->text(), u"Скрыть"_s);
        QCOMPARE(page->ccField()->label()->text(), u"Копия"_s);
        QCOMPARE(page->bccField()->label()->text(), u"Скрытая"_s);
        page->bccField()->setText(u"hidden@example.test"_s);
        // One toggle governs both fields, and its text names what the next click does: "Скрыть"
        // while they are shown, "Копия" while they are hidden.
        QTest::mouseClick(page->ccToggle(), Qt::LeftButton);
        QVERIFY(!page->ccField()->isVisible());
        QCOMPARE(page->ccToggle()->text(), u"Копия"_s);
        // Hidden fields are still sent.
        std::shared_ptr<OutgoingMail> mail = page->_build();
        // _build reads the fields whether or not they are visible. If it skipped hidden ones,
        // recipients would be dropped without a word to the user.
        QVERIFY(mail);
        QCOMPARE(mail->cc, QList<Addr>{Addr({}, u"cc@example.test"_s)});
        QCOMPARE(mail->bcc, QList<Addr>{Addr({}, u"hidden@example.test"_s)});
    }

    // ---- building the message ----

    void build_data() {
        QTest::addColumn<bool>("account");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("bcc");
        QTest::addColumn<QString>("snack");  // empty: the message is built
        QTest::addColumn<int>("recipients");
        // The address here is good, so the missing account is the only thing that can stop the
        // message.
        QTest::newRow("no account") << false << u"a@example.test"_s << QString() << QString()
                                    << u"Сначала добавьте почтовый ящик"_s << 0;
        // Separators and spaces alone give no recipient, the same as an empty field.
        QTest::newRow("nobody") << true << u" , ; "_s << QString() << QString()
                                << u"Укажите получателя"_s << 0;
        // The message quotes only the address, without the name "Петя", and stops at the first bad
        // one, although the field goes on after it.
        QTest::newRow("bad address in Cc")
            << true << u"a@example.test"_s << u"Петя <petya@example>, b@x"_s << QString()
            << u"Неверный адрес: petya@example"_s << 0;
        // All three fields are bad, and the one reported is from To, which shows the order of the
        // check: To, then Cc, then Bcc.
        QTest::newRow("first bad one in field order")
            << true << u"bad-to"_s << u"bad@cc"_s << u"bad bcc@x.y"_s << u"Неверный адрес: bad-to"_s
            << 0;
        QTest::newRow("named and bare with ;")
            << true << u"Мария <maria@example.test>; ivan@example.test"_s << QString() << QString()
            << QString() << 2;
        QTest::newRow("empty pieces are dropped") << true << u"a@example.test,, ;b@example.test"_s
                                                  << QString() << QString() << QString() << 2;
        // A message needs one recipient in any of the three fields, so To may be empty.
        QTest::newRow("Bcc alone")
            << true << QString() << QString() << u"b@example.test"_s << QString() << 1;
        // A comma inside quotes belongs to the name and does not split the field, so this is 1
        // recipient and not 2.
        QTest::newRow("a name with a comma in quotes")
            << true << u"\"Петров, Иван\" <ivan@example.test>"_s << QString() << QString()
            << QString() << 1;
    }

    // Fills the page, calls _build directly and checks one of two outcomes: a null result with a
    // message to the user, or a complete OutgoingMail with no message shown.
    void build() {
        QFETCH(bool, account);
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(QString, bcc);
        QFETCH(QString, snack);
        QFETCH(int, recipients);
        ComposeWindow w;
        if (account) {
            w.localAccount(u"me@example.test"_s);
        }
        ComposeArgs args;
        // Threading data and the reply key have no field on the page. They must travel from the
        // arguments to the built mail untouched.
        args.inReplyTo = u"<orig@example.test>"_s;
        args.references = u"<root@example.test> <orig@example.test>"_s;
        args.replyKey = u"acc|INBOX|7"_s;
        ComposePage* page = w.open(args);
        page->toField()->setText(to);
        page->ccField()->setText(cc);
        page->bccField()->setText(bcc);
        // The subject is given spaces on both sides and must come out trimmed, while the body,
        // padded too, must come out character for character.
        page->subjectField()->setText(u"  Тема  "_s);
        page->body()->setPlainText(u"  Текст как есть \n"_s);
        std::shared_ptr<OutgoingMail> mail = page->_build();
        Snack* shown = ComposeWindow::snackOver(page);
        if (!snack.isEmpty()) {
            QVERIFY(!mail);
            QVERIFY(shown);
            QCOMPARE(shown->message(), snack);
            QCOMPARE(shown->duration(), 4000);
            // Shown in the compose dialog, where the user looks.
            QCOMPARE(shown->window(), page->window());
            // In a failing row there is no mail, so the checks below would read through a null
            // pointer.
            return;
        }
        QVERIFY(mail);
        QVERIFY(shown == nullptr);
        // The count is taken over all three lists, so a row need not say which field its
        // recipients came from.
        QCOMPARE(mail->to.size() + mail->cc.size() + mail->bcc.size(), recipients);
        QCOMPARE(mail->subject, u"Тема"_s);
        QCOMPARE(mail->text, u"  Текст как есть \n"_s);
        QCOMPARE(mail->id.size(), 6);
        QCOMPARE(mail->inReplyTo, args.inReplyTo);
        QCOMPARE(mail->references, args.references);
        QCOMPARE(mail->replyKey, args.replyKey);
        // Picks out the row with the quoted name by its first character. The quotes must be gone
        // from the parsed name and the comma kept.
        if (to.startsWith(u'"')) {
            QCOMPARE(mail->to.first().name, u"Петров, Иван"_s);
        }
    }

    // Each row gives the state of the fields after editing and whether that counts as a change
    // worth asking about.
    void dirty_data() {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("bcc");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("dirty");
        // The page opens with subject "Тема", body "Текст" and one file.
        QTest::newRow("untouched")
            << QString() << QString() << QString() << u"Тема"_s << u"Текст"_s << 1 << false;
        // Address fields are judged after trimming, so stray spaces do not bring up the question.
        QTest::newRow("only spaces in To")
            << u"   "_s << QString() << QString() << u"Тема"_s << u"Текст"_s << 1 << false;
        QTest::newRow("To filled")
            << u"a@b.c"_s << QString() << QString() << u"Тема"_s << u"Текст"_s << 1 << true;
        // Addresses typed only in Cc or Bcc would be lost without a question.
        QTest::newRow("only Cc typed")
            << QString() << u"cc@b.c"_s << QString() << u"Тема"_s << u"Текст"_s << 1 << true;
        QTest::newRow("only Bcc typed")
            << QString() << QString() << u"bcc@b.c"_s << u"Тема"_s << u"Текст"_s << 1 << true;
        QTest::newRow("only spaces in Cc and Bcc")
            << QString() << u" "_s << u"  "_s << u"Тема"_s << u"Текст"_s << 1 << false;
        QTest::newRow("subject padded")
            << QString() << QString() << QString() << u"  Тема "_s << u"Текст"_s << 1 << false;
        QTest::newRow("subject changed")
            << QString() << QString() << QString() << u"Тема 2"_s << u"Текст"_s << 1 << true;
        // The body is compared without the white space around it, so added line breaks at either
        // end are not a change.
        QTest::newRow("body padded")
            << QString() << QString() << QString() << u"Тема"_s << u"\nТекст\n\n"_s << 1 << false;
        QTest::newRow("body changed")
            << QString() << QString() << QString() << u"Тема"_s << u"Текст!"_s << 1 << true;
        // A count of 0 tells the test to remove the page's only file; a count of 1 leaves it
        // alone.
        QTest::newRow("file removed")
            << QString() << QString() << QString() << u"Тема"_s << u"Текст"_s << 0 << true;
    }

    // Subject, body and files are compared with what the page opened with, not with empty values.
    // This is why the check right after opening must say unchanged although all three are filled.
    void dirty() {
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(QString, bcc);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(int, files);
        QFETCH(bool, dirty);
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        QTemporaryDir dir;
        const QString file = dir.filePath(u"a.txt"_s);
        writeFile(file, "a");
        ComposeArgs args;
        args.subject = u"Тема"_s;
        args.text = u"Текст"_s;
        args.attachments = {file};
        ComposePage* page = w.open(args);
        QVERIFY(!page->_dirty());
        page->toField()->setText(to);
        page->ccField()->setText(cc);
        page->bccField()->setText(bcc);
        page->subjectField()->setText(subject);
        page->body()->setPlainText(body);
        if (files == 0) {
            // The file is removed through its chip, as a user would do it, so the page's list and
            // the chip row are both checked to follow.
            QTest::mouseClick(page->chips()->removeButton(0), Qt::LeftButton);
            QVERIFY(page->files().isEmpty());
            QVERIFY(!page->chips()->isVisible());
        }
        QCOMPARE(page->_dirty(), dirty);
        // A page without changes closes without a question; one with changes asks.
        QTest::keyClick(page->subjectField(), Qt::Key_Escape);
        if (dirty) {
            QTRY_VERIFY(openDialog<AskDialog>());
            // Answer 0 is "Отмена", which leaves the page open with its changes.
            openDialog<AskDialog>()->answerWith(0);
            QVERIFY(!*w.closed);
        } else {
            QTRY_VERIFY(*w.closed);
        }
    }

    // The number is the offset at which the user's own text ends. When a quote is found, it is the
    // line break just before the quote's header; when none is found, it is the length of the text.
    void quoteStart_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("start");
        // No quote, so the result is the whole length: 6 letters, 1 line break and 4 letters make
        // 11.
        QTest::newRow("no quote") << u"Привет\nпока"_s << 11;
        // "Ответ" takes offsets 0 to 4 and the two line breaks are at 5 and 6. The header line
        // starts at 7, so the result is the break before it, 6.
        QTest::newRow("reply quote")
            << u"Ответ\n\n15 декабря 2026, 09:05, Мария <m@x.ru> пишет:\n> текст"_s << 6;
        // "См. ниже" is 8 characters long, so the line breaks are at 8 and 9, and the second one
        // is where the forwarded part begins.
        QTest::newRow("forward header") << u"См. ниже\n\n---------- Пересылаемое сообщение"_s << 9;
        // Both kinds of header are present. The forward line comes first, after the break at
        // offset 1, and the later reply header does not move the result.
        QTest::newRow("the earlier of both")
            << u"А\n---------- Пересылаемое\nБ\nX пишет:\n> q"_s << 1;
        // The line after "пишет:" does not start with ">", so this is ordinary text and the result
        // is its full length, 13.
        QTest::newRow("пишет: without a quoted line") << u"Он\nпишет:\nнет"_s << 13;
        // A header needs a line break before it. Here it opens the text, so nothing is cut and the
        // result is the length, 12.
        QTest::newRow("header on the first line does not count") << u"X пишет:\n> q"_s << 12;
    }

    void quoteStart() {
        QFETCH(QString, text);
        QFETCH(int, start);
        QCOMPARE(ComposePage::_quoteStart(text), qsizetype(start));
    }

    // ---- the close check ----

    void closeCheck_data() {
        // The answer column is a button index from left to right: 0 "Отмена", 1 "Удалить", 2
        // "Сохранить". Saving needs a server and is covered by the draft tests further down.
        QTest::addColumn<QString>("way");  // "escape", "button" or "window"
        QTest::addColumn<int>("answer");   // -1: dismissed
        QTest::addColumn<bool>("closes");
        QTest::newRow("Escape, Отмена") << u"escape"_s << 0 << false;
        QTest::newRow("button, Удалить") << u"button"_s << 1 << true;
        QTest::newRow("button, dismissed") << u"button"_s << -1 << false;
        QTest::newRow("window close, Отмена") << u"window"_s << 0 << false;
        QTest::newRow("window close, Удалить") << u"window"_s << 1 << true;
    }

    // Whichever way the user tries to leave, the same question must appear, and only an explicit
    // choice to discard may close the page.
    void closeCheck() {
        QFETCH(QString, way);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        // The window's own close button matters for the full-page form.
        ComposeWindow w(way == u"window"_s ? QSize(800, 700) : QSize(1100, 800));
        w.localAccount(u"me@example.test"_s);
        ComposeArgs args;
        // A recipient counts as content even when it was there on opening, unlike the subject and
        // body, which are compared with their first values.
        args.to = {Addr({}, u"a@example.test"_s)};  // a reply: always changed
        ComposePage* page = w.open(args);
        QVERIFY(page->_dirty());
        if (way == u"escape"_s) {
            QTest::keyClick(page->body(), Qt::Key_Escape);
        } else if (way == u"button"_s) {
            QTest::mouseClick(page->closeButton(), Qt::LeftButton);
        } else {
            // close() returns false because the window refuses to close while the question is
            // open. It must not disappear before the user has answered.
            QVERIFY(!w.window.close());
        }
        QTRY_VERIFY(openDialog<AskDialog>());
        AskDialog* ask = openDialog<AskDialog>();
        QCOMPARE(ask->heading(), u"Закрыть письмо?"_s);
        QCOMPARE(ask->text(), u"Сохранить его в «Черновики» на сервере?"_s);
        QCOMPARE(buttonTexts(ask), (QStringList{u"Отмена"_s, u"Удалить"_s, u"Сохранить"_s}));
        if (answer < 0) {
            // Dismissing the question without a button has to mean the same as "Отмена", never the
            // loss of the message.
            ask->reject();
        } else {
            ask->answerWith(answer);
        }
        if (closes) {
            QTRY_VERIFY(*w.closed);
            QVERIFY(w.store()->outbox.isEmpty());
            if (way == u"window"_s) {
                // The refused close is carried through after "Удалить": the window goes too,
                // without a second click from the user.
                QTRY_VERIFY(!w.window.isVisible());
            }
        } else {
            QTRY_VERIFY(openDialog<AskDialog>() == nullptr);
            QVERIFY(!*w.closed);
            // The page must be the very same object, not a new one opened in its place, so the
            // user's text and cursor are kept.
            QVERIFY(w.page() == page);
            QVERIFY(page->isVisible());
            QVERIFY(w.window.isVisible());
        }
    }

    // An empty subject is asked about, but does not stop the message for good. "Нет" returns to
    // the page with nothing queued, and "Отправить" sends it with an empty subject.
    void noSubjectQuestion() {
        ComposeWindow w;
        w.localAccount(u"me@example.test"_s);
        // The undo time also sets how long the sending notice stays: 30 seconds here give the
        // 30000 milliseconds checked below.
        w.store()->settings.undoSeconds = 30;
        ComposePage* page = w.open();
        page->toField()->setText(u"a@example.test"_s);
        // Spaces alone count as no subject, because the subject is trimmed before it is judged.
        page->subjectField()->setText(u"   "_s);
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<AskDialog>());
        AskDialog* ask = openDialog<AskDialog>();
        QCOMPARE(ask->heading(), u"Отправить без темы?"_s);
        QCOMPARE(buttonTexts(ask), (QStringList{u"Нет"_s, u"Отправить"_s}));
        // A QPointer turns null when its object is deleted. Waiting for that ensures the next
        // openDialog finds the new question and not the one already answered.
        const QPointer<AskDialog> answered = ask;
        ask->answerWith(0);
        // The question is gone once the page has taken its answer.
        QTRY_VERIFY(answered == nullptr);
        QVERIFY(w.store()->outbox.isEmpty());
        QVERIFY(!*w.closed);

        // Asked again; this time it goes.
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<AskDialog>());
        openDialog<AskDialog>()->answerWith(1);
        QTRY_VERIFY(*w.closed);
        QCOMPARE(w.store()->outbox.size(), 1);
        QCOMPARE(w.store()->outbox.first()->subject, QString());
        QVERIFY(w.rootSnack());
        QCOMPARE(w.rootSnack()->message(), u"Отправляется…"_s);
        QCOMPARE(w.rootSnack()->duration(), 30000);
        QCOMPARE(w.rootSnack()->actionButton()->text(), u"Отменить"_s);
        // In a wide window the notice has a fixed width; the narrow case is checked in
        // sendLaterSchedules.
        QCOMPARE(w.rootSnack()->width(), 480);
    }

    // A message about the page floats above its action row, never over "Отправить".
    void snackLeavesTheSendButtonFree_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("dialog") << QSize(1100, 800);
        QTest::newRow("full page") << QSize(680, 800);
    }

    void snackLeavesTheSendButtonFree() {
        QFETCH(QSize, size);
        ComposeWindow w(size);
        w.localAccount(u"me@example.test"_s);
        ComposePage* page = w.open();
        // Sending with no recipient is the simplest way to bring up a message over the page.
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        Snack* snack = ComposeWindow::snackOver(page);
        QVERIFY(snack);
        QCOMPARE(snack->message(), u"Укажите получателя"_s);
        QTRY_VERIFY(snack->isVisible());
        // The notice and the buttons have different parents, so their rectangles are compared only
        // after being moved to global coordinates.
        const QRect shown(snack->mapToGlobal(QPoint(0, 0)), snack->size());
        for (QWidget* control : {static_cast<QWidget*>(page->sendButton()),
                                 static_cast<QWidget*>(page->sendLaterButton()),
                                 static_cast<QWidget*>(page->aiButton())}) {
            const QRect button(control->mapToGlobal(QPoint(0, 0)), control->size());
            QVERIFY2(!shown.intersects(button), qPrintable(control->objectName()));
        }
        // Still over the page, where the user looks.
        const QRect pageRect(page->mapToGlobal(QPoint(0, 0)), page->size());
        QVERIFY(pageRect.contains(shown));
    }

    // Follows a scheduled message through its whole path: picked time, outbox, taken back,
    // reopened, and sent again with the same time.
    void sendLaterSchedules() {
        ComposeWindow w(QSize(680, 800));
        w.localAccount(u"me@example.test"_s);
        // Differs on purpose from the 5 seconds expected of the notice below: a scheduled message
        // has its own fixed notice time, which does not follow the undo setting.
        w.store()->settings.undoSeconds = 12;
        ComposePage* page = w.open();
        page->toField()->setText(u"a@example.test"_s);
        page->subjectField()->setText(u"Позже"_s);
        QTest::mouseClick(page->sendLaterButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<SnoozeDialog>());
        SnoozeDialog* picker = openDialog<SnoozeDialog>();
        QCOMPARE(picker->windowTitle(), u"Отправить позже"_s);
        // Taken before the click, as the planned time is counted from the moment of choice. The
        // check then allows just under 60 seconds for a slow run.
        const QDateTime before = QDateTime::currentDateTime();
        QTest::mouseClick(picker->findChildren<ListTile*>().first(), Qt::LeftButton);
        QTRY_VERIFY(*w.closed);
        QCOMPARE(w.store()->outbox.size(), 1);
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(w.store()->outbox.first()->sendAt);
        // "Через 3 часа".
        QVERIFY(qAbs(before.addSecs(3 * 3600).secsTo(at)) < 60);
        Snack* snack = w.rootSnack();
        QVERIFY(snack);
        QCOMPARE(snack->message(), u"Будет отправлено "_s + formatDayAndTime(at));
        QCOMPARE(snack->duration(), 5000);
        // A narrow window: full width less the margins.
        QCOMPARE(snack->width(), w.app->width() - 2 * SnackHost::kMargin);

        // Taken back, the message opens with its time, and goes at that time again.
        QTest::mouseClick(snack->actionButton(), Qt::LeftButton);
        // The message leaves the outbox within the click itself, while the page opens later
        // through the event loop, so only the second needs waiting.
        QVERIFY(w.store()->outbox.isEmpty());
        QTRY_VERIFY(w.page() != nullptr);
        ComposePage* again = w.page();
        QCOMPARE(again->plannedAt(), std::optional<QDateTime>(at));
        QVERIFY(again->plannedLabel()->isVisible());
        // The ordinary send button is used here. With a planned time on the page it queues the
        // message for that time instead of sending it now.
        QTest::mouseClick(again->sendButton(), Qt::LeftButton);
        QTRY_COMPARE(w.store()->outbox.size(), 1);
        // Compared to the millisecond with the first time, so a fresh three hours counted from the
        // second click would fail.
        QCOMPARE(w.store()->outbox.first()->sendAt, at.toMSecsSinceEpoch());
        QCOMPARE(w.rootSnack()->message(), u"Будет отправлено "_s + formatDayAndTime(at));
    }

    // ---- real round trips ----

    void sentMessageArrives() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"cmpme"_s);
        const MailUser to = TestEnv::newUser(u"cmpto"_s);
        const MailUser cc = TestEnv::newUser(u"cmpcc"_s);
        const MailUser bcc = TestEnv::newUser(u"cmpbcc"_s);
        ComposeWindow w;
        await(w.store()->init());
        w.live.add(me);
        ComposePage* page = w.open();
        QTest::keyClicks(page->toField()->edit(), to.email);
        // The Cc and Bcc fields are hidden on a new page, and one click shows both, so that keys
        // can be typed into them.
        QTest::mouseClick(page->ccToggle(), Qt::LeftButton);
        QTest::keyClicks(page->ccField()->edit(), u"Carol <"_s + cc.email + u">"_s);
        QTest::keyClicks(page->bccField()->edit(), bcc.email);
        page->subjectField()->setText(u"Привет из окна"_s);
        // Cyrillic, typographic quotes, a dash and a check mark, over two lines: text that
        // survives only if charset and encoding are right on both the sending and the reading
        // side.
        const QString body = u"Строка один\nЁжик — «ок» ✓"_s;
        page->body()->setPlainText(body);
        QTest::keyClick(page->body(), Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY(*w.closed);
        QVERIFY(w.rootSnack());
        QCOMPARE(w.rootSnack()->message(), u"Отправляется…"_s);

        for (const MailUser* user : {&to, &cc, &bcc}) {
            // Delivery takes time, so the server is asked again for up to 30 seconds. The list
            // must hold exactly one subject, so a message delivered twice would fail as well.
            QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(*user, u"INBOX"_s),
                                      QStringList{u"Привет из окна"_s}, 30000);
        }
        const QList<Spooled> spooled = spooledTo(bcc.email);
        // One spooled message serves the three recipients; the blind copy is not sent as a
        // separate mail.
        QCOMPARE(spooled.size(), 1);
        // Every recipient in the envelope, the blind copy in no header.
        QCOMPARE(
            QSet<QString>(spooled.first().recipients.begin(), spooled.first().recipients.end()),
            (QSet<QString>{to.email, cc.email, bcc.email}));
        const QByteArray headers = headerBlock(spooled.first().message);
        QVERIFY(headers.contains(to.email.toUtf8()));
        QVERIFY(headers.contains(QByteArray("Carol <" + cc.email.toUtf8() + ">")));
        QVERIFY(!headers.contains(bcc.email.toUtf8()));
        // Header names do not depend on case, so the block is lowered before the search. The line
        // break in front ties the match to the start of a line.
        QVERIFY(!headers.toLower().contains("\nbcc:"));
        QCOMPARE(textOf(spooled.first().message).trimmed(), body);
        QTRY_VERIFY(w.store()->outbox.isEmpty());
        await(w.store()->removeAccount(w.store()->accounts.first()->id));
    }

    // Sends, takes the message back through the notice, and checks that the reopened page has each
    // field and that the first version never leaves.
    void undoReopensThePage() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"undome"_s);
        const MailUser them = TestEnv::newUser(u"undoto"_s);
        ComposeWindow w;
        await(w.store()->init());
        w.live.add(me);
        // Real seconds here: the undo offer must outlive the test's clicks by far.
        w.store()->clock.second = std::chrono::milliseconds(1000);
        w.store()->settings.undoSeconds = 30;
        QTemporaryDir dir;
        const QString file = dir.filePath(u"отчёт.txt"_s);
        writeFile(file, "report");
        ComposeArgs args;
        args.to = {Addr(u"Получатель"_s, them.email)};
        args.cc = {Addr({}, u"copy@example.test"_s)};
        args.subject = u"Передумал"_s;
        args.text = u"Текст письма"_s;
        args.attachments = {file};
        ComposePage* page = w.open(args);
        // The first page is deleted after it closes, so its plain pointer must not be used again.
        // This guarded one shows when it is really gone.
        const QPointer<ComposePage> first = page;
        QCOMPARE(page->chips()->names(), QStringList{u"отчёт.txt"_s});
        page->bccField()->setText(u"secret@example.test"_s);
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        QTRY_VERIFY(*w.closed);
        QCOMPARE(w.store()->outbox.size(), 1);
        Snack* snack = w.rootSnack();
        QVERIFY(snack);
        QTest::mouseClick(snack->actionButton(), Qt::LeftButton);
        QVERIFY(w.store()->outbox.isEmpty());

        // Both conditions are needed: until the old page is deleted, w.page() might still return
        // it, and the checks below would then pass on fields that were never restored.
        QTRY_VERIFY(first == nullptr && w.page() != nullptr);
        ComposePage* again = w.page();
        QCOMPARE(again->toField()->text(), u"Получатель <"_s + them.email + u">"_s);
        QCOMPARE(again->ccField()->text(), u"copy@example.test"_s);
        QVERIFY(again->showCc());
        QCOMPARE(again->bccField()->text(), u"secret@example.test"_s);
        // The message was sent in the ordinary way, so the undo delay must not come back as a
        // planned time.
        QVERIFY(!again->plannedAt());
        QCOMPARE(again->subjectField()->text(), u"Передумал"_s);
        QCOMPARE(again->body()->toPlainText(), u"Текст письма"_s);
        // The page keeps paths with the platform's separators, while QTemporaryDir gives forward
        // slashes, so the expected path is converted.
        QCOMPARE(again->files(), QStringList{QDir::toNativeSeparators(file)});

        // Nothing of the taken-back message reaches the server: a later message overtakes
        // nothing.
        w.store()->clock.second = std::chrono::milliseconds(20);
        again->ccField()->setText(QString());
        again->bccField()->setText(QString());
        again->subjectField()->setText(u"Барьер"_s);
        QTest::mouseClick(again->sendButton(), Qt::LeftButton);
        // The inbox must hold the second subject and nothing else. Had the first version gone out,
        // "Передумал" would be in the list too.
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Барьер"_s},
                                  30000);
        QVERIFY(spooledTo(u"secret@example.test"_s).isEmpty());
        await(w.store()->removeAccount(w.store()->accounts.first()->id));
    }

    // Saves a draft from the close question, opens it again from the server's folder, changes it
    // and saves once more.
    void draftSavedAndContinued() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"draftme"_s);
        ComposeWindow w;
        await(w.store()->init());
        AccountPtr a = w.live.add(me);
        QStringList notices;
        // Notices from the store are collected, so the test can check that saving reported exactly
        // one.
        w.store()->onNotice = [&notices](const QString& t) {
            notices.append(t);
        };
        ComposePage* page = w.open();
        page->toField()->setText(u"Мария <maria@example.test>"_s);
        page->subjectField()->setText(u"Черновик из окна"_s);
        page->body()->setPlainText(u"Пишу и не отправляю"_s);
        QTest::keyClick(page->body(), Qt::Key_Escape);
        QTRY_VERIFY(openDialog<AskDialog>());
        // Answer 2 is "Сохранить". The page closes only after the draft is on the server, hence
        // the long wait that follows.
        openDialog<AskDialog>()->answerWith(2);
        QTRY_VERIFY_WITH_TIMEOUT(*w.closed, 30000);
        QCOMPARE(notices, QStringList{u"Черновик сохранён"_s});
        QCOMPARE(subjectsOnServer(me, u"Drafts"_s), QStringList{u"Черновик из окна"_s});

        // Opening it brings the fields back.
        await(w.store()->openFolder(a->id, u"Drafts"_s));
        HeaderPtr draft = w.live.bySubject(a->id, u"Drafts"_s, u"Черновик из окна"_s);
        QVERIFY(draft);
        // The task ends only when the page it opened is closed, so it cannot be awaited here
        // without blocking the test. It is kept and awaited after the second save.
        QCoro::Task<> opening = MailActions::openDraft(w.context(), draft);
        QTRY_VERIFY_WITH_TIMEOUT(w.page() != nullptr, 30000);
        ComposePage* again = w.page();
        QCOMPARE(again->toField()->text(), u"Мария <maria@example.test>"_s);
        QCOMPARE(again->subjectField()->text(), u"Черновик из окна"_s);
        QCOMPARE(again->body()->toPlainText().trimmed(), u"Пишу и не отправляю"_s);
        // The page remembers which draft it came from. This link lets a later save or send replace
        // that draft.
        QCOMPARE(again->args().draftHeader, draft);

        // Saved again: the new draft replaces the old one on the server.
        again->subjectField()->setText(u"Черновик, вторая версия"_s);
        QTest::mouseClick(again->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<AskDialog>());
        openDialog<AskDialog>()->answerWith(2);
        // Exactly one subject may remain. An old draft left beside the new one would show as a
        // second entry.
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(me, u"Drafts"_s),
                                  QStringList{u"Черновик, вторая версия"_s}, 30000);
        await(std::move(opening));
        await(w.store()->removeAccount(a->id));
    }

    // A draft keeps every field: the continued page has the blind copy, the files and the
    // reply's threading, and sends them; the old draft goes only once it is replaced.
    void draftRoundTripKeepsEveryField() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"rtme"_s);
        const MailUser to = TestEnv::newUser(u"rtto"_s);
        const MailUser bcc = TestEnv::newUser(u"rtbcc"_s);
        ComposeWindow w;
        await(w.store()->init());
        AccountPtr a = w.live.add(me);
        QTemporaryDir dir;
        // The subfolder allows two files with the same name but different content, the case in
        // which attachments are easiest to mix up.
        QVERIFY(QDir(dir.path()).mkdir(u"b"_s));
        const QString first = dir.filePath(u"план.txt"_s);
        const QString second = dir.filePath(u"b/план.txt"_s);
        writeFile(first, "first plan");
        writeFile(second, "second plan");
        ComposeArgs args;
        args.to = {Addr(u"Кому"_s, to.email)};
        args.subject = u"Re: Планы"_s;
        args.text = u"Ответ"_s;
        args.attachments = {first, second};
        // The threading headers are not visible on the page, so a draft that loses them would look
        // right and still break the conversation.
        args.inReplyTo = u"<asked-2@example.test>"_s;
        args.references = u"<asked-1@example.test> <asked-2@example.test>"_s;
        ComposePage* page = w.open(args);
        QTest::mouseClick(page->ccToggle(), Qt::LeftButton);
        page->bccField()->setText(bcc.email);
        QTest::mouseClick(page->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<AskDialog>());
        openDialog<AskDialog>()->answerWith(2);
        QTRY_VERIFY_WITH_TIMEOUT(*w.closed, 30000);
        // The draft must have reached the server before the folder is opened, since the header is
        // looked up there.
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(me, u"Drafts"_s), QStringList{u"Re: Планы"_s},
                                  30000);

        await(w.store()->openFolder(a->id, u"Drafts"_s));
        HeaderPtr draft = w.live.bySubject(a->id, u"Drafts"_s, u"Re: Планы"_s);
        QVERIFY(draft);
        QCoro::Task<> opening = MailActions::openDraft(w.context(), draft);
        QTRY_VERIFY_WITH_TIMEOUT(w.page() != nullptr, 30000);
        ComposePage* again = w.page();
        QCOMPARE(again->toField()->text(), u"Кому <"_s + to.email + u">"_s);
        QCOMPARE(again->bccField()->text(), bcc.email);
        QVERIFY(again->showCc());
        // The chips show only the file name, so two equal names are expected here; the contents
        // are told apart after sending.
        QCOMPARE(again->chips()->names(), (QStringList{u"план.txt"_s, u"план.txt"_s}));
        QCOMPARE(again->args().inReplyTo, args.inReplyTo);
        QCOMPARE(again->args().references, args.references);
        // The title is that of a reply and not "Новое письмо", so the continued draft is still
        // treated as an answer.
        QCOMPARE(again->title()->text(), u"Ответ"_s);

        QTest::mouseClick(again->sendButton(), Qt::LeftButton);
        // Sending closes the page, which lets the opening task finish. Its end is awaited before
        // the servers are checked.
        await(std::move(opening));
        for (const MailUser* user : {&to, &bcc}) {
            QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(*user, u"INBOX"_s),
                                      QStringList{u"Re: Планы"_s}, 30000);
        }
        // Replaced by the sent message, the draft is gone.
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(me, u"Drafts"_s), QStringList(), 30000);
        const QList<Spooled> spooled = spooledTo(bcc.email);
        QCOMPARE(spooled.size(), 1);
        const QByteArray headers = headerBlock(spooled.first().message);
        QVERIFY(headers.contains("In-Reply-To: <asked-2@example.test>"));
        QVERIFY(headers.contains("<asked-1@example.test> <asked-2@example.test>"));
        // The address was kept in the draft, but it must not show in the headers of the message
        // that goes out.
        QVERIFY(!headers.contains(bcc.email.toUtf8()));
        const mime::Message sent = mime::Message::parse(spooled.first().message);
        const MailBody body = parseBody(sent);
        QCOMPARE(body.attachments.size(), 2);
        // The parts are fetched by their own ids and compared by content and order. A mix-up of
        // the two equal names would give the same text twice or the wrong way round.
        QCOMPARE(partContent(sent, body.attachments[0].fetchId),
                 std::optional(QByteArray("first plan")));
        QCOMPARE(partContent(sent, body.attachments[1].fetchId),
                 std::optional(QByteArray("second plan")));
        await(w.store()->removeAccount(a->id));
    }
};

// Supplies main() with a QApplication, which the widgets need. The generated moc file is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestComposePage)
#include "tst_compose_page.moc"

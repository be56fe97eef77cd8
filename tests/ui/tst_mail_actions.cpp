// The message actions: the rules of a reply's addresses and texts, the choosers and
// snacks around each command, and replies and forwards that really reach the test
// servers.

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

#include "compose_fixture.h"
#include "core/mail_engine/imap_session.h"
#include "ui/actions/mail_actions.h"
#include "ui/actions/reply_text.h"
#include "ui/compose/address_field.h"
#include "ui/compose/attachment_chips.h"
#include "ui/compose/compose_body.h"
#include "ui/widgets/list_tile.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Builds a fresh header on each call, so a test may change its copy freely. Sender, subject and
// date are fixed because the expected snacks, headings and quotes spell them out; a change here
// has to be carried into those texts.
HeaderPtr header(const QString& accountId, const QString& folder, qint64 uid) {
    auto h = std::make_shared<MailHeader>();
    h->accountId = accountId;
    h->folderPath = folder;
    h->uid = uid;
    h->from = Addr(u"Мария"_s, u"maria@example.test"_s);
    h->subject = u"Отчёт"_s;
    // No time zone is given, so QDateTime takes local time. The expected texts in
    // replyAndForwardTexts say 15 декабря 2026, 09:05 and hold in any zone as long as the
    // formatting is local too.
    h->date = QDateTime(QDate(2026, 12, 15), QTime(9, 5)).toMSecsSinceEpoch();
    return h;
}

// Lets a table row write its addresses as one comma-separated string. An empty string has no first
// address, so callers that use first() must pass at least one.
QList<Addr> addrs(const QString& text) {
    return parseAddressList(text);
}

// Receives what the program hands to the system's URL opener.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // Kept as a list, not as the last URL, so that comparing it with the expected list also
    // notices a URL opened twice.
    QList<QUrl> opened;

public Q_SLOTS:
    // QDesktopServices finds this slot through the meta-object by the name given as a string in
    // unsubscribe(). Renaming it, or moving it out of the slots, still compiles but no URL would
    // arrive.
    void open(const QUrl& url) { opened.append(url); }
};

// A message with a binary attachment, as a sender's program writes it.
QByteArray withAttachment(const QString& from, const QString& to, const QByteArray& bytes) {
    // The subject is Cyrillic, so it goes into the header as a base64 encoded word, while the text
    // part stays raw UTF-8 marked 8bit. The line break before each boundary belongs to the
    // boundary and not to the part, which is why the parsed text ends exactly with the last word
    // of the body.
    QByteArray m = "From: " + from.toUtf8() + "\r\nTo: " + to.toUtf8() + "\r\nSubject: =?UTF-8?B?" +
                   QByteArray("Файлы").toBase64() +
                   "?=\r\nDate: Tue, 15 Dec 2026 09:05:00 +0000\r\n"
                   "Message-ID: <files-1@example.test>\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                   "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                   QByteArray("Смотри вложение") +
                   "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                   "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                   bytes.toBase64() + "\r\n--b1--\r\n";
    return m;
}

// A message whose files share a name: two named alike, two without a name.
QByteArray withTwins(const QString& to, const QList<QByteArray>& files) {
    QByteArray m = "From: sender@example.test\r\nTo: " + to.toUtf8() +
                   "\r\nSubject: Twins\r\nDate: Tue, 15 Dec 2026 09:05:00 +0000\r\n"
                   "Message-ID: <twins-1@example.test>\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                   "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nFiles\r\n";
    for (qsizetype i = 0; i < files.size(); ++i) {
        // The first two files carry one and the same percent-encoded UTF-8 name, which must come
        // out as отчёт.pdf; from the third on there is no name at all. Calling this with fewer
        // than three files would leave the unnamed case untested.
        const QByteArray name =
            i < 2 ? QByteArray("; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf")
                  : QByteArray();
        // Each part opens with its own boundary and ends with a line break, so the next boundary
        // always starts on a new line. The parts keep the order of the list, and
        // forwardKeepsFilesOfOneName compares them by index.
        m += "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment" +
             name + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + files[i].toBase64() + "\r\n";
    }
    // The closing boundary, with its two trailing dashes, is written once after the last part.
    return m + "--b1--\r\n";
}

}  // namespace

// Qt Test runs every private slot as a test, and a slot ending in _data fills the table that its
// namesake reads row by row. Commands that open a dialog are coroutines: the test starts one,
// keeps the task, waits for the dialog, answers it, and only then awaits the task. Awaiting first
// would wait for an answer nobody has given.
class TestMailActions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once, before the first test, so the preparation covers all of them.
    void initTestCase() { prepareMailTests(); }

    // ---- the texts of a reply ----

    void replyAddresses_data() {
        // The first five columns describe the message and the command, the last two the result.
        // The wanted lists hold bare addresses, since the test drops display names before
        // comparing. An empty replyTo means the message has no such header.
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("replyTo");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<bool>("all");
        QTest::addColumn<QString>("wantTo");
        QTest::addColumn<QString>("wantCc");
        // The user is me@example.test and ME2@example.test.
        QTest::newRow("reply: the sender")
            << u"Мария <maria@x.ru>"_s << QString() << u"me@example.test, b@x.ru"_s << u"c@x.ru"_s
            << false << u"maria@x.ru"_s << QString();
        QTest::newRow("reply all: others in To, Cc kept, never me")
            << u"Мария <maria@x.ru>"_s << QString() << u"Me <ME@example.test>, b@x.ru, d@x.ru"_s
            << u"c@x.ru, me2@example.test"_s << true << u"maria@x.ru, b@x.ru, d@x.ru"_s
            << u"c@x.ru"_s;
        QTest::newRow("reply all: no doubles, any letter case")
            << u"maria@x.ru"_s << QString() << u"MARIA@x.ru, b@x.ru"_s << u"B@X.RU, c@x.ru"_s
            << true << u"maria@x.ru, b@x.ru"_s << u"c@x.ru"_s;
        QTest::newRow("Reply-To wins") << u"maria@x.ru"_s << u"list@x.ru"_s << u"me@example.test"_s
                                       << QString() << false << u"list@x.ru"_s << QString();
        QTest::newRow("Reply-To with reply all: From only when addressed")
            << u"maria@x.ru"_s << u"list@x.ru"_s << u"me@example.test, b@x.ru"_s << QString()
            << true << u"list@x.ru, b@x.ru"_s << QString();
        QTest::newRow("Reply-To with reply all: From also in To")
            << u"maria@x.ru"_s << u"list@x.ru"_s << u"maria@x.ru"_s << QString() << true
            << u"list@x.ru, maria@x.ru"_s << QString();
        // Answering one's own message goes on to the people it was sent to, not back to oneself.
        // Without reply all the Cc stays out; the next row shows it kept.
        QTest::newRow("my own message: its recipients")
            << u"Я <me@example.test>"_s << QString() << u"b@x.ru, d@x.ru"_s << u"c@x.ru"_s << false
            << u"b@x.ru, d@x.ru"_s << QString();
        QTest::newRow("my own message, reply all")
            << u"me@example.test"_s << QString() << u"b@x.ru"_s << u"c@x.ru"_s << true
            << u"b@x.ru"_s << u"c@x.ru"_s;
    }

    void replyAddresses() {
        QFETCH(QString, from);
        QFETCH(QString, replyTo);
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(bool, all);
        QFETCH(QString, wantTo);
        QFETCH(QString, wantCc);
        MailHeader m;
        m.from = addrs(from).first();
        // The field stays unset when the column is empty: first() on an empty list is not allowed,
        // and a message without Reply-To has to fall back to From.
        if (!replyTo.isEmpty()) {
            m.replyTo = addrs(replyTo).first();
        }
        m.to = addrs(to);
        m.cc = addrs(cc);
        // The qualifier is needed because the slot of the same name hides the function inside this
        // class. The braces list the user's own addresses, the ones a reply must leave out.
        const ReplyAddresses got =
            quorvel::replyAddresses(m, {u"me@example.test"_s, u"me2@example.test"_s}, all);
        // Reduces a list to lower-case addresses joined by commas, so letter case and display
        // names do not count in the comparison while the order and the number of addresses do.
        auto emails = [](const QList<Addr>& list) {
            QStringList out;
            for (const Addr& a : list) {
                out.append(a.email.toLower());
            }
            return out.join(u", "_s);
        };
        QCOMPARE(emails(got.to), wantTo.toLower());
        QCOMPARE(emails(got.cc), wantCc.toLower());
    }

    // A subject that already begins with a reply prefix comes back untouched, down to its capitals
    // and the spaces before the colon, as in "RE  : Отчёт". A forward prefix is not a reply prefix
    // and gets Re: in front. "Report:" begins with the same two letters but no colon follows them,
    // so it counts as an ordinary subject.
    void replySubject_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("reply");
        QTest::newRow("plain") << u"Отчёт"_s << u"Re: Отчёт"_s;
        QTest::newRow("Re:") << u"Re: Отчёт"_s << u"Re: Отчёт"_s;
        QTest::newRow("RE with spaces") << u"RE  : Отчёт"_s << u"RE  : Отчёт"_s;
        QTest::newRow("Ответ in capitals") << u"ОТВЕТ: Отчёт"_s << u"ОТВЕТ: Отчёт"_s;
        QTest::newRow("forward prefix") << u"Fwd: Отчёт"_s << u"Re: Fwd: Отчёт"_s;
        QTest::newRow("re inside a word") << u"Report: итоги"_s << u"Re: Report: итоги"_s;
        // Even with nothing to answer the prefix is added, trailing space included.
        QTest::newRow("empty") << QString() << u"Re: "_s;
    }

    void replySubject() {
        QFETCH(QString, subject);
        QFETCH(QString, reply);
        // Qualified because the test slot has the same name as the function it checks.
        QCOMPARE(quorvel::replySubject(subject), reply);
    }

    void replyAndForwardTexts() {
        HeaderPtr m = header(u"acc"_s, u"INBOX"_s, 1);
        m->to = {Addr(u"Я"_s, u"me@example.test"_s), Addr({}, u"b@x.ru"_s)};
        QCOMPARE(quoteHeader(*m), u"15 декабря 2026, 09:05, Мария <maria@example.test> пишет:"_s);
        // An empty line is quoted as well, as a mark with a trailing space, so the quote has as
        // many lines as the original: three here.
        QCOMPARE(quoteLines(u"a\n\nb"_s), u"> a\n> \n> b"_s);
        // The body begins with two line breaks, leaving room above the quote for the answer. A
        // signature, as in the next check, goes between that room and the quote, with an empty
        // line after it.
        QCOMPARE(replyBody(QString(), u"H"_s, u"> q"_s), u"\n\nH\n> q"_s);
        QCOMPARE(replyBody(u"--\nИ."_s, u"H"_s, u"> q"_s), u"\n\n--\nИ.\n\nH\n> q"_s);
        // Unlike a reply, a forward adds its prefix every time, so a message forwarded twice shows
        // Fwd: twice.
        QCOMPARE(forwardSubject(u"Fwd: Отчёт"_s), u"Fwd: Fwd: Отчёт"_s);
        QCOMPARE(forwardBody(QString(), *m, u"Текст"_s),
                 u"\n\n---------- Пересылаемое сообщение ----------\nОт: Мария "
                 u"<maria@example.test>\nДата: 15 декабря 2026, 09:05\nТема: Отчёт\nКому: Я "
                 u"<me@example.test>, b@x.ru\n\nТекст"_s);
        // The old References value comes folded over two lines. The line break and space must
        // shrink to a single space, and the id of the answered message goes last. With no old
        // references only that id is left, and with neither the result is empty.
        QCOMPARE(replyReferences(u"<a@x>\r\n <b@x>"_s, u"<c@x>"_s), u"<a@x> <b@x> <c@x>"_s);
        QCOMPARE(replyReferences(std::nullopt, u"<c@x>"_s), u"<c@x>"_s);
        QCOMPARE(replyReferences(std::nullopt, std::nullopt), QString());
        // The page finds where the quote starts in both.
        QCOMPARE(ComposePage::_quoteStart(replyBody(QString(), quoteHeader(*m), u"> q"_s)), 1);
        QCOMPARE(ComposePage::_quoteStart(forwardBody(QString(), *m, u"x"_s)), 1);
    }

    // ---- commands on one or more messages ----

    void archiveDeleteSpam_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("label");
        QTest::newRow("archive") << u"archive"_s << u"Письмо в архиве"_s;
        QTest::newRow("delete") << u"delete"_s << u"Письмо удалено"_s;
        QTest::newRow("spam") << u"spam"_s << u"Отправлено в спам"_s;
    }

    void archiveDeleteSpam() {
        QFETCH(QString, command);
        QFETCH(QString, label);
        ComposeWindow w;
        // The snack must stay for as long as undo is possible: 30 seconds here become the 30000
        // milliseconds checked below. The long delay also keeps the command pending while the test
        // looks at it.
        w.store()->settings.undoSeconds = 30;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        HeaderPtr m = header(a->id, u"INBOX"_s, 5);
        // Sends all three commands through one path, so each row of the table gets the same
        // checks.
        auto run = [&](const QList<HeaderPtr>& list) {
            if (command == u"archive"_s) {
                MailActions::archive(w.context(), list);
            } else if (command == u"delete"_s) {
                MailActions::deleteMessages(w.context(), list);
            } else {
                MailActions::spam(w.context(), list);
            }
        };
        // An empty list must do nothing at all: no pending action, and no snack offering to undo
        // it.
        run({});
        QVERIFY(w.store()->pending.isEmpty());
        QVERIFY(w.rootSnack() == nullptr);
        run({m});
        QCOMPARE(w.store()->pending.size(), 1);
        Snack* snack = w.rootSnack();
        QVERIFY(snack);
        QCOMPARE(snack->message(), label);
        QCOMPARE(snack->duration(), 30000);
        QCOMPARE(snack->actionButton()->text(), u"Отменить"_s);
        // The button has to take back the pending action itself, not merely hide the snack.
        QTest::mouseClick(snack->actionButton(), Qt::LeftButton);
        QVERIFY(w.store()->pending.isEmpty());
    }

    void moveChooser() {
        ComposeWindow w;
        w.store()->settings.undoSeconds = 30;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        // Takes the name from the last part of the path, so "Projects/Q1" is named "Q1".
        // Selectable is true unless a folder is said to hold no mail, as "Projects" is below.
        auto folder = [](const QString& path, FolderRole role, bool selectable = true) {
            FolderInfo f;
            f.path = path;
            f.name = path.section(u'/', -1);
            f.role = role;
            f.selectable = selectable;
            return f;
        };
        w.store()->folders.insert(
            a->id,
            {folder(u"INBOX"_s, FolderRole::inbox), folder(u"Sent"_s, FolderRole::sent),
             folder(u"Projects"_s, FolderRole::other, false),
             folder(u"Projects/Q1"_s, FolderRole::other), folder(u"Junk"_s, FolderRole::junk)});
        HeaderPtr m = header(a->id, u"INBOX"_s, 9);
        // The task is kept, not awaited, because it cannot end before the chooser is answered. The
        // chooser may need the event loop to appear, so the next line polls for it.
        QCoro::Task<> moving = MailActions::moveDialog(w.context(), m);
        QTRY_VERIFY(openDialog<ChooserDialog>());
        ChooserDialog* chooser = openDialog<ChooserDialog>();
        QCOMPARE(chooser->heading(), u"Переместить в папку"_s);
        QStringList labels;
        for (ListTile* row : chooser->rows()) {
            labels.append(row->title());
            QVERIFY(!row->icon().isNull());
        }
        // Not the inbox it is in, not the folder that cannot hold mail.
        QCOMPARE(labels, (QStringList{u"Отправленные"_s, u"Q1"_s, u"Спам"_s}));
        // Row 1 is Q1, counted in the chooser after the inbox and "Projects" have been left out,
        // not in the list of folders above.
        QTest::mouseClick(chooser->rows()[1], Qt::LeftButton);
        await(std::move(moving));
        QCOMPARE(w.store()->pending.size(), 1);
        QCOMPARE(w.rootSnack()->message(), u"Перемещено: 1"_s);
        QCOMPARE(w.rootSnack()->actionButton()->text(), u"Отменить"_s);

        // Dismissed: nothing moves.
        w.store()->undo(w.store()->pending.begin()->first);
        // The undo just before has emptied the pending list, so the final check proves that the
        // dismissed chooser added nothing. The task variable can be used again because its earlier
        // value was moved into await.
        moving = MailActions::moveDialog(w.context(), m);
        QTRY_VERIFY(openDialog<ChooserDialog>());
        openDialog<ChooserDialog>()->reject();
        await(std::move(moving));
        QVERIFY(w.store()->pending.isEmpty());
    }

    // A screen that goes away while its chooser is open gets nothing done.
    void goneScreenDoesNothing() {
        ComposeWindow w;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        HeaderPtr m = header(a->id, u"INBOX"_s, 3);
        // This widget stands for the screen that gave the command. It is separate from the
        // window's context so that it can be deleted alone, with the store and the place for
        // snacks still there to be checked.
        auto* screen = new QWidget(w.context());
        screen->show();
        QCoro::Task<> choosing = MailActions::changeSenderBox(screen, m);
        QTRY_VERIFY(openDialog<ChooserDialog>());
        ChooserDialog* chooser = openDialog<ChooserDialog>();
        const QPointer<ListTile> row = chooser->rows()[0];
        // The chooser is answered in the same turn as its screen goes away.
        QTest::mouseClick(row, Qt::LeftButton);
        // No event loop turn is run here between the click and the delete. The command therefore
        // holds an answer but no longer a screen, and after a wait it must check that the screen
        // lives before it uses it.
        delete screen;
        await(std::move(choosing));
        // The clicked row is a real choice, the first one listed in senderBoxChooser. Empty rules
        // therefore mean that the answer was dropped, not that none was given.
        QVERIFY(w.store()->rules.isEmpty());
        QVERIFY(w.rootSnack() == nullptr);
    }

    void snoozeCommand() {
        ComposeWindow w;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        HeaderPtr m = header(a->id, u"INBOX"_s, 4);
        QCoro::Task<> snoozing = MailActions::snooze(w.context(), m);
        QTRY_VERIFY(openDialog<SnoozeDialog>());
        SnoozeDialog* picker = openDialog<SnoozeDialog>();
        QCOMPARE(picker->windowTitle(), u"Напомнить"_s);
        // Whichever time the first row offers will do: the checks below read the chosen moment
        // back from the store instead of working it out.
        QTest::mouseClick(picker->findChildren<ListTile*>().first(), Qt::LeftButton);
        await(std::move(snoozing));
        const LocalMeta meta = w.store()->metaOf(*m);
        // Asked with the store's own clock, the same one the snooze further down counts from, so
        // the test does not mix two sources of time.
        QVERIFY(meta.isSnoozed(w.store()->clock.now()));
        Snack* snack = w.rootSnack();
        QCOMPARE(
            snack->message(),
            u"Вернётся "_s + formatDayAndTime(QDateTime::fromMSecsSinceEpoch(*meta.snoozeUntil)));
        QCOMPARE(snack->actionButton()->text(), u"Отменить"_s);
        QTest::mouseClick(snack->actionButton(), Qt::LeftButton);
        // Undo must clear the time altogether, not just set one that has passed, so the test looks
        // at the optional value itself.
        QVERIFY(!w.store()->metaOf(*m).snoozeUntil);

        // A snoozed message is woken at once, without the picker.
        w.store()->snooze(m, w.store()->clock.now() + 3600000);
        // Can be awaited at once, since no dialog is expected. If the picker did open for a
        // snoozed message, nobody would answer it and this wait would not end by itself.
        await(MailActions::snooze(w.context(), m));
        QVERIFY(openDialog<SnoozeDialog>() == nullptr);
        QVERIFY(!w.store()->metaOf(*m).isSnoozed(w.store()->clock.now()));
        QCOMPARE(w.rootSnack()->message(), u"Напоминание снято"_s);
    }

    void toggles_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("on");
        QTest::addColumn<QString>("off");
        QTest::newRow("reply later") << u"replyLater"_s << u"Добавлено в «Ответить позже»"_s
                                     << u"Убрано из «Ответить позже»"_s;
        QTest::newRow("set aside")
            << u"setAside"_s << u"Отложено"_s << u"Возвращено из «Отложено»"_s;
    }

    void toggles() {
        QFETCH(QString, command);
        QFETCH(QString, on);
        QFETCH(QString, off);
        ComposeWindow w;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        HeaderPtr m = header(a->id, u"INBOX"_s, 6);
        auto flip = [&] {
            if (command == u"replyLater"_s) {
                MailActions::toggleReplyLater(w.context(), m);
            } else {
                MailActions::toggleSetAside(w.context(), m);
            }
        };
        // Reads the state anew on every call. The local value is a copy, so one taken before a
        // flip would not show the change.
        auto value = [&] {
            const LocalMeta meta = w.store()->metaOf(*m);
            return command == u"replyLater"_s ? meta.replyLater : meta.setAside;
        };
        // The same command is given twice: the first turns the mark on, the second off. Each snack
        // must name the direction really taken, which a single flip could not show.
        flip();
        QVERIFY(value());
        QCOMPARE(w.rootSnack()->message(), on);
        flip();
        QVERIFY(!value());
        QCOMPARE(w.rootSnack()->message(), off);
    }

    void seenAndFlagWithoutSnack() {
        ComposeWindow w;
        // Of no account: the flags change here and nothing goes to a server.
        HeaderPtr m = header(u"nobody"_s, u"INBOX"_s, 8);
        // Both flags start unset, and the call is not awaited: the change must show on the shared
        // header as soon as it returns.
        MailActions::toggleSeen(w.context(), m);
        QVERIFY(m->seen);
        MailActions::toggleFlag(w.context(), m);
        QVERIFY(m->flagged);
        QVERIFY(w.rootSnack() == nullptr);
    }

    // The number is the chooser row to click. In the order checked below, 0 is «Важное», 1
    // «Рассылки», 2 «Чеки» and 3 the block.
    void senderBoxChooser_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("snack");
        QTest::newRow("feed") << 1 << u"Письма от Мария теперь в «Рассылки»"_s;
        QTest::newRow("blocked") << 3 << u"Отправитель заблокирован"_s;
    }

    void senderBoxChooser() {
        QFETCH(int, row);
        QFETCH(QString, snack);
        ComposeWindow w;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        HeaderPtr m = header(a->id, u"INBOX"_s, 2);
        // The sender is decided in capitals while the header has small letters. The chooser must
        // still mark «Чеки» as the current choice, so addresses are matched without regard to
        // letter case.
        w.store()->decideSender(u"MARIA@example.test"_s, Box::paper);
        QCoro::Task<> choosing = MailActions::changeSenderBox(w.context(), m);
        QTRY_VERIFY(openDialog<ChooserDialog>());
        ChooserDialog* chooser = openDialog<ChooserDialog>();
        QCOMPARE(chooser->heading(), u"Письма от Мария"_s);
        QStringList labels;
        QStringList checked;
        for (ListTile* tile : chooser->rows()) {
            labels.append(tile->title());
            // The current choice is announced through the accessible description, which is empty
            // on the other rows; that makes it readable here without looking at the drawing.
            checked.append(tile->accessibleDescription());
        }
        QCOMPARE(labels, (QStringList{u"Всегда в «Важное»"_s, u"Всегда в «Рассылки»"_s,
                                      u"Всегда в «Чеки»"_s, u"Заблокировать"_s}));
        QCOMPARE(checked, (QStringList{QString(), QString(), u"выбрано"_s, QString()}));
        QTest::mouseClick(chooser->rows()[row], Qt::LeftButton);
        await(std::move(choosing));
        // Knows only the two rows of the table: 1 gives the feed box and anything else is expected
        // to block. A new table row needs its own case here.
        QCOMPARE(w.store()->boxOf(*m), row == 1 ? Box::feed : Box::blocked);
        QCOMPARE(w.rootSnack()->message(), snack);
    }

    // "asks" tells whether a question appears and "opens" whether the address then reaches the
    // system. They differ when the user cancels. For the file address and the missing one no
    // question appears, so their answer is not used.
    void unsubscribe_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https, Открыть")
            << u"https://news.example.test/u?id=1"_s << 1 << true << true;
        QTest::newRow("https, Отмена")
            << u"https://news.example.test/u?id=1"_s << 0 << true << false;
        QTest::newRow("mailto") << u"mailto:leave@news.example.test"_s << 1 << true << true;
        QTest::newRow("a local program is never started")
            << u"file:///C:/Windows/System32/calc.exe"_s << 1 << false << false;
        QTest::newRow("no target") << QString() << 1 << false << false;
    }

    void unsubscribe() {
        QFETCH(QString, target);
        QFETCH(int, answer);
        QFETCH(bool, asks);
        QFETCH(bool, opens);
        ComposeWindow w;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        HeaderPtr m = header(a->id, u"INBOX"_s, 7);
        // With an empty target the field is left unset, so the row tests a message that has no
        // unsubscribe address rather than an empty one.
        if (!target.isEmpty()) {
            m->unsubscribe = target;
        }
        UrlCatcher catcher;
        // Handlers for these schemes keep the test from starting a real browser or mail program.
        // The file scheme is caught too, so that a local program wrongly passed on would be
        // recorded instead of run.
        for (const char* scheme : {"https", "mailto", "file"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
        }
        QCoro::Task<> running = MailActions::unsubscribe(w.context(), m);
        if (asks) {
            QTRY_VERIFY(openDialog<AskDialog>());
            AskDialog* ask = openDialog<AskDialog>();
            QCOMPARE(ask->heading(), u"Отписаться от рассылки?"_s);
            QCOMPARE(ask->text(), u"Откроется страница отписки отправителя:\n"_s + target);
            QCOMPARE(buttonTexts(ask), (QStringList{u"Отмена"_s, u"Открыть"_s}));
            // The number is the place of the button in the list just checked: 0 is Отмена, 1 is
            // Открыть.
            ask->answerWith(answer);
        }
        await(std::move(running));
        QVERIFY(openDialog<AskDialog>() == nullptr);
        QCOMPARE(catcher.opened, opens ? QList<QUrl>{QUrl(target)} : QList<QUrl>());
        // The handlers are set for the whole process and point to the local catcher, so they are
        // taken off before it goes out of scope and before the next row sets its own.
        for (const char* scheme : {"https", "mailto", "file"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }

    void noteEditor() {
        ComposeWindow w;
        AccountPtr a = w.localAccount(u"me@example.test"_s);
        HeaderPtr m = header(a->id, u"INBOX"_s, 11);
        w.store()->setNote(m, u"Позвонить"_s);
        QCoro::Task<> editing = MailActions::editNote(w.context(), m);
        QTRY_VERIFY(openDialog<AskDialog>());
        AskDialog* ask = openDialog<AskDialog>();
        QCOMPARE(ask->heading(), u"Заметка к письму"_s);
        QCOMPARE(buttonTexts(ask), (QStringList{u"Отмена"_s, u"Сохранить"_s}));
        auto* field = ask->findChild<QPlainTextEdit*>(u"noteField"_s);
        QCOMPARE(field->toPlainText(), u"Позвонить"_s);
        QCOMPARE(field->placeholderText(), u"Видна только вам"_s);
        QCOMPARE(field->width(), 420);
        // Focus arrives through the event loop, after the dialog is shown, so it is polled for and
        // not read once.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
        const int threeLines = field->height();
        // Seven lines must make the field grow, and an eighth must not change it any more: by then
        // the greatest height is reached and further text has to scroll.
        field->setPlainText(u"1\n2\n3\n4\n5\n6\n7"_s);
        QVERIFY(field->height() > threeLines);
        const int fiveLines = field->height();
        field->appendPlainText(u"8"_s);
        QCOMPARE(field->height(), fiveLines);
        field->setPlainText(u"Позвонить во вторник"_s);
        ask->answerWith(1);
        await(std::move(editing));
        QCOMPARE(w.store()->metaOf(*m).note, u"Позвонить во вторник"_s);

        // Отмена changes nothing.
        editing = MailActions::editNote(w.context(), m);
        QTRY_VERIFY(openDialog<AskDialog>());
        openDialog<AskDialog>()->findChild<QPlainTextEdit*>()->setPlainText(u"другое"_s);
        openDialog<AskDialog>()->answerWith(0);
        await(std::move(editing));
        QCOMPARE(w.store()->metaOf(*m).note, u"Позвонить во вторник"_s);
    }

    // ---- against the test servers ----

    void replyRoundTrip() {
        QV_REQUIRE_TESTENV();
        // New users for this test, so the inbox and the spool hold only its own mail and the exact
        // counts below can be trusted.
        const MailUser me = TestEnv::newUser(u"rplme"_s);
        const MailUser them = TestEnv::newUser(u"rplthem"_s);
        // The sender is given the second user's address, so the reply lands in a mailbox the test
        // can read. The extra References header supplies an older id that the reply has to carry
        // on.
        TestEnv::deliver(me, makeMessage(u"Мария <"_s + them.email + u">"_s, me.email,
                                         u"Вопрос по отчёту"_s, u"Когда будет отчёт?\nСпасибо"_s,
                                         u"References: <root-1@example.test>\r\n"_s));
        ComposeWindow w;
        await(w.store()->init());
        AccountPtr a = w.live.add(me);
        // Set before the reply starts, because the signature is written into the body when the
        // page is filled.
        a->signature = u"-- \nИ. Петров"_s;
        HeaderPtr original = w.live.bySubject(a->id, u"INBOX"_s, u"Вопрос по отчёту"_s);
        QVERIFY(original);
        QVERIFY(original->messageId);

        QCoro::Task<> replying = MailActions::reply(w.context(), original);
        // The page quotes the original's text, which has to come from the server first, hence the
        // long limit.
        QTRY_VERIFY_WITH_TIMEOUT(w.page() != nullptr, 30000);
        ComposePage* page = w.page();
        QCOMPARE(page->title()->text(), u"Ответ"_s);
        QCOMPARE(page->toField()->text(), u"Мария <"_s + them.email + u">"_s);
        QCOMPARE(page->subjectField()->text(), u"Re: Вопрос по отчёту"_s);
        // The first line of the quote is built from the fetched header, since the delivery date is
        // not fixed here; only the quoted text is written out.
        const QString quote = quoteHeader(*original) + u"\n> Когда будет отчёт?\n> Спасибо"_s;
        QVERIFY2(page->body()->toPlainText().startsWith(u"\n\n-- \nИ. Петров\n\n"_s + quote),
                 qPrintable(page->body()->toPlainText()));
        QCOMPARE(page->args().references,
                 std::optional<QString>(u"<root-1@example.test> "_s + *original->messageId));
        // Compares the pointers: the page must keep this very header, as the answered flag is
        // looked for on it after sending.
        QCOMPARE(page->args().repliedMessage, original);
        QVERIFY(page->aiMenu()->actions().first()->text() == u"Написать ответ…"_s);
        // A reply always counts as changed.
        QVERIFY(page->_dirty());

        // The answer goes above the existing text, so the signature and the quote are sent along
        // as in real use.
        page->body()->setPlainText(u"Завтра.\n"_s + page->body()->toPlainText());
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        // The command ends only once its page is done, so it is awaited after the click on send.
        // Delivery to the other mailbox comes later still and is polled for.
        await(std::move(replying));
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(them, u"INBOX"_s),
                                  QStringList{u"Re: Вопрос по отчёту"_s}, 30000);
        const QList<Spooled> spooled = spooledTo(them.email);
        QCOMPARE(spooled.size(), 1);
        const QByteArray headers = spooled.first().message;
        QVERIFY(headers.contains(QByteArray("In-Reply-To: " + original->messageId->toUtf8())));
        QVERIFY(headers.contains("<root-1@example.test>"));
        QVERIFY(headers.contains(original->messageId->toUtf8()));
        // The flag must show in the program and also reach the server. The search prints one line
        // for each message found, so one line break means exactly one answered message.
        QTRY_VERIFY(original->answered);
        QTRY_COMPARE(TestEnv::doveadm(
                         {u"search"_s, u"-u"_s, me.login, u"mailbox"_s, u"INBOX"_s, u"ANSWERED"_s})
                         .count('\n'),
                     1);
        await(w.store()->removeAccount(a->id));
    }

    void forwardCarriesAttachments() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"fwdme"_s);
        const MailUser them = TestEnv::newUser(u"fwdthem"_s);
        QByteArray bytes;
        // Since 7 and 256 have no common divisor, i * 7 % 256 runs through all 256 byte values
        // before it repeats: 0, 7, 14, up to 252 at i = 36, then 3. The 3000 bytes hold zeros,
        // line breaks and high bytes, which any treatment as text would spoil.
        for (int i = 0; i < 3000; ++i) {
            bytes.append(char(i * 7 % 256));
        }
        TestEnv::deliver(me, withAttachment(u"sender@example.test"_s, me.email, bytes));
        ComposeWindow w;
        await(w.store()->init());
        AccountPtr a = w.live.add(me);
        HeaderPtr original = w.live.bySubject(a->id, u"INBOX"_s, u"Файлы"_s);
        QVERIFY(original);

        QCoro::Task<> forwarding = MailActions::forward(w.context(), original);
        QTRY_VERIFY_WITH_TIMEOUT(w.page() != nullptr, 30000);
        ComposePage* page = w.page();
        QCOMPARE(page->title()->text(), u"Новое письмо"_s);
        QCOMPARE(page->subjectField()->text(), u"Fwd: Файлы"_s);
        // A forward has no recipient of its own, so the field must start empty; the address is
        // typed in below.
        QCOMPARE(page->toField()->text(), QString());
        QVERIFY(page->body()->toPlainText().contains(
            u"---------- Пересылаемое сообщение ----------\nОт: sender@example.test\n"_s));
        QVERIFY(page->body()->toPlainText().endsWith(u"Смотри вложение"_s));
        QCOMPARE(page->chips()->names(), QStringList{u"data.bin"_s});
        // No reply from the assistant for a forward.
        QVERIFY(page->aiMenu()->actions().first()->text() != u"Написать ответ…"_s);

        QTest::keyClicks(page->toField()->edit(), them.email);
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        await(std::move(forwarding));
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Fwd: Файлы"_s},
                                  30000);
        const QList<Spooled> spooled = spooledTo(them.email);
        QCOMPARE(spooled.size(), 1);
        // Reads the message as it left the program and not as the page shows it, so the check
        // covers writing the attachment as well as fetching it.
        const mime::Message sent = mime::Message::parse(spooled.first().message);
        const MailBody body = parseBody(sent);
        QCOMPARE(body.attachments.size(), 1);
        QCOMPARE(body.attachments.first().name, u"data.bin"_s);
        // Compared as an optional, so a part that cannot be found fails the check just as changed
        // bytes do.
        QCOMPARE(partContent(sent, body.attachments.first().fetchId), std::optional(bytes));
        await(w.store()->removeAccount(a->id));
    }

    // One editor per message: R pressed twice, reply and reply all, a draft opened twice
    // bring the open editor forward instead of opening another.
    void oneEditorPerMessage() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"onceme"_s);
        TestEnv::deliver(me, makeMessage(u"Мария <maria@example.test>"_s, me.email, u"Один ответ"_s,
                                         u"Текст"_s));
        ComposeWindow w;
        await(w.store()->init());
        AccountPtr a = w.live.add(me);
        HeaderPtr original = w.live.bySubject(a->id, u"INBOX"_s, u"Один ответ"_s);
        QVERIFY(original);
        // Counts only pages that are not finished, because a closed page may remain a child of the
        // window for a while before it is deleted.
        const auto editors = [&w] {
            int n = 0;
            for (ComposePage* p : w.window.findChildren<ComposePage*>()) {
                n += p->finished() ? 0 : 1;
            }
            return n;
        };
        // The flags let the test see whether a command has ended without awaiting it. The first
        // reply lasts as long as its editor is open, so awaiting it here would block.
        auto firstDone = std::make_shared<bool>(false);
        auto secondDone = std::make_shared<bool>(false);
        QCoro::Task<> first = markDone(MailActions::reply(w.context(), original), firstDone);
        // Started right after the first, with no wait for its page. The message must therefore
        // count as being answered from the moment of the command, not from the moment its editor
        // appears.
        QCoro::Task<> second = markDone(MailActions::reply(w.context(), original), secondDone);
        QTRY_VERIFY_WITH_TIMEOUT(*secondDone, 30000);
        QTRY_COMPARE(editors(), 1);
        auto allDone = std::make_shared<bool>(false);
        // Reply all to the same message must find the editor of the plain reply, although it would
        // have filled in other addresses.
        QCoro::Task<> all = markDone(MailActions::reply(w.context(), original, true), allDone);
        QTRY_VERIFY(*allDone);
        QCOMPARE(editors(), 1);
        // The later commands ended by themselves, while the first still belongs to the open
        // editor. It ends only after the page is closed below.
        QVERIFY(!*firstDone);
        w.page()->closeNow();
        QTRY_VERIFY(*firstDone);

        // A draft: its own editor, once.
        ComposePage* page = w.open();
        page->toField()->setText(u"maria@example.test"_s);
        page->subjectField()->setText(u"Черновик один раз"_s);
        QTest::mouseClick(page->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<AskDialog>());
        // The third button keeps the text as a draft, which is then looked up in Drafts under its
        // subject.
        openDialog<AskDialog>()->answerWith(2);
        QTRY_VERIFY_WITH_TIMEOUT(*w.closed, 30000);
        // The folder has to be loaded before the lookup, which otherwise could not find the
        // message just saved.
        await(w.store()->openFolder(a->id, u"Drafts"_s));
        HeaderPtr draft = w.live.bySubject(a->id, u"Drafts"_s, u"Черновик один раз"_s);
        QVERIFY(draft);
        auto draftDone = std::make_shared<bool>(false);
        auto againDone = std::make_shared<bool>(false);
        QCoro::Task<> opening = markDone(MailActions::openDraft(w.context(), draft), draftDone);
        // The same race as with the replies: the second command comes while the first may still be
        // fetching the draft.
        QCoro::Task<> again = markDone(MailActions::openDraft(w.context(), draft), againDone);
        QTRY_VERIFY_WITH_TIMEOUT(*againDone, 30000);
        QTRY_COMPARE(editors(), 1);
        w.page()->closeNow();
        QTRY_VERIFY(*draftDone);
        await(w.store()->removeAccount(a->id));
    }

    // Files that share a name (or have none) all go out, each with its own content.
    void forwardKeepsFilesOfOneName() {
        QV_REQUIRE_TESTENV();
        const MailUser me = TestEnv::newUser(u"twinme"_s);
        const MailUser them = TestEnv::newUser(u"twinthem"_s);
        // Every content is different, so a file sent twice in place of its twin would be noticed.
        const QList<QByteArray> files = {"first report", "second report", "first unnamed",
                                         "second unnamed"};
        TestEnv::deliver(me, withTwins(me.email, files));
        ComposeWindow w;
        await(w.store()->init());
        AccountPtr a = w.live.add(me);
        HeaderPtr original = w.live.bySubject(a->id, u"INBOX"_s, u"Twins"_s);
        QVERIFY(original);

        QCoro::Task<> forwarding = MailActions::forward(w.context(), original);
        QTRY_VERIFY_WITH_TIMEOUT(w.page() != nullptr, 30000);
        ComposePage* page = w.page();
        // The names stay as the sender gave them, doubles included, and a file without a name is
        // shown as «вложение».
        const QStringList names = {u"отчёт.pdf"_s, u"отчёт.pdf"_s, u"вложение"_s, u"вложение"_s};
        QCOMPARE(page->chips()->names(), names);
        // A set drops equal entries, so a size of 4 means four separate files behind the two
        // names. Had two shared one path, the later would have replaced the earlier.
        QCOMPARE(QSet<QString>(page->files().begin(), page->files().end()).size(), 4);
        QTest::keyClicks(page->toField()->edit(), them.email);
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        await(std::move(forwarding));
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Fwd: Twins"_s},
                                  30000);
        const QList<Spooled> spooled = spooledTo(them.email);
        QCOMPARE(spooled.size(), 1);
        const mime::Message sent = mime::Message::parse(spooled.first().message);
        const MailBody body = parseBody(sent);
        QCOMPARE(body.attachments.size(), 4);
        // Compares by position, so the order of the files must survive the forward too; with names
        // alone the twins could not be told apart.
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(body.attachments[i].name, names[i]);
            QCOMPARE(partContent(sent, body.attachments[i].fetchId), std::optional(files[i]));
        }
        await(w.store()->removeAccount(a->id));
    }
};

// Makes a main function with an application object and runs the class. The moc output is included
// after it because the classes with Q_OBJECT are defined in a source file and not in a header.
QTEST_MAIN(TestMailActions)
#include "tst_mail_actions.moc"

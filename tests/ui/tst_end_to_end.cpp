// The whole client as a user meets it: the program's own start-up on a data directory
// holding an account on the test servers, a realistic mailbox of a few hundred messages,
// and a day's work done with the mouse and the keys in the real window.

#include <QLineEdit>
#include <QProcess>
#include <QtTest>

#include "app/entry.h"
#include "app/quorvel_app.h"
#include "core/store/mail_store.h"
#include "core/store/store_fixture.h"
#include "ui/compose/address_field.h"
#include "ui/compose/compose_body.h"
#include "ui/compose/compose_dialog.h"
#include "ui/compose/compose_page.h"
#include "ui/compose_fixture.h"
#include "ui/home/home_page.h"
#include "ui/list_fixture.h"
#include "ui/message_list/message_list_model.h"
#include "ui/message_list/message_list_pane.h"
#include "ui/reader/message_view.h"
#include "ui/reader/reader_pane.h"
#include "ui/reader_support.h"
#include "ui/screener/screener_view.h"
#include "ui/sidebar/nav_tile.h"
#include "ui/sidebar/sidebar.h"
#include "ui/widgets/painted_list_view.h"
#include "ui/widgets/store_scope.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kServerWait = 60000;

// Types `text` as a keyboard would, one key per character, into the focused widget.
void type(const QString& text) {
    for (const QChar c : text) {
        QWidget* target = QApplication::focusWidget();
        QVERIFY(target != nullptr);
        const auto key = Qt::Key(c.toUpper().unicode());
        QTest::sendKeyEvent(QTest::Press, target, key, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, target, key, QString(c), Qt::NoModifier);
    }
}

void press(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY(target != nullptr);
    QTest::keyClick(target, key);
}

// Runs a program to its end; true when it succeeded.
bool runProgram(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Hands a message to Dovecot's LMTP socket, as the mail server of a real mailbox does.
bool deliverByLmtp(const MailUser& user, const QByteArray& message) {
    QTemporaryFile file;
    if (!file.open() || file.write(message) != message.size()) {
        return false;
    }
    file.close();
    const QString script =
        uR"(import smtplib, sys
with smtplib.LMTP(sys.argv[1]) as lmtp:
    lmtp.sendmail('sender@example.ru', [sys.argv[2]], open(sys.argv[3], 'rb').read())
)"_s;
    return runProgram(u"python3"_s, {u"-c"_s, script, TestEnv::value("LMTP_SOCKET"), user.email,
                                     file.fileName()});
}

int positionOf(const MailStore& store) {
    const QList<HeaderPtr> list = store.messagesFor(store.view);
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (store.selectedKey == list[i]->key()) {
            return int(i);
        }
    }
    return -1;
}

// The first row of the list that shows a message, from `from` on.
int messageRow(const MessageListPane* pane, int from = 0) {
    for (int row = from; row < pane->model()->rowCount(); ++row) {
        if (pane->model()->headerAt(row) != nullptr) {
            return row;
        }
    }
    return -1;
}

ComposePage* openComposePage() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<ComposeDialog*>(w); dialog && dialog->isVisible()) {
            return dialog->page();
        }
    }
    return nullptr;
}

}  // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { prepareMailTests(); }

    void aDayWithTheClient_data() { addImapServerRows(); }
    void aDayWithTheClient() {
        // The program starts once per process, as it does for a user: every row after the
        // first runs in a process of its own.
        static int rowsRun = 0;
        if (rowsRun++ > 0) {
            QProcess row;
            row.setProcessChannelMode(QProcess::ForwardedChannels);
            row.start(QCoreApplication::applicationFilePath(),
                      {u"aDayWithTheClient:"_s + QString::fromUtf8(QTest::currentDataTag())});
            QVERIFY(row.waitForFinished(600000));
            QCOMPARE(row.exitStatus(), QProcess::NormalExit);
            QCOMPARE(row.exitCode(), 0);
            return;
        }
        const ImapServer server = currentImapServer();
        QV_REQUIRE_TESTENV();
        // ---- a mailbox of a few hundred realistic messages, and an account for it ----
        const MailUser user = TestEnv::newUser(u"e2e"_s);
        const MailUser friendUser = TestEnv::newUser(u"e2eto"_s);
        TestEnv::deliver(server, user,
                         makeMessage(u"Мария Иванова <maria.ivanova@example.ru>"_s, user.email,
                                     u"Добро пожаловать"_s, u"Первое письмо в ящике."_s));
        QTemporaryDir data;
        {
            // What the account wizard leaves behind: the account in the data directory,
            // its password in the secret store.
            auto setup =
                std::make_unique<MailStore>(Storage::open(data.path()), SecureSecretStore());
            await(setup->init());
            auto account = std::make_shared<AccountConfig>(liveAccountFor(server, user));
            account->displayName = u"Алиса Петрова"_s;
            await(setup->addAccount(account, user.password));
            QTRY_VERIFY_WITH_TIMEOUT(!setup->isSyncing(), kServerWait);
            retire(setup);
        }
        QStringList seedArgs{QStringLiteral(QUORVEL_SOURCE_DIR) + u"/testenv/demo_seed.py"_s,
                             u"--me"_s, u"Алиса Петрова <"_s + user.email + u">"_s, u"--count"_s,
                             u"300"_s};
        if (server.isCyrus()) {
            seedArgs << u"--imap"_s << server.host + u':' + QString::number(server.port)
                     << u"--login"_s << user.login << u"--password"_s << user.password;
        } else {
            const QString home = QString::fromUtf8(
                TestEnv::doveadm({u"user"_s, u"-f"_s, u"home"_s, user.login}).trimmed());
            QVERIFY(!home.isEmpty());
            seedArgs << u"--home"_s << home;
        }
        QVERIFY(runProgram(u"python3"_s, seedArgs));

        // ---- the program starts on that data directory ----
        qputenv("QUORVEL_DATA", data.path().toUtf8());
        QWidget window;
        app::run(&window, {});
        window.resize(1440, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto* root = window.findChild<QuorvelApp*>();
        QVERIFY(root != nullptr);
        HomePage* homePage = root->home();
        QTRY_COMPARE_WITH_TIMEOUT(homePage->state(), HomePage::State::main, kServerWait);
        MailStore* store = StoreScope::of(homePage);
        QVERIFY(store != nullptr);
        QCOMPARE(homePage->layoutMode(), HomePage::Layout::wide);
        QCOMPARE(store->view, ViewSpec::of(ViewKind::imbox));

        // The list fills with the important mail once the first sync is in.
        MessageListPane* pane = homePage->listPane();
        PaintedListView* list = pane->listView();
        QTRY_VERIFY_WITH_TIMEOUT(
            !store->isSyncing() && store->messagesFor(store->view).size() >= 20, kServerWait);
        QTRY_VERIFY(messageRow(pane) >= 0);

        // ---- a click opens a message; the reader shows its body ----
        const int row = messageRow(pane);
        const HeaderPtr opened = pane->model()->headerAt(row);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, pointOfPart(list, row, 0));
        QCOMPARE(store->selectedKey, std::optional<QString>(opened->key()));
        ReaderPane* reader = homePage->readerPane();
        QTRY_VERIFY(reader->showsMessage());
        MessageView* view = reader->messageView();
        QCOMPARE(view->message(), opened);
        QTRY_COMPARE_WITH_TIMEOUT(view->bodyState(), MessageView::BodyState::shown, kServerWait);
        QVERIFY(!view->content().fallback.trimmed().isEmpty());

        // ---- E archives it: it leaves the list, and after the undo delay the server
        // holds it in the archive ----
        press(Qt::Key_E);
        QTRY_COMPARE(pane->model()->rowOfKey(opened->key()), -1);
        QVERIFY(!store->messagesFor(store->view).contains(opened));
        QTRY_VERIFY_WITH_TIMEOUT(
            subjectsOnServer(server, user, u"Archive"_s).contains(opened->subject), kServerWait);

        // ---- J and K move the selection ----
        store->select(store->messagesFor(store->view).value(2));
        QCOMPARE(positionOf(*store), 2);
        press(Qt::Key_J);
        QCOMPARE(positionOf(*store), 3);
        press(Qt::Key_J);
        QCOMPARE(positionOf(*store), 4);
        press(Qt::Key_K);
        QCOMPARE(positionOf(*store), 3);
        QTRY_COMPARE(view->message(), store->findByKey(store->selectedKey));

        // ---- "/" and typing search all the mail; Escape goes back to "Важное" ----
        press(Qt::Key_Slash);
        QLineEdit* search = homePage->searchField();
        QVERIFY(search->hasFocus());
        type(u"отчёт"_s);
        QCOMPARE(search->text(), u"отчёт"_s);
        QCOMPARE(store->view, ViewSpec::search(u"отчёт"_s));
        QTRY_VERIFY(messageRow(pane) >= 0);
        const QList<HeaderPtr> found = store->messagesFor(store->view);
        QVERIFY(std::any_of(found.begin(), found.end(), [](const HeaderPtr& h) {
            return h->subject.startsWith(u"Отчёт за квартал"_s);
        }));
        QCOMPARE(pane->model()->rowOfKey(found.first()->key()) >= 0, true);
        press(Qt::Key_Escape);
        QCOMPARE(store->view, ViewSpec::of(ViewKind::imbox));
        QCOMPARE(search->text(), QString());
        QVERIFY(!search->hasFocus());

        // ---- C opens the editor; the message sent reaches the SMTP server ----
        press(Qt::Key_C);
        QTRY_VERIFY(openComposePage() != nullptr);
        ComposePage* page = openComposePage();
        page->toField()->setText(friendUser.email);
        QVERIFY(QTest::qWaitForWindowActive(page->window()));
        QTest::mouseClick(page->subjectField(), Qt::LeftButton);
        QTRY_VERIFY(page->subjectField()->hasFocus());
        type(u"Итоги недели"_s);
        QTest::mouseClick(page->body()->viewport(), Qt::LeftButton);
        QTRY_VERIFY(page->body()->hasFocus());
        type(u"Всё готово, подробности завтра."_s);
        QCOMPARE(page->subjectField()->text(), u"Итоги недели"_s);
        QCOMPARE(page->body()->toPlainText().trimmed().left(10), u"Всё готово"_s);
        QCOMPARE(page->toField()->text(), friendUser.email);
        QTest::mouseClick(page->sendButton(), Qt::LeftButton);
        QTRY_COMPARE(openComposePage(), nullptr);
        // The window system hands the focus back to the main window.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const auto outboxState = [store] {
            QString out;
            for (const auto& m : store->outbox) {
                out += m->subject + u": "_s + m->error.value_or(u"-"_s) + u"; "_s;
            }
            return out;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!spooledTo(friendUser.email).isEmpty(), qPrintable(outboxState()),
                                  kServerWait);
        QTRY_VERIFY_WITH_TIMEOUT(
            subjectsOnServer(friendUser, u"INBOX"_s).contains(u"Итоги недели"_s), kServerWait);

        // ---- the screener decides a new sender ----
        QTest::mouseClick(homePage->sidebar()->viewTile(ViewKind::screener), Qt::LeftButton);
        QCOMPARE(store->view, ViewSpec::of(ViewKind::screener));
        const QList<ScreenerEntry> entries = store->screenerEntries();
        QVERIFY(!entries.isEmpty());
        const ScreenerEntry newcomer = entries.first();
        QTRY_VERIFY(pane->screener() != nullptr && pane->screener()->isVisible());
        ScreenerView* screener = pane->screener();
        QTRY_VERIFY(screener->model()->rowOf(newcomer.email) >= 0);
        const QPoint imbox =
            pointOfPart(screener->listView(), screener->model()->rowOf(newcomer.email),
                        ScreenerCard::imboxButton);
        QVERIFY(imbox.x() >= 0);
        QTest::mouseClick(screener->listView()->viewport(), Qt::LeftButton, {}, imbox);
        QTRY_COMPARE(screener->model()->rowOf(newcomer.email), -1);
        QVERIFY(store->messagesFor(ViewSpec::of(ViewKind::imbox)).contains(newcomer.latest));

        // ---- F5 refreshes: mail delivered meanwhile appears ----
        QTest::mouseClick(homePage->sidebar()->viewTile(ViewKind::imbox), Qt::LeftButton);
        QCOMPARE(store->view, ViewSpec::of(ViewKind::imbox));
        // From the sender just let in: the message belongs to "Важное".
        const QByteArray fresh = makeMessage(newcomer.email, user.email, u"Свежие новости"_s,
                                             u"Только что отправила."_s);
        if (server.isCyrus()) {
            TestEnv::deliver(server, user, fresh);  // through its LMTP socket
        } else {
            QVERIFY(deliverByLmtp(user, fresh));
        }
        press(Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (int r = 0; r < pane->model()->rowCount(); ++r) {
                    if (const HeaderPtr h = pane->model()->headerAt(r);
                        h != nullptr && h->subject == u"Свежие новости"_s) {
                        return true;
                    }
                }
                return false;
            }(),
            kServerWait);

        window.hide();
        QTRY_VERIFY_WITH_TIMEOUT(!store->isSyncing() && store->pending.isEmpty(), kServerWait);
    }
};

QV_READER_TEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"

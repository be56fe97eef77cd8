// Signing in with a provider from the screens: the wizard's «Войти через …» against the
// loopback authorization server (the browser's part played by the test seam), the form
// coming back after a refusal, a cancel or a forged answer, a build without a client ID,
// and «Войти снова» from the sidebar once the provider revoked the sign-in.

#include <qcoro/qcoronetworkreply.h>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QtTest>

#include "app/quorvel_app.h"
#include "core/mail_engine/imap_session.h"
#include "core/oauth/sign_in_flow.h"
#include "core/store/store_fixture.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/sidebar/account_section.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/sign_in_again.h"
#include "ui/widgets/switch_tile.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// The path brings its own leading slash: the two parts are joined as they are, so "/token" gives
// OAUTH_URL followed by "/token".
QString authUrl(const QString& path) {
    return TestEnv::value("OAUTH_URL") + path;
}

// Starts from the built-in Google entry and replaces just the two endpoints and the client ID, so
// the other settings stay as the program ships them.
oauth::Provider loopbackGoogle() {
    oauth::Provider p = oauth::builtInProviders().value(u"google"_s);
    p.authorizationUrl = QUrl(authUrl(u"/authorize"_s));
    p.tokenUrl = QUrl(authUrl(u"/token"_s));
    p.clientId = u"quorvel-ui-test"_s;
    return p;
}

// Changes the state of the authorization server for one user by posting a form to /test/<what>,
// and waits up to 30 seconds for the answer. It returns nothing: a caller sees the effect through
// its own later checks.
void control(const QString& what, const QString& user) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(authUrl(u"/test/"_s + what))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/x-www-form-urlencoded"_s);
    // The login goes into the form without percent-encoding, so it must not hold characters such
    // as "&" or "+". The reply is declared after `network` and is therefore deleted before the
    // manager, which is its parent.
    std::unique_ptr<QNetworkReply> reply(network.post(request, "user=" + user.toUtf8()));
    await(qCoro(reply.get()).waitForFinished(std::chrono::seconds(30)));
}

// Types `text` into `field` key by key (QTest::keyClicks takes Latin-1 only).
void typeText(QWidget* field, const QString& text) {
    for (const QChar c : text) {
        // Key code 0 leaves the text as the sole carrier of the character, which is what a line
        // edit inserts. This is how Cyrillic can be typed too.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
    }
}

void setText(QLineEdit* field, const QString& text) {
    // Without this the keys would be added to whatever the field already holds.
    field->clear();
    typeText(field, text);
}

// What plays the browser: follows the authorization URL (the server redirects to the
// program), or answers as a user who refused, or with a forged state, or not at all.
class Browser : public QObject {
public:
    // "follow", "deny" and "forge" give an answer; another value, such as "none", leaves the
    // program waiting.
    QString mode = u"follow"_s;
    // Raised before the mode is looked at, so a page left without an answer counts as well.
    int opened = 0;

    Browser() {
        // The hook keeps `this`, which is why the destructor has to clear it.
        oauth::setBrowserForTests([this](const QUrl& url) { open(url); });
    }
    ~Browser() override { oauth::setBrowserForTests({}); }

private:
    void open(const QUrl& url) {
        ++opened;
        const QUrlQuery q(url);
        QUrl target = url;
        if (mode != u"follow"_s) {
            // The return address is percent-encoded inside the query and must be fully decoded
            // before it can be parsed as a URL of its own.
            target = QUrl(q.queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
            QUrlQuery answer;
            if (mode == u"deny"_s) {
                answer.addQueryItem(u"error"_s, u"access_denied"_s);
                // The program's own state is sent back, so the refusal is recognised as the answer
                // to this request and not taken for a forged one.
                answer.addQueryItem(u"state"_s, q.queryItemValue(u"state"_s));
            } else if (mode == u"forge"_s) {
                // The code is never meant to be redeemed: the wrong state alone must make the
                // program turn the answer down.
                answer.addQueryItem(u"code"_s, u"stolen"_s);
                answer.addQueryItem(u"state"_s, u"forged"_s);
            } else {
                return;  // the user looks at the page and comes back without a word
            }
            target.setQuery(answer);
        }
        // In "follow" mode a single GET is enough, since Qt 6 follows the server's redirect to the
        // program by default.
        QNetworkReply* reply = network_.get(QNetworkRequest(target));
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }

    QNetworkAccessManager network_;
};

// A whole program window over a live store. The destructor deletes the application first, while
// the window and the store it was built with still exist.
struct Screen {
    LiveStore live;
    QWidget window;
    QuorvelApp* app = nullptr;
    // Becomes null once the wizard is deleted, which is how the tests notice that it has closed.
    QPointer<AccountWizard> wizard;

    // The provider is put into the store before the application is built, so a wizard opened later
    // finds a client ID for Google.
    explicit Screen(bool withClientId = true) {
        await(live.store->init());
        if (withClientId) {
            live.store->oauthProviders.insert(u"google"_s, loopbackGoogle());
        }
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        app = new QuorvelApp(live.store.get(), nullptr, &window);
        layout->addWidget(app);
        window.resize(1000, 900);
        // The window must be shown, because isVisible() is false for a child as long as an
        // ancestor is hidden.
        window.show();
    }
    ~Screen() { delete app; }

    // Has to run before fillIn(), which works on `wizard`.
    AccountWizard* openWizard() {
        wizard = new AccountWizard();
        app->pages()->push(wizard);
        return wizard;
    }

    // A Gmail address of the test user, and the loopback servers typed in by hand.
    void fillIn(const MailUser& user) {
        // The gmail.com domain is what makes the wizard offer Google; the hosts typed below then
        // lead the connections to the test servers instead.
        typeText(wizard->emailField(), user.login + u"@gmail.com"_s);
        wizard->setServersExpanded(true);
        setText(wizard->loginField(), user.login);
        setText(wizard->imapHostField(), TestEnv::host());
        setText(wizard->imapPortField(), QString::number(TestEnv::port("IMAPS_PORT")));
        setText(wizard->smtpHostField(), TestEnv::host());
        setText(wizard->smtpPortField(), QString::number(TestEnv::port("SUBMISSION_PORT")));
        // The entry is found by its text. Should it be renamed, findText() gives -1 and the picker
        // is left with no selection.
        wizard->smtpSecurityPicker()->setCurrentIndex(
            wizard->smtpSecurityPicker()->findText(u"STARTTLS"_s));
        // A click toggles the switch, so it is made only when the switch is off.
        if (!wizard->allowBadCertSwitch()->isChecked()) {
            QTest::mouseClick(wizard->allowBadCertSwitch(), Qt::LeftButton);
        }
    }
};

}  // namespace

// Each test builds its own Screen and, where it needs one, its own Browser and mailboxes, so the
// tests do not depend on one another's accounts.
class TestOAuthWizard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestEnv::trustTestCa(); }

    // A build without a client ID for the provider keeps the password, and says why.
    void withoutClientId_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("hint");
        QTest::newRow("Gmail") << u"ivan@gmail.com"_s
                               << u"Вход через Google в этой сборке Quorvel недоступен: войдите "
                                  u"с паролем приложения."_s;
        QTest::newRow("Outlook (no app passwords)")
            << u"ivan@outlook.com"_s << u"Вход через Microsoft в этой сборке Quorvel недоступен."_s;
    }
    void withoutClientId() {
        QFETCH(QString, address);
        QFETCH(QString, hint);
        // No Browser is set up, since the sign-in is never started here.
        Screen screen(false);
        AccountWizard* w = screen.openWizard();
        typeText(w->emailField(), address);
        QVERIFY(!w->signInOffered());
        QVERIFY(!w->signInButton()->isVisible());
        QVERIFY(w->passwordField()->isVisible());
        QVERIFY(w->mainButton()->isVisible());
        QVERIFY(w->signInUnavailableLabel()->isVisible());
        QCOMPARE(w->signInUnavailableLabel()->text(), hint);
    }

    // «Войти через Google»: the browser, both servers with the token, the account added;
    // it syncs and sends.
    void signInAddsTheAccount() {
        QV_REQUIRE_TESTENV();
        // Declared before the Screen and so destroyed after it: the browser hook stays in place
        // for as long as the program lives.
        Browser browser;
        Screen screen;
        const MailUser me = TestEnv::newUser(u"ui-oauth"_s);
        const MailUser them = TestEnv::newUser(u"ui-oauth-to"_s);
        // Delivered before the account exists, so finding it later proves that the first
        // synchronisation logged in and fetched mail.
        TestEnv::deliver(me, makeMessage(u"friend@x.example"_s, me.email, u"Добро"_s, u"b"_s));
        AccountWizard* w = screen.openWizard();
        screen.fillIn(me);
        QVERIFY(w->signInOffered());
        QVERIFY(w->signInButton()->isVisible());
        QCOMPARE(w->signInButton()->text(), u"Войти через Google"_s);
        QVERIFY(!w->passwordField()->isVisible());
        QVERIFY(!w->mainButton()->isVisible());
        QCOMPARE(w->passwordLink()->text(), u"Войти с паролем приложения"_s);
        QVERIFY(w->passwordLink()->isVisible());

        QTest::mouseClick(w->signInButton(), Qt::LeftButton);
        // The wizard closes by itself on success. From here on `w` points to a deleted object and
        // must not be used.
        QTRY_VERIFY_WITH_TIMEOUT(screen.wizard.isNull(), 60000);
        QCOMPARE(browser.opened, 1);
        MailStore& store = *screen.live.store;
        QCOMPARE(store.accounts.size(), 1);
        const AccountPtr account = store.accounts.first();
        QCOMPARE(account->oauthProvider, u"google"_s);
        // The login typed into the server fields has to win over the "<login>@gmail.com" address.
        QCOMPARE(account->login, me.login);
        screen.live.waitIdle(account->id);
        QVERIFY2(store.errors.isEmpty(), qPrintable(store.errors.value(account->id)));
        QVERIFY(screen.live.bySubject(account->id, u"INBOX"_s, u"Добро"_s));
        // Sending checks the SMTP side of the sign-in. The letter goes to a second mailbox, where
        // its arrival can be read straight from the server.
        store.queueSend(letter(account, them.email, u"Из мастера"_s), store.clock.now());
        QTRY_COMPARE_WITH_TIMEOUT(subjectsOnServer(them, u"INBOX"_s), QStringList{u"Из мастера"_s},
                                  30000);
    }

    // A refusal in the browser, a forged answer, or «Отмена»: the form is back with the
    // message, nothing is added.
    void signInEndsWithout_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << u"deny"_s << u"Вход отменён в браузере."_s;
        QTest::newRow("wrong state")
            << u"forge"_s << u"Ответ на вход пришёл не на наш запрос. Попробуйте войти ещё раз."_s;
        QTest::newRow("cancelled") << u"none"_s << u"Вход отменён."_s;
    }
    void signInEndsWithout() {
        QV_REQUIRE_TESTENV();
        QFETCH(QString, mode);
        QFETCH(QString, message);
        Browser browser;
        browser.mode = mode;
        Screen screen;
        const MailUser me = TestEnv::newUser(u"ui-oauth-no"_s);
        AccountWizard* w = screen.openWizard();
        screen.fillIn(me);
        QTest::mouseClick(w->signInButton(), Qt::LeftButton);
        // The browser is opened some time after the click, so the test waits for it before it
        // looks at the waiting state.
        QTRY_COMPARE(browser.opened, 1);
        // Only this mode keeps the waiting state on screen. In the other two the answer may
        // already have arrived, so checking it there would be a race.
        if (mode == u"none"_s) {
            QVERIFY(w->browserWait()->isVisible());
            QCOMPARE(w->browserWait()->findChild<QLabel*>(u"browserWaitText"_s)->text(),
                     u"Завершите вход в браузере…"_s);
            QVERIFY(!w->signInButton()->isVisible());
            QCOMPARE(w->cancelSignInButton()->text(), u"Отмена"_s);
            QTest::mouseClick(w->cancelSignInButton(), Qt::LeftButton);
        }
        QTRY_VERIFY_WITH_TIMEOUT(w->error().has_value(), 30000);
        QCOMPARE(*w->error(), message);
        QVERIFY(!w->browserWait()->isVisible());
        QVERIFY(w->signInButton()->isVisible());
        // A closed wizard would mean success, as in signInAddsTheAccount().
        QVERIFY(!screen.wizard.isNull());
        QVERIFY(screen.live.store->accounts.isEmpty());
    }

    // The provider revoked the sign-in: the sidebar row offers «Войти снова», which runs
    // the flow again and keeps the account.
    void signInAgainFromTheSidebar() {
        QV_REQUIRE_TESTENV();
        Browser browser;
        Screen screen;
        const MailUser me = TestEnv::newUser(u"ui-oauth-again"_s);
        TestEnv::deliver(me, makeMessage(u"friend@x.example"_s, me.email, u"Старое"_s, u"b"_s));
        AccountWizard* w = screen.openWizard();
        screen.fillIn(me);
        QTest::mouseClick(w->signInButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(screen.wizard.isNull(), 60000);
        MailStore& store = *screen.live.store;
        const AccountPtr account = store.accounts.first();
        // Lets the first synchronisation finish, so that it does not overlap with the server's
        // change of mind below.
        screen.live.waitIdle(account->id);

        // Both calls come before the session is closed, so the login that follows meets a server
        // that no longer accepts the old sign-in.
        control(u"expire"_s, me.login);
        control(u"revoke"_s, me.login);
        await(store.sessions.value(account->id)->close());  // the next pass logs in again
        await(store.refreshAccount(account));
        QVERIFY(store.needsSignIn(account->id));
        AccountSection* section = nullptr;
        // The section may appear late, so the search is repeated; the assignment inside the
        // condition keeps the pointer for the steps below.
        QTRY_VERIFY((section = screen.window.findChild<AccountSection*>()) != nullptr);
        // isHidden() tells the button's own state, even if something around it is not on screen.
        // For the same reason click() is used below instead of a mouse event.
        QTRY_VERIFY(!section->signInAgainButton()->isHidden());
        QCOMPARE(section->signInAgainButton()->text(), u"Войти снова"_s);

        section->signInAgainButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!store.needsSignIn(account->id), 60000);
        QTRY_VERIFY(section->signInAgainButton()->isHidden());
        screen.live.waitIdle(account->id);
        QVERIFY(store.errors.isEmpty());
        // Signing in again must renew the existing account and not add a second one.
        QCOMPARE(store.accounts.size(), 1);
        QVERIFY(screen.live.bySubject(account->id, u"INBOX"_s, u"Старое"_s));
        QTRY_VERIFY(screen.window.findChildren<SignInAgainDialog*>().isEmpty());
    }
};

QTEST_MAIN(TestOAuthWizard)
#include "tst_oauth_wizard.moc"

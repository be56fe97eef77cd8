// The account wizard driven through its widgets: provider recognition while typing,
// the checks before anything goes to a server, discovery kept on loopback, and real
// additions, duplicates and edits against the test mail servers.

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QtTest>

#include "app/quorvel_app.h"
#include "app/theme.h"
#include "core/store/store_fixture.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/switch_tile.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A loopback TCP port that counts the connections made to it and drops each at once.
class Tripwire : public QObject {
public:
    // Goes up inside the newConnection handler, so a test has to let the event loop run before the
    // count means anything; a zero read straight after a click proves nothing.
    int connections = 0;

    // No port is passed to listen(), so the system picks a free one and port() reports it. Several
    // fixtures can therefore exist at once without a clash.
    Tripwire() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // Drains the whole queue at each signal: nextPendingConnection() returns null once
            // nothing waits, which ends the loop, so connections that arrived together are all
            // counted.
            while (QTcpSocket* peer = server_.nextPendingConnection()) {
                ++connections;
                // abort() closes at once instead of lingering, so the client sees a broken
                // connection and does not have to sit out its own timeout.
                peer->abort();
                // The socket is a child of the server and would otherwise live as long as it does;
                // deleteLater() frees it once control is back in the event loop.
                peer->deleteLater();
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QString url() const { return u"http://127.0.0.1:"_s + QString::number(port()); }

private:
    QTcpServer server_;
};

// A loopback DNS "server" that counts queries and never answers.
class SilentDns : public QObject {
public:
    // Counts datagrams rather than names: a lookup that is sent again adds to it, so tests compare
    // it with zero and do not expect an exact figure.
    int queries = 0;

    // Port 0 asks the system for a free port. Since nothing is sent back, a lookup aimed here can
    // end only by the asker's own timeout, which open() sets to 200 ms.
    SilentDns() {
        socket_.bind(QHostAddress::LocalHost, 0);
        connect(&socket_, &QUdpSocket::readyRead, this, [this] {
            while (socket_.hasPendingDatagrams()) {
                // The content is dropped, but the datagram has to be read: otherwise
                // hasPendingDatagrams() stays true and the loop would not end.
                socket_.receiveDatagram();
                ++queries;
            }
        });
    }
    quint16 port() const { return socket_.localPort(); }

private:
    QUdpSocket socket_;
};

// Receives what the program hands to the system's browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    // Has to be a slot, as QDesktopServices::setUrlHandler() is given the method by its name
    // "open" and finds it through the meta-object.
    void open(const QUrl& url) { opened.append(url); }
};

// Types `text` into `field` key by key (QTest::keyClicks takes Latin-1 only).
void typeText(QWidget* field, const QString& text) {
    // Each character goes out as an event with key code 0 whose text carries the character, which
    // is what a line edit inserts, so Cyrillic works too. sendEvent() delivers directly: the field
    // needs no focus, may sit in a folded section, and its handlers have run when this returns.
    // Text is added at the cursor, so a filled field is extended, not replaced; an empty string
    // does nothing.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
    }
}

// A wizard page in the real root over a store on a temporary directory. Discovery only
// ever reaches the loopback tripwires.
struct Page {
    // Declared first and so destroyed last: the store outlives the window and the loopback
    // servers, which are members further down.
    LiveStore live;
    Tripwire http;
    SilentDns dns;
    QWidget window;
    ThemeController* theme = nullptr;
    QuorvelApp* app = nullptr;
    // Becomes null by itself when the page is deleted. Tests wait for isNull() to learn that the
    // wizard has closed, and must not use a raw pointer taken from it after that.
    QPointer<AccountWizard> wizard;

    // Shows the window and then opens a first wizard, for adding when `editing` is null and for
    // changing that account otherwise. It does not wait for the window to be exposed; tests that
    // depend on that wait themselves.
    explicit Page(AccountPtr editing = {}, const QString& themeSetting = {}) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Without a setting `theme` stays null and the app is built without a controller; the
        // screenshots test is the one that passes a setting.
        if (!themeSetting.isEmpty()) {
            theme = new ThemeController(&window, [] { return std::optional<bool>(false); });
            // Written before the app is constructed below, so the app starts with the wanted theme
            // already in the settings.
            live.store->settings.theme = themeSetting;
        }
        app = new QuorvelApp(live.store.get(), theme, &window);
        layout->addWidget(app);
        window.resize(1000, 900);
        window.show();
        open(std::move(editing));
    }
    // Deletes the app ahead of the members. Left to the window, children would go in the order
    // they were added, and the theme controller, created first, would disappear while the app
    // still held a pointer to it.
    ~Page() { delete app; }

    // Pushes a further wizard and points `wizard` at it; an earlier page is no longer tracked from
    // then on, so a test closes it first or waits until it is gone. The discovery sources are
    // replaced before the push, so the page is not on show with its default ones at any moment.
    AccountWizard* open(AccountPtr editing = {}) {
        wizard = new AccountWizard(std::move(editing));
        DiscoveryOptions options;
        options.autoconfigUrls = {http.url() + u"/autoconfig/{domain}?address={email}"_s,
                                  http.url() + u"/well-known/{domain}"_s};
        options.ispDatabaseUrl = http.url() + u"/isp/"_s;
        options.dnsServer = QHostAddress::LocalHost;
        options.dnsPort = dns.port();
        // Short because SilentDns gives no reply: each query costs the full timeout, and a longer
        // one would slow all tests that run a discovery.
        options.dnsTimeout = 200ms;
        options.httpTimeout = 3s;
        wizard->setDiscoveryOptions(options);
        app->pages()->push(wizard);
        return wizard;
    }

    // Replaces the content as a user would. Going through key events makes the line edit emit
    // textEdited and apply its input checks, which QLineEdit::setText() skips. With an empty
    // `text` the field is simply left cleared.
    void setText(QLineEdit* field, const QString& text) {
        field->clear();
        typeText(field, text);
    }

    // The servers of the loopback test environment, typed in by hand.
    void typeTestServers(const MailUser& user, const QString& password) {
        // Address and password are typed without clearing, so the wizard must be a fresh one with
        // both fields empty; the fields below may hold prefilled values and are therefore
        // replaced.
        typeText(wizard->emailField(), user.email);
        typeText(wizard->passwordField(), password);
        // A click on the heading toggles the section, so it is made only when the section is
        // folded; on an open one it would hide the fields.
        if (!wizard->serversExpanded()) {
            QTest::mouseClick(wizard->serversHeader(), Qt::LeftButton);
        }
        setText(wizard->loginField(), user.login);
        setText(wizard->imapHostField(), TestEnv::host());
        setText(wizard->imapPortField(), QString::number(TestEnv::port("IMAPS_PORT")));
        // The entry is looked up by its text, not by a fixed position. findText() gives -1 for an
        // unknown text, which would leave the picker with nothing selected.
        wizard->imapSecurityPicker()->setCurrentIndex(
            wizard->imapSecurityPicker()->findText(u"SSL/TLS"_s));
        setText(wizard->smtpHostField(), TestEnv::host());
        setText(wizard->smtpPortField(), QString::number(TestEnv::port("SUBMISSION_PORT")));
        wizard->smtpSecurityPicker()->setCurrentIndex(
            wizard->smtpSecurityPicker()->findText(u"STARTTLS"_s));
        // The click toggles as well: without this check a switch that is already on would be
        // turned off, and the test servers' certificate would no longer be accepted through it.
        if (!wizard->allowBadCertSwitch()->isChecked()) {
            QTest::mouseClick(wizard->allowBadCertSwitch(), Qt::LeftButton);
        }
    }

    // Finds the label through its buddy, not its position or text, because both port fields carry
    // the same caption. Returns an empty string when no label belongs to `field`, which then fails
    // the comparison in the test.
    QString label(QWidget* field) const {
        for (QLabel* l : wizard->findChildren<QLabel*>()) {
            if (l->buddy() == field) {
                return l->text();
            }
        }
        return {};
    }
};

}  // namespace

// Qt Test runs the private slots one after another and calls a test once for each row of the slot
// with the same name plus "_data". The wizard tests each build their own Page, so no store, window
// or counter is carried over. Those calling QV_REQUIRE_TESTENV() need the test mail servers; the
// rest stay on loopback. A failed check returns from the slot at once, and the Page destructor
// then tidies up.
class TestAccountWizard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void textsWhenAdding() {
        Page page;
        AccountWizard* w = page.wizard;
        // The checks on visibility and focus further down mean something only for a window that is
        // really on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QCOMPARE(w->title()->text(), u"Добавить почтовый ящик"_s);
        QCOMPARE(page.label(w->emailField()), u"Адрес почты"_s);
        QCOMPARE(page.label(w->passwordField()), u"Пароль приложения"_s);
        QCOMPARE(page.label(w->nameField()), u"Ваше имя в письмах"_s);
        QCOMPARE(page.label(w->signatureField()), u"Подпись (необязательно)"_s);
        QCOMPARE(page.label(w->loginField()), u"Логин (если отличается от адреса)"_s);
        QCOMPARE(page.label(w->imapHostField()), u"IMAP-сервер (входящие)"_s);
        QCOMPARE(page.label(w->imapPortField()), u"Порт"_s);
        QCOMPARE(page.label(w->smtpHostField()), u"SMTP-сервер (отправка)"_s);
        QCOMPARE(page.label(w->smtpPortField()), u"Порт"_s);
        QCOMPARE(w->serversHeader()->text(), u"Серверы и дополнительно"_s);
        QCOMPARE(w->saveSentSwitch()->title(), u"Сохранять копию в «Отправленных»"_s);
        QCOMPARE(w->saveSentSwitch()->subtitle(), u"Если сервер не сделал этого сам"_s);
        QCOMPARE(w->allowBadCertSwitch()->title(), u"Доверять самоподписанному сертификату"_s);
        QCOMPARE(w->allowBadCertSwitch()->subtitle(), u"Только для своего сервера"_s);
        // The order is checked as well as the texts, since typedHostStopsPresets() selects "no
        // encryption" by its index, 2.
        for (QComboBox* picker : {w->imapSecurityPicker(), w->smtpSecurityPicker()}) {
            QCOMPARE(picker->count(), 3);
            QCOMPARE(picker->itemText(0), u"SSL/TLS"_s);
            QCOMPARE(picker->itemText(1), u"STARTTLS"_s);
            QCOMPARE(picker->itemText(2), u"Без шифрования"_s);
            QCOMPARE(picker->currentText(), u"SSL/TLS"_s);
        }
        QCOMPARE(w->mainButton()->text(), u"Проверить и добавить"_s);
        auto* note = w->findChild<QLabel*>(u"note"_s);
        QVERIFY(note);
        QCOMPARE(note->text(),
                 u"Пароль хранится только на этом устройстве в защищённом хранилище системы. "
                 u"Письма загружаются напрямую с вашего почтового сервера — без посредников."_s);

        // Initial state: ports 993 and 465, sent copies on, no certificate exception, the
        // servers folded away, no card, no error, the address focused.
        QCOMPARE(w->imapPortField()->text(), u"993"_s);
        QCOMPARE(w->smtpPortField()->text(), u"465"_s);
        QVERIFY(w->saveSentSwitch()->isChecked());
        QVERIFY(!w->allowBadCertSwitch()->isChecked());
        QVERIFY(!w->serversExpanded());
        QVERIFY(!w->serversBody()->isVisible());
        QVERIFY(!w->providerCard()->isVisible());
        QVERIFY(!w->errorBox()->isVisible());
        // Focus arrives with the window's activation, some time after show(), so this is polled
        // and not checked once.
        QTRY_VERIFY(w->emailField()->hasFocus());

        // The eye shows the password and hides it again.
        QCOMPARE(w->passwordField()->echoMode(), QLineEdit::Password);
        // Triggers the action itself, so the test does not depend on where the eye is drawn inside
        // the field.
        w->passwordToggle()->trigger();
        QCOMPARE(w->passwordField()->echoMode(), QLineEdit::Normal);
        w->passwordToggle()->trigger();
        QCOMPARE(w->passwordField()->echoMode(), QLineEdit::Password);

        // The section opens and closes on its heading.
        QTest::mouseClick(w->serversHeader(), Qt::LeftButton);
        QVERIFY(w->serversBody()->isVisible());
        QTest::mouseClick(w->serversHeader(), Qt::LeftButton);
        QVERIFY(!w->serversBody()->isVisible());

        // The port fields take digits only.
        page.setText(w->imapPortField(), u"9a9-3"_s);
        // The letter and the dash are dropped, leaving 9, 9 and 3. The equal default value cannot
        // pass for the result, because setText() cleared the field before typing.
        QCOMPARE(w->imapPortField()->text(), u"993"_s);
    }

    void providerRecognisedWhileTyping_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("imap");  // host:port:picker text
        QTest::addColumn<QString>("smtp");
        // An empty login means the field must stay blank, in which case the address itself serves
        // as the login, as portsAndFieldsMakeTheAccount() checks.
        QTest::addColumn<QString>("login");
        // Empty means that the provider has no such page and the button must stay hidden.
        QTest::addColumn<QString>("appPasswordUrl");
        QTest::newRow("Gmail") << u"ivan.petrov@gmail.com"_s << u"Gmail"_s
                               << u"imap.gmail.com:993:SSL/TLS"_s << u"smtp.gmail.com:465:SSL/TLS"_s
                               << QString() << u"https://myaccount.google.com/apppasswords"_s;
        QTest::newRow("iCloud logs in with the local part")
            << u"ivan.petrov@icloud.com"_s << u"iCloud"_s << u"imap.mail.me.com:993:SSL/TLS"_s
            << u"smtp.mail.me.com:587:STARTTLS"_s << u"ivan.petrov"_s
            << u"https://appleid.apple.com/account/manage"_s;
        // Also proves that the domain is matched regardless of letter case: "Rambler.RU" has to
        // find the preset whose servers are under rambler.ru.
        QTest::newRow("upper case, no app-password page")
            << u"Ivan@Rambler.RU"_s << u"Рамблер"_s << u"imap.rambler.ru:993:SSL/TLS"_s
            << u"smtp.rambler.ru:465:SSL/TLS"_s << QString() << QString();
    }

    void providerRecognisedWhileTyping() {
        QFETCH(QString, address);
        QFETCH(QString, name);
        QFETCH(QString, imap);
        QFETCH(QString, smtp);
        QFETCH(QString, login);
        QFETCH(QString, appPasswordUrl);
        Page page;
        AccountWizard* w = page.wizard;
        UrlCatcher browser;
        // Sends https addresses to the catcher, so no real browser starts. The handler applies to
        // the whole process and refers to a local object, which is why it is removed again as soon
        // as the click has been checked.
        QDesktopServices::setUrlHandler(u"https"_s, &browser, "open");

        typeText(w->emailField(), address);
        // Checked without turning the event loop: recognition has to happen within the key event
        // that completes the domain.
        QVERIFY(w->preset());
        QVERIFY(w->providerCard()->isVisible());
        auto* shownName = w->providerCard()->findChild<QLabel*>(u"providerName"_s);
        QCOMPARE(shownName->text(), name);
        QVERIFY(shownName->font().bold());
        auto* hint = w->providerCard()->findChild<QLabel*>(u"providerHint"_s);
        // Compared with the preset's own hint, so rewording a hint needs no change here.
        QCOMPARE(hint->text(), w->preset()->hint);
        QVERIFY(hint->isVisible());
        // Joins the three widgets of a server into the form used by the data rows, for example
        // "imap.gmail.com:993:SSL/TLS", so that one comparison covers host, port and security.
        const auto server = [](QLineEdit* host, QLineEdit* port, QComboBox* picker) -> QString {
            return host->text() + u':' + port->text() + u':' + picker->currentText();
        };
        QCOMPARE(server(w->imapHostField(), w->imapPortField(), w->imapSecurityPicker()), imap);
        QCOMPARE(server(w->smtpHostField(), w->smtpPortField(), w->smtpSecurityPicker()), smtp);
        QCOMPARE(w->loginField()->text(), login);
        // Values filled in from a preset do not count as the user's own. If they did, the first
        // match would block any later preset from filling the fields.
        QVERIFY(!w->serversTouched());

        QCOMPARE(w->appPasswordButton()->isVisible(), !appPasswordUrl.isEmpty());
        if (!appPasswordUrl.isEmpty()) {
            QCOMPARE(w->appPasswordButton()->text(), u"Создать пароль приложения"_s);
            QTest::mouseClick(w->appPasswordButton(), Qt::LeftButton);
            QCOMPARE(browser.opened, QList<QUrl>{QUrl(appPasswordUrl)});
        }
        QDesktopServices::unsetUrlHandler(u"https"_s);

        // Typing on so that the domain no longer matches: the card goes, the servers stay.
        typeText(w->emailField(), u"x"_s);
        // One more character turns "gmail.com" into "gmail.comx", which matches no provider.
        QVERIFY(!w->preset());
        QVERIFY(!w->providerCard()->isVisible());
        QCOMPARE(server(w->imapHostField(), w->imapPortField(), w->imapSecurityPicker()), imap);
        QCOMPARE(server(w->smtpHostField(), w->smtpPortField(), w->smtpSecurityPicker()), smtp);
        // The login stays too: for the iCloud row it is still "ivan.petrov" although the preset is
        // gone.
        QCOMPARE(w->loginField()->text(), login);
    }

    // One typed host is enough to stop presets from filling any server field, yet the provider is
    // still recognised: its card appears and its id goes into the account.
    void typedHostStopsPresets() {
        Page page;
        AccountWizard* w = page.wizard;
        QTest::mouseClick(w->serversHeader(), Qt::LeftButton);
        typeText(w->imapHostField(), u"mail.example.org"_s);
        QVERIFY(w->serversTouched());
        // Choosing a security changes only that security, never the port.
        w->smtpSecurityPicker()->setCurrentIndex(2);
        QCOMPARE(w->smtpPortField()->text(), u"465"_s);

        typeText(w->emailField(), u"ivan@gmail.com"_s);
        QVERIFY(w->providerCard()->isVisible());
        QCOMPARE(w->preset()->id, u"gmail"_s);
        QCOMPARE(w->imapHostField()->text(), u"mail.example.org"_s);
        // The SMTP host was not typed, but it stays empty as well: the block covers both servers,
        // not just the edited one.
        QCOMPARE(w->smtpHostField()->text(), QString());
        QCOMPARE(w->smtpSecurityPicker()->currentText(), u"Без шифрования"_s);
        // _buildConfig() takes the provider from the recognised preset even though the IMAP host
        // in the same form is mail.example.org.
        QCOMPARE(w->_buildConfig(u"ivan@gmail.com"_s).provider, u"gmail"_s);
    }

    void portsAndFieldsMakeTheAccount_data() {
        QTest::addColumn<QString>("imapPort");
        QTest::addColumn<QString>("smtpPort");
        QTest::addColumn<int>("imap");
        QTest::addColumn<int>("smtp");
        QTest::newRow("empty fields give the standard ports")
            << QString() << QString() << 993 << 465;
        QTest::newRow("typed ports") << u"1143"_s << u"587"_s << 1143 << 587;
    }

    // Checks _buildConfig() directly, without a server, so trimming and default values can be
    // tested apart from verification and storing.
    void portsAndFieldsMakeTheAccount() {
        QFETCH(QString, imapPort);
        QFETCH(QString, smtpPort);
        QFETCH(int, imap);
        QFETCH(int, smtp);
        Page page;
        AccountWizard* w = page.wizard;
        // The field starts out with 993, so the row with empty strings really has to clear it;
        // only then does the fallback in _buildConfig() come into play.
        page.setText(w->imapPortField(), imapPort);
        page.setText(w->smtpPortField(), smtpPort);
        typeText(w->nameField(), u"  Иван Петров "_s);
        typeText(w->imapHostField(), u" imap.example.org "_s);
        typeText(w->smtpHostField(), u"smtp.example.org"_s);
        // Blanks and line breaks at the end must be cut while the break between the two lines
        // stays, giving "С уважением,\nИван".
        w->signatureField()->setPlainText(u"С уважением,\nИван  \n\n"_s);
        // The switch starts on, so a single click turns it off and `saveSent` must come out false.
        QTest::mouseClick(w->saveSentSwitch(), Qt::LeftButton);

        const AccountConfig c = w->_buildConfig(u"ivan@example.org"_s);
        QCOMPARE(c.imapPort, imap);
        QCOMPARE(c.smtpPort, smtp);
        QCOMPARE(c.id.size(), 6);
        QCOMPARE(c.email, u"ivan@example.org"_s);
        QCOMPARE(c.displayName, u"Иван Петров"_s);
        QCOMPARE(c.login, u"ivan@example.org"_s);  // no login typed: the address
        QCOMPARE(c.imapHost, u"imap.example.org"_s);
        // example.org matches no preset, and an account without one is marked "custom".
        QCOMPARE(c.provider, u"custom"_s);
        QCOMPARE(c.signature, u"С уважением,\nИван"_s);
        QVERIFY(!c.saveSent);
        QVERIFY(!c.allowBadCertificate);
        QCOMPARE(c.colorIndex, 0);
    }

    // Missing input is reported before anything reaches a server or the network.
    void checksBeforeAnyTraffic_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("password");
        // Chooses how the form is sent: Enter in the password field when true, a click on the main
        // button otherwise. Both ways must run the same checks.
        QTest::addColumn<bool>("enter");
        QTest::addColumn<QString>("message");
        // The example is taken from the wizard, so the expected text follows it if the address is
        // changed there.
        const QString noAt =
            u"Введите адрес почты полностью, например "_s + AccountWizard::exampleAddress();
        const QString noPassword =
            u"Введите пароль (для Gmail/Яндекса/Mail.ru — пароль приложения)"_s;
        QTest::newRow("no @") << u"ivan.petrov"_s << u"secret"_s << false << noAt;
        QTest::newRow("no @, Enter in the password field")
            << u"ivan.petrov"_s << u"secret"_s << true << noAt;
        // With both fields empty the address is complained about, which fixes the order of the
        // checks: address first, then password.
        QTest::newRow("empty") << QString() << QString() << false << noAt;
        QTest::newRow("no password") << u"ivan@example.org"_s << QString() << false << noPassword;
        QTest::newRow("no password, Enter")
            << u"ivan@example.org"_s << QString() << true << noPassword;
    }

    void checksBeforeAnyTraffic() {
        QFETCH(QString, address);
        QFETCH(QString, password);
        QFETCH(bool, enter);
        QFETCH(QString, message);
        Page page;
        AccountWizard* w = page.wizard;
        typeText(w->emailField(), address);
        typeText(w->passwordField(), password);
        if (enter) {
            QTest::keyClick(w->passwordField(), Qt::Key_Return);
        } else {
            QTest::mouseClick(w->mainButton(), Qt::LeftButton);
        }
        // Compared as an optional, so a missing error is told apart from an error with an empty
        // text.
        QCOMPARE(w->error(), std::optional<QString>(message));
        QVERIFY(w->errorBox()->isVisible());
        QCOMPARE(w->errorBox()->findChild<QLabel*>()->text(), message);
        // Nothing started: no busy state, no lookups, no account.
        QVERIFY(!w->busy());
        QVERIFY(w->mainButton()->isEnabled());
        // Both counters move in event handlers. Without this turn of the loop they would still be
        // zero even if a connection or query had been started.
        QCoreApplication::processEvents();
        QCOMPARE(page.http.connections, 0);
        QCOMPARE(page.dns.queries, 0);
        QVERIFY(page.live.store->accounts.isEmpty());
        QVERIFY(!w->serversExpanded());
        // A correct second try clears the message.
        if (address.contains(u'@')) {
            // Rows with an "@" failed only for want of a password, so adding one makes the form
            // complete; in the other rows the address would still be refused.
            typeText(w->passwordField(), u"secret"_s);
            // The section is still folded, but key events sent straight to a hidden field work all
            // the same. With both hosts filled in, the wizard can go on to verifying them, and the
            // IMAP port leads to the tripwire.
            page.setText(w->imapHostField(), u"127.0.0.1"_s);
            page.setText(w->imapPortField(), QString::number(page.http.port()));
            page.setText(w->smtpHostField(), u"127.0.0.1"_s);
            QTest::mouseClick(w->mainButton(), Qt::LeftButton);
            // The busy state has to be set within the click itself, otherwise a second press could
            // start another attempt.
            QVERIFY(w->busy());
            QVERIFY(!w->errorBox()->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 30000);
            // The tripwire drops the connection, so verification cannot succeed. What counts is
            // that traffic now reaches the very port that saw none before.
            QVERIFY(page.http.connections > 0);
        }
    }

    // A domain without preset whose settings nobody publishes: the servers section opens
    // with guesses in the empty host fields.
    void unknownDomainOpensTheServers_data() {
        QTest::addColumn<QString>("typedImap");
        QTest::addColumn<QString>("imap");
        QTest::addColumn<QString>("smtp");
        QTest::newRow("both guessed")
            << QString() << u"imap.nowhere.example"_s << u"smtp.nowhere.example"_s;
        QTest::newRow("typed host kept")
            << u"mail.own.example"_s << u"mail.own.example"_s << u"smtp.nowhere.example"_s;
    }

    // Follows a discovery that finds nothing: the HTTP sources drop the connection and the DNS
    // socket stays silent. The wizard must then stop being busy, explain itself and leave a form
    // that can be completed by hand.
    void unknownDomainOpensTheServers() {
        QFETCH(QString, typedImap);
        QFETCH(QString, imap);
        QFETCH(QString, smtp);
        Page page;
        AccountWizard* w = page.wizard;
        typeText(w->emailField(), u"someone@nowhere.example"_s);
        typeText(w->passwordField(), u"secret"_s);
        // Does nothing in the first row, where `typedImap` is empty; in the second it leaves one
        // host known and the other missing, and discovery must still run.
        typeText(w->imapHostField(), typedImap);
        QTest::mouseClick(w->mainButton(), Qt::LeftButton);
        QVERIFY(w->busy());
        QVERIFY(!w->mainButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 30000);
        QCOMPARE(w->error(),
                 std::optional<QString>(u"Не удалось определить серверы автоматически. Укажите их "
                                        u"вручную (обычно imap.<домен> и smtp.<домен>)."_s));
        QVERIFY(w->manual());
        QVERIFY(w->serversExpanded());
        QVERIFY(w->serversBody()->isVisible());
        QCOMPARE(w->imapHostField()->text(), imap);
        // The guess is "smtp." plus the domain of the address. It is made for each empty field
        // separately, so it appears here even when the IMAP host was typed.
        QCOMPARE(w->smtpHostField()->text(), smtp);
        QVERIFY(page.live.store->accounts.isEmpty());
        // The lookups went to the loopback sources and nowhere else.
        QVERIFY(page.http.connections > 0);
        // Checked along with the HTTP count to show that both kinds of lookup were tried before
        // giving up.
        QVERIFY(page.dns.queries > 0);
        QVERIFY(w->mainButton()->isEnabled());
        QCOMPARE(w->mainButton()->text(), u"Проверить и добавить"_s);
    }

    void failedVerification_data() {
        QTest::addColumn<bool>("live");
        QTest::addColumn<QString>("message");
        // An unreachable server may mean a wrong host or port, so the section opens for
        // correction. A refused password says nothing against the servers, and the section stays
        // folded.
        QTest::addColumn<bool>("opensServers");
        QTest::newRow("no server")
            << false << u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s << true;
        QTest::newRow("wrong password")
            << true
            << u"Неверный логин или пароль. Для Gmail, Яндекса и Mail.ru нужен пароль "
               u"приложения, а не обычный пароль."_s
            << false;
    }

    void failedVerification() {
        QFETCH(bool, live);
        QFETCH(QString, message);
        QFETCH(bool, opensServers);
        // Only the row with a refused login needs the mail servers; the other one can run without
        // them.
        if (live) {
            QV_REQUIRE_TESTENV();
        }
        Page page;
        AccountWizard* w = page.wizard;
        if (live) {
            const MailUser user = TestEnv::newUser(u"wizard-wrong"_s);
            page.typeTestServers(user, user.password + u"-wrong"_s);
        } else {
            typeText(w->emailField(), u"ivan@example.org"_s);
            typeText(w->passwordField(), u"secret"_s);
            typeText(w->imapHostField(), u"127.0.0.1"_s);
            // Verification is to fail on the connection itself, so the address is loopback with a
            // port from closedPort().
            page.setText(w->imapPortField(), QString::number(closedPort()));
            typeText(w->smtpHostField(), u"127.0.0.1"_s);
        }
        // typeTestServers() leaves the section open. Folding it first makes the check after the
        // attempt show what the failure did, not what the setup left behind.
        if (w->serversExpanded()) {
            QTest::mouseClick(w->serversHeader(), Qt::LeftButton);
        }
        QTest::mouseClick(w->mainButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 60000);
        QCOMPARE(w->error(), std::optional<QString>(message));
        QCOMPARE(w->serversExpanded(), opensServers);
        QCOMPARE(w->manual(), opensServers);
        QVERIFY(page.live.store->accounts.isEmpty());
        // The file must be absent altogether: a failed verification leaves no trace on disk any
        // more than in the store's account list.
        QVERIFY(!QFile::exists(page.live.file(u"accounts.json"_s)));
        QCOMPARE(page.app->pages()->top(), w);
    }

    // One account goes through its whole life here: added, refused a second time, then edited. The
    // parts build on each other, as the later ones need the stored account and its password.
    void liveAddDuplicateAndEdit() {
        QV_REQUIRE_TESTENV();
        Page page;
        MailStore* store = page.live.store.get();
        const MailUser user = TestEnv::newUser(u"wizard"_s);
        typeText(page.wizard->nameField(), u"Мастер Проверок"_s);
        page.typeTestServers(user, user.password);
        AccountWizard* w = page.wizard;

        // Busy: a progress circle instead of the text, and the button cannot be pressed.
        QTest::mouseClick(w->mainButton(), Qt::LeftButton);
        QVERIFY(w->busy());
        QVERIFY(!w->mainButton()->isEnabled());
        // The text is emptied while the ring is shown, so a caption is not drawn beneath it.
        QCOMPARE(w->mainButton()->text(), QString());
        QVERIFY(w->busyRing()->isVisible());
        QVERIFY(w->busyRing()->isSpinning());
        // Enter goes past the disabled button, so the wizard has to guard against it on its own. A
        // second run would show up below as a second account or an error.
        QTest::keyClick(w->passwordField(), Qt::Key_Return);  // ignored while busy

        // Verified, added, the page closed, and the account's first sync under way.
        QTRY_VERIFY_WITH_TIMEOUT(page.wizard.isNull(), 60000);
        // Depth 1 leaves just the home page. The wizard has been deleted by now, so `w` must not
        // be used again until it is set anew for the edit page.
        QCOMPARE(page.app->pages()->depth(), 1);
        QCOMPARE(store->accounts.size(), 1);
        const AccountPtr added = store->accounts.first();
        QCOMPARE(added->email, user.email);
        QCOMPARE(added->login, user.login);
        QCOMPARE(added->displayName, u"Мастер Проверок"_s);
        QCOMPARE(added->imapPort, TestEnv::port("IMAPS_PORT"));
        QCOMPARE(added->smtpSecurity, Security::starttls);
        QCOMPARE(added->provider, u"custom"_s);
        QVERIFY(added->allowBadCertificate);
        QVERIFY(added->saveSent);
        // The password is read back through the store by the account's id, separately from the
        // account's own fields.
        QCOMPARE(await(store->password(added->id)), std::optional<QString>(user.password));
        QVERIFY(readAll(page.live.file(u"accounts.json"_s)).contains(user.email.toUtf8()));
        // The folder list is filled by the first sync, so a non-empty one proves that adding the
        // account also started it.
        QTRY_VERIFY_WITH_TIMEOUT(!store->folders.value(added->id).isEmpty(), 60000);
        // Lets that sync finish, so its work does not run into the steps that follow.
        page.live.waitIdle(added->id);

        // The same address again, in other letter case: refused after the check.
        page.open();
        MailUser shouting = user;
        // Only the letter case of the address changes; login and password stay valid. The attempt
        // thus passes the server check and is refused purely as a duplicate.
        shouting.email = user.email.toUpper();
        page.typeTestServers(shouting, user.password);
        QTest::mouseClick(page.wizard->mainButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!page.wizard->busy(), 60000);
        QCOMPARE(page.wizard->error(), std::optional<QString>(u"Этот ящик уже добавлен"_s));
        QCOMPARE(store->accounts.size(), 1);
        closePage(page.wizard);
        // The page is not necessarily deleted by the time closePage() returns, so its end is
        // awaited before another wizard takes over the pointer.
        QTRY_VERIFY(page.wizard.isNull());

        // Editing: the fields start from the account, presets stay away, and an empty
        // password keeps the stored one.
        page.open(added);
        w = page.wizard;
        QCOMPARE(w->title()->text(), u"Настройки ящика"_s);
        QCOMPARE(page.label(w->passwordField()), u"Новый пароль (если меняется)"_s);
        QCOMPARE(w->mainButton()->text(), u"Проверить и сохранить"_s);
        QVERIFY(w->serversExpanded());
        // Set from the start when editing, which is what keeps a preset from overwriting the
        // account's own servers.
        QVERIFY(w->serversTouched());
        QCOMPARE(w->emailField()->text(), user.email);
        // The stored password is not put into the field. Empty therefore means "unchanged", and
        // the check after saving confirms that it is kept.
        QCOMPARE(w->passwordField()->text(), QString());
        QCOMPARE(w->imapPortField()->text(), QString::number(TestEnv::port("IMAPS_PORT")));
        QCOMPARE(w->smtpSecurityPicker()->currentText(), u"STARTTLS"_s);
        QVERIFY(w->allowBadCertSwitch()->isChecked());
        QVERIFY(!w->preset());
        page.setText(w->nameField(), u"Новое Имя"_s);
        w->signatureField()->setPlainText(u"—\nМ. П."_s);
        // The switch shows the account's value, which is on, so one click turns saving sent copies
        // off.
        QTest::mouseClick(w->saveSentSwitch(), Qt::LeftButton);
        QTest::mouseClick(w->mainButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.wizard.isNull(), 60000);
        QCOMPARE(store->accounts.size(), 1);
        // Compares the pointers, not the contents: others holding this AccountPtr must see the new
        // values, so the object may not be exchanged for a new one.
        QCOMPARE(store->accounts.first(), added);  // changed in place
        QCOMPARE(added->displayName, u"Новое Имя"_s);
        QCOMPARE(added->signature, u"—\nМ. П."_s);
        QVERIFY(!added->saveSent);
        QCOMPARE(added->provider, u"custom"_s);
        QCOMPARE(await(store->password(added->id)), std::optional<QString>(user.password));
        // Polled, because the file may be written some time after the page has closed.
        QTRY_VERIFY(readAll(page.live.file(u"accounts.json"_s)).contains("Новое Имя"));
        page.live.waitIdle(added->id);
    }

    // A wrong new password while editing is refused and the stored one stays.
    void liveEditWithWrongPasswordKeepsTheStoredOne() {
        QV_REQUIRE_TESTENV();
        Page page;
        MailStore* store = page.live.store.get();
        const MailUser user = TestEnv::newUser(u"wizard-edit"_s);
        // Puts the account into the store directly, without a run through the wizard, so that only
        // the editing is under test.
        const AccountPtr account = page.live.add(user);
        // Page has already opened a wizard for adding; it is closed so that the edit page is the
        // one on top.
        closePage(page.wizard);
        page.open(account);
        typeText(page.wizard->passwordField(), u"not-the-password"_s);
        QTest::keyClick(page.wizard->passwordField(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!page.wizard->busy(), 60000);
        QCOMPARE(page.wizard->error(),
                 std::optional<QString>(u"Неверный логин или пароль. Для Gmail, Яндекса и Mail.ru "
                                        u"нужен пароль приложения, а не обычный пароль."_s));
        // The page has to stay open after the refusal, so the user can correct the password.
        QCOMPARE(page.app->pages()->top(), page.wizard);
        // The new password may replace the stored one only after the server has accepted it; here
        // it was refused, so the old one must still be there.
        QCOMPARE(await(store->password(account->id)), std::optional<QString>(user.password));
    }

    // The limit is 480 pixels and belongs to the wide form: 479 gives the narrow layout, 480 the
    // wide one.
    void serverRowWidthRule_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("479") << 479 << false;
        QTest::newRow("480") << 480 << true;
        QTest::newRow("700") << 700 << true;
        QTest::newRow("320") << 320 << false;
    }

    // Tests the row on its own, without a wizard. Wide means host, port and picker side by side on
    // one line; narrow means the host alone at full width, with port and picker together beneath
    // it.
    void serverRowWidthRule() {
        QFETCH(int, width);
        QFETCH(bool, wide);
        auto* host = new QLineEdit;
        auto* port = new QLineEdit;
        port->setFixedWidth(96);
        auto* picker = new QComboBox;
        wizard::ServerRow row(host, port, picker);
        row.resize(width, 120);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        // The arrangement follows the resize through events, so it is awaited before any position
        // is read.
        QTRY_COMPARE(row.isWide(), wide);
        QTRY_VERIFY(host->geometry().right() <= width);
        if (wide) {
            QCOMPARE(port->y(), host->y());
            // QRect::right() is the last column inside the field, so a larger x means the two do
            // not overlap.
            QVERIFY(port->x() > host->geometry().right());
            QVERIFY(picker->x() > port->geometry().right());
        } else {
            QVERIFY(port->y() > host->geometry().bottom());
            QCOMPARE(picker->y(), port->y());
            QCOMPARE(host->width(), width);
        }
    }

    void screenshots_data() { addThemeRows(); }

    // Takes two pictures for each theme and checks the layout before each, so that a half-arranged
    // or clipped page is not saved as a good one.
    void screenshots() {
        QFETCH(QString, setting);
        Page page({}, setting);
        // "dark" must give the dark theme and any other setting the light one. Awaited because the
        // controller may apply the setting after construction.
        QTRY_COMPARE(page.theme->brightness(),
                     setting == u"dark"_s ? Brightness::dark : Brightness::light);
        AccountWizard* w = page.wizard;
        page.window.resize(900, 860);
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        typeText(w->emailField(), u"ivan.petrov@gmail.com"_s);
        typeText(w->passwordField(), u"abcdefghijklmnop"_s);
        typeText(w->nameField(), u"Иван Петров"_s);
        QVERIFY(w->providerCard()->isVisible());
        auto* hint = w->providerCard()->findChild<QLabel*>(u"providerHint"_s);
        // The hint wraps, so its height depends on its width. Equality with heightForWidth() shows
        // that the text is not cut off and that the layout has settled before the picture is
        // taken.
        QTRY_COMPARE(hint->height(), hint->heightForWidth(hint->width()));
        QImage image = page.window.grab().toImage();
        // A pixel three steps in from the bottom right corner lies on bare background. It must
        // have the palette's window colour, which shows that the theme reaches the page's edge.
        QCOMPARE(image.pixelColor(image.width() - 3, image.height() - 3),
                 QApplication::palette().color(QPalette::Window));
        QVERIFY(image.save(screenshotDir() + u"/account-wizard-"_s + setting + u".png"_s));

        // The servers section opened by a failed lookup, with its message.
        page.setText(w->emailField(), u"ivan@nowhere.example"_s);
        // The hosts filled in for Gmail remain after the address changes. They have to be emptied
        // by hand, or the wizard would try those servers and not run the lookup that is meant to
        // fail.
        page.setText(w->imapHostField(), QString());
        page.setText(w->smtpHostField(), QString());
        QTest::mouseClick(w->mainButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 30000);
        QVERIFY(w->serversExpanded());
        // Tall enough for the whole column.
        page.window.resize(900, 1240);
        auto* note = w->findChild<QLabel*>(u"note"_s);
        // The note is the text to watch: once its visible part is as high as the label itself, the
        // scroll area no longer clips it.
        QTRY_COMPARE(note->visibleRegion().boundingRect().height(), note->height());
        // A scroll bar still on show would mean that the column does not fit and the picture would
        // lack part of it.
        QTRY_VERIFY(!w->findChild<QScrollArea*>()->verticalScrollBar()->isVisible());
        image = page.window.grab().toImage();
        QVERIFY(image.save(screenshotDir() + u"/account-wizard-servers-"_s + setting + u".png"_s));
    }
};

// Supplies a main() with a QApplication, which the widgets need. The include after it brings in
// the generated meta-object code, required here because the Q_OBJECT classes are defined in a
// source file and not in a header.
QTEST_MAIN(TestAccountWizard)
#include "tst_account_wizard.moc"

// The reader against the real test servers: a body that cannot be fetched while the
// server is away and "Повторить" once it is back, and the read state as the two frames
// change it, checked on the server.

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include "app/quorvel_app.h"
#include "core/store/store_fixture.h"
#include "ui/reader/message_view.h"
#include "ui/reader/reader_pane.h"
#include "ui/reader_support.h"
#include "ui/widgets/page_stack.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// A loopback port that forwards every connection to the test IMAP server while it is up,
// and refuses connections (dropping the ones it carries) while it is down.
class Relay : public QObject {
public:
    explicit Relay(quint16 target) : target_(target) {
        QVERIFY(server_.listen(QHostAddress::LocalHost));
        port_ = server_.serverPort();
        connect(&server_, &QTcpServer::newConnection, this, &Relay::accept);
    }
    quint16 port() const { return port_; }

    void down() {
        server_.close();
        for (const QPointer<QTcpSocket>& s : std::exchange(sockets_, {})) {
            if (s != nullptr) {
                s->abort();
                s->deleteLater();
            }
        }
    }
    void up() { QVERIFY(server_.listen(QHostAddress::LocalHost, port_)); }

private:
    void accept() {
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            auto* upstream = new QTcpSocket(this);
            sockets_ << client << upstream;
            upstream->connectToHost(QHostAddress::LocalHost, target_);
            connect(client, &QTcpSocket::readyRead, upstream,
                    [client, upstream] { upstream->write(client->readAll()); });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
            connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        }
    }

    QTcpServer server_;
    quint16 target_;
    quint16 port_ = 0;
    QList<QPointer<QTcpSocket>> sockets_;
};

// The flags of the one message in the user's INBOX on the server.
QString flagsOnServer(const MailUser& user) {
    const QByteArray out = TestEnv::doveadm(
        {u"fetch"_s, u"-u"_s, user.login, u"flags"_s, u"mailbox"_s, u"INBOX"_s, u"ALL"_s});
    return QString::fromUtf8(out).trimmed();
}

struct LiveReader {
    LiveStore live;
    QWidget window;
    QuorvelApp* app = nullptr;
    ReaderPane* pane = nullptr;
    MailUser user;

    LiveReader() {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        app = new QuorvelApp(live.store.get(), nullptr, &window);
        layout->addWidget(app);
        pane = new ReaderPane;
        app->pages()->push(pane);
        window.resize(1100, 800);
        window.show();
    }
    ~LiveReader() { delete app; }

    MessageView* view() const { return pane->messageView(); }

    // A new user with one message in the INBOX, whose account (changed by `adjust`) is
    // added and synchronised; the message's header.
    HeaderPtr receive(const QString& tag, const QString& subject,
                      const std::function<void(AccountConfig&)>& adjust = {}) {
        user = TestEnv::newUser(tag);
        TestEnv::deliver(user, makeMessage(u"Анна <anna@example.test>"_s, user.email, subject,
                                           u"Цифры в приложении."_s));
        auto account = std::make_shared<AccountConfig>(liveAccountFor(user));
        if (adjust) {
            adjust(*account);
        }
        await(live.store->addAccount(account, user.password));
        live.waitIdle(account->id);
        return live.bySubject(account->id, u"INBOX"_s, subject);
    }

    void waitBody(MessageView* v) {
        QTRY_VERIFY_WITH_TIMEOUT(v->bodyState() == MessageView::BodyState::shown ||
                                     v->bodyState() == MessageView::BodyState::failed,
                                 60000);
    }
};

}  // namespace

class TestReaderLive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    // While the server is away the body gives way to the explained failure and
    // "Повторить"; the header block stays; once it is back, "Повторить" shows the body.
    void retryAfterServerCameBack() {
        Relay relay(quint16(TestEnv::port("IMAPS_PORT")));
        LiveReader r;
        const HeaderPtr h = r.receive(u"readerretry"_s, u"Отчёт за март"_s,
                                      [&relay](AccountConfig& a) { a.imapPort = relay.port(); });
        QVERIFY(h != nullptr);

        relay.down();
        r.live.store->select(h);
        r.waitBody(r.view());
        QCOMPARE(r.view()->bodyState(), MessageView::BodyState::failed);
        auto* error = r.window.findChild<QLabel*>(u"bodyErrorText"_s);
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s);
        QVERIFY(r.window.findChild<QLabel*>(u"subject"_s)->isVisible());
        auto* retry = r.window.findChild<QPushButton*>(u"retry"_s);
        QVERIFY(retry->isVisible());

        relay.up();
        QTest::mouseClick(retry, Qt::LeftButton);
        QCOMPARE(r.view()->bodyState(), MessageView::BodyState::loading);
        r.waitBody(r.view());
        QCOMPARE(r.view()->bodyState(), MessageView::BodyState::shown);
        QVERIFY(!error->isVisible());
        QVERIFY(r.view()->content().fallback.contains(u"Цифры в приложении."_s));
    }

    // Wide pane: "Пометить непрочитанным" marks the message unread on the server and
    // leaves it shown; opened again (its body still in memory) it stays unread.
    void unreadInThePane() {
        LiveReader r;
        const HeaderPtr h = r.receive(u"readerunread"_s, u"Вопрос по счёту"_s);
        QVERIFY(h != nullptr && !h->seen);
        r.live.store->select(h);
        r.waitBody(r.view());
        // Read on opening (the store's doing, after the body came from the server).
        QTRY_VERIFY_WITH_TIMEOUT(flagsOnServer(r.user).contains(u"\\Seen"_s), 30000);

        QMenu* menu = r.view()->moreMenu();
        Q_EMIT menu->aboutToShow();
        menu->findChild<QAction*>(u"unread"_s)->trigger();
        QVERIFY(!h->seen);
        QTRY_VERIFY_WITH_TIMEOUT(!flagsOnServer(r.user).contains(u"\\Seen"_s), 30000);
        QVERIFY(r.pane->showsMessage());
        QVERIFY(r.view()->message() == h);

        r.live.store->select(nullptr);
        QTRY_VERIFY(!r.pane->showsMessage());
        r.live.store->select(h);
        r.waitBody(r.view());
        QVERIFY(!h->seen);
    }

    // The toolbar and the menu act on the server through the message actions.
    void controlsReachTheServer_data() {
        QTest::addColumn<QString>("control");  // toolbar button, or "menu:" and the item
        QTest::addColumn<QString>("effect");   // "flagged", or "gone" from the INBOX
        QTest::newRow("star") << u"flag"_s << u"flagged"_s;
        QTest::newRow("archive") << u"archive"_s << u"gone"_s;
        QTest::newRow("delete") << u"delete"_s << u"gone"_s;
        QTest::newRow("spam") << u"menu:spam"_s << u"gone"_s;
    }

    void controlsReachTheServer() {
        QFETCH(QString, control);
        QFETCH(QString, effect);
        LiveReader r;
        const HeaderPtr h = r.receive(u"readeract"_s, u"Счёт за апрель"_s);
        QVERIFY(h != nullptr);
        r.live.store->select(h);
        r.waitBody(r.view());
        if (control.startsWith(u"menu:"_s)) {
            QMenu* menu = r.view()->moreMenu();
            Q_EMIT menu->aboutToShow();
            menu->findChild<QAction*>(control.mid(5))->trigger();
        } else {
            QTest::mouseClick(r.view()->findChild<QToolButton*>(control), Qt::LeftButton);
        }
        if (effect == u"flagged"_s) {
            QVERIFY(h->flagged);
            QTRY_VERIFY_WITH_TIMEOUT(flagsOnServer(r.user).contains(u"\\Flagged"_s), 30000);
            QVERIFY(r.view()->findChild<QToolButton*>(u"flag"_s)->property("marked").toBool());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(countOnServer(r.user, u"INBOX"_s), 0, 30000);
            QTRY_VERIFY(!r.pane->showsMessage());
        }
    }

    // Narrow page: "Не прочитано" marks the message unread on the server and closes.
    void unreadInThePage() {
        LiveReader r;
        const HeaderPtr h = r.receive(u"readerpage"_s, u"Фото с праздника"_s);
        QVERIFY(h != nullptr);
        r.live.store->select(h);
        auto* page = new ReaderPage;
        r.app->pages()->push(page);
        r.waitBody(page->messageView());
        QTRY_VERIFY_WITH_TIMEOUT(h->seen, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(flagsOnServer(r.user).contains(u"\\Seen"_s), 30000);
        const QPointer<ReaderPage> guard(page);
        QTest::mouseClick(page->unreadButton(), Qt::LeftButton);
        QVERIFY(!h->seen);
        QTRY_VERIFY(guard == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(!flagsOnServer(r.user).contains(u"\\Seen"_s), 30000);
    }
};

QV_READER_TEST_MAIN(TestReaderLive)
#include "tst_reader_live.moc"

// quorvel-screenshots OUT_DIR: the client on the data directory of QUORVEL_DATA, as the
// program starts it, in light and dark and at the usual window sizes; each screen is
// saved as a PNG file into OUT_DIR once the first synchronisation is done.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "app/entry.h"
#include "app/quorvel_app.h"
#include "core/store/mail_store.h"
#include "ui/home/drawer.h"
#include "ui/home/home_page.h"
#include "ui/reader/message_view.h"
#include "ui/reader/reader_pane.h"
#include "ui/reader/web_engine.h"

using namespace Qt::Literals::StringLiterals;
using namespace quorvel;

namespace {

void say(const QString& text) {
    std::fputs(qPrintable(text + u'\n'), stdout);
    std::fflush(stdout);
}

// Runs the event loop until `done` holds, checking on every change of the store and
// every 50 ms; false when `limitMs` passed first.
bool waitFor(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The window as it shows: a grab of the window leaves out what its web views draw, so
// each visible view is grabbed on its own and laid over its place.
QPixmap picture(QWidget* window) {
    QPixmap pixmap = window->grab();
    QPainter painter(&pixmap);
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->inherits("QWebEngineView") && child->isVisible()) {
            painter.drawPixmap(child->mapTo(window, QPoint()), child->grab());
        }
    }
    return pixmap;
}

bool settled(MailStore* store) {
    return store->loaded && !store->accounts.isEmpty() && !store->isSyncing() &&
           store->refreshing.isEmpty();
}

}  // namespace

int main(int argc, char* argv[]) {
    registerMailScheme();
    QApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    if (args.size() != 1) {
        std::fputs("usage: quorvel-screenshots OUT_DIR   (data directory: QUORVEL_DATA)\n", stderr);
        return 2;
    }
    const QString out = QDir(args[0]).absolutePath();
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
        return 1;
    }

    QWidget window;
    window.setWindowTitle(u"Quorvel"_s);
    quorvel::app::run(&window, {});
    window.resize(1440, 860);
    window.show();
    auto* root = window.findChild<QuorvelApp*>();
    MailStore* store = root->store();
    HomePage* home = root->home();
    if (!waitFor([store] { return settled(store); }, 120000)) {
        std::fputs("the mailbox did not finish loading\n", stderr);
        return 1;
    }
    // The newest important message, opened, so the reader has something to show.
    const QList<HeaderPtr> important = store->messagesFor(ViewSpec::of(ViewKind::imbox));
    if (!important.isEmpty()) {
        home->_openMessage(important.first());
    }

    struct Shot {
        QString name;
        int width;
        int height;
        bool drawer;
    };
    const QList<Shot> shots{
        {u"main-wide"_s, 1440, 860, false},
        {u"main-medium-drawer"_s, 1000, 800, true},
        {u"main-narrow"_s, 700, 800, false},
    };
    for (const QString& theme : {u"light"_s, u"dark"_s}) {
        store->updateSettings([&theme](AppSettings& s) { s.theme = theme; });
        for (const Shot& shot : shots) {
            window.resize(shot.width, shot.height);
            waitFor([home, &shot] { return home->width() == shot.width; }, 5000);
            if (shot.drawer) {
                home->openDrawer();
            }
            // The theme's cross-fade and the drawer's slide end; the reader paints.
            waitFor(
                [&window, home] {
                    ReaderPane* reader = home->readerPane();
                    return window.findChild<QWidget*>(u"themeFade"_s) == nullptr &&
                           (home->drawer() == nullptr || !home->drawer()->isMoving()) &&
                           (reader == nullptr || !reader->isVisible() || !reader->showsMessage() ||
                            reader->messageView()->bodyState() == MessageView::BodyState::shown);
                },
                30000);
            // The web views draw in their own process, some time after a resize or a new
            // theme: the picture is taken once two grabs a moment apart are the same.
            QImage shown = picture(&window).toImage();
            for (int tries = 0; tries < 40; ++tries) {
                waitFor([] { return false; }, 400);
                QImage again = picture(&window).toImage();
                if (again == shown) {
                    break;
                }
                shown = std::move(again);
            }
            const QString file = out + u'/' + shot.name + u'-' + theme + u".png"_s;
            if (!shown.save(file)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                return 1;
            }
            say(file);
            if (shot.drawer && home->drawer() != nullptr) {
                home->drawer()->close();
            }
        }
    }
    store->updateSettings([](AppSettings& s) { s.theme = u"system"_s; });
    return 0;
}

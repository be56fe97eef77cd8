// The first message after the program starts: from the selection to its body shown in
// the reader, in a fresh process each time, as the program starts:
// - cold: nothing started the web engine before (it starts with the first message);
// - at start: the engine's warm-up starts once the window is first painted, and the
//   message is opened right away;
// - warmed: the message is opened once the warm-up has finished.
// The body comes from the data directory, so the figures are the reader's and the web
// engine's alone. The program runs itself once per mode.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "app/quorvel_app.h"
#include "core/store/mail_store.h"
#include "ui/reader/message_view.h"
#include "ui/reader/reader_pane.h"
#include "ui/reader/web_engine.h"
#include "ui/widgets/page_stack.h"

using namespace quorvel;

namespace {

constexpr int kRuns = 3;

QByteArray messageSource() {
    return "From: =?utf-8?B?0J7Qu9GM0LPQsA==?= <olga@example.org>\r\nTo: alice@example.test\r\n"
           "Subject: Report\r\nDate: Tue, 10 Mar 2026 09:15:00 +0300\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
           "<div><p>Добрый день!</p><p>Высылаю <b>отчёт</b> за квартал.</p><ul><li>Выручка"
           "</li><li>Расходы</li></ul><p>Ольга</p></div>\r\n";
}

// One start of the program in `mode`; prints the milliseconds to the body.
int runOnce(const QString& mode, int argc, char* argv[]) {
    registerMailScheme();
    QApplication app(argc, argv);
    QTemporaryDir dir;
    MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelBench"_qs));
    store.settings.markSeenOnOpen = false;
    auto account = std::make_shared<AccountConfig>();
    account->id = u"acc001"_qs;
    account->email = u"alice@example.test"_qs;
    store.accounts.append(account);
    auto cache = std::make_shared<FolderCache>();
    cache->uidValidity = 1;
    store.caches.insert(cacheKey(account->id, u"INBOX"_qs), cache);
    auto h = std::make_shared<MailHeader>();
    h->accountId = account->id;
    h->folderPath = u"INBOX"_qs;
    h->uid = 1;
    h->from = Addr(u"Ольга"_qs, u"olga@example.org"_qs);
    h->subject = u"Report"_qs;
    h->seen = true;
    cache->items.append(h);
    const QString path = store.storage.path(store._bodyFile(*h));
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(messageSource()) < 0) {
        return 2;
    }
    file.close();

    // The window as the program makes it.
    QWidget window;
    prepareWindowForWebViews(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* root = new QuorvelApp(&store, nullptr, &window);
    layout->addWidget(root);
    auto* pane = new ReaderPane;
    root->pages()->push(pane);
    window.resize(1440, 860);
    window.show();
    MessageView* view = pane->messageView();
    QCoreApplication::processEvents();

    if (mode != u"cold"_qs) {
        startWebEngineWarmUp();
        if (mode == u"warmed"_qs) {
            QEventLoop loop;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
                if (webEngineWarmUpReady()) {
                    loop.quit();
                }
            });
            poll.start(5);
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QObject::connect(view, &MessageView::bodySettled, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    store.select(h);
    loop.exec();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const bool shown = view->bodyState() == MessageView::BodyState::shown && !view->showsFallback();
    std::printf("%.1f %d\n", ms, shown ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 1) {
        return runOnce(QString::fromLocal8Bit(argv[1]), argc, argv);
    }
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    const struct {
        const char* mode;
        const char* label;
    } modes[] = {
        {"cold", "cold (the engine starts with the first message)"},
        {"start", "at start (warm-up begun at the first paint, message opened at once)"},
        {"warmed", "warmed (message opened after the warm-up finished)"},
    };
    int rc = 0;
    for (const auto& m : modes) {
        QList<double> times;
        bool allShown = true;
        for (int i = 0; i < kRuns; ++i) {
            QProcess run;
            run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            run.start(self, {QString::fromLatin1(m.mode)});
            run.waitForFinished(120000);
            const QList<QByteArray> out = run.readAllStandardOutput().trimmed().split(' ');
            if (run.exitCode() != 0 || out.size() != 2) {
                std::printf("first open: %s: the run failed\n", m.label);
                rc = 1;
                allShown = false;
                break;
            }
            times.append(out[0].toDouble());
            allShown = allShown && out[1] == "1";
        }
        if (times.isEmpty()) {
            continue;
        }
        std::sort(times.begin(), times.end());
        QStringList each;
        for (double t : times) {
            each.append(QString::number(t, 'f', 0));
        }
        std::printf("first open after start, %s: median %.0f ms (%s)%s\n", m.label,
                    times[times.size() / 2], each.join(u", "_qs).toUtf8().constData(),
                    allShown ? "" : ", NOT all rendered");
    }
    return rc;
}

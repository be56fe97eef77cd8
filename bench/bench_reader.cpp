// The reader: switching between messages whose bodies are cached (from the selection to
// the end of the body's load in the web view), a 2 MB HTML newsletter, and the memory of
// the program and its web engine processes over 500 switches.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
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

constexpr int kMessages = 30;  // all of them fit in the store's memory cache of 40
// Must stay above zero, since percentile() indexes into one figure per switch.
constexpr int kSwitches = 500;

// Builds a single-part message. The charset is appended to `type`, so callers pass the bare type
// such as "text/html". Sender, subject and body go in as raw UTF-8 under the 8bit encoding, and
// the empty line after the last header is what separates the headers from the body.
QByteArray messageSource(const QString& from, const QString& subject, const QByteArray& type,
                         const QString& body) {
    return "From: " + from.toUtf8() + "\r\nTo: alice@example.test\r\nSubject: " + subject.toUtf8() +
           "\r\nDate: Tue, 10 Mar 2026 09:15:00 +0300\r\nMIME-Version: 1.0\r\nContent-Type: " +
           type + "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body.toUtf8() +
           "\r\n";
}

// A newsletter of `rows` product rows in nested tables, with remote pictures and pixels.
QString newsletter(int rows) {
    QString html =
        u"<html><head><style>.p{font:14px Arial;color:#333}.b{background:#f60;"
        u"color:#fff;padding:8px 16px;border-radius:4px}</style></head><body>"
        u"<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td "
        u"align=\"center\"><table width=\"600\">"_qs;
    // The row number goes into the picture address, the title, the link and the price (row 5 costs
    // 995), so no two rows are the same text and the size grows with `rows`.
    for (int i = 0; i < rows; ++i) {
        html += u"<tr><td><img src=\"https://cdn.shop.example/p/"_qs + QString::number(i) +
                u".jpg\" width=\"180\" height=\"120\" alt=\"Товар "_qs + QString::number(i) +
                u"\"></td><td class=\"p\"><h3>Товар номер "_qs + QString::number(i) +
                u"</h3><p>Отличное качество, доставка завтра. Цена со скидкой: "_qs +
                QString::number(990 + i) +
                u" ₽.</p><a class=\"b\" href=\"https://shop.example/item/"_qs +
                QString::number(i) + u"\">Купить</a></td></tr>"_qs;
    }
    html +=
        u"</table></td></tr></table><img src=\"https://t.shop.example/open.gif\" "
        u"width=\"1\" height=\"1\"></body></html>"_qs;
    return html;
}

// The body is a short answer, then `n` quoted lines starting with "> ", then a signature after
// "--". `n` sets only the length of the quotation.
QString plainReply(int n) {
    QString text = u"Привет!\n\nДа, давай так и сделаем. Я подготовлю цифры к четвергу.\n\n"_qs;
    for (int i = 0; i < n; ++i) {
        text += u"> Строка "_qs + QString::number(i) + u" из прошлого письма с вопросами.\n"_qs;
    }
    return text + u"\n--\nОлег"_qs;
}

// Proportional set size, in kilobytes, of this process and every process below it (the
// web engine's helpers and renderers).
qint64 treePssKb() {
    // Works in two passes: the parent of each process is noted first, then each process is
    // followed upwards to see whether it descends from this one. The map has to be complete before
    // the climb, because /proc does not list parents ahead of their children in any way the code
    // relies on.
    QHash<qint64, qint64> parentOf;
    for (const QString& entry : QDir(u"/proc"_qs).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        // Entries of /proc that are not process numbers, such as "sys" or "self", fail the
        // conversion and are passed over.
        if (!ok) {
            continue;
        }
        QFile stat(u"/proc/"_qs + entry + u"/stat"_qs);
        // A process can end between the listing and this open; it is then left out of the map.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray line = stat.readAll();
        // The command name stands in parentheses and may itself hold spaces or brackets, so
        // splitting starts after the last ')'. From "12 (a b) S 7 ..." this leaves "S", "7", ...,
        // and field 1 is the parent, 7.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        parentOf.insert(pid, fields.value(1).toLongLong());
    }
    const qint64 self = QCoreApplication::applicationPid();
    qint64 total = 0;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        qint64 p = it.key();
        // The climb ends at this process, at process 1, or at 0, which value() gives for a parent
        // missing from the map. This process itself passes at once and is counted too.
        while (p > 1 && p != self) {
            p = parentOf.value(p, 0);
        }
        if (p != self) {
            continue;
        }
        QFile rollup(u"/proc/"_qs + QString::number(it.key()) + u"/smaps_rollup"_qs);
        if (!rollup.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& l : rollup.readAll().split('\n')) {
            // The colon keeps out longer names such as "Pss_Anon:". From "Pss:    1234 kB" the
            // steps leave "1234 kB" and then 1234.
            if (l.startsWith("Pss:")) {
                total += l.mid(4).trimmed().split(' ').value(0).toLongLong();
            }
        }
    }
    return total;
}

// Selects `h` and returns the milliseconds until its body has settled.
double showAndTime(MailStore& store, MessageView* view, const HeaderPtr& h) {
    // Both connections have the local loop as receiver, so they vanish when the function returns
    // and do not pile up on the view over hundreds of calls.
    QEventLoop loop;
    QObject::connect(view, &MessageView::bodySettled, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Bounds the wait: if the body does not settle, the loop ends after a minute and the result is
    // about 60000 ms.
    guard.start(60000);
    QElapsedTimer clock;
    clock.start();
    store.select(h);
    loop.exec();
    return double(clock.nsecsElapsed()) / 1e6;
}

// Takes a copy, so sorting leaves the caller's order alone. The index is rounded down: with 500
// values, 0.5 gives 249, 0.9 gives 449 and 1.0 gives 499, the largest. The list must not be empty,
// as size() - 1 would wrap round.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[size_t(double(v.size() - 1) * p)];
}

}  // namespace

int main(int argc, char* argv[]) {
    // Comes before the QApplication because Qt WebEngine requires custom URL schemes to be
    // registered before the application object exists.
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
    // The store and this function share the one cache object, so the headers that add() prepends
    // later show up in the store without another insert.
    store.caches.insert(cacheKey(account->id, u"INBOX"_qs), cache);

    QList<HeaderPtr> messages;
    // Files one message in the cache, on disk and in `messages`. Uids count up from 1; the cache
    // is prepended to and so runs from the highest uid down, while `messages` keeps the order of
    // adding.
    auto add = [&](const QByteArray& source, const QString& subject) {
        auto h = std::make_shared<MailHeader>();
        h->accountId = account->id;
        h->folderPath = u"INBOX"_qs;
        h->uid = messages.size() + 1;
        h->from = Addr(u"Магазин"_qs, u"news@shop.example"_qs);
        h->to = {Addr(QString(), account->email)};
        h->subject = subject;
        h->seen = true;
        cache->items.prepend(h);
        // The path is worked out from the header, so account, folder and uid have to be set by
        // now. The file is closed when the lambda returns, before a message is selected.
        const QString path = store.storage.path(store._bodyFile(*h));
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(source);
        messages.append(h);
        return h;
    };
    for (int i = 0; i < kMessages; ++i) {
        const QString subject = u"Письмо "_qs + QString::number(i);
        // Ten messages of each kind: newsletters of 40 to 67 rows, plain replies with 11 to 38
        // quoted lines, and short HTML letters.
        switch (i % 3) {
            case 0:
                add(messageSource(u"Магазин <news@shop.example>"_qs, subject, "text/html",
                                  newsletter(40 + i)),
                    subject);
                break;
            case 1:
                add(messageSource(u"Олег <oleg@example.test>"_qs, subject, "text/plain",
                                  plainReply(10 + i)),
                    subject);
                break;
            default:
                add(messageSource(u"Анна <anna@example.test>"_qs, subject, "text/html",
                                  u"<div><p>Добрый день!</p><p>Высылаю <b>план</b> на неделю."
                                  u"</p><ul><li>Понедельник — отчёт</li><li>Среда — встреча"
                                  u"</li></ul><p>Анна</p></div>"_qs),
                    subject);
        }
    }
    // Added after the loop, it has index 30 in `messages`, which the switching below does not
    // reach (its indexes are taken modulo 30).
    const HeaderPtr big = add(messageSource(u"Магазин <news@shop.example>"_qs,
                                            u"Большой каталог"_qs, "text/html", newsletter(6200)),
                              u"Большой каталог"_qs);

    // Declared after the store, so the window and the widgets in it are destroyed first, while the
    // store they were given still exists.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* root = new QuorvelApp(&store, nullptr, &window);
    layout->addWidget(root);
    auto* pane = new ReaderPane;
    root->pages()->push(pane);
    window.resize(1440, 860);
    window.show();
    MessageView* view = pane->messageView();

    // The first message starts the web engine; every body is then loaded into the
    // store's memory once.
    const double firstMs = showAndTime(store, view, messages.first());
    // Starts at 1 because message 0 has just been shown for the first figure.
    for (int i = 1; i < kMessages; ++i) {
        showAndTime(store, view, messages.at(i));
    }
    // Taken after the warm-up, so the difference to the second reading leaves out the start of the
    // web engine and the first loads.
    const qint64 pssBefore = treePssKb();
    std::vector<double> times;
    times.reserve(kSwitches);
    for (int i = 0; i < kSwitches; ++i) {
        // Gives 1, 8, 15, 22, 29, 6 and so on. 7 and 30 have no common factor, so 30 steps visit
        // each message once and no step selects the message already shown; the kind of message
        // changes at each step too.
        times.push_back(showAndTime(store, view, messages.at((i * 7 + 1) % kMessages)));
    }
    const qint64 pssAfter = treePssKb();
    std::printf("reader: first body (web engine start) %.0f ms\n", firstMs);
    std::printf(
        "reader: switch to a cached message, %d switches over %d messages: median %.1f ms, "
        "p90 %.1f ms, max %.1f ms\n",
        kSwitches, kMessages, percentile(times, 0.5), percentile(times, 0.9),
        percentile(times, 1.0));
    std::printf(
        "reader: memory of the program and its web engine processes (PSS): %.1f MB after "
        "warm-up, %.1f MB after %d switches (%+.1f MB)\n",
        double(pssBefore) / 1024, double(pssAfter) / 1024, kSwitches,
        double(pssAfter - pssBefore) / 1024);

    const double bigFirst = showAndTime(store, view, big);
    // Read before the next selection, which replaces the state of the view.
    const bool bigShown =
        view->bodyState() == MessageView::BodyState::shown && !view->showsFallback();
    // Moves away from the big message, so that selecting it again is a real switch.
    showAndTime(store, view, messages.first());
    const double bigCached = showAndTime(store, view, big);
    std::printf("reader: %.1f MB HTML newsletter: %s, %.0f ms from the disk, %.0f ms from memory\n",
                double(QFileInfo(store.storage.path(store._bodyFile(*big))).size()) / 1048576,
                bigShown ? "rendered" : "NOT rendered", bigFirst, bigCached);
    // The figures do not affect the exit code; only a big newsletter that was not rendered makes
    // the run fail.
    return bigShown ? 0 : 1;
}

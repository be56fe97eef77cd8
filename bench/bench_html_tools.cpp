// sanitizeHtml and htmlToText on newsletter-style messages of 100 KB and 1 MB, and on
// 1 MB of hostile markup (constructs that are opened and never closed). Prints figures.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "core/html_tools/html_tools.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kRounds = 9;

// Table layout, inline styles, conditional comments, remote images with and without alt
// text, a tracking pixel per block, long tracking links, entities and Russian text.
QString newsletter(qsizetype targetUtf8Size) {
    QString html = QStringLiteral(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width\"><title>Новости недели</title><style type=\"text/css\">"
        "body{margin:0;padding:0}table{border-collapse:collapse}.btn{background:#0a7;color:#fff;"
        "padding:12px 24px;border-radius:4px}@media (max-width:600px){.col{width:100%!important}}"
        "</style><!--[if mso]><style>.fallback{font-family:Arial}</style><![endif]--></head>"
        "<body style=\"margin:0;background:#f4f4f4\"><center><table width=\"600\" "
        "cellpadding=\"0\" "
        "cellspacing=\"0\" border=\"0\" background=\"https://cdn.example.com/bg/pattern.png\">");
    qsizetype utf8Size = html.toUtf8().size();
    for (int block = 0; utf8Size < targetUtf8Size; ++block) {
        const QString n = QString::number(block);
        const qsizetype before = html.size();
        html +=
            QStringLiteral(
                "<tr><td class=\"col\" style=\"padding:24px;background-image:url('https://cdn."
                "example.com/bg/") +
            n +
            QStringLiteral(
                ".jpg');font-family:Arial,sans-serif\"><!-- block start --><h2 "
                "style=\"margin:0 0 12px;font-size:22px;color:#222\">Скидки недели&nbsp;&mdash; "
                "&laquo;выбор редакции&raquo; №") +
            n +
            QStringLiteral(
                "</h2><a href=\"https://click.example.com/track/click?u=7f3a9c&amp;id=") +
            n +
            QStringLiteral(
                "&amp;e=user%40example.ru\" target=\"_blank\"><img src=\"https://cdn.example.com/"
                "img/product-") +
            n +
            QStringLiteral(
                ".jpg\" width=\"552\" height=\"300\" alt=\"Товар недели\" style=\"display:block;"
                "border:0;max-width:100%\"></a><p style=\"font-size:15px;line-height:1.5;color:"
                "#444\">Здравствуйте! На этой неделе мы подготовили для вас подборку товаров со "
                "скидкой до 50&nbsp;%. Успейте оформить заказ до воскресенья&nbsp;&mdash; "
                "количество ограничено. Доставка по всей России бесплатно при заказе от "
                "3&nbsp;000&nbsp;&#8381;.<br><br>Подробности&nbsp;&hellip; в личном кабинете.</p>"
                "<table cellpadding=\"0\" cellspacing=\"0\"><tr><td class=\"btn\" "
                "bgcolor=\"#00aa77\">"
                "<a href=\"https://click.example.com/track/click?u=7f3a9c&amp;b=") +
            n +
            QStringLiteral(
                "\" style=\"color:#ffffff;text-decoration:none\">Перейти в каталог</a></td>"
                "<td><img src=\"https://cdn.example.com/img/icon-cart.png\" width=\"24\" "
                "height=\"24\"></td></tr></table><!-- block end --></td></tr>"
                "<tr><td><img src=\"https://open.example.com/o/") +
            n +
            QStringLiteral(
                ".gif\" width=\"1\" height=\"1\" border=\"0\" style=\"height:1px!important;"
                "width:1px!important\"></td></tr>");
        utf8Size += QStringView(html).mid(before).toUtf8().size();
    }
    html += QStringLiteral(
        "</table><p style=\"font-size:12px;color:#999\">Вы получили это письмо, потому что "
        "подписались на рассылку. <a href=\"https://list.example.com/unsubscribe?id=1\">"
        "Отписаться</a></p></center></body></html>");
    return html;
}

// Opened, never closed: every construct makes a naive search run to the end.
QString hostile(qsizetype targetSize) {
    const QString unit =
        u"<!--<script><style><head><iframe><form><input><img src='//x/a.png'><a onclick=x>"
        u"url(//x <p>text &amp; more</p>"_s;
    QString html;
    while (html.size() < targetSize) {
        html += unit;
    }
    return html;
}

// Median and best of kRounds runs, in milliseconds. The machine may be shared: the best
// run is the one least disturbed by others.
struct Timing {
    double median;
    double best;
    double cpu;  // median
};

// CPU time of this thread, page faults included: it leaves out the time other programs
// had the processor, which wall time on a shared machine does not.
double threadCpuMs() {
#ifdef Q_OS_UNIX
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
#else
    return 0;
#endif
}

Timing measure(const std::function<void()>& work) {
    std::vector<double> times;
    std::vector<double> cpu;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        const double c = threadCpuMs();
        t.start();
        work();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - c);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    return {times[times.size() / 2], times.front(), cpu[cpu.size() / 2]};
}

void report(const char* what, const QString& html) {
    SafeHtml blocked, allowed;
    QString text;
    const Timing tBlocked = measure([&] { blocked = sanitizeHtml(html, false); });
    const Timing tAllowed = measure([&] { allowed = sanitizeHtml(html, true); });
    const Timing tText = measure([&] { text = htmlToText(html); });
    std::printf(
        "%s: %.2f MB of HTML as UTF-8 (%lld UTF-16 units); wall median / best and CPU "
        "median of %d runs\n",
        what, double(html.toUtf8().size()) / 1e6, qlonglong(html.size()), kRounds);
    std::printf(
        "  sanitizeHtml, remote blocked  %7.2f / %7.2f / %7.2f ms   (blocked %d, trackers %d)\n",
        tBlocked.median, tBlocked.best, tBlocked.cpu, blocked.blocked, blocked.trackers);
    std::printf(
        "  sanitizeHtml, remote allowed  %7.2f / %7.2f / %7.2f ms   (blocked %d, trackers %d)\n",
        tAllowed.median, tAllowed.best, tAllowed.cpu, allowed.blocked, allowed.trackers);
    std::printf(
        "  htmlToText                    %7.2f / %7.2f / %7.2f ms   (%lld characters of text)\n",
        tText.median, tText.best, tText.cpu, qlonglong(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    report("newsletter", newsletter(100000));
    std::printf("  (aim: sanitizeHtml <= 8 ms)\n");
    report("newsletter", newsletter(1000000));
    std::printf("  (aim: sanitizeHtml <= 60 ms, htmlToText <= 10 ms)\n");
    // The size of the hostile input may be given (in UTF-16 units) to compare versions.
    const QStringList args = app.arguments();
    report("hostile markup", hostile(args.size() > 1 ? args.at(1).toLongLong() : 1000000));
    return 0;
}

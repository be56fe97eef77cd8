// quorvel-diag render [--allow-remote] [--html] [--raw] [--timeout MS]
//
// Renders a message (or, with --html, a body's HTML) read from stdin off screen through
// exactly the reader's web view and prints one JSON object: what the page asked to load
// and whether it was let through, the navigations it attempted, whether a script ran,
// the text it shows and the time to the end of the load. --raw skips the sanitiser, so
// the web view's own wall is tried alone. Ends by itself after the time limit.

#include <QEventLoop>
#include <QTimer>

#include "core/mail_engine/mail_body.h"
#include "core/models/json.h"
#include "diag.h"
#include "ui/reader/reader_logic.h"
#include "ui/reader/render_probe.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel::diag {
namespace {

// After the load, late navigations (a refresh of 0 seconds) get this long to show up.
constexpr int kSettleMs = 300;

const DiagCommand render(
    "render",
    "render [--allow-remote] [--html] [--raw] [--timeout MS]   message (or HTML) on stdin -> "
    "JSON report of the reader's rendering",
    [](const QStringList& args) {
        bool allowRemote = false;
        bool htmlInput = false;
        bool raw = false;
        int timeoutMs = 5000;
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString& a = args.at(i);
            if (a == u"--allow-remote"_s) {
                allowRemote = true;
            } else if (a == u"--html"_s) {
                htmlInput = true;
            } else if (a == u"--raw"_s) {
                raw = true;
            } else if (a == u"--timeout"_s && i + 1 < args.size()) {
                timeoutMs = qBound(500, args.at(++i).toInt(), 60000);
            } else {
                writeStderr(u"render: unknown option "_s + a);
                return 2;
            }
        }
        const QByteArray input = readStdin();
        MailBody body;
        mime::Message message;
        if (htmlInput) {
            body.html = QString::fromUtf8(input);
        } else {
            message = mime::Message::parse(input);
            if (!message.isNull()) {
                body = parseBody(message);
            }
        }
        const BodyContent content =
            bodyContent(body, message.isNull() ? nullptr : &message, allowRemote, !raw);

        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(timeoutMs);
        RenderProbe probe;
        bool timedOut = false;
        QObject::connect(&probe, &RenderProbe::loadFinished, &loop, [&probe] {
            QTimer::singleShot(kSettleMs, &probe, [&probe] { probe.fetchText(); });
        });
        QObject::connect(&probe, &RenderProbe::textChanged, &loop, &QEventLoop::quit);
        probe.render(content.html, allowRemote && content.kind == BodyContent::Kind::html);
        loop.exec();
        timedOut = !probe.text().has_value();

        const QByteArray kind = content.kind == BodyContent::Kind::html   ? "html"
                                : content.kind == BodyContent::Kind::text ? "text"
                                                                          : "empty";
        const QByteArray json = probe.report([&](JsonOut& out) {
            out.key("kind");
            out.string(kind.constData());
            out.key("sanitized");
            out.boolean(!raw);
            out.key("blocked");
            out.integer(content.blocked);
            out.key("trackers");
            out.integer(content.trackers);
            out.key("timedOut");
            out.boolean(timedOut);
        });
        writeStdout(json + '\n');
        return timedOut ? 3 : 0;
    });

}  // namespace
}  // namespace quorvel::diag

// quorvel-diag sanitize [--allow-remote]  and  quorvel-diag html-to-text

#include "core/html_tools/html_tools.h"
#include "core/models/json.h"
#include "diag.h"

namespace quorvel::diag {
namespace {

const DiagCommand sanitize(
    "sanitize", "sanitize [--allow-remote]   HTML on stdin -> {\"html\",\"blocked\",\"trackers\"}",
    [](const QStringList& args) {
        for (const QString& a : args) {
            if (a != QLatin1String("--allow-remote")) {
                writeStderr(QStringLiteral("sanitize: unknown option ") + a);
                return 2;
            }
        }
        const SafeHtml safe = sanitizeHtml(QString::fromUtf8(readStdin()),
                                           args.contains(QLatin1String("--allow-remote")));
        JsonOut out;
        out.startObject();
        out.key("html");
        out.string(safe.html);
        out.key("blocked");
        out.integer(safe.blocked);
        out.key("trackers");
        out.integer(safe.trackers);
        out.endObject();
        writeStdout(out.bytes() + '\n');
        return 0;
    });

const DiagCommand htmlToTextCmd("html-to-text", "html-to-text               HTML on stdin -> text",
                                [](const QStringList&) {
                                    writeStdout(
                                        htmlToText(QString::fromUtf8(readStdin())).toUtf8() + '\n');
                                    return 0;
                                });

}  // namespace
}  // namespace quorvel::diag

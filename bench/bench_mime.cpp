// Parsing flat multiparts of many small inline file parts (1 MB and 4 MB), each offered
// as a file and referred to by the HTML text: Message::parse, parseBody and
// inlineCidImages. Prints figures.

#include <QCoreApplication>
#include <cstdio>

#include "bench_support.h"
#include "core/mail_engine/mail_body.h"

using namespace quorvel;

namespace {

// An HTML part that shows every inline part, then the parts, until `targetSize` bytes.
QByteArray manyParts(qsizetype targetSize, int& parts) {
    QByteArray body;
    QByteArray html;
    for (parts = 0; body.size() < targetSize; ++parts) {
        const QByteArray n = QByteArray::number(parts);
        html += "<img src=\"cid:p" + n + "\">";
        body += "--b\r\nContent-Type: application/pdf\r\nContent-ID: <p" + n +
                ">\r\nContent-Disposition: inline; filename=p" + n +
                ".pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n";
    }
    return "From: a@x.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; "
           "boundary=b\r\n\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
           html + "\r\n" + body + "--b--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("median of 5 runs, wall ms\n");
    for (const qsizetype size : {qsizetype(1) << 20, qsizetype(4) << 20}) {
        int parts = 0;
        const QByteArray source = manyParts(size, parts);
        mime::Message message;
        MailBody body;
        const double parse = bench::medianMs(5, [&] { message = mime::Message::parse(source); });
        const double display = bench::medianMs(5, [&] { body = parseBody(message); });
        QString shown;
        const double images =
            bench::medianMs(5, [&] { shown = inlineCidImages(*body.html, message); });
        std::printf(
            "%5.1f MB, %6d inline parts: parse %8.1f  parseBody %8.1f  inlineCidImages %8.1f  "
            "(%lld files offered)\n",
            double(source.size()) / 1e6, parts, parse, display, images,
            qlonglong(body.attachments.size()));
    }
    return 0;
}

// quorvel-diag imap-parse  and  quorvel-diag parse-message

#include "core/imap/parser.h"
#include "core/mail_engine/mail_body.h"
#include "core/mime/message.h"
#include "core/models/json.h"
#include "diag.h"

namespace quorvel::diag {
namespace {

const DiagCommand imapParse(
    "imap-parse",
    "imap-parse                 IMAP server bytes on stdin -> one JSON line per response",
    [](const QStringList& args) {
        if (!args.isEmpty()) {
            writeStderr(QStringLiteral("imap-parse: no options expected"));
            return 2;
        }
        const QByteArray input = readStdin();
        imap::Parser parser;
        QByteArray out;
        try {
            // Fed in pieces, as a socket would deliver them.
            constexpr qsizetype chunk = 64 << 10;
            for (qsizetype at = 0; at < input.size(); at += chunk) {
                parser.feed(QByteArrayView(input).sliced(at, std::min(chunk, input.size() - at)));
                while (auto response = parser.next()) {
                    out += imap::toJson(*response) + '\n';
                }
                writeStdout(out);
                out.clear();
            }
            if (parser.buffered() > 0) {
                throw parser.truncated();
            }
        } catch (const imap::ParseError& e) {
            writeStdout(out);
            writeStderr(e.message());
            return 1;
        }
        return 0;
    });

const DiagCommand parseMessage("parse-message",
                               "parse-message              message source on stdin -> "
                               "{\"html\",\"text\",\"attachments\",\"raw\"}",
                               [](const QStringList& args) {
                                   if (!args.isEmpty()) {
                                       writeStderr(
                                           QStringLiteral("parse-message: no options expected"));
                                       return 2;
                                   }
                                   const mime::Message message = mime::Message::parse(readStdin());
                                   if (message.isNull()) {
                                       writeStderr(QStringLiteral("parse-message: not a message"));
                                       return 1;
                                   }
                                   const MailBody body = parseBody(message);
                                   JsonOut out;
                                   out.startObject();
                                   // Lengths in UTF-16 code units, as everywhere in the program;
                                   // raw in bytes.
                                   out.key("html");
                                   body.html ? out.integer(body.html->size()) : out.null();
                                   out.key("text");
                                   body.text ? out.integer(body.text->size()) : out.null();
                                   out.key("attachments");
                                   out.startArray();
                                   for (const MailAttachment& a : body.attachments) {
                                       out.startObject();
                                       out.key("fetchId");
                                       out.string(a.fetchId);
                                       out.key("name");
                                       out.string(a.name);
                                       out.key("size");
                                       out.integer(a.size);
                                       out.key("mimeType");
                                       out.string(a.mimeType);
                                       out.endObject();
                                   }
                                   out.endArray();
                                   out.key("raw");
                                   out.integer(body.raw.size());
                                   out.endObject();
                                   writeStdout(out.bytes() + '\n');
                                   return 0;
                               });

}  // namespace
}  // namespace quorvel::diag

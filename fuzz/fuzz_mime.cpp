// The way of a fetched message: parsed (GMime), turned into its display form, its
// embedded images put into its HTML, every offered part read.

#include <cstdint>

#include "core/mail_engine/mail_body.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray source(reinterpret_cast<const char*>(data), qsizetype(size));
    const mime::Message message = mime::Message::parse(source);
    const MailBody body = parseBody(message);
    if (body.html) {
        inlineCidImages(*body.html, message);
    }
    // Images referred to by Content-IDs that the source itself names.
    QString html;
    for (qsizetype at = source.indexOf("cid:"); at >= 0; at = source.indexOf("cid:", at + 4)) {
        html += u"<img src=\"" + QString::fromLatin1(source.mid(at, 40)) + u"\">";
    }
    inlineCidImages(html, message);
    for (const MailAttachment& a : body.attachments) {
        partContent(message, a.fetchId);
    }
    return 0;
}

#include "core/mime/message.h"

namespace quorvel::mime {

Message Message::parse(const QByteArray& source) {
    ensureInit();
    GPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(source.constData(), size_t(source.size())));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    const ParserOptions options = newParserOptions();
    return Message(
        GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options.get())));
}

QByteArray Message::render() const {
    if (!message_) {
        return {};
    }
    return writeToBytes(GMIME_OBJECT(message_.get()));
}

void Message::setMessageId(const QString& id) {
    if (!message_) {
        return;
    }
    QString bare = id.trimmed();
    if (bare.startsWith(u'<') && bare.endsWith(u'>')) {
        bare = bare.mid(1, bare.size() - 2);
    }
    g_mime_message_set_message_id(message_.get(), bare.toUtf8().constData());
}

std::optional<QString> Message::header(const char* name) const {
    if (!message_) {
        return std::nullopt;
    }
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message_.get()), name);
    if (!value) {
        return std::nullopt;
    }
    return QString::fromUtf8(value);
}

}  // namespace quorvel::mime

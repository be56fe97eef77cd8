#include "core/mime/message.h"

namespace quorvel::mime {

Message Message::parse(const QByteArray& source) {
    ensureInit();
    GPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(source.constData(), size_t(source.size())));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeParserOptions* options = g_mime_parser_options_new();
    const char* fallback[] = {"UTF-8", "windows-1251", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), options);
    g_mime_parser_options_free(options);
    return Message(GPtr<GMimeMessage>(message));
}

QByteArray Message::render() const {
    if (!message_) {
        return {};
    }
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message_.get()), nullptr, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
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

/*
 * Wraps GMime's start-up, parser options and memory streams, so that callers handle owned options
 * and plain byte arrays.
 */
#include "core/mime/gmime.h"

#include <mutex>

namespace quorvel::mime {

void ensureInit() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

ParserOptions newParserOptions() {
    ensureInit();
    ParserOptions options(g_mime_parser_options_new());
    const char* fallback[] = {"UTF-8", "windows-1251", nullptr};
    // GMime reads the names up to the closing null pointer, in order of preference.
    g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
    return options;
}

QByteArray memoryStreamBytes(GMimeStream* stream) {
    // The array belongs to the stream, so its bytes are copied out before the stream goes.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

QByteArray writeToBytes(GMimeObject* object, GMimeFormatOptions* options) {
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(object, options, stream.get());
    return memoryStreamBytes(stream.get());
}

}  // namespace quorvel::mime

// The IMAP parser on any byte stream: it never crashes, and the responses (with the
// unreadable ones it passes over, and the error that stops it, if any) are the same
// whether the stream arrives whole or in pieces.

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "core/imap/parser.h"

using namespace quorvel::imap;

namespace {

// Every response as JSON, then the error, if any. The stream is cut after each byte
// whose position is in `cuts`.
QByteArrayList readAll(QByteArrayView bytes, QByteArrayView cuts) {
    Parser parser;
    QByteArrayList out;
    qsizetype at = 0;
    qsizetype cut = 0;
    try {
        while (at < bytes.size()) {
            qsizetype step = bytes.size() - at;
            if (cut < cuts.size()) {
                step = std::min<qsizetype>(step, 1 + static_cast<unsigned char>(cuts[cut++]) % 64);
            }
            parser.feed(bytes.sliced(at, step));
            at += step;
            while (true) {
                try {
                    std::optional<Response> r = parser.next();
                    if (!r) {
                        break;
                    }
                    out.append(toJson(*r));
                } catch (const MalformedResponse& e) {
                    // Passed over: the parser reads on with the next response.
                    out.append("malformed " + e.tag() + " " + QByteArray::number(e.line()) + " " +
                               e.detail().toUtf8());
                }
            }
        }
        if (parser.buffered() > 0) {
            out.append("truncated");
        }
    } catch (const ParseError& e) {
        out.append("error " + QByteArray::number(e.line()) + " " + e.detail().toUtf8());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes say where the stream is cut; the rest is the stream.
    const QByteArrayView all(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype header = std::min<qsizetype>(all.size(), 16);
    const QByteArrayView cuts = all.first(header);
    const QByteArrayView stream = all.sliced(header);
    if (readAll(stream, {}) != readAll(stream, cuts)) {
        std::abort();
    }
    return 0;
}

#pragma once

// Incremental reader of the IMAP server byte stream. Bytes go in as they arrive;
// complete responses come out typed. Framing finds each response's end in one pass
// over the new bytes (lines and literals), then the response is parsed once.

#include <QByteArray>
#include <optional>

#include "core/imap/imap_errors.h"
#include "core/imap/imap_types.h"

namespace quorvel::imap {

class Parser {
public:
    // Appends received bytes.
    void feed(QByteArrayView bytes);
    // Room for `n` more bytes at the end of the buffer, to read into directly; call
    // commit() with the number actually written.
    char* reserve(qsizetype n);
    void commit(qsizetype written);

    // The next complete response, or none until more bytes arrive. Raises
    // MalformedResponse for a complete response that breaks the grammar (the parser goes
    // on with the next one), and ParseError for bytes that cannot be framed (a line or a
    // literal over the limits): the parser is unusable after that.
    std::optional<Response> next();

    // Bytes received that are not yet part of a returned response.
    qsizetype buffered() const { return buf_.size() - start_; }
    // The error for a stream that ended inside a response.
    ParseError truncated() const;

    static constexpr qint64 kMaxLiteral = qint64(1) << 30;
    static constexpr qint64 kMaxLine = qint64(16) << 20;

private:
    void compact();
    // Size of the literal announced at the end of [from, to) ("{12}" or "~{12}"), or -1.
    qint64 literalAtEnd(qsizetype from, qsizetype to) const;

    QByteArray buf_;
    qsizetype start_ = 0;      // first byte of the response being framed
    qsizetype lineStart_ = 0;  // first byte of the line being framed (after any literal)
    qsizetype scan_ = 0;       // where framing continues; beyond the end while a literal is missing
    qsizetype literalFrom_ = -1;  // literal bytes not yet counted for line numbers
    qint64 line_ = 1;             // stream line number at start_
    qint64 linesInResponse_ = 0;  // line ends between start_ and scan_
    qsizetype reserved_ = 0;
    bool failed_ = false;
};

// Parses exactly one response (its bytes including the final CRLF). `line` is the
// stream line number where it starts, for error positions.
Response parseResponse(QByteArray bytes, qint64 line = 1);

}  // namespace quorvel::imap

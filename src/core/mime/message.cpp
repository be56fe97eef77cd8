#include "core/mime/message.h"

#include "core/mime/header_text.h"
#include "core/mime/parts.h"

#include <QList>
#include <algorithm>
#include <string_view>

namespace quorvel::mime {

namespace {

// The address headers GMime reads as address lists (those of later GMime versions too).
constexpr std::string_view kAddressHeaders[] = {
    "bcc",           "cc",        "from",        "reply-to",
    "resent-bcc",    "resent-cc", "resent-from", "resent-reply-to",
    "resent-sender", "resent-to", "sender",      "to",
};

// Groups ("name: a@x, b@y;") never nest in a real header; GMime reads nested ones
// recursively, one stack frame per level, so a header of thousands of "g:" exhausts
// the stack.
constexpr int kMaxGroupNesting = 8;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The length of the address header name that `line` starts with, followed by optional
// blanks and ":" (the offset just past the colon is put in `valueAt`); 0 when the line
// starts no address header.
qsizetype addressHeaderAt(QByteArrayView line, qsizetype& valueAt) {
    for (const std::string_view name : kAddressHeaders) {
        const auto n = qsizetype(name.size());
        if (line.size() <= n) {
            continue;
        }
        bool same = true;
        for (qsizetype i = 0; i < n && same; ++i) {
            same = lower(line[i]) == name[size_t(i)];
        }
        if (!same) {
            continue;
        }
        qsizetype i = n;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i < line.size() && line[i] == ':') {
            valueAt = i + 1;
            return n;
        }
    }
    return 0;
}

// How deep groups nest in the header value that starts at `from` (folded lines
// included), outside quoted strings, comments and angle brackets; `end` is set to the
// end of the header.
int groupNesting(QByteArrayView source, qsizetype from, qsizetype& end) {
    int depth = 0;
    int deepest = 0;
    int comment = 0;
    bool quoted = false;
    bool angle = false;
    qsizetype i = from;
    for (; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\n') {
            if (i + 1 < source.size() && (source[i + 1] == ' ' || source[i + 1] == '\t')) {
                continue;  // a folded line goes on
            }
            break;
        }
        if (c == '\\' && (quoted || comment > 0)) {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (angle) {
            angle = c != '>';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == ':') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ';' && depth > 0) {
            --depth;
        }
    }
    end = i;
    return deepest;
}

// The source with every address header whose groups nest too deeply renamed to
// "X-Unparsed-" + its name, so that GMime keeps it as text. Header lines are looked for
// in the whole source, which takes in the headers of attached messages too. The
// source itself when nothing is renamed.
QByteArray withAddressNestingLimited(const QByteArray& source) {
    static constexpr QByteArrayView kPrefix = "X-Unparsed-";
    QList<qsizetype> renames;
    const QByteArrayView s(source);
    qsizetype line = 0;
    while (line < s.size()) {
        qsizetype valueAt = 0;
        qsizetype end = 0;
        if (addressHeaderAt(s.sliced(line, std::min<qsizetype>(s.size() - line, 32)), valueAt) >
                0 &&
            groupNesting(s, line + valueAt, end) > kMaxGroupNesting) {
            renames.append(line);
            line = end;
        }
        const qsizetype next = s.indexOf('\n', line);
        if (next < 0) {
            break;
        }
        line = next + 1;
    }
    if (renames.isEmpty()) {
        return source;
    }
    QByteArray out;
    out.reserve(source.size() + renames.size() * kPrefix.size());
    qsizetype from = 0;
    for (const qsizetype at : renames) {
        out.append(s.sliced(from, at - from));
        out.append(kPrefix);
        from = at;
    }
    out.append(s.sliced(from));
    return out;
}

}  // namespace

Message Message::parse(const QByteArray& original) {
    ensureInit();
    const QByteArray source = withAddressNestingLimited(original);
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

std::optional<QByteArray> rawHeader(const Message& message, const char* name) {
    if (message.isNull()) {
        return std::nullopt;
    }
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
    if (!header) {
        return std::nullopt;
    }
    const char* raw = g_mime_header_get_raw_value(header);
    return QByteArray(raw ? raw : "");
}

std::optional<QString> Message::header(const char* name) const {
    // GMime's own decoding loses the text after a character split between two words.
    const std::optional<QByteArray> raw = rawHeader(*this, name);
    if (!raw) {
        return std::nullopt;
    }
    return decodeHeaderText(*raw).trimmed();
}

}  // namespace quorvel::mime

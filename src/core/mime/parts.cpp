/*
 * Walks the part tree of a parsed message under dotted section numbers, and reads a part's type,
 * disposition, file name, stated size and decoded content. One depth-first walk serves both
 * walkParts and findPart, and a visitor that returns false ends it. File names with encoded words
 * are decoded from the raw header, and address lists are parsed from it after their encoded words
 * are merged. Body bytes become text by the stated charset or a fallback. Part pointers handed out
 * are borrowed from the message, which must outlive them.
 */
#include "core/mime/parts.h"

#include <cerrno>

#include "core/mime/header_text.h"

namespace quorvel::mime {

using namespace Qt::Literals::StringLiterals;

namespace {

// Groups never nest in real mail (and Message::parse renames headers where they do).
constexpr int kMaxGroupNesting = 8;

using Visit = std::function<bool(GMimeObject*, const QByteArray&)>;
using Enter = std::function<bool(GMimeObject*)>;

// An empty prefix adds no dot: join("", 2) is "2", and join("2", 1) is "2.1".
QByteArray join(const QByteArray& prefix, int number) {
    return prefix.isEmpty() ? QByteArray::number(number)
                            : prefix + '.' + QByteArray::number(number);
}

bool walk(GMimeObject* part, const QByteArray& section, const Visit& visit, const Enter& enter,
          int depth);

// The body of a message (top level or encapsulated) under `prefix`: a multipart takes
// no number of its own, a single part is prefix.1.
bool walkMessageBody(GMimeMessage* message, const QByteArray& prefix, const Visit& visit,
                     const Enter& enter, int depth) {
    GMimeObject* body = message ? g_mime_message_get_mime_part(message) : nullptr;
    // Nothing to visit is no reason to stop: true lets the walk go on with the parts that follow.
    if (!body) {
        return true;
    }
    // The multipart is visited under the bare prefix, so at the top level its own section is empty
    // and its children are "1", "2" and so on.
    if (GMIME_IS_MULTIPART(body)) {
        return walk(body, prefix, visit, enter, depth);
    }
    return walk(body, join(prefix, 1), visit, enter, depth);
}

bool walk(GMimeObject* part, const QByteArray& section, const Visit& visit, const Enter& enter,
          int depth) {
    // The top body has depth 0, so depths 0 to 64 are visited and deeper branches are passed over,
    // while their shallower siblings still get their turn. This bounds the recursion on deeply
    // nested input.
    if (depth > 64) {
        return true;
    }
    // A parent is visited before its children. A false from the visitor is handed up through every
    // level and ends the whole walk, not just this branch.
    if (!visit(part, section)) {
        return false;
    }
    if (GMIME_IS_MULTIPART(part)) {
        auto* multipart = GMIME_MULTIPART(part);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) {
            // GMime counts children from 0, sections from 1: child 0 of "2" is "2.1".
            if (!walk(g_mime_multipart_get_part(multipart, i), join(section, i + 1), visit, enter,
                      depth + 1)) {
                return false;
            }
        }
    } else if (GMIME_IS_MESSAGE_PART(part) && enter && enter(part)) {
        // The attached message passes its own section on as the prefix. At "2", a single text body
        // becomes "2.1"; a multipart body is visited as "2" again, after the message part itself.
        return walkMessageBody(g_mime_message_part_get_message(GMIME_MESSAGE_PART(part)), section,
                               visit, enter, depth + 1);
    }
    return true;
}

// Null gives an empty string, so a part without a disposition reads as an empty one.
QString lowerLatin(const char* s) {
    return s ? QString::fromUtf8(s).toLower() : QString();
}

// Asks for the header itself, because a content type object alone does not prove that the part
// states its type.
bool hasContentType(GMimeObject* part) {
    return g_mime_object_get_header(part, "Content-Type") != nullptr;
}

// The raw value of parameter `name` (not its RFC 2231 forms) in a Content-Type or
// Content-Disposition value as the message carries it; none when it is not there, or
// when an RFC 2231 form of it is (that one wins).
std::optional<QByteArray> rawParam(QByteArrayView value, QByteArrayView name) {
    // `name` must be in lower case, as attributes are lower-cased before they are compared with
    // it.
    std::optional<QByteArray> found;
    qsizetype at = value.indexOf(';');
    while (at >= 0 && at < value.size()) {
        ++at;  // past ';'
        const qsizetype eq = value.indexOf('=', at);
        const qsizetype semi = value.indexOf(';', at);
        // A segment with no "=" before the next semicolon is skipped; when no semicolon follows
        // either, `at` becomes -1 and the loop ends.
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            at = semi;
            continue;
        }
        const QByteArray attribute = value.sliced(at, eq - at).trimmed().toByteArray().toLower();
        qsizetype v = eq + 1;
        // A value may start on a folded line, so line breaks are skipped along with blanks.
        while (v < value.size() &&
               (value[v] == ' ' || value[v] == '\t' || value[v] == '\r' || value[v] == '\n')) {
            ++v;
        }
        QByteArray text;
        if (v < value.size() && value[v] == '"') {
            // Inside quotes a backslash gives the next character as it stands, and a semicolon is
            // ordinary text: "a;b.txt" stays one value. An unclosed quote runs to the end of the
            // header.
            for (++v; v < value.size() && value[v] != '"'; ++v) {
                if (value[v] == '\\' && v + 1 < value.size()) {
                    ++v;
                }
                text += value[v];
            }
            // The search starts at the closing quote, so semicolons within the value are not taken
            // for separators.
            at = value.indexOf(';', v);
        } else {
            const qsizetype end = value.indexOf(';', v);
            text = value.sliced(v, (end < 0 ? value.size() : end) - v).trimmed().toByteArray();
            at = end;
        }
        // For "filename" this matches "filename*" and "filename*0", but not "filename2". It gives
        // none even when a plain value was found earlier.
        if (attribute.startsWith(name) && attribute.size() > name.size() &&
            attribute[name.size()] == '*') {
            return std::nullopt;
        }
        // Of duplicate plain parameters the first counts, as in paramValue.
        if (attribute == name && !found) {
            found = text;
        }
    }
    return found;
}

// The value of parameter `name`: its RFC 2231 form when the part gives a plain one
// beside it (a plain fallback such as "file.pdf" goes with the real name).
const char* paramValue(GMimeParamList* list, const char* name) {
    // The first plain value is only kept in reserve, because an RFC 2231 one may come later in the
    // list. The result points into the list and is not to be freed; it is null when the name is
    // absent.
    const char* plain = nullptr;
    const int count = list ? g_mime_param_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
        const char* paramName = g_mime_param_get_name(param);
        if (!paramName || g_ascii_strcasecmp(paramName, name) != 0) {
            continue;
        }
        if (g_mime_param_get_encoding_method(param) == GMIME_PARAM_ENCODING_METHOD_RFC2231) {
            return g_mime_param_get_value(param);
        }
        if (!plain) {
            plain = g_mime_param_get_value(param);
        }
    }
    return plain;
}

// A name parameter, decoded. GMime decodes RFC 2231 (with continuations and charsets)
// and raw 8-bit names; encoded words, which many mailers put in names, are decoded
// here from the raw header: GMime loses the text after a character split between two.
// A plain parameter may be folded over several lines: its white space reads as a space.
// An RFC 2231 value spells out each of its characters, controls too: whoever makes a file
// name of it cleans them.
QString decodedParam(GMimeObject* part, const char* header, const char* name, const char* value) {
    // Set only when the raw header holds the parameter in its plain form; control characters then
    // come from folding and may become spaces. `value` must not be null.
    bool plain = false;
    if (GMimeHeaderList* headers = g_mime_object_get_header_list(part)) {
        if (GMimeHeader* h = g_mime_header_list_get_header(headers, header)) {
            const char* rawValue = g_mime_header_get_raw_value(h);
            const std::optional<QByteArray> raw =
                rawValue ? rawParam(rawValue, name) : std::nullopt;
            // The raw text is used here instead of `value`, in which GMime has already handled the
            // encoded words.
            if (raw && raw->contains("=?")) {
                return replaceControls(decodeHeaderText(*raw), u' ').trimmed();
            }
            plain = raw.has_value();
        }
    }
    const QString text = decodeHeaderText(QByteArrayView(value, qsizetype(std::strlen(value))));
    return (plain ? replaceControls(text, u' ') : text).trimmed();
}

}  // namespace

// Starts with an empty prefix, so a message with a single part shows it as "1".
void walkParts(const Message& message, const Visit& visit, const Enter& enter) {
    if (message.isNull()) {
        return;
    }
    walkMessageBody(message.get(), QByteArray(), visit, enter, 0);
}

GMimeObject* findPart(const Message& message, QByteArrayView section) {
    GMimeObject* found = nullptr;
    // Attached messages are always entered, so a section such as "2.1" is found inside them too.
    // The first match ends the walk: where an attached message and its multipart body share a
    // section, the message part is returned. Null means that no part has the section.
    walkParts(
        message,
        [&](GMimeObject* part, const QByteArray& s) {
            if (s == section) {
                found = part;
                return false;
            }
            return true;
        },
        [](GMimeObject*) { return true; });
    return found;
}

QString mediaType(GMimeObject* part) {
    // A part that states no type gives an empty string, which callers can tell from a stated
    // "text/plain".
    if (!hasContentType(part)) {
        return {};
    }
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!type) {
        return {};
    }
    return lowerLatin(g_mime_content_type_get_media_type(type)) + u'/' +
           lowerLatin(g_mime_content_type_get_media_subtype(type));
}

QString disposition(GMimeObject* part) {
    return lowerLatin(g_mime_object_get_disposition(part));
}

std::optional<QString> fileName(GMimeObject* part) {
    // The disposition's "filename" goes before the content type's "name". Only a missing parameter
    // falls through to the next source; an empty one is still an answer.
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part)) {
        if (const char* name =
                paramValue(g_mime_content_disposition_get_parameters(d), "filename")) {
            return decodedParam(part, "Content-Disposition", "filename", name);
        }
    }
    if (GMimeContentType* type = g_mime_object_get_content_type(part);
        type && hasContentType(part)) {
        if (const char* name = paramValue(g_mime_content_type_get_parameters(type), "name")) {
            return decodedParam(part, "Content-Type", "name", name);
        }
    }
    return std::nullopt;
}

QList<Mailbox> addresses(const Message& message, const char* name) {
    QList<Mailbox> out;
    const std::optional<QByteArray> raw = rawHeader(message, name);
    if (!raw) {
        return out;
    }
    // GMime decodes each encoded word of a display name on its own: a run of them goes
    // in as one word.
    const QByteArray merged = mergeEncodedWords(*raw);
    // The options need not outlive the parsing; the list does, until its addresses have been
    // copied into `out`.
    const ParserOptions options = newParserOptions();
    GPtr<InternetAddressList> list(internet_address_list_parse(options.get(), merged.constData()));
    if (!list) {
        return out;
    }
    // Flattens groups in place, so their members appear in header order and the group names are
    // left out. The lambda gets itself as `self`, since it cannot name itself in its own body.
    const auto add = [&out](InternetAddressList* l, const auto& self, int depth) -> void {
        const int count = internet_address_list_length(l);
        for (int i = 0; i < count; ++i) {
            InternetAddress* a = internet_address_list_get_address(l, i);
            if (INTERNET_ADDRESS_IS_GROUP(a)) {
                // The outer list is depth 0, so members down to depth 8 are read and a group met
                // at depth 8 is passed over.
                if (depth < kMaxGroupNesting) {
                    self(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), self,
                         depth + 1);
                }
                continue;
            }
            const char* display = internet_address_get_name(a);
            const char* email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
            // Controls become spaces first and simplified() then collapses them, so a tab or line
            // break in a name leaves one space. A missing name or address becomes an empty string.
            out.append(
                {replaceControls(QString::fromUtf8(display ? display : ""), u' ').simplified(),
                 QString::fromUtf8(email ? email : "")});
        }
    };
    add(list.get(), add, 0);
    return out;
}

// The size the header claims, not one measured from the content.
std::optional<qint64> dispositionSize(GMimeObject* part) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
    const char* size = d ? g_mime_content_disposition_get_parameter(d, "size") : nullptr;
    if (!size) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 v = QByteArray(size).trimmed().toLongLong(&ok);
    // Text that is not a number, a value too large for 64 bits and a negative one all give none.
    return ok && v >= 0 ? std::optional<qint64>(v) : std::nullopt;
}

std::optional<QByteArray> decodedContent(GMimeObject* part) {
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!inner) {
            return std::nullopt;
        }
        // ref() takes a reference of its own, because the temporary Message drops one when it goes
        // and the part must keep its own. An attached message yields its rendered source.
        return Message(GPtr<GMimeMessage>::ref(inner)).render();
    }
    // A multipart has no content of its own and gives none.
    if (!GMIME_IS_PART(part)) {
        return std::nullopt;
    }
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content) {
        return std::nullopt;
    }
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    // Writing through the data wrapper undoes the transfer encoding such as base64, so the stream
    // receives the decoded bytes.
    if (g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0) {
        return std::nullopt;
    }
    return memoryStreamBytes(stream.get());
}

std::optional<QString> decodedText(GMimeObject* part) {
    const std::optional<QByteArray> bytes = decodedContent(part);
    if (!bytes) {
        return std::nullopt;
    }
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
    if (charset && *charset) {
        // Under a UTF-8 label, invalid bytes turn into replacement characters; the fallbacks below
        // are for a missing or unknown charset.
        if (isUtf8Charset(charset)) {
            return QString::fromUtf8(*bytes);
        }
        if (auto text = convertCharset(*bytes, QByteArray(charset))) {
            return text;
        }
    }
    // UTF-8 is tried before windows-1251 because its validity can be checked, whereas a
    // single-byte charset accepts nearly any bytes.
    if (QByteArrayView(*bytes).isValidUtf8()) {
        return QString::fromUtf8(*bytes);
    }
    if (auto text = convertCharset(*bytes, "windows-1251")) {
        return text;
    }
    return QString::fromUtf8(*bytes);
}

// Compares without regard to case or hyphens: "UTF-8" and "utf8" match, "utf-16" fails at the "1".
bool isUtf8Charset(QByteArrayView name) {
    static constexpr QByteArrayView kUtf8 = "utf8";
    qsizetype matched = 0;
    for (char c : name) {
        if (c == '-') {
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
        // The length test comes first, so a longer name is refused before the index runs past the
        // end of kUtf8.
        if (matched == kUtf8.size() || c != kUtf8[matched]) {
            return false;
        }
        ++matched;
    }
    // A name that stops early, such as "utf-", and an empty one are refused here.
    return matched == kUtf8.size();
}

// Gives none only for an empty or unknown charset name. Bad bytes are replaced instead of failing
// the conversion, and empty input gives empty text.
std::optional<QString> convertCharset(QByteArrayView bytes, const QByteArray& charset) {
    ensureInit();
    if (charset.isEmpty()) {
        return std::nullopt;
    }
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.constData());
    if (cd == iconv_t(-1)) {
        return std::nullopt;
    }
    QByteArray out;
    // A first guess that spares most regrowth: 10 input bytes get 36 bytes of room.
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = size_t(bytes.size());
    size_t used = 0;
    // Makes sure `need` bytes are free after `used`, at least doubling the buffer when it grows.
    // Growing may move the data, so pointers into `out` must be taken afresh after each call.
    const auto room = [&](size_t need) {
        if (size_t(out.size()) - used < need) {
            out.resize(qsizetype(std::max(size_t(out.size()) * 2, used + need)));
        }
    };
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    while (inLeft > 0) {
        room(16);
        char* to = out.data() + used;
        size_t toLeft = size_t(out.size()) - used;
        // iconv moves the pointers and counts forward even when it stops with an error, so what
        // was converted before the stop is kept and the next round resumes there.
        const size_t r = iconv(cd, &in, &inLeft, &to, &toLeft);
        used = size_t(to - out.data());
        // Any result but -1 means that the whole input was consumed.
        if (r != size_t(-1)) {
            break;
        }
        // The output was full, not the input wrong: the buffer grows and the same position is
        // tried again.
        if (errno == E2BIG) {
            room(size_t(out.size()));
            continue;
        }
        room(3);
        std::memcpy(out.data() + used, replacement, 3);
        used += 3;
        // One bad byte is skipped for each replacement character, so the conversion can pick up
        // again at the next byte.
        if (errno == EILSEQ) {
            ++in;
            --inLeft;
            continue;
        }
        break;  // EINVAL: a sequence cut at the end
    }
    room(16);
    // The buffer may have moved in room(), so the write position is worked out again from `used`.
    char* to = out.data() + used;
    size_t toLeft = size_t(out.size()) - used;
    iconv(cd, nullptr, nullptr, &to, &toLeft);  // the shift state of stateful charsets
    used = size_t(to - out.data());
    g_mime_iconv_close(cd);
    return QString::fromUtf8(out.constData(), qsizetype(used));
}

}  // namespace quorvel::mime

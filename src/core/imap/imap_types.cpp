/*
 * Answers questions about parsed IMAP responses and turns them into JSON. The lookups for flags,
 * parameters and sections search tables the parser has already filled; inside a FETCH response
 * these tables refer to each other by index or half-open range, and their views point into bytes
 * the response holds. writeJson() picks the layout from the variant's active type and hands a
 * FETCH to a chain of helpers, which take the whole response along because a range means nothing
 * without its table. Namespace answers go another way: parseNamespaces() reads the prefixes and
 * isForeign() weighs a folder path against them.
 */
#include "core/imap/imap_types.h"

#include <cstring>

#include "core/imap/utf7.h"
#include "core/mime/header_text.h"
#include "core/models/json.h"

namespace quorvel::imap {

using namespace Qt::Literals::StringLiterals;
using mime::decodeHeaderText;

// Sizes are compared first, so a null view equals an empty one here; code that must tell NIL from
// "" has to test isNull() itself. Letters a to z are folded by subtracting 32 ('a' 97 becomes 'A'
// 65), and bytes above 127 must match exactly, whatever the locale.
bool equalsIgnoreCase(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = char(x - 32);
        }
        if (y >= 'a' && y <= 'z') {
            y = char(y - 32);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. The empty result below it is for a value outside the enumeration.
QByteArray statusName(Status s) {
    switch (s) {
        case Status::ok:
            return "OK";
        case Status::no:
            return "NO";
        case Status::bad:
            return "BAD";
        case Status::preauth:
            return "PREAUTH";
        case Status::bye:
            return "BYE";
    }
    return {};
}

// Walks the groups in their fixed order: personal, other users, shared. A group ends when its
// parentheses close back to depth 0, or at once with NIL. For (("INBOX." ".")) NIL (("Shared/"
// "/")) the first return to depth 0 moves group to 1 and NIL moves it to 2, so the result is
// personal "INBOX.", no other users and shared "Shared/".
Namespaces parseNamespaces(QByteArrayView text) {
    Namespaces out;
    QStringList* groups[] = {&out.personal, &out.otherUsers, &out.shared};
    int group = 0;
    int depth = 0;
    bool firstOfDescriptor = false;
    for (qsizetype i = 0; i < text.size() && group < 3; ++i) {
        const char c = text[i];
        if (c == '(') {
            ++depth;
            // Depth 2 is the inside of one descriptor, where the first string is the prefix and
            // the second the delimiter. The flag lets the first through to the list and is cleared
            // by any string or by a deeper list, so delimiters and extension data are passed over.
            firstOfDescriptor = depth == 2;
        } else if (c == ')') {
            if (--depth == 0) {
                ++group;
            } else if (depth < 0) {
                break;
            }
        } else if (c == '"') {
            QByteArray value;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                value += text[i];
            }
            if (depth == 2 && firstOfDescriptor) {
                groups[group]->append(decodeMailboxName(value));
            }
            firstOfDescriptor = false;
        } else if (depth == 0 && (c == 'N' || c == 'n') && i + 2 < text.size() &&
                   (text[i + 1] | 0x20) == 'i' && (text[i + 2] | 0x20) == 'l') {
            ++group;  // NIL: no namespace of this kind
            i += 2;
        }
    }
    return out;
}

bool Namespaces::isForeign(const QString& path, QChar delimiter) const {
    // Gives the length of the longest prefix that covers the path, or -1 when none does. The
    // prefix without its trailing delimiter counts as well, so "Shared/" also matches the folder
    // "Shared", with length 7. A prefix that is empty, or is just the delimiter, covers every path
    // but with the lowest rank, 0.
    const auto longestMatch = [&](const QStringList& prefixes) {
        qsizetype best = -1;
        for (const QString& prefix : prefixes) {
            QString bare = prefix;
            if (!delimiter.isNull() && bare.endsWith(delimiter)) {
                bare.chop(1);
            }
            if (bare.isEmpty()) {
                best = std::max<qsizetype>(best, 0);
            } else if (path.startsWith(prefix) || path == bare) {
                best = std::max(best, prefix.size());
            }
        }
        return best;
    };
    const qsizetype foreign = std::max(longestMatch(otherUsers), longestMatch(shared));
    // A foreign prefix has to be non-empty and strictly longer than the best personal one; a tie
    // goes to the user. With a personal prefix of "" and "Other Users/" for other users, "Other
    // Users/ann" scores 12 against 0 and is foreign, while "Work" scores -1 against 0 and is not.
    return foreign > 0 && foreign > longestMatch(personal);
}

bool ListResponse::hasAttribute(QByteArrayView attribute) const {
    return containsIgnoreCase(attributes, attribute);
}

QString Address::displayName() const {
    return decodeHeaderText(name);
}

// With a NIL or empty host the result is the mailbox alone, without '@'. For a group marker that
// is no address, which is why writeAddresses() tests isGroupMarker() before it calls this.
QString Address::email() const {
    QString out = QString::fromUtf8(mailbox);
    if (!host.isEmpty()) {
        out += u'@' + QString::fromUtf8(host);
    }
    return out;
}

// Both ends belong to a range, so 3:5 contains 3, 4 and 5. The test relies on the first number
// being the smaller, which the parser sees to when it stores a range; the ranges themselves may
// overlap or come in any order.
bool VanishedResponse::contains(qint64 uid) const {
    for (const auto& [from, to] : ranges) {
        if (uid >= from && uid <= to) {
            return true;
        }
    }
    return false;
}

bool FetchResponse::hasFlag(QByteArrayView flag) const {
    return containsIgnoreCase(flags_, flag);
}

// The first parameter of that name wins and later duplicates are ignored. A null result has two
// meanings: the name is absent, or its value was sent as NIL. The view must not outlive the
// response's bytes.
Bytes FetchResponse::findParam(Range range, QByteArrayView name) const {
    for (const Param& p : params(range)) {
        if (equalsIgnoreCase(p.name, name)) {
            return p.value;
        }
    }
    return {};
}

Bytes FetchResponse::param(const BodyPart& part, QByteArrayView name) const {
    return findParam(part.params, name);
}

Bytes FetchResponse::dispositionParam(const BodyPart& part, QByteArrayView name) const {
    return findParam(part.dispositionParams, name);
}

// Climbs from the part to the root collecting the non-zero numbers, then writes them in reverse. A
// part numbered 1 inside an attached message that is itself part 2 collects 1, then 2, and gives
// "2.1". Nodes numbered 0, such as the top multipart, add nothing.
QByteArray FetchResponse::sectionNumber(int index) const {
    // Large enough for the deepest tree the parser builds: its limit of 64 allows 65 nodes from
    // root to leaf. If that limit went above 79, this array would have to grow too, because the
    // count test merely stops the climb and the outermost numbers would be lost.
    int numbers[80];
    int count = 0;
    for (int i = index; i >= 0 && count < 80; i = parts_[size_t(i)].parent) {
        if (parts_[size_t(i)].number > 0) {
            numbers[count++] = parts_[size_t(i)].number;
        }
    }
    QByteArray out;
    for (int k = count - 1; k >= 0; --k) {
        out += QByteArray::number(numbers[k]);
        if (k > 0) {
            out += '.';
        }
    }
    return out;
}

// The pointer leads into this response's own table and must not be kept longer than the response.
// The origin is not compared, so of several partial fetches of one section the first is returned.
const Section* FetchResponse::section(QByteArrayView spec) const {
    for (const Section& s : sections_) {
        if (equalsIgnoreCase(s.spec, spec)) {
            return &s;
        }
    }
    return nullptr;
}

// ---- JSON ----

namespace {

// Keeps NIL and an empty string apart in the output: null for the one, "" for the other. The test
// has to be isNull(), since isEmpty() is true for both. Values that need header decoding go
// through textOrNull() instead.
void bytesOrNull(JsonOut& out, Bytes b) {
    if (b.isNull()) {
        out.null();
    } else {
        out.string(QString::fromUtf8(b));
    }
}

void textOrNull(JsonOut& out, Bytes b) {
    if (b.isNull()) {
        out.null();
    } else {
        out.string(decodeHeaderText(b));
    }
}

void byteList(JsonOut& out, const QList<QByteArray>& list) {
    out.startArray();
    for (const QByteArray& b : list) {
        out.string(QString::fromUtf8(b));
    }
    out.endArray();
}

// Group markers stay in the array, with a null email, so the output has one entry for each address
// in the range.
void writeAddresses(JsonOut& out, const FetchResponse& f, Range r) {
    out.startArray();
    for (const Address& a : f.addresses(r)) {
        out.startObject();
        out.key("name");
        textOrNull(out, a.name);
        out.key("email");
        if (a.isGroupMarker()) {
            out.null();
        } else {
            out.string(a.email());
        }
        out.endObject();
    }
    out.endArray();
}

void writeEnvelope(JsonOut& out, const FetchResponse& f, const Envelope& e) {
    out.startObject();
    out.key("date");
    bytesOrNull(out, e.date);
    out.key("subject");
    textOrNull(out, e.subject);
    const std::pair<const char*, Range> lists[] = {{"from", e.from},       {"sender", e.sender},
                                                   {"replyTo", e.replyTo}, {"to", e.to},
                                                   {"cc", e.cc},           {"bcc", e.bcc}};
    for (const auto& [name, range] : lists) {
        out.key(name);
        writeAddresses(out, f, range);
    }
    out.key("inReplyTo");
    bytesOrNull(out, e.inReplyTo);
    out.key("messageId");
    bytesOrNull(out, e.messageId);
    out.endObject();
}

void writeParams(JsonOut& out, const FetchResponse& f, Range r) {
    out.startObject();
    for (const Param& p : f.params(r)) {
        out.key(QString::fromUtf8(p.name).toLower());
        textOrNull(out, p.value);
    }
    out.endObject();
}

// Writes the part and, by recursion, the tree below it. Children are followed through firstChild
// and nextSibling until -1 rather than as a range, because in the depth-first table a child's own
// descendants lie between it and its next sibling. The parser's nesting limit bounds the
// recursion.
void writePart(JsonOut& out, const FetchResponse& f, int index) {
    const BodyPart& part = f.parts()[size_t(index)];
    out.startObject();
    out.key("section");
    out.string(QString::fromLatin1(f.sectionNumber(index)));
    out.key("type");
    out.string((QString::fromUtf8(part.type) + u'/' + QString::fromUtf8(part.subtype)).toLower());
    out.key("params");
    writeParams(out, f, part.params);
    // The parser reads no id, encoding, size or line count for a multipart, so these fields hold
    // their defaults there; written out, a size of 0 would look like a real one.
    if (!part.multipart) {
        out.key("id");
        bytesOrNull(out, part.id);
        out.key("encoding");
        bytesOrNull(out, part.encoding);
        out.key("size");
        out.integer(part.size);
        if (part.lines >= 0) {
            out.key("lines");
            out.integer(part.lines);
        }
    }
    if (!part.disposition.isNull()) {
        out.key("disposition");
        out.startObject();
        out.key("type");
        out.string(QString::fromUtf8(part.disposition).toLower());
        out.key("params");
        writeParams(out, f, part.dispositionParams);
        out.endObject();
    }
    if (!part.location.isNull()) {
        out.key("location");
        bytesOrNull(out, part.location);
    }
    if (part.envelope >= 0) {
        out.key("envelope");
        writeEnvelope(out, f, f.envelopes()[size_t(part.envelope)]);
    }
    if (part.firstChild >= 0) {
        out.key("parts");
        out.startArray();
        for (int c = part.firstChild; c >= 0; c = f.parts()[size_t(c)].nextSibling) {
            writePart(out, f, c);
        }
        out.endArray();
    }
    out.endObject();
}

// Items the server did not send are left out, each judged by its own marker: 0 for uid and modseq,
// -1 for size, null for the date. Flags need the separate hasFlags because FLAGS () is a real
// answer that must come out as an empty array, not as a missing key.
void writeFetch(JsonOut& out, const FetchResponse& f) {
    out.startObject();
    out.key("type");
    out.string("fetch");
    out.key("seq");
    out.integer(f.seq);
    if (f.uid > 0) {
        out.key("uid");
        out.integer(f.uid);
    }
    if (f.hasFlags) {
        out.key("flags");
        out.startArray();
        for (Bytes flag : f.flags()) {
            out.string(QString::fromUtf8(flag));
        }
        out.endArray();
    }
    if (f.size >= 0) {
        out.key("size");
        out.integer(f.size);
    }
    if (f.modseq > 0) {
        out.key("modseq");
        out.integer(f.modseq);
    }
    if (!f.internalDate.isNull()) {
        out.key("internalDate");
        bytesOrNull(out, f.internalDate);
    }
    if (const Envelope* e = f.messageEnvelope()) {
        out.key("envelope");
        writeEnvelope(out, f, *e);
    }
    if (f.hasBodyStructure()) {
        out.key("body");
        writePart(out, f, 0);
    }
    if (!f.sections().empty()) {
        out.key("sections");
        out.startArray();
        for (const Section& s : f.sections()) {
            out.startObject();
            out.key("section");
            out.string(QString::fromUtf8(s.spec));
            if (s.origin >= 0) {
                out.key("origin");
                out.integer(s.origin);
            }
            // Just the length is written, not the content. Null stands for NIL or a missing value,
            // 0 for a string that was sent empty.
            out.key("bytes");
            if (s.data.isNull()) {
                out.null();
            } else {
                out.integer(s.data.size());
            }
            out.endObject();
        }
        out.endArray();
    }
    out.endObject();
}

}  // namespace

// The branch is chosen at compile time for each alternative of the variant. The last one takes
// whatever is not named above it, which is OtherResponse; a newly added alternative would land
// there as well and compile if it happened to have name and text, so give it a branch of its own.
void writeJson(JsonOut& out, const Response& response) {
    std::visit(
        [&out](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, StatusResponse>) {
                out.startObject();
                out.key("type");
                out.string("status");
                out.key("tag");
                if (r.tagged()) {
                    out.string(QString::fromLatin1(r.tag));
                } else {
                    out.null();
                }
                out.key("status");
                out.string(QString::fromLatin1(statusName(r.status)));
                if (!r.code.isEmpty()) {
                    out.key("code");
                    out.string(QString::fromUtf8(r.code));
                    out.key("codeData");
                    out.string(QString::fromUtf8(r.codeData));
                }
                out.key("text");
                out.string(r.text);
                out.endObject();
            } else if constexpr (std::is_same_v<T, ContinuationResponse>) {
                out.startObject();
                out.key("type");
                out.string("continuation");
                out.key("text");
                out.string(r.text);
                out.endObject();
            } else if constexpr (std::is_same_v<T, CapabilityResponse>) {
                out.startObject();
                out.key("type");
                out.string("capability");
                out.key("capabilities");
                byteList(out, r.capabilities);
                out.endObject();
            } else if constexpr (std::is_same_v<T, ListResponse>) {
                out.startObject();
                out.key("type");
                out.string(r.lsub ? "lsub" : "list");
                out.key("attributes");
                byteList(out, r.attributes);
                out.key("delimiter");
                if (r.delimiter.isNull()) {
                    out.null();
                } else {
                    out.string(QString(r.delimiter));
                }
                out.key("path");
                out.string(r.path);
                out.key("name");
                out.string(r.name);
                out.endObject();
            } else if constexpr (std::is_same_v<T, FlagsResponse>) {
                out.startObject();
                out.key("type");
                out.string("flags");
                out.key("flags");
                byteList(out, r.flags);
                out.endObject();
            } else if constexpr (std::is_same_v<T, SearchResponse>) {
                out.startObject();
                out.key("type");
                out.string("search");
                out.key("numbers");
                out.startArray();
                for (qint64 n : r.numbers) {
                    out.integer(n);
                }
                out.endArray();
                out.endObject();
            } else if constexpr (std::is_same_v<T, MessageCountResponse>) {
                out.startObject();
                out.key("type");
                out.string(r.kind == MessageCountResponse::Kind::exists   ? "exists"
                           : r.kind == MessageCountResponse::Kind::recent ? "recent"
                                                                          : "expunge");
                out.key("number");
                out.integer(r.number);
                out.endObject();
            } else if constexpr (std::is_same_v<T, FetchResponse>) {
                writeFetch(out, r);
            } else if constexpr (std::is_same_v<T, VanishedResponse>) {
                out.startObject();
                out.key("type");
                out.string("vanished");
                out.key("earlier");
                out.boolean(r.earlier);
                out.key("uids");
                out.startArray();
                // A range is written as a pair with both ends included, not expanded: 3:5,9
                // becomes [[3,5],[9,9]], and a span of a million UIDs still costs two numbers.
                for (const auto& [from, to] : r.ranges) {
                    out.startArray();
                    out.integer(from);
                    out.integer(to);
                    out.endArray();
                }
                out.endArray();
                out.endObject();
            } else {
                out.startObject();
                out.key("type");
                out.string("other");
                out.key("name");
                out.string(QString::fromUtf8(r.name));
                out.key("text");
                out.string(QString::fromUtf8(r.text));
                out.endObject();
            }
        },
        response);
}

QByteArray toJson(const Response& response) {
    JsonOut out;
    writeJson(out, response);
    return out.bytes();
}

}  // namespace quorvel::imap

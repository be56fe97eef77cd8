#pragma once

// Typed IMAP server responses (RFC 3501 and the extensions we use), as the parser
// produces them.
//
// A FETCH response owns one copy of its bytes; everything inside it (envelope,
// body structure, sections, flags) is a view into that copy, so parsing a response
// costs a handful of allocations however many fields it has. A null view (data() ==
// nullptr) stands for NIL; an empty quoted string is an empty view that is not null.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace quorvel {
class JsonOut;
}

namespace quorvel::imap {

using Bytes = QByteArrayView;

// ASCII case-insensitive equality (protocol keywords, media types, flags).
bool equalsIgnoreCase(QByteArrayView a, QByteArrayView b);

// True when an element of `list` equals `value` ignoring ASCII case.
template <class List>
bool containsIgnoreCase(const List& list, QByteArrayView value) {
    for (const auto& item : list) {
        if (equalsIgnoreCase(item, value)) {
            return true;
        }
    }
    return false;
}

// A character of an atom (RFC 3501 ATOM-CHAR): printable ASCII except the atom
// specials. Bytes above 127 count only when `allow8bit` (reading servers leniently).
constexpr bool isAtomChar(uchar c, bool allow8bit = false) {
    if (c >= 0x80) {
        return allow8bit;
    }
    if (c <= 0x20 || c == 0x7f) {
        return false;
    }
    switch (c) {
        case '(':
        case ')':
        case '{':
        case '%':
        case '*':
        case '"':
        case '\\':
        case ']':
            return false;
        default:
            return true;
    }
}

enum class Status { ok, no, bad, preauth, bye };
QByteArray statusName(Status s);

// Tagged or untagged OK / NO / BAD (and untagged PREAUTH / BYE).
struct StatusResponse {
    QByteArray tag;  // empty when untagged
    Status status = Status::ok;
    QByteArray code;      // response code name, upper-cased ("UIDVALIDITY"); empty when none
    QByteArray codeData;  // what follows the name inside the brackets ("123", "(\Seen \*)")
    QString text;

    bool tagged() const { return !tag.isEmpty(); }
};

// "+ text": the server waits for the rest of a command (a literal).
struct ContinuationResponse {
    QString text;
};

struct CapabilityResponse {
    QList<QByteArray> capabilities;  // upper-cased
};

// One folder of a LIST or LSUB answer.
struct ListResponse {
    QList<QByteArray> attributes;  // as sent ("\HasNoChildren", "\Sent")
    QChar delimiter;               // null when the server sent NIL
    QString path;                  // decoded full path
    QString name;                  // decoded last level of the path
    bool lsub = false;

    bool hasAttribute(QByteArrayView attribute) const;
};

struct FlagsResponse {
    QList<QByteArray> flags;
};

struct SearchResponse {
    QList<qint64> numbers;
};

// "* n EXISTS", "* n RECENT", "* n EXPUNGE".
struct MessageCountResponse {
    enum class Kind { exists, recent, expunge };
    Kind kind = Kind::exists;
    qint64 number = 0;
};

// "* VANISHED (EARLIER) 3:5,9" (RFC 7162): UIDs that left the selected folder; EARLIER
// when they left before the command that reports them (a QRESYNC SELECT, a FETCH with
// VANISHED).
struct VanishedResponse {
    bool earlier = false;
    QList<std::pair<qint64, qint64>> ranges;  // inclusive, as sent

    bool contains(qint64 uid) const;
};

// Untagged data the client does not interpret (STATUS, ENABLED, ID, NAMESPACE, …).
struct OtherResponse {
    QByteArray name;  // upper-cased keyword
    QByteArray text;  // the rest of the response as sent
};

// Half-open range of indexes into one of a FetchResponse's tables.
struct Range {
    int begin = 0;
    int end = 0;
    int size() const { return end - begin; }
    bool empty() const { return end <= begin; }
};

struct Address {
    Bytes name;
    Bytes adl;
    Bytes mailbox;
    Bytes host;

    // Group syntax markers (host NIL) are no addresses of their own.
    bool isGroupMarker() const { return host.isNull(); }
    QString displayName() const;  // decoded; empty when NIL
    QString email() const;        // mailbox@host
};

struct Envelope {
    Bytes date;
    Bytes subject;
    Range from, sender, replyTo, to, cc, bcc;  // into FetchResponse::addresses()
    Bytes inReplyTo;
    Bytes messageId;
};

struct Param {
    Bytes name;
    Bytes value;
};

// One node of a BODYSTRUCTURE, in a flat table in depth-first order.
struct BodyPart {
    Bytes type;  // "TEXT", "multipart", … as sent; compare with equalsIgnoreCase
    Bytes subtype;
    Range params;  // into FetchResponse::params()
    Bytes id;
    Bytes description;
    Bytes encoding;
    qint64 size = 0;
    qint64 lines = -1;  // -1 when the part carries no line count
    Bytes md5;
    Bytes disposition;  // "attachment", "inline", …; null when none
    Range dispositionParams;
    Bytes location;
    int envelope = -1;  // message/rfc822: its envelope, into FetchResponse::envelopes()
    int parent = -1;
    int firstChild = -1;
    int nextSibling = -1;
    int number = 0;  // this part's own component of its section number (0: none)
    bool multipart = false;

    bool isType(QByteArrayView t, QByteArrayView sub) const {
        return equalsIgnoreCase(type, t) && equalsIgnoreCase(subtype, sub);
    }
    bool isAttachment() const { return equalsIgnoreCase(disposition, "attachment"); }
};

// BODY[section]<origin> (or BINARY[…]): the bytes the server returned.
struct Section {
    Bytes spec;          // what stood between the brackets, e.g. "1.2" or "HEADER.FIELDS (…)"
    qint64 origin = -1;  // the <origin> of a partial fetch; -1 when none
    Bytes data;          // null when the server sent NIL
};

class FetchResponse {
public:
    qint64 seq = 0;
    qint64 uid = 0;     // 0 when the response carries no UID
    qint64 size = -1;   // RFC822.SIZE; -1 when absent
    qint64 modseq = 0;  // MODSEQ (RFC 7162); 0 when absent or unknown (zero, negative)
    bool hasFlags = false;
    Bytes internalDate;  // null when absent
    int envelope = -1;   // the message's ENVELOPE, into envelopes(); -1 when absent

    std::span<const Bytes> flags() const { return flags_; }
    bool hasFlag(QByteArrayView flag) const;

    const Envelope* messageEnvelope() const {
        return envelope >= 0 ? &envelopes_[size_t(envelope)] : nullptr;
    }
    std::span<const Envelope> envelopes() const { return envelopes_; }
    std::span<const Address> addresses(Range r) const {
        return std::span<const Address>(addresses_).subspan(size_t(r.begin), size_t(r.size()));
    }

    // BODYSTRUCTURE (or BODY): parts()[0] is the root; empty when absent.
    bool hasBodyStructure() const { return !parts_.empty(); }
    std::span<const BodyPart> parts() const { return parts_; }
    std::span<const Param> params(Range r) const {
        return std::span<const Param>(params_).subspan(size_t(r.begin), size_t(r.size()));
    }
    // The value of a Content-Type (or disposition) parameter; null when absent.
    Bytes param(const BodyPart& part, QByteArrayView name) const;
    Bytes dispositionParam(const BodyPart& part, QByteArrayView name) const;
    // The IMAP section number of the part at `index` ("1", "2.1"); empty for the
    // message's top multipart.
    QByteArray sectionNumber(int index) const;

    std::span<const Section> sections() const { return sections_; }
    // The BODY[spec] item whose spec equals `spec` ignoring case; nullptr when absent.
    const Section* section(QByteArrayView spec) const;

private:
    friend class ResponseParser;
    // The value of the parameter called `name` in `range` of params(); null when absent.
    Bytes findParam(Range range, QByteArrayView name) const;

    QByteArray raw_;  // the response's bytes, which every view above points into
    std::vector<Bytes> flags_;
    std::vector<Envelope> envelopes_;
    std::vector<Address> addresses_;
    std::vector<BodyPart> parts_;
    std::vector<Param> params_;
    std::vector<Section> sections_;
};

using Response = std::variant<StatusResponse, ContinuationResponse, CapabilityResponse,
                              ListResponse, FlagsResponse, SearchResponse, MessageCountResponse,
                              FetchResponse, OtherResponse, VanishedResponse>;

// The folder prefixes of a NAMESPACE answer (RFC 2342): the user's own, other users'
// ("Other Users/") and shared ones ("Shared Folders/"), decoded.
struct Namespaces {
    QStringList personal;
    QStringList otherUsers;
    QStringList shared;

    // True when `path` lies in another user's or a shared namespace (the prefix itself
    // included), unless a personal prefix claims it more precisely.
    bool isForeign(const QString& path, QChar delimiter) const;
};
// Reads the text after "* NAMESPACE"; what cannot be read is left empty.
Namespaces parseNamespaces(QByteArrayView text);

// One JSON object describing a response (the diagnostic program and the parser tests
// print responses this way).
void writeJson(JsonOut& out, const Response& response);
QByteArray toJson(const Response& response);

}  // namespace quorvel::imap

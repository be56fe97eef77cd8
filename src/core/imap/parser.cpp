/*
 * Cuts the server's byte stream into complete responses and turns each into a typed Response.
 * Bytes enter through feed(), or through reserve() and then commit(); next() looks for a line end
 * that announces no literal, copies the stretch up to it and runs a fresh ResponseParser over the
 * copy. Framing depends on line ends and literal sizes alone, so a response that breaks the
 * grammar is reported and the stream goes on behind it, while an oversized line or literal stops
 * the Parser. A FETCH result shares the copied bytes, because its fields are views into them.
 */
#include "core/imap/parser.h"

#include <algorithm>
#include <cstring>

#include "core/imap/utf7.h"

namespace quorvel::imap {

using namespace Qt::Literals::StringLiterals;

namespace {

// Bounds the recursion of body() and skipValue(), so that server data cannot exhaust the stack.
// Depth counts from 0 and 64 still passes, which makes 65 levels; FetchResponse::sectionNumber()
// has a fixed array sized with this in mind.
constexpr int kMaxDepth = 64;

// Servers are read leniently: 8-bit bytes count as atom characters.
bool isAtomByte(char c) {
    return isAtomChar(uchar(c), true);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Makes a copy instead of changing the view's bytes, and folds a to z alone, so 8-bit bytes pass
// unchanged.
QByteArray upper(Bytes b) {
    QByteArray out(b.data(), b.size());
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace

// Recursive-descent reader of one response, held in `raw` (which it owns and may
// rewrite in place: quoted strings are unescaped where they stand).
class ResponseParser {
public:
    // end_ is set before the final LF or CR LF, so the grammar methods see the end of the response
    // where its text ends. The line end itself remains in raw_. At most one CR and one LF are
    // taken off; any other line break is left for the methods to judge.
    ResponseParser(QByteArray raw, qint64 line) : raw_(std::move(raw)), line_(line) {
        base_ = raw_.data();  // detaches: the bytes are ours to rewrite
        p_ = base_;
        end_ = base_ + raw_.size();
        if (end_ > p_ && end_[-1] == '\n') {
            --end_;
        }
        if (end_ > p_ && end_[-1] == '\r') {
            --end_;
        }
    }

    // The first byte decides: '+' is a continuation request, '*' an untagged response, and
    // anything else must be a tag followed by a status. The object is good for one call, since
    // parsing moves p_ forward and rewrites quoted strings.
    Response parse() {
        if (p_ >= end_) {
            fail(u"empty response line"_s);
        }
        if (*p_ == '+') {
            ++p_;
            if (p_ < end_ && *p_ == ' ') {
                ++p_;
            }
            return ContinuationResponse{restText()};
        }
        if (*p_ == '*') {
            ++p_;
            sp();
            return untagged();
        }
        const Bytes tag = tagAtom();
        sp();
        const auto status = statusWord();
        // PREAUTH and BYE exist only as untagged responses, so after a tag they are as wrong as an
        // unknown word.
        if (!status || *status == Status::preauth || *status == Status::bye) {
            fail(u"expected OK, NO or BAD after the tag"_s);
        }
        return statusRest(QByteArray(tag.data(), tag.size()), *status);
    }

private:
    // ---- errors ----

    [[noreturn]] void fail(const QString& what) const {
        const char* at = std::min(p_, end_);
        qint64 lines = 0;
        const char* lineBegin = base_;
        for (const char* c = base_; c < at; ++c) {
            if (*c == '\n') {
                ++lines;
                lineBegin = c + 1;
            }
        }
        // Quotes up to 24 bytes from the point of failure. Anything but printable ASCII becomes a
        // middle dot, so control characters and 8-bit bytes do not reach the message as they are.
        QString near;
        for (const char* c = at; c < end_ && near.size() < 24; ++c) {
            const uchar u = uchar(*c);
            near += (u >= 0x20 && u < 0x7f) ? QChar(char16_t(u)) : QChar(u'·');
        }
        const QString where =
            at >= end_ ? u" at the end of the response"_s : u" near \""_s + near + u'"';
        throw ParseError(what + where, line_ + lines, qint64(at - lineBegin));
    }

    // ---- tokens ----

    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool atEnd() const { return p_ >= end_; }

    void skipSpaces() {
        while (peek() == ' ') {
            ++p_;
        }
    }
    // A run of spaces counts as one separator. The result tells whether there was at least one,
    // which callers use to see if an optional field may follow; they still have to check for the
    // end or a ')' after it.
    bool trySp() {
        if (peek() != ' ') {
            return false;
        }
        skipSpaces();
        return true;
    }
    void sp() {
        if (!trySp()) {
            fail(u"expected a space"_s);
        }
    }
    void expect(char c, const char16_t* what) {
        if (peek() != c) {
            fail(u"expected "_s + QStringView(what));
        }
        ++p_;
    }

    Bytes atom() {
        const char* s = p_;
        while (p_ < end_ && isAtomByte(*p_)) {
            ++p_;
        }
        if (p_ == s) {
            fail(u"expected an atom"_s);
        }
        return Bytes(s, p_ - s);
    }

    Bytes tagAtom() {
        const char* s = p_;
        while (p_ < end_ && isAtomByte(*p_) && *p_ != '+') {
            ++p_;
        }
        if (p_ == s) {
            fail(u"expected a tag, \"*\" or \"+\""_s);
        }
        return Bytes(s, p_ - s);
    }

    qint64 number() {
        if (!isDigit(peek())) {
            fail(u"expected a number"_s);
        }
        qint64 v = 0;
        while (isDigit(peek())) {
            // Checked before the multiplication, because signed overflow is undefined. The bound
            // is 922337203685477579: times 10 plus a digit of at most 9 that gives
            // 9223372036854775799, which still fits.
            if (v > (std::numeric_limits<qint64>::max() - 9) / 10) {
                fail(u"number too large"_s);
            }
            v = v * 10 + (*p_ - '0');
            ++p_;
        }
        return v;
    }

    bool tryNil() {
        // Setting bit 0x20 folds the case of a letter. The byte after the three letters must not
        // be an atom character, so "NIL)" is NIL but "NILS" is an ordinary atom.
        if (end_ - p_ >= 3 && (p_[0] | 0x20) == 'n' && (p_[1] | 0x20) == 'i' &&
            (p_[2] | 0x20) == 'l' && (end_ - p_ == 3 || !isAtomByte(p_[3]))) {
            p_ += 3;
            return true;
        }
        return false;
    }

    // True when, past any spaces, the next token is NIL (nothing is consumed).
    bool nilAhead() const {
        const char* q = p_;
        while (q < end_ && *q == ' ') {
            ++q;
        }
        return end_ - q >= 3 && (q[0] | 0x20) == 'n' && (q[1] | 0x20) == 'i' &&
               (q[2] | 0x20) == 'l' && (end_ - q == 3 || !isAtomByte(q[3]));
    }

    // The next character past any spaces ('\0' at the end; nothing is consumed).
    char charAhead() const {
        const char* q = p_;
        while (q < end_ && *q == ' ') {
            ++q;
        }
        return q < end_ ? *q : '\0';
    }

    // Unescapes in place: out marks where the next byte is written and falls one behind p_ for
    // each backslash, so it can never overtake the reader. The content a\"b takes four bytes and
    // comes back as a view of three, a"b. No memory is allocated, but the bytes under the view are
    // changed for good.
    Bytes quoted() {
        ++p_;  // opening quote
        char* out = p_;
        const char* s = p_;
        while (p_ < end_) {
            char c = *p_;
            if (c == '"') {
                ++p_;
                return Bytes(s, out - s);
            }
            if (c == '\\') {
                ++p_;
                if (p_ >= end_) {
                    break;
                }
                c = *p_;
            }
            // Tested after the backslash has been handled, so an escaped line break fails like a
            // plain one.
            if (c == '\r' || c == '\n') {
                fail(u"line break inside a quoted string"_s);
            }
            *out++ = c;
            ++p_;
        }
        fail(u"unterminated quoted string"_s);
    }

    // Reads {n}, a line end and then n bytes taken as they are, whatever they contain. The '~' of
    // a literal8 and the '+' of the non-synchronizing form are accepted and make no difference to
    // the result.
    Bytes literal() {
        if (*p_ == '~') {
            ++p_;  // literal8
        }
        expect('{', u"\"{\"");
        const qint64 n = number();
        if (peek() == '+') {
            ++p_;
        }
        expect('}', u"\"}\" after the literal size");
        if (peek() == '\r') {
            ++p_;
        }
        // Compared with the end of raw_ and not with end_, because the final line end lies behind
        // end_ and p_ may already be there.
        if (p_ >= raw_.constData() + raw_.size() || *p_ != '\n') {
            fail(u"expected a line end after the literal size"_s);
        }
        ++p_;
        // Subtracting the pointers first avoids forming p_ + n, which could lie outside the
        // buffer. It also catches a p_ that has moved past end_: the difference is then negative
        // and even a size of 0 fails.
        if (n > end_ - p_) {
            fail(u"literal longer than the response"_s);
        }
        const Bytes data(p_, qsizetype(n));
        p_ += n;
        return data;
    }

    Bytes string() {
        const char c = peek();
        if (c == '"') {
            return quoted();
        }
        if (c == '{' || c == '~') {
            return literal();
        }
        fail(u"expected a string"_s);
    }

    Bytes nstring() {
        if (tryNil()) {
            return {};
        }
        return string();
    }

    // A string, NIL or (leniently) a bare atom, as some servers send media types.
    Bytes nstringOrAtom() {
        if (tryNil()) {
            return {};
        }
        const char c = peek();
        if (c == '"' || c == '{' || c == '~') {
            return string();
        }
        return atom();
    }

    Bytes astring() {
        const char c = peek();
        if (c == '"' || c == '{' || c == '~') {
            return string();
        }
        return atomOrBracket(u"expected an atom or a string"_s);
    }

    // A run of atom characters and ']' (an astring's characters, RFC 3501); fails
    // with `what` when there is none.
    Bytes atomOrBracket(const QString& what) {
        const char* s = p_;
        while (p_ < end_ && (isAtomByte(*p_) || *p_ == ']')) {
            ++p_;
        }
        if (p_ == s) {
            fail(what);
        }
        return Bytes(s, p_ - s);
    }

    // A flag: "\Seen", "\*", "$Label", "Keyword".
    Bytes flag() {
        const char* s = p_;
        if (peek() == '\\') {
            ++p_;
            if (peek() == '*') {
                ++p_;
                return Bytes(s, p_ - s);
            }
        }
        while (p_ < end_ && isAtomByte(*p_)) {
            ++p_;
        }
        if (p_ == s || (p_ - s == 1 && *s == '\\')) {
            fail(u"expected a flag"_s);
        }
        return Bytes(s, p_ - s);
    }

    // Calls each once per element until the closing parenthesis. Spaces between elements are
    // optional, so "(a)(b)" reads like "(a) (b)". The callback has to consume at least one byte or
    // fail, otherwise the loop would not end. peek() gives '\0' at the end, so a list that is cut
    // off enters the loop and is caught by atEnd().
    template <class F>
    void parenthesised(const char16_t* what, F&& each) {
        expect('(', what);
        skipSpaces();
        while (peek() != ')') {
            if (atEnd()) {
                fail(u"unterminated list"_s);
            }
            each();
            skipSpaces();
        }
        ++p_;
    }

    // Skips one value by recursion and refuses nesting beyond kMaxDepth. It serves where the
    // grammar expects modest nesting, such as body extensions and LIST data; skipData() is the
    // variant without a limit.
    void skipValue(int depth = 0) {
        if (depth > kMaxDepth) {
            fail(u"lists nested too deeply"_s);
        }
        if (peek() == '(') {
            parenthesised(u"\"(\"", [&] { skipValue(depth + 1); });
        } else {
            skipScalar();
        }
    }

    // Passes over one value that is not a list.
    void skipScalar() {
        const char c = peek();
        if (c == '"' || c == '{' || c == '~') {
            string();
        } else if (c == '\\') {
            flag();
        } else if (c == '[') {
            sectionSpec();
        } else {
            atomOrBracket(u"unexpected character"_s);
        }
    }

    // Passes over one value of an item this parser does not read (ANNOTATION, a
    // provider's extension), lists nested to any depth included: it is data, so it is
    // walked with a counter rather than by recursion.
    void skipData() {
        // The loop body runs at least once, so a plain value is passed in one turn with depth
        // still 0. For (a (b)) depth goes 1, 2, 1, 0, and the loop stops right behind the last
        // parenthesis.
        qint64 depth = 0;
        do {
            skipSpaces();
            const char c = peek();
            if (c == '(') {
                ++depth;
                ++p_;
            } else if (c == ')' && depth > 0) {
                --depth;
                ++p_;
            } else if (atEnd()) {
                fail(u"unterminated list"_s);
            } else {
                skipScalar();
            }
        } while (depth > 0);
    }

    QString restText() {
        const char* s = p_;
        // Response text is a single line. If it happens to end in something like {12}, the framing
        // takes the following bytes for a literal and joins them to this response; failing here
        // reports that instead of passing the extra lines off as text.
        if (std::memchr(s, '\n', size_t(end_ - s))) {
            fail(u"line break inside response text"_s);
        }
        p_ = end_;
        return QString::fromUtf8(s, end_ - s);
    }

    void expectEnd() {
        skipSpaces();
        if (!atEnd()) {
            fail(u"unexpected data after the response"_s);
        }
    }

    // ---- responses ----

    std::optional<Status> statusWord() {
        // When the word is no status, p_ goes back to its start. untagged() then reads the same
        // word again as a response name, and parse() reports its error at the word and not behind
        // it.
        char* save = p_;
        const Bytes w = atom();
        if (equalsIgnoreCase(w, "OK")) {
            return Status::ok;
        }
        if (equalsIgnoreCase(w, "NO")) {
            return Status::no;
        }
        if (equalsIgnoreCase(w, "BAD")) {
            return Status::bad;
        }
        if (equalsIgnoreCase(w, "PREAUTH")) {
            return Status::preauth;
        }
        if (equalsIgnoreCase(w, "BYE")) {
            return Status::bye;
        }
        p_ = save;
        return std::nullopt;
    }

    StatusResponse statusRest(QByteArray tag, Status status) {
        StatusResponse r;
        r.tag = std::move(tag);
        r.status = status;
        skipSpaces();
        if (peek() == '[') {
            ++p_;
            const char* s = p_;
            while (p_ < end_ && *p_ != ' ' && *p_ != ']') {
                ++p_;
            }
            if (p_ == s) {
                fail(u"empty response code"_s);
            }
            r.code = upper(Bytes(s, p_ - s));
            if (peek() == ' ') {
                ++p_;
                const char* d = p_;
                int depth = 0;
                // The code ends at the first ']' outside parentheses and quoted strings. In
                // [PERMANENTFLAGS (\Seen \*)] depth is 1 within the list and 0 again at the
                // bracket, so the data runs from "(" to ")".
                while (p_ < end_ && !(*p_ == ']' && depth == 0)) {
                    if (*p_ == '(') {
                        ++depth;
                    } else if (*p_ == ')') {
                        --depth;
                    } else if (*p_ == '"') {
                        quoted();
                        continue;
                    } else if (*p_ == '\r' || *p_ == '\n') {
                        fail(u"line break inside a response code"_s);
                    }
                    ++p_;
                }
                r.codeData = QByteArray(d, p_ - d);
            }
            expect(']', u"\"]\" closing the response code");
            skipSpaces();
        }
        r.text = restText();
        return r;
    }

    // A leading digit means a message number or count, with the keyword behind it. Otherwise the
    // statuses are tried first, then the keywords. What is not recognised becomes an OtherResponse
    // rather than an error, so an unfamiliar extension does not disturb the session.
    Response untagged() {
        if (isDigit(peek())) {
            const qint64 n = number();
            sp();
            const Bytes kind = atom();
            if (equalsIgnoreCase(kind, "FETCH")) {
                sp();
                return fetch(n);
            }
            MessageCountResponse count;
            count.number = n;
            if (equalsIgnoreCase(kind, "EXISTS")) {
                count.kind = MessageCountResponse::Kind::exists;
            } else if (equalsIgnoreCase(kind, "RECENT")) {
                count.kind = MessageCountResponse::Kind::recent;
            } else if (equalsIgnoreCase(kind, "EXPUNGE")) {
                count.kind = MessageCountResponse::Kind::expunge;
            } else {
                return other(kind);
            }
            expectEnd();
            return count;
        }
        if (const auto status = statusWord()) {
            return statusRest({}, *status);
        }
        const Bytes word = atom();
        if (equalsIgnoreCase(word, "CAPABILITY")) {
            CapabilityResponse caps;
            while (trySp()) {
                // A space at the end of the line is accepted: trySp() has consumed it, and calling
                // atom() on nothing would fail.
                if (atEnd()) {
                    break;
                }
                caps.capabilities.append(upper(atom()));
            }
            expectEnd();
            return caps;
        }
        if (equalsIgnoreCase(word, "LIST") || equalsIgnoreCase(word, "LSUB")) {
            return list(equalsIgnoreCase(word, "LSUB"));
        }
        if (equalsIgnoreCase(word, "FLAGS")) {
            sp();
            FlagsResponse flags;
            parenthesised(u"\"(\" opening the flag list", [&] {
                const Bytes f = flag();
                flags.flags.append(QByteArray(f.data(), f.size()));
            });
            expectEnd();
            return flags;
        }
        if (equalsIgnoreCase(word, "VANISHED")) {
            return vanished();
        }
        if (equalsIgnoreCase(word, "SEARCH")) {
            SearchResponse search;
            while (trySp()) {
                if (peek() == '(') {
                    skipValue();  // (MODSEQ n)
                } else if (!atEnd()) {
                    search.numbers.append(number());
                }
            }
            expectEnd();
            return search;
        }
        return other(word);
    }

    VanishedResponse vanished() {
        VanishedResponse r;
        sp();
        if (peek() == '(') {
            parenthesised(u"\"(\" opening the VANISHED tags",
                          [&] { r.earlier = equalsIgnoreCase(atom(), "EARLIER") || r.earlier; });
            sp();
        }
        while (true) {
            const qint64 from = number();
            qint64 to = from;
            if (peek() == ':') {
                ++p_;
                to = number();
            }
            // The protocol lets a server write 5:3 for 3:5. Sorting the ends here is what allows
            // VanishedResponse::contains() to test against the first as the lower one. A single
            // UID 9 is stored as 9, 9.
            r.ranges.append({std::min(from, to), std::max(from, to)});
            if (peek() != ',') {
                break;
            }
            ++p_;
        }
        expectEnd();
        return r;
    }

    // Keeps the rest of the response as raw bytes, without its final line end. Unlike restText()
    // it accepts line breaks, since such data may contain literals.
    OtherResponse other(Bytes name) {
        OtherResponse r;
        r.name = upper(name);
        skipSpaces();
        r.text = QByteArray(p_, end_ - p_);
        p_ = end_;
        return r;
    }

    ListResponse list(bool lsub) {
        ListResponse r;
        r.lsub = lsub;
        sp();
        parenthesised(u"\"(\" opening the folder attributes", [&] {
            const Bytes f = flag();
            r.attributes.append(QByteArray(f.data(), f.size()));
        });
        sp();
        if (!tryNil()) {
            if (peek() != '"') {
                fail(u"expected the hierarchy delimiter"_s);
            }
            const Bytes d = quoted();
            if (d.size() > 1) {
                fail(u"the hierarchy delimiter must be one character"_s);
            }
            // Some servers send "" for a flat name space: the same as NIL.
            if (d.size() == 1) {
                r.delimiter = QChar(char16_t(uchar(d[0])));
            }
        }
        sp();
        const Bytes name = astring();
        // INBOX is the one mailbox name that ignores case, so every spelling is mapped to "INBOX"
        // and folders can be compared by path. Other names keep their case and are decoded.
        if (equalsIgnoreCase(name, "INBOX")) {
            r.path = u"INBOX"_s;
        } else {
            r.path = decodeMailboxName(name);
        }
        r.name = r.path;
        if (!r.delimiter.isNull()) {
            // The last level is what follows the last delimiter: with '/', "Work/2024/Bills" gives
            // "Bills". Without a delimiter, or when the path does not contain it, name stays equal
            // to the path.
            const qsizetype cut = r.path.lastIndexOf(r.delimiter);
            if (cut >= 0) {
                r.name = r.path.mid(cut + 1);
            }
        }
        while (trySp()) {
            if (!atEnd()) {
                skipValue();  // LIST-EXTENDED data
            }
        }
        expectEnd();
        return r;
    }

    // ---- FETCH ----

    Bytes sectionSpec() {
        expect('[', u"\"[\"");
        const char* s = p_;
        int depth = 0;
        // Looks for the ']' that closes the section. One inside parentheses or a quoted string
        // does not count, because HEADER.FIELDS carries a list of header names that may be quoted.
        while (true) {
            if (atEnd()) {
                fail(u"unterminated section"_s);
            }
            const char c = *p_;
            if (c == ']' && depth == 0) {
                break;
            }
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth < 0) {
                    fail(u"unbalanced parenthesis in a section"_s);
                }
            } else if (c == '"') {
                quoted();
                continue;
            } else if (c == '\r' || c == '\n') {
                fail(u"line break inside a section"_s);
            }
            ++p_;
        }
        const Bytes spec(s, p_ - s);
        ++p_;
        return spec;
    }

    // Helpers such as envelope() and body() add to the tables through f_, which points at the
    // local f while the items are read and is cleared before f is returned. If an item fails, the
    // exception discards both f and this parser, so no half-read response gets out.
    FetchResponse fetch(qint64 seq) {
        FetchResponse f;
        f.seq = seq;
        f_ = &f;
        parenthesised(u"\"(\" opening the FETCH items", [&] { fetchItem(f); });
        expectEnd();
        f_ = nullptr;
        f.raw_ = raw_;  // shares the bytes every view points into
        return f;
    }

    void fetchItem(FetchResponse& f, bool wrapped = false) {
        if (peek() == '(' && !wrapped) {
            // Items wrapped in a list of their own, as a few servers send them (one level:
            // deeper nesting is no server's habit and fails as malformed).
            parenthesised(u"\"(\" opening the FETCH items", [&] { fetchItem(f, true); });
            return;
        }
        const char* s = p_;
        // '[' is an atom character, so the name has to be stopped there by hand; otherwise
        // BODY[1.2] would be read as one long name.
        while (p_ < end_ && isAtomByte(*p_) && *p_ != '[') {
            ++p_;
        }
        if (p_ == s) {
            fail(u"expected a FETCH item name"_s);
        }
        const Bytes name(s, p_ - s);
        if (peek() == '[') {
            Section section;
            section.spec = sectionSpec();
            if (peek() == '<') {
                ++p_;
                section.origin = number();
                expect('>', u"\">\" closing the origin");
            }
            const bool data = equalsIgnoreCase(name, "BODY") || equalsIgnoreCase(name, "BINARY");
            // The closing parenthesis is looked for before sp() runs, since sp() would fail when
            // ')' follows the bracket directly.
            if (charAhead() == ')') {
                // A section without a value (seen at the end of a FETCH): as NIL.
                if (data) {
                    f.sections_.push_back(section);
                }
                return;
            }
            sp();
            if (data) {
                section.data = nstring();
                f.sections_.push_back(section);
            } else {
                skipValue();  // BINARY.SIZE[…] n and the like
            }
            return;
        }
        if (charAhead() == ')') {
            return;  // an item without a value: nothing to read
        }
        sp();
        // BODY here is the form without brackets, which carries a body structure; the BODY[...]
        // form has already returned above. After a NIL the fields keep the defaults that mean
        // absent.
        if ((equalsIgnoreCase(name, "ENVELOPE") || equalsIgnoreCase(name, "BODYSTRUCTURE") ||
             equalsIgnoreCase(name, "BODY") || equalsIgnoreCase(name, "RFC822.SIZE")) &&
            tryNil()) {
            return;  // NIL where a value belongs: the item is absent
        }
        if (equalsIgnoreCase(name, "UID")) {
            f.uid = number();
        } else if (equalsIgnoreCase(name, "FLAGS")) {
            f.hasFlags = true;
            parenthesised(u"\"(\" opening the flags", [&] { f.flags_.push_back(flag()); });
        } else if (equalsIgnoreCase(name, "RFC822.SIZE")) {
            f.size = number();
        } else if (equalsIgnoreCase(name, "MODSEQ")) {
            expect('(', u"\"(\" opening the MODSEQ value");
            skipSpaces();
            // Some servers send a negative value (or zero) for a message whose
            // mod-sequence they do not know: it stays unknown (0).
            if (peek() == '-') {
                ++p_;
                if (!isDigit(peek())) {
                    fail(u"expected a number"_s);
                }
                while (isDigit(peek())) {
                    ++p_;
                }
            } else {
                f.modseq = number();
            }
            skipSpaces();
            expect(')', u"\")\" closing the MODSEQ value");
        } else if (equalsIgnoreCase(name, "INTERNALDATE")) {
            f.internalDate = nstring();
        } else if (equalsIgnoreCase(name, "ENVELOPE")) {
            f.envelope = envelope();
        } else if (equalsIgnoreCase(name, "BODYSTRUCTURE") || equalsIgnoreCase(name, "BODY")) {
            // FetchResponse takes parts()[0] as the root, and writeFetch() prints from there. A
            // second structure would be appended to the same table with no way to reach it.
            if (!f.parts_.empty()) {
                fail(u"second body structure in one response"_s);
            }
            f.parts_.reserve(4);
            // The root gets its number afterwards, because only body() finds out which kind it is.
            // A message with a single part is section "1", while a top multipart has no number and
            // its children start at "1".
            const int root = body(-1, 0);
            f.parts_[size_t(root)].number = f.parts_[size_t(root)].multipart ? 0 : 1;
        } else if (equalsIgnoreCase(name, "RFC822") || equalsIgnoreCase(name, "RFC822.HEADER") ||
                   equalsIgnoreCase(name, "RFC822.TEXT")) {
            Section section;
            // The old item names are stored under the matching BODY[] spec: sliced(7) cuts
            // "RFC822." off, so RFC822.HEADER becomes "HEADER" and RFC822.TEXT becomes "TEXT".
            // Plain RFC822 is the whole message and gets an empty spec that is not null, as BODY[]
            // does.
            section.spec = name.size() > 6 ? name.sliced(7) : Bytes("", 0);
            section.data = nstring();
            f.sections_.push_back(section);
        } else {
            skipData();
        }
    }

    Range addressList() {
        Range r;
        // All lists of a response share one table, and a list is the stretch added while it was
        // read: if 2 addresses are there already and 3 follow, the range is 2 to 5. NIL gives an
        // empty range at the current end, which addresses() can still slice.
        r.begin = r.end = int(f_->addresses_.size());
        if (tryNil()) {
            return r;
        }
        parenthesised(u"\"(\" opening an address list", [&] {
            expect('(', u"\"(\" opening an address");
            Address a;
            a.name = nstring();
            sp();
            a.adl = nstring();
            sp();
            a.mailbox = nstring();
            sp();
            a.host = nstring();
            skipSpaces();
            expect(')', u"\")\" closing an address");
            f_->addresses_.push_back(a);
        });
        r.end = int(f_->addresses_.size());
        return r;
    }

    // The ten fields come in a fixed order and each must be present, if only as NIL. The envelope
    // is stored after it has been read completely, and its index is returned because a pointer
    // into the vector would not survive the next push.
    int envelope() {
        expect('(', u"\"(\" opening the envelope");
        Envelope e;
        e.date = nstring();
        sp();
        e.subject = nstring();
        sp();
        e.from = addressList();
        sp();
        e.sender = addressList();
        sp();
        e.replyTo = addressList();
        sp();
        e.to = addressList();
        sp();
        e.cc = addressList();
        sp();
        e.bcc = addressList();
        sp();
        e.inReplyTo = nstring();
        sp();
        e.messageId = nstring();
        skipSpaces();
        expect(')', u"\")\" closing the envelope");
        f_->envelopes_.push_back(e);
        return int(f_->envelopes_.size()) - 1;
    }

    Range paramList() {
        Range r;
        r.begin = r.end = int(f_->params_.size());
        if (tryNil()) {
            return r;
        }
        parenthesised(u"\"(\" opening a parameter list", [&] {
            Param param;
            param.name = nstringOrAtom();
            sp();
            param.value = nstringOrAtom();
            f_->params_.push_back(param);
        });
        r.end = int(f_->params_.size());
        return r;
    }

    void disposition(int index) {
        // Three shapes are accepted: NIL, a bare type, and the standard list of a type with its
        // parameters. NIL leaves the field null, which means no disposition.
        if (tryNil()) {
            return;
        }
        if (peek() != '(') {
            f_->parts_[size_t(index)].disposition = nstringOrAtom();
            return;
        }
        ++p_;
        skipSpaces();
        const Bytes type = nstringOrAtom();
        Range params;
        params.begin = params.end = int(f_->params_.size());
        if (trySp() && peek() != ')') {
            params = paramList();
        }
        skipSpaces();
        expect(')', u"\")\" closing the disposition");
        BodyPart& part = f_->parts_[size_t(index)];
        // A list was sent, so there is a disposition even if its type is NIL. The empty view that
        // is not null records that, and writePart() then still prints the parameters.
        part.disposition = type.isNull() ? Bytes("", 0) : type;
        part.dispositionParams = params;
    }

    // Disposition, language, location and extension data of a part, when present.
    void extensions(int index, bool multipart) {
        // The extension fields are positional and a server may stop after any of them, so each
        // step asks whether another one follows and returns if not. A single part starts with its
        // MD5 value, which a multipart does not have; from the disposition on, both are alike.
        if (!multipart) {
            f_->parts_[size_t(index)].md5 = nstringOrSkip();
            if (!trySp() || peek() == ')') {
                return;
            }
        }
        disposition(index);
        if (!trySp() || peek() == ')') {
            return;
        }
        skipValue();  // language
        if (!trySp() || peek() == ')') {
            return;
        }
        f_->parts_[size_t(index)].location = nstringOrSkip();
        while (trySp() && peek() != ')') {
            skipValue();
        }
    }

    // The line count of a text or message part, when one follows (NIL: none).
    void readLines(int index) {
        // Looks ahead without consuming, because the space must still be there for the caller when
        // something else follows, such as a quoted MD5 value. A number or NIL in this place is
        // taken as the line count.
        if (peek() != ' ' || !(isDigit(charAhead()) || nilAhead())) {
            return;
        }
        sp();
        if (!tryNil()) {
            f_->parts_[size_t(index)].lines = number();
        }
    }

    Bytes nstringOrSkip() {
        const char c = peek();
        if (c == '(') {
            skipValue();
            return {};
        }
        return nstringOrAtom();
    }

    // Reads one part with everything below it and returns its index. A part enters the table
    // before its children, which gives the depth-first order and puts the root at 0. A two-part
    // message yields 0 for the multipart, with firstChild 1, and then 1 and 2, joined by
    // nextSibling.
    int body(int parent, int ordinalNumber, int depth = 0) {
        if (depth > kMaxDepth) {
            fail(u"body structure nested too deeply"_s);
        }
        expect('(', u"\"(\" opening a body part");
        const int index = int(f_->parts_.size());
        f_->parts_.emplace_back();
        // Parts are addressed by index in each step because the recursion appends to parts_, and a
        // reallocation would leave a reference or pointer dangling. The references further down
        // are used only where no part is added.
        f_->parts_[size_t(index)].parent = parent;
        f_->parts_[size_t(index)].number = ordinalNumber;
        if (peek() == '(') {
            f_->parts_[size_t(index)].multipart = true;
            f_->parts_[size_t(index)].type = Bytes("multipart");
            int previous = -1;
            int ordinal = 0;
            // Children follow one another with or without spaces. Their ordinals start at 1 and
            // become their section numbers; previous remembers the last child so that the next can
            // be linked to it.
            while (peek() == '(') {
                const int child = body(index, ++ordinal, depth + 1);
                if (previous < 0) {
                    f_->parts_[size_t(index)].firstChild = child;
                } else {
                    f_->parts_[size_t(previous)].nextSibling = child;
                }
                previous = child;
                skipSpaces();
            }
            if (peek() != ')') {
                f_->parts_[size_t(index)].subtype = nstringOrAtom();
                if (trySp() && peek() != ')') {
                    f_->parts_[size_t(index)].params = paramList();
                    if (trySp() && peek() != ')') {
                        extensions(index, true);
                    }
                }
            }
            skipSpaces();
            expect(')', u"\")\" closing a multipart");
            return index;
        }
        {
            const Bytes type = nstringOrAtom();
            sp();
            const Bytes subtype = nstringOrAtom();
            sp();
            const Range params = paramList();
            sp();
            const Bytes id = nstring();
            sp();
            const Bytes description = nstring();
            sp();
            const Bytes encoding = nstringOrAtom();
            sp();
            qint64 size = 0;
            if (!tryNil()) {
                size = number();
            }
            BodyPart& part = f_->parts_[size_t(index)];
            part.type = type;
            part.subtype = subtype;
            part.params = params;
            part.id = id;
            part.description = description;
            part.encoding = encoding;
            part.size = size;
        }
        const BodyPart& part = f_->parts_[size_t(index)];
        // Both answers are worked out before body() is called again below, since part may refer to
        // moved memory after that.
        const bool message =
            equalsIgnoreCase(part.type, "MESSAGE") &&
            (equalsIgnoreCase(part.subtype, "RFC822") || equalsIgnoreCase(part.subtype, "GLOBAL"));
        const bool text = equalsIgnoreCase(part.type, "TEXT");
        // NIL stands for an envelope, a structure or a line count a server left out.
        if (message && peek() == ' ' && (charAhead() == '(' || nilAhead())) {
            sp();
            if (!tryNil()) {
                const int env = envelope();
                f_->parts_[size_t(index)].envelope = env;
            }
            sp();
            if (!tryNil()) {
                const int child = body(index, 1, depth + 1);
                // The same rule as for the root. If an attached message is part 2, its multipart
                // gets 0 and the first child inside becomes "2.1"; a message with a single part
                // gets 1 and is "2.1" as well.
                f_->parts_[size_t(child)].number = f_->parts_[size_t(child)].multipart ? 0 : 1;
                f_->parts_[size_t(index)].firstChild = child;
            }
            readLines(index);
        } else if (text) {
            readLines(index);
        }
        if (trySp() && peek() != ')') {
            extensions(index, false);
        }
        skipSpaces();
        expect(')', u"\")\" closing a body part");
        return index;
    }

    QByteArray raw_;
    qint64 line_;
    // base_ is the first byte, p_ the next one to read and end_ the position before the final line
    // end. All three point into raw_, so nothing may resize or replace raw_ during the parse.
    char* base_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
    FetchResponse* f_ = nullptr;
};

// Takes the bytes by value because they are rewritten while being read. line is the stream line on
// which the response starts and serves for error positions.
Response parseResponse(QByteArray bytes, qint64 line) {
    return ResponseParser(std::move(bytes), line).parse();
}

// ---- framing ----

void Parser::compact() {
    // Drops the bytes before start_, which belong to finished responses, and moves the other
    // positions back by the same amount. literalFrom_ is moved only when it is set, because -1
    // means no literal is waiting to be counted.
    if (start_ == 0) {
        return;
    }
    if (start_ >= buf_.size()) {
        scan_ -= start_;
        lineStart_ -= start_;
        if (literalFrom_ >= 0) {
            literalFrom_ -= start_;
        }
        buf_.resize(0);
        start_ = 0;
        return;
    }
    // Moving the remainder costs time, so it waits until 64 KB or half of the buffer is consumed.
    // With 100000 bytes buffered, a start_ of 10000 stays as it is, while 50000 is removed.
    if (start_ < (64 << 10) && start_ < buf_.size() / 2) {
        return;
    }
    buf_.remove(0, start_);
    scan_ -= start_;
    lineStart_ -= start_;
    if (literalFrom_ >= 0) {
        literalFrom_ -= start_;
    }
    start_ = 0;
}

void Parser::feed(QByteArrayView bytes) {
    compact();
    buf_.append(bytes);
}

// Lets the caller write straight into the buffer, for example from a socket, without a copy in
// between. The n bytes already count as part of buf_ although their content is undefined, so
// commit() has to follow before next() or another reserve(). The pointer holds until the buffer
// changes again.
char* Parser::reserve(qsizetype n) {
    compact();
    const qsizetype size = buf_.size();
    if (buf_.capacity() < size + n) {
        buf_.reserve(std::max(size + n, buf_.capacity() * 2));
    }
    buf_.resize(size + n);
    reserved_ = n;
    return buf_.data() + size;
}

void Parser::commit(qsizetype written) {
    // Takes back the unused part of the reservation: with 100 bytes buffered, 50 reserved and 20
    // written, the size goes from 150 to 120. A negative count, as a failed read returns, is
    // clamped to 0 and removes the whole reservation.
    buf_.resize(buf_.size() - reserved_ + std::clamp<qsizetype>(written, 0, reserved_));
    reserved_ = 0;
}

// Returns n when the line between from and to ends in {n} or {n+}, otherwise -1. It works
// backwards: in "* 1 FETCH (BODY[] {5}" it drops a CR, steps over '}', passes the digit and stops
// at '{', which gives 5. A '~' before the brace needs no handling.
qint64 Parser::literalAtEnd(qsizetype from, qsizetype to) const {
    const char* data = buf_.constData();
    qsizetype e = to;
    if (e > from && data[e - 1] == '\r') {
        --e;
    }
    if (e - from < 3 || data[e - 1] != '}') {
        return -1;
    }
    qsizetype i = e - 2;
    if (data[i] == '+') {
        --i;
    }
    const qsizetype digitsEnd = i + 1;
    while (i >= from && isDigit(data[i])) {
        --i;
    }
    // There must be a brace and between 1 and 12 digits. Twelve digits keep n below a million
    // million, so the sum after this cannot overflow.
    if (i < from || data[i] != '{' || i + 1 == digitsEnd || digitsEnd - (i + 1) > 12) {
        return -1;
    }
    qint64 n = 0;
    for (qsizetype k = i + 1; k < digitsEnd; ++k) {
        n = n * 10 + (data[k] - '0');
    }
    return n;
}

namespace {

// The tag a response starts with, for telling which command an unreadable one belongs
// to; empty when it is untagged, a continuation request, or starts with no tag at all.
QByteArray tagOf(QByteArrayView response) {
    // Only the first 64 bytes are searched for the space that ends the tag. Without one there, the
    // length becomes 0 and the result is empty, as it is when a character occurs that no tag may
    // contain.
    QByteArrayView tag = response.first(std::min<qsizetype>(response.size(), 64));
    tag = tag.first(std::max<qsizetype>(tag.indexOf(' '), 0));
    const bool isTag = std::all_of(tag.cbegin(), tag.cend(), [](char c) {
        return c > 0x20 && c < 0x7f && !std::strchr("(){%*\"\\]+", c);
    });
    return isTag ? tag.toByteArray() : QByteArray();
}

}  // namespace

// Returns one response per call, or nothing when more bytes are needed, so it is called until it
// returns nothing. All progress is kept in members: scan_ is where the search goes on, lineStart_
// the start of the current line and start_ the start of the response, which lets a response arrive
// in pieces without rescanning.
std::optional<Response> Parser::next() {
    if (failed_) {
        return std::nullopt;
    }
    while (true) {
        const qsizetype size = buf_.size();
        if (scan_ > size) {
            return std::nullopt;  // literal bytes still missing
        }
        const char* data = buf_.constData();
        if (literalFrom_ >= 0) {
            // Line feeds inside a literal count as stream lines too, but they can be counted only
            // once the literal has arrived in full. literalFrom_ is reset so that the next call
            // does not count them again.
            linesInResponse_ += std::count(data + literalFrom_, data + scan_, '\n');
            literalFrom_ = -1;
        }
        const void* nl = std::memchr(data + scan_, '\n', size_t(size - scan_));
        if (!nl) {
            scan_ = size;
            // Measured from lineStart_, which moves behind each literal, so large literals do not
            // count towards the limit. It stops a server that never sends a line end from growing
            // the buffer without bound. There is no known place to resume, hence failed_.
            if (size - lineStart_ > kMaxLine) {
                failed_ = true;
                throw ParseError(u"server line longer than 16 MB"_s, line_ + linesInResponse_,
                                 size - lineStart_);
            }
            return std::nullopt;
        }
        const qsizetype at = static_cast<const char*>(nl) - data;
        ++linesInResponse_;
        const qint64 literal = literalAtEnd(lineStart_, at);
        if (literal >= 0) {
            if (literal > kMaxLiteral) {
                failed_ = true;
                throw ParseError(u"literal of "_s + QString::number(literal) +
                                     u" bytes is larger than allowed"_s,
                                 line_ + linesInResponse_ - 1, at - lineStart_);
            }
            // The search jumps over the literal, so line ends inside it do not end the response.
            // With the line feed at 24 and a size of 5, the literal starts at 25 and the search
            // resumes at 30, which may lie beyond the bytes received so far; the test at the top
            // of the loop waits for them.
            literalFrom_ = at + 1;
            scan_ = at + 1 + literal;
            lineStart_ = scan_;
            continue;
        }
        const QByteArrayView response(data + start_, at + 1 - start_);
        // Parsing rewrites quoted strings, so it works on a copy. The buffer keeps the original,
        // and tagOf() can still read it if parsing fails.
        QByteArray bytes = response.toByteArray();
        const qint64 line = line_;
        line_ += linesInResponse_;
        linesInResponse_ = 0;
        // Everything moves past this response before it is parsed. If the parser throws, the next
        // call begins with the following response and does not meet the same bytes again.
        start_ = lineStart_ = scan_ = at + 1;
        try {
            return parseResponse(std::move(bytes), line);
        } catch (const ParseError& e) {
            // The response is framed: the next one starts after it. (The buffer still
            // holds it: it is compacted only when more bytes are taken in.)
            throw MalformedResponse(e, tagOf(response));
        } catch (...) {
            failed_ = true;
            throw;
        }
    }
}

// For the caller to use when the connection ends with a response unfinished; it changes nothing
// here. Lines are counted anew from start_, since linesInResponse_ leaves out those of a literal
// that has not arrived in full. The position given is the end of the received bytes.
ParseError Parser::truncated() const {
    const char* data = buf_.constData();
    const qsizetype size = buf_.size();
    qint64 lines = 0;
    qsizetype lineBegin = start_;
    for (qsizetype i = start_; i < size; ++i) {
        if (data[i] == '\n') {
            ++lines;
            lineBegin = i + 1;
        }
    }
    return ParseError(u"the stream ended inside a response"_s, line_ + lines, size - lineBegin);
}

}  // namespace quorvel::imap

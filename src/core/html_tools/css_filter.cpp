/*
 * Cuts CSS down to listed properties, value functions, simple selectors and @media groups, and
 * writes what is left in one uniform form. The text becomes a vector of tokens in Tokenizer;
 * Filter walks index ranges of that vector, tests them, and passes accepted tokens to a Writer,
 * which appends to the caller's string. A part that fails its test leaves nothing behind, because
 * the output is cut back to a length saved beforehand. CssPolicy is the shared state: allowRemote
 * decides whether remote addresses stay, and blocked counts those withheld, in kept and dropped
 * declarations alike.
 */
#include "core/html_tools/css_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/html_tools/url_check.h"

namespace quorvel::html {

namespace {

// ---- tokens (CSS Syntax Level 3) ----

enum class T : std::uint8_t {
    ident,
    function,
    atKeyword,
    hash,
    string,
    // A quoted string that met an unescaped line break before its closing quote.
    badString,
    url,
    // An unquoted url() holding a character not allowed there. Its value keeps the part read
    // before that character, which countRemote still checks for a remote address.
    badUrl,
    delim,
    number,
    percentage,
    dimension,
    whitespace,
    // The HTML comment opener. Like the closer in cdc, it is skipped between rules by
    // Filter::rules and makes the check fail inside a prelude or a value.
    cdo,
    cdc,
    colon,
    semicolon,
    comma,
    lbracket,
    rbracket,
    lparen,
    rparen,
    lbrace,
    rbrace,
};

// The strings are copies, so tokens stay usable after the tokenizer is gone. Because escapes are
// undone, a name compares equal however the source spelled it, and writeToken must escape it
// again.
struct Token {
    T type;
    std::string value;  // name, string or address with escapes undone; delim: the character;
                        // numbers: their text as written
    std::string unit;   // dimension
};

// Lies outside the byte range 0 to 255, so a NUL in the input is not mistaken for the end, and the
// character tests below are all false for it.
constexpr int kEof = -1;

// Bytes from 0x80 up count as letters, so a UTF-8 sequence passes through a name byte by byte
// without being decoded.
bool isNameStart(int c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}
bool isHex(int c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isName(int c) {
    return isNameStart(c) || isDigit(c) || c == '-';
}
// CR and FF are missing here because Tokenizer::at() has already turned them into line feeds.
bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n';
}
// Needs a character for which isHex is true. Setting bit 0x20 folds upper case to lower: 'B'
// (0x42) becomes 'b' (0x62), giving 11.
int hexValue(int c) {
    return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; consumeEscape replaces others
// before calling. For example 0xFFFD takes the three-byte branch and yields EF BF BD.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// A single forward pass: p_ never moves back, and lookahead goes through at(k), which may point
// past the end without harm. Damaged input does not stop it; it turns into bad or delimiter tokens
// that the filter then refuses.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view css) : s_(css) {}

    std::vector<Token> all() {
        std::vector<Token> out;
        // A rough guess of one token per four bytes that only saves reallocations; the vector
        // grows if there are more.
        out.reserve(s_.size() / 4 + 1);
        Token t;
        while (next(t)) {
            // The moved-from token is used again on the next round, which works because next()
            // clears both strings before filling them.
            out.push_back(std::move(t));
        }
        return out;
    }

private:
    // The input as the tokenizer sees it: CR and FF are line feeds.
    int at(size_t k = 0) const {
        const size_t i = p_ + k;
        if (i >= s_.size()) {
            return kEof;
        }
        // The cast to unsigned keeps bytes from 0x80 up positive; as a signed char, 0xFF would
        // come out as -1 and look like kEof.
        const auto c = static_cast<unsigned char>(s_[i]);
        return c == '\r' || c == '\f' ? '\n' : c;
    }
    // Steps over one white space character. It looks at the raw bytes, since at() shows CR and LF
    // both as line feeds and could not tell a pair from two breaks. Callers have already checked
    // that white space is there.
    void skipNewline() {
        // CR LF is one line break.
        if (p_ < s_.size() && s_[p_] == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
            ++p_;
        }
        ++p_;
    }
    // A backslash before a line break or the end of input does not begin an escape. Inside strings
    // consumeString handles those two cases itself.
    static bool validEscape(int c1, int c2) { return c1 == '\\' && c2 != '\n' && c2 != kEof; }
    // Looks ahead without consuming. A leading hyphen needs a name start, a second hyphen or an
    // escape after it, so "-a" and "--x" begin an identifier while "-5" does not.
    bool startsIdent(size_t k = 0) const {
        const int c1 = at(k);
        if (c1 == '-') {
            const int c2 = at(k + 1);
            return isNameStart(c2) || c2 == '-' || validEscape(c2, at(k + 2));
        }
        return isNameStart(c1) || validEscape(c1, at(k + 1));
    }
    // Tells "+5", "-.5" and ".5" from a lone sign or dot, which next() then emits as a delimiter.
    // consumeNumeric relies on this having been true.
    bool startsNumber() const {
        const int c1 = at();
        if (c1 == '+' || c1 == '-') {
            return isDigit(at(1)) || (at(1) == '.' && isDigit(at(2)));
        }
        if (c1 == '.') {
            return isDigit(at(1));
        }
        return isDigit(c1);
    }
    // A NUL becomes U+FFFD, so no NUL from the input reaches a token's text. Other bytes are
    // copied as they are, which keeps UTF-8 sequences whole.
    void appendChar(std::string& out, int c) {
        if (c == 0) {
            appendUtf8(out, 0xFFFD);
        } else {
            out.push_back(char(c));
        }
    }
    // After a backslash.
    void consumeEscape(std::string& out) {
        const int c = at();
        if (c == kEof) {
            appendUtf8(out, 0xFFFD);
            return;
        }
        // Up to six hex digits form a code point, and one white space character after them belongs
        // to the escape. "\41 b" therefore gives "A" and then "b", while without the space "\41b"
        // would be the single code point 0x41B.
        if (isHex(c)) {
            char32_t cp = 0;
            for (int n = 0; n < 6 && isHex(at()); ++n) {
                cp = cp * 16 + char32_t(hexValue(at()));
                ++p_;
            }
            if (isSpace(at())) {
                skipNewline();
            }
            // Zero, surrogates and values past the Unicode range have no valid UTF-8 form;
            // appendUtf8 does not check for them.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
                cp = 0xFFFD;
            }
            appendUtf8(out, cp);
            return;
        }
        // Any other character stands for itself. For a multi-byte character only its first byte is
        // taken here; the caller's loop picks up the rest as ordinary characters.
        appendChar(out, c);
        ++p_;
    }
    // May append nothing when the current character cannot be part of a name, so callers test for
    // a name start, or a name character after '#', first.
    void consumeName(std::string& out) {
        for (;;) {
            const int c = at();
            if (isName(c)) {
                appendChar(out, c);
                ++p_;
            } else if (validEscape(c, at(1))) {
                ++p_;
                consumeEscape(out);
            } else {
                return;
            }
        }
    }
    // Loops because comments may follow one another directly. An unclosed comment swallows the
    // rest of the input. No token is produced, so the names on both sides of a comment end up
    // adjacent and Writer has to part them again.
    void consumeComments() {
        while (at() == '/' && at(1) == '*') {
            const size_t end = s_.find("*/", p_ + 2);
            p_ = end == std::string_view::npos ? s_.size() : end + 2;
        }
    }
    // Called with the opening quote already consumed. The end of input also closes the string,
    // which stays a good string token, and writeString later supplies the missing quote.
    void consumeString(Token& t, int quote) {
        t.type = T::string;
        for (;;) {
            const int c = at();
            if (c == kEof || c == quote) {
                if (c != kEof) {
                    ++p_;
                }
                return;
            }
            if (c == '\n') {
                t.type = T::badString;  // the line break stays for the next token
                return;
            }
            // Three cases: a backslash at the very end is dropped, one before a line break joins
            // the two lines and adds nothing, and anything else is an escape.
            if (c == '\\') {
                if (at(1) == kEof) {
                    ++p_;
                } else if (at(1) == '\n') {
                    ++p_;
                    skipNewline();
                } else {
                    ++p_;
                    consumeEscape(t.value);
                }
                continue;
            }
            appendChar(t.value, c);
            ++p_;
        }
    }
    // Discards the rest of a malformed url() through its closing parenthesis, so that the
    // leftovers are not read as further tokens.
    void consumeBadUrlRest() {
        for (;;) {
            const int c = at();
            if (c == kEof) {
                return;
            }
            ++p_;
            if (c == ')') {
                return;
            }
            // An escaped ")" must not end the address, so the whole escape is read and thrown
            // away.
            if (validEscape(c, at())) {
                std::string ignored;
                consumeEscape(ignored);
            }
        }
    }
    // After "url(" when the address is not quoted.
    void consumeUrl(Token& t) {
        // Assumed until a forbidden character turns up. An address cut off by the end of input
        // counts as complete.
        t.type = T::url;
        while (isSpace(at())) {
            ++p_;
        }
        for (;;) {
            const int c = at();
            if (c == ')' || c == kEof) {
                if (c != kEof) {
                    ++p_;
                }
                return;
            }
            // White space may only trail the address. If something else follows it, as in "url(a
            // b)", the token becomes badUrl; otherwise the loop goes round once more and the
            // branch above ends it.
            if (isSpace(c)) {
                while (isSpace(at())) {
                    ++p_;
                }
                if (at() == ')' || at() == kEof) {
                    continue;
                }
                t.type = T::badUrl;
                consumeBadUrlRest();
                return;
            }
            // Line breaks and tabs never get here, having been taken as white space above, so this
            // refuses quotes, an opening parenthesis and the remaining control characters, NUL
            // included.
            if (c == '"' || c == '\'' || c == '(' || (c < 0x20 && c != '\t') || c == 0x7F) {
                t.type = T::badUrl;
                consumeBadUrlRest();
                return;
            }
            if (c == '\\') {
                if (validEscape(c, at(1))) {
                    ++p_;
                    consumeEscape(t.value);
                    continue;
                }
                t.type = T::badUrl;
                consumeBadUrlRest();
                return;
            }
            appendChar(t.value, c);
            ++p_;
        }
    }
    // Reads a name and decides by the next character whether it is an identifier, a function or an
    // unquoted address. The parenthesis belongs to the function token and is consumed with it.
    void consumeIdentLike(Token& t) {
        consumeName(t.value);
        if (at() != '(') {
            t.type = T::ident;
            return;
        }
        ++p_;
        // The comparison runs on the name after escapes are undone, so "\75 rl(" is recognised as
        // well: 0x75 is 'u' and the space ends the escape.
        const bool isUrl = t.value.size() == 3 && (t.value[0] | 0x20) == 'u' &&
                           (t.value[1] | 0x20) == 'r' && (t.value[2] | 0x20) == 'l';
        if (isUrl) {
            // Peeks past white space without consuming it. With a quote ahead, url stays a
            // function token followed by a string token, and Filter::valueTokens puts the address
            // together; without one, consumeUrl reads the raw text.
            size_t k = 0;
            while (isSpace(at(k))) {
                ++k;
            }
            if (at(k) != '"' && at(k) != '\'') {
                t.value.clear();
                consumeUrl(t);
                return;
            }
        }
        t.type = T::function;
    }
    // Keeps the number as text, so nothing is rounded or reformatted on output. "+1.5e3px" gives
    // the value "+1.5e3" and the unit "px".
    void consumeNumeric(Token& t) {
        std::string& repr = t.value;
        if (at() == '+' || at() == '-') {
            repr.push_back(char(at()));
            ++p_;
        }
        while (isDigit(at())) {
            repr.push_back(char(at()));
            ++p_;
        }
        // The dot needs a digit after it; in "1." it is left for the next token.
        if (at() == '.' && isDigit(at(1))) {
            repr.push_back('.');
            ++p_;
            while (isDigit(at())) {
                repr.push_back(char(at()));
                ++p_;
            }
        }
        // An "e" is an exponent only when digits follow, directly or after a sign. In "1em" the
        // test fails, so the "e" stays for the unit.
        if ((at() == 'e' || at() == 'E') &&
            (isDigit(at(1)) || ((at(1) == '+' || at(1) == '-') && isDigit(at(2))))) {
            repr.push_back(char(at()));
            ++p_;
            if (at() == '+' || at() == '-') {
                repr.push_back(char(at()));
                ++p_;
            }
            while (isDigit(at())) {
                repr.push_back(char(at()));
                ++p_;
            }
        }
        if (startsIdent()) {
            t.type = T::dimension;
            consumeName(t.unit);
        } else if (at() == '%') {
            ++p_;
            t.type = T::percentage;
        } else {
            t.type = T::number;
        }
    }

    // Produces one token, or returns false at the end of input. A branch that recognises nothing
    // falls through to the delimiter at the bottom, so every successful call consumes input and
    // all() comes to an end.
    bool next(Token& t) {
        consumeComments();
        t.value.clear();
        t.unit.clear();
        const int c = at();
        if (c == kEof) {
            return false;
        }
        if (isSpace(c)) {
            while (isSpace(at())) {
                ++p_;
            }
            t.type = T::whitespace;
            return true;
        }
        if (c == '"' || c == '\'') {
            ++p_;
            consumeString(t, c);
            return true;
        }
        if (c == '#') {
            if (isName(at(1)) || validEscape(at(1), at(2))) {
                ++p_;
                t.type = T::hash;
                consumeName(t.value);
                return true;
            }
        } else if (c == '+' || c == '.') {
            if (startsNumber()) {
                consumeNumeric(t);
                return true;
            }
        } else if (c == '-') {
            // The order matters: "-5" must be tried as a number first, and "-->" before
            // identifiers, because "--" alone already counts as the start of a name.
            if (startsNumber()) {
                consumeNumeric(t);
                return true;
            }
            if (at(1) == '-' && at(2) == '>') {
                p_ += 3;
                t.type = T::cdc;
                return true;
            }
            if (startsIdent()) {
                consumeIdentLike(t);
                return true;
            }
        } else if (c == '<') {
            if (at(1) == '!' && at(2) == '-' && at(3) == '-') {
                p_ += 4;
                t.type = T::cdo;
                return true;
            }
        } else if (c == '@') {
            // Tests one place ahead, behind the "@", which is itself still unconsumed.
            if (startsIdent(1)) {
                ++p_;
                t.type = T::atKeyword;
                consumeName(t.value);
                return true;
            }
        } else if (c == '\\') {
            if (validEscape(c, at(1))) {
                consumeIdentLike(t);
                return true;
            }
        } else if (isDigit(c)) {
            consumeNumeric(t);
            return true;
        } else if (isNameStart(c)) {
            consumeIdentLike(t);
            return true;
        } else {
            // The NUL entry merely fills the last place and is skipped in the loop, so a NUL in
            // the input does not match it and becomes a delimiter.
            static constexpr std::array<std::pair<char, T>, 10> kSingle{{{'(', T::lparen},
                                                                         {')', T::rparen},
                                                                         {',', T::comma},
                                                                         {':', T::colon},
                                                                         {';', T::semicolon},
                                                                         {'[', T::lbracket},
                                                                         {']', T::rbracket},
                                                                         {'{', T::lbrace},
                                                                         {'}', T::rbrace},
                                                                         {'\0', T::delim}}};
            for (const auto& [ch, type] : kSingle) {
                if (ch != '\0' && c == ch) {
                    ++p_;
                    t.type = type;
                    return true;
                }
            }
        }
        ++p_;
        t.type = T::delim;
        // A NUL is stored here as the three bytes of U+FFFD. isDelim and the filter's checks want
        // exactly one byte, so they refuse it.
        appendChar(t.value, c);
        return true;
    }

    // A view, not a copy: the text has to outlive the tokenizer, though not the tokens.
    std::string_view s_;
    // Index of the next unread byte.
    size_t p_ = 0;
};

// ---- writing tokens back ----

void appendHexEscape(std::string& out, unsigned cp) {
    // Writes the shortest hex form, with shift 0 always giving a digit so that zero still has one.
    // The closing space keeps a following hex digit out of the escape: '1' (0x31) becomes "\31 ".
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('\\');
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (cp >> shift) & 0xF;
        if (digit || started || shift == 0) {
            out.push_back(kHex[digit]);
            started = true;
        }
    }
    out.push_back(' ');
}

// A name as an identifier (or, with `asIdent` false, as the name of a hash or unit):
// every character that would end or change the token is escaped.
void writeName(std::string& out, std::string_view name, bool asIdent) {
    // A hyphen by itself would read back as a delimiter, not a name.
    if (asIdent && name == "-") {
        out += "\\-";
        return;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-') {
            out.push_back(char(c));
        } else if (isDigit(c)) {
            // An identifier may not begin with a digit or with a hyphen and a digit, so "1a" is
            // written "\31 a". A plain backslash would not do, because a digit after it starts a
            // hex escape.
            const bool leading = asIdent && (i == 0 || (i == 1 && name[0] == '-'));
            if (leading) {
                appendHexEscape(out, c);
            } else {
                out.push_back(char(c));
            }
        } else if (c < 0x20 || c == 0x7F) {
            // A line break cannot follow a backslash in an escape, so control characters take the
            // hex form.
            appendHexEscape(out, c);
        } else {
            out.push_back('\\');
            out.push_back(char(c));
        }
    }
}

// A unit right after a number: an "e" followed by a digit would read as an exponent.
void writeUnit(std::string& out, std::string_view unit) {
    // A unit "e3" after the number 1, written plainly, would give "1e3", a plain number. Escaping
    // the first letter gives "1\65 3", which is still the number 1 with the unit "e3".
    if (!unit.empty() && (unit[0] == 'e' || unit[0] == 'E') && unit.size() > 1 &&
        (isDigit(unit[1]) || unit[1] == '-' || unit[1] == '+')) {
        appendHexEscape(out, static_cast<unsigned char>(unit[0]));
        writeName(out, unit.substr(1), false);
        return;
    }
    writeName(out, unit, false);
}

// Always uses double quotes, whatever the source used, so a single quote needs no escape. Angle
// brackets are written as hex, so markup such as a closing style tag never stands literally inside
// the string.
void writeString(std::string& out, std::string_view value) {
    out.push_back('"');
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>') {
            appendHexEscape(out, c);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

void writeUrl(std::string& out, std::string_view url) {
    // An address stays unquoted if each byte is printable ASCII and none would end the token or
    // start an escape. Spaces and non-ASCII bytes lead to the quoted form; an empty address passes
    // and gives "url()".
    const bool plain = std::all_of(url.begin(), url.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c > 0x20 && c < 0x7F && c != '"' && c != '\'' && c != '(' && c != ')' && c != '\\' &&
               c != '<' && c != '>';
    });
    out += "url(";
    if (plain) {
        out += url;
    } else {
        writeString(out, url);
    }
    out.push_back(')');
}

// Does not judge: a delimiter is copied unescaped, so callers must have accepted the token
// beforehand. Separation from the previous token is the job of Writer::put.
void writeToken(std::string& out, const Token& t) {
    switch (t.type) {
        case T::ident:
            writeName(out, t.value, true);
            break;
        case T::function:
            writeName(out, t.value, true);
            out.push_back('(');
            break;
        case T::atKeyword:
            out.push_back('@');
            writeName(out, t.value, true);
            break;
        case T::hash:
            out.push_back('#');
            writeName(out, t.value, false);
            break;
        case T::string:
            writeString(out, t.value);
            break;
        case T::url:
            writeUrl(out, t.value);
            break;
        case T::delim:
            out += t.value;
            break;
        case T::number:
            out += t.value;
            break;
        case T::percentage:
            out += t.value;
            out.push_back('%');
            break;
        case T::dimension:
            out += t.value;
            writeUnit(out, t.unit);
            break;
        case T::whitespace:
            out.push_back(' ');
            break;
        case T::colon:
            out.push_back(':');
            break;
        case T::semicolon:
            out.push_back(';');
            break;
        case T::comma:
            out.push_back(',');
            break;
        case T::lbracket:
            out.push_back('[');
            break;
        case T::rbracket:
            out.push_back(']');
            break;
        case T::lparen:
            out.push_back('(');
            break;
        case T::rparen:
            out.push_back(')');
            break;
        case T::lbrace:
            out.push_back('{');
            break;
        case T::rbrace:
            out.push_back('}');
            break;
        case T::badString:
        case T::badUrl:
        case T::cdo:
        case T::cdc:
            break;  // never written: what holds them is dropped
    }
}

bool isDelim(const Token& t, char c) {
    return t.type == T::delim && t.value.size() == 1 && t.value[0] == c;
}

// Two tokens written one after the other that would read back as other tokens get an
// empty comment between them (the pairs of the CSS serialisation rules). Of the first
// token only its type and, for a delimiter, its character matter.
bool needsSeparator(T a, char aDelim, const Token& b) {
    // Tokens that could fuse with a preceding name or number. Without a separator the identifiers
    // "a" and "b" would become "ab".
    const bool bWord = b.type == T::ident || b.type == T::function || b.type == T::url ||
                       b.type == T::number || b.type == T::percentage || b.type == T::dimension ||
                       isDelim(b, '-');
    switch (a) {
        case T::ident:
            // An identifier directly before "(" would turn into a function token.
            return bWord || b.type == T::lparen;
        case T::atKeyword:
        case T::hash:
        case T::dimension:
        case T::number:
            // A number directly before "%" would turn into a percentage.
            return bWord || isDelim(b, '%');
        case T::delim:
            if (aDelim == '#' || aDelim == '-' || aDelim == '@') {
                return bWord;
            }
            if (aDelim == '.' || aDelim == '+') {
                return b.type == T::number || b.type == T::percentage || b.type == T::dimension;
            }
            if (aDelim == '/') {
                // "/" directly before "*" would open a comment and swallow what follows.
                return isDelim(b, '*');
            }
            return false;
        default:
            return false;
    }
}

// Writes tokens with single spaces for white space, none at the ends.
class Writer {
public:
    // Works on one token range. It appends to the string, and its flags describe that range alone,
    // so text already in the string does not influence spacing.
    explicit Writer(std::string& out) : out_(out) {}
    void put(const Token& t) {
        if (t.type == T::whitespace) {
            // The space is only noted, not written. Before the first token it is ignored, a run of
            // them collapses into one, and at the end no token comes to trigger it.
            pendingSpace_ = started_;
            return;
        }
        if (pendingSpace_) {
            out_.push_back(' ');
            pendingSpace_ = false;
        } else if (started_ && needsSeparator(lastType_, lastDelim_, t)) {
            out_ += "/**/";
        }
        writeToken(out_, t);
        started_ = true;
        // Just the type and the delimiter character are remembered, as the token itself may be a
        // temporary.
        lastType_ = t.type;
        lastDelim_ = t.type == T::delim && t.value.size() == 1 ? t.value[0] : '\0';
    }

private:
    std::string& out_;
    bool started_ = false;
    bool pendingSpace_ = false;
    T lastType_ = T::whitespace;
    char lastDelim_ = '\0';
};

// ---- what is kept ----

bool equalsLower(std::string_view name, std::string_view lower) {
    // The second argument must already be lower case. Only ASCII letters are folded, so the result
    // does not depend on the locale and UTF-8 bytes are left alone.
    if (name.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

// A binary search, so a list entry out of byte order can be missed without any error. The name has
// to be in lower case, like the entries.
template <size_t N>
bool inSorted(const std::string_view (&list)[N], std::string_view name) {
    return std::binary_search(list, list + N, name);
}

// Properties that lay out and colour text, boxes and tables. Sorted.
constexpr std::string_view kProperties[] = {
    "background",
    "background-clip",
    "background-color",
    "background-image",
    "background-origin",
    "background-position",
    "background-position-x",
    "background-position-y",
    "background-repeat",
    "background-size",
    "border",
    "border-bottom",
    "border-bottom-color",
    "border-bottom-left-radius",
    "border-bottom-right-radius",
    "border-bottom-style",
    "border-bottom-width",
    "border-collapse",
    "border-color",
    "border-left",
    "border-left-color",
    "border-left-style",
    "border-left-width",
    "border-radius",
    "border-right",
    "border-right-color",
    "border-right-style",
    "border-right-width",
    "border-spacing",
    "border-style",
    "border-top",
    "border-top-color",
    "border-top-left-radius",
    "border-top-right-radius",
    "border-top-style",
    "border-top-width",
    "border-width",
    "box-shadow",
    "box-sizing",
    "caption-side",
    "clear",
    "color",
    "column-count",
    "column-gap",
    "direction",
    "display",
    "empty-cells",
    "float",
    "font",
    "font-family",
    "font-size",
    "font-stretch",
    "font-style",
    "font-variant",
    "font-weight",
    "height",
    "hyphens",
    "letter-spacing",
    "line-height",
    "list-style",
    "list-style-image",
    "list-style-position",
    "list-style-type",
    "margin",
    "margin-bottom",
    "margin-left",
    "margin-right",
    "margin-top",
    "max-height",
    "max-width",
    "min-height",
    "min-width",
    "opacity",
    "outline",
    "overflow",
    "overflow-wrap",
    "overflow-x",
    "overflow-y",
    "padding",
    "padding-bottom",
    "padding-left",
    "padding-right",
    "padding-top",
    "table-layout",
    "text-align",
    "text-decoration",
    "text-decoration-color",
    "text-decoration-line",
    "text-decoration-style",
    "text-indent",
    "text-overflow",
    "text-shadow",
    "text-transform",
    "vertical-align",
    "visibility",
    "white-space",
    "width",
    "word-break",
    "word-spacing",
    "word-wrap",
};

// Value functions that only compute colours, sizes and gradients. Sorted.
constexpr std::string_view kValueFunctions[] = {
    "-webkit-linear-gradient",
    "-webkit-radial-gradient",
    "calc",
    "clamp",
    "hsl",
    "hsla",
    "linear-gradient",
    "max",
    "min",
    "radial-gradient",
    "repeating-linear-gradient",
    "repeating-radial-gradient",
    "rgb",
    "rgba",
};

// Pseudo-class functions of selectors. Sorted.
constexpr std::string_view kSelectorFunctions[] = {
    "dir",         "has",   "is", "lang", "not", "nth-child", "nth-last-child", "nth-last-of-type",
    "nth-of-type", "where",
};

// Applies separately to each value, selector and media query: the 33rd open parenthesis makes the
// check fail. Nested @media groups have their own, smaller limit in Filter::rules.
constexpr int kMaxNesting = 32;

using Tokens = std::vector<Token>;

// The index after the component value that starts at `i` (a whole block or function
// with everything up to its matching end).
size_t skipComponent(const Tokens& tokens, size_t i, size_t end) {
    // Reads tokens[i], so i must be less than end. A token that opens nothing, a stray closer
    // included, counts as one component, which guarantees that callers' loops advance.
    const T open = tokens[i].type;
    if (open != T::function && open != T::lparen && open != T::lbracket && open != T::lbrace) {
        return i + 1;
    }
    // An explicit stack instead of recursion, so deep nesting in the input does not use up the
    // call stack.
    std::vector<T> closers;
    for (; i < end; ++i) {
        switch (tokens[i].type) {
            case T::function:
            case T::lparen:
                closers.push_back(T::rparen);
                break;
            case T::lbracket:
                closers.push_back(T::rbracket);
                break;
            case T::lbrace:
                closers.push_back(T::rbrace);
                break;
            case T::rparen:
            case T::rbracket:
            case T::rbrace:
                // A closer that does not match the innermost opener is ignored: in "( ] )" the
                // bracket is passed over and the component ends after the third token.
                if (!closers.empty() && closers.back() == tokens[i].type) {
                    closers.pop_back();
                    if (closers.empty()) {
                        return i + 1;
                    }
                }
                break;
            default:
                break;
        }
    }
    // Something was left open, so the component takes the rest of the range.
    return end;
}

// Holds no state between calls besides the policy reference. Ranges are half-open index pairs into
// one token vector, so nested blocks are handled without copying tokens.
class Filter {
public:
    explicit Filter(CssPolicy& policy) : policy_(policy) {}

    // Counts the remote addresses in tokens that are being dropped. Strings are looked at too,
    // because an address may be quoted, as in @import. With remote content allowed nothing counts
    // as blocked.
    void countRemote(const Tokens& tokens, size_t from, size_t to) {
        if (policy_.allowRemote) {
            return;
        }
        for (size_t i = from; i < to; ++i) {
            const Token& t = tokens[i];
            if ((t.type == T::url || t.type == T::string || t.type == T::badUrl) &&
                checkUrl(t.value).kind == UrlKind::remote) {
                ++policy_.blocked;
            }
        }
    }

    // Declarations in tokens[from, to): the ones kept, "name: value; …", to `out`.
    void declarations(const Tokens& tokens, size_t from, size_t to, std::string& out) {
        // Concerns this call alone, so no separator is put after text that was in the string
        // before.
        bool first = true;
        size_t i = from;
        while (i < to) {
            const T type = tokens[i].type;
            if (type == T::whitespace || type == T::semicolon) {
                ++i;
                continue;
            }
            size_t end = i;
            // Steps by whole components, so a semicolon inside parentheses or a block does not end
            // the declaration.
            while (end < to && tokens[end].type != T::semicolon) {
                end = skipComponent(tokens, end, to);
            }
            // Taken before the separator is added, so a refused declaration removes its "; " as
            // well. "color: red; position: fixed; width: 1px" comes out as "color: red; width:
            // 1px".
            const size_t mark = out.size();
            if (!first) {
                out += "; ";
            }
            if (declaration(tokens, i, end, out)) {
                first = false;
            } else {
                out.resize(mark);
                // valueTokens has put the counter back by now, so the addresses of a refused
                // declaration are counted once, here.
                countRemote(tokens, i, end);
            }
            i = end;
        }
    }

    // Rules in tokens[from, to): style rules and @media groups, to `out`.
    void rules(const Tokens& tokens, size_t from, size_t to, std::string& out, int depth) {
        size_t i = from;
        while (i < to) {
            const T type = tokens[i].type;
            if (type == T::whitespace || type == T::cdo || type == T::cdc) {
                ++i;
                continue;
            }
            // The prelude runs to the block, or (for an at-rule) to a semicolon.
            const bool at = type == T::atKeyword;
            size_t block = i;
            // Hopping over components keeps a brace inside brackets or parentheses from being
            // taken for the block. In a style rule a semicolon does not end the prelude; it later
            // makes selectorPrelude refuse the whole rule.
            while (block < to && tokens[block].type != T::lbrace &&
                   !(at && tokens[block].type == T::semicolon)) {
                block = skipComponent(tokens, block, to);
            }
            if (block >= to || tokens[block].type != T::lbrace) {
                // The range includes the semicolon if there is one. The next index may pass the
                // end of the range, which the loop condition tolerates.
                countRemote(tokens, i, std::min(block + 1, to));
                i = block + 1;
                continue;  // an at-rule without a block, or a rule cut off at the end
            }
            const size_t end = skipComponent(tokens, block, to);
            // Leaves the closing brace out of the body; when the input ended before one, the body
            // runs to the end.
            const size_t inner =
                end > block + 1 && tokens[end - 1].type == T::rbrace ? end - 1 : end;
            // The prelude is written before it is known whether anything in the body survives, so
            // this length is needed to take it back.
            const size_t mark = out.size();
            bool kept = false;
            if (at) {
                // Groups are kept at depths 0 to 3, that is, four levels of nesting, which also
                // bounds the recursion. Other at-rules with a block are dropped whole, with their
                // remote addresses counted.
                if (depth < 4 && equalsLower(tokens[i].value, "media") &&
                    mediaPrelude(tokens, i + 1, block)) {
                    Writer w(out);
                    writeRange(w, tokens, i, block);
                    out.push_back('{');
                    const size_t body = out.size();
                    rules(tokens, block + 1, inner, out, depth + 1);
                    // An empty body discards the rule along with its prelude. The blocked count is
                    // left alone, since the nested call has already counted what it dropped.
                    kept = out.size() > body;
                    out.push_back('}');
                } else {
                    countRemote(tokens, i, end);
                }
            } else if (selectorPrelude(tokens, i, block)) {
                Writer w(out);
                writeRange(w, tokens, i, block);
                out.push_back('{');
                const size_t body = out.size();
                declarations(tokens, block + 1, inner, out);
                kept = out.size() > body;
                out.push_back('}');
            } else {
                countRemote(tokens, i, end);
            }
            if (!kept) {
                out.resize(mark);
            }
            i = end;
        }
    }

private:
    static void writeRange(Writer& w, const Tokens& tokens, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            w.put(tokens[i]);
        }
    }

    // One "name: value [!important]" in tokens[from, to); false when it is not kept.
    bool declaration(const Tokens& tokens, size_t from, size_t to, std::string& out) {
        // The caller has skipped leading white space, so the name has to be the first token. This
        // refuses forms such as "*width: 1px".
        if (tokens[from].type != T::ident) {
            return false;
        }
        const std::string name = lowered(tokens[from].value);
        size_t i = from + 1;
        while (i < to && tokens[i].type == T::whitespace) {
            ++i;
        }
        // The name was unescaped by the tokenizer and lowered above, so neither escapes nor
        // capitals get past the list. A matching name contains nothing that needs escaping on
        // output.
        if (i >= to || tokens[i].type != T::colon || !inSorted(kProperties, name)) {
            return false;
        }
        size_t vFrom = i + 1;
        size_t vTo = to;
        auto trim = [&] {
            while (vFrom < vTo && tokens[vFrom].type == T::whitespace) {
                ++vFrom;
            }
            while (vTo > vFrom && tokens[vTo - 1].type == T::whitespace) {
                --vTo;
            }
        };
        trim();
        bool important = false;
        // Looks backwards for "important" with a "!" before it and optional white space between.
        // It must come off here, because valueTokens refuses "!" as a delimiter. The second trim
        // removes the space that stood before the mark.
        if (vTo > vFrom && tokens[vTo - 1].type == T::ident &&
            equalsLower(tokens[vTo - 1].value, "important")) {
            size_t bang = vTo - 1;
            while (bang > vFrom && tokens[bang - 1].type == T::whitespace) {
                --bang;
            }
            if (bang > vFrom && isDelim(tokens[bang - 1], '!')) {
                important = true;
                vTo = bang - 1;
                trim();
            }
        }
        // Covers an empty value and one made up of "!important" alone.
        if (vFrom >= vTo) {
            return false;
        }
        // The value is built apart, so a refusal halfway leaves no partial text in the output.
        std::string value;
        if (!valueTokens(tokens, vFrom, vTo, value)) {
            return false;
        }
        out += name;
        out += ": ";
        out += value;
        if (important) {
            out += " !important";
        }
        return true;
    }

    // The address of a url() after the policy: the token to write in its place.
    Token urlReplacement(std::string_view address) {
        // The form returned by checkUrl is what gets written, not the source spelling.
        const CheckedUrl checked = checkUrl(address);
        const bool keep = checked.kind == UrlKind::embedded || checked.kind == UrlKind::relative ||
                          (checked.kind == UrlKind::remote && policy_.allowRemote);
        if (keep) {
            return Token{T::url, checked.url, {}};
        }
        if (checked.kind == UrlKind::remote) {
            ++policy_.blocked;
        }
        // Putting "none" in its place keeps the rest of the declaration usable: a background with
        // a withheld remote image and the colour red becomes "none red". Addresses of other kinds
        // are replaced too but not counted.
        return Token{T::ident, "none", {}};
    }

    bool valueTokens(const Tokens& tokens, size_t from, size_t to, std::string& out) {
        Writer w(out);
        int depth = 0;
        // urlReplacement may raise the counter before a later token spoils the value. Each refusal
        // restores this number, and declarations() then counts the full range: one remote address
        // followed by a bad token gives 1, not 2.
        const int blockedBefore = policy_.blocked;
        for (size_t i = from; i < to; ++i) {
            const Token& t = tokens[i];
            switch (t.type) {
                case T::ident:
                case T::hash:
                case T::number:
                case T::percentage:
                case T::dimension:
                case T::whitespace:
                case T::comma:
                case T::string:
                    w.put(t);
                    break;
                case T::delim:
                    // "!" is absent because declaration() has already taken a valid one off. A
                    // backslash left over from a broken escape is refused here as well.
                    if (t.value.size() != 1 ||
                        std::string_view("/+-*.%").find(t.value[0]) == std::string_view::npos) {
                        policy_.blocked = blockedBefore;
                        return false;
                    }
                    w.put(t);
                    break;
                case T::url:
                    w.put(urlReplacement(t.value));
                    break;
                case T::function: {
                    if (equalsLower(t.value, "url")) {
                        // url("…"): one string and nothing else.
                        size_t k = i + 1;
                        while (k < to && tokens[k].type == T::whitespace) {
                            ++k;
                        }
                        if (k >= to || tokens[k].type != T::string) {
                            policy_.blocked = blockedBefore;
                            return false;
                        }
                        const size_t s = k++;
                        while (k < to && tokens[k].type == T::whitespace) {
                            ++k;
                        }
                        // Anything between the string and the closing parenthesis refuses the
                        // value, but reaching the end of the range is accepted as an implied
                        // close.
                        if (k < to && tokens[k].type != T::rparen) {
                            policy_.blocked = blockedBefore;
                            return false;
                        }
                        w.put(urlReplacement(tokens[s].value));
                        // Continues at the closing parenthesis, which the loop then steps over. It
                        // must not reach the rparen case, since this url( did not raise the depth
                        // and writeUrl writes its own parenthesis.
                        i = k;
                        break;
                    }
                    // The depth rises only for a listed function, as the test stops at an unlisted
                    // name. The name is written in lower case.
                    if (!inSorted(kValueFunctions, lowered(t.value)) || ++depth > kMaxNesting) {
                        policy_.blocked = blockedBefore;
                        return false;
                    }
                    w.put(Token{T::function, lowered(t.value), {}});
                    break;
                }
                case T::lparen:
                    if (++depth > kMaxNesting) {
                        policy_.blocked = blockedBefore;
                        return false;
                    }
                    w.put(t);
                    break;
                case T::rparen:
                    // A closing parenthesis without an opener could end something outside the
                    // value, so the value is refused.
                    if (depth == 0) {
                        policy_.blocked = blockedBefore;
                        return false;
                    }
                    --depth;
                    w.put(t);
                    break;
                default:
                    // Reached by colons, semicolons, brackets, braces, at-keywords, bad strings
                    // and addresses, and HTML comment marks. A colon in a value such as "progid:x"
                    // is therefore enough to lose the declaration.
                    policy_.blocked = blockedBefore;
                    return false;
            }
        }
        // A function left open is closed, as a browser would close it.
        for (; depth > 0; --depth) {
            out.push_back(')');
        }
        return true;
    }

    // Selectors: names, classes, attributes, combinators and pseudo-classes.
    static bool selectorPrelude(const Tokens& tokens, size_t from, size_t to) {
        // Stays false for an empty or blank prelude, so a block without a selector is not kept.
        bool any = false;
        int depth = 0;
        for (size_t i = from; i < to; ++i) {
            const Token& t = tokens[i];
            switch (t.type) {
                case T::ident:
                case T::hash:
                case T::string:
                case T::number:
                case T::dimension:
                case T::percentage:
                case T::colon:
                case T::comma:
                case T::lbracket:
                case T::rbracket:
                    any = true;
                    break;
                case T::whitespace:
                    break;
                case T::delim:
                    if (t.value.size() != 1 || std::string_view(".*>+~|=^$-&").find(t.value[0]) ==
                                                   std::string_view::npos) {
                        return false;
                    }
                    any = true;
                    break;
                case T::function:
                    // The parentheses opened by these functions are the only ones accepted; a bare
                    // "(" falls to the default case.
                    if (!inSorted(kSelectorFunctions, lowered(t.value)) || ++depth > kMaxNesting) {
                        return false;
                    }
                    break;
                case T::rparen:
                    if (depth == 0) {
                        return false;
                    }
                    --depth;
                    break;
                default:
                    return false;
            }
        }
        // Checks the kinds of tokens and the parentheses, not the full selector grammar, so a kept
        // selector may still be one a browser ignores.
        return any && depth == 0;
    }

    // Media queries: "screen and (max-width: 600px)".
    static bool mediaPrelude(const Tokens& tokens, size_t from, size_t to) {
        int depth = 0;
        for (size_t i = from; i < to; ++i) {
            const Token& t = tokens[i];
            switch (t.type) {
                case T::ident:
                case T::number:
                case T::dimension:
                case T::percentage:
                case T::colon:
                case T::comma:
                case T::whitespace:
                    break;
                case T::delim:
                    // The slash is for ratios such as 16/9. Comparison signs are refused, so a
                    // group written as "(width >= 600px)" is dropped.
                    if (!isDelim(t, '/')) {
                        return false;
                    }
                    break;
                case T::lparen:
                    if (++depth > kMaxNesting) {
                        return false;
                    }
                    break;
                case T::rparen:
                    if (depth == 0) {
                        return false;
                    }
                    --depth;
                    break;
                // Functions land here too: "and(" without a space is a function token and fails
                // the query.
                default:
                    return false;
            }
        }
        // An empty query passes, so "@media { … }" is treated as a group with no condition.
        return depth == 0;
    }

    // The caller's object, which must outlive the filter; blocked is added to, not reset, so one
    // policy can total several calls.
    CssPolicy& policy_;
};

}  // namespace

// For a bare declaration list without selectors. The result is appended to the string, not
// assigned.
void filterCssDeclarations(std::string_view css, CssPolicy& policy, std::string& out) {
    const Tokens tokens = Tokenizer(css).all();
    Filter(policy).declarations(tokens, 0, tokens.size(), out);
}

// For a full style sheet, starting at @media depth 0. Kept rules are appended one after another
// with no line breaks between them.
void filterCssStyleSheet(std::string_view css, CssPolicy& policy, std::string& out) {
    const Tokens tokens = Tokenizer(css).all();
    Filter(policy).rules(tokens, 0, tokens.size(), out, 0);
}

// Writes no CSS; for text that is not going to be used but whose remote addresses should still
// appear in the count.
void countCssRemoteReferences(std::string_view css, CssPolicy& policy) {
    const Tokens tokens = Tokenizer(css).all();
    Filter(policy).countRemote(tokens, 0, tokens.size());
}

}  // namespace quorvel::html

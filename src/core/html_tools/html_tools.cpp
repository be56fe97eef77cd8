#include "core/html_tools/html_tools.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr auto kIgnoreCase = QRegularExpression::CaseInsensitiveOption;
// For expressions over plain text: \s then covers every Unicode white-space character.
constexpr auto kUnicodeSpace = QRegularExpression::UseUnicodePropertiesOption;

QRegularExpression compiled(const QString& pattern,
                            QRegularExpression::PatternOptions options = {}) {
    QRegularExpression re(pattern, options);
    re.optimize();
    return re;
}

// Shared expressions, compiled once.
const QRegularExpression& blockEndRe() {
    static const auto re = compiled(u"</(p|div|tr|li|h[1-6]|table|blockquote)\\s*>"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& brRe() {
    static const auto re = compiled(u"<br\\s*/?>"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& commentRe() {
    static const auto re = compiled(u"<!--[\\s\\S]*?-->"_s);
    return re;
}
// Runs on plain text: a link ends at any white space, a no-break space included.
const QRegularExpression& urlRe() {
    static const auto re = compiled(u"(https?://[^\\s<>\"]+)"_s, kIgnoreCase | kUnicodeSpace);
    return re;
}

// An element with everything up to the first closing tag of its name after it,
// "<name\b[^>]*>[\s\S]*?</name\s*>", and that closing tag alone, "</name\s*>".
struct ElementBlock {
    QRegularExpression whole;
    QRegularExpression closing;
};

ElementBlock elementBlock(QStringView name) {
    const QString closing = u"</"_s + name + u"\\s*>"_s;
    return {compiled(u"<"_s + name + u"\\b[^>]*>[\\s\\S]*?"_s + closing, kIgnoreCase),
            compiled(closing, kIgnoreCase)};
}

const ElementBlock& headBlock() {
    static const ElementBlock block = elementBlock(u"head");
    return block;
}
const ElementBlock& scriptBlock() {
    static const ElementBlock block = elementBlock(u"script");
    return block;
}
const ElementBlock& styleBlock() {
    static const ElementBlock block = elementBlock(u"style");
    return block;
}

// Replaces every match of `re` in `text` by what `replace` appends for it, in one pass.
template <class F>
QString replaceEach(const QString& text, const QRegularExpression& re, F&& replace) {
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    if (!it.hasNext()) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out.append(QStringView(text).mid(last, m.capturedStart() - last));
        replace(m, out);
        last = m.capturedEnd();
    }
    out.append(QStringView(text).mid(last));
    return out;
}

// One replacement: text[start, end) becomes `with`.
struct Cut {
    qsizetype start;
    qsizetype end;
    QString with;
};

// A large text rewritten pass after pass. The first pass that changes something copies
// the text once; later passes work inside that copy wherever no replacement is longer
// than what it replaces, so a chain of passes touches one new buffer in all.
class Rewrite {
public:
    explicit Rewrite(const QString& text) : text_(text) {}

    QStringView text() const { return text_; }
    QString take() { return std::move(text_); }

    // Applies the cuts (in order, not overlapping). Every match of a pass is found before
    // anything is written, so the expressions always see the text of the pass before.
    void apply(const std::vector<Cut>& cuts) {
        if (cuts.empty()) {
            return;
        }
        if (fitsInPlace(cuts)) {
            QChar* data = text_.data();  // copies the caller's text once
            qsizetype w = 0;
            qsizetype r = 0;
            for (const Cut& cut : cuts) {
                std::memmove(data + w, data + r, size_t(cut.start - r) * sizeof(QChar));
                w += cut.start - r;
                std::memcpy(data + w, cut.with.constData(),
                            size_t(cut.with.size()) * sizeof(QChar));
                w += cut.with.size();
                r = cut.end;
            }
            std::memmove(data + w, data + r, size_t(text_.size() - r) * sizeof(QChar));
            text_.resize(w + text_.size() - r);
            return;
        }
        QString out;
        out.reserve(text_.size());
        qsizetype r = 0;
        for (const Cut& cut : cuts) {
            out.append(QStringView(text_).mid(r, cut.start - r));
            out.append(cut.with);
            r = cut.end;
        }
        out.append(QStringView(text_).mid(r));
        text_ = std::move(out);
    }

private:
    // True when writing from the front never overtakes the text still to be read.
    static bool fitsInPlace(const std::vector<Cut>& cuts) {
        qsizetype shift = 0;  // how far the write position lags behind the read position
        for (const Cut& cut : cuts) {
            shift += (cut.end - cut.start) - cut.with.size();
            if (shift < 0) {
                return false;
            }
        }
        return true;
    }

    QString text_;  // shares the caller's text until the first pass changes something
};

// Replaces every match of `re` that lies in the text's first `limit` characters (all of
// it when negative): `replace` fills in the replacement, or returns false to keep the
// match as it is.
template <class F>
void rewrite(Rewrite& r, const QRegularExpression& re, F&& replace, qsizetype limit = -1) {
    const QStringView text = r.text();
    std::vector<Cut> cuts;
    QRegularExpressionMatchIterator it = re.globalMatch(limit < 0 ? text : text.left(limit));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        Cut cut{m.capturedStart(), m.capturedEnd(), {}};
        if (replace(m, cut.with)) {
            cuts.push_back(std::move(cut));
        }
    }
    r.apply(cuts);
}

void remove(Rewrite& r, const QRegularExpression& re, qsizetype limit = -1) {
    rewrite(
        r, re, [](const QRegularExpressionMatch&, QString&) { return true; }, limit);
}

// Where the last match of `re` in `text` ends; 0 when there is none.
qsizetype endOfLast(QStringView text, const QRegularExpression& re) {
    qsizetype end = 0;
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    while (it.hasNext()) {
        end = it.next().capturedEnd();
    }
    return end;
}

qsizetype endOfLastLiteral(QStringView text, QStringView literal) {
    const qsizetype at = text.lastIndexOf(literal);
    return at < 0 ? 0 : at + literal.size();
}

// Several expressions below match an opening and then everything up to the first
// closing after it ("<!--" … "-->", "<script" … "</script>", "url(" … ")"). Where an
// opening has no closing after it, the search for one runs to the end of the text, and
// a text full of such openings would take quadratic time. Every match ends with a
// closing, so no match ends after the last closing: the search is confined to the text
// up to there, which gives the same matches in linear time (none at all when there is
// no closing).
void removeBlock(Rewrite& r, const ElementBlock& element) {
    remove(r, element.whole, endOfLast(r.text(), element.closing));
}
void removeBlock(Rewrite& r, const QRegularExpression& block, QStringView closingLiteral) {
    remove(r, block, endOfLastLiteral(r.text(), closingLiteral));
}

void appendCodePoint(QString& out, char32_t cp) {
    if (QChar::requiresSurrogates(cp)) {
        out.append(QChar(QChar::highSurrogate(cp)));
        out.append(QChar(QChar::lowSurrogate(cp)));
    } else {
        out.append(QChar(char16_t(cp)));
    }
}

// The white-space clean-up that ends htmlToText, in one pass instead of one replacement
// per rule (most of the text's spaces would each be a match): runs of spaces, tabs and
// no-break spaces become one space, spaces next to a line break go (" *\n *" → "\n"),
// runs of three or more line breaks become two ("\n{3,}" → "\n\n"), and the ends are
// trimmed.
QString foldSpaces(QStringView text) {
    auto isBlank = [](char16_t c) {
        return c == u' ' || c == u'\t' || c == 0x00A0;
    };
    QString out;
    out.reserve(text.size());
    int lineFeeds = 0;  // line feeds at the end of out
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (isBlank(c)) {
            qsizetype j = i + 1;
            while (j < n && isBlank(text[j].unicode())) {
                ++j;
            }
            // The run is one space, unless a line break stands on either side of it.
            if (lineFeeds == 0 && (j == n || text[j] != u'\n')) {
                out.append(u' ');
            }
            i = j - 1;
        } else if (c == u'\n') {
            if (lineFeeds < 2) {
                out.append(u'\n');
            }
            ++lineFeeds;
        } else {
            out.append(QChar(c));
            lineFeeds = 0;
        }
    }
    return out.trimmed();
}

void replaceByLineFeed(Rewrite& r, const QRegularExpression& re) {
    rewrite(r, re, [](const QRegularExpressionMatch&, QString& with) {
        with = u"\n"_s;
        return true;
    });
}

// The twenty named references decodeEntities knows; nullptr for any other name.
const char16_t* namedEntity(QStringView name) {
    struct Entity {
        const char16_t* name;
        const char16_t* text;
    };
    static constexpr Entity kNamed[] = {
        {u"nbsp", u" "},   {u"amp", u"&"},   {u"lt", u"<"},     {u"gt", u">"},    {u"quot", u"\""},
        {u"apos", u"'"},   {u"laquo", u"«"}, {u"raquo", u"»"},  {u"mdash", u"—"}, {u"ndash", u"–"},
        {u"hellip", u"…"}, {u"copy", u"©"},  {u"reg", u"®"},    {u"trade", u"™"}, {u"euro", u"€"},
        {u"rub", u"₽"},  {u"bull", u"•"},  {u"middot", u"·"}, {u"zwnj", u""},   {u"shy", u""},
    };
    for (const Entity& e : kNamed) {
        if (name == QStringView(e.name)) {
            return e.text;
        }
    }
    return nullptr;
}

void appendEscaped(QString& out, QStringView text) {
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'&':
                out.append(u"&amp;");
                break;
            case u'<':
                out.append(u"&lt;");
                break;
            case u'>':
                out.append(u"&gt;");
                break;
            case u'"':
                out.append(u"&quot;");
                break;
            default:
                out.append(c);
                break;
        }
    }
}

// Removes every match of _tagRe, "<[^>]+>": a "<", at least one character other than
// ">", and the next ">". The tags are the most frequent thing in HTML, so they are found
// with two character searches instead of the expression engine, in one linear pass.
void removeTags(Rewrite& r) {
    const QStringView text = r.text();
    std::vector<Cut> cuts;
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = text.indexOf(u'<', from);
        if (open < 0) {
            break;
        }
        const qsizetype close = text.indexOf(u'>', open + 1);
        if (close < 0) {
            break;  // no ">" after this "<", nor after any later one
        }
        if (close == open + 1) {
            from = open + 1;  // "<>" holds no character: no tag starts here
            continue;
        }
        cuts.push_back(Cut{open, close + 1, {}});
        from = close + 1;
    }
    r.apply(cuts);
}

const QRegularExpression& entityRe() {
    static const auto re = compiled(u"&(#x?[0-9a-fA-F]+|[a-zA-Z]+);"_s);
    return re;
}

// The character a reference stands for, appended to `out`; false when the reference
// stays as it is.
bool decodeEntity(const QRegularExpressionMatch& m, QString& out) {
    const QStringView body = m.capturedView(1);
    if (body.startsWith(u'#')) {
        const bool hex = body.startsWith(u"#x");
        bool ok = false;
        const qulonglong cp = body.mid(hex ? 2 : 1).toULongLong(&ok, hex ? 16 : 10);
        if (!ok || cp > 0x10FFFF) {
            return false;
        }
        appendCodePoint(out, char32_t(cp));
        return true;
    }
    const char16_t* named = namedEntity(body);
    if (!named) {
        return false;
    }
    out.append(QStringView(named));
    return true;
}

}  // namespace

QString htmlToText(const QString& html) {
    Rewrite r(html);
    removeBlock(r, headBlock());
    removeBlock(r, styleBlock());
    removeBlock(r, scriptBlock());
    removeBlock(r, commentRe(), u"-->");
    replaceByLineFeed(r, brRe());
    replaceByLineFeed(r, blockEndRe());
    removeTags(r);
    // A decoded reference is never longer than the reference itself: it is decoded
    // inside the text.
    rewrite(r, entityRe(), decodeEntity);
    return foldSpaces(r.take());
}

QString decodeEntities(const QString& text) {
    Rewrite r(text);
    rewrite(r, entityRe(), decodeEntity);
    return r.take();
}

QString makeSnippet(const QString& text) {
    static const auto spaceRe = compiled(u"\\s+"_s, kUnicodeSpace);
    QString noCr = text;
    noCr.remove(u'\r');
    QStringList kept;
    for (const QString& line : noCr.split(u'\n')) {
        qsizetype i = 0;
        while (i < line.size() && line.at(i).isSpace()) {
            ++i;
        }
        if (i < line.size() && line.at(i) == u'>') {
            continue;
        }
        kept.append(line);
    }
    QString s = kept.join(u' ');
    s.replace(spaceRe, u" "_s);
    s = s.trimmed();
    if (s.size() <= 160) {
        return s;
    }
    QString cut = s.left(160);
    qsizetype end = cut.size();
    while (end > 0 && cut.at(end - 1).isSpace()) {
        --end;
    }
    cut.truncate(end);
    return cut + u'…';
}

QString _escape(const QString& text) {
    QString out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

QString textToHtml(const QString& text) {
    static const auto quoteMarkRe = compiled(u"^>\\s?"_s, kUnicodeSpace);
    QString normalised = text;
    normalised.replace(u"\r\n"_s, u"\n"_s);
    QString out = QStringLiteral(
        "<div style=\"font-family: Segoe UI, Roboto, Arial, sans-serif; font-size: 14px; "
        "line-height: 1.5\">");
    bool quoting = false;
    for (QString line : normalised.split(u'\n')) {
        const bool quoted = line.startsWith(u'>');
        if (quoted && !quoting) {
            out += QStringLiteral(
                "<blockquote style=\"margin:0 0 0 .8ex;border-left:2px solid "
                "#ccc;padding-left:1ex;color:#555\">");
            quoting = true;
        } else if (!quoted && quoting) {
            out += u"</blockquote>"_s;
            quoting = false;
        }
        if (quoted) {
            const QRegularExpressionMatch m = quoteMarkRe.match(line);
            line.remove(m.capturedStart(), m.capturedLength());
        }
        const QString escaped = _escape(line);
        out += replaceEach(escaped, urlRe(), [](const QRegularExpressionMatch& m, QString& o) {
            const QStringView url = m.capturedView(1);
            o += u"<a href=\""_s;
            o += url;
            o += u"\">"_s;
            o += url;
            o += u"</a>"_s;
        });
        out += u"<br>"_s;
    }
    if (quoting) {
        out += u"</blockquote>"_s;
    }
    out += u"</div>"_s;
    return out;
}

}  // namespace quorvel

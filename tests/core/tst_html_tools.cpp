/*
 * Checks the conversions between HTML and text, the snippets and the HTML sanitiser, with tables
 * of exact results, hostile markup and random input. Each slot whose name ends in _data fills the
 * rows for the slot of the same name, which Qt Test then runs once per row. Two independent judges
 * back the tables: the functions in `plain` compute the text results slowly and directly, and
 * unsafeParts parses sanitised HTML again and lists what must not be in it. The random tests use
 * fixed seeds, so a failing input comes back on every run.
 */
#include <gumbo.h>

#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <vector>

#include "core/html_tools/html_tools.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

// HTML fixtures are written with ` for " (moc misreads raw strings).
QString H(const char16_t* text) {
    // Every backtick becomes a double quote, so a fixture passed through here cannot contain a
    // real backtick.
    return QString::fromUtf16(text).replace(u'`', u'"');
}

// The opening tag that textToHtml must put around its whole result. Results are compared character
// by character, so a change of style there has to be made here as well.
const QString kDiv =
    H(u"<div style=`font-family: Segoe UI, Roboto, Arial, sans-serif; font-size: 14px; "
      u"line-height: 1.5`>");
// The opening tag expected in front of a run of quoted lines; like kDiv it must match the output
// exactly.
const QString kQuote =
    H(u"<blockquote style=`margin:0 0 0 .8ex;border-left:2px solid "
      u"#ccc;padding-left:1ex;color:#555`>");

// The text conversions done the plain way: each step one replacement of all the matches
// of its expression, as the steps are written down. The real functions take shortcuts
// for speed; they must give exactly these results.
namespace plain {

// Tag expressions ignore letter case by default. The entity expression passes false, because there
// a small x marks a hexadecimal number and a capital X does not.
QRegularExpression re(const QString& pattern, bool ignoreCase = true) {
    return QRegularExpression(pattern, ignoreCase ? QRegularExpression::CaseInsensitiveOption
                                                  : QRegularExpression::NoPatternOption);
}

template <class F>
QString replaceEach(const QString& text, const QRegularExpression& re, F&& replace) {
    // Copies the text between matches and puts the callback's result in place of each match;
    // `last` is the end of the previous match. Replacements are not searched again: in "&amp;lt;"
    // the match covers "&amp;" and gives "&", then the tail "lt;" is added, so the result is
    // "&lt;" and not "<".
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += replace(m);
        last = m.capturedEnd();
    }
    return out + text.mid(last);
}

QString removeAll(const QString& text, const QRegularExpression& re) {
    // This is a single pass, so a tag that forms by the removal is not seen by the same expression
    // again. "<scr<script></script>ipt>" leaves "<script>", which the general tag step of
    // htmlToText takes out later.
    return replaceEach(text, re, [](const QRegularExpressionMatch&) { return QString(); });
}

// The word boundary keeps <header> from being taken for <head>. The lazy [\s\S]*? crosses line
// breaks and stops at the first closing tag; a block that is never closed does not match, so its
// content stays in the text.
const QRegularExpression kHead = re(u"<head\\b[^>]*>[\\s\\S]*?</head\\s*>"_s);
const QRegularExpression kStyle = re(u"<style\\b[^>]*>[\\s\\S]*?</style\\s*>"_s);
const QRegularExpression kScript = re(u"<script\\b[^>]*>[\\s\\S]*?</script\\s*>"_s);
const QRegularExpression kComment = re(u"<!--[\\s\\S]*?-->"_s, false);

QString decodeEntities(const QString& text) {
    // The names are looked up with their exact letter case, so "&NBSP;" is not found and stays as
    // written.
    static const QHash<QString, QString> named{
        {u"nbsp"_s, u" "_s},  {u"amp"_s, u"&"_s},    {u"lt"_s, u"<"_s},      {u"gt"_s, u">"_s},
        {u"quot"_s, u"\""_s}, {u"apos"_s, u"'"_s},   {u"laquo"_s, u"«"_s},   {u"raquo"_s, u"»"_s},
        {u"mdash"_s, u"—"_s}, {u"ndash"_s, u"–"_s},  {u"hellip"_s, u"…"_s},  {u"copy"_s, u"©"_s},
        {u"reg"_s, u"®"_s},   {u"trade"_s, u"™"_s},  {u"euro"_s, u"€"_s},    {u"rub"_s, u"₽"_s},
        {u"bull"_s, u"•"_s},  {u"middot"_s, u"·"_s}, {u"zwnj"_s, QString()}, {u"shy"_s, QString()},
    };
    // The expression lets hexadecimal digits through even without the x, so "&#12a;" does match.
    // It is the number conversion below that refuses it and returns it unchanged.
    return replaceEach(
        text, re(u"&(#x?[0-9a-fA-F]+|[a-zA-Z]+);"_s, false), [](const QRegularExpressionMatch& m) {
            const QString body = m.captured(1);
            if (body.startsWith(u'#')) {
                const bool hex = body.startsWith(u"#x"_s);
                bool ok = false;
                // Skips "#x" or "#" and reads the rest in the matching base: "#x442" gives 442 in
                // base 16, which is 1090, the same letter "т" as "#1090".
                const qulonglong cp = body.mid(hex ? 2 : 1).toULongLong(&ok, hex ? 16 : 10);
                // A number too large for 64 bits clears `ok`, and one above U+10FFFF is no Unicode
                // character. Both leave the reference as it was written.
                if (!ok || cp > 0x10FFFF) {
                    return m.captured(0);
                }
                const char32_t c = char32_t(cp);
                // A character above U+FFFF becomes two QChars, a surrogate pair, which a plain
                // QChar could not hold.
                return QString::fromUcs4(&c, 1);
            }
            return named.value(body, m.captured(0));
        });
}

QString htmlToText(const QString& html) {
    // Head, style, script and comments go first, with all they contain. If the general tag step
    // ran before them, only their tags would vanish and the CSS and code would show up as text.
    QString s = removeAll(html, kHead);
    s = removeAll(s, kStyle);
    s = removeAll(s, kScript);
    s = removeAll(s, kComment);
    // Breaks and block ends have to become line feeds while their tags are still there. Only
    // closing block tags count, and td is not among them, so the cells of a table row run
    // together.
    s.replace(re(u"<br\\s*/?>"_s), u"\n"_s);
    s.replace(re(u"</(p|div|tr|li|h[1-6]|table|blockquote)\\s*>"_s), u"\n"_s);
    // At least one character is needed between the brackets, so "<>" stays, as does a "<" that no
    // ">" follows.
    s = removeAll(s, re(u"<[^>]+>"_s, false));
    // Decoding comes after the tags are gone, so that "&lt;b&gt;" shows as "<b>" and is not
    // removed as a tag. It comes before the folding of spaces, so that spaces written as entities
    // are folded too.
    s = decodeEntities(s);
    s.replace(re(u"[ \\t\\x{00A0}]+"_s, false), u" "_s);
    // Spaces beside line feeds go before the line feeds are counted. "a\n \n \nb" first becomes
    // three line feeds in a row, and only then can the next step cut them to two, which is one
    // empty line.
    s.replace(re(u" *\\n *"_s, false), u"\n"_s);
    s.replace(re(u"\\n{3,}"_s, false), u"\n\n"_s);
    return s.trimmed();
}

}  // namespace plain

// What a browser would find in sanitised HTML that has no place in a message view:
// elements and attributes outside what a message may hold, addresses that run code or
// (unless allowed) load from the network, CSS that loads, positions or paints text.
// Read with an HTML5 parser, as a browser reads it. Empty when there is none.
QStringList unsafeParts(const QString& html, bool allowRemote) {
    // Whatever is not listed is reported, so an unknown element counts as a finding. html, head
    // and body are listed because the parser builds them around any fragment, whether or not the
    // markup has them. An element that sanitizeHtml is to let through must be added here too.
    static const QSet<QString> elements = {
        u"html"_s,    u"head"_s,       u"body"_s,     u"a"_s,       u"abbr"_s,   u"acronym"_s,
        u"address"_s, u"article"_s,    u"aside"_s,    u"b"_s,       u"bdi"_s,    u"bdo"_s,
        u"big"_s,     u"blockquote"_s, u"br"_s,       u"caption"_s, u"center"_s, u"cite"_s,
        u"code"_s,    u"col"_s,        u"colgroup"_s, u"dd"_s,      u"del"_s,    u"details"_s,
        u"dfn"_s,     u"div"_s,        u"dl"_s,       u"dt"_s,      u"em"_s,     u"figcaption"_s,
        u"figure"_s,  u"font"_s,       u"footer"_s,   u"h1"_s,      u"h2"_s,     u"h3"_s,
        u"h4"_s,      u"h5"_s,         u"h6"_s,       u"header"_s,  u"hgroup"_s, u"hr"_s,
        u"i"_s,       u"img"_s,        u"ins"_s,      u"kbd"_s,     u"li"_s,     u"main"_s,
        u"mark"_s,    u"nav"_s,        u"ol"_s,       u"p"_s,       u"pre"_s,    u"q"_s,
        u"rb"_s,      u"rp"_s,         u"rt"_s,       u"rtc"_s,     u"ruby"_s,   u"s"_s,
        u"samp"_s,    u"section"_s,    u"small"_s,    u"span"_s,    u"strike"_s, u"strong"_s,
        u"style"_s,   u"sub"_s,        u"summary"_s,  u"sup"_s,     u"table"_s,  u"tbody"_s,
        u"td"_s,      u"tfoot"_s,      u"th"_s,       u"thead"_s,   u"time"_s,   u"tr"_s,
        u"tt"_s,      u"u"_s,          u"ul"_s,       u"var"_s,     u"wbr"_s,
    };
    // Being listed is enough for most attributes. The values of style, href, src and background
    // are checked further below. Event handlers are caught simply by not being in the list.
    static const QSet<QString> attributes = {
        u"abbr"_s,     u"align"_s,   u"alt"_s,         u"axis"_s,        u"background"_s,
        u"bgcolor"_s,  u"border"_s,  u"cellpadding"_s, u"cellspacing"_s, u"char"_s,
        u"charoff"_s,  u"class"_s,   u"clear"_s,       u"color"_s,       u"colspan"_s,
        u"datetime"_s, u"dir"_s,     u"face"_s,        u"frame"_s,       u"headers"_s,
        u"height"_s,   u"href"_s,    u"hspace"_s,      u"lang"_s,        u"noshade"_s,
        u"nowrap"_s,   u"open"_s,    u"reversed"_s,    u"rowspan"_s,     u"rules"_s,
        u"scope"_s,    u"size"_s,    u"span"_s,        u"src"_s,         u"start"_s,
        u"style"_s,    u"summary"_s, u"title"_s,       u"type"_s,        u"valign"_s,
        u"value"_s,    u"vspace"_s,  u"width"_s,
    };
    // These are looked for as plain substrings of the lower-cased CSS, which errs on the strict
    // side: "position" also reports background-position. The "<" is there because style text has
    // no use for a tag.
    static const QStringList forbiddenCss = {
        u"expression"_s, u"position"_s, u"content"_s, u"@import"_s,    u"javascript"_s,
        u"image-set"_s,  u"behavior"_s, u"binding"_s, u"@font-face"_s, u"<"_s,
    };
    auto remote = [](const QString& url) {
        // Browsers read backslashes in web addresses as slashes, so "\\host\share" becomes
        // "//host/share" and counts as remote, like any address without a scheme that starts with
        // two slashes.
        const QString u = url.trimmed().toLower().replace(u'\\', u'/');
        return u.startsWith(u"http:"_s) || u.startsWith(u"https:"_s) || u.startsWith(u"//"_s);
    };
    auto checkCss = [&](const QString& css, QStringList& found) {
        const QString lower = css.toLower();
        for (const QString& word : forbiddenCss) {
            if (lower.contains(word)) {
                found << u"CSS with "_s + word;
            }
        }
        // Captures the address up to a quote or the closing bracket, after optional spaces and one
        // opening quote: "url( '//x.ru/b.png' )" gives "//x.ru/b.png". The text is already in
        // lower case, so the expression needs no case option.
        static const QRegularExpression url(u"url\\(\\s*[\"']?([^\"')]*)"_s);
        for (auto it = url.globalMatch(lower); it.hasNext();) {
            const QString address = it.next().captured(1);
            if (!allowRemote && remote(address)) {
                found << u"remote CSS address "_s + address;
            }
        }
    };

    QStringList found;
    // The parse tree points into these bytes, for example through original_tag, so the array must
    // live until the tree is destroyed.
    const QByteArray utf8 = html.toUtf8();
    GumboOutput* out =
        gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(), size_t(utf8.size()));
    // An explicit stack takes the place of recursion, so the depth of the markup cannot exhaust
    // the call stack.
    std::vector<const GumboNode*> stack{out->root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        // Only elements have attributes and children to look at; the text inside a style element
        // is read from that element further down.
        if (node->type != GUMBO_NODE_ELEMENT) {
            continue;
        }
        const GumboElement& e = node->v.element;
        // For a tag it does not know, the parser has no normalised name. The source text of the
        // tag is used instead, brackets included, which cannot be in the list and is therefore
        // reported.
        const QString name =
            e.tag == GUMBO_TAG_UNKNOWN
                ? QString::fromUtf8(e.original_tag.data, qsizetype(e.original_tag.length))
                : QString::fromUtf8(gumbo_normalized_tagname(e.tag));
        // The namespace is checked as well as the name, because an <a> inside an svg has an
        // allowed name but is a different element.
        if (e.tag_namespace != GUMBO_NAMESPACE_HTML || !elements.contains(name)) {
            found << u"element "_s + name;
        }
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            const QString attr = QString::fromUtf8(a->name);
            const QString value = QString::fromUtf8(a->value);
            if (!attributes.contains(attr)) {
                found << u"attribute "_s + attr;
            } else if (attr == u"style"_s) {
                checkCss(value, found);
            } else if (attr == u"href"_s) {
                const QString v = value.toLower();
                // Only an <a> may have an href, and it must begin with one of four schemes. The
                // value is not trimmed, so a leading space is a finding, and so is a relative link
                // such as "/x".
                if (e.tag != GUMBO_TAG_A ||
                    !(v.startsWith(u"https://"_s) || v.startsWith(u"http://"_s) ||
                      v.startsWith(u"mailto:"_s) || v.startsWith(u"tel:"_s))) {
                    found << u"link "_s + value;
                }
            } else if (attr == u"src"_s || attr == u"background"_s) {
                const QString v = value.trimmed().toLower();
                // Two cases are reported: a network address while those are not allowed, and an
                // address with a colon that is neither remote, data: nor cid:. "img/a.png" has no
                // colon and passes; "javascript:x" is reported in both modes.
                if ((!allowRemote && remote(v)) ||
                    (v.contains(u':') && !remote(v) && !v.startsWith(u"data:"_s) &&
                     !v.startsWith(u"cid:"_s))) {
                    found << attr + u" "_s + value;
                }
            }
        }
        if (e.tag == GUMBO_TAG_STYLE) {
            for (unsigned i = 0; i < e.children.length; ++i) {
                // The parser reads the content of a style element as raw text, so its children are
                // text nodes and v.text is the member to read.
                const auto* text = static_cast<const GumboNode*>(e.children.data[i]);
                checkCss(QString::fromUtf8(text->v.text.text), found);
            }
        }
        for (unsigned i = 0; i < e.children.length; ++i) {
            // The stack hands children back last first, so findings are not in document order. The
            // callers only compare the list with an empty one or print it.
            stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
        }
    }
    // The findings are QStrings with copies of their text, so they stay valid after the tree is
    // freed.
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return found;
}

// Random markup from pieces that open and close things, in varied letter case, with
// entities, white space of every kind, and pieces that form a tag only once what lies
// between them is removed.
QString randomMarkup(QRandomGenerator& random, int pieces) {
    // Besides whole tags there are fragments that only mean something together: "scr" and "ipt>",
    // "he" and "ad>", or an attribute that lands inside the open "<img ". Adding, removing or
    // moving an entry changes all the markup that a seed produces.
    static const QStringList parts = {
        u"<head>"_s,
        u"</head>"_s,
        u"<HEAD lang=ru>"_s,
        u"</Head >"_s,
        u"<script>"_s,
        u"</script>"_s,
        u"<SCRIPT src=x>"_s,
        u"</script\n>"_s,
        u"<style>"_s,
        u"</STYLE>"_s,
        u"<!--"_s,
        u"-->"_s,
        u"--->"_s,
        u"<iframe src=//x>"_s,
        u"</IFRAME>"_s,
        u"<form>"_s,
        u"</form >"_s,
        u"<input name=q>"_s,
        u"</input>"_s,
        u"<meta charset=utf-8>"_s,
        u"<link>"_s,
        u"<base href=x>"_s,
        u"<textarea>"_s,
        u"</textarea>"_s,
        u"<img src=\"https://t.x/p.gif\" width=1 height=1>"_s,
        u"<IMG SRC='//cdn.x/a.png' alt='A & \"b\"'>"_s,
        u"<img src=\"http://x/track.png\" alt=\"\">"_s,
        u"<img src=data:x>"_s,
        u"<img style=\"display:none\" src=https://x>"_s,
        u"<img "_s,
        u"<p>"_s,
        u"</p>"_s,
        u"</P >"_s,
        u"<br>"_s,
        u"<BR/>"_s,
        u"<br />"_s,
        u"</div>"_s,
        u"</li>"_s,
        u"</h3>"_s,
        u"</table>"_s,
        u"</blockquote>"_s,
        u"<a href=\"javascript:x()\">"_s,
        u"<a HREF='JavaScript:y'>"_s,
        u" onclick=\"z()\""_s,
        u" onLoad=w"_s,
        u"<div style=\"background:url(https://x/bg.png)\">"_s,
        u"url( //x/y.png )"_s,
        u"url(a.png)"_s,
        u" background=\"https://x/b.png\""_s,
        u"<"_s,
        u">"_s,
        u"<>"_s,
        u"</"_s,
        u"\""_s,
        u"'"_s,
        u"&amp;"_s,
        u"&lt;"_s,
        u"&nbsp;"_s,
        u"&#1090;"_s,
        u"&#x442;"_s,
        u"&#12a;"_s,
        u"&NBSP;"_s,
        u"&"_s,
        u";"_s,
        u"#"_s,
        u" "_s,
        u"  "_s,
        u"\t"_s,
        u"\u00A0"_s,
        u"\n"_s,
        u"\n\n\n"_s,
        u"\r\n"_s,
        u"текст"_s,
        u"word"_s,
        u"scr"_s,
        u"ipt>"_s,
        u"</scr"_s,
        u"he"_s,
        u"ad>"_s,
    };
    QString out;
    for (int i = 0; i < pieces; ++i) {
        // Each piece is drawn independently, so pieces repeat and tags are often left open or
        // closed without having been opened.
        out += parts.at(int(random.bounded(parts.size())));
    }
    return out;
}

}  // namespace

// Qt Test runs the private slots one by one. Slots named after the function they test hide it
// inside this class, which is why the calls are written with quorvel:: in front.
class TestHtmlTools : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows follow the steps of plain::htmlToText, and each one fails when a step is left out
    // or done in the wrong order.
    void htmlToText_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // Both closing tags give a line feed; the one after the last paragraph is then trimmed
        // away.
        QTest::newRow("two paragraphs") << u"<p>Привет</p><p>мир</p>"_s << u"Привет\nмир"_s;
        QTest::newRow("two br give one empty line") << u"a<br><br>b"_s << u"a\n\nb"_s;
        QTest::newRow("five breaks become two") << u"a<br><BR/><br /><Br\t/><br>b"_s << u"a\n\nb"_s;
        QTest::newRow("block ends, any case and spacing")
            << u"<DIV>a</DIV >b</li>c</H6>d</tr>e</table>f</blockquote>g"_s
            << u"a\nb\nc\nd\ne\nf\ng"_s;
        QTest::newRow("cells and spans do not break")
            << u"<td>a</td><td>b</td><span>c</span>"_s << u"abc"_s;
        // The head goes together with the style nested in it, and "</script >" with a space still
        // closes its block. From the whole document only the x and the y remain.
        QTest::newRow("head, style, script and comments leave nothing")
            << H(u"<html><head lang=`ru`><title>Заголовок</title><style>p{}</style></head>"
                 u"<body><STYLE type=`text/css`>.a{color:red}</STYLE>x<script src=`a.js`>"
                 u"alert(1)</script ><!-- скрытое\n -->y</body></html>")
            << u"xy"_s;
        // Without a closing tag there is no block to remove, so only the <script> tag itself goes,
        // as one tag among others.
        QTest::newRow("script without closing tag keeps its content")
            << u"<script>var a = 1; b"_s << u"var a = 1; b"_s;
        QTest::newRow("escaped tag stays visible")
            << u"&lt;b&gt;жирный&lt;/b&gt;"_s << u"<b>жирный</b>"_s;
        QTest::newRow("entities decode once") << u"&amp;lt;"_s << u"&lt;"_s;
        QTest::newRow("nbsp entities and characters fold")
            << u"a&nbsp;&nbsp; \t\u00A0b"_s << u"a b"_s;
        // After the tags are replaced the text is "a   \n   b  \n  c", and the spaces on both
        // sides of each line feed go.
        QTest::newRow("spaces around line breaks") << u"a   <br>   b  </p>  c"_s << u"a\nb\nc"_s;
        QTest::newRow("trimmed") << u" \n <p> x </p> \n "_s << u"x"_s;
        // Four line feeds and the one from <br> make five, which are cut to two just as five
        // breaks are.
        QTest::newRow("existing line feeds count") << u"a\n\n\n\n<br>b"_s << u"a\n\nb"_s;
        QTest::newRow("empty") << QString() << QString();
    }

    void htmlToText() {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(quorvel::htmlToText(html), text);
    }

    void decodeEntities_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("decoded");
        // The bar at the end shows that the two names before it left nothing behind; without it,
        // trailing characters would be easy to miss.
        QTest::newRow("the twenty names")
            << u"&nbsp;&amp;&lt;&gt;&quot;&apos;&laquo;&raquo;&mdash;&ndash;&hellip;&copy;&reg;"
               u"&trade;&euro;&rub;&bull;&middot;&zwnj;&shy;|"_s
            << u" &<>\"'«»—–…©®™€₽•·|"_s;
        QTest::newRow("no second pass") << u"&amp;lt;"_s << u"&lt;"_s;
        QTest::newRow("decimal") << u"&#1090;"_s << u"т"_s;
        // 44A and 44a are the same number, so digits may have either letter case although the x
        // may not.
        QTest::newRow("hexadecimal") << u"&#x442;&#x44A;&#x44a;"_s << u"тъъ"_s;
        QTest::newRow("leading zeros") << u"&#0065;&#x0041;"_s << u"AA"_s;
        QTest::newRow("upper-case X is no hex mark") << u"&#X442;"_s << u"&#X442;"_s;
        QTest::newRow("hex letters in a decimal reference") << u"&#12a;"_s << u"&#12a;"_s;
        // 0x110000 and 1114112 are the same number, the first one past the last Unicode character.
        QTest::newRow("beyond U+10FFFF") << u"&#x110000;&#1114112;"_s << u"&#x110000;&#1114112;"_s;
        QTest::newRow("huge number")
            << u"&#99999999999999999999999;"_s << u"&#99999999999999999999999;"_s;
        // U+10FFFF is the highest number accepted. It is written as its two surrogates, DBFF and
        // DFFF.
        QTest::newRow("astral characters")
            << u"&#128512;&#x10FFFF;"_s << u"😀"_s + QChar(0xDBFF) + QChar(0xDFFF);
        QTest::newRow("names are case-sensitive") << u"&NBSP;&Amp;"_s << u"&NBSP;&Amp;"_s;
        QTest::newRow("unknown name") << u"&hearts;&ouml;"_s << u"&hearts;&ouml;"_s;
        QTest::newRow("no semicolon or no digits")
            << u"&amp &#; &#x; & ;"_s << u"&amp &#; &#x; & ;"_s;
        QTest::newRow("zwnj and shy vanish") << u"при&shy;вет&zwnj;!"_s << u"привет!"_s;
    }

    void decodeEntities() {
        QFETCH(QString, text);
        QFETCH(QString, decoded);
        QCOMPARE(quorvel::decodeEntities(text), decoded);
    }

    void makeSnippet_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("snippet");
        QTest::newRow("quoted line dropped") << u"> старое\nновое"_s << u"новое"_s;
        // Spaces and tabs before the marker do not hide a quote here, unlike in textToHtml, where
        // an indented ">" is ordinary text.
        QTest::newRow("indented quote and CRLF")
            << u"Ответ\r\n   > цитата\r\n\t>> ещё\r\nконец"_s << u"Ответ конец"_s;
        QTest::newRow("white space folded") << u"  a\t\tb\n\nc \u2003 d  "_s << u"a b c d"_s;
        QTest::newRow("only quotes") << u">a\n>b"_s << QString();
        // The limit is 160 characters. A text of exactly that length stays whole, and one
        // character more brings the cut and the ellipsis.
        QTest::newRow("exactly 160") << QString(160, u'я') << QString(160, u'я');
        QTest::newRow("161 characters") << QString(161, u'я') << QString(160, u'я') + u'…';
        // Folding makes this 159 letters, one space and "bbb". The cut at 160 would end in that
        // space, which is dropped, so the ellipsis follows the last letter directly.
        QTest::newRow("cut ends in spaces")
            << QString(159, u'a') + u"   bbb"_s << QString(159, u'a') + u'…';
        // The raw text has 100 + 3 + 59 = 162 characters, but the three line feeds fold into one
        // space. That makes 160, so nothing is cut.
        QTest::newRow("length after folding")
            << QString(100, u'a') + u"\n\n\n"_s + QString(59, u'b')
            << QString(100, u'a') + u' ' + QString(59, u'b');
        QTest::newRow("empty") << QString() << QString();
    }

    void makeSnippet() {
        QFETCH(QString, text);
        QFETCH(QString, snippet);
        const QString got = quorvel::makeSnippet(text);
        QCOMPARE(got, snippet);
        // 160 characters and the ellipsis are the most a snippet may have.
        QVERIFY(got.size() <= 161);
    }

    void textToHtml_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        // Even empty text is one line, and each line ends in <br>, so the result is never an empty
        // div.
        QTest::newRow("empty") << QString() << kDiv + u"<br></div>"_s;
        // Neighbouring quoted lines share one blockquote, which closes before the next line
        // without a marker. The space after the marker is optional.
        QTest::newRow("one quoted block")
            << u"Привет\n> первая\n>вторая\nПока"_s
            << kDiv + u"Привет<br>"_s + kQuote +
                   u"первая<br>вторая<br></blockquote>Пока<br></div>"_s;
        // A quote still open at the end of the text must be closed before the div is, and "\r\n"
        // counts as one line end.
        QTest::newRow("quote at the end is closed")
            << u"a\r\n> b"_s << kDiv + u"a<br>"_s + kQuote + u"b<br></blockquote></div>"_s;
        // Only the first marker is taken off; the second stays in the text and is escaped. Both
        // lines therefore belong to the same quote.
        QTest::newRow("deeper marker stays, one level only")
            << u">> старое\n> новое"_s
            << kDiv + kQuote + u"&gt; старое<br>новое<br></blockquote></div>"_s;
        // The tab after the first marker goes, but of the two spaces after the second marker one
        // is kept, so indentation inside a quote survives.
        QTest::newRow("one white-space character removed")
            << u">\tx\n>  y"_s << kDiv + kQuote + u"x<br> y<br></blockquote></div>"_s;
        QTest::newRow("indented marker is no quote") << u" > x"_s << kDiv + u" &gt; x<br></div>"_s;
        // Apostrophes stay as they are, which is enough because the attributes written here are
        // enclosed in double quotes.
        QTest::newRow("escaping") << H(u"<b>`x`</b> & 'y'")
                                  << kDiv +
                                         u"&lt;b&gt;&quot;x&quot;&lt;/b&gt; &amp; 'y'<br></div>"_s;
        // The ampersand is escaped both in the href and in the visible text, and the link ends
        // before the space.
        QTest::newRow("link with &")
            << u"см. https://x.ru/?a=1&b=2 тут"_s
            << kDiv + H(u"см. <a href=`https://x.ru/?a=1&amp;b=2`>https://x.ru/?a=1&amp;b=2</a> "
                        u"тут<br></div>");
        // A no-break space and a tab end a link just as a space does. The address keeps its letter
        // case in both places.
        QTest::newRow("links in any case, ended by white space")
            << u"HTTP://A.RU/x\u00A0и http://b.ru\tc"_s
            << kDiv + H(u"<a href=`HTTP://A.RU/x`>HTTP://A.RU/x</a>") + u"\u00A0и "_s +
                   H(u"<a href=`http://b.ru`>http://b.ru</a>") + u"\tc<br></div>"_s;
        QTest::newRow("empty lines") << u"a\n\nb"_s << kDiv + u"a<br><br>b<br></div>"_s;
    }

    void textToHtml() {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(quorvel::textToHtml(text), html);
    }

    void escape() {
        QCOMPARE(_escape(H(u"&<>`'")), u"&amp;&lt;&gt;&quot;'"_s);
        // Escaping takes its input as plain text, so an entity in it is escaped once more;
        // applying it twice does change the result.
        QCOMPARE(_escape(u"&amp;"_s), u"&amp;amp;"_s);
        QCOMPARE(_escape(QString()), QString());
    }

    // `blocked` is the number of remote references held back, and `trackers` tells how many of
    // those looked like tracking, so it is never the larger of the two. The expected HTML is the
    // parsed tree written out again, with quoted attributes, missing end tags added and CSS in one
    // uniform form.
    void sanitizeHtml_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("allowRemote");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("blocked");
        QTest::addColumn<int>("trackers");
        // Has both marks of a tracking pixel that loads from the network: a remote address and a
        // size of 1 by 1. Three rows share it.
        const QString pixel = H(u"<img src=`https://t.example.com/p.gif` width=`1` height=`1`>");
        QTest::newRow("1x1 pixel")
            << u"<p>Hi"_s + pixel + u"</p>"_s << false << u"<p>Hi</p>"_s << 1 << 1;
        // Allowing remote content does not bring tracking images back: the pixel is still removed
        // and counted in both numbers.
        QTest::newRow("1x1 pixel, remote allowed")
            << u"<p>Hi"_s + pixel + u"</p>"_s << true << u"<p>Hi</p>"_s << 1 << 1;
        QTest::newRow("hidden by style")
            << H(u"<IMG SRC=`https://cdn.example.com/a.png` style=`DISPLAY: none`>") << true
            << QString() << 1 << 1;
        QTest::newRow("0px and 1 unquoted")
            << H(u"<img width='0px' height=1 src='https://x.ru/a.png'/>") << false << QString() << 1
            << 1;
        // A blocked image that has an alt text leaves it in square brackets, escaped. A normal
        // size and an ordinary address do not count as tracking.
        QTest::newRow("big image with alt")
            << H(u"<img src=`https://cdn.example.com/banner.png` width=`600` height=`300` "
                 u"alt='Скидки & `акции`'>")
            << false << u"<span>[Скидки &amp; &quot;акции&quot;]</span>"_s << 1 << 0;
        // Here the address alone makes the image a tracker, although its size is large; the alt
        // text is shown all the same.
        QTest::newRow("big image from a tracker host")
            << H(u"<img src=`https://u1.sendgrid.net/wf/open?upn=x` width=`600` height=`300` "
                 u"alt=`Лого`>")
            << false << u"<span>[Лого]</span>"_s << 1 << 1;
        QTest::newRow("big image without alt")
            << H(u"a<img src=`https://cdn.example.com/banner.png` width=`600` height=`300`>b")
            << false << u"ab"_s << 1 << 0;
        QTest::newRow("empty alt") << H(u"<img alt=`` src=`https://cdn.example.com/b.png`>")
                                   << false << QString() << 1 << 0;
        QTest::newRow("big image, remote allowed")
            << H(u"<img src=`https://cdn.example.com/banner.png` width=`600` height=`300` alt=`x`>")
            << true
            << H(u"<img src=`https://cdn.example.com/banner.png` width=`600` height=`300` alt=`x`>")
            << 0 << 0;
        // Tiny or hidden images stay when their address is not remote, because showing them tells
        // nobody anything. Only their notation changes: quotes are added, and the CSS gets a space
        // after the colon.
        QTest::newRow("data, cid and relative addresses are never touched")
            << H(u"<img src=`data:image/png;base64,AAAA` width=`1` height=`1`><img "
                 u"src=`cid:logo@x` width=1 height=1><img src=`img/a.png` "
                 u"style=`display:none`><img alt=`no src`>")
            << false
            << H(u"<img src=`data:image/png;base64,AAAA` width=`1` height=`1`><img "
                 u"src=`cid:logo@x` width=`1` height=`1`><img src=`img/a.png` "
                 u"style=`display: none`><img alt=`no src`>")
            << 0 << 0;
        QTest::newRow("HTTP in capitals and protocol-relative")
            << H(u"<img src=`HTTP://X.RU/A.PNG` alt=`a`><img src='//cdn.x.ru/b.png' alt='b'>")
            << false << u"<span>[a]</span><span>[b]</span>"_s << 2 << 0;
        QTest::newRow("unquoted src and alt")
            << u"<img src=https://x.ru/a.png alt=x>"_s << false << u"<span>[x]</span>"_s << 1 << 0;
        // Each remote background becomes none and counts once, while the relative url() and the
        // colour beside it stay. The tbody and the end tags come from the parser.
        QTest::newRow("remote CSS backgrounds")
            << H(u"<div style=`background-image: url('https://x.ru/bg.png'); color: red`>"
                 u"<table><tr><td style=`background:url( //x.ru/b.png )`><p style=`background: "
                 u"url(img/c.png)`>")
            << false
            << H(u"<div style=`background-image: none; color: red`><table><tbody><tr><td "
                 u"style=`background: none`><p style=`background: url(img/c.png)`></p></td></tr>"
                 u"</tbody></table></div>")
            << 2 << 0;
        QTest::newRow("remote CSS backgrounds, remote allowed")
            << H(u"<div style=`background-image: url(https://x.ru/bg.png)`>") << true
            << H(u"<div style=`background-image: url(https://x.ru/bg.png)`></div>") << 0 << 0;
        // Both background attributes are removed, but only the one on the table is remote, so the
        // count is 1. The stray cell gets the row and tbody that HTML requires.
        QTest::newRow("background attribute goes, counted when remote")
            << H(u"<table background=`https://x.ru/bg.png` width=`5`><td BACKGROUND=bg.png>")
            << false << H(u"<table width=`5`><tbody><tr><td></td></tr></tbody></table>") << 1 << 0;
        QTest::newRow("background attribute, remote allowed")
            << H(u"<table background=`https://x.ru/bg.png`>") << true
            << H(u"<table background=`https://x.ru/bg.png`></table>") << 0 << 0;
        // The form goes with everything in it, the unclosed option included. Nothing here would
        // load from the network, so nothing is counted.
        QTest::newRow("form with its inputs")
            << H(u"a<form action=`/x`><input "
                 u"name=`q`><select><option>1</select><button>Go</button></FORM>b")
            << false << u"ab"_s << 0 << 0;
        // Exactly two of the addresses start with https, the iframe's and the base's, and the
        // count is two; the relative ones add nothing.
        QTest::newRow("embedded and head elements")
            << H(u"<iframe src=`https://x.ru`><p>x</p></iframe><object data=`x`></object><embed "
                 u"src=`y`>"
                 u"<meta charset=`utf-8`><link rel=`stylesheet` href=`s.css`><base "
                 u"href=`https://e/`>"
                 u"<textarea>t</textarea>z")
            << false << u"z"_s << 2 << 0;
        QTest::newRow("input without closing tag")
            << H(u"<input type=`text` value=`v`>rest") << false << u"rest"_s << 0 << 0;
        QTest::newRow("event handlers")
            << H(u"<a href=`https://x.ru/` onclick=`steal()` ONMOUSEOVER='y()' onload=z>y</a>")
            << false << H(u"<a href=`https://x.ru/`>y</a>") << 0 << 0;
        // A link that may not be kept loses only its href; the element and its text remain. A
        // relative address has no site to belong to in a message, so it goes as well.
        QTest::newRow("javascript and relative addresses")
            << H(u"<a href=`javascript:alert(1)`>x</a><a HREF = ' JavaScript:void(0)'>y</a>"
                 u"<a href=`https://ok.ru`>z</a><a href=`/x`>r</a><a href=`mailto:a@b.ru`>m</a>")
            << false
            << H(u"<a>x</a><a>y</a><a href=`https://ok.ru`>z</a><a>r</a><a "
                 u"href=`mailto:a@b.ru`>m</a>")
            << 0 << 0;
        QTest::newRow("scripts, comments and head")
            << H(u"<head><title>t</title></head><script>x()</script><style>.a{}</style><!-- c "
                 u"--><p style=`color:red`>x</p>")
            << false << H(u"<p style=`color: red`>x</p>") << 0 << 0;
        // The position declaration is dropped from the first rule. The second rule has nothing
        // left after the filter and disappears entirely. The style element itself moves from the
        // head to the front of the content.
        QTest::newRow("style element kept, its CSS filtered")
            << H(u"<head><style>p{color:red;position:fixed} .x{top:0}</style></head><p>x</p>")
            << false << H(u"<style>p{color: red}</style><p>x</p>") << 0 << 0;
        // The result has no body element, so its colours and background become declarations on a
        // div. They come before the body's own style, which therefore wins where both set the same
        // property.
        QTest::newRow("body presentation kept as the style of a div")
            << H(u"<body bgcolor=`#eee` text=red background=`https://x.ru/bg.png` onload=`x()` "
                 u"style=`margin:0`><p>x</p></body>")
            << false
            << H(u"<div style=`background-color: #eee; color: red; background-image: none; margin: "
                 u"0`><p>x</p></div>")
            << 1 << 0;
        // The address holds a space and a double quote. It is put in a quoted url() with a
        // backslash before the quote, and the whole is then escaped for the attribute. The address
        // without a scheme gets https.
        QTest::newRow("body presentation, remote allowed")
            << H(u"<body background='//x.ru/a b`.png'>x</body>") << true
            << H(u"<div style=`background-image: url(&quot;https://x.ru/a b\\&quot;.png&quot;)`>"
                 u"x</div>")
            << 0 << 0;
        // The pixel and the second image count as blocked and as trackers, the background only as
        // blocked: 3 and 2.
        QTest::newRow("counts add up")
            << pixel + H(u"<img src=`https://x.ru/mailchimp.png`>"
                         u"<div style=`background:url(http://x.ru/a)`>")
            << false << H(u"<div style=`background: none`></div>") << 3 << 2;
        // The javascript address is dropped before the image is judged. What is left loads
        // nothing, so it is neither blocked nor a tracker in spite of its size.
        QTest::newRow("tiny image made harmless first")
            << H(u"<img src=`javascript:x()` width=`1` height=`1` onerror=`y()`>") << false
            << H(u"<img width=`1` height=`1`>") << 0 << 0;
        QTest::newRow("text and attributes escaped")
            << H(u"<p title='a`b<c>'>1 &lt; 2 &amp; 3 > 0</p>") << false
            << H(u"<p title=`a&quot;b&lt;c&gt;`>1 &lt; 2 &amp; 3 &gt; 0</p>") << 0 << 0;
    }

    void sanitizeHtml() {
        QFETCH(QString, html);
        QFETCH(bool, allowRemote);
        QFETCH(QString, expected);
        QFETCH(int, blocked);
        QFETCH(int, trackers);
        const SafeHtml safe = quorvel::sanitizeHtml(html, allowRemote);
        QCOMPARE(safe.html, expected);
        QCOMPARE(safe.blocked, blocked);
        QCOMPARE(safe.trackers, trackers);
        QVERIFY(!safe.plainText);
        // A second opinion that does not depend on the expected strings: a row whose expectation
        // itself held something forbidden would fail here.
        QCOMPARE(unsafeParts(safe.html, allowRemote), QStringList());
    }

    // Markup written to get past a sanitiser that reads HTML otherwise than a browser
    // does: each row is one trick, with what must come out and how many remote
    // references were held back.
    void hostileMarkup_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("blocked");
        // Scripts.
        QTest::newRow("svg with a load handler")
            << u"<p>a<svg/onload=alert(1)>x</svg>b</p>"_s << u"<p>ab</p>"_s << 0;
        QTest::newRow("handler right after a quoted value")
            << H(u"<img src=`cid:a`onerror=alert(1)>") << H(u"<img src=`cid:a`>") << 0;
        QTest::newRow("unquoted javascript link")
            << u"<a href=javascript:alert(1)>x</a>"_s << u"<a>x</a>"_s << 0;
        // The references stand for j, s and the colon, and the parser decodes them before the
        // scheme is looked at. A search of the raw markup would not find "javascript:".
        QTest::newRow("entity-encoded javascript link")
            << H(u"<a href=`&#106;ava&#x73;cript&colon;alert(1)`>x</a>") << u"<a>x</a>"_s << 0;
        // Browsers drop tabs inside an address and spaces before it, so this would still run as
        // javascript.
        QTest::newRow("javascript link with a tab and a leading space")
            << H(u"<a href=` java&#9;script:alert(1)`>x</a>") << u"<a>x</a>"_s << 0;
        // There is no href in this markup to check, as the animation would set it later. That is
        // why the svg goes as a whole.
        QTest::newRow("svg animation of a link to javascript")
            << H(u"<svg><a><animate attributeName=`href` values=`javascript:alert(1)`/>"
                 u"<text x=`20` y=`20`>click</text></a></svg>ok")
            << u"ok"_s << 0;
        QTest::newRow("svg set of an event handler")
            << H(u"<svg><set attributeName=`onmouseover` to=`alert(1)`/><rect/></svg>ok") << u"ok"_s
            << 0;
        QTest::newRow("mathml with a link inside")
            << H(u"<math><mtext><a href=`javascript:x`>m</a></mtext></math>ok") << u"ok"_s << 0;
        // The parser reads "<scr<script>" as one tag with an odd name and never opens a script.
        // The rest is plain text, so its ">" is escaped and the stray end tags vanish.
        QTest::newRow("script tag put together by a removal")
            << u"<scr<script></script>ipt>alert(1)</script>"_s << u"ipt&gt;alert(1)"_s << 0;
        QTest::newRow("comment inside a tag name")
            << u"<scr<!-- x -->ipt>alert(1)</script>"_s << u"ipt&gt;alert(1)"_s << 0;
        // The first tag ends at the first ">", so "ame srcdoc=" and the quotes are text. Only the
        // script between the quotes is a real element, and it is removed.
        QTest::newRow("iframe put together by a removal")
            << H(u"<ifr<iframe>ame srcdoc=`<script>alert(1)</script>`>")
            << u"ame srcdoc=&quot;&quot;&gt;"_s << 0;
        // An end tag may have a space or a slash and more after its name and still close the
        // script. Were it not recognised, the letters b, d and e would be lost with the blocks.
        QTest::newRow("closing tags with more in them")
            << u"<script>a()</script x>b<script>c()</script/>d<style>p{}</style x>e"_s << u"bde"_s
            << 0;
        QTest::newRow("noscript and template content")
            << u"<p>a<noscript><b>n</b></noscript><template><b>t</b></template>b</p>"_s
            << u"<p>ab</p>"_s << 0;
        // Remote loads.
        QTest::newRow("slash instead of a space")
            << u"<img/src=http://x.test/a.png>ok"_s << u"ok"_s << 1;
        // The first src= is only part of the title's value; the real attribute after it is the one
        // that decides.
        QTest::newRow("src inside another attribute")
            << H(u"<img title=` src=cid:x ` src=`http://x.test/a.png`>") << QString() << 1;
        QTest::newRow("entity-encoded address")
            << H(u"<img src=`&#104;ttp://x.test/a.png` alt=`e`>") << u"<span>[e]</span>"_s << 1;
        QTest::newRow("space before the address")
            << H(u"<img src=` http://x.test/a.png`>") << QString() << 1;
        // HTML parsers turn <image> into <img>, so it has to be treated like any other picture.
        QTest::newRow("image element") << u"<image src=http://x.test/a.png>"_s << QString() << 1;
        // The attribute lists two addresses but counts as one blocked reference, since a browser
        // would load one of them for the picture.
        QTest::newRow("srcset alone")
            << H(u"<img srcset=`http://x.test/a.png 1x, http://x.test/b.png 2x`>") << QString()
            << 1;
        QTest::newRow("srcset beside a local source")
            << H(u"<img src=`cid:a` srcset=`http://x.test/b.png 2x`>") << H(u"<img src=`cid:a`>")
            << 1;
        QTest::newRow("video poster")
            << u"<video poster=http://x.test/p.png></video>ok"_s << u"ok"_s << 1;
        // The svg is dropped, yet the addresses in it are still counted, in href as well as in
        // xlink:href.
        QTest::newRow("svg image")
            << u"<svg><image href=http://x.test/a.png /><image xlink:href=//x.test/b.png /></svg>"_s
            << QString() << 2;
        QTest::newRow("windows share path")
            << H(u"<img src=`\\\\host\\share\\a.png` alt=`unc`>") << u"<span>[unc]</span>"_s << 1;
        QTest::newRow("quotes as entities in url()")
            << H(u"<div style=`background:url(&quot;http://x.test/a.png&quot;)`>t</div>")
            << H(u"<div style=`background: none`>t</div>") << 1;
        // In CSS "\68" is the letter h; the t after it is no hexadecimal digit and ends the
        // escape. Decoded, the address starts with http.
        QTest::newRow("CSS escape in url()")
            << H(u"<div style=`background:url(\\68ttp://x.test/a.png)`>t</div>")
            << H(u"<div style=`background: none`>t</div>") << 1;
        // Unlike a remote url(), which becomes none, this declaration is dropped altogether, but
        // it still counts as blocked.
        QTest::newRow("image-set")
            << H(u"<div style=`color:red;background-image:image-set(&quot;http://x.test/a.png&quot;"
                 u" 1x)`>t</div>")
            << H(u"<div style=`color: red`>t</div>") << 1;
        // An unclosed style runs to the end of the document. The import is dropped and counted,
        // the rule after it is kept, and the output closes the element.
        QTest::newRow("import in an unclosed style")
            << H(u"<p>x</p><style>@import `http://x.test/a.css`; p{color:red}")
            << H(u"<p>x</p><style>p{color: red}</style>") << 1;
        QTest::newRow("table background after a slash")
            << u"<table/background=http://x.test/t.png><tr><td>x"_s
            << u"<table><tbody><tr><td>x</td></tr></tbody></table>"_s << 1;
        QTest::newRow("style sheet link")
            << H(u"<link rel=`stylesheet` href=`http://x.test/a.css`>ok") << u"ok"_s << 1;
        // The font rule was the only content, so the emptied style element is not written out at
        // all.
        QTest::newRow("font face")
            << H(u"<style>@font-face{font-family:x;src:url(http://x.test/f.woff)}</style>ok")
            << u"ok"_s << 1;
        // Markup that takes the page over without a script.
        QTest::newRow("unclosed style painting over the message")
            << H(u"<p>Счёт</p><style>body::after{content:`Введите пароль`;position:fixed;top:0}"
                 u"p{color:red}")
            << H(u"<p>Счёт</p><style>p{color: red}</style>") << 0;
        // Only the width survives: the offsets and the stacking order go together with the
        // position.
        QTest::newRow("positioned overlay")
            << H(u"<div style=`position:absolute;top:0;left:0;z-index:9;width:100%`>x</div>")
            << H(u"<div style=`width: 100%`>x</div>") << 0;
        // Wrong results.
        QTest::newRow("url() in visible text")
            << u"<p>see url(http://x) here</p>"_s << u"<p>see url(http://x) here</p>"_s << 0;
    }

    void hostileMarkup() {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QFETCH(int, blocked);
        const SafeHtml safe = quorvel::sanitizeHtml(html, false);
        QCOMPARE(safe.html, expected);
        QCOMPARE(safe.blocked, blocked);
        QVERIFY(!safe.plainText);
        QCOMPARE(unsafeParts(safe.html, false), QStringList());
    }

    // A document whose body is a frameset has nothing to show as HTML: its text is shown.
    void framesetGivesText() {
        // After a frameset the HTML parser ignores ordinary text, so the tree has no body with the
        // words of the message. The fallback is marked by plainText, and its output has to pass
        // the same check as sanitised HTML.
        const SafeHtml safe = quorvel::sanitizeHtml(
            H(u"<frameset><frame src=`http://x.test/`></frameset><p>Текст письма</p>"), false);
        QVERIFY(safe.plainText);
        QVERIFY(safe.html.contains(u"Текст письма"_s));
        QCOMPARE(unsafeParts(safe.html, false), QStringList());
    }

    // Blocks far longer than any expression engine's match limit are read like any other.
    void longBlocks() {
        // PCRE2, the engine behind QRegularExpression, has a default match limit of ten million,
        // so 11 million characters in one block go past it.
        const QString filler(11'000'000, u'x');
        // The filler sits in a script, in a comment and behind a CSS rule. There it forms no
        // complete rule, so the style keeps only the colour. The short script after the comment
        // shows that reading resumes in the right place.
        const QString html = u"<p>a</p><script>"_s + filler + u"</script><p>b</p><!--"_s + filler +
                             u"--><script>alert(1)</script><style>p{color:red}"_s + filler +
                             u"</style><p>c</p>"_s;
        const SafeHtml safe = quorvel::sanitizeHtml(html, false);
        QCOMPARE(safe.html, u"<p>a</p><p>b</p><style>p{color: red}</style><p>c</p>"_s);
    }

    // Nesting deeper than any real message neither exhausts the stack nor keeps the
    // parser busy for minutes: a deep tree is written out, and markup whose tree building
    // would take far too long is shown as text.
    void deepNesting() {
        // Each round opens four levels once the parser has added the tbody, so the tree is about
        // 400,000 elements deep. It is still built quickly, because a table or cell stops the
        // parser's searches through the open elements.
        QString tables;
        for (int i = 0; i < 100'000; ++i) {
            tables += u"<table><tr><td>"_s;
        }
        const SafeHtml deep = quorvel::sanitizeHtml(tables + u"конец"_s, false);
        QVERIFY(!deep.plainText);
        QVERIFY(deep.html.startsWith(u"<table><tbody><tr><td><table>"_s));
        QVERIFY(deep.html.contains(u"конец</td></tr></tbody></table>"_s));

        // For each <div> the parser looks through the open elements for a paragraph to close, and
        // nested divs do not stop that search. With 200,000 of them this comes to about 20
        // thousand million steps, hence the fallback to text.
        QString divs;
        for (int i = 0; i < 200'000; ++i) {
            divs += u"<div>"_s;
        }
        const SafeHtml slow = quorvel::sanitizeHtml(divs + u"конец"_s, false);
        QVERIFY(slow.plainText);
        QVERIFY(slow.html.contains(u"конец"_s));
    }

    // Large messages go to a worker thread; small ones are done at once. Both give what
    // sanitizeHtml gives.
    void sanitizeOnWorker() {
        QString large;
        // Twice the threshold puts the text clearly on the side of the worker, whatever value the
        // constant has.
        while (large.size() < kSanitizeOnWorkerFrom * 2) {
            large += H(u"<p style=`color:red`>Текст <img src=`https://x.test/a.png` alt=`a`></p>");
        }
        for (const QString& html : {u"<p>x<img src=https://x.test/a.png></p>"_s, large}) {
            const SafeHtml direct = quorvel::sanitizeHtml(html, false);
            const SafeHtml awaited = test::await(sanitizeHtmlAsync(html, false));
            QCOMPARE(awaited.html, direct.html);
            QCOMPARE(awaited.blocked, direct.blocked);
            // Makes sure that the compared results come from real blocking and are not two empty
            // answers that happen to agree.
            QVERIFY(direct.blocked > 0);
        }
    }

    // Every piece of the tracker pattern marks a blocked image as tracking.
    void trackerPieces_data() {
        QTest::addColumn<QString>("src");
        QTest::addColumn<int>("trackers");
        // One address for each piece, with an ordinary host or path around it where possible, so
        // that a piece missing from the pattern fails its own row. One address is in capitals,
        // because letter case must not matter.
        const QStringList hits = {
            u"https://x.ru/track/a.png"_s,    u"https://x.ru/a/PIXEL.gif"_s,
            u"https://beacon.x.ru/a"_s,       u"https://open.x.ru/a"_s,
            u"https://x.ru/open?id=1"_s,      u"https://x.ru/o/abc"_s,
            u"https://mailtrack.io/a"_s,      u"https://mandrillapp.com/a"_s,
            u"https://x.list-manage.com/a"_s, u"https://sendgrid.net/a"_s,
            u"https://mailchimp.com/a"_s,     u"https://sendpulse.com/a"_s,
            u"https://unisender.com/a"_s,     u"https://mindbox.ru/a"_s,
            u"https://exacttarget.com/a"_s,   u"https://hubspot.com/a"_s,
            u"https://x.ru/wf/open?a"_s,      u"https://x.ru/e/o/a"_s,
            u"https://emltrk.com/a"_s,        u"https://bit.ly/3xYz"_s,
        };
        for (const QString& src : hits) {
            QTest::newRow(qPrintable(src)) << src << 1;
        }
        // An unescaped dot in the expression would match any character, and this address with an x
        // in its place would count as tracking.
        QTest::newRow("dot of the shortener is literal") << u"https://bitxly.com/a"_s << 0;
        // The word "open" inside a longer name must not count; it needs a separator on both sides.
        QTest::newRow("open without slash or dot") << u"https://reopen-x.ru/a"_s << 0;
        QTest::newRow("plain image") << u"https://cdn.x.ru/banner.png"_s << 0;
    }

    void trackerPieces() {
        QFETCH(QString, src);
        QFETCH(int, trackers);
        // The image has neither a size nor a style, so the address alone decides whether it is a
        // tracker. It is blocked in either case.
        const SafeHtml safe = quorvel::sanitizeHtml(u"<img src=\""_s + src + u"\">"_s, false);
        QCOMPARE(safe.blocked, 1);
        QCOMPARE(safe.trackers, trackers);
    }

    void isTinyImg_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("tiny");
        QTest::newRow("1 and 1") << H(u"<img width=`1` height=`1`>") << true;
        QTest::newRow("0 and 0 unquoted") << u"<img width=0 height=0>"_s << true;
        QTest::newRow("px and self-closing") << H(u"<img width=`1px` height='1px'/>") << true;
        QTest::newRow("spaces inside") << H(u"<img width = ` 1 ` height=1 >") << true;
        // With attributes both dimensions must be tiny; a picture one pixel wide and 300 high may
        // be a visible line.
        QTest::newRow("only the width") << H(u"<img width=`1` height=`300`>") << false;
        // The whole value is compared, not just its beginning, so 10 does not pass for 1.
        QTest::newRow("10 is not 1") << H(u"<img width=`10` height=`1`>") << false;
        QTest::newRow("display none") << H(u"<img style=`display:none`>") << true;
        QTest::newRow("DISPLAY : NONE") << H(u"<img STYLE=`DISPLAY : NONE`>") << true;
        // In a style a single tiny dimension is enough, unlike with the attributes.
        QTest::newRow("css 0px height") << H(u"<img style=`height: 0px`>") << true;
        QTest::newRow("css 10px") << H(u"<img style=`width:10px;height:10px`>") << false;
        // A CSS length of 1 without a unit is invalid and browsers ignore it, so the picture would
        // show at its normal size.
        QTest::newRow("css 1 without px") << H(u"<img style=`width:1;height:1`>") << false;
        QTest::newRow("plain") << H(u"<img src=`a.png`>") << false;
    }

    void isTinyImg() {
        QFETCH(QString, tag);
        QFETCH(bool, tiny);
        QCOMPARE(_isTinyImg(tag), tiny);
    }

    // The shortcuts of the text functions change no result: random markup of every kind
    // gives exactly what the plain step-by-step conversion gives.
    void sameAsPlainConversion() {
        // With a fixed seed each run tests the same 1500 inputs of 1 to 60 pieces, so a difference
        // can be repeated and traced.
        QRandomGenerator random(20260315);
        for (int i = 0; i < 1500; ++i) {
            const QString html = randomMarkup(random, 1 + int(random.bounded(60)));
            QCOMPARE(quorvel::htmlToText(html), plain::htmlToText(html));
            // The raw markup is decoded as well, tags and all, so entities also appear beside
            // brackets, quotes and broken references.
            QCOMPARE(quorvel::decodeEntities(html), plain::decodeEntities(html));
        }
    }

    // Random markup of every kind comes out with nothing a browser would run or load, and
    // the output is stable: sanitising it again changes nothing and holds nothing back.
    void randomMarkupComesOutSafe() {
        // A different seed from the comparison test, so the two tests work on different markup.
        QRandomGenerator random(20260316);
        for (int i = 0; i < 1500; ++i) {
            const QString html = randomMarkup(random, 1 + int(random.bounded(60)));
            // The same markup goes through both modes, since what counts as a finding depends on
            // whether remote addresses are allowed.
            for (bool allowRemote : {false, true}) {
                const SafeHtml safe = quorvel::sanitizeHtml(html, allowRemote);
                QVERIFY(safe.trackers <= safe.blocked);
                const QStringList unsafe = unsafeParts(safe.html, allowRemote);
                if (!unsafe.isEmpty()) {
                    // Prints the input, the output and the findings together, because the input
                    // exists only inside this loop and is needed to repeat the case.
                    QFAIL(qPrintable(html + u"\n -> "_s + safe.html + u"\n "_s +
                                     unsafe.join(u", "_s)));
                }
                // Blocked references were replaced or removed in the first pass, so the second
                // must find none. This holds with remote content allowed too, because tracking
                // images are taken out in both modes.
                const SafeHtml again = quorvel::sanitizeHtml(safe.html, allowRemote);
                QCOMPARE(again.html, safe.html);
                QCOMPARE(again.blocked, 0);
            }
        }
    }

    // Whatever comes in, every function returns; unclosed constructs, stray markup and
    // control characters included.
    void anyInputIsHandled() {
        // Mostly openings without their ends, together with a null character and half of a
        // surrogate pair, which is not valid UTF-16 by itself.
        const QStringList pieces = {
            u"<"_s,
            u">"_s,
            u"&"_s,
            u"&#"_s,
            u"&#x"_s,
            u";"_s,
            u"<!--"_s,
            u"-->"_s,
            u"<script>"_s,
            u"</script"_s,
            u"<style"_s,
            u"<head>"_s,
            u"<img src="_s,
            u"\""_s,
            u"'"_s,
            u"https://"_s,
            u"url("_s,
            u"<form>"_s,
            u"</"_s,
            u"\n"_s,
            u"\r"_s,
            u">"_s,
            u"onclick="_s,
            u"x"_s,
            u"я"_s,
            QString(QChar(0)),
            QString(QChar(0xD800)),
            u"\u00A0"_s,
            u"&nbsp;"_s,
            u"1"_s,
        };
        QRandomGenerator random(7);
        for (int i = 0; i < 300; ++i) {
            QString text;
            // The number of pieces runs from 0 to 199, so empty input can occur as well.
            const int n = int(random.bounded(200));
            for (int j = 0; j < n; ++j) {
                text += pieces.at(int(random.bounded(pieces.size())));
            }
            // The results of these two calls are not looked at; what is tested is that they return
            // at all.
            quorvel::htmlToText(text);
            quorvel::decodeEntities(text);
            QVERIFY(quorvel::makeSnippet(text).size() <= 161);
            // However broken the text, the surrounding div must be closed last, or whatever
            // follows it on the page would end up inside it.
            QVERIFY(quorvel::textToHtml(text).endsWith(u"</div>"_s));
            // Even rounds allow remote content and odd ones do not, so both modes meet this kind
            // of input.
            const SafeHtml safe = quorvel::sanitizeHtml(text, i % 2 == 0);
            QVERIFY(safe.trackers <= safe.blocked);
        }
    }
};

QTEST_GUILESS_MAIN(TestHtmlTools)
#include "tst_html_tools.moc"

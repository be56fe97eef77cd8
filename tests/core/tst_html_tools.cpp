#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include "core/html_tools/html_tools.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

namespace {

// HTML fixtures are written with ` for " (moc misreads raw strings).
QString H(const char16_t* text) {
    return QString::fromUtf16(text).replace(u'`', u'"');
}

const QString kDiv =
    H(u"<div style=`font-family: Segoe UI, Roboto, Arial, sans-serif; font-size: 14px; "
      u"line-height: 1.5`>");
const QString kQuote =
    H(u"<blockquote style=`margin:0 0 0 .8ex;border-left:2px solid "
      u"#ccc;padding-left:1ex;color:#555`>");

// The conversions done the plain way: each step one replacement of all the matches of
// its expression, as the steps are written down. The real functions take shortcuts for
// speed; they must give exactly these results.
namespace plain {

QRegularExpression re(const QString& pattern, bool ignoreCase = true) {
    return QRegularExpression(pattern, ignoreCase ? QRegularExpression::CaseInsensitiveOption
                                                  : QRegularExpression::NoPatternOption);
}

template <class F>
QString replaceEach(const QString& text, const QRegularExpression& re, F&& replace) {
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
    return replaceEach(text, re, [](const QRegularExpressionMatch&) { return QString(); });
}

const QRegularExpression kHead = re(u"<head\\b[^>]*>[\\s\\S]*?</head\\s*>"_s);
const QRegularExpression kStyle = re(u"<style\\b[^>]*>[\\s\\S]*?</style\\s*>"_s);
const QRegularExpression kScript = re(u"<script\\b[^>]*>[\\s\\S]*?</script\\s*>"_s);
const QRegularExpression kComment = re(u"<!--[\\s\\S]*?-->"_s, false);

QString decodeEntities(const QString& text) {
    static const QHash<QString, QString> named{
        {u"nbsp"_s, u" "_s},  {u"amp"_s, u"&"_s},    {u"lt"_s, u"<"_s},      {u"gt"_s, u">"_s},
        {u"quot"_s, u"\""_s}, {u"apos"_s, u"'"_s},   {u"laquo"_s, u"«"_s},   {u"raquo"_s, u"»"_s},
        {u"mdash"_s, u"—"_s}, {u"ndash"_s, u"–"_s},  {u"hellip"_s, u"…"_s},  {u"copy"_s, u"©"_s},
        {u"reg"_s, u"®"_s},   {u"trade"_s, u"™"_s},  {u"euro"_s, u"€"_s},    {u"rub"_s, u"₽"_s},
        {u"bull"_s, u"•"_s},  {u"middot"_s, u"·"_s}, {u"zwnj"_s, QString()}, {u"shy"_s, QString()},
    };
    return replaceEach(
        text, re(u"&(#x?[0-9a-fA-F]+|[a-zA-Z]+);"_s, false), [](const QRegularExpressionMatch& m) {
            const QString body = m.captured(1);
            if (body.startsWith(u'#')) {
                const bool hex = body.startsWith(u"#x"_s);
                bool ok = false;
                const qulonglong cp = body.mid(hex ? 2 : 1).toULongLong(&ok, hex ? 16 : 10);
                if (!ok || cp > 0x10FFFF) {
                    return m.captured(0);
                }
                const char32_t c = char32_t(cp);
                return QString::fromUcs4(&c, 1);
            }
            return named.value(body, m.captured(0));
        });
}

QString htmlToText(const QString& html) {
    QString s = removeAll(html, kHead);
    s = removeAll(s, kStyle);
    s = removeAll(s, kScript);
    s = removeAll(s, kComment);
    s.replace(re(u"<br\\s*/?>"_s), u"\n"_s);
    s.replace(re(u"</(p|div|tr|li|h[1-6]|table|blockquote)\\s*>"_s), u"\n"_s);
    s = removeAll(s, re(u"<[^>]+>"_s, false));
    s = decodeEntities(s);
    s.replace(re(u"[ \\t\\x{00A0}]+"_s, false), u" "_s);
    s.replace(re(u" *\\n *"_s, false), u"\n"_s);
    s.replace(re(u"\\n{3,}"_s, false), u"\n\n"_s);
    return s.trimmed();
}

SafeHtml sanitizeHtml(const QString& html, bool allowRemote) {
    QString s = removeAll(html, kHead);
    s = removeAll(s, kScript);
    s = removeAll(s, kComment);
    s = removeAll(s, re(u"<(iframe|object|embed|form|input|button|textarea|select|meta|link|"
                        u"base)\\b[^>]*>([\\s\\S]*?</\\1\\s*>)?"_s));
    s = removeAll(s, re(u"\\s+on[a-z]+\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)"_s));
    s = removeAll(s, re(u"(href|src)\\s*=\\s*([\"'])\\s*javascript:[^\"']*\\2"_s));
    s = removeAll(s, kStyle);
    SafeHtml result;
    s = replaceEach(s, re(u"<img\\b[^>]*>"_s), [&](const QRegularExpressionMatch& m) {
        const QString tag = m.captured(0);
        const QRegularExpressionMatch sm =
            re(u"\\ssrc\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"_s).match(tag);
        const QString src = !sm.hasMatch()             ? QString()
                            : sm.capturedStart(2) >= 0 ? sm.captured(2)
                            : sm.capturedStart(3) >= 0 ? sm.captured(3)
                                                       : sm.captured(4);
        const bool remote = src.startsWith(u"http://"_s, Qt::CaseInsensitive) ||
                            src.startsWith(u"https://"_s, Qt::CaseInsensitive) ||
                            src.startsWith(u"//"_s);
        if (remote && _isTinyImg(tag)) {
            ++result.trackers;
            ++result.blocked;
            return QString();
        }
        if (!remote || allowRemote) {
            return tag;
        }
        ++result.blocked;
        if (re(u"(track|pixel|beacon|open\\.|/open|/o/|mailtrack|mandrillapp|list-manage|"
               u"sendgrid|mailchimp|sendpulse|unisender|mindbox|exacttarget|hubspot|/wf/open|"
               u"/e/o/|emltrk|bit\\.ly)"_s)
                .match(src)
                .hasMatch()) {
            ++result.trackers;
        }
        const QRegularExpressionMatch am = re(u"alt\\s*=\\s*(\"([^\"]*)\"|'([^']*)')"_s).match(tag);
        const QString alt = !am.hasMatch()             ? QString()
                            : am.capturedStart(2) >= 0 ? am.captured(2)
                                                       : am.captured(3);
        return alt.isEmpty() ? QString() : u"<span>["_s + _escape(alt) + u"]</span>"_s;
    });
    if (!allowRemote) {
        s = replaceEach(s, re(u"url\\(\\s*['\"]?(https?:)?//[^)]*\\)"_s),
                        [&](const QRegularExpressionMatch&) {
                            ++result.blocked;
                            return u"none"_s;
                        });
        s = removeAll(s, re(u"\\sbackground\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)"_s));
    }
    result.html = s;
    return result;
}

}  // namespace plain

// Random markup from pieces that open and close things, in varied letter case, with
// entities, white space of every kind, and pieces that form a tag only once what lies
// between them is removed.
QString randomMarkup(QRandomGenerator& random, int pieces) {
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
        out += parts.at(int(random.bounded(parts.size())));
    }
    return out;
}

}  // namespace

class TestHtmlTools : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void htmlToText_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        QTest::newRow("two paragraphs") << u"<p>Привет</p><p>мир</p>"_s << u"Привет\nмир"_s;
        QTest::newRow("two br give one empty line") << u"a<br><br>b"_s << u"a\n\nb"_s;
        QTest::newRow("five breaks become two") << u"a<br><BR/><br /><Br\t/><br>b"_s << u"a\n\nb"_s;
        QTest::newRow("block ends, any case and spacing")
            << u"<DIV>a</DIV >b</li>c</H6>d</tr>e</table>f</blockquote>g"_s
            << u"a\nb\nc\nd\ne\nf\ng"_s;
        QTest::newRow("cells and spans do not break")
            << u"<td>a</td><td>b</td><span>c</span>"_s << u"abc"_s;
        QTest::newRow("head, style, script and comments leave nothing")
            << H(u"<html><head lang=`ru`><title>Заголовок</title><style>p{}</style></head>"
                 u"<body><STYLE type=`text/css`>.a{color:red}</STYLE>x<script src=`a.js`>"
                 u"alert(1)</script ><!-- скрытое\n -->y</body></html>")
            << u"xy"_s;
        QTest::newRow("script without closing tag keeps its content")
            << u"<script>var a = 1; b"_s << u"var a = 1; b"_s;
        QTest::newRow("escaped tag stays visible")
            << u"&lt;b&gt;жирный&lt;/b&gt;"_s << u"<b>жирный</b>"_s;
        QTest::newRow("entities decode once") << u"&amp;lt;"_s << u"&lt;"_s;
        QTest::newRow("nbsp entities and characters fold")
            << u"a&nbsp;&nbsp; \t\u00A0b"_s << u"a b"_s;
        QTest::newRow("spaces around line breaks") << u"a   <br>   b  </p>  c"_s << u"a\nb\nc"_s;
        QTest::newRow("trimmed") << u" \n <p> x </p> \n "_s << u"x"_s;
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
        QTest::newRow("the twenty names")
            << u"&nbsp;&amp;&lt;&gt;&quot;&apos;&laquo;&raquo;&mdash;&ndash;&hellip;&copy;&reg;"
               u"&trade;&euro;&rub;&bull;&middot;&zwnj;&shy;|"_s
            << u" &<>\"'«»—–…©®™€₽•·|"_s;
        QTest::newRow("no second pass") << u"&amp;lt;"_s << u"&lt;"_s;
        QTest::newRow("decimal") << u"&#1090;"_s << u"т"_s;
        QTest::newRow("hexadecimal") << u"&#x442;&#x44A;&#x44a;"_s << u"тъъ"_s;
        QTest::newRow("leading zeros") << u"&#0065;&#x0041;"_s << u"AA"_s;
        QTest::newRow("upper-case X is no hex mark") << u"&#X442;"_s << u"&#X442;"_s;
        QTest::newRow("hex letters in a decimal reference") << u"&#12a;"_s << u"&#12a;"_s;
        QTest::newRow("beyond U+10FFFF") << u"&#x110000;&#1114112;"_s << u"&#x110000;&#1114112;"_s;
        QTest::newRow("huge number")
            << u"&#99999999999999999999999;"_s << u"&#99999999999999999999999;"_s;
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
        QTest::newRow("indented quote and CRLF")
            << u"Ответ\r\n   > цитата\r\n\t>> ещё\r\nконец"_s << u"Ответ конец"_s;
        QTest::newRow("white space folded") << u"  a\t\tb\n\nc \u2003 d  "_s << u"a b c d"_s;
        QTest::newRow("only quotes") << u">a\n>b"_s << QString();
        QTest::newRow("exactly 160") << QString(160, u'я') << QString(160, u'я');
        QTest::newRow("161 characters") << QString(161, u'я') << QString(160, u'я') + u'…';
        QTest::newRow("cut ends in spaces")
            << QString(159, u'a') + u"   bbb"_s << QString(159, u'a') + u'…';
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
        QVERIFY(got.size() <= 161);
    }

    void textToHtml_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        QTest::newRow("empty") << QString() << kDiv + u"<br></div>"_s;
        QTest::newRow("one quoted block")
            << u"Привет\n> первая\n>вторая\nПока"_s
            << kDiv + u"Привет<br>"_s + kQuote +
                   u"первая<br>вторая<br></blockquote>Пока<br></div>"_s;
        QTest::newRow("quote at the end is closed")
            << u"a\r\n> b"_s << kDiv + u"a<br>"_s + kQuote + u"b<br></blockquote></div>"_s;
        QTest::newRow("deeper marker stays, one level only")
            << u">> старое\n> новое"_s
            << kDiv + kQuote + u"&gt; старое<br>новое<br></blockquote></div>"_s;
        QTest::newRow("one white-space character removed")
            << u">\tx\n>  y"_s << kDiv + kQuote + u"x<br> y<br></blockquote></div>"_s;
        QTest::newRow("indented marker is no quote") << u" > x"_s << kDiv + u" &gt; x<br></div>"_s;
        QTest::newRow("escaping") << H(u"<b>`x`</b> & 'y'")
                                  << kDiv +
                                         u"&lt;b&gt;&quot;x&quot;&lt;/b&gt; &amp; 'y'<br></div>"_s;
        QTest::newRow("link with &")
            << u"см. https://x.ru/?a=1&b=2 тут"_s
            << kDiv + H(u"см. <a href=`https://x.ru/?a=1&amp;b=2`>https://x.ru/?a=1&amp;b=2</a> "
                        u"тут<br></div>");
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
        QCOMPARE(_escape(u"&amp;"_s), u"&amp;amp;"_s);
        QCOMPARE(_escape(QString()), QString());
    }

    void sanitizeHtml_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("allowRemote");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("blocked");
        QTest::addColumn<int>("trackers");
        const QString pixel = H(u"<img src=`https://t.example.com/p.gif` width=`1` height=`1`>");
        QTest::newRow("1x1 pixel")
            << u"<p>Hi"_s + pixel + u"</p>"_s << false << u"<p>Hi</p>"_s << 1 << 1;
        QTest::newRow("1x1 pixel, remote allowed")
            << u"<p>Hi"_s + pixel + u"</p>"_s << true << u"<p>Hi</p>"_s << 1 << 1;
        QTest::newRow("hidden by style")
            << H(u"<IMG SRC=`https://cdn.example.com/a.png` style=`DISPLAY: none`>") << true
            << QString() << 1 << 1;
        QTest::newRow("0px and 1 unquoted")
            << H(u"<img width='0px' height=1 src='https://x.ru/a.png'/>") << false << QString() << 1
            << 1;
        QTest::newRow("big image with alt")
            << H(u"<img src=`https://cdn.example.com/banner.png` width=`600` height=`300` "
                 u"alt='Скидки & `акции`'>")
            << false << u"<span>[Скидки &amp; &quot;акции&quot;]</span>"_s << 1 << 0;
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
        QTest::newRow("data, cid and relative addresses are never touched")
            << H(u"<img src=`data:image/png;base64,AAAA` width=`1` height=`1`><img "
                 u"src=`cid:logo@x` width=1 height=1><img src=`img/a.png` "
                 u"style=`display:none`><img alt=`no src`>")
            << false
            << H(u"<img src=`data:image/png;base64,AAAA` width=`1` height=`1`><img "
                 u"src=`cid:logo@x` width=1 height=1><img src=`img/a.png` "
                 u"style=`display:none`><img alt=`no src`>")
            << 0 << 0;
        QTest::newRow("HTTP in capitals and protocol-relative")
            << H(u"<img src=`HTTP://X.RU/A.PNG` alt=`a`><img src='//cdn.x.ru/b.png' alt='b'>")
            << false << u"<span>[a]</span><span>[b]</span>"_s << 2 << 0;
        QTest::newRow("unquoted src, unquoted alt is no alt")
            << u"<img src=https://x.ru/a.png alt=x>"_s << false << QString() << 1 << 0;
        QTest::newRow("remote CSS backgrounds")
            << H(u"<div style=`background-image: url('https://x.ru/bg.png'); color: red`>"
                 u"<td style=`background:url( //x.ru/b.png )`><p style=`background: "
                 u"url(img/c.png)`>")
            << false
            << H(u"<div style=`background-image: none; color: red`><td style=`background:none`>"
                 u"<p style=`background: url(img/c.png)`>")
            << 2 << 0;
        QTest::newRow("remote CSS backgrounds, remote allowed")
            << H(u"<div style=`background-image: url(https://x.ru/bg.png)`>") << true
            << H(u"<div style=`background-image: url(https://x.ru/bg.png)`>") << 0 << 0;
        QTest::newRow("background attribute goes, uncounted")
            << H(u"<table background=`https://x.ru/bg.png` width=`5`><td BACKGROUND=bg.png>")
            << false << H(u"<table width=`5`><td>") << 0 << 0;
        QTest::newRow("background attribute, remote allowed")
            << H(u"<table background=`https://x.ru/bg.png`>") << true
            << H(u"<table background=`https://x.ru/bg.png`>") << 0 << 0;
        QTest::newRow("form with its inputs")
            << H(u"a<form action=`/x`><input "
                 u"name=`q`><select><option>1</select><button>Go</button></FORM>b")
            << false << u"ab"_s << 0 << 0;
        QTest::newRow("embedded and head elements")
            << H(u"<iframe src=`https://x.ru`><p>x</p></iframe><object data=`x`></object><embed "
                 u"src=`y`>"
                 u"<meta charset=`utf-8`><link rel=`stylesheet` href=`s.css`><base "
                 u"href=`https://e/`>"
                 u"<textarea>t</textarea>z")
            << false << u"z"_s << 0 << 0;
        QTest::newRow("input without closing tag")
            << H(u"<input type=`text` value=`v`>rest") << false << u"rest"_s << 0 << 0;
        QTest::newRow("event handlers")
            << H(u"<a href=`/x` onclick=`steal()` ONMOUSEOVER='y()' onload=z>y</a>") << false
            << H(u"<a href=`/x`>y</a>") << 0 << 0;
        QTest::newRow("javascript addresses")
            << H(u"<a href=`javascript:alert(1)`>x</a><a HREF = ' JavaScript:void(0)'>y</a>"
                 u"<a href=`https://ok.ru`>z</a>")
            << false << H(u"<a >x</a><a >y</a><a href=`https://ok.ru`>z</a>") << 0 << 0;
        QTest::newRow("scripts, styles, comments and head")
            << H(u"<head><title>t</title></head><script>x()</script><style>.a{}</style><!-- c "
                 u"--><p style=`color:red`>x</p>")
            << false << H(u"<p style=`color:red`>x</p>") << 0 << 0;
        QTest::newRow("counts add up") << pixel + H(u"<img src=`https://x.ru/mailchimp.png`>"
                                                    u"<div style=`background:url(http://x.ru/a)`>")
                                       << false << H(u"<div style=`background:none`>") << 3 << 2;
        QTest::newRow("tiny image made harmless first")
            << H(u"<img src=`javascript:x()` width=`1` height=`1` onerror=`y()`>") << false
            << H(u"<img  width=`1` height=`1`>") << 0 << 0;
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
    }

    // Every piece of the tracker pattern marks a blocked image as tracking.
    void trackerPieces_data() {
        QTest::addColumn<QString>("src");
        QTest::addColumn<int>("trackers");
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
        QTest::newRow("dot of the shortener is literal") << u"https://bitxly.com/a"_s << 0;
        QTest::newRow("open without slash or dot") << u"https://reopen-x.ru/a"_s << 0;
        QTest::newRow("plain image") << u"https://cdn.x.ru/banner.png"_s << 0;
    }

    void trackerPieces() {
        QFETCH(QString, src);
        QFETCH(int, trackers);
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
        QTest::newRow("only the width") << H(u"<img width=`1` height=`300`>") << false;
        QTest::newRow("10 is not 1") << H(u"<img width=`10` height=`1`>") << false;
        QTest::newRow("display none") << H(u"<img style=`display:none`>") << true;
        QTest::newRow("DISPLAY : NONE") << H(u"<img STYLE=`DISPLAY : NONE`>") << true;
        QTest::newRow("css 0px height") << H(u"<img style=`height: 0px`>") << true;
        QTest::newRow("css 10px") << H(u"<img style=`width:10px;height:10px`>") << false;
        QTest::newRow("css 1 without px") << H(u"<img style=`width:1;height:1`>") << false;
        QTest::newRow("plain") << H(u"<img src=`a.png`>") << false;
    }

    void isTinyImg() {
        QFETCH(QString, tag);
        QFETCH(bool, tiny);
        QCOMPARE(_isTinyImg(tag), tiny);
    }

    // The shortcuts of the real functions change no result: random markup of every
    // kind gives exactly what the plain step-by-step conversion gives.
    void sameAsPlainConversion() {
        QRandomGenerator random(20260315);
        for (int i = 0; i < 1500; ++i) {
            const QString html = randomMarkup(random, 1 + int(random.bounded(60)));
            QCOMPARE(quorvel::htmlToText(html), plain::htmlToText(html));
            QCOMPARE(quorvel::decodeEntities(html), plain::decodeEntities(html));
            for (bool allowRemote : {false, true}) {
                const SafeHtml fast = quorvel::sanitizeHtml(html, allowRemote);
                const SafeHtml slow = plain::sanitizeHtml(html, allowRemote);
                QCOMPARE(fast.html, slow.html);
                QCOMPARE(fast.blocked, slow.blocked);
                QCOMPARE(fast.trackers, slow.trackers);
            }
        }
    }

    // Whatever comes in, every function returns; unclosed constructs, stray markup and
    // control characters included.
    void anyInputIsHandled() {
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
            const int n = int(random.bounded(200));
            for (int j = 0; j < n; ++j) {
                text += pieces.at(int(random.bounded(pieces.size())));
            }
            quorvel::htmlToText(text);
            quorvel::decodeEntities(text);
            QVERIFY(quorvel::makeSnippet(text).size() <= 161);
            QVERIFY(quorvel::textToHtml(text).endsWith(u"</div>"_s));
            const SafeHtml safe = quorvel::sanitizeHtml(text, i % 2 == 0);
            QVERIFY(safe.trackers <= safe.blocked);
        }
    }
};

QTEST_GUILESS_MAIN(TestHtmlTools)
#include "tst_html_tools.moc"

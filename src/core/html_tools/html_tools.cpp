#include "core/html_tools/html_tools.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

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
const QRegularExpression& tagRe() {
    static const auto re = compiled(u"<[^>]+>"_s);
    return re;
}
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
const QRegularExpression& scriptRe() {
    static const auto re = compiled(u"<script\\b[^>]*>[\\s\\S]*?</script\\s*>"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& styleBlockRe() {
    static const auto re = compiled(u"<style\\b[^>]*>[\\s\\S]*?</style\\s*>"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& headRe() {
    static const auto re = compiled(u"<head\\b[^>]*>[\\s\\S]*?</head\\s*>"_s, kIgnoreCase);
    return re;
}
// Runs on plain text: a link ends at any white space, a no-break space included.
const QRegularExpression& urlRe() {
    static const auto re = compiled(u"(https?://[^\\s<>\"]+)"_s, kIgnoreCase | kUnicodeSpace);
    return re;
}

// Sanitiser expressions.
const QRegularExpression& iframeRe() {
    static const auto re = compiled(
        u"<(iframe|object|embed|form|input|button|textarea|select|meta|link|base)\\b[^>]*>"
        u"([\\s\\S]*?</\\1\\s*>)?"_s,
        kIgnoreCase);
    return re;
}
const QRegularExpression& onAttrRe() {
    static const auto re =
        compiled(u"\\s+on[a-z]+\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& jsHrefRe() {
    static const auto re =
        compiled(u"(href|src)\\s*=\\s*([\"'])\\s*javascript:[^\"']*\\2"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& imgRe() {
    static const auto re = compiled(u"<img\\b[^>]*>"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& srcRe() {
    static const auto re =
        compiled(u"\\ssrc\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& bgUrlRe() {
    static const auto re = compiled(u"url\\(\\s*['\"]?(https?:)?//[^)]*\\)"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& bgAttrRe() {
    static const auto re =
        compiled(u"\\sbackground\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& trackerHosts() {
    static const auto re = compiled(
        u"(track|pixel|beacon|open\\.|/open|/o/|mailtrack|mandrillapp|list-manage|sendgrid|"
        u"mailchimp|sendpulse|unisender|mindbox|exacttarget|hubspot|/wf/open|/e/o/|emltrk|"
        u"bit\\.ly)"_s,
        kIgnoreCase);
    return re;
}
const QRegularExpression& altRe() {
    static const auto re = compiled(u"alt\\s*=\\s*(\"([^\"]*)\"|'([^']*)')"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& tinyWidthRe() {
    static const auto re =
        compiled(u"width\\s*=\\s*[\"']?\\s*([01])(px)?\\s*[\"']?(\\s|>|/)"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& tinyHeightRe() {
    static const auto re =
        compiled(u"height\\s*=\\s*[\"']?\\s*([01])(px)?\\s*[\"']?(\\s|>|/)"_s, kIgnoreCase);
    return re;
}
const QRegularExpression& tinyStyleRe() {
    static const auto re =
        compiled(u"(width|height)\\s*:\\s*[01]px|display\\s*:\\s*none"_s, kIgnoreCase);
    return re;
}

// Replaces every match of `re` by what `replace` makes of it, in one pass.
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

QString removeAll(const QString& text, const QRegularExpression& re) {
    return replaceEach(text, re, [](const QRegularExpressionMatch&, QString&) {});
}

bool participated(const QRegularExpressionMatch& m, int group) {
    return m.capturedStart(group) >= 0;
}

void appendCodePoint(QString& out, char32_t cp) {
    if (QChar::requiresSurrogates(cp)) {
        out.append(QChar(QChar::highSurrogate(cp)));
        out.append(QChar(QChar::lowSurrogate(cp)));
    } else {
        out.append(QChar(char16_t(cp)));
    }
}

}  // namespace

QString htmlToText(const QString& html) {
    QString s = removeAll(html, headRe());
    s = removeAll(s, styleBlockRe());
    s = removeAll(s, scriptRe());
    s = removeAll(s, commentRe());
    s.replace(brRe(), u"\n"_s);
    s.replace(blockEndRe(), u"\n"_s);
    s = removeAll(s, tagRe());
    s = decodeEntities(s);
    static const auto spacesRe = compiled(u"[ \\t\\x{00A0}]+"_s);
    static const auto lineRe = compiled(u" *\\n *"_s);
    static const auto blankRe = compiled(u"\\n{3,}"_s);
    s.replace(spacesRe, u" "_s);
    s.replace(lineRe, u"\n"_s);
    s.replace(blankRe, u"\n\n"_s);
    return s.trimmed();
}

QString decodeEntities(const QString& text) {
    static const auto entityRe = compiled(u"&(#x?[0-9a-fA-F]+|[a-zA-Z]+);"_s);
    static const QHash<QString, QString> named{
        {u"nbsp"_s, u" "_s},  {u"amp"_s, u"&"_s},    {u"lt"_s, u"<"_s},      {u"gt"_s, u">"_s},
        {u"quot"_s, u"\""_s}, {u"apos"_s, u"'"_s},   {u"laquo"_s, u"«"_s},   {u"raquo"_s, u"»"_s},
        {u"mdash"_s, u"—"_s}, {u"ndash"_s, u"–"_s},  {u"hellip"_s, u"…"_s},  {u"copy"_s, u"©"_s},
        {u"reg"_s, u"®"_s},   {u"trade"_s, u"™"_s},  {u"euro"_s, u"€"_s},    {u"rub"_s, u"₽"_s},
        {u"bull"_s, u"•"_s},  {u"middot"_s, u"·"_s}, {u"zwnj"_s, QString()}, {u"shy"_s, QString()},
    };
    return replaceEach(text, entityRe, [](const QRegularExpressionMatch& m, QString& out) {
        const QStringView body = m.capturedView(1);
        if (body.startsWith(u"#")) {
            const bool hex = body.startsWith(u"#x");
            bool ok = false;
            const qulonglong cp = body.mid(hex ? 2 : 1).toULongLong(&ok, hex ? 16 : 10);
            if (ok && cp <= 0x10FFFF) {
                appendCodePoint(out, char32_t(cp));
            } else {
                out.append(m.capturedView(0));
            }
            return;
        }
        auto it = named.constFind(body.toString());
        out.append(it != named.constEnd() ? QStringView(*it) : m.capturedView(0));
    });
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
    QString s = text;
    s.replace(u'&', u"&amp;"_s);
    s.replace(u'<', u"&lt;"_s);
    s.replace(u'>', u"&gt;"_s);
    s.replace(u'"', u"&quot;"_s);
    return s;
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

bool _isTinyImg(const QString& tag) {
    return (tinyWidthRe().match(tag).hasMatch() && tinyHeightRe().match(tag).hasMatch()) ||
           tinyStyleRe().match(tag).hasMatch();
}

SafeHtml sanitizeHtml(const QString& html, bool allowRemote) {
    QString s = removeAll(html, headRe());
    s = removeAll(s, scriptRe());
    s = removeAll(s, commentRe());
    s = removeAll(s, iframeRe());
    s = removeAll(s, onAttrRe());
    s = removeAll(s, jsHrefRe());
    s = removeAll(s, styleBlockRe());

    SafeHtml result;
    s = replaceEach(s, imgRe(), [&](const QRegularExpressionMatch& m, QString& out) {
        const QString tag = m.captured(0);
        QString src;
        const QRegularExpressionMatch sm = srcRe().match(tag);
        if (sm.hasMatch()) {
            src = participated(sm, 2)   ? sm.captured(2)
                  : participated(sm, 3) ? sm.captured(3)
                                        : sm.captured(4);
        }
        const bool remote = src.startsWith(u"http://"_s, Qt::CaseInsensitive) ||
                            src.startsWith(u"https://"_s, Qt::CaseInsensitive) ||
                            src.startsWith(u"//"_s);
        if (remote && _isTinyImg(tag)) {
            ++result.trackers;
            ++result.blocked;
            return;
        }
        if (!remote || allowRemote) {
            out += tag;
            return;
        }
        ++result.blocked;
        if (trackerHosts().match(src).hasMatch()) {
            ++result.trackers;
        }
        const QRegularExpressionMatch am = altRe().match(tag);
        QString alt;
        if (am.hasMatch()) {
            alt = participated(am, 2) ? am.captured(2) : am.captured(3);
        }
        if (!alt.isEmpty()) {
            out += u"<span>["_s + _escape(alt) + u"]</span>"_s;
        }
    });

    if (!allowRemote) {
        s = replaceEach(s, bgUrlRe(), [&](const QRegularExpressionMatch&, QString& out) {
            ++result.blocked;
            out += u"none"_s;
        });
        s = removeAll(s, bgAttrRe());
    }
    result.html = std::move(s);
    return result;
}

}  // namespace quorvel

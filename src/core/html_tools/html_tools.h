#pragma once

// Pure text functions between HTML and plain text, and the sanitiser that prepares
// received HTML for the reader. None of them fails on any input.

#include <qcoro/qcorotask.h>
#include <QString>

namespace quorvel {

// Readable text from an HTML body: head, styles, scripts and comments dropped,
// line breaks for <br> and block ends, tags removed, entities decoded, spaces folded.
QString htmlToText(const QString& html);

// Numeric and the common named character references.
QString decodeEntities(const QString& text);

// One-line preview of at most 160 characters plus "…"; quoted lines are skipped.
QString makeSnippet(const QString& text);

// The HTML alternative of a plain-text message, with one level of quoting and links.
QString textToHtml(const QString& text);

// "&", "<", ">" and '"' escaped, in this order.
QString _escape(const QString& text);

struct SafeHtml {
    QString html;
    int blocked = 0;         // remote references removed or replaced (images, CSS backgrounds, …)
    int trackers = 0;        // of those, the images that looked like tracking
    bool plainText = false;  // the HTML could not be shown: `html` holds its text instead
};

// Received HTML made safe to show: parsed as a browser parses it and written anew from
// allowlists of elements, attributes, address schemes and CSS properties. Scripts,
// frames, forms, embedded objects and foreign (SVG, MathML) content are left out;
// remote images become their alternative text in brackets and remote CSS images
// "none" unless `allowRemote`; tracking pixels go always. A document that cannot be
// shown as HTML (no body, or beyond the parser's budget) gives its text. Safe to call
// on any thread.
SafeHtml sanitizeHtml(const QString& html, bool allowRemote);

// From this size (UTF-16 units) on, sanitizeHtmlAsync works on a worker thread.
inline constexpr qsizetype kSanitizeOnWorkerFrom = 64 * 1024;

// sanitizeHtml for the UI thread: large messages are sanitised on a worker thread
// while the caller awaits the result.
QCoro::Task<SafeHtml> sanitizeHtmlAsync(QString html, bool allowRemote);

// A 0/1-pixel image by attributes, or one hidden or shrunk to 0/1 px by its style.
bool _isTinyImg(const QString& tag);

}  // namespace quorvel

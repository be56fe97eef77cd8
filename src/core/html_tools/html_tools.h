#pragma once

// Pure text functions between HTML and plain text, and the sanitiser that prepares
// received HTML for the reader. None of them fails on any input.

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
    int blocked = 0;   // remote images and CSS backgrounds removed or replaced
    int trackers = 0;  // of those, the ones that looked like tracking
};

SafeHtml sanitizeHtml(const QString& html, bool allowRemote);

// A 0/1-pixel image by attributes, or one hidden or shrunk to 0/1 px by its style.
bool _isTinyImg(const QString& tag);

}  // namespace quorvel

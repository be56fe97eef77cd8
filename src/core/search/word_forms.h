#pragma once

// Word forms of the body index: the SQLite tokenizer "quorvel" (unicode61 with
// remove_diacritics 2, then ё read as е and each word stemmed with Snowball: the
// Russian stemmer for Cyrillic words, the English one for the rest), the query that
// user input becomes, and the snippet around the first match with the matched words.

#include <sqlite3.h>
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace quorvel {

// Registers the tokenizer with the connection (once per connection).
void registerWordForms(sqlite3* db);

// The stem of one lower-cased word (UTF-8), with ё read as е.
QByteArray stemWord(QByteArray word);

// What the user typed as an FTS5 query: every word, also each word of a "quoted phrase",
// becomes a quoted string, so no character of the input is query syntax; a word ending
// in "*" is a prefix. All of them must match. None when nothing searchable is left.
std::optional<QByteArray> ftsQuery(const QString& input);

// Whether the input holds a phrase: a quoted run of words, or a word the index reads as
// several ("e-mail"). The index finds messages with all of their words; phrasesMatch()
// tells which have them together and in order.
bool hasPhrase(const QString& input);
bool phrasesMatch(const QString& text, const QString& input);

struct MatchSnippet {
    QString text;
    // Matched words in `text`: start and length in UTF-16 code units.
    QList<std::pair<int, int>> marks;
};

// About `width` characters of `text` around the first word that matches the query (its
// words and prefixes compared in their stemmed forms), every match inside marked. The
// start of the text when no word matches.
MatchSnippet matchSnippet(const QString& text, const QString& query, int width = 160);

}  // namespace quorvel

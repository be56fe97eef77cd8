// The tokenizer of the body index and the matching of user queries against text.

#include "core/search/word_forms.h"

#include <libstemmer.h>
#include <QStringView>
#include <memory>

namespace quorvel {

namespace {

struct StemmerDeleter {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};
using StemmerPtr = std::unique_ptr<sb_stemmer, StemmerDeleter>;

// Snowball stemmers keep state per call: one pair per thread.
struct Stemmers {
    // sb_stemmer_new() gives null for an algorithm or encoding the library was built without.
    // stemWord() tests for that and then leaves the word unstemmed.
    StemmerPtr russian{sb_stemmer_new("russian", "UTF_8")};
    StemmerPtr english{sb_stemmer_new("english", "UTF_8")};
};

Stemmers& stemmers() {
    // Built on a thread's first use and freed when that thread ends, so the writer and the
    // searches need no lock around stemming.
    thread_local Stemmers held;
    return held;
}

// The lead bytes D0 to D3 cover U+0400 to U+04FF. The first letter alone decides for the whole
// word, and an empty word counts as not Cyrillic.
bool isCyrillic(const char* word, int size) {
    const auto lead = size > 0 ? static_cast<unsigned char>(word[0]) : 0;
    return lead >= 0xD0 && lead <= 0xD3;
}

// ё (D1 91) as е (D0 B5), in place: both take two bytes.
void foldYo(char* word, int size) {
    // In UTF-8 the byte D1 can only begin a character, so the pair is not found across two
    // neighbouring letters. The bound i + 1 keeps the second byte inside the word.
    for (int i = 0; i + 1 < size; ++i) {
        if (static_cast<unsigned char>(word[i]) == 0xD1 &&
            static_cast<unsigned char>(word[i + 1]) == 0x91) {
            word[i] = char(0xD0);
            word[i + 1] = char(0xB5);
        }
    }
}

// ---- the tokenizer ----

struct Tokenizer {
    // The function table of unicode61 and the one instance made from it. That instance has to be
    // freed through the same table.
    fts5_tokenizer inner{};
    Fts5Tokenizer* innerTokenizer = nullptr;
};

// Travels through unicode61 in place of the caller's own context, so that emitToken() can change
// each token before handing it on to `emit`. The buffer keeps the changed bytes alive during that
// call.
struct TokenContext {
    void* ctx;
    int (*emit)(void*, int, const char*, int, int, int);
    int flags;
    QByteArray buffer;
};

// The user data is the fts5_api that registerWordForms() passed along, needed here to look up
// unicode61. The arguments go to unicode61 untouched, so options in the table's declaration take
// effect there. On an error the unique_ptr frees the half-made object and `out` is not set.
int createTokenizer(void* api, const char** args, int argCount, Fts5Tokenizer** out) {
    auto tokenizer = std::make_unique<Tokenizer>();
    auto* fts = static_cast<fts5_api*>(api);
    void* userData = nullptr;
    int rc = fts->xFindTokenizer(fts, "unicode61", &userData, &tokenizer->inner);
    if (rc == SQLITE_OK) {
        rc = tokenizer->inner.xCreate(userData, args, argCount, &tokenizer->innerTokenizer);
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer.release());
    return SQLITE_OK;
}

// The inner instance goes first, because the table that holds its xDelete is part of the object
// deleted next.
void deleteTokenizer(Fts5Tokenizer* p) {
    auto* tokenizer = reinterpret_cast<Tokenizer*>(p);
    tokenizer->inner.xDelete(tokenizer->innerTokenizer);
    delete tokenizer;
}

// Called by unicode61 for each token, already lower-cased. `start` and `end` are passed on
// unchanged: they are byte offsets in the source text and hold whatever length the stem has. The
// result of `emit` is returned so that a stop or an error asked for by FTS5 reaches the inner
// tokenizer.
int emitToken(void* c, int tokenFlags, const char* token, int size, int start, int end) {
    auto* context = static_cast<TokenContext*>(c);
    context->buffer = QByteArray(token, size);
    foldYo(context->buffer.data(), size);
    // A prefix ("догов*") is kept as typed: its stem could be longer than the prefix.
    if (!(context->flags & FTS5_TOKENIZE_PREFIX)) {
        context->buffer = stemWord(std::move(context->buffer));
    }
    return context->emit(context->ctx, tokenFlags, context->buffer.constData(),
                         int(context->buffer.size()), start, end);
}

// Indexing and querying both come through here, which is why a stored word and a searched one end
// up as the same stem. Only the callback and its context are swapped; splitting the text is left
// to unicode61.
int tokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int size,
             int (*emit)(void*, int, const char*, int, int, int)) {
    auto* tokenizer = reinterpret_cast<Tokenizer*>(p);
    TokenContext context{ctx, emit, flags, {}};
    return tokenizer->inner.xTokenize(tokenizer->innerTokenizer, &context, flags, text, size,
                                      emitToken);
}

// Stays null when the SELECT cannot be prepared, for instance because FTS5 is not built in.
// registerWordForms() tests for that.
fts5_api* ftsApi(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return api;
}

// ---- queries ----

QByteArray quoted(QString text) {
    // Inside an FTS5 string a quote is written twice: a"b becomes "a""b".
    text.replace(u'"', QStringLiteral("\"\""));
    return '"' + text.toUtf8() + '"';
}

// One term of a query: a word, a prefix, or a phrase of words.
struct Term {
    QString text;
    // Set by a trailing star. When the term splits into several words, it holds for the last one
    // only.
    bool prefix = false;
    bool phrase = false;
};

// Splits the input at spaces and quotes: inv* "new mail" x gives the prefix inv, the phrase new
// mail and the word x. Terms may be empty or mere punctuation; the callers drop those because
// wordsOf() finds nothing in them.
QList<Term> terms(const QString& input) {
    QList<Term> out;
    qsizetype i = 0;
    const qsizetype n = input.size();
    while (i < n) {
        if (input[i].isSpace()) {
            ++i;
            continue;
        }
        if (input[i] == u'"') {
            const qsizetype close = input.indexOf(u'"', i + 1);
            // A quote that is not closed runs to the end of the input, so a phrase still being
            // typed already works.
            const qsizetype end = close < 0 ? n : close;
            out.append(Term{input.mid(i + 1, end - i - 1), false, true});
            i = end + 1;
            continue;
        }
        qsizetype end = i;
        while (end < n && !input[end].isSpace() && input[end] != u'"') {
            ++end;
        }
        QString word = input.mid(i, end - i);
        bool prefix = false;
        // A lone star leaves an empty text, which yields no word later.
        while (word.endsWith(u'*')) {
            word.chop(1);
            prefix = true;
        }
        out.append(Term{word, prefix, false});
        i = end;
    }
    return out;
}

// Lower-cased, ё as е, without combining marks: the form both sides are compared in.
QString folded(QStringView word) {
    QString out = word.toString().normalized(QString::NormalizationForm_D);
    out.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });
    // The decomposition took the diaeresis off ё and the breve off й: й stays a letter.
    return out.toLower();
}

// Position in the given text, in UTF-16 code units.
struct Word {
    qsizetype start;
    qsizetype size;
};

// A combining mark continues a word but cannot begin one. "e-mail" gives {0, 1} and {2, 4}.
QList<Word> wordsOf(QStringView text) {
    QList<Word> out;
    qsizetype i = 0;
    while (i < text.size()) {
        if (!text[i].isLetterOrNumber()) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && (text[end].isLetterOrNumber() || text[end].isMark())) {
            ++end;
        }
        out.append(Word{i, end - i});
        i = end;
    }
    return out;
}

// A character from U+00C0 up to U+036F sends the word through folded(): "Café" becomes "café",
// then "cafe". "Ёлка" has none and becomes "елка" by the replacement alone.
QString foldForMatch(QStringView word) {
    // й and ё keep their identity through the index's tokenizer (it leaves Cyrillic
    // marks alone) except that ё is read as е.
    QString lower = word.toString().toLower();
    lower.replace(u'ё', u'е');
    bool latinMarks = false;
    for (QChar c : lower) {
        if (c.unicode() >= 0xC0 && c.unicode() < 0x370) {
            latinMarks = true;
        }
    }
    return latinMarks ? folded(lower) : lower;
}

}  // namespace

// Expects lower case, as the stemmers do. If there is no stemmer, or it runs out of memory, the
// word itself is the result, so it can still be found in its exact form.
QByteArray stemWord(QByteArray word) {
    foldYo(word.data(), int(word.size()));
    sb_stemmer* stemmer = isCyrillic(word.constData(), int(word.size())) ? stemmers().russian.get()
                                                                         : stemmers().english.get();
    if (!stemmer) {
        return word;
    }
    const sb_symbol* stem = sb_stemmer_stem(
        stemmer, reinterpret_cast<const sb_symbol*>(word.constData()), int(word.size()));
    if (!stem) {
        return word;
    }
    // The stem lies in the stemmer's own buffer, which the next call overwrites, hence the copy.
    return QByteArray(reinterpret_cast<const char*>(stem), sb_stemmer_length(stemmer));
}

void registerWordForms(sqlite3* db) {
    fts5_api* api = ftsApi(db);
    if (!api) {
        return;  // the table cannot be opened then, which its first use reports
    }
    fts5_tokenizer tokenizer{createTokenizer, deleteTokenizer, tokenize};
    // `api` is also given as the user data, which createTokenizer() receives as its first
    // argument. It needs no destructor, since FTS5 owns it.
    api->xCreateTokenizer(api, "quorvel", api, &tokenizer, nullptr);
}

// Words side by side are joined by an implicit AND in FTS5: "new mail" inv* becomes "new" "mail"
// "inv"*.
std::optional<QByteArray> ftsQuery(const QString& input) {
    // The index keeps no word positions, so a phrase (or a word the tokenizer splits,
    // like "e-mail") asks for each of its words; phrasesMatch() checks their order.
    QByteArray out;
    for (const Term& term : terms(input)) {
        const QList<Word> words = wordsOf(term.text);
        for (const Word& w : words) {
            if (!out.isEmpty()) {
                out += ' ';
            }
            out += quoted(term.text.mid(w.start, w.size));
            // Compares addresses to find the last word: e-mai* becomes "e" "mai"*. This relies on
            // `words` being const, so that last() does not detach the list.
            if (term.prefix && &w == &words.last()) {
                out += '*';
            }
        }
    }
    if (out.isEmpty()) {
        return std::nullopt;
    }
    return out;
}

namespace {

// A query word as it is compared: its stem, or the typed form of a prefix.
struct Want {
    QByteArray form;
    bool prefix;

    // `stem` is the caller's cache for this word: empty means not worked out yet. It is filled at
    // the first comparison that needs it, so several wants share one stemming.
    bool matches(const QByteArray& word, QByteArray& stem) const {
        if (prefix) {
            return word.startsWith(form);
        }
        if (stem.isEmpty()) {
            stem = stemWord(word);
        }
        return stem == form;
    }
};

QList<Want> wantsOf(const Term& term) {
    QList<Want> wants;
    const QList<Word> words = wordsOf(term.text);
    for (const Word& w : words) {
        const QByteArray form = foldForMatch(QStringView(term.text).mid(w.start, w.size)).toUtf8();
        // A prefix stays unstemmed here just as in emitToken(), so both sides agree on what it
        // matches.
        const bool prefix = term.prefix && &w == &words.last();
        wants.append(Want{prefix ? form : stemWord(form), prefix});
    }
    return wants;
}

}  // namespace

// Counts words and not quotes: e-mail is a phrase here, while a single quoted word is not.
bool hasPhrase(const QString& input) {
    for (const Term& term : terms(input)) {
        if (wordsOf(term.text).size() > 1) {
            return true;
        }
    }
    return false;
}

// Each phrase must occur somewhere, in any order among themselves. Without a phrase every text
// passes, as the index has already checked the single words.
bool phrasesMatch(const QString& text, const QString& input) {
    QList<QList<Want>> phrases;
    for (const Term& term : terms(input)) {
        if (wordsOf(term.text).size() > 1) {
            phrases.append(wantsOf(term));
        }
    }
    if (phrases.isEmpty()) {
        return true;
    }
    QList<QByteArray> forms;
    for (const Word& w : wordsOf(text)) {
        forms.append(foldForMatch(QStringView(text).mid(w.start, w.size)).toUtf8());
    }
    // Runs parallel to `forms` and is kept across the phrases, so a word is not stemmed again for
    // each position tried.
    QList<QByteArray> stems(forms.size());
    for (const QList<Want>& phrase : std::as_const(phrases)) {
        bool found = false;
        // Slides the phrase over the text: for "new mail" in "old new mail", position 0 fails at
        // "old" and position 1 matches. A text shorter than the phrase never enters the loop and
        // counts as not found.
        for (qsizetype at = 0; !found && at + phrase.size() <= forms.size(); ++at) {
            found = true;
            for (qsizetype k = 0; found && k < phrase.size(); ++k) {
                found = phrase[k].matches(forms[at + k], stems[at + k]);
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

MatchSnippet matchSnippet(const QString& text, const QString& query, int width) {
    // The query's words, each as a stem or as a prefix.
    QList<Want> wants;
    for (const Term& term : terms(query)) {
        wants.append(wantsOf(term));
    }
    QList<std::pair<int, int>> matches;
    for (const Word& w : wordsOf(text)) {
        const QByteArray form = foldForMatch(QStringView(text).mid(w.start, w.size)).toUtf8();
        QByteArray stem;
        for (const Want& want : wants) {
            if (want.matches(form, stem)) {
                matches.append({int(w.start), int(w.size)});
                break;
            }
        }
    }
    MatchSnippet out;
    qsizetype from = 0;
    if (!matches.isEmpty()) {
        // A third of the width goes before the match: with 160 and a match at 200, the piece
        // starts at 147. The loop below then moves on to the next word start, at the latest to the
        // match itself.
        from = qMax<qsizetype>(0, matches.first().first - width / 3);
        // Start at a word.
        while (from > 0 && from < matches.first().first && !text[from - 1].isSpace()) {
            ++from;
        }
    }
    qsizetype to = qMin<qsizetype>(text.size(), from + width);
    QString piece = text.mid(from, to - from);
    // One line: line breaks and runs of spaces become single spaces, marks follow.
    QString line;
    line.reserve(piece.size() + 2);
    // Maps each index of the piece to its place in `line`, with one more entry for the end. For "a
    // b" at the start of a text it holds 0, 1, 2, 2 and 3, so marks survive the collapsed spaces.
    QList<int> position(piece.size() + 1);
    if (from > 0) {
        line += u'…';
    }
    for (qsizetype i = 0; i < piece.size(); ++i) {
        position[i] = int(line.size());
        const QChar c = piece[i];
        if (c.isSpace()) {
            if (!line.isEmpty() && !line.endsWith(u' ')) {
                line += u' ';
            }
        } else {
            line += c;
        }
    }
    position[piece.size()] = int(line.size());
    if (to < text.size()) {
        // Only spaces are cut, so the positions noted for words stay valid.
        while (line.endsWith(u' ')) {
            line.chop(1);
        }
        line += u'…';
    }
    out.text = line;
    for (const auto& [start, size] : matches) {
        // A match cut by the edge of the piece is left out, since `position` covers only whole
        // words inside it.
        if (start < from || start + size > to) {
            continue;
        }
        const int s = position[start - from];
        const int e = position[start + size - from];
        out.marks.append({s, e - s});
    }
    return out;
}

}  // namespace quorvel

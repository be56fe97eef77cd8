#pragma once

// Spell checking in the compose page: the underlining of misspelt words, and the
// dictionaries and personal word list behind it.

#include <qcoro/qcorotask.h>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <memory>

#include "core/spell/spell_checker.h"

namespace quorvel {

class MailStore;

// The user's own words, one per line, in the data directory.
inline constexpr char16_t kPersonalWordsFile[] = u"dictionary.txt";

// Underlines the words the checker does not know with a wavy line.
class SpellHighlighter : public QSyntaxHighlighter {
    Q_OBJECT

public:
    SpellHighlighter(std::shared_ptr<SpellChecker> checker, QTextDocument* document);
    SpellChecker* checker() const { return checker_.get(); }

protected:
    void highlightBlock(const QString& text) override;

private:
    std::shared_ptr<SpellChecker> checker_;
};

// The program's dictionaries, loaded once on a background thread; empty when none are
// installed.
QCoro::Task<std::shared_ptr<const Dictionaries>> sharedDictionaries();

// A checker with the shared dictionaries and the personal list of `store`'s data
// directory.
QCoro::Task<std::shared_ptr<SpellChecker>> spellCheckerFor(MailStore* store);

// Keeps the personal list in the data directory.
QCoro::Task<> savePersonalWords(MailStore* store, QStringList words);

}  // namespace quorvel

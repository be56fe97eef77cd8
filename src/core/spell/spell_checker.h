#pragma once

// Spell checking with Hunspell dictionaries: a word is right when any loaded dictionary
// (Russian, English) or the user's own word list knows it. Without dictionaries the
// checker is simply unavailable; nothing fails.

#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class Hunspell;

namespace quorvel {

// The loaded dictionaries; expensive to make, so one set serves the whole program.
class Dictionaries {
public:
    ~Dictionaries();

    // Loads every language of `languages` ("ru_RU") found as .aff and .dic in one of
    // `dirs`. Pure work for a background thread.
    static std::shared_ptr<Dictionaries> load(const QStringList& dirs,
                                              const QStringList& languages);
    // Where dictionaries are looked for: beside the program, then the system's places.
    static QStringList searchDirs();
    // The program's languages: Russian and English.
    static QStringList defaultLanguages();

    bool isEmpty() const { return dictionaries_.empty(); }
    QStringList languages() const;
    bool knows(const QString& word) const;
    QStringList suggestions(const QString& word) const;

private:
    struct Dictionary;
    std::vector<std::unique_ptr<Dictionary>> dictionaries_;
};

// One word as found in a text: where it starts and how long it is.
struct WordSpan {
    qsizetype start = 0;
    qsizetype length = 0;
};

class SpellChecker {
public:
    SpellChecker(std::shared_ptr<const Dictionaries> dictionaries, QStringList personal = {});

    bool available() const { return dictionaries_ && !dictionaries_->isEmpty(); }
    bool isCorrect(const QString& word) const;
    // At most `max` replacements, those of the word's own alphabet first.
    QStringList suggestions(const QString& word, int max = 6) const;
    // Known from now on; the caller keeps the list.
    void addWord(const QString& word);
    QStringList personalWords() const;

    // The words of `text` worth checking: letters (with inner hyphens and apostrophes),
    // not addresses, links, numbers, abbreviations in capitals or single letters.
    static QList<WordSpan> words(const QString& text);
    // The misspelt ones among them; none for a quoted line ("> …").
    QList<WordSpan> misspelt(const QString& text) const;

private:
    std::shared_ptr<const Dictionaries> dictionaries_;
    QSet<QString> personal_;
};

}  // namespace quorvel

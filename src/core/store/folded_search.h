#pragma once

// Finding a word in text with no regard to letter case, as local search does for every
// header on every keystroke.

#include <QString>
#include <QStringMatcher>
#include <array>
#include <vector>

namespace quorvel {

// Finds exactly what QStringMatcher(word, Qt::CaseInsensitive) finds (both sides compared
// after case folding, character by character), but scans text several characters at a
// time for the word's least common character and compares the rest through a table.
class FoldedMatcher {
public:
    explicit FoldedMatcher(const QString& word);

    bool foundIn(QStringView text) const;

private:
    bool matchesAt(const char16_t* start) const;
    bool scanFrom(const char16_t* first, const char16_t* last) const;

    QStringMatcher general_;  // for words that hold surrogates
    bool useGeneral_ = false;
    std::vector<char16_t> folded_;
    qsizetype anchor_ = 0;  // the position in the word the scan looks for
    // The code units whose folded form is the anchor's (a letter in both cases, say).
    std::array<char16_t, 4> anchorUnits_{};
    int anchorCount_ = 0;
};

}  // namespace quorvel

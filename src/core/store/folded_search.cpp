#include "core/store/folded_search.h"

#include <algorithm>
#include <bit>
#include <memory>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QUORVEL_SSE2 1
#endif

namespace quorvel {

namespace {

// The case-folded form of every UTF-16 code unit. A surrogate folds to itself: on its own
// it has no case, and a pair folds to a character outside the first plane, which no
// code unit of a word without surrogates can equal.
const char16_t* foldTable() {
    static const std::unique_ptr<char16_t[]> table = [] {
        auto t = std::make_unique<char16_t[]>(0x10000);
        for (char32_t u = 0; u < 0x10000; ++u) {
            t[u] = QChar::isSurrogate(u) ? char16_t(u) : char16_t(QChar::toCaseFolded(u));
        }
        return t;
    }();
    return table.get();
}

// How rarely a folded character tends to stand in mail text: the most common letters of
// Russian and English text score 0, other letters 1, everything else 2.
int rarity(char16_t c) {
    static const QString common = QStringLiteral(u"оеаинтсрвлкetaoinsrhl");
    if (common.contains(QChar(c))) {
        return 0;
    }
    return QChar::isLetter(c) ? 1 : 2;
}

}  // namespace

FoldedMatcher::FoldedMatcher(const QString& word) : general_(word, Qt::CaseInsensitive) {
    const char16_t* fold = foldTable();
    for (QChar c : word) {
        if (c.isSurrogate()) {
            useGeneral_ = true;
            return;
        }
        folded_.push_back(fold[c.unicode()]);
    }
    if (folded_.empty()) {
        useGeneral_ = true;
        return;
    }
    int best = -1;
    for (size_t i = 0; i < folded_.size(); ++i) {
        if (const int r = rarity(folded_[i]); r > best) {
            best = r;
            anchor_ = qsizetype(i);
        }
    }
    const char16_t wanted = folded_[size_t(anchor_)];
    for (char32_t u = 0; u < 0x10000; ++u) {
        if (fold[u] == wanted) {
            if (anchorCount_ == int(anchorUnits_.size())) {
                useGeneral_ = true;  // too many forms to look for at once
                return;
            }
            anchorUnits_[size_t(anchorCount_++)] = char16_t(u);
        }
    }
}

bool FoldedMatcher::matchesAt(const char16_t* start) const {
    const char16_t* fold = foldTable();
    for (size_t j = 0; j < folded_.size(); ++j) {
        if (fold[start[j]] != folded_[j]) {
            return false;
        }
    }
    return true;
}

// Looks at every anchor position from `first` to `last` (inclusive).
bool FoldedMatcher::scanFrom(const char16_t* first, const char16_t* last) const {
    const char16_t* p = first;
#ifdef QUORVEL_SSE2
    __m128i units[4];
    for (int i = 0; i < anchorCount_; ++i) {
        units[i] = _mm_set1_epi16(short(anchorUnits_[size_t(i)]));
    }
    for (; last - p >= 7; p += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_cmpeq_epi16(chunk, units[0]);
        for (int i = 1; i < anchorCount_; ++i) {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi16(chunk, units[i]));
        }
        unsigned mask = unsigned(_mm_movemask_epi8(hit));
        while (mask) {
            const int bit = std::countr_zero(mask);
            if (matchesAt(p + bit / 2 - anchor_)) {
                return true;
            }
            mask &= ~(3u << bit);
        }
    }
#endif
    for (; p <= last; ++p) {
        for (int i = 0; i < anchorCount_; ++i) {
            if (*p == anchorUnits_[size_t(i)]) {
                if (matchesAt(p - anchor_)) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

bool FoldedMatcher::foundIn(QStringView text) const {
    if (useGeneral_) {
        return general_.indexIn(text) >= 0;
    }
    const qsizetype length = qsizetype(folded_.size());
    if (text.size() < length) {
        return false;
    }
    const char16_t* s = text.utf16();
    return scanFrom(s + anchor_, s + (text.size() - length) + anchor_);
}

}  // namespace quorvel

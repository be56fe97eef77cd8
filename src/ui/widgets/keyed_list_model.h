#pragma once

// A list model whose rows carry an identity (`Item::id`, a pointer that stays the same
// while the row stands for the same thing). A new list is applied as rows removed and
// inserted, so the views keep their scroll position, hover and current row across a
// change; only rows that came, went or changed places are touched.

#include <QAbstractListModel>
#include <QHash>
#include <algorithm>
#include <vector>

namespace quorvel {

namespace keyed_detail {

// Positions (into `seq`) of one longest strictly increasing subsequence of `seq`.
inline std::vector<size_t> longestIncreasing(const std::vector<int>& seq) {
    std::vector<size_t> tails;  // index into seq of the smallest tail of each length
    std::vector<ptrdiff_t> before(seq.size(), -1);
    for (size_t i = 0; i < seq.size(); ++i) {
        auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                                   [&seq](size_t t, int value) { return seq[t] < value; });
        if (it != tails.begin()) {
            before[i] = ptrdiff_t(*(it - 1));
        }
        if (it == tails.end()) {
            tails.push_back(i);
        } else {
            *it = i;
        }
    }
    std::vector<size_t> out(tails.size());
    ptrdiff_t k = tails.empty() ? -1 : ptrdiff_t(tails.back());
    for (size_t n = tails.size(); n > 0; --n) {
        out[n - 1] = size_t(k);
        k = before[size_t(k)];
    }
    return out;
}

}  // namespace keyed_detail

template <class Item>
class KeyedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(items_.size());
    }
    // The row's id rides in the index's internal pointer, so that a view can tell rows
    // apart across changes.
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override {
        if (!hasIndex(row, column, parent)) {
            return {};
        }
        return createIndex(row, column, const_cast<void*>(items_[size_t(row)].id));
    }
    const Item& item(int row) const { return items_[size_t(row)]; }
    const std::vector<Item>& items() const { return items_; }

    // Above this many separate runs of changed rows a change is applied as a reset.
    static constexpr int kMaxRuns = 400;

protected:
    // Replaces the list as a whole: for a different content, where nothing is to be kept.
    void resetItems(std::vector<Item> next) {
        beginResetModel();
        items_ = std::move(next);
        endResetModel();
    }

    // Moves to `next` by removing the rows whose id is gone or out of order and inserting
    // the new ones; every kept row then takes its new value and is reported changed.
    void updateItems(std::vector<Item> next) {
        const size_t n = items_.size();
        const size_t m = next.size();
        size_t prefix = 0;
        while (prefix < n && prefix < m && items_[prefix].id == next[prefix].id) {
            ++prefix;
        }
        size_t suffix = 0;
        while (suffix < n - prefix && suffix < m - prefix &&
               items_[n - 1 - suffix].id == next[m - 1 - suffix].id) {
            ++suffix;
        }
        if (prefix + suffix < n || prefix + suffix < m) {
            if (!applyMiddle(next, prefix, n - suffix, m - suffix)) {
                resetItems(std::move(next));
                return;
            }
        }
        items_ = std::move(next);
        if (!items_.empty()) {
            Q_EMIT dataChanged(index(0), index(int(items_.size()) - 1));
        }
    }

    std::vector<Item> items_;

private:
    // Turns items_[from, oldEnd) into the ids of next[from, newEnd); false when that
    // would take too many separate steps.
    bool applyMiddle(const std::vector<Item>& next, size_t from, size_t oldEnd, size_t newEnd) {
        QHash<const void*, int> newPos;
        newPos.reserve(qsizetype(newEnd - from));
        for (size_t j = from; j < newEnd; ++j) {
            newPos.insert(next[j].id, int(j));
        }
        std::vector<int> survivors;  // new positions of the old rows still wanted
        std::vector<size_t> survivorRows;
        for (size_t i = from; i < oldEnd; ++i) {
            auto it = newPos.constFind(items_[i].id);
            if (it != newPos.constEnd()) {
                survivors.push_back(*it);
                survivorRows.push_back(i);
            }
        }
        std::vector<bool> keep(oldEnd - from, false);
        for (size_t k : keyed_detail::longestIncreasing(survivors)) {
            keep[survivorRows[k] - from] = true;
        }
        // Count the runs first: a change of thousands of scattered rows is a new list.
        int runs = 0;
        for (size_t i = from; i < oldEnd; ++i) {
            if (!keep[i - from] && (i == from || keep[i - 1 - from])) {
                ++runs;
            }
        }
        std::vector<bool> kept(newEnd - from, false);
        for (size_t i = from; i < oldEnd; ++i) {
            if (keep[i - from]) {
                kept[size_t(newPos.value(items_[i].id)) - from] = true;
            }
        }
        for (size_t j = from; j < newEnd; ++j) {
            if (!kept[j - from] && (j == from || kept[j - 1 - from])) {
                ++runs;
            }
        }
        if (runs > kMaxRuns) {
            return false;
        }
        // Removals from the end, so that the rows before keep their numbers.
        for (size_t end = oldEnd; end > from;) {
            if (keep[end - 1 - from]) {
                --end;
                continue;
            }
            size_t start = end - 1;
            while (start > from && !keep[start - 1 - from]) {
                --start;
            }
            beginRemoveRows({}, int(start), int(end - 1));
            items_.erase(items_.begin() + ptrdiff_t(start), items_.begin() + ptrdiff_t(end));
            endRemoveRows();
            end = start;
        }
        // The kept rows now stand in their new order: insert the rest at their places.
        for (size_t j = from; j < newEnd;) {
            if (kept[j - from]) {
                ++j;
                continue;
            }
            size_t stop = j + 1;
            while (stop < newEnd && !kept[stop - from]) {
                ++stop;
            }
            beginInsertRows({}, int(j), int(stop - 1));
            items_.insert(items_.begin() + ptrdiff_t(j), next.begin() + ptrdiff_t(j),
                          next.begin() + ptrdiff_t(stop));
            endInsertRows();
            j = stop;
        }
        return true;
    }
};

}  // namespace quorvel

#pragma once

// A vertical list of rows that a delegate paints, for lists of any length: messages,
// screener cards. Rows have heights of their own; a row is measured when it first comes
// into view (and, a slice at a time, while the program is idle), and until then stands
// in with the delegate's cheap estimate, so a list of 100,000 rows opens at once.
//
// The view keeps the first visible row in place when rows come, go or change their
// height above it. Beside clicks and the keyboard (Up/Down, Home/End, Page Up/Down,
// Enter, the menu key) it knows the gestures of a mail list: a horizontal swipe of a
// row (touch, or a trackpad's horizontal scroll), pulling the list down at its top
// (touch or trackpad) and a long press on touch.

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <vector>

class QTimer;
class QVariantAnimation;

namespace quorvel {

class ProgressRing;

// What a PaintedListView asks of the delegate that paints its rows.
class PaintedItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The row's height at `width`; may lay out text (the view caches it).
    virtual int rowHeight(const QModelIndex& index, int width) const = 0;
    // A cheap guess at rowHeight, for rows not measured yet.
    virtual int estimatedHeight(const QModelIndex& index, int width) const {
        return rowHeight(index, width);
    }
    // Changes whenever the row's height may change: the view measures the row again.
    virtual quint64 sizeKey(const QModelIndex& index) const {
        Q_UNUSED(index);
        return 0;
    }
    // What lies under `pos` in a row painted in `rect`: a positive number for a control
    // the delegate paints there, 0 for the row itself, -1 for nothing to click.
    virtual int partAt(const QModelIndex& index, const QRect& rect, const QPoint& pos) const {
        Q_UNUSED(index);
        Q_UNUSED(rect);
        Q_UNUSED(pos);
        return 0;
    }
    virtual QString partToolTip(const QModelIndex& index, int part) const {
        Q_UNUSED(index);
        Q_UNUSED(part);
        return {};
    }
    // Whether the keyboard cursor can rest on the row.
    virtual bool isFocusable(const QModelIndex& index) const {
        Q_UNUSED(index);
        return true;
    }
    virtual bool canSwipe(const QModelIndex& index) const {
        Q_UNUSED(index);
        return false;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {option.rect.width(), rowHeight(index, option.rect.width())};
    }
};

class PaintedListView : public QAbstractItemView {
    Q_OBJECT

public:
    explicit PaintedListView(QWidget* parent = nullptr);
    ~PaintedListView() override;

    void setDelegate(PaintedItemDelegate* delegate);
    void setModel(QAbstractItemModel* model) override;
    void doItemsLayout() override;
    PaintedItemDelegate* delegate() const { return delegate_; }

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

    // The first row whose bottom lies below the top of the viewport, or -1.
    int firstVisibleRow() const;
    // Top of `row` in content coordinates (scroll value 0 shows 0).
    int rowTop(int row) const;
    int contentHeight() const;
    // Rows whose height is still a guess.
    int unmeasuredRows() const { return unmeasured_; }
    // Measures every row now (tests and benchmarks).
    void measureAll();

    // ---- state the delegate paints ----
    QModelIndex hoveredIndex() const { return hovered_; }
    int hoveredPart() const { return hoveredPart_; }
    int pressedPart(const QModelIndex& index) const;
    // Horizontal offset of a row being swiped (0 for every other row).
    qreal swipeOffset(const QModelIndex& index) const;
    // `target` (0 … 1) reached over 200 ms from the value the row last had, one value per
    // `channel` (0 or 1): hover and selection tints fade. Rows are told apart by their
    // index's internal pointer (KeyedListModel puts the row's id there).
    qreal fadeLevel(const QModelIndex& index, int channel, qreal target) const;
    bool isFading() const;

    // ---- pull to refresh ----
    void setPullToRefresh(bool on) { pullEnabled_ = on; }
    // Shows the refresh ring at the top until set back.
    void setRefreshing(bool on);
    bool isRefreshing() const { return refreshing_; }
    qreal pullDistance() const { return pull_; }

    // Distance a row must be swiped to act: a share of the row's width.
    int swipeThreshold() const;
    static constexpr int kPullThreshold = 72;
    static constexpr int kFadeMs = 200;

Q_SIGNALS:
    // A click on the row itself, or Enter on the current row.
    void itemActivated(const QModelIndex& index);
    // A click on a control the delegate paints in the row.
    void partClicked(const QModelIndex& index, int part);
    // A right click, the menu key, or a long press (`touch`).
    void menuRequested(const QModelIndex& index, const QPoint& globalPos, bool touch);
    // A row swiped far enough: `direction` +1 towards the end, -1 towards the start.
    void swiped(const QModelIndex& index, int direction);
    void refreshRequested();

protected:
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

    void reset() override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = {}) override;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct Row {
        int height = 0;
        bool measured = false;
        quint64 sizeKey = 0;
    };
    struct Anchor {
        int row = -1;
        int offset = 0;  // scroll value minus the row's top
    };
    struct Fade {
        qreal from = 0;
        qreal to = 0;
        qint64 start = 0;
    };

    void syncRows();
    int rowAtContentY(int y) const;
    // How far the rows are pushed down by a pull or the refresh ring.
    int shift() const;
    int heightOf(int row) const;
    void rebuildOffsets() const;
    void initRows(int first, int count, std::vector<Row>& into) const;
    // Measures `row` (again when its size key changed); true when its height changed.
    bool measure(int row);
    // Measures the rows that show at the current scroll position, keeping the first of
    // them in place.
    void measureVisible();
    void measureSlice();
    void scheduleSlice();
    Anchor anchor() const;
    void restore(const Anchor& a);
    void setScroll(int value);
    void updateHover(const QPoint& pos);
    void setHovered(const QModelIndex& index, int part);
    int partAt(const QModelIndex& index, const QPoint& pos) const;
    int nextFocusable(int from, int step) const;

    void beginSwipe(const QModelIndex& index);
    void moveSwipe(qreal offset);
    void endSwipe();
    void snapBack();
    void movePull(qreal distance);
    void endPull();
    bool touchEvent(QEvent* event);
    void placeRing();
    // A thin scroll bar in the theme's colours.
    void styleScrollBar();

    PaintedItemDelegate* delegate_ = nullptr;
    std::vector<Row> rows_;
    mutable std::vector<qint64> tops_;  // tops_[i] = top of row i; tops_[n] = total
    mutable bool topsDirty_ = true;
    int unmeasured_ = 0;
    int measuredWidth_ = -1;
    int sliceCursor_ = 0;
    QTimer* sliceTimer_ = nullptr;

    QPersistentModelIndex hovered_;
    int hoveredPart_ = -1;
    QPersistentModelIndex pressed_;
    int pressedPart_ = -1;
    QPersistentModelIndex lastPressed_;  // the row of the last press, to tell double clicks

    QPersistentModelIndex swiping_;
    qreal swipe_ = 0;
    QVariantAnimation* snap_ = nullptr;
    QTimer* wheelSwipeEnd_ = nullptr;
    bool wheelSwiping_ = false;

    bool pullEnabled_ = false;
    bool refreshing_ = false;
    bool wheelPulling_ = false;
    qreal pull_ = 0;
    ProgressRing* ring_ = nullptr;

    // Touch: where it began, what it turned into.
    enum class TouchMode { none, undecided, swipe, scroll, pull, pressed };
    TouchMode touch_ = TouchMode::none;
    QPointF touchStart_;
    int touchStartScroll_ = 0;
    QPersistentModelIndex touchIndex_;
    QTimer* longPress_ = nullptr;

    mutable QHash<const void*, Fade> fades_[2];
    QElapsedTimer clock_;
    mutable qint64 fadeEnd_ = 0;
    QTimer* fadeTimer_ = nullptr;
};

}  // namespace quorvel

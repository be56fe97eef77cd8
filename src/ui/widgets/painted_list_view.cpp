#include "ui/widgets/painted_list_view.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTimer>
#include <QToolTip>
#include <QTouchEvent>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>

#include "ui/widgets/color_scheme.h"
#include "ui/widgets/progress_ring.h"

namespace quorvel {

namespace {

constexpr int kTouchSlop = 12;         // movement before a touch becomes a gesture
constexpr qint64 kSliceNs = 3000000;   // time one idle measuring slice may take
constexpr int kRingSize = 28;          // the refresh ring
constexpr int kRingSpace = 52;         // room above the rows while refreshing
constexpr int kWheelSwipeEndMs = 180;  // a phase-less horizontal scroll ends after this pause
constexpr int kSnapMs = 160;

}  // namespace

PaintedListView::PaintedListView(QWidget* parent) : QAbstractItemView(parent) {
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    setVerticalScrollMode(ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    clock_.start();

    sliceTimer_ = new QTimer(this);
    sliceTimer_->setSingleShot(true);
    sliceTimer_->setInterval(0);
    connect(sliceTimer_, &QTimer::timeout, this, &PaintedListView::measureSlice);

    fadeTimer_ = new QTimer(this);
    fadeTimer_->setInterval(16);
    connect(fadeTimer_, &QTimer::timeout, this, [this] {
        viewport()->update();
        if (!isFading()) {
            fadeTimer_->stop();
        }
    });

    snap_ = new QVariantAnimation(this);
    snap_->setDuration(kSnapMs);
    snap_->setEasingCurve(QEasingCurve::OutCubic);
    connect(snap_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        swipe_ = value.toReal();
        viewport()->update();
    });
    connect(snap_, &QVariantAnimation::finished, this, [this] {
        swiping_ = QPersistentModelIndex();
        swipe_ = 0;
        viewport()->update();
    });

    wheelSwipeEnd_ = new QTimer(this);
    wheelSwipeEnd_->setSingleShot(true);
    wheelSwipeEnd_->setInterval(kWheelSwipeEndMs);
    connect(wheelSwipeEnd_, &QTimer::timeout, this, &PaintedListView::endSwipe);

    longPress_ = new QTimer(this);
    longPress_->setSingleShot(true);
    longPress_->setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    connect(longPress_, &QTimer::timeout, this, [this] {
        if (touch_ == TouchMode::undecided && touchIndex_.isValid()) {
            touch_ = TouchMode::pressed;
            Q_EMIT menuRequested(touchIndex_, viewport()->mapToGlobal(touchStart_.toPoint()), true);
        }
    });

    ring_ = new ProgressRing(kRingSize, this);
    ring_->setObjectName(QStringLiteral("refreshRing"));
    ring_->hide();
    styleScrollBar();
}

void PaintedListView::styleScrollBar() {
    const ColorScheme& s = colorScheme();
    verticalScrollBar()->setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 0; }"
            "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 36px;"
            " margin: 0 2px; }"
            "QScrollBar::handle:vertical:hover { background: %2; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
            " { background: transparent; }")
            .arg(cssColor(withOpacity(s.onSurface, 0.22)),
                 cssColor(withOpacity(s.onSurface, 0.4))));
}

void PaintedListView::changeEvent(QEvent* event) {
    QAbstractItemView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        styleScrollBar();
    }
}

PaintedListView::~PaintedListView() = default;

void PaintedListView::setDelegate(PaintedItemDelegate* delegate) {
    delegate_ = delegate;
    setItemDelegate(delegate);
    syncRows();
}

void PaintedListView::setModel(QAbstractItemModel* model) {
    QAbstractItemView::setModel(model);
    syncRows();
}

// ---- rows and their heights ----

void PaintedListView::syncRows() {
    rows_.clear();
    unmeasured_ = 0;
    sliceCursor_ = 0;
    topsDirty_ = true;
    if (model() != nullptr) {
        const int n = model()->rowCount(rootIndex());
        initRows(0, n, rows_);
        unmeasured_ = n;
    }
    updateGeometries();
    scheduleSlice();
    viewport()->update();
}

void PaintedListView::initRows(int first, int count, std::vector<Row>& into) const {
    const int width = viewport()->width();
    into.reserve(into.size() + size_t(count));
    for (int r = first; r < first + count; ++r) {
        Row row;
        row.height =
            delegate_ != nullptr
                ? std::max(1, delegate_->estimatedHeight(model()->index(r, 0, rootIndex()), width))
                : 40;
        into.push_back(row);
    }
}

void PaintedListView::rebuildOffsets() const {
    if (!topsDirty_) {
        return;
    }
    tops_.resize(rows_.size() + 1);
    qint64 y = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
        tops_[i] = y;
        y += rows_[i].height;
    }
    tops_[rows_.size()] = y;
    topsDirty_ = false;
}

int PaintedListView::rowTop(int row) const {
    rebuildOffsets();
    return int(tops_[size_t(std::clamp<int>(row, 0, int(rows_.size())))]);
}

int PaintedListView::contentHeight() const {
    rebuildOffsets();
    return int(tops_.back());
}

int PaintedListView::heightOf(int row) const {
    return rows_[size_t(row)].height;
}

int PaintedListView::rowAtContentY(int y) const {
    if (rows_.empty()) {
        return -1;
    }
    rebuildOffsets();
    const auto it = std::upper_bound(tops_.begin(), tops_.end() - 1, qint64(y));
    return std::clamp(int(it - tops_.begin()) - 1, 0, int(rows_.size()) - 1);
}

int PaintedListView::firstVisibleRow() const {
    return rowAtContentY(verticalScrollBar()->value());
}

bool PaintedListView::measure(int row) {
    Row& r = rows_[size_t(row)];
    const QModelIndex index = model()->index(row, 0, rootIndex());
    const quint64 key = delegate_->sizeKey(index);
    if (r.measured && r.sizeKey == key) {
        return false;
    }
    const int height = std::max(1, delegate_->rowHeight(index, viewport()->width()));
    if (!r.measured) {
        r.measured = true;
        --unmeasured_;
    }
    r.sizeKey = key;
    if (height == r.height) {
        return false;
    }
    r.height = height;
    topsDirty_ = true;
    return true;
}

void PaintedListView::measureAll() {
    if (delegate_ == nullptr) {
        return;
    }
    const Anchor a = anchor();
    for (int r = 0; r < int(rows_.size()); ++r) {
        measure(r);
    }
    restore(a);
}

void PaintedListView::measureVisible() {
    if (rows_.empty() || delegate_ == nullptr) {
        return;
    }
    const Anchor a = anchor();
    const int bottom = verticalScrollBar()->value() + viewport()->height();
    bool changed = false;
    qint64 y = rowTop(a.row);
    for (int r = a.row; r < int(rows_.size()) && y < bottom; ++r) {
        changed |= measure(r);
        y += heightOf(r);
    }
    if (changed) {
        restore(a);
    }
}

void PaintedListView::scheduleSlice() {
    if (unmeasured_ > 0 && delegate_ != nullptr && !sliceTimer_->isActive()) {
        sliceTimer_->start();
    }
}

void PaintedListView::measureSlice() {
    if (rows_.empty() || delegate_ == nullptr || unmeasured_ == 0) {
        return;
    }
    QElapsedTimer budget;
    budget.start();
    const Anchor a = anchor();
    bool changed = false;
    const int n = int(rows_.size());
    for (int visited = 0; unmeasured_ > 0 && visited < n; ++visited) {
        if (sliceCursor_ >= n) {
            sliceCursor_ = 0;
        }
        if (!rows_[size_t(sliceCursor_)].measured) {
            changed |= measure(sliceCursor_);
        }
        ++sliceCursor_;
        if ((visited & 15) == 15 && budget.nsecsElapsed() > kSliceNs) {
            break;
        }
    }
    if (changed) {
        restore(a);
    }
    scheduleSlice();
}

PaintedListView::Anchor PaintedListView::anchor() const {
    Anchor a;
    a.row = firstVisibleRow();
    if (a.row >= 0) {
        a.offset = verticalScrollBar()->value() - rowTop(a.row);
    }
    return a;
}

void PaintedListView::restore(const Anchor& a) {
    updateGeometries();
    if (a.row < 0 || rows_.empty()) {
        return;
    }
    const int row = std::min(a.row, int(rows_.size()) - 1);
    setScroll(rowTop(row) + std::min(a.offset, heightOf(row) - 1));
}

void PaintedListView::setScroll(int value) {
    verticalScrollBar()->setValue(value);
}

void PaintedListView::updateGeometries() {
    const int total = contentHeight();
    const int page = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, total - page));
    bar->setPageStep(page);
    bar->setSingleStep(48);
    QAbstractItemView::updateGeometries();
    placeRing();
}

void PaintedListView::doItemsLayout() {
    QAbstractItemView::doItemsLayout();
    if (model() != nullptr && int(rows_.size()) != model()->rowCount(rootIndex())) {
        syncRows();
    }
}

void PaintedListView::reset() {
    QAbstractItemView::reset();
    snap_->stop();
    swiping_ = QPersistentModelIndex();
    swipe_ = 0;
    syncRows();
    verticalScrollBar()->setValue(0);
}

void PaintedListView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsInserted(parent, start, end);
    if (parent != rootIndex()) {
        return;
    }
    const bool atTop = verticalScrollBar()->value() == 0;
    Anchor a = anchor();
    std::vector<Row> fresh;
    initRows(start, end - start + 1, fresh);
    rows_.insert(rows_.begin() + start, fresh.begin(), fresh.end());
    unmeasured_ += end - start + 1;
    topsDirty_ = true;
    if (a.row >= start) {
        a.row += end - start + 1;
    }
    if (sliceCursor_ > start) {
        sliceCursor_ = start;
    }
    if (atTop) {
        updateGeometries();
    } else {
        restore(a);
    }
    scheduleSlice();
    viewport()->update();
}

void PaintedListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    if (parent != rootIndex()) {
        return;
    }
    const bool atTop = verticalScrollBar()->value() == 0;
    Anchor a = anchor();
    for (int r = start; r <= end; ++r) {
        if (!rows_[size_t(r)].measured) {
            --unmeasured_;
        }
    }
    rows_.erase(rows_.begin() + start, rows_.begin() + end + 1);
    topsDirty_ = true;
    if (a.row > end) {
        a.row -= end - start + 1;
    } else if (a.row >= start) {
        a.row = start;
        a.offset = 0;
    }
    if (sliceCursor_ > start) {
        sliceCursor_ = start;
    }
    if (atTop) {
        updateGeometries();
    } else {
        restore(a);
    }
    viewport()->update();
}

void PaintedListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                  const QList<int>& roles) {
    // No editors to update, and the base's walk over every changed row to find the area
    // to repaint costs more than repainting the few rows on screen. Heights are checked
    // against the delegate's size key when a row shows again.
    Q_UNUSED(topLeft);
    Q_UNUSED(bottomRight);
    Q_UNUSED(roles);
    viewport()->update();
}

// ---- geometry for QAbstractItemView ----

int PaintedListView::verticalOffset() const {
    return verticalScrollBar()->value();
}

int PaintedListView::shift() const {
    return int(refreshing_ ? std::max<qreal>(pull_, kRingSpace) : pull_);
}

QRect PaintedListView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.parent() != rootIndex() || index.row() >= int(rows_.size())) {
        return {};
    }
    const int row = index.row();
    return {0, rowTop(row) - verticalScrollBar()->value() + shift(), viewport()->width(),
            heightOf(row)};
}

QModelIndex PaintedListView::indexAt(const QPoint& point) const {
    if (model() == nullptr || rows_.empty()) {
        return {};
    }
    const int y = point.y() - shift() + verticalScrollBar()->value();
    if (y < 0 || y >= contentHeight() || point.x() < 0 || point.x() >= viewport()->width()) {
        return {};
    }
    return model()->index(rowAtContentY(y), 0, rootIndex());
}

void PaintedListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.row() >= int(rows_.size()) || delegate_ == nullptr) {
        return;
    }
    const int row = index.row();
    if (measure(row)) {
        updateGeometries();
    }
    const int top = rowTop(row);
    const int height = heightOf(row);
    const int value = verticalScrollBar()->value();
    const int page = viewport()->height();
    switch (hint) {
        case EnsureVisible:
            if (top < value) {
                setScroll(top);
            } else if (top + height > value + page) {
                setScroll(std::min(top, top + height - page));
            }
            break;
        case PositionAtTop:
            setScroll(top);
            break;
        case PositionAtBottom:
            setScroll(top + height - page);
            break;
        case PositionAtCenter:
            setScroll(top - (page - height) / 2);
            break;
    }
}

int PaintedListView::nextFocusable(int from, int step) const {
    for (int r = from; r >= 0 && r < int(rows_.size()); r += step) {
        if (delegate_ == nullptr || delegate_->isFocusable(model()->index(r, 0, rootIndex()))) {
            return r;
        }
    }
    return -1;
}

QModelIndex PaintedListView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    if (model() == nullptr || rows_.empty()) {
        return {};
    }
    const int n = int(rows_.size());
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    int row = -1;
    switch (action) {
        case MoveUp:
        case MovePrevious:
            row = current < 0 ? nextFocusable(0, 1) : nextFocusable(current - 1, -1);
            break;
        case MoveDown:
        case MoveNext:
            row = nextFocusable(current + 1, 1);
            break;
        case MoveHome:
            row = nextFocusable(0, 1);
            break;
        case MoveEnd:
            row = nextFocusable(n - 1, -1);
            break;
        case MovePageUp: {
            const int y = rowTop(std::max(current, 0)) - viewport()->height();
            row = nextFocusable(rowAtContentY(std::max(0, y)), -1);
            if (row < 0) {
                row = nextFocusable(0, 1);
            }
            break;
        }
        case MovePageDown: {
            const int y = rowTop(std::max(current, 0)) + viewport()->height();
            row = nextFocusable(rowAtContentY(y), 1);
            if (row < 0) {
                row = nextFocusable(n - 1, -1);
            }
            break;
        }
        case MoveLeft:
        case MoveRight:
            break;
    }
    return row < 0 ? currentIndex() : model()->index(row, 0, rootIndex());
}

void PaintedListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) {
    const QModelIndex index = indexAt(rect.topLeft());
    if (index.isValid() && selectionModel() != nullptr) {
        selectionModel()->select(index, flags);
    }
}

QRegion PaintedListView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    for (const QItemSelectionRange& range : selection) {
        for (int r = range.top(); r <= range.bottom(); ++r) {
            region += visualRect(model()->index(r, 0, rootIndex()));
        }
    }
    return region;
}

void PaintedListView::scrollContentsBy(int, int) {
    viewport()->update();
}

// ---- painting ----

void PaintedListView::paintEvent(QPaintEvent* event) {
    if (model() == nullptr || delegate_ == nullptr) {
        return;
    }
    if (int(rows_.size()) != model()->rowCount(rootIndex())) {
        syncRows();
    }
    measureVisible();
    QPainter painter(viewport());
    QStyleOptionViewItem base;
    initViewItemOption(&base);
    base.widget = this;
    const int value = verticalScrollBar()->value();
    const int offset = shift();
    const int width = viewport()->width();
    const int height = viewport()->height();
    const QModelIndex current = currentIndex();
    for (int r = std::max(0, rowAtContentY(value - offset)); r >= 0 && r < int(rows_.size()); ++r) {
        const int top = rowTop(r) - value + offset;
        if (top >= height) {
            break;
        }
        const QRect rect(0, top, width, heightOf(r));
        if (!event->rect().intersects(rect)) {
            continue;
        }
        const QModelIndex index = model()->index(r, 0, rootIndex());
        QStyleOptionViewItem option = base;
        option.rect = rect;
        option.index = index;
        if (index == hovered_) {
            option.state |= QStyle::State_MouseOver;
        }
        // The keyboard cursor shows once the keyboard was used, not after a click.
        if (index == current && hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
            option.state |= QStyle::State_HasFocus;
        }
        delegate_->paint(&painter, option, index);
    }
}

qreal PaintedListView::fadeLevel(const QModelIndex& index, int channel, qreal target) const {
    QHash<const void*, Fade>& fades = fades_[channel & 1];
    const void* key = index.internalPointer();
    const qint64 now = clock_.elapsed();
    auto it = fades.find(key);
    if (it == fades.end()) {
        if (target == 0) {
            return 0;
        }
        it = fades.insert(key, Fade{0, target, now});
    }
    auto valueOf = [now](const Fade& f) {
        const qreal t = std::clamp(qreal(now - f.start) / kFadeMs, qreal(0), qreal(1));
        return f.from + (f.to - f.from) * t;
    };
    if (it->to != target) {
        *it = Fade{valueOf(*it), target, now};
    }
    const qreal value = valueOf(*it);
    if (now - it->start >= kFadeMs) {
        if (target == 0) {
            fades.erase(it);
        }
    } else {
        fadeEnd_ = std::max(fadeEnd_, it->start + kFadeMs);
        if (!fadeTimer_->isActive()) {
            fadeTimer_->start();
        }
    }
    if (fades.size() > 256) {
        fades.removeIf([now](const auto& entry) { return now - entry.value().start >= kFadeMs; });
    }
    return value;
}

bool PaintedListView::isFading() const {
    return clock_.elapsed() < fadeEnd_;
}

int PaintedListView::pressedPart(const QModelIndex& index) const {
    return pressed_.isValid() && index == pressed_ ? pressedPart_ : -1;
}

qreal PaintedListView::swipeOffset(const QModelIndex& index) const {
    return swiping_.isValid() && index == swiping_ ? swipe_ : 0;
}

int PaintedListView::swipeThreshold() const {
    return std::max(80, int(viewport()->width() * 0.35));
}

// ---- mouse, keyboard, wheel ----

int PaintedListView::partAt(const QModelIndex& index, const QPoint& pos) const {
    if (!index.isValid() || delegate_ == nullptr) {
        return -1;
    }
    return delegate_->partAt(index, visualRect(index), pos);
}

void PaintedListView::setHovered(const QModelIndex& index, int part) {
    if (index == hovered_ && part == hoveredPart_) {
        return;
    }
    const QRect before = visualRect(hovered_);
    hovered_ = index;
    hoveredPart_ = part;
    viewport()->update(before);
    viewport()->update(visualRect(index));
    viewport()->setCursor(part > 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void PaintedListView::updateHover(const QPoint& pos) {
    const QModelIndex index = indexAt(pos);
    setHovered(index, partAt(index, pos));
}

void PaintedListView::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    updateHover(pos);
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    pressed_ = index;
    lastPressed_ = index;
    pressedPart_ = partAt(index, pos);
    if (index.isValid() && delegate_ != nullptr && delegate_->isFocusable(index) &&
        selectionModel() != nullptr) {
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    viewport()->update(visualRect(index));
    event->accept();
}

void PaintedListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double click. The first click has acted already: on a control
    // the second would act again, and when the first removed its row (archive, delete, a
    // screener decision) the row now under the pointer is one the user never aimed at.
    // Only a double click on the very row pressed first, off its controls, is a press.
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (event->button() == Qt::LeftButton &&
        (!index.isValid() || index != lastPressed_ || partAt(index, pos) != 0)) {
        updateHover(pos);
        pressed_ = QPersistentModelIndex();
        pressedPart_ = -1;
        event->accept();
        return;
    }
    mousePressEvent(event);
}

void PaintedListView::mouseMoveEvent(QMouseEvent* event) {
    updateHover(event->position().toPoint());
    event->accept();
}

void PaintedListView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_.isValid()) {
        pressed_ = QPersistentModelIndex();
        pressedPart_ = -1;
        event->ignore();
        return;
    }
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    const int part = partAt(index, pos);
    const bool same = index == pressed_ && part == pressedPart_;
    viewport()->update(visualRect(pressed_));
    pressed_ = QPersistentModelIndex();
    pressedPart_ = -1;
    event->accept();
    if (!same) {
        return;
    }
    if (part > 0) {
        Q_EMIT partClicked(index, part);
    } else if (part == 0) {
        Q_EMIT itemActivated(index);
    }
}

void PaintedListView::keyPressEvent(QKeyEvent* event) {
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    viewport()->update();
    const QModelIndex current = currentIndex();
    switch (event->key()) {
        case Qt::Key_Enter:
        case Qt::Key_Return:
            if (current.isValid()) {
                Q_EMIT itemActivated(current);
                event->accept();
                return;
            }
            break;
        case Qt::Key_Menu:
        case Qt::Key_F10:
            // The menu key, or Shift+F10.
            if (current.isValid() &&
                (event->key() == Qt::Key_Menu || event->modifiers() == Qt::ShiftModifier)) {
                scrollTo(current);
                const QRect rect = visualRect(current);
                Q_EMIT menuRequested(current, viewport()->mapToGlobal(rect.center()), false);
                event->accept();
                return;
            }
            break;
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            if (event->modifiers() == Qt::NoModifier) {
                QAbstractItemView::keyPressEvent(event);
                return;
            }
            break;
        default:
            break;
    }
    // Letters and the rest belong to the window's shortcuts.
    event->ignore();
}

void PaintedListView::contextMenuEvent(QContextMenuEvent* event) {
    QModelIndex index;
    QPoint global = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        index = currentIndex();
        if (index.isValid()) {
            scrollTo(index);
            global = viewport()->mapToGlobal(visualRect(index).center());
        }
    } else {
        index = indexAt(event->pos());
    }
    if (!index.isValid() || partAt(index, visualRect(index).center()) < 0) {
        event->ignore();
        return;
    }
    event->accept();
    Q_EMIT menuRequested(index, global, false);
}

bool PaintedListView::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::Leave:
        case QEvent::HoverLeave:
            setHovered({}, -1);
            break;
        case QEvent::ToolTip: {
            auto* help = static_cast<QHelpEvent*>(event);
            const QModelIndex index = indexAt(help->pos());
            const int part = partAt(index, help->pos());
            const QString tip = part > 0 ? delegate_->partToolTip(index, part) : QString();
            if (tip.isEmpty()) {
                QToolTip::hideText();
                event->ignore();
            } else {
                QToolTip::showText(help->globalPos(), tip, viewport(), visualRect(index));
            }
            return true;
        }
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
            return touchEvent(event);
        default:
            break;
    }
    return QAbstractItemView::viewportEvent(event);
}

void PaintedListView::wheelEvent(QWheelEvent* event) {
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    // Trackpads report pixels; elsewhere an eighth of a degree is taken as half a pixel.
    const qreal dx = !pixels.isNull() ? pixels.x() : angle.x() / 2.0;
    const qreal dy = !pixels.isNull() ? pixels.y() : angle.y() / 2.0;
    const Qt::ScrollPhase phase = event->phase();

    if (wheelSwiping_) {
        if (phase != Qt::ScrollMomentum) {
            moveSwipe(swipe_ + dx);
        }
        if (phase == Qt::ScrollEnd) {
            endSwipe();
        } else if (phase == Qt::NoScrollPhase) {
            wheelSwipeEnd_->start();
        }
        event->accept();
        return;
    }
    if (dx != 0 && std::abs(dx) > std::abs(dy) && phase != Qt::ScrollMomentum &&
        phase != Qt::ScrollEnd) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid() && delegate_ != nullptr && delegate_->canSwipe(index)) {
            wheelSwiping_ = true;
            beginSwipe(index);
            moveSwipe(dx);
            if (phase == Qt::NoScrollPhase) {
                wheelSwipeEnd_->start();
            }
            event->accept();
            return;
        }
    }
    // Pulling down at the top: only devices that report phases (trackpads) do it; a
    // mouse wheel at the top does nothing.
    if (wheelPulling_) {
        if (phase == Qt::ScrollEnd || phase == Qt::ScrollMomentum) {
            wheelPulling_ = false;
            endPull();
        } else {
            movePull(pull_ + dy * 0.5);
            if (pull_ <= 0) {
                wheelPulling_ = false;
            }
        }
        event->accept();
        return;
    }
    if (pullEnabled_ && !refreshing_ && (phase == Qt::ScrollBegin || phase == Qt::ScrollUpdate) &&
        dy > 0 && std::abs(dy) >= std::abs(dx) && verticalScrollBar()->value() == 0) {
        wheelPulling_ = true;
        movePull(dy * 0.5);
        event->accept();
        return;
    }
    QAbstractItemView::wheelEvent(event);
}

// ---- swipes ----

void PaintedListView::beginSwipe(const QModelIndex& index) {
    snap_->stop();
    swiping_ = index;
    swipe_ = 0;
    setHovered({}, -1);
}

void PaintedListView::moveSwipe(qreal offset) {
    const qreal limit = viewport()->width();
    swipe_ = std::clamp(offset, -limit, limit);
    viewport()->update(visualRect(swiping_));
}

void PaintedListView::endSwipe() {
    wheelSwipeEnd_->stop();
    wheelSwiping_ = false;
    if (!swiping_.isValid()) {
        swipe_ = 0;
        return;
    }
    if (std::abs(swipe_) >= swipeThreshold()) {
        const QModelIndex index = swiping_;
        const int direction = swipe_ > 0 ? 1 : -1;
        swiping_ = QPersistentModelIndex();
        swipe_ = 0;
        viewport()->update();
        Q_EMIT swiped(index, direction);
        return;
    }
    snapBack();
}

void PaintedListView::snapBack() {
    if (!swiping_.isValid() || swipe_ == 0) {
        swiping_ = QPersistentModelIndex();
        swipe_ = 0;
        return;
    }
    snap_->stop();
    snap_->setStartValue(swipe_);
    snap_->setEndValue(qreal(0));
    snap_->start();
}

// ---- pull to refresh ----

void PaintedListView::movePull(qreal distance) {
    pull_ = std::clamp(distance, qreal(0), qreal(kPullThreshold * 1.6));
    ring_->setVisible(pull_ > 0 || refreshing_);
    placeRing();
    viewport()->update();
}

void PaintedListView::endPull() {
    const bool far = pull_ >= kPullThreshold;
    pull_ = 0;
    if (far) {
        setRefreshing(true);
        Q_EMIT refreshRequested();
    } else {
        ring_->setVisible(refreshing_);
        viewport()->update();
    }
}

void PaintedListView::setRefreshing(bool on) {
    refreshing_ = on;
    ring_->setVisible(on || pull_ > 0);
    placeRing();
    viewport()->update();
}

void PaintedListView::placeRing() {
    if (ring_ == nullptr) {
        return;
    }
    const QRect area = viewport()->geometry();
    const int room = std::max(shift(), kRingSize);
    ring_->move(area.x() + (area.width() - kRingSize) / 2, area.y() + (room - kRingSize) / 2);
    ring_->raise();
}

// ---- touch ----

bool PaintedListView::touchEvent(QEvent* event) {
    auto* touch = static_cast<QTouchEvent*>(event);
    if (touch->points().isEmpty()) {
        return false;
    }
    const QPointF pos = touch->points().first().position();
    const QPointF delta = pos - touchStart_;
    switch (event->type()) {
        case QEvent::TouchBegin:
            touch_ = TouchMode::undecided;
            touchStart_ = pos;
            touchStartScroll_ = verticalScrollBar()->value();
            touchIndex_ = indexAt(pos.toPoint());
            longPress_->start();
            event->accept();
            return true;
        case QEvent::TouchUpdate:
            if (touch_ == TouchMode::undecided &&
                std::abs(delta.x()) + std::abs(delta.y()) > kTouchSlop) {
                longPress_->stop();
                if (std::abs(delta.x()) > std::abs(delta.y()) && touchIndex_.isValid() &&
                    delegate_ != nullptr && delegate_->canSwipe(touchIndex_)) {
                    touch_ = TouchMode::swipe;
                    beginSwipe(touchIndex_);
                } else if (pullEnabled_ && !refreshing_ && touchStartScroll_ == 0 &&
                           delta.y() > 0) {
                    touch_ = TouchMode::pull;
                } else {
                    touch_ = TouchMode::scroll;
                }
            }
            if (touch_ == TouchMode::swipe) {
                moveSwipe(delta.x());
            } else if (touch_ == TouchMode::pull) {
                movePull(delta.y() * 0.5);
            } else if (touch_ == TouchMode::scroll) {
                setScroll(touchStartScroll_ - int(delta.y()));
            }
            event->accept();
            return true;
        case QEvent::TouchEnd: {
            longPress_->stop();
            const TouchMode mode = touch_;
            touch_ = TouchMode::none;
            event->accept();
            if (mode == TouchMode::swipe) {
                endSwipe();
            } else if (mode == TouchMode::pull) {
                endPull();
            } else if (mode == TouchMode::undecided && touchIndex_.isValid()) {
                const QModelIndex index = touchIndex_;
                const int part = partAt(index, pos.toPoint());
                if (delegate_->isFocusable(index) && selectionModel() != nullptr) {
                    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
                }
                if (part > 0) {
                    Q_EMIT partClicked(index, part);
                } else if (part == 0) {
                    Q_EMIT itemActivated(index);
                }
            }
            return true;
        }
        case QEvent::TouchCancel:
            longPress_->stop();
            touch_ = TouchMode::none;
            snapBack();
            pull_ = 0;
            ring_->setVisible(refreshing_);
            viewport()->update();
            event->accept();
            return true;
        default:
            return false;
    }
}

void PaintedListView::resizeEvent(QResizeEvent* event) {
    const Anchor a = anchor();
    QAbstractItemView::resizeEvent(event);
    if (viewport()->width() != measuredWidth_) {
        measuredWidth_ = viewport()->width();
        // Heights measured at another width stand in as guesses until measured again.
        for (Row& r : rows_) {
            r.measured = false;
        }
        unmeasured_ = int(rows_.size());
        sliceCursor_ = std::max(0, a.row);
        scheduleSlice();
    }
    restore(a);
}

}  // namespace quorvel

/*
 * Shows the stored decisions about senders as a list and sends changes back to the store.
 * rebuild() turns the store's rules into sorted rows, the model merges them into the rows it
 * holds, and the delegate paints and hit-tests a row from one geometry function, partsOf(). Mouse
 * clicks arrive as delegate signals and keys as RulesView callbacks, and both lead to the same
 * menu and forget methods of the page. Those methods write to the store and leave the rows alone;
 * the rows follow when rebuild() runs again as the callback given to StoreScope.
 */
#include "ui/settings/sender_rules_page.h"

#include <QActionGroup>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "core/store/mail_store.h"
#include "ui/actions/choosers.h"
#include "ui/settings/setting_tile.h"
#include "ui/widgets/avatar.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Pixels. partsOf() builds on these, so painting, hit tests, tooltips and menu positions move
// together when one of them changes.
constexpr int kMaxWidth = 720;
constexpr int kPadding = 16;
constexpr int kButtonSize = 36;

// The list with the keyboard commands of its rows: Enter, Space or F4 open the box
// drop-down of the current row, Delete forgets its decision, the menu key (or a right
// click) offers both.
class RulesView : public QListView {
public:
    // Called without a check, and an empty std::function throws, so the owner must set all three
    // before the list can take input. The rectangle is in viewport coordinates, the point in
    // screen coordinates.
    std::function<void(const QModelIndex&, const QRect&)> openBox;
    std::function<void(const QModelIndex&)> forget;
    std::function<void(const QModelIndex&, const QPoint&)> contextMenu;

    explicit RulesView(QWidget* parent) : QListView(parent) {
        // Without tracking, move events come only while a button is held, and the tints of the
        // drop-down and the button would not follow the pointer.
        setMouseTracking(true);
        viewport()->setAttribute(Qt::WA_Hover);
        setFrameShape(QFrame::NoFrame);
        // Holds because the delegate's sizeHint() gives each row the same height; rows of
        // differing height would be laid out wrongly with this on.
        setUniformItemSizes(true);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // No key or double click opens an item editor. The delegate's editorEvent() still gets the
        // mouse events, as the view offers them to it before it looks at the triggers.
        setEditTriggers(QAbstractItemView::NoEditTriggers);
    }

protected:
    // The commands need a current row; without one, or for other keys, QListView keeps its own
    // handling such as moving with the arrows.
    void keyPressEvent(QKeyEvent* event) override {
        const QModelIndex current = currentIndex();
        if (current.isValid()) {
            switch (event->key()) {
                case Qt::Key_Return:
                case Qt::Key_Enter:
                case Qt::Key_Space:
                case Qt::Key_F4:
                    // The same inputs as in painting, the row's viewport rectangle and the view's
                    // font, so the menu opens under the drop-down as drawn.
                    openBox(current, SenderRuleDelegate::partsOf(visualRect(current), font()).box);
                    return;
                case Qt::Key_Delete:
                    forget(current);
                    return;
                default:
                    break;
            }
        }
        QListView::keyPressEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        // A menu key has no meaningful pointer position, so it means the current row. A right
        // click means the row under the pointer, and below the last row that is an invalid index
        // and no menu.
        QModelIndex index =
            event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
        if (!index.isValid()) {
            return;
        }
        QPoint at = event->globalPos();
        if (event->reason() != QContextMenuEvent::Mouse) {
            // For the keyboard the menu opens at the middle of the row, since the event's own
            // position need not lie on it.
            at = viewport()->mapToGlobal(visualRect(index).center());
        }
        contextMenu(index, at);
    }

    // Hover handling repaints a row when the pointer enters or leaves it. Going from the drop-down
    // to the forget button stays within one row, so the row is repainted on each move as well.
    void mouseMoveEvent(QMouseEvent* event) override {
        QListView::mouseMoveEvent(event);
        // The drop-down and the button under the pointer are tinted.
        viewport()->update(visualRect(indexAt(event->position().toPoint())));
    }
};

// The box drop-down's width: room for the longest box name and the arrow.
int boxWidth(const QFont& font) {
    // Measures all the choices and not just the row's own box, so that the drop-downs of all rows
    // have one width and line up.
    const QFontMetrics fm(font);
    int widest = 0;
    for (Box box : SenderRulesPage::choices()) {
        widest = std::max(widest, fm.horizontalAdvance(boxLabel(box)));
    }
    // Left inset, text, gap, arrow, right inset. paint() takes 14 off the left and 36 (8 + 18 +
    // 10) off the right for the text: a widest name of 90 gives a box of 140, and 140 - 14 - 36
    // leaves exactly 90. Change the two together.
    return 14 + widest + 8 + 18 + 10;
}

}  // namespace

// ---------------------------------------------------------------------------
// SenderRulesModel

QList<SenderRuleRow> SenderRulesModel::rowsOf(const MailStore& store) {
    QList<SenderRuleRow> rows;
    rows.reserve(store.rules.size());
    for (auto it = store.rules.constBegin(); it != store.rules.constEnd(); ++it) {
        // find() gives null for a sender without a known contact name; the row then carries an
        // empty name and the avatar has the key to go by.
        const QString* name = store.contactNames.find(it.key());
        rows.append({it.key(), it.value(), name != nullptr ? *name : QString()});
    }
    // update() compares keys with the same `<`. Another order here, such as a locale-aware one,
    // would break its walk over the two lists.
    std::sort(rows.begin(), rows.end(),
              [](const SenderRuleRow& a, const SenderRuleRow& b) { return a.key < b.key; });
    return rows;
}

void SenderRulesModel::update(const QList<SenderRuleRow>& next) {
    // The walk below would also report one range for a first fill; taking the list whole saves
    // inserting the rows one at a time.
    if (rows_.isEmpty() && !next.isEmpty()) {
        beginInsertRows({}, 0, int(next.size()) - 1);
        rows_ = next;
        endInsertRows();
        return;
    }
    // Both lists are sorted by key: one walk finds what went, what came and what changed,
    // and neighbouring rows that went or came are applied as one range.
    qsizetype i = 0;
    // `i` runs over the rows held, `j` over the new ones. With rows a, c, d and new a, b, d: a
    // matches, b is inserted at 1, c is removed at 2, d matches. After each step the rows before
    // `i` equal the new rows before `j`.
    qsizetype j = 0;
    while (i < rows_.size() || j < next.size()) {
        if (j >= next.size() || (i < rows_.size() && rows_[i].key < next[j].key)) {
            qsizetype end = i;
            while (end < rows_.size() && (j >= next.size() || rows_[end].key < next[j].key)) {
                ++end;
            }
            // The last row of the range is inclusive: i = 2 and end = 5 report rows 2 to 4. The
            // list must change between the begin and end calls, or views and persistent indexes
            // lose track.
            beginRemoveRows({}, int(i), int(end - 1));
            rows_.remove(i, end - i);
            endRemoveRows();
            // `i` stays, because the row after the removed range has moved into its place.
            continue;
        }
        // `j` is within the new list here: had it run out, the branch above would have removed the
        // remaining rows.
        if (i >= rows_.size() || next[j].key < rows_[i].key) {
            qsizetype end = j;
            while (end < next.size() && (i >= rows_.size() || next[end].key < rows_[i].key)) {
                ++end;
            }
            // With i = 1, j = 1 and end = 3 the new rows become rows 1 and 2.
            beginInsertRows({}, int(i), int(i + end - j - 1));
            for (qsizetype k = j; k < end; ++k) {
                rows_.insert(i + k - j, next[k]);
            }
            endInsertRows();
            // Steps over the rows just inserted, so that `i` points again at the old row that
            // stopped the inner loop.
            i += end - j;
            j = end;
            continue;
        }
        // Both keys are equal here, so a difference lies in the box or the name. A change signal
        // in place of a removal and an insertion keeps the row selected.
        if (!(rows_[i] == next[j])) {
            rows_[i] = next[j];
            Q_EMIT dataChanged(index(int(i)), index(int(i)));
        }
        ++i;
        ++j;
    }
}

int SenderRulesModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant SenderRulesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) {
        return {};
    }
    const SenderRuleRow& row = rows_[index.row()];
    switch (role) {
        // The view's search by typing matches the display text, so typing the start of an address
        // finds its row.
        case Qt::DisplayRole:
        case KeyRole:
            return row.key;
        case BoxRole:
            return int(row.box);
        case NameRole:
            return row.name;
        case SubtitleRole:
            return SenderRulesPage::subtitleFor(row.box);
        case Qt::AccessibleTextRole:
            // The row is painted by hand, so a screen reader depends on this text for both the key
            // and the decision.
            return QString(row.key + u", "_s + SenderRulesPage::subtitleFor(row.box));
        default:
            return {};
    }
}

// ---------------------------------------------------------------------------
// SenderRuleDelegate

SenderRuleDelegate::Parts SenderRuleDelegate::partsOf(const QRect& rect, const QFont& font) {
    // The row's content is centred and at most as wide as the settings column.
    QRect row = rect;
    // A rectangle 1000 wide starting at 0 gives a row from 140 to 859. On a narrower list the row
    // keeps the full width.
    if (row.width() > kMaxWidth) {
        row = QRect(rect.left() + (rect.width() - kMaxWidth) / 2, rect.top(), kMaxWidth,
                    rect.height());
    }
    const int middle = row.center().y();
    Parts p;
    p.avatar = QRect(row.left() + kPadding, middle - kAvatarSize / 2, kAvatarSize, kAvatarSize);
    // The parts are placed from the right edge inwards, forget button first, then the drop-down,
    // and the text gets what is left.
    p.forget =
        QRect(row.right() - 8 - kButtonSize, middle - kButtonSize / 2, kButtonSize, kButtonSize);
    const int width = boxWidth(font);
    p.box = QRect(p.forget.left() - 8 - width, middle - 17, width, 34);
    // QRect::right() is the last pixel column inside the rectangle, hence the + 1. In the row
    // starting at 140 the avatar covers 156 to 189 and the text starts at 204.
    const int textLeft = p.avatar.right() + 1 + 14;
    // In a very narrow row the text shrinks to zero width, not to a negative one.
    p.text = QRect(textLeft, row.top(), std::max(0, p.box.left() - 12 - textLeft), row.height());
    return p;
}

QSize SenderRuleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kRowHeight};
}

void SenderRuleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const ColorScheme& s = colorScheme();
    const Parts p = partsOf(option.rect, option.font);
    const QString key = index.data(SenderRulesModel::KeyRole).toString();
    const Box box = Box(index.data(SenderRulesModel::BoxRole).toInt());
    // (-1, -1) stands for a pointer that is not over the row. The style option tells that the row
    // is hovered but not where, so the position comes from the cursor.
    QPoint pointer(-1, -1);
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        if (option.state & QStyle::State_MouseOver) {
            pointer = view->viewport()->mapFromGlobal(QCursor::pos());
        }
    }

    // The view paints the following rows with the same painter, so pen, brush, font and render
    // hint have to be put back at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Worked back from the parts and not taken from option.rect, so that on a wide list the
    // highlight stays within the centred column.
    const QRect content(p.avatar.left() - kPadding, option.rect.top(),
                        p.forget.right() + 8 - (p.avatar.left() - kPadding) + 1,
                        option.rect.height());
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    const bool hovered = (option.state & QStyle::State_MouseOver) != 0;
    if (selected || hovered) {
        painter->setPen(Qt::NoPen);
        // Selection wins over hover when both apply: a 10% tint of the primary colour against 5%
        // of the text colour.
        painter->setBrush(withOpacity(selected ? s.primary : s.onSurface, selected ? 0.10 : 0.05));
        painter->drawRoundedRect(QRectF(content).adjusted(4, 2, -4, -2), 12, 12);
    }
    if ((option.state & QStyle::State_HasFocus) != 0) {
        // The outline is centred on its path, so its inset is 0.75 larger than the highlight's,
        // half the pen's width: its outer edge then meets the edge of the highlight.
        painter->setPen(QPen(s.primary, 1.5));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(content).adjusted(4.75, 2.75, -4.75, -2.75), 12, 12);
    }

    Avatar::paint(*painter, p.avatar, index.data(SenderRulesModel::NameRole).toString(), key);

    const QFontMetrics fm(option.font);
    const QFont small = scaledFont(option.font, 0.9);
    const QFontMetrics smallFm(small);
    // Centres the two lines as one block: with line heights 18 and 16 the block is 36, so in a row
    // of 60 it starts at 12 and the second line at 32.
    const int block = fm.height() + 2 + smallFm.height();
    const int top = p.text.top() + (p.text.height() - block) / 2;
    painter->setFont(option.font);
    painter->setPen(s.onSurface);
    // Cutting in the middle keeps the start of the address and the end of its domain readable.
    painter->drawText(QRect(p.text.left(), top, p.text.width(), fm.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      fm.elidedText(key, Qt::ElideMiddle, p.text.width()));
    painter->setFont(small);
    painter->setPen(box == Box::blocked ? s.error : s.onSurfaceVariant);
    painter->drawText(
        QRect(p.text.left(), top + fm.height() + 2, p.text.width(), smallFm.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        smallFm.elidedText(SenderRulesPage::subtitleFor(box), Qt::ElideRight, p.text.width()));

    // The drop-down: the current box and an arrow on a field.
    QColor field = withOpacity(s.surfaceContainerHighest, s.dark ? 0.7 : 0.9);
    painter->setPen(Qt::NoPen);
    painter->setBrush(field);
    painter->drawRoundedRect(QRectF(p.box), 10, 10);
    if (p.box.contains(pointer)) {
        painter->setBrush(withOpacity(s.onSurface, 0.08));
        painter->drawRoundedRect(QRectF(p.box), 10, 10);
    }
    painter->setFont(option.font);
    painter->setPen(s.onSurface);
    painter->drawText(p.box.adjusted(14, 0, -36, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      boxLabel(box));
    glyphIcon(Glyph::expandMore, s.onSurfaceVariant)
        .paint(painter, QRect(p.box.right() - 10 - 18, p.box.center().y() - 9, 18, 18));

    // The forget button.
    if (p.forget.contains(pointer)) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(s.onSurface, 0.08));
        painter->drawEllipse(QRectF(p.forget));
    }
    glyphIcon(Glyph::personRemove, s.onSurfaceVariant)
        .paint(painter, p.forget.adjusted(7, 7, -7, -7));
    painter->restore();
}

bool SenderRuleDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Acts on release, but consumes the press and the double click on the two parts as well, so
    // that the view does not also treat them as a click on the row. Returning false elsewhere
    // leaves ordinary selection to the view.
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick) {
        return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) {
        return false;
    }
    const Parts p = partsOf(option.rect, option.font);
    const QPoint at = mouse->position().toPoint();
    const bool onBox = p.box.contains(at);
    const bool onForget = p.forget.contains(at);
    if (!onBox && !onForget) {
        return false;
    }
    if (type == QEvent::MouseButtonRelease) {
        if (onBox) {
            Q_EMIT boxClicked(index, p.box);
        } else {
            Q_EMIT forgetClicked(index);
        }
    }
    return true;
}

bool SenderRuleDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip) {
        // The rectangle given to showText() makes the tip go away once the pointer leaves that
        // part, so the two tips do not linger over each other.
        const Parts p = partsOf(option.rect, option.font);
        if (p.forget.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), SenderRulesPage::forgetLabel(), view, p.forget);
            return true;
        }
        if (p.box.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), u"Куда попадают письма"_s, view, p.box);
            return true;
        }
        // Elsewhere in the row a tip still showing is taken down, and the event counts as handled.
        QToolTip::hideText();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ---------------------------------------------------------------------------
// SenderRulesPage

const QList<Box>& SenderRulesPage::choices() {
    // The order is that of the menu. The screener is left out, since a sender gets back there by
    // forgetting the decision. Being static, the list can be handed out by reference.
    static const QList<Box> boxes{Box::imbox, Box::feed, Box::paper, Box::blocked};
    return boxes;
}

QString SenderRulesPage::subtitleFor(Box box) {
    if (box == Box::blocked) {
        return u"Заблокирован"_s;
    }
    return u"Всегда в «"_s + boxLabel(box) + u"»"_s;
}

QString SenderRulesPage::forgetLabel() {
    return u"Забыть решение (снова в «Отсеиватель»)"_s;
}

SenderRulesPage::SenderRulesPage(QWidget* parent) : QWidget(parent) {
    setObjectName(u"senderRulesPage"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // pageBar() also stores the back button in `back_`, which showEvent() needs for the empty
    // page.
    layout->addWidget(pageBar(u"Решения по отправителям"_s, this, &back_));
    layout->addWidget(new Divider(Qt::Horizontal, this));

    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_, 1);

    model_ = new SenderRulesModel(this);
    // The same object as `list_`, kept under its own type because the callbacks set below are not
    // members of QListView.
    auto* view = new RulesView(stack_);
    list_ = view;
    list_->setObjectName(u"senderRules"_s);
    list_->setAccessibleName(u"Решения по отправителям"_s);
    list_->setModel(model_);
    delegate_ = new SenderRuleDelegate(list_);
    list_->setItemDelegate(delegate_);
    // The rows lie on the page's own background, as the settings' sections do.
    list_->viewport()->setBackgroundRole(QPalette::Window);
    view->openBox = [this](const QModelIndex& index, const QRect& anchor) {
        _openBoxMenu(index, list_->viewport()->mapToGlobal(anchor.bottomLeft()));
    };
    view->forget = [this](const QModelIndex& index) {
        _forget(index);
    };
    view->contextMenu = [this](const QModelIndex& index, const QPoint& at) {
        showContextMenu(index, at);
    };
    connect(delegate_, &SenderRuleDelegate::boxClicked, this,
            [this](const QModelIndex& index, const QRect& anchor) {
                // editorEvent() has consumed the press, so the view has not made this row current;
                // without this the menu could belong to a row other than the highlighted one.
                list_->setCurrentIndex(index);
                _openBoxMenu(index, list_->viewport()->mapToGlobal(anchor.bottomLeft()));
            });
    connect(delegate_, &SenderRuleDelegate::forgetClicked, this,
            [this](const QModelIndex& index) { _forget(index); });
    stack_->addWidget(list_);

    empty_ = new EmptyState(
        glyphIcon(Glyph::personCheck, QPalette::PlaceholderText), u"Решений пока нет"_s,
        u"Они появляются, когда вы сортируете отправителей в «Отсеивателе»."_s, nullptr, stack_);
    empty_->setObjectName(u"rulesEmpty"_s);
    stack_->addWidget(empty_);

    // Comes after the parts are built, because rebuild() uses the model, the stack, the list and
    // the empty state. The direct call fills the page at once.
    StoreScope::of(this, [this] { rebuild(); });
    rebuild();
    // Gives the row commands a target from the start; they do nothing without a current row.
    if (model_->rowCount() > 0) {
        list_->setCurrentIndex(model_->index(0));
    }
}

void SenderRulesPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Focus is set on the first showing alone, so returning to the page later does not move it. An
    // empty page has no rows to focus, so the back button gets it.
    if (!shown_) {
        shown_ = true;
        if (showsEmptyState()) {
            back_->setFocus();
        } else {
            list_->setFocus();
        }
    }
}

bool SenderRulesPage::showsEmptyState() const {
    return stack_->currentWidget() == empty_;
}

void SenderRulesPage::rebuild() {
    // Without a store the page keeps what it shows.
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    model_->update(SenderRulesModel::rowsOf(*store));
    // Depends on the new row count, so it must follow update(). The cast gives both branches of
    // the choice one common type.
    stack_->setCurrentWidget(model_->rowCount() > 0 ? static_cast<QWidget*>(list_) : empty_);
}

QRect SenderRulesPage::boxButtonRect(int row) const {
    return SenderRuleDelegate::partsOf(list_->visualRect(model_->index(row)), list_->font()).box;
}

QRect SenderRulesPage::forgetButtonRect(int row) const {
    return SenderRuleDelegate::partsOf(list_->visualRect(model_->index(row)), list_->font()).forget;
}

QMenu* SenderRulesPage::makeBoxMenu(const QModelIndex& index) {
    // Builds the menu without opening it, so that showContextMenu() can add its own entry first.
    // An invalid index gives null, which the callers check.
    if (!index.isValid()) {
        return nullptr;
    }
    // The actions keep the key and not the index: while the menu is open the store may change and
    // rows may move, and the choice must still reach the same sender.
    const QString key = index.data(SenderRulesModel::KeyRole).toString();
    const Box current = Box(index.data(SenderRulesModel::BoxRole).toInt());
    auto* menu = new QMenu(this);
    menu->setObjectName(u"boxMenu"_s);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Exclusive by default, so a single box carries the check mark.
    auto* group = new QActionGroup(menu);
    const QPointer<SenderRulesPage> self(this);
    for (Box box : choices()) {
        QAction* action = menu->addAction(boxLabel(box));
        action->setCheckable(true);
        action->setChecked(box == current);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [self, key, box] {
            if (self != nullptr) {
                // The store is looked up when the action fires, not when the menu is built.
                // Choosing the box already set also fires and passes the same box again.
                if (MailStore* store = storeRead(self)) {
                    store->decideSender(key, box);
                }
            }
        });
        if (box == current) {
            // The keyboard starts at the box in force.
            menu->setActiveAction(action);
        }
    }
    return menu;
}

QMenu* SenderRulesPage::_openBoxMenu(const QModelIndex& index, const QPoint& globalPos) {
    QMenu* menu = makeBoxMenu(index);
    if (menu != nullptr) {
        // popup() returns at once, unlike exec(); the choice arrives later through the actions'
        // connections.
        menu->popup(globalPos);
    }
    return menu;
}

void SenderRulesPage::_forget(const QModelIndex& index) {
    if (!index.isValid()) {
        return;
    }
    if (MailStore* store = storeRead(this)) {
        // The key is copied out before the call. The store's change may remove the row, so `index`
        // must not be used afterwards.
        store->forgetSender(index.data(SenderRulesModel::KeyRole).toString());
    }
}

void SenderRulesPage::showContextMenu(const QModelIndex& index, const QPoint& globalPos) {
    QMenu* menu = makeBoxMenu(index);
    if (menu == nullptr) {
        return;
    }
    menu->addSeparator();
    QAction* forget = menu->addAction(glyphIcon(Glyph::personRemove), forgetLabel());
    forget->setObjectName(u"forgetAction"_s);
    // A plain index would go stale if rows change while the menu is open. The persistent one moves
    // with its row and turns invalid when the row goes, and then _forget() does nothing.
    const QPersistentModelIndex kept(index);
    connect(forget, &QAction::triggered, this, [this, kept] { _forget(kept); });
    menu->popup(globalPos);
}

void SenderRulesPage::keyPressEvent(QKeyEvent* event) {
    // The same way out as the back button, which pageBar() connects to closePage().
    if (event->key() == Qt::Key_Escape) {
        closePage(this);
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace quorvel

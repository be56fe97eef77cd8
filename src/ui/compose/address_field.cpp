/*
 * Implements an address line whose completion list floats in the window, while the line edit keeps
 * the keyboard focus. Each user edit runs updateSuggestions, which passes the last piece of the
 * text to the suggest callback and either hides the list or fills, places and shows it. The event
 * filter on the line edit turns keys into row changes or a call to choose, and a click reaches
 * choose through the popup's signal. choose then rewrites the text with completionRewrite. The
 * popup is created at the first match and reused until the field sits in another window.
 */
#include "ui/compose/address_field.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "ui/widgets/avatar.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// The split knows nothing of quotes: `"Sales, East" <a>` is cut inside the name, and
// completionRewrite joins the pieces with ", " again.
const QRegularExpression& separators() {
    static const QRegularExpression re(u"[,;]"_s);
    return re;
}

// One suggestion: the avatar, the title and, under a name, the address.
class ContactDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // The height must stay the same for each row: the view is set to uniform sizes, and
        // placePopup multiplies kRowHeight by the row count.
        return {option.rect.width(), CompletionPopup::kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const ColorScheme& scheme = colorScheme();
        const QString email = index.data(ContactListModel::EmailRole).toString();
        const QString name = index.data(ContactListModel::NameRole).toString();
        // The view paints its rows with one painter, so the pen, brush and font changed here must
        // be put back.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) {
            painter->setPen(Qt::NoPen);
            // A selected row keeps the stronger tint even with the mouse over it.
            painter->setBrush(withOpacity(scheme.onSurface,
                                          (option.state & QStyle::State_Selected) ? 0.10 : 0.06));
            painter->drawRoundedRect(QRectF(r).adjusted(4, 1, -4, -1), 8, 8);
        }
        const int size = CompletionPopup::kAvatarSize;
        const QRectF avatar(r.left() + 12, r.top() + (r.height() - size) / 2.0, size, size);
        Avatar::paint(*painter, avatar, name, email);
        // With the 30 pixel avatar the text starts 12 + 30 + 12 = 54 pixels from the row's left
        // edge, and 12 pixels stay free at the right.
        const int x = int(avatar.right()) + 12;
        const int width = r.right() - 12 - x;
        const QFontMetrics fm(option.font);
        painter->setFont(option.font);
        painter->setPen(scheme.onSurface);
        const QString title = name.isEmpty() ? email : name;
        if (name.isEmpty()) {
            painter->drawText(QRect(x, r.top(), width, r.height()),
                              Qt::AlignVCenter | Qt::AlignLeft,
                              fm.elidedText(title, Qt::ElideRight, width));
        } else {
            const QFont small = scaledFont(option.font, 0.88);
            const QFontMetrics smallFm(small);
            // Centres the two lines as one block with a gap of 2. With font heights of 17 and 15
            // in a row of 48, the block starts (48 - 17 - 15 - 2) / 2 = 7 pixels down.
            const int top = r.top() + (r.height() - fm.height() - smallFm.height() - 2) / 2;
            painter->drawText(QRect(x, top, width, fm.height()), Qt::AlignVCenter | Qt::AlignLeft,
                              fm.elidedText(title, Qt::ElideRight, width));
            painter->setFont(small);
            painter->setPen(scheme.onSurfaceVariant);
            painter->drawText(QRect(x, top + fm.height() + 2, width, smallFm.height()),
                              Qt::AlignVCenter | Qt::AlignLeft,
                              smallFm.elidedText(email, Qt::ElideRight, width));
        }
        painter->restore();
    }
};

}  // namespace

// ---- ContactListModel ----

void ContactListModel::setContacts(QList<Contact> contacts) {
    // The reset makes the view forget its current row, so a caller that wants a highlight has to
    // set it again afterwards.
    beginResetModel();
    contacts_ = std::move(contacts);
    endResetModel();
}

int ContactListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(contacts_.size());
}

QVariant ContactListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= contacts_.size()) {
        return {};
    }
    const Contact& c = contacts_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // The delegate draws from EmailRole and NameRole; this joined form serves
            // accessibility tools and other readers of the display text.
            return c.second.isEmpty() ? c.first : c.second + u" <"_s + c.first + u'>';
        case EmailRole:
            return c.first;
        case NameRole:
            return c.second;
        default:
            return {};
    }
}

// ---- CompletionPopup ----

CompletionPopup::CompletionPopup(QWidget* parent) : QFrame(parent) {
    setObjectName(u"completionPopup"_s);
    setFocusPolicy(Qt::NoFocus);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 3);
    shadow->setColor(QColor(0, 0, 0, 70));
    setGraphicsEffect(shadow);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    model_ = new ContactListModel(this);
    view_ = new QListView(this);
    view_->setObjectName(u"completionList"_s);
    // The list must not take the focus on a click: the field would get FocusOut and hide the popup
    // before `clicked` arrives.
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setModel(model_);
    view_->setItemDelegate(new ContactDelegate(view_));
    view_->setMouseTracking(true);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setUniformItemSizes(true);
    // Leaves the rounded background drawn by paintEvent visible behind the rows.
    view_->viewport()->setAutoFillBackground(false);
    layout->addWidget(view_);
    connect(view_, &QListView::clicked, this,
            [this](const QModelIndex& index) { Q_EMIT chosen(index.row()); });
}

void CompletionPopup::paintEvent(QPaintEvent*) {
    const ColorScheme& scheme = colorScheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(withOpacity(scheme.outlineVariant, 0.6), 1));
    painter.setBrush(scheme.dark ? scheme.surfaceContainerHigh : scheme.surfaceContainerLowest);
    // The half pixel inset puts the one pixel outline on whole pixels and keeps it inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// Returns -1 when no row is highlighted; the key handling in AddressField tests for this before it
// calls choose.
int CompletionPopup::currentRow() const {
    const QModelIndex current = view_->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void CompletionPopup::setCurrentRow(int row) {
    const QModelIndex index = model_->index(row, 0);
    view_->setCurrentIndex(index);
    view_->scrollTo(index);
}

// ---- AddressField ----

AddressField::AddressField(const QString& label, const QString& name, QWidget* parent)
    : QWidget(parent) {
    // The three object names derive from `name`: "x" gives "xRow" for this widget, "xLabel" for
    // the label and plain "x" for the line edit.
    setObjectName(name + u"Row"_s);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(8);
    label_ = new QLabel(label, this);
    label_->setObjectName(name + u"Label"_s);
    label_->setFixedWidth(kLabelWidth);
    label_->setForegroundRole(QPalette::PlaceholderText);
    row_->addWidget(label_);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(name);
    edit_->setAccessibleName(label);
    edit_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    label_->setBuddy(edit_);
    row_->addWidget(edit_, 1);
    // The filter sees keys before the line edit does, so it can take them for the list.
    edit_->installEventFilter(this);
    // textEdited reports changes by the user but not setText. With textChanged, the rewrite in
    // choose would start a new search and could open the list again.
    connect(edit_, &QLineEdit::textEdited, this, &AddressField::updateSuggestions);
}

// The popup's parent is the window, so it would outlive this field. If the window has already
// destroyed it, the QPointer is null and the delete does nothing.
AddressField::~AddressField() {
    // The list floats in the window, outside this field.
    delete popup_.data();
}

QString AddressField::text() const {
    return edit_->text();
}

void AddressField::setText(const QString& text) {
    edit_->setText(text);
}

void AddressField::addTrailing(QWidget* widget) {
    row_->addWidget(widget);
}

CompletionPopup* AddressField::popup() const {
    return popup_ != nullptr && popup_->isVisible() ? popup_.data() : nullptr;
}

QString AddressField::completionQuery(const QString& text) {
    // split returns at least one piece even for empty text, so constLast has something to read.
    // "ann, bo" gives "bo", and "ann, " gives an empty query.
    return text.split(separators()).constLast().trimmed();
}

QString AddressField::fieldForm(const Addr& address) {
    if (address.name.isEmpty()) {
        return address.email;
    }
    QString name = address.name;
    // A quote mark inside the name would end the quoted part early, so the marks are dropped
    // before the name is wrapped: `Sales, "East"` becomes `"Sales, East"`.
    if (name.contains(u',') || name.contains(u';') || name.contains(u'"')) {
        name.remove(u'"');
        name = u'"' + name + u'"';
    }
    return name + u" <"_s + address.email + u'>';
}

QString AddressField::fieldForm(const QList<Addr>& addresses) {
    QStringList parts;
    for (const Addr& a : addresses) {
        parts.append(fieldForm(a));
    }
    return parts.join(u", "_s);
}

// Replaces the piece being typed and tidies the rest. The text "ann; , bo" with the contact Bob at
// address b keeps "ann", drops the blank piece and "bo", and returns "ann, Bob <b>, ".
QString AddressField::completionRewrite(const QString& text, const QString& email,
                                        const QString& name) {
    QStringList pieces = text.split(separators());
    pieces.removeLast();
    QStringList kept;
    for (const QString& piece : pieces) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) {
            kept.append(trimmed);
        }
    }
    // Addr takes the name first, whereas a Contact pair holds the address first.
    kept.append(fieldForm(Addr(name, email)));
    return kept.join(u", "_s) + u", "_s;
}

void AddressField::updateSuggestions() {
    const QString piece = completionQuery(edit_->text());
    // A piece shorter than two characters, or a field with no callback set, gives an empty list
    // and so closes the popup.
    const QList<Contact> found = suggest_ && piece.size() >= 2 ? suggest_(piece) : QList<Contact>();
    if (found.isEmpty()) {
        hidePopup();
        return;
    }
    QWidget* host = window();
    // The popup is also null when a former window was destroyed together with it. A field moved to
    // another window needs a new popup, since the old one floats in the old window.
    if (popup_ == nullptr || popupHost_ != host) {
        delete popup_.data();
        popup_ = new CompletionPopup(host);
        popupHost_ = host;
        connect(popup_, &CompletionPopup::chosen, this, &AddressField::choose);
        // Watching the window lets the popup follow the field when the layout changes.
        host->installEventFilter(this);
    }
    // The contacts go in first: the reset clears the current row, and placePopup takes the height
    // from the new row count.
    popup_->model()->setContacts(found);
    popup_->setCurrentRow(0);
    placePopup();
    popup_->show();
    popup_->raise();
}

void AddressField::placePopup() {
    if (popup_ == nullptr || popupHost_ == nullptr) {
        return;
    }
    const QPoint below = edit_->mapTo(popupHost_, QPoint(0, edit_->height() + 4));
    const int rows = popup_->model()->rowCount();
    const int width =
        qMax(120, qMin(CompletionPopup::kMaxWidth, popupHost_->width() - below.x() - 8));
    // The 8 covers the popup's top and bottom margins of 4. Three rows give 152; six would need
    // 296, so the height stops at 260 and the list scrolls.
    const int height = qMin(CompletionPopup::kMaxHeight, rows * CompletionPopup::kRowHeight + 8);
    popup_->setGeometry(below.x(), below.y(), width, height);
}

void AddressField::hidePopup() {
    if (popup_ != nullptr) {
        popup_->hide();
    }
}

void AddressField::choose(int row) {
    // Acts on the stored popup whether or not it is visible; a row outside the current suggestions
    // leaves the text alone.
    if (popup_ == nullptr || row < 0 || row >= popup_->model()->rowCount()) {
        return;
    }
    const Contact contact = popup_->model()->contacts()[row];
    hidePopup();
    edit_->setText(completionRewrite(edit_->text(), contact.first, contact.second));
    edit_->setCursorPosition(int(edit_->text().size()));
    edit_->setFocus();
}

// Handles both the window and the line edit. Returning true swallows an event; whatever falls
// through to the base class goes on to its target.
bool AddressField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popupHost_) {
        // LayoutRequest matters as well as Resize, because the window's contents can shift without
        // a change in its size.
        if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
            placePopup();
        }
        return QWidget::eventFilter(watched, event);
    }
    // A window the field has since left still sends its events here, and they pass through
    // untouched.
    if (watched != edit_) {
        return QWidget::eventFilter(watched, event);
    }
    CompletionPopup* open = popup();
    switch (event->type()) {
        case QEvent::FocusOut:
            hidePopup();
            break;
        case QEvent::ShortcutOverride: {
            // While the list is open, these keys steer it instead of the page's shortcuts.
            auto* key = static_cast<QKeyEvent*>(event);
            if (open != nullptr && key->modifiers() == Qt::NoModifier &&
                (key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return ||
                 key->key() == Qt::Key_Enter)) {
                // Accepting the override makes Qt send the key on as an ordinary KeyPress, which
                // the case below handles, instead of firing a shortcut.
                event->accept();
                return true;
            }
            break;
        }
        case QEvent::KeyPress: {
            if (open == nullptr) {
                break;
            }
            auto* key = static_cast<QKeyEvent*>(event);
            const int rows = open->model()->rowCount();
            switch (key->key()) {
                case Qt::Key_Down:
                    // Wraps at the end: with 3 rows, row 2 goes to (2 + 1) % 3 = 0, and -1 also
                    // goes to 0. The popup is shown only for a non-empty result, so `rows` is not
                    // zero here.
                    open->setCurrentRow((open->currentRow() + 1) % rows);
                    return true;
                case Qt::Key_Up:
                    // Both the first row and no row at all wrap to the last one.
                    open->setCurrentRow(open->currentRow() <= 0 ? rows - 1
                                                                : open->currentRow() - 1);
                    return true;
                case Qt::Key_Tab:
                    // Tab takes the highlighted address too; the next Tab moves on.
                    if (key->modifiers() != Qt::NoModifier || open->currentRow() < 0) {
                        break;
                    }
                    choose(open->currentRow());
                    return true;
                case Qt::Key_Return:
                case Qt::Key_Enter:
                    if (open->currentRow() >= 0) {
                        choose(open->currentRow());
                        return true;
                    }
                    // With nothing highlighted the key just closes the list. It is still
                    // swallowed, so the line edit does not report Return for it.
                    hidePopup();
                    return true;
                case Qt::Key_Escape:
                    hidePopup();
                    return true;
                default:
                    break;
            }
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quorvel

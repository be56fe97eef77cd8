/*
 * Builds the widgets a message view is put together from and paints them by hand instead of
 * leaving them to the style. Data comes in through constructors and setters and is kept mostly in
 * child labels; user actions go out as signals, and nothing here touches the store. Buttons with
 * child labels make those labels transparent to the mouse, so a click on a text lands on the
 * button around it. Paint handlers read colorScheme() on each repaint, while icon pixmaps take
 * their colour when they are made. Text is given to plain-text labels where it comes from a
 * message, a note or a summary.
 */
#include "ui/reader/reader_parts.h"

#include <QChildEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include "ui/widgets/avatar.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Corner radius in pixels. Focus rings drawn one pixel further in use kRadius - 1, so that their
// corners run parallel to the card's edge.
constexpr int kRadius = 12;

// The colour is a palette role, not a fixed value, so the label follows a later palette change.
QLabel* mutedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The pixmap is requested at the label's pixel ratio to stay sharp: size 20 at ratio 2 asks for 40
// by 40 device pixels, shown in a 20 by 20 label. The colour is fixed in the pixmap, so an
// existing label does not follow a change of scheme.
QLabel* glyphLabel(Glyph glyph, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(glyphIcon(glyph, color).pixmap(QSize(size, size), label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

// The colour an attachment's icon is drawn in.
QColor kindColor(AttachmentKind kind) {
    // The type colours are the same in light and dark schemes; only a plain file takes its colour
    // from the scheme. The switch has no default, which lets the compiler warn when a new kind is
    // not handled.
    switch (kind) {
        case AttachmentKind::image:
            return QColor(0x8B, 0x5C, 0xF6);
        case AttachmentKind::pdf:
            return QColor(0xEF, 0x44, 0x44);
        case AttachmentKind::table:
            return QColor(0x10, 0xB9, 0x81);
        case AttachmentKind::document:
            return QColor(0x0E, 0xA5, 0xE9);
        case AttachmentKind::archive:
            return QColor(0xF5, 0x9E, 0x0B);
        case AttachmentKind::file:
            break;
    }
    return colorScheme().onSurfaceVariant;
}

// Pairs with kindColor(): a new kind needs a case in both, or it falls back to the plain file
// look.
Glyph kindGlyph(AttachmentKind kind) {
    switch (kind) {
        case AttachmentKind::image:
            return Glyph::image;
        case AttachmentKind::pdf:
            return Glyph::pdf;
        case AttachmentKind::table:
            return Glyph::table;
        case AttachmentKind::document:
            return Glyph::document;
        case AttachmentKind::archive:
            return Glyph::archiveFile;
        case AttachmentKind::file:
            break;
    }
    return Glyph::file;
}

}  // namespace

// ---- FlowLayout ----

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// QLayout does not delete the items of a subclass, so they are drained here. Deleting an item
// leaves its widget alone; that belongs to its parent widget.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

// Ownership of the item passes to the caller and later items move down by one. Null for an index
// out of range is part of the QLayout contract: loops that take item 0 until nothing is left, like
// the destructor's, end on it.
QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) {
        return nullptr;
    }
    return items_.takeAt(index);
}

// The largest minimum width and height among the items, which is room for one item per line. The
// height of several lines is not in it; that comes from heightForWidth().
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) {
        size = size.expandedTo(item->minimumSize());
    }
    return size;
}

// The base class records the rectangle that geometry() reports; arrange() then moves the items.
void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Serves both measuring (apply false) and placing (apply true), so the height promised for a width
// is the height used. Example: width 200, spacing 8, items 90, 90 and 60 wide, all 28 high. They
// start at x 0 and 98; the third would run from 196 to 256, so it wraps to y 36, and the result is
// 64. Without items the result is 0.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
        // An item wider than the whole line is narrowed to the line; its height is left free.
        const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
        // The first item of a line never wraps, else an item as wide as the line would leave an
        // empty line above it. QRect::right() is the last pixel inside, hence the + 1.
        if (x > rect.x() && x + hint.width() > rect.right() + 1) {
            x = rect.x();
            y += lineHeight + spacing_;
            lineHeight = 0;
        }
        if (apply) {
            item->setGeometry(QRect(QPoint(x, y), hint));
        }
        x += hint.width() + spacing_;
        lineHeight = qMax(lineHeight, hint.height());
    }
    // Taking off the top edge makes this a height, whatever the position of the rectangle.
    return y + lineHeight - rect.y();
}

// ---- small pieces ----

QToolButton* iconButton(Glyph glyph, const QString& tip, QWidget* parent, int size) {
    auto* button = new QToolButton(parent);
    button->setIcon(glyphIcon(glyph));
    button->setIconSize(QSize(size, size));
    button->setAutoRaise(true);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A QLabel takes no focus by default; without the focus policy keyPressEvent() would not be
// reached.
ClickableLabel::ClickableLabel(QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Qt sends the release to the widget that was pressed even when the pointer has left it.
    // Dragging off the label before letting go therefore cancels the click, as on a button.
    if (rect().contains(event->position().toPoint())) {
        Q_EMIT clicked();
    }
}

void ClickableLabel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
        Q_EMIT clicked();
        // The key is used up here; passing it on could trigger something in a parent as well.
        return;
    }
    QLabel::keyPressEvent(event);
}

// Compares calendar days in local time, not elapsed time: a message from 23:50 read at 00:10 is
// already "вчера". The order of the tests matters: yesterday comes before the year, so on 1
// January a message of 31 December still reads "вчера" and not a full date.
QString threadRowDate(const QDateTime& date, const QDateTime& now) {
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QDateTime local = date.toLocalTime();
    const QDateTime current = now.toLocalTime();
    if (local.date() == current.date()) {
        return russian.toString(local.time(), u"HH:mm"_s);
    }
    if (local.date() == current.addSecs(-24 * 3600).date()) {
        return u"вчера"_s;
    }
    if (local.date().year() == current.date().year()) {
        // Russian short month names can carry a dot, which is dropped here: "3 мар." becomes "3
        // мар".
        return russian.toString(local.date(), u"d MMM"_s).remove(u'.');
    }
    return russian.toString(local.date(), u"dd.MM.yy"_s);
}

// ---- Card ----

Card::Card(Tone tone, bool clickable, QWidget* parent)
    : QAbstractButton(parent), tone_(tone), clickable_(clickable) {
    setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
    if (clickable) {
        setCursor(Qt::PointingHandCursor);
    }
    // Maximum keeps a card from growing taller than its content, so spare height in the
    // surrounding layout goes elsewhere.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

// The summary tone is translucent and mixes with whatever lies behind the card; the others are
// taken as they are. Paper stays white in the dark scheme too.
QColor Card::fill(Tone tone) {
    const ColorScheme& s = colorScheme();
    switch (tone) {
        case Tone::note:
            return s.dark ? QColor(0x3B, 0x34, 0x1C) : QColor(0xFE, 0xF6, 0xD3);
        case Tone::outline:
            return s.dark ? s.surfaceContainerLow : s.surfaceContainerLowest;
        case Tone::summary:
            return withOpacity(s.primary, s.dark ? 0.16 : 0.08);
        case Tone::banner:
            return s.surfaceContainerHigh;
        case Tone::paper:
            return QColor(Qt::white);
    }
    return s.surface;
}

// Paints in layers: the fill, then a tint for hover or focus, then the focus ring on top so that
// the tint does not dull it.
void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path. Half a pixel inwards, a one-pixel border on a card 100 wide
    // covers 0 to 1 and 99 to 100, sharp and not clipped.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(fill(tone_));
    if (tone_ == Tone::outline) {
        painter.setPen(QPen(colorScheme().outlineVariant, 1));
    } else {
        painter.setPen(Qt::NoPen);
    }
    painter.drawRoundedRect(box, kRadius, kRadius);
    if (clickable_ && (underMouse() || hasFocus())) {
        // Focus wins over hover: a card with both gets the stronger tint.
        painter.setBrush(withOpacity(colorScheme().onSurface, hasFocus() ? 0.08 : 0.04));
        painter.drawRoundedRect(box, kRadius, kRadius);
    }
    if (clickable_ && hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colorScheme().primary, 2));
        // One more pixel inwards gives the two-pixel pen room: it covers 0.5 to 2.5 pixels from
        // the edge.
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), kRadius - 1, kRadius - 1);
    }
}

void Card::childEvent(QChildEvent* event) {
    QAbstractButton::childEvent(event);
    // A clickable card takes the clicks on its texts and icons itself (a child is a
    // label only once it is constructed: polished).
    if (clickable_ && event->polished()) {
        // Only labels that are direct children are changed. Buttons keep their own clicks, and so
        // do labels nested inside another child widget.
        if (auto* label = qobject_cast<QLabel*>(event->child())) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
    }
}

// ---- Chip ----

Chip::Chip(const QIcon& icon, const QString& text, const QColor& fill, QWidget* parent)
    : QAbstractButton(parent), fill_(fill) {
    setIcon(icon);
    setIconSize(QSize(16, 16));
    setText(text);
    setAccessibleName(text);
    setClickable(false);
}

// Steers the focus, the cursor and the tint in paintEvent(). The chip stays enabled either way, so
// its text keeps the normal palette colour even when it leads nowhere.
void Chip::setClickable(bool clickable) {
    clickable_ = clickable;
    setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setEnabled(true);
}

// Must match the offsets in paintEvent(): 11 pixels of padding at each side (22) and a gap of 6
// after the icon. A text 60 wide with a 16-pixel icon gives 60 + 22 + 22 = 104. The icon's height
// counts even without an icon, so chips in one font are equally high.
QSize Chip::sizeHint() const {
    const int iconPart = icon().isNull() ? 0 : iconSize().width() + 6;
    return {fontMetrics().horizontalAdvance(text()) + iconPart + 22,
            qMax(fontMetrics().height(), iconSize().height()) + 10};
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor background = fill_;
    if (clickable_ && (underMouse() || hasFocus())) {
        // 108 means the brightness is divided by 1.08, a slight darkening.
        background = background.darker(108);
    }
    painter.setBrush(background);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A radius of half the height turns the ends into half circles.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    int x = 11;
    if (!icon().isNull()) {
        const QRect iconRect(x, (height() - iconSize().height()) / 2, iconSize().width(),
                             iconSize().height());
        icon().paint(&painter, iconRect);
        x += iconSize().width() + 6;
    }
    painter.setPen(palette().color(QPalette::WindowText));
    // The text gets what is left between icon and right padding. In the example of sizeHint() x is
    // now 33, and 104 - 33 - 11 leaves exactly the 60 pixels measured.
    painter.drawText(QRect(x, 0, width() - x - 11, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}

// ---- NoteCard ----

NoteCard::NoteCard(QWidget* parent) : Card(Tone::note, true, parent) {
    setObjectName(u"noteCard"_s);
    setAccessibleName(u"Заметка"_s);
    setToolTip(u"Изменить заметку"_s);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);
    layout->addWidget(glyphLabel(Glyph::note, QColor(0xD9, 0x77, 0x06), 20, this), 0, Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setObjectName(u"noteText"_s);
    text_->setWordWrap(true);
    // Without this QLabel would guess the format, and a note that looks like HTML would be shown
    // as markup.
    text_->setTextFormat(Qt::PlainText);
    layout->addWidget(text_, 1);
}

// The label is the only place the note is kept; note() reads it back from there.
void NoteCard::setNote(const QString& text) {
    text_->setText(text);
}

QString NoteCard::note() const {
    return text_->text();
}

// ---- ThreadCard ----

namespace {

// One message of the conversation: avatar, sender, snippet and date.
class ThreadRow : public QAbstractButton {
public:
    // Reads the message once and does not keep it. Only the snippet is stored, because it has to
    // be cut anew at each width.
    ThreadRow(const HeaderPtr& message, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(u"threadRow"_s);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        const MailHeader& h = *message;
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 6, 12, 6);
        layout->setSpacing(10);
        auto* avatar = new Avatar(h.from.name, h.from.email, 28, this);
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(avatar);
        auto* words = new QVBoxLayout;
        words->setSpacing(0);
        auto* name = new QLabel(h.from.display(), this);
        name->setFont(scaledFont(name->font(), 1.0, QFont::DemiBold));
        name->setTextFormat(Qt::PlainText);
        // A message without a snippet shows its subject instead, here and in the accessible name.
        const QString line = h.snippet.isEmpty() ? h.subject : h.snippet;
        auto* snippet = mutedLabel(QString(), this);
        snippet->setTextFormat(Qt::PlainText);
        snippet->setText(line);
        snippet->setMinimumWidth(40);
        // Ignored makes the layout disregard the text's own width, so a long snippet cannot widen
        // the row; it gets the space left over, with 40 pixels as the minimum.
        snippet->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        words->addWidget(name);
        words->addWidget(snippet);
        layout->addLayout(words, 1);
        auto* date = mutedLabel(
            threadRowDate(QDateTime::fromMSecsSinceEpoch(h.date), QDateTime::currentDateTime()),
            this);
        layout->addWidget(date, 0, Qt::AlignTop);
        for (QLabel* label : {name, snippet, date}) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        setAccessibleName(h.from.display() + u", "_s + line);
        snippet_ = snippet;
        // Line breaks and runs of spaces become single spaces, so the snippet stays on one line.
        full_ = line.simplified();
    }

protected:
    // Cuts from full_ and not from the label's current text, which may already be shortened and
    // could not grow back when the row widens. The layout has handled the resize by now, so the
    // label's width is the new one.
    void resizeEvent(QResizeEvent* event) override {
        QAbstractButton::resizeEvent(event);
        snippet_->setText(
            snippet_->fontMetrics().elidedText(full_, Qt::ElideRight, qMax(0, snippet_->width())));
    }
    // A row at rest paints nothing and lets the card's background show through.
    void paintEvent(QPaintEvent*) override {
        if (!underMouse() && !hasFocus()) {
            return;
        }
        QPainter painter(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(colorScheme().onSurface, hasFocus() ? 0.08 : 0.05));
        painter.drawRect(rect());
    }
    bool event(QEvent* e) override {
        // paintEvent() depends on underMouse(), so entering and leaving each need a repaint.
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) {
            update();
        }
        return QAbstractButton::event(e);
    }

private:
    QLabel* snippet_;
    QString full_;
};

// The title row of the thread card.
class TitleRow : public QAbstractButton {
public:
    // QAbstractButton leaves paintEvent() pure virtual, so even this row needs a class of its own.
    // It draws just the focus ring; the labels inside show the content.
    explicit TitleRow(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (hasFocus()) {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(colorScheme().primary, 2));
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kRadius - 1,
                                    kRadius - 1);
        }
    }
};

}  // namespace

// The card itself is not clickable: its title row and message rows are separate buttons, each with
// its own focus. The list sits in its own widget, so hiding that one widget closes the card.
ThreadCard::ThreadCard(QWidget* parent) : Card(Tone::outline, false, parent) {
    setObjectName(u"threadCard"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    title_ = new TitleRow(this);
    title_->setObjectName(u"threadTitle"_s);
    auto* row = new QHBoxLayout(title_);
    row->setContentsMargins(14, 10, 12, 10);
    row->setSpacing(10);
    auto* icon = glyphLabel(Glyph::forum, colorScheme().onSurfaceVariant, 20, title_);
    titleLabel_ = new QLabel(title_);
    titleLabel_->setFont(scaledFont(titleLabel_->font(), 1.0, QFont::DemiBold));
    arrow_ = new QLabel(title_);
    for (QLabel* label : {icon, titleLabel_, arrow_}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    row->addWidget(icon);
    row->addWidget(titleLabel_, 1);
    row->addWidget(arrow_);
    layout->addWidget(title_);
    list_ = new QWidget(this);
    list_->setObjectName(u"threadList"_s);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 6);
    listLayout_->setSpacing(0);
    layout->addWidget(list_);
    // expandedChanged() is sent only for a click. Calling setExpanded() from code stays silent, so
    // an owner can restore the state without hearing its own change back.
    connect(title_, &QAbstractButton::clicked, this, [this] {
        setExpanded(!expanded_);
        Q_EMIT expandedChanged(expanded_);
    });
    // Comes last because it uses the list, the arrow and the title; it also gives the arrow its
    // first pixmap.
    setExpanded(false);
}

QString ThreadCard::titleText() const {
    return titleLabel_->text();
}

void ThreadCard::setMessages(const QList<HeaderPtr>& messages) {
    // Set before the early return: messages_ starts empty, so a first call with an empty list
    // counts as unchanged and would otherwise leave the title blank.
    titleLabel_->setText(u"В этой переписке ещё писем: "_s + QString::number(messages.size()));
    title_->setAccessibleName(titleLabel_->text());
    // The lists are compared by pointer and order. Giving the same messages again keeps the rows,
    // and with them the keyboard focus.
    if (messages == messages_) {
        return;
    }
    messages_ = messages;
    // Deleting a row widget also takes it out of listLayout_, so only rows_ has to be cleared by
    // hand.
    qDeleteAll(rows_);
    rows_.clear();
    for (const HeaderPtr& message : messages) {
        auto* row = new ThreadRow(message, list_);
        // The handler holds the message weakly; it is messages_ that keeps it alive while its row
        // is shown. If the message is gone, the click does nothing.
        connect(row, &QAbstractButton::clicked, this,
                [this, weak = std::weak_ptr<MailHeader>(message)] {
                    if (HeaderPtr chosen = weak.lock()) {
                        Q_EMIT messageChosen(chosen);
                    }
                });
        listLayout_->addWidget(row);
        rows_.append(row);
    }
}

// Sets the whole state, not just a difference, so it may be called with the current value. That
// also redraws the arrow in the scheme's present colour.
void ThreadCard::setExpanded(bool expanded) {
    expanded_ = expanded;
    list_->setVisible(expanded);
    const QColor muted = colorScheme().onSurfaceVariant;
    arrow_->setPixmap(glyphIcon(expanded ? Glyph::expandLess : Glyph::expandMore, muted)
                          .pixmap(QSize(20, 20), devicePixelRatioF()));
    title_->setToolTip(expanded ? u"Свернуть"_s : u"Показать письма"_s);
}

// ---- AttachmentChip ----

AttachmentChip::AttachmentChip(const QString& name, qint64 size, const QString& mimeType,
                               QWidget* parent)
    : QAbstractButton(parent), kind_(attachmentKind(name, mimeType)) {
    // Two actions share the chip: the inherited clicked() opens the attachment, saveRequested()
    // comes from the button inside. The kind is worked out once from name and type and picks both
    // glyph and colour.
    setObjectName(u"attachmentChip"_s);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(u"Открыть "_s + name);
    setAccessibleName(u"Открыть "_s + name);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 6, 8);
    layout->setSpacing(10);
    auto* icon = glyphLabel(kindGlyph(kind_), kindColor(kind_), 24, this);
    icon->setObjectName(u"attachmentIcon"_s);
    layout->addWidget(icon);
    auto* words = new QVBoxLayout;
    words->setSpacing(0);
    name_ = new QLabel(this);
    name_->setTextFormat(Qt::PlainText);
    // Cutting in the middle keeps the start of the name and its extension. The tooltip and the
    // accessible name still hold the full name.
    name_->setText(name_->fontMetrics().elidedText(name, Qt::ElideMiddle, kNameWidth));
    name_->setMaximumWidth(kNameWidth);
    words->addWidget(name_);
    // A size of zero or less gets no size line.
    if (size > 0) {
        words->addWidget(mutedLabel(formatSize(size), this));
    }
    layout->addLayout(words);
    save_ = iconButton(Glyph::download, u"Сохранить"_s, this, 18);
    save_->setObjectName(u"saveAttachment"_s);
    layout->addWidget(save_);
    // Has to run after all labels are made, since it changes only those that exist by now. The
    // save button is no label and keeps its own clicks.
    for (QLabel* label : findChildren<QLabel*>()) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    connect(save_, &QToolButton::clicked, this, &AttachmentChip::saveRequested);
}

// The name as displayed, so possibly shortened; not suited as a file name.
QString AttachmentChip::shownName() const {
    return name_->text();
}

void AttachmentChip::paintEvent(QPaintEvent*) {
    const ColorScheme& s = colorScheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Focus changes the border and hover the fill, so both can be seen at once.
    painter.setPen(QPen(hasFocus() ? s.primary : s.outlineVariant, hasFocus() ? 2 : 1));
    painter.setBrush(underMouse() ? s.surfaceContainer
                                  : (s.dark ? s.surfaceContainerLow : s.surfaceContainerLowest));
    painter.drawRoundedRect(box, 10, 10);
}

// ---- SummaryCard ----

SummaryCard::SummaryCard(QWidget* parent) : Card(Tone::summary, false, parent) {
    setObjectName(u"summaryCard"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 8, 8, 14);
    layout->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(glyphLabel(Glyph::sparkle, colorScheme().primary, 18, this));
    auto* title = new QLabel(u"Кратко"_s, this);
    title->setFont(scaledFont(title->font(), 1.0, QFont::Bold));
    top->addWidget(title, 1);
    close_ = iconButton(Glyph::close, u"Скрыть пересказ"_s, this, 18);
    close_->setObjectName(u"closeSummary"_s);
    top->addWidget(close_);
    layout->addLayout(top);
    text_ = new QLabel(this);
    text_->setObjectName(u"summaryText"_s);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    // Selecting text needs the label's own mouse events. That works because the card is not
    // clickable, so Card::childEvent() leaves its labels alone.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Together with the card's right margin of 8 this makes 14, the same as on the left, while the
    // close button above stays 8 from the edge.
    text_->setContentsMargins(0, 0, 6, 0);
    layout->addWidget(text_);
    connect(close_, &QToolButton::clicked, this, &SummaryCard::closeRequested);
}

void SummaryCard::setSummary(const QString& text) {
    text_->setText(text);
}

QString SummaryCard::summary() const {
    return text_->text();
}

// ---- ImageBanner ----

ImageBanner::ImageBanner(QWidget* parent) : Card(Tone::banner, false, parent) {
    setObjectName(u"imageBanner"_s);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 8, 8, 8);
    layout->setSpacing(10);
    layout->addWidget(glyphLabel(Glyph::shield, colorScheme().primary, 20, this));
    text_ = new QLabel(this);
    text_->setObjectName(u"bannerText"_s);
    text_->setWordWrap(true);
    layout->addWidget(text_, 1);
    show_ = new QPushButton(u"Показать"_s, this);
    show_->setObjectName(u"showImages"_s);
    always_ = new QPushButton(u"Всегда от этого отправителя"_s, this);
    always_->setObjectName(u"alwaysImages"_s);
    // The banner does not connect these buttons; its owner does so through showButton() and
    // alwaysButton().
    for (QPushButton* button : {show_, always_}) {
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setForegroundRole(QPalette::Link);
        layout->addWidget(button);
    }
}

// The text is empty until the first call, so set the counts before showing the banner.
void ImageBanner::setCounts(int blocked, int trackers) {
    text_->setText(imageBannerText(blocked, trackers));
}

QString ImageBanner::text() const {
    return text_->text();
}

// ---- SourceDialog ----

SourceDialog::SourceDialog(const QString& source, QWidget* parent)
    : QDialog(parent), text_(cutSource(source)) {
    // The source is cut before anything is shown, so the view and shownText() hold the same
    // shortened text.
    setObjectName(u"sourceDialog"_s);
    setWindowTitle(u"Исходный текст"_s);
    resize(720, 520);
    auto* layout = new QVBoxLayout(this);
    auto* view = new QPlainTextEdit(this);
    view->setObjectName(u"sourceText"_s);
    view->setReadOnly(true);
    // Long lines scroll sideways instead of wrapping, so line breaks seen here are those of the
    // source.
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono(u"Consolas"_s);
    mono.setStyleHint(QFont::Monospace);
    // Replaces the single family given above with a list tried in order; the Monospace hint helps
    // Qt choose when none is installed.
    mono.setFamilies({u"Consolas"_s, u"DejaVu Sans Mono"_s, u"monospace"_s});
    mono.setPixelSize(12);
    view->setFont(mono);
    view->setPlainText(text_);
    // Has to follow setReadOnly(), which sets these flags itself.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(this);
    // The reject role makes the button box emit rejected(), which closes the dialog through the
    // connection below.
    QPushButton* close = buttons->addButton(u"Закрыть"_s, QDialogButtonBox::RejectRole);
    close->setObjectName(u"closeSource"_s);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QString SourceDialog::shownText() const {
    return text_;
}

}  // namespace quorvel

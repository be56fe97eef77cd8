/*
 * Provides the building blocks of settings pages: rows that can be clicked or toggled, cards that
 * group them, a segmented picker, icon views and a title bar with a back button. A SettingTile
 * leaves its text to child labels and paints the highlight and the switch itself, beneath and
 * beside them. A SettingsSection keeps rows and divider lines in one layout, so a change takes the
 * lines out first and puts them back last. SegmentedControl leaves the exclusive choice to a
 * QButtonGroup whose ids are the positions of the labels.
 */
#include "ui/settings/setting_tile.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/widgets/color_scheme.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/icon_button.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/switch_tile.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

constexpr int kPadding = 16;
constexpr int kEndPadding = 12;
constexpr int kGap = 14;
constexpr int kRadius = 14;

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Text with angle brackets is shown as written; the default format could take it for rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // Clicks go to the row under the text.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

// ---------------------------------------------------------------------------
// SettingTile

SettingTile::SettingTile(Kind kind, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), kind_(kind) {
    // The base button knows the title too, but paintEvent() does not draw it: the label below
    // does, with word wrap.
    setText(title);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // An inert tile takes neither focus nor hover; hitButton() turns away its clicks.
    if (kind_ == Kind::inert) {
        setFocusPolicy(Qt::NoFocus);
    } else {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    setCheckable(kind_ == Kind::toggle);

    row_ = new QHBoxLayout(this);
    // The switch is painted and not part of the layout, so a toggle's right margin keeps its place
    // free: end padding, track and a gap. paintEvent() places the track with the same constants,
    // and they must stay in step.
    const int end = kind_ == Kind::toggle ? kEndPadding + kTrackWidth + kGap : kEndPadding;
    row_->setContentsMargins(kPadding, 12, end, 12);
    row_->setSpacing(kGap);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = plainLabel(title, this);
    title_->setObjectName(u"tileTitle"_s);
    subtitle_ = plainLabel(subtitle, this);
    subtitle_->setObjectName(u"tileSubtitle"_s);
    subtitle_->setFont(scaledFont(subtitle_->font(), 0.92));
    // A hidden label gives up its space, so a tile without a subtitle is one line high.
    // setSubtitle() keeps to the same rule.
    subtitle_->setVisible(!subtitle.isEmpty());
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row_->addLayout(texts, 1);
    // Painting and child labels tell a screen reader nothing about the button as a whole, so name
    // and description are set on it.
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    applyTone();
}

QString SettingTile::title() const {
    return title_->text();
}

QString SettingTile::subtitle() const {
    return subtitle_->text();
}

void SettingTile::setSubtitle(const QString& text) {
    // Callers may set the same text repeatedly without causing a new layout.
    if (text == subtitle_->text()) {
        return;
    }
    subtitle_->setText(text);
    subtitle_->setVisible(!text.isEmpty());
    setAccessibleDescription(text);
}

void SettingTile::setSubtitleTone(Tone tone) {
    if (tone == tone_) {
        return;
    }
    tone_ = tone;
    applyTone();
}

void SettingTile::applyTone() {
    // The theme's style sheet decides label colours: the error colour comes as a rule of
    // the label's own, the muted one from the palette.
    if (tone_ == Tone::error) {
        subtitle_->setForegroundRole(QPalette::WindowText);
        subtitle_->setStyleSheet(u"QLabel { color: %1; }"_s.arg(cssColor(colorScheme().error)));
    } else {
        // The rule left by an earlier error has to go, since a style sheet's colour wins over the
        // palette.
        subtitle_->setStyleSheet(QString());
        subtitle_->setForegroundRole(QPalette::PlaceholderText);
    }
}

void SettingTile::changeEvent(QEvent* event) {
    // The error colour is written into a style sheet as text and would keep the old theme's value,
    // so applyTone() has to write it again.
    QAbstractButton::changeEvent(event);
    // The theme's colours change with a theme switch.
    if (event->type() == QEvent::ApplicationPaletteChange) {
        applyTone();
    }
}

void SettingTile::setLeading(QWidget* widget) {
    // Goes in front of the texts; a second leading widget would stand before the first.
    widget->setParent(this);
    row_->insertWidget(0, widget, 0, Qt::AlignVCenter);
}

void SettingTile::addTrailing(QWidget* widget) {
    // Trailing widgets line up left to right in the order of the calls, and in a toggle they end
    // before the switch.
    widget->setParent(this);
    row_->addWidget(widget, 0, Qt::AlignVCenter);
}

bool SettingTile::hitButton(const QPoint& pos) const {
    // QAbstractButton asks this for mouse presses, so an inert tile cannot be pressed with the
    // mouse.
    return kind_ != Kind::inert && rect().contains(pos);
}

bool SettingTile::event(QEvent* event) {
    // The hover events depend on WA_Hover, which the constructor sets for the kinds that act. They
    // still go on to the base class.
    switch (event->type()) {
        case QEvent::HoverEnter:
            hovered_ = true;
            update();
            break;
        case QEvent::HoverLeave:
            hovered_ = false;
            update();
            break;
        default:
            break;
    }
    return QAbstractButton::event(event);
}

void SettingTile::keyPressEvent(QKeyEvent* event) {
    // The base class handles Space; Enter is added here. click() goes the whole way of a mouse
    // click, so a toggle also changes its state.
    if (kind_ != Kind::inert && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void SettingTile::paintEvent(QPaintEvent*) {
    const ColorScheme& scheme = colorScheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (kind_ != Kind::inert && (isDown() || hovered_ || hasFocus())) {
        // The strongest state decides: a tile that is both hovered and focused gets 0.10, and 0.12
        // while it is pressed.
        const double opacity = isDown() ? 0.12 : hasFocus() ? 0.10 : 0.06;
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(scheme.onSurface, opacity));
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 3, -4, -3), 10, 10);
    }
    if (kind_ == Kind::toggle) {
        // Lies in the margin the constructor reserved, centred in a height that grows with wrapped
        // text.
        const QRectF track(width() - kEndPadding - kTrackWidth, (height() - kTrackHeight) / 2.0,
                           kTrackWidth, kTrackHeight);
        SwitchTile::paintSwitch(painter, track, isChecked(), isEnabled());
    }
}

// ---------------------------------------------------------------------------
// SettingsSection

namespace {

// The card's rounded background in the theme's surface colour.
class Card : public QFrame {
public:
    explicit Card(QWidget* parent) : QFrame(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withOpacity(colorScheme().outlineVariant, 0.5), 1));
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    }
};

}  // namespace

SettingsSection::SettingsSection(const QString& heading, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    heading_ = new QLabel(heading, this);
    heading_->setObjectName(u"sectionHeading"_s);
    heading_->setTextFormat(Qt::PlainText);
    heading_->setFont(scaledFont(heading_->font(), 0.95, QFont::DemiBold));
    heading_->setForegroundRole(QPalette::Link);
    // The same inset as a tile's text, so the heading lines up with the titles in the card below.
    heading_->setContentsMargins(kPadding, 0, 0, 0);
    layout->addWidget(heading_);
    card_ = new Card(this);
    card_->setObjectName(u"sectionCard"_s);
    rows_ = new QVBoxLayout(card_);
    rows_->setContentsMargins(0, 4, 0, 4);
    rows_->setSpacing(0);
    layout->addWidget(card_);
}

QString SettingsSection::heading() const {
    return heading_->text();
}

QList<QWidget*> SettingsSection::rows() const {
    // The layout is the one record of the rows. Divider lines are skipped, so positions here count
    // rows alone.
    QList<QWidget*> out;
    for (int i = 0; i < rows_->count(); ++i) {
        QWidget* w = rows_->itemAt(i)->widget();
        if (w != nullptr && qobject_cast<Divider*>(w) == nullptr) {
            out.append(w);
        }
    }
    return out;
}

void SettingsSection::addRow(QWidget* row) {
    // A row already in the section moves to the end: of three rows the count gives 3, two remain
    // once it is taken out, and insertRow() limits the index to 2.
    insertRow(int(rows().size()), row);
}

void SettingsSection::insertRow(int index, QWidget* row) {
    // With the lines gone, positions in the layout equal row positions, which `index` relies on.
    clearLines();
    // Lets a row already here be moved. `index` then counts the rows without it: with A, B, C,
    // inserting A at 2 gives B, C, A.
    rows_->removeWidget(row);
    if (row->parentWidget() != card_) {
        row->setParent(card_);
    }
    // An index out of range lands at the nearest end.
    rows_->insertWidget(qBound(0, index, rows_->count()), row);
    addLines();
    // setParent() hides a widget, and removeRow() hides it too, so the row has to be shown again.
    row->show();
}

void SettingsSection::removeRow(QWidget* row) {
    clearLines();
    rows_->removeWidget(row);
    // Hidden before it loses its parent, as a widget without a parent is a window of its own. The
    // section no longer owns the row afterwards: the caller has to delete it or add it again.
    row->hide();
    row->setParent(nullptr);
    addLines();
}

void SettingsSection::clearLines() {
    // Runs backwards, so taking an item out does not shift those still to be visited.
    for (int i = rows_->count() - 1; i >= 0; --i) {
        if (auto* line = qobject_cast<Divider*>(rows_->itemAt(i)->widget())) {
            // takeAt() hands over the layout item but leaves the widget alive, so both are
            // deleted.
            delete rows_->takeAt(i);
            delete line;
        }
    }
}

void SettingsSection::addLines() {
    // Runs backwards so that earlier positions stay valid: for A, B, C a line goes in at 2, then
    // at 1. Stopping before 0 leaves no line above the first row, and none at all for a single
    // row. The old lines must be gone first, or they would count as rows.
    for (int i = rows_->count() - 1; i > 0; --i) {
        rows_->insertWidget(i, new Divider(Qt::Horizontal, card_));
    }
}

// ---------------------------------------------------------------------------
// SegmentedControl

namespace {

// One button of the SegmentedControl. Its place in the row decides which of its ends are round.
class Segment : public QAbstractButton {
public:
    enum class Place { first, middle, last, only };

    Segment(const QString& label, Place place, QWidget* parent)
        : QAbstractButton(parent), place_(place) {
        setText(label);
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setAccessibleName(label);
    }

    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        // The same size checked or not, so a choice does not shift the neighbours. A text of 60
        // gives 110: unchecked it has 25 on either side, checked the mark and its gap take 24 and
        // 13 remain on either side.
        return {fm.horizontalAdvance(text()) + 2 * 14 + 22, 36};
    }
    // Keeps a layout from squeezing a segment until its text or check mark is cut.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }

    void paintEvent(QPaintEvent*) override {
        const ColorScheme& s = colorScheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Half the height, so that a round end is a full half circle: at a height of 36 the
        // rectangle is 35 high and the radius 17.5.
        const qreal radius = r.height() / 2;
        const bool roundLeft = place_ == Place::first || place_ == Place::only;
        const bool roundRight = place_ == Place::last || place_ == Place::only;
        QPainterPath path;
        // A rectangle whose outer ends are half circles.
        const qreal left = roundLeft ? radius : 0;
        const qreal right = roundRight ? radius : 0;
        // The outline runs clockwise from the top left. Each side is either an arc or straight
        // corners, and the next line starts where that side ended.
        path.moveTo(r.left() + left, r.top());
        path.lineTo(r.right() - right, r.top());
        if (roundRight) {
            // Qt counts angles counter-clockwise from three o'clock: 90 is the top, and a sweep of
            // -180 passes the right side down to the bottom. The left arc starts at the bottom,
            // 270, and returns to the top.
            path.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, r.height()), 90, -180);
        } else {
            path.lineTo(r.right(), r.top());
            path.lineTo(r.right(), r.bottom());
        }
        path.lineTo(r.left() + left, r.bottom());
        if (roundLeft) {
            path.arcTo(QRectF(r.left(), r.top(), 2 * radius, r.height()), 270, -180);
        } else {
            path.lineTo(r.left(), r.bottom());
            path.lineTo(r.left(), r.top());
        }
        path.closeSubpath();
        QColor fill = isChecked() ? s.secondaryContainer : QColor(Qt::transparent);
        if (underMouse() || hasFocus()) {
            // A factor below 100 makes darker() lighten: the checked segment gets lighter in a
            // dark theme and slightly darker in a light one.
            fill = isChecked() ? fill.darker(s.dark ? 80 : 104)
                               : withOpacity(s.onSurface, hasFocus() ? 0.10 : 0.06);
        }
        painter.setPen(QPen(s.outline, 1));
        painter.setBrush(fill);
        painter.drawPath(path);

        const QColor ink = isChecked() ? s.onSecondaryContainer : s.onSurface;
        const QFontMetrics fm(font());
        const int textWidth = fm.horizontalAdvance(text());
        // Mark and text are centred together as one block; unchecked, the text alone is.
        const int mark = isChecked() ? 18 + 6 : 0;
        const int x = (width() - textWidth - mark) / 2;
        if (isChecked()) {
            glyphIcon(Glyph::check, ink).paint(&painter, QRect(x, (height() - 18) / 2, 18, 18));
        }
        painter.setPen(ink);
        painter.drawText(QRect(x + mark, 0, textWidth + 1, height()), Qt::AlignVCenter, text());
    }

private:
    Place place_;
};

}  // namespace

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    group_->setExclusive(true);
    for (qsizetype i = 0; i < labels.size(); ++i) {
        // A single label is tested first, as it would also match `first` and lose its round right
        // end.
        const Segment::Place place = labels.size() == 1       ? Segment::Place::only
                                     : i == 0                 ? Segment::Place::first
                                     : i == labels.size() - 1 ? Segment::Place::last
                                                              : Segment::Place::middle;
        auto* segment = new Segment(labels[i], place, this);
        segment->setObjectName(u"segment"_s + QString::number(i));
        // The id is the label's position, and the other methods and the activated() signal work
        // with it.
        group_->addButton(segment, int(i));
        layout->addWidget(segment);
    }
    // idClicked comes from clicks, including click() from the Enter key, and not from
    // setCurrentIndex(), so setting the choice from code does not report back. A click on the
    // segment already chosen is reported too.
    connect(group_, &QButtonGroup::idClicked, this, &SegmentedControl::activated);
}

int SegmentedControl::currentIndex() const {
    // -1 as long as no segment is chosen, which is the state after construction.
    return group_->checkedId();
}

void SegmentedControl::setCurrentIndex(int index) {
    // An unknown index, -1 included, leaves the choice as it is. Checking one segment unchecks the
    // other, as the group is exclusive.
    if (QAbstractButton* b = group_->button(index)) {
        b->setChecked(true);
    }
}

QAbstractButton* SegmentedControl::segment(int index) const {
    return group_->button(index);
}

int SegmentedControl::count() const {
    return int(group_->buttons().size());
}

// ---------------------------------------------------------------------------
// AccountBadge

AccountBadge::AccountBadge(int colorIndex, QWidget* parent)
    : QWidget(parent), colorIndex_(colorIndex) {
    setFixedSize(kSize, kSize);
}

void AccountBadge::setColorIndex(int colorIndex) {
    if (colorIndex != colorIndex_) {
        colorIndex_ = colorIndex;
        update();
    }
}

void AccountBadge::paintEvent(QPaintEvent*) {
    // Disc and glyph share one account colour, the disc at 18%, so the glyph stands out on it.
    const QColor color = accountColor(colorIndex_);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(color, 0.18));
    painter.drawEllipse(QRectF(rect()));
    const int icon = 22;
    glyphIcon(Glyph::mail, color)
        .paint(&painter, QRect((width() - icon) / 2, (height() - icon) / 2, icon, icon));
}

// ---------------------------------------------------------------------------
// GlyphView

GlyphView::GlyphView(Glyph glyph, QPalette::ColorRole role, int box, int glyphSize, QWidget* parent)
    : QWidget(parent), glyph_(glyph), role_(role), glyphSize_(glyphSize) {
    setFixedSize(box, box);
    // Lets clicks through to the widget beneath, so that a glyph lying on a tile does not block
    // it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlyphView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Centres the glyph in the fixed box: a glyph of 24 in a box of 40 leaves 8 on either side.
    // The colour role is looked up at painting, by way of the icon.
    glyphIcon(glyph_, role_)
        .paint(&painter, QRect((width() - glyphSize_) / 2, (height() - glyphSize_) / 2, glyphSize_,
                               glyphSize_));
}

// ---------------------------------------------------------------------------

QWidget* pageBar(const QString& title, QWidget* page, QToolButton** back) {
    // The bar is a child of `page`, but the caller has to put it into a layout.
    auto* bar = new QWidget(page);
    bar->setObjectName(u"pageBar"_s);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 8, 16, 8);
    layout->setSpacing(8);
    QToolButton* button = iconButton(Glyph::arrowBack, u"Назад"_s, u"backButton"_s, bar);
    // With `page` as the context the connection ends when the page is destroyed.
    QObject::connect(button, &QToolButton::clicked, page, [page] { closePage(page); });
    layout->addWidget(button);
    auto* label = new QLabel(title, bar);
    label->setObjectName(u"pageTitle"_s);
    label->setTextFormat(Qt::PlainText);
    label->setFont(scaledFont(label->font(), 1.3, QFont::DemiBold));
    layout->addWidget(label, 1);
    // Callers that do not need the button pass null.
    if (back != nullptr) {
        *back = button;
    }
    return bar;
}

}  // namespace quorvel

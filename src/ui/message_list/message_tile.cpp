/*
 * Measures, hit-tests and paints the rows of the message list, whatever their kind. Heights,
 * painting and the search for the part under the pointer share the helpers RowGeometry, chipsOf()
 * and buttonRect(), so that a click lands on what was drawn; a change of layout belongs in those
 * helpers. The content comes from the model behind the index, while hover, fade and swipe state
 * come from the list view. estimatedHeight() guesses from cached font measures, and rowHeight()
 * wraps the text for the exact value. While the search arc is being painted, a timer keeps asking
 * for repaints.
 */
#include "ui/message_list/message_tile.h"

#include <QPainter>
#include <QPainterPath>
#include <QTime>

#include "ui/widgets/avatar.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/tile_paint.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

constexpr int kPadH = 16;
constexpr int kPadV = 10;
// Left edge of all text in a message row: the padding, the avatar and a gap of 12. rowHeight() and
// estimatedHeight() subtract this and kPadH from the row's width, which must equal the text width
// RowGeometry uses, or the lines would be counted for another width than they are drawn in.
constexpr int kTextLeft = kPadH + MessageTile::kAvatarSize + 12;
constexpr int kQuickSize = 28;
constexpr int kMarkSize = 15;
constexpr int kLabelHeight = 34;
// Chips and buttons are centred in rows of fixed height: a chip has (52 - 32) / 2 = 10 pixels
// above it, a button (60 - 36) / 2 = 12.
constexpr int kChipsHeight = 52;
constexpr int kChipHeight = 32;
constexpr int kButtonRowHeight = 60;
constexpr int kButtonHeight = 36;

// These two are fixed and do not come from the colour scheme, so they look the same in light and
// dark.
const QColor kStarColor(0xF5, 0x9E, 0x0B);
const QColor kArchiveColor(0x10, 0x9E, 0x6E);

// The cast is unchecked, so the view must use a MessageListModel directly. With a proxy model in
// between, index.model() would be another type.
const MessageListModel* modelOf(const QModelIndex& index) {
    return static_cast<const MessageListModel*>(index.model());
}

const MessageListItem& itemOf(const QModelIndex& index) {
    return modelOf(index)->item(index.row());
}

// Where the pieces of a message row go.
struct RowGeometry {
    QRect avatar;
    QRect name;
    QRect subject;
    QRect snippet;
    QRect snooze;
    QRect quick[3];
    int snippetLines = 0;

    // Walks down from the top padding and places each piece below the one before. A snippet of 0
    // lines or a missing snooze line takes no space and leaves its rectangle null. Only the
    // position and width of `rect` are read, so callers that want to know the height may pass a
    // rectangle of height 0.
    RowGeometry(const QRect& rect, const TileFonts& f, int lines, bool snoozed)
        : snippetLines(lines) {
        // The bold fonts are measured even for a message that is read and drawn in a lighter one.
        // The height thus stays the same when a message is marked as read, and sizeKey() can leave
        // that state out.
        const int nameHeight = QFontMetrics(f.strong).height();
        const int subjectHeight = QFontMetrics(f.semi).height();
        int y = rect.top() + kPadV;
        // QRect::right() is the last pixel inside, so 1 is added to get the edge just past the
        // text. A row 400 wide starting at 0 gives 399 - 16 + 1 = 384.
        const int right = rect.right() - kPadH + 1;
        name = QRect(rect.left() + kTextLeft, y, right - rect.left() - kTextLeft, nameHeight);
        avatar =
            QRect(rect.left() + kPadH, y + 2, MessageTile::kAvatarSize, MessageTile::kAvatarSize);
        y += nameHeight + 2;
        subject = QRect(name.left(), y, name.width(), subjectHeight);
        y += subjectHeight;
        if (lines > 0) {
            y += 3;
            const int height = lines * QFontMetrics(f.snippet).lineSpacing();
            snippet = QRect(name.left(), y, name.width(), height);
            y += height;
        }
        if (snoozed) {
            y += 3;
            snooze = QRect(name.left(), y, name.width(), QFontMetrics(f.small).height());
        }
        // Three buttons and two gaps of 2 take 3 * 28 + 4 = 88 pixels. With the right edge at 384
        // the buttons start at 296, 326 and 356, and the last one ends exactly at 384.
        int x = right - 3 * kQuickSize - 2 * 2;
        for (QRect& button : quick) {
            // For an even height QRect::center() gives the upper of the two middle pixels, and the
            // 1 makes up for it: a line covering 0 to 27 has its centre at 13, and 13 - 14 + 1 is
            // 0. The glyphs further down are centred in the same way.
            button = QRect(x, name.center().y() - kQuickSize / 2 + 1, kQuickSize, kQuickSize);
            x += kQuickSize + 2;
        }
    }

    // The lowest text piece or the avatar decides, whichever reaches further down, so a row
    // without a snippet still holds its avatar. The 1 is there because bottom() is the last pixel
    // inside.
    int height(const QRect& rect) const {
        const int bottom = std::max({subject.bottom(), snippet.isNull() ? 0 : snippet.bottom(),
                                     snooze.isNull() ? 0 : snooze.bottom()});
        return std::max(bottom + 1 + kPadV, avatar.bottom() + 1 + kPadV) - rect.top();
    }
};

// The chips of the chips row, with their texts.
struct Chip {
    int part;
    Glyph icon;
    QString text;
    QRect rect;
};

// Painting and hit-testing both call this. A chip with a count of 0 is left out and the next one
// takes its place. The reply-later chip comes first, which the focus frame in paintChips() and the
// pane's handling of Enter rely on.
QList<Chip> chipsOf(const ListExtras& extras, const QRect& rect, const TileFonts& f) {
    QList<Chip> chips;
    if (extras.replyLater > 0) {
        chips.append({MessageTile::replyLaterChip,
                      Glyph::reply,
                      u"Ответить позже · "_s + QString::number(extras.replyLater),
                      {}});
    }
    if (extras.setAside > 0) {
        chips.append({MessageTile::setAsideChip,
                      Glyph::pin,
                      u"Отложено · "_s + QString::number(extras.setAside),
                      {}});
    }
    int x = rect.left() + kPadH;
    const QFontMetrics fm(f.small);
    for (Chip& c : chips) {
        // Left padding, icon, gap, text and right padding: a text 100 pixels wide makes a chip of
        // 148, and the next chip starts 156 further on. paintChips() repeats the 12, 16 and 6, so
        // they must change together.
        const int width = 12 + 16 + 6 + fm.horizontalAdvance(c.text) + 14;
        c.rect = QRect(x, rect.top() + (rect.height() - kChipHeight) / 2, width, kChipHeight);
        x += width + 8;
    }
    return chips;
}

QRect buttonRect(const QString& text, bool icon, const QRect& rect, const TileFonts& f) {
    const int textWidth = QFontMetrics(f.semi).horizontalAdvance(text);
    // The button fits its text but stays within the row's padding. In a row 400 wide, a text of
    // 150 with an icon gives 20 + 24 + 150 + 24 = 218, starting at 91. The limit there is 368,
    // beyond which paintButton() cuts the text.
    const int width = std::min(rect.width() - 2 * kPadH, 20 + (icon ? 24 : 0) + textWidth + 24);
    return {rect.left() + (rect.width() - width) / 2,
            rect.top() + (rect.height() - kButtonHeight) / 2, width, kButtonHeight};
}

}  // namespace

MessageTile::MessageTile(QObject* parent) : PaintedItemDelegate(parent), spin_(new QTimer(this)) {
    spin_->setInterval(16);
    // The animation stops by itself. paintButton() sets spun_ when it draws the arc, and each tick
    // takes the flag back and asks for another repaint. If no arc was painted since the last tick,
    // because the search ended or the row scrolled out of sight, the timer stops. If a paint was
    // merely late, paintButton() starts it again.
    connect(spin_, &QTimer::timeout, this, [this] {
        if (!spun_ || spinView_ == nullptr) {
            spin_->stop();
            return;
        }
        spun_ = false;
        spinView_->update();
    });
}

QString MessageTile::quickButtonText(int part, bool unread) {
    switch (part) {
        case archiveButton:
            return u"В архив (E)"_s;
        case deleteButton:
            return u"Удалить (Del)"_s;
        case seenButton:
            // Names what the click will do, not the message's present state.
            return unread ? u"Прочитано (U)"_s : u"Не прочитано (U)"_s;
        default:
            return {};
    }
}

// Labels and the empty state are also the kinds the pane ignores when activated, so the keyboard
// cursor has no use for them.
bool MessageTile::isFocusable(const QModelIndex& index) const {
    const ListItemKind kind = itemOf(index).kind;
    return kind != ListItemKind::groupLabel && kind != ListItemKind::emptyState;
}

bool MessageTile::canSwipe(const QModelIndex& index) const {
    return itemOf(index).kind == ListItemKind::message;
}

// Gathers what a row's height depends on besides the width and the font: the snippet, the feed
// view with its own line limit, and the snooze line; for other rows, the kind and the texts.
// Whatever else rowHeight() comes to depend on must be added here too, or a changed row would keep
// its old key.
quint64 MessageTile::sizeKey(const QModelIndex& index) const {
    const MessageListItem& item = itemOf(index);
    if (item.kind != ListItemKind::message) {
        const MessageListModel* model = modelOf(index);
        return qHashMulti(0, int(item.kind), model->itemText(index.row()),
                          model->extras().empty.subtitle);
    }
    const MessageListModel* model = modelOf(index);
    return qHashMulti(0, model->snippetAt(index.row()), model->view().kind == ViewKind::feed,
                      model->isSnoozed(index.row()));
}

int MessageTile::estimatedHeight(const QModelIndex& index, int width) const {
    const MessageListItem& item = itemOf(index);
    // The other kinds cost little to measure, so they get their exact height at once.
    if (item.kind != ListItemKind::message) {
        return rowHeight(index, width);
    }
    const QFont& font = static_cast<QWidget*>(parent())->font();
    // The font measures are kept until the list's font changes. A charWidth of 0 means that
    // nothing has been measured yet, which is why a real value is held to at least 1.
    if (estimate_.charWidth == 0 || estimate_.font != font) {
        const TileFonts f(font);
        estimate_.font = font;
        estimate_.charWidth = std::max(1, QFontMetrics(f.snippet).averageCharWidth());
        const QRect none(0, 0, width, 0);
        // The height of a row with neither snippet nor snooze line. It does not vary with the
        // width, because the name and the subject take one line each however narrow the row is.
        estimate_.fixedHeight = RowGeometry(none, f, 0, false).height(none);
        estimate_.snippetLine = QFontMetrics(f.snippet).lineSpacing();
    }
    // Wrapping wastes about a tenth of each line.
    const qsizetype chars = modelOf(index)->snippetAt(index.row()).size();
    if (chars == 0) {
        return estimate_.fixedHeight;
    }
    const int textWidth = std::max(1, width - kTextLeft - kPadH);
    const int maxLines =
        modelOf(index)->view().kind == ViewKind::feed ? kPreviewLines : kSnippetLines;
    // 100 characters of 7 pixels give 700, or 770 with the tenth added. In a text width of 300
    // that is 770 / 300 = 2, plus 1 for the line begun, so 3 lines, unless maxLines is lower.
    const int lines =
        std::clamp(int(chars * estimate_.charWidth * 11 / 10 / textWidth) + 1, 1, maxLines);
    // The 3 is the gap RowGeometry leaves above the snippet.
    return estimate_.fixedHeight + 3 + lines * estimate_.snippetLine;
}

int MessageTile::rowHeight(const QModelIndex& index, int width) const {
    const MessageListItem& item = itemOf(index);
    const TileFonts f(static_cast<QWidget*>(parent())->font());
    const QRect rect(0, 0, width, 0);
    switch (item.kind) {
        case ListItemKind::message: {
            const MessageListModel* model = modelOf(index);
            const bool preview = model->view().kind == ViewKind::feed;
            // Counts the lines the snippet really takes, up to the limit for the view.
            // paintMessage() draws with the same font, width and limit, so the text fills the
            // height reserved here.
            const int lines = wrappedLineCount(model->snippetAt(index.row()), f.snippet,
                                               width - kTextLeft - kPadH,
                                               preview ? kPreviewLines : kSnippetLines);
            return RowGeometry(rect, f, lines, model->isSnoozed(index.row())).height(rect);
        }
        case ListItemKind::groupLabel:
            return kLabelHeight;
        case ListItemKind::chips:
            return kChipsHeight;
        case ListItemKind::loadOlder:
        case ListItemKind::serverSearch:
            return kButtonRowHeight;
        case ListItemKind::emptyState:
            return EmptyState::heightFor(width, f.body, modelOf(index)->extras().empty.title,
                                         modelOf(index)->extras().empty.subtitle);
    }
    // Reached only by a kind that has no case above.
    return 40;
}

// Returns the number of a button or chip, 0 for the rest of a message row, and -1 where the row
// has nothing to click at that point.
int MessageTile::partAt(const QModelIndex& index, const QRect& rect, const QPoint& pos) const {
    const MessageListItem& item = itemOf(index);
    const TileFonts f(static_cast<QWidget*>(parent())->font());
    switch (item.kind) {
        case ListItemKind::message: {
            // The quick buttons are there only while the pointer is over the row: a tap
            // on touch, where nothing hovers, opens the message wherever it lands.
            const auto* view = qobject_cast<const PaintedListView*>(parent());
            const bool hovered = view != nullptr && view->hoveredIndex() == index;
            if (hovered && modelOf(index)->view().kind != ViewKind::feed) {
                // The quick buttons are placed by the name line alone, so the snippet and the
                // snooze line need not be known.
                const RowGeometry g(rect, f, 0, false);
                for (int i = 0; i < 3; ++i) {
                    if (g.quick[i].contains(pos)) {
                        // Relies on the archive, delete and seen parts having consecutive numbers
                        // in that order, which is also the order of the glyphs in paintMessage().
                        return archiveButton + i;
                    }
                }
            }
            return 0;
        }
        case ListItemKind::chips:
            for (const Chip& c : chipsOf(modelOf(index)->extras(), rect, f)) {
                if (c.rect.contains(pos)) {
                    return c.part;
                }
            }
            return -1;
        case ListItemKind::loadOlder:
        case ListItemKind::serverSearch:
            // During a search the arc replaces the button, so there is nothing to hit.
            if (item.kind == ListItemKind::serverSearch && modelOf(index)->extras().searching) {
                return -1;
            }
            // The text and the icon flag must be the ones paintButton() passes, or the clickable
            // area would differ from the drawn button.
            return buttonRect(modelOf(index)->itemText(index.row()),
                              item.kind == ListItemKind::serverSearch, rect, f)
                           .contains(pos)
                       ? int(button)
                       : -1;
        case ListItemKind::groupLabel:
        case ListItemKind::emptyState:
            return -1;
    }
    return -1;
}

QString MessageTile::partToolTip(const QModelIndex& index, int part) const {
    const MessageListItem& item = itemOf(index);
    if (item.kind != ListItemKind::message) {
        return {};
    }
    // Over the row's body the part is not a quick button, so the text is empty.
    return quickButtonText(part, !item.header->seen);
}

void MessageTile::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    const MessageListItem& item = itemOf(index);
    QPainter& p = *painter;
    // The painter is shared by all rows, and a swiped row shifts its origin. Without save() and
    // restore() the shift, the pens and the fonts would carry over to the next row.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    switch (item.kind) {
        case ListItemKind::message:
            paintMessage(p, option, index, modelOf(index)->row(index.row()));
            break;
        case ListItemKind::groupLabel:
            paintLabel(p, option.rect, modelOf(index)->itemText(index.row()));
            break;
        case ListItemKind::chips:
            paintChips(p, option, index);
            break;
        case ListItemKind::loadOlder:
        case ListItemKind::serverSearch:
            paintButton(p, option, index);
            break;
        case ListItemKind::emptyState:
            EmptyState::paint(p, option.rect, TileFonts(option.font).body,
                              glyphIcon(modelOf(index)->extras().empty.icon),
                              modelOf(index)->extras().empty.title,
                              modelOf(index)->extras().empty.subtitle);
            break;
    }
    p.restore();
}

// Drawn in the row's resting place, before the row itself is painted shifted. A positive offset
// moves the row to the right and uncovers its left side, so the archive text stands there, and the
// delete text stands at the right.
void MessageTile::paintSwipeBackground(QPainter& p, const QRect& rect, qreal offset) const {
    const ColorScheme& s = colorScheme();
    const bool archive = offset > 0;
    const QColor fill = archive ? kArchiveColor : s.error;
    const QColor ink = archive ? QColor(Qt::white) : s.onError;
    p.fillRect(rect, fill);
    const QFont font =
        scaledFont(QFont(static_cast<QWidget*>(parent())->font()), 1.0, QFont::DemiBold);
    const QString text = archive ? u"В архив"_s : u"Удалить"_s;
    const int textWidth = QFontMetrics(font).horizontalAdvance(text);
    const int iconSize = 20;
    const int width = iconSize + 8 + textWidth;
    // Both sides keep 24 pixels to the edge. In a row 400 wide, with 88 for icon and text, the
    // delete text starts at 399 - 24 - 88 + 1 = 288 and ends at 376.
    const int x = archive ? rect.left() + 24 : rect.right() - 24 - width + 1;
    const int cy = rect.center().y();
    paintGlyph(p, archive ? Glyph::archive : Glyph::trash, ink,
               QRect(x, cy - iconSize / 2, iconSize, iconSize));
    p.setFont(font);
    p.setPen(ink);
    p.drawText(QRect(x + iconSize + 8, rect.top(), textWidth + 2, rect.height()),
               Qt::AlignVCenter | Qt::AlignLeft, text);
}

// Paints from back to front: the swipe colour, the fills and the focus frame, then the avatar and
// the text. On the name line the right end comes first, because the name gets only the width that
// is left. In a widget that is not a PaintedListView the row is drawn without swipe or fades.
void MessageTile::paintMessage(QPainter& p, const QStyleOptionViewItem& option,
                               const QModelIndex& index, const MessageRow& row) const {
    const ColorScheme& s = colorScheme();
    const TileFonts f(option.font);
    const auto* view = qobject_cast<const PaintedListView*>(option.widget);
    const QRect rect = option.rect;
    const qreal offset = view != nullptr ? view->swipeOffset(index) : 0;
    if (offset != 0) {
        // The order matters: the coloured strip is painted unshifted, then the origin moves, and
        // the plain fill moves with the row and covers the strip except where it is uncovered.
        paintSwipeBackground(p, rect, offset);
        p.translate(offset, 0);
        p.fillRect(rect, s.background);
    }
    const bool hovered = (option.state & QStyle::State_MouseOver) && offset == 0;
    // Number 0 is this row's hover fade and 1 its selection fade. The level scales the opacity of
    // the fill, so in the dark scheme a selection at level 0.5 is drawn at 0.11.
    const qreal hover = view != nullptr ? view->fadeLevel(index, 0, hovered ? 1 : 0) : 0;
    const qreal selected =
        view != nullptr ? view->fadeLevel(index, 1, row.selected ? 1 : 0) : (row.selected ? 1 : 0);
    const QRectF tile = QRectF(rect).adjusted(6, 2, -6, -2);
    if (selected > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(s.primary, (s.dark ? 0.22 : 0.14) * selected));
        p.drawRoundedRect(tile, 12, 12);
    }
    if (hover > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(s.onSurface, 0.05 * hover));
        p.drawRoundedRect(tile, 12, 12);
    }
    if (option.state & QStyle::State_HasFocus) {
        p.setPen(QPen(withOpacity(s.primary, 0.7), 1.5));
        p.setBrush(Qt::NoBrush);
        // The inset is half the width of the pen, which keeps the whole stroke inside the tile.
        p.drawRoundedRect(tile.adjusted(0.75, 0.75, -0.75, -0.75), 12, 12);
    }

    const int maxLines = row.preview ? kPreviewLines : kSnippetLines;
    // The snippet gets room for the greatest number of lines, because the real number is known
    // only after drawing. That is also why the snooze line is left out here.
    const RowGeometry g(rect, f, row.snippet.isEmpty() ? 0 : maxLines, false);
    Avatar::paint(p, g.avatar, row.avatarName, row.avatarEmail);
    if (row.unread) {
        p.setPen(Qt::NoPen);
        p.setBrush(s.primary);
        // The unread dot sits in the left padding. With the row at 0 the avatar starts at 16, so
        // the dot is centred at 9 and reaches from 5.5 to 12.5.
        p.drawEllipse(QPointF(g.avatar.left() - 7, g.avatar.center().y() + 0.5), 3.5, 3.5);
    }

    // End of the name line: the quick buttons on hover, otherwise the marks and the date.
    int nameRight = g.name.right();
    // Preview rows have no quick buttons; partAt() leaves them out for the feed view as well.
    if (hovered && !row.preview) {
        const int hoveredPart =
            view != nullptr && index == view->hoveredIndex() ? view->hoveredPart() : -1;
        const Glyph glyphs[3] = {Glyph::archive, Glyph::trash,
                                 row.unread ? Glyph::markRead : Glyph::markUnread};
        for (int i = 0; i < 3; ++i) {
            const QRect b = g.quick[i];
            if (hoveredPart == archiveButton + i) {
                p.setPen(Qt::NoPen);
                p.setBrush(withOpacity(s.onSurface, 0.08));
                p.drawEllipse(b);
            }
            paintGlyph(p, glyphs[i], s.onSurfaceVariant, b.adjusted(5, 5, -5, -5));
        }
        nameRight = g.quick[0].left() - 8;
    } else {
        const QFont& dateFont = row.unread ? scaledFont(f.small, 1.0, QFont::DemiBold) : f.small;
        const QFontMetrics dm(dateFont);
        const int dateWidth = dm.horizontalAdvance(row.date);
        // The date ends at the right edge and the marks are set from there to the left. With that
        // edge at 384 and a date of 40 it starts at 344, two marks follow at 323 and 305, and the
        // name may reach 296.
        int x = g.name.right() + 1 - dateWidth;
        p.setFont(dateFont);
        p.setPen(row.unread ? s.primary : s.onSurfaceVariant);
        p.drawText(QRect(x, g.name.top(), dateWidth + 1, g.name.height()),
                   Qt::AlignVCenter | Qt::AlignLeft, row.date);
        x -= 6;
        // Runs backwards because it places the marks from right to left, so they still read in the
        // order of the list.
        for (qsizetype i = row.marks.size() - 1; i >= 0; --i) {
            x -= kMarkSize;
            const QRect r(x, g.name.center().y() - kMarkSize / 2 + 1, kMarkSize, kMarkSize);
            switch (row.marks[i]) {
                case RowMark::attachment:
                    paintGlyph(p, Glyph::attach, s.onSurfaceVariant, r);
                    break;
                case RowMark::flagged:
                    paintGlyph(p, Glyph::starFilled, kStarColor, r);
                    break;
                case RowMark::replyLater:
                    paintGlyph(p, Glyph::reply, s.onSurfaceVariant, r);
                    break;
                case RowMark::snoozed:
                    paintGlyph(p, Glyph::alarm, s.onSurfaceVariant, r);
                    break;
                case RowMark::note:
                    paintGlyph(p, Glyph::note, s.onSurfaceVariant, r);
                    break;
            }
            x -= 3;
        }
        nameRight = x - 6;
    }
    const QFont& nameFont = row.unread ? f.strong : f.body;
    p.setFont(nameFont);
    p.setPen(s.onSurface);
    // nameRight is the last pixel the name may use, hence the 1. In a narrow row the marks can
    // leave less than nothing, so the width is held at 0.
    const QRect nameRect(g.name.left(), g.name.top(), std::max(0, nameRight - g.name.left() + 1),
                         g.name.height());
    p.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(nameFont).elidedText(row.name, Qt::ElideRight, nameRect.width()));

    // Subject line: account dot, answered mark, subject.
    int x = g.subject.left();
    const int cy = g.subject.center().y();
    if (row.accountDot) {
        p.setPen(Qt::NoPen);
        p.setBrush(*row.accountDot);
        p.drawEllipse(QPointF(x + 4, cy + 0.5), 4, 4);
        x += 14;
    }
    if (row.answered) {
        paintGlyph(p, Glyph::reply, s.onSurfaceVariant, QRect(x, cy - 7 + 1, 14, 14));
        x += 18;
    }
    const QFont& subjectFont = row.unread ? f.semi : f.body;
    p.setFont(subjectFont);
    p.setPen(s.onSurface);
    const int subjectWidth = std::max(0, g.subject.right() - x + 1);
    p.drawText(QRect(x, g.subject.top(), subjectWidth, g.subject.height()),
               Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(subjectFont).elidedText(row.subject, Qt::ElideRight, subjectWidth));

    int lines = 0;
    if (g.snippetLines > 0) {
        p.setPen(s.onSurfaceVariant);
        // Returns the number of lines used, which may be fewer than the limit; the snooze line
        // below needs it.
        lines = drawWrapped(p, g.snippet, row.snippet, f.snippet, g.snippetLines, row.snippetMarks,
                            withOpacity(s.primary, 0.16));
    }
    if (!row.snoozeText.isEmpty()) {
        // The geometry is worked out again with the real number of lines, so the snooze text
        // follows the last drawn line and not the room set aside for the longest snippet.
        // rowHeight() adds this line when the model calls the message snoozed, so that must agree
        // with snoozeText being filled.
        const QRect snooze = RowGeometry(rect, f, lines, true).snooze;
        p.setFont(f.small);
        p.setPen(s.tertiary);
        p.drawText(
            snooze, Qt::AlignVCenter | Qt::AlignLeft,
            QFontMetrics(f.small).elidedText(row.snoozeText, Qt::ElideRight, snooze.width()));
    }
}

void MessageTile::paintLabel(QPainter& p, const QRect& rect, const QString& text) const {
    const TileFonts f(static_cast<QWidget*>(parent())->font());
    p.setFont(f.label);
    p.setPen(colorScheme().primary);
    // Set near the lower edge, 6 pixels above it, so the label stands closer to the rows it heads
    // than to those before it.
    p.drawText(rect.adjusted(kPadH + 4, 0, -kPadH, -6), Qt::AlignLeft | Qt::AlignBottom, text);
}

void MessageTile::paintChips(QPainter& p, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const ColorScheme& s = colorScheme();
    const TileFonts f(option.font);
    const auto* view = qobject_cast<const PaintedListView*>(option.widget);
    const int hoveredPart =
        view != nullptr && index == view->hoveredIndex() ? view->hoveredPart() : -1;
    const bool focused = option.state & QStyle::State_HasFocus;
    const QList<Chip> chips = chipsOf(modelOf(index)->extras(), option.rect, f);
    for (qsizetype i = 0; i < chips.size(); ++i) {
        const Chip& c = chips[i];
        // Moving in by half a pixel puts the 1-pixel outline on whole pixels, which keeps it sharp
        // under antialiasing.
        const QRectF r = QRectF(c.rect).adjusted(0.5, 0.5, -0.5, -0.5);
        // Only the first chip shows the keyboard focus, because that is the one Enter opens.
        p.setPen(QPen(focused && i == 0 ? s.primary : s.outlineVariant, 1));
        p.setBrush(hoveredPart == c.part ? withOpacity(s.onSurface, 0.06)
                                         : QColor(Qt::transparent));
        p.drawRoundedRect(r, 8, 8);
        paintGlyph(p, c.icon, s.onSurfaceVariant,
                   QRect(c.rect.left() + 12, c.rect.center().y() - 8 + 1, 16, 16));
        p.setFont(f.small);
        p.setPen(s.onSurface);
        p.drawText(c.rect.adjusted(12 + 16 + 6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, c.text);
    }
}

void MessageTile::paintButton(QPainter& p, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const ColorScheme& s = colorScheme();
    const TileFonts f(option.font);
    const MessageListModel* model = modelOf(index);
    const bool search = itemOf(index).kind == ListItemKind::serverSearch;
    const QString text = model->itemText(index.row());
    if (search && model->extras().searching) {
        // The server search runs: a turning arc in place of the button.
        const int size = 24;
        // The circle is 3 smaller than `size`, the width of the pen, so the stroke's outer edge
        // spans the full 24 pixels.
        const QRectF circle(option.rect.center().x() - size / 2.0 + 1.5,
                            option.rect.center().y() - size / 2.0 + 1.5, size - 3, size - 3);
        p.setPen(QPen(withOpacity(s.primary, 0.18), 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle);
        // The angle comes from the clock, so no state is kept and a late frame does not slow the
        // turning. One turn takes 1100 ms: 275 ms into it, the angle is 275 * 360 / 1100 = 90.
        const int angle = int(QTime::currentTime().msecsSinceStartOfDay() % 1100 * 360 / 1100);
        p.setPen(QPen(s.primary, 3, Qt::SolidLine, Qt::RoundCap));
        // drawArc() counts in sixteenths of a degree, counter-clockwise. The negative start angle
        // makes the arc, 100 degrees long, turn clockwise.
        p.drawArc(circle, -angle * 16, 100 * 16);
        // Tells the next tick that the arc is still on screen; without it the timer would stop.
        spun_ = true;
        // An item view paints its rows on its viewport, so that is the widget to update. The cast
        // expects the list to be the only view that shows this row.
        spinView_ = option.widget != nullptr
                        ? static_cast<const PaintedListView*>(option.widget)->viewport()
                        : nullptr;
        if (!spin_->isActive()) {
            spin_->start();
        }
        return;
    }
    const auto* view = qobject_cast<const PaintedListView*>(option.widget);
    const bool hovered =
        view != nullptr && index == view->hoveredIndex() && view->hoveredPart() == int(button);
    const QRect r = buttonRect(text, search, option.rect, f);
    const bool focused = option.state & QStyle::State_HasFocus;
    p.setPen(QPen(focused ? s.primary : s.outline, focused ? 1.5 : 1));
    p.setBrush(hovered ? withOpacity(s.primary, 0.08) : QColor(Qt::transparent));
    // A radius of half the height gives the button fully round ends.
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), r.height() / 2.0, r.height() / 2.0);
    int x = r.left() + 20;
    if (search) {
        paintGlyph(p, Glyph::cloud, s.primary, QRect(x, r.center().y() - 9 + 1, 18, 18));
        x += 24;
    }
    p.setFont(f.semi);
    p.setPen(s.primary);
    // With the width chosen by buttonRect() this leaves 4 pixels more than the text needs, so the
    // ellipsis appears only when the row was too narrow for the full button.
    const int textWidth = r.right() + 1 - 20 - x;
    p.drawText(QRect(x, r.top(), textWidth, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(f.semi).elidedText(text, Qt::ElideRight, textWidth));
}

}  // namespace quorvel

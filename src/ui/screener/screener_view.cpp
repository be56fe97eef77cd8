/*
 * Shows the senders who await a decision as one painted list and turns clicks on it into sender
 * rules in the MailStore. ScreenerView::refresh() lets ScreenerModel rebuild its rows from the
 * store; ScreenerCard then measures, paints and hit-tests each row from the same geometry structs,
 * so the three agree only while they pass the same width, font and snippet line count. A click
 * returns as a row and a part number, and onPart() leads it to the open callback, decide() or
 * acceptAll(). The last two change the store, show a snack that can undo the change, and refresh.
 */
#include "ui/screener/screener_view.h"

#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/actions/choosers.h"
#include "ui/message_list/list_refresh.h"
#include "ui/widgets/avatar.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/empty_state.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"
#include "ui/widgets/tile_paint.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Only the addresses of these two matter: they are the fixed ids of the intro and empty rows, next
// to cards identified by the address of a message.
const char kIntro = 'i';
const char kEmpty = 'e';

constexpr int kMarginH = 12;
constexpr int kMarginV = 5;
constexpr int kPad = 16;
constexpr int kAvatarSize = 42;
constexpr int kButtonHeight = 34;
constexpr int kButtonGap = 8;
constexpr int kSnippetLines = 2;

// Every box but the three named ones gets the block glyph, in step with boxOf(), whose fallback is
// Box::blocked.
Glyph cardGlyph(Box box) {
    switch (box) {
        case Box::imbox:
            return Glyph::important;
        case Box::feed:
            return Glyph::newspaper;
        case Box::paper:
            return Glyph::receipt;
        default:
            return Glyph::block;
    }
}

const ScreenerItem& itemOf(const QModelIndex& index) {
    // The cast is unchecked, so the index must come straight from a ScreenerModel; an index of a
    // proxy model would break it.
    return static_cast<const ScreenerModel*>(index.model())->item(index.row());
}

QFont fontOf(const QObject* delegate) {
    // Needs a delegate whose parent is a widget. ScreenerView creates the delegate with the list
    // as parent, so rows are measured in the list's font.
    return static_cast<const QWidget*>(delegate->parent())->font();
}

QString buttonText(int part) {
    return part == ScreenerCard::blockButton ? u"Блок"_s : boxLabel(ScreenerCard::boxOf(part));
}

// Where the pieces of a card go.
struct CardGeometry {
    QRect card;
    QRect avatar;
    QRect name;
    QRect address;
    QRect count;
    QRect subject;
    QRect snippet;
    QRect buttons[4];
    int height = 0;

    // Lays the card out from the top down. Only the left, top and width of `rect` count, as the
    // bottom is set at the end; rowHeight() can therefore pass a rectangle of height 0 and get the
    // layout that paint() gets for the real row. With a width of 400 the content runs from 28 to
    // 372, which is 344 or 400 - 2 * 12 - 2 * 16, the same width the callers wrap the snippet to.
    CardGeometry(const QRect& rect, const TileFonts& f, const ScreenerEntry& entry,
                 int snippetLines) {
        card = rect.adjusted(kMarginH, kMarginV, -kMarginH, 0);
        const int left = card.left() + kPad;
        // QRect::right() is the last pixel inside, so the 1 makes this an exclusive edge and right
        // - left a true width.
        const int right = card.right() + 1 - kPad;
        int y = card.top() + kPad;
        avatar = QRect(left, y, kAvatarSize, kAvatarSize);
        const int countWidth =
            QFontMetrics(f.small).horizontalAdvance(ScreenerModel::countText(entry.count)) + 2;
        count = QRect(right - countWidth, y, countWidth, QFontMetrics(f.strong).height());
        const int textLeft = left + kAvatarSize + 12;
        const int nameHeight = QFontMetrics(f.strong).height();
        const int addressHeight = QFontMetrics(f.small).height();
        // Centres the two text lines beside the avatar: heights of 20 and 16 leave (42 - 36) / 2 =
        // 3 above the name. When a large font makes them taller than the avatar, they start at its
        // top.
        const int textTop = y + std::max(0, (kAvatarSize - nameHeight - addressHeight) / 2);
        // The name gives way to the count and ends 8 pixels before it; on a very narrow row its
        // width stops at 0 instead of turning negative.
        name = QRect(textLeft, textTop, std::max(0, count.left() - 8 - textLeft), nameHeight);
        address =
            QRect(textLeft, textTop + nameHeight, std::max(0, right - textLeft), addressHeight);
        y += kAvatarSize + 10;
        subject = QRect(left, y, right - left, QFontMetrics(f.semi).height());
        y += subject.height();
        // Without a snippet its rectangle stays null and the gap of 2 above it is dropped too.
        if (snippetLines > 0) {
            y += 2;
            snippet =
                QRect(left, y, right - left, snippetLines * QFontMetrics(f.small).lineSpacing());
            y += snippet.height();
        }
        y += 12;
        // The four choices flow into as many lines as the width needs.
        const QFontMetrics fm(f.semi);
        int x = left;
        for (int i = 0; i < 4; ++i) {
            // Left padding, glyph, gap, text, right padding: a text 60 wide gives a button of 110.
            // paint() places the glyph and the text with the same 12, 18 and 6, so change them
            // together.
            const int width = 12 + 18 + 6 + fm.horizontalAdvance(buttonText(i + 1)) + 14;
            // The first button of a line never wraps, even if it is wider than the card; otherwise
            // it would leave an empty line behind. With content from 28 to 372 and buttons 110
            // wide, the third would start at 264 and end at 374, so it moves down.
            if (x > left && x + width > right) {
                x = left;
                y += kButtonHeight + kButtonGap;
            }
            buttons[i] = QRect(x, y, width, kButtonHeight);
            x += width + kButtonGap;
        }
        y += kButtonHeight + kPad;
        // y is now the first pixel below the card, while QRect's bottom is the last one inside it.
        card.setBottom(y - 1);
        // The margin above is already in card.top() and this adds the one below, so two
        // neighbouring cards stand 10 pixels apart.
        height = y + kMarginV - rect.top();
    }
};

struct IntroGeometry {
    QRect box;
    QRect text;
    QRect button;
    int height = 0;

    IntroGeometry(const QRect& rect, const TileFonts& f, const ScreenerItem& item) {
        box = rect.adjusted(kMarginH, 10, -kMarginH, 0);
        const int width = box.width() - 2 * kPad;
        const QString message = ScreenerModel::introText(item.hasEntries);
        // The height of 10000 is only room for the wrapped text; the bounds that come back give
        // the real height. The width is kept at 1 or more so that wrapping has something to work
        // with.
        const QRect bounds = QFontMetrics(f.body).boundingRect(
            QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, message);
        int y = box.top() + 14;
        text = QRect(box.left() + kPad, y, width, bounds.height());
        y += bounds.height();
        // Without the offer the button rectangle stays null; paint() and partAt() test acceptAll
        // before they use it.
        if (item.acceptAll) {
            y += 12;
            const int buttonWidth =
                QFontMetrics(f.semi).horizontalAdvance(u"Принять все предложения"_s) + 40;
            // On a narrow list the button shrinks to the width of the text above it.
            button = QRect(box.left() + kPad, y, std::min(buttonWidth, width), 36);
            y += 36;
        }
        y += 14;
        box.setBottom(y - 1);
        height = y + kMarginV - rect.top();
    }
};

}  // namespace

// ---- model ----

void ScreenerModel::refresh(const MailStore& store) {
    // Rebuilds the whole row list: the intro at row 0, then either one card per entry or, with no
    // entries, the single empty row.
    const QList<ScreenerEntry> entries = store.screenerEntries();
    std::vector<ScreenerItem> next;
    next.reserve(size_t(entries.size()) + 2);
    ScreenerItem intro;
    intro.id = &kIntro;
    intro.kind = ScreenerItemKind::intro;
    intro.hasEntries = !entries.isEmpty();
    // Offered from two senders on; with one, the intro is text only and cannot take the focus.
    intro.acceptAll = entries.size() > 1;
    next.push_back(intro);
    for (const ScreenerEntry& e : entries) {
        ScreenerItem card;
        // The id is the address of the newest message object, so a sender whose newest message
        // becomes another object gets a row with a different id.
        card.id = e.latest.get();
        card.kind = ScreenerItemKind::card;
        card.entry = e;
        next.push_back(std::move(card));
    }
    if (entries.isEmpty()) {
        ScreenerItem empty;
        empty.id = &kEmpty;
        empty.kind = ScreenerItemKind::empty;
        empty.screenerOn = store.settings.screenerOn;
        next.push_back(empty);
    }
    // The first fill resets the model, and later ones go through updateItems() with the new rows.
    // A first fill without entries counts as well.
    if (!built_) {
        built_ = true;
        resetItems(std::move(next));
    } else {
        updateItems(std::move(next));
    }
}

int ScreenerModel::rowOf(const QString& email) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        // The kind is tested first because the intro and empty rows carry a default entry. The
        // address is compared exactly, so the caller has to lower-case it. The first card is row
        // 1, after the intro.
        if (items_[i].kind == ScreenerItemKind::card && items_[i].entry.email == email) {
            return int(i);
        }
    }
    return -1;
}

QVariant ScreenerModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const ScreenerItem& item = items_[size_t(index.row())];
    // The same sentence serves display and accessibility; the delegate paints from the item itself
    // and does not ask for it.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) {
        return {};
    }
    switch (item.kind) {
        case ScreenerItemKind::intro:
            return introText(item.hasEntries);
        case ScreenerItemKind::card: {
            const ScreenerEntry& e = item.entry;
            // Gives the name, or the address if there is none, and then the count, as in "Анна,
            // писем: 3". The explicit QString turns the concatenation into a plain string before
            // it becomes a QVariant.
            return QString((e.name.isEmpty() ? e.email : e.name) + u", "_s + countText(e.count));
        }
        case ScreenerItemKind::empty:
            return QString(u"Все отправители рассортированы. "_s + emptySubtitle(item.screenerOn));
    }
    return {};
}

QString ScreenerModel::introText(bool hasEntries) {
    return hasEntries ? u"Эти отправители пишут вам впервые. Решите один раз — дальше их письма "
                        u"будут сразу попадать в нужный раздел."_s
                      : u"Новых отправителей нет"_s;
}

QString ScreenerModel::countText(int count) {
    // The label form reads the same for 2, 5 or 21, so no Russian plural endings have to be
    // chosen.
    return count == 1 ? u"1 письмо"_s : u"писем: "_s + QString::number(count);
}

QString ScreenerModel::emptySubtitle(bool screenerOn) {
    return screenerOn ? u"Когда напишет кто-то новый, он появится здесь."_s
                      : u"Отсеиватель выключен в настройках — письма сортируются автоматически."_s;
}

QString ScreenerModel::decisionText(const ScreenerEntry& entry, Box box) {
    const QString who = entry.name.isEmpty() ? entry.email : entry.name;
    if (box == Box::blocked) {
        return who + u" заблокирован"_s;
    }
    return who + u" → «"_s + boxLabel(box) + u"»"_s;
}

// ---- delegate ----

Box ScreenerCard::boxOf(int part) {
    // Only for parts of a card. The intro's acceptAllButton has the same value 1 as imboxButton,
    // and part 0, the card's body, would fall through to blocked, so callers must check the row's
    // kind and part 0 first.
    switch (part) {
        case imboxButton:
            return Box::imbox;
        case feedButton:
            return Box::feed;
        case paperButton:
            return Box::paper;
        default:
            return Box::blocked;
    }
}

bool ScreenerCard::isFocusable(const QModelIndex& index) const {
    // The intro can take the focus only while it has a button to press; the empty row never can.
    const ScreenerItem& item = itemOf(index);
    return item.kind == ScreenerItemKind::card ||
           (item.kind == ScreenerItemKind::intro && item.acceptAll);
}

quint64 ScreenerCard::sizeKey(const QModelIndex& index) const {
    const ScreenerItem& item = itemOf(index);
    // Gathers the row contents that its measurement draws on; width and font are not part of the
    // key. Name, address and subject are left out because each gets one elided line however long
    // it is. Intro and empty rows have no latest message, hence the test before reading the
    // snippet.
    return qHashMulti(0, int(item.kind), item.acceptAll, item.hasEntries, item.screenerOn,
                      item.entry.count, item.entry.latest ? item.entry.latest->snippet : QString());
}

int ScreenerCard::rowHeight(const QModelIndex& index, int width) const {
    const ScreenerItem& item = itemOf(index);
    const TileFonts f(fontOf(this));
    const QRect rect(0, 0, width, 0);
    switch (item.kind) {
        case ScreenerItemKind::intro:
            return IntroGeometry(rect, f, item).height;
        case ScreenerItemKind::card: {
            // The exact height needs the snippet really wrapped, to at most two lines. The width
            // must equal the content width in CardGeometry, and partAt() and paint() repeat the
            // same expression; if one of them differed, clicks would miss the painted buttons.
            const int lines = wrappedLineCount(item.entry.latest->snippet, f.small,
                                               width - 2 * kMarginH - 2 * kPad, kSnippetLines);
            return CardGeometry(rect, f, item.entry, lines).height;
        }
        case ScreenerItemKind::empty:
            // Measured with the same title and subtitle that paint() draws.
            return EmptyState::heightFor(width, f.body, u"Все отправители рассортированы"_s,
                                         ScreenerModel::emptySubtitle(item.screenerOn));
    }
    return 40;
}

int ScreenerCard::estimatedHeight(const QModelIndex& index, int width) const {
    const ScreenerItem& item = itemOf(index);
    // Only cards are estimated; the intro and the empty row are measured exactly.
    if (item.kind != ScreenerItemKind::card) {
        return rowHeight(index, width);
    }
    // Every card has the same pieces but its snippet: two heights per width and font.
    const QFont font = fontOf(this);
    // The width starts at -1, so the first call fills the cache. Any card's entry will do for
    // measuring, since the count only narrows the name and does not change the height.
    if (estimate_.width != width || estimate_.font != font) {
        const TileFonts f(font);
        estimate_.width = width;
        estimate_.font = font;
        const QRect rect(0, 0, width, 0);
        estimate_.bare = CardGeometry(rect, f, item.entry, 0).height;
        estimate_.withSnippet = CardGeometry(rect, f, item.entry, kSnippetLines).height;
    }
    // No text is wrapped here, so a snippet that fills one line is still estimated at two;
    // rowHeight() gives the exact value.
    return item.entry.latest->snippet.isEmpty() ? estimate_.bare : estimate_.withSnippet;
}

int ScreenerCard::partAt(const QModelIndex& index, const QRect& rect, const QPoint& pos) const {
    // Returns -1 for no target, 0 for the body of a card and 1 to 4 for its buttons, or 1 for the
    // intro's button. The caller needs the row's kind to tell the two meanings of 1 apart.
    const ScreenerItem& item = itemOf(index);
    const TileFonts f(fontOf(this));
    switch (item.kind) {
        case ScreenerItemKind::intro:
            return item.acceptAll && IntroGeometry(rect, f, item).button.contains(pos)
                       ? int(acceptAllButton)
                       : -1;
        case ScreenerItemKind::card: {
            const int lines =
                wrappedLineCount(item.entry.latest->snippet, f.small,
                                 rect.width() - 2 * kMarginH - 2 * kPad, kSnippetLines);
            const CardGeometry real(rect, f, item.entry, lines);
            // Buttons are tested before the card because they lie inside it. The index maps
            // straight to the part, so i = 2 is paperButton; the enum order and the layout order
            // have to stay the same.
            for (int i = 0; i < 4; ++i) {
                if (real.buttons[i].contains(pos)) {
                    return imboxButton + i;
                }
            }
            // The gaps between the buttons count as the card's body, while the margins around the
            // card hit nothing.
            return real.card.contains(pos) ? 0 : -1;
        }
        case ScreenerItemKind::empty:
            return -1;
    }
    return -1;
}

void ScreenerCard::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const ScreenerItem& item = itemOf(index);
    const ColorScheme& s = colorScheme();
    const TileFonts f(option.font);
    // Null when some other widget does the painting; hover is then off and the selection shows at
    // full strength without a fade.
    const auto* view = qobject_cast<const PaintedListView*>(option.widget);
    const int hoveredPart =
        view != nullptr && index == view->hoveredIndex() ? view->hoveredPart() : -1;
    const bool focused = option.state & QStyle::State_HasFocus;
    QPainter& p = *painter;
    // Pen, brush, font and render hint change below; the painter is handed back as it came.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    switch (item.kind) {
        case ScreenerItemKind::intro: {
            const IntroGeometry g(option.rect, f, item);
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(s.tertiary, s.dark ? 0.16 : 0.10));
            p.drawRoundedRect(QRectF(g.box), 16, 16);
            p.setFont(f.body);
            p.setPen(s.onSurface);
            p.drawText(g.text, Qt::TextWordWrap, ScreenerModel::introText(item.hasEntries));
            if (item.acceptAll) {
                p.setPen(focused ? QPen(withOpacity(s.onSurface, 0.7), 1.5) : Qt::NoPen);
                p.setBrush(hoveredPart == acceptAllButton ? s.tertiary.lighter(110) : s.tertiary);
                p.drawRoundedRect(QRectF(g.button), 12, 12);
                p.setFont(f.semi);
                p.setPen(s.onTertiary);
                p.drawText(g.button, Qt::AlignCenter, u"Принять все предложения"_s);
            }
            break;
        }
        case ScreenerItemKind::card: {
            const ScreenerEntry& e = item.entry;
            // The const_cast only fits the parameter of storeRead(). Without a store no card is
            // shown as selected.
            MailStore* store = storeRead(const_cast<QWidget*>(option.widget));
            const bool selected =
                store != nullptr && store->selectedKey && *store->selectedKey == e.latest->key();
            const int lines =
                wrappedLineCount(e.latest->snippet, f.small,
                                 option.rect.width() - 2 * kMarginH - 2 * kPad, kSnippetLines);
            const CardGeometry g(option.rect, f, e, lines);
            // The selection fades on channel 1 and the hover on channel 0, so the two run
            // independently and both layers can lie over the card at once.
            const qreal tint =
                view != nullptr ? view->fadeLevel(index, 1, selected ? 1 : 0) : (selected ? 1 : 0);
            const qreal hover =
                view != nullptr ? view->fadeLevel(index, 0, hoveredPart == 0 ? 1 : 0) : 0;
            // On the dark page the low surface is close to the background: a hairline
            // keeps the cards apart.
            p.setPen(focused  ? QPen(withOpacity(s.primary, 0.8), 1.5)
                     : s.dark ? QPen(withOpacity(s.outlineVariant, 0.6), 1)
                              : QPen(Qt::NoPen));
            p.setBrush(s.surfaceContainerLow);
            // The inset of 0.75 is half of the widest pen, 1.5, so the focus outline stays inside
            // the card's rectangle.
            p.drawRoundedRect(QRectF(g.card).adjusted(0.75, 0.75, -0.75, -0.75), 16, 16);
            if (tint > 0) {
                p.setPen(Qt::NoPen);
                // The fade scales the opacity: halfway through, at 0.5, the tint is drawn at
                // 0.275.
                p.setBrush(withOpacity(s.primaryContainer, 0.55 * tint));
                p.drawRoundedRect(QRectF(g.card), 16, 16);
            }
            if (hover > 0) {
                p.setPen(Qt::NoPen);
                p.setBrush(withOpacity(s.onSurface, 0.04 * hover));
                p.drawRoundedRect(QRectF(g.card), 16, 16);
            }
            Avatar::paint(p, g.avatar, e.name, e.email);
            const QString shown = e.name.isEmpty() ? e.email : e.name;
            p.setFont(f.strong);
            p.setPen(s.onSurface);
            p.drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(f.strong).elidedText(shown, Qt::ElideRight, g.name.width()));
            p.setFont(f.small);
            p.setPen(s.onSurfaceVariant);
            p.drawText(
                g.address, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(f.small).elidedText(e.email, Qt::ElideRight, g.address.width()));
            p.drawText(g.count, Qt::AlignRight | Qt::AlignVCenter,
                       ScreenerModel::countText(e.count));
            const QString subject =
                e.latest->subject.isEmpty() ? u"(без темы)"_s : e.latest->subject;
            p.setFont(f.semi);
            p.setPen(s.onSurface);
            p.drawText(g.subject, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(f.semi).elidedText(subject, Qt::ElideRight, g.subject.width()));
            // The same line count that sized the snippet's rectangle, so the drawn text fills
            // exactly the room kept for it.
            if (lines > 0) {
                p.setPen(s.onSurfaceVariant);
                drawWrapped(p, g.snippet, e.latest->snippet, f.small, lines);
            }
            for (int i = 0; i < 4; ++i) {
                const int part = imboxButton + i;
                const Box box = boxOf(part);
                // Half a pixel inwards puts the one pixel outline on pixel centres, where it is
                // drawn sharp and within the button.
                const QRectF r = QRectF(g.buttons[i]).adjusted(0.5, 0.5, -0.5, -0.5);
                // The suggested box is shown filled. Blocking is excluded, so it keeps its plain
                // red look even if it were the suggestion.
                const bool filled = box != Box::blocked && box == e.suggested;
                const bool hot = hoveredPart == part;
                QColor ink;
                if (box == Box::blocked) {
                    ink = s.error;
                    p.setPen(Qt::NoPen);
                    p.setBrush(hot ? withOpacity(s.error, 0.08) : QColor(Qt::transparent));
                } else if (filled) {
                    ink = s.onPrimary;
                    p.setPen(Qt::NoPen);
                    p.setBrush(hot ? s.primary.lighter(112) : s.primary);
                } else {
                    ink = s.primary;
                    p.setPen(QPen(s.outline, 1));
                    p.setBrush(hot ? withOpacity(s.primary, 0.08) : QColor(Qt::transparent));
                }
                p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
                paintGlyph(
                    p, cardGlyph(box), ink,
                    QRect(g.buttons[i].left() + 12, g.buttons[i].center().y() - 9 + 1, 18, 18));
                p.setFont(f.semi);
                p.setPen(ink);
                // The text begins after padding, glyph and gap, as counted in the button's width.
                p.drawText(g.buttons[i].adjusted(12 + 18 + 6, 0, 0, 0),
                           Qt::AlignLeft | Qt::AlignVCenter, buttonText(part));
            }
            break;
        }
        case ScreenerItemKind::empty:
            EmptyState::paint(p, option.rect, f.body, glyphIcon(Glyph::personCheck),
                              u"Все отправители рассортированы"_s,
                              ScreenerModel::emptySubtitle(item.screenerOn));
            break;
    }
    p.restore();
}

// ---- the screen ----

ScreenerView::ScreenerView(std::function<void(const HeaderPtr&)> onOpen, QWidget* parent,
                           bool listen)
    : QWidget(parent), onOpen_(std::move(onOpen)) {
    setObjectName(u"screenerView"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new PaintedListView(this);
    list_->setObjectName(u"screenerList"_s);
    list_->setAccessibleName(u"Новые отправители"_s);
    model_ = new ScreenerModel(this);
    // The list must be the parent: fontOf() casts the delegate's parent to a widget and measures
    // with its font.
    cards_ = new ScreenerCard(list_);
    list_->setModel(model_);
    list_->setDelegate(cards_);
    list_->setPullToRefresh(true);
    layout->addWidget(list_);

    connect(list_, &PaintedListView::partClicked, this, &ScreenerView::onPart);
    // Activating a row counts as part 0: it opens a card's newest message, and on the intro, where
    // onPart() ignores the part, it accepts all suggestions.
    connect(list_, &PaintedListView::itemActivated, this,
            [this](const QModelIndex& index) { onPart(index, 0); });
    connect(list_, &PaintedListView::menuRequested, this,
            [this](const QModelIndex& index, const QPoint& at, bool) { onMenu(index, at); });
    connect(list_, &PaintedListView::refreshRequested, this, [this] { refreshFromList(list_); });
    // Without `listen` the owner has to call refresh() whenever the store changes; the first fill
    // below happens either way.
    if (listen) {
        StoreScope::of(this, [this] { refresh(); });
    }
    refresh();
}

void ScreenerView::refresh() {
    // With no store the rows stay as they are.
    if (MailStore* store = storeRead(this)) {
        model_->refresh(*store);
        // paint() also reads the selected key from the store, which is not part of the rows, so a
        // repaint is needed even when the model has not changed.
        list_->viewport()->update();
    }
}

void ScreenerView::onPart(const QModelIndex& index, int part) {
    // A copy, because the decision below refreshes the model and would leave a reference into its
    // rows dangling.
    const ScreenerItem item = model_->item(index.row());
    switch (item.kind) {
        case ScreenerItemKind::intro:
            if (item.acceptAll) {
                acceptAll();
            }
            break;
        case ScreenerItemKind::card:
            // Has to come before boxOf(), which would turn part 0 into blocking the sender.
            if (part == 0) {
                if (onOpen_) {
                    onOpen_(item.entry.latest);
                }
            } else {
                decide(item.entry, ScreenerCard::boxOf(part));
            }
            break;
        case ScreenerItemKind::empty:
            break;
    }
}

void ScreenerView::onMenu(const QModelIndex& index, const QPoint& globalPos) {
    const ScreenerItem item = model_->item(index.row());
    if (item.kind != ScreenerItemKind::card) {
        return;
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(u"screenerMenu"_s);
    // popup() returns at once and the menu lives on, so it deletes itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (int part = ScreenerCard::imboxButton; part <= ScreenerCard::blockButton; ++part) {
        const Box box = ScreenerCard::boxOf(part);
        QAction* action = menu->addAction(glyphIcon(cardGlyph(box)), buttonText(part));
        // The entry is captured by value, since the row may have changed or gone by the time an
        // action is chosen.
        connect(action, &QAction::triggered, this, [this, entry = item.entry, box] {
            // Queued, so the decision and its refresh run from the event loop after the menu has
            // finished handling the click. With the view as context, a call still waiting is
            // dropped if the view is destroyed.
            QMetaObject::invokeMethod(
                this, [this, entry, box] { decide(entry, box); }, Qt::QueuedConnection);
        });
    }
    menu->popup(globalPos);
}

void ScreenerView::decide(const ScreenerEntry& entry, Box box) {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    // The entry is read again for the snack after this call, so pass a copy and not a reference
    // into the model's rows, which a refresh replaces.
    store->decideSender(entry.email, box);
    showSnack(this, ScreenerModel::decisionText(entry, box), u"Отменить"_s,
              [store = QPointer<MailStore>(store), email = entry.email] {
                  if (store != nullptr) {
                      store->forgetSender(email);
                  }
              });
    // The card leaves at once, not only on the next rebuild.
    refresh();
}

void ScreenerView::acceptAll() {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    // Holds the state of each sender from before the change, with an empty optional possible as a
    // value. The undo hands the whole map back, where decide() needs only one address.
    const QHash<QString, std::optional<Box>> before = store->acceptAllSuggestions();
    showSnack(this, u"Отправители разложены по разделам"_s, u"Отменить"_s,
              [store = QPointer<MailStore>(store), before] {
                  if (store != nullptr) {
                      store->restoreSenderRules(before);
                  }
              });
    // As after a single decision, the accepted cards leave without waiting for the store's own
    // notice, which a view created without `listen` does not follow.
    refresh();
}

}  // namespace quorvel

/*
 * Shows one account in the sidebar and keeps its folder tiles in step with the store. refresh() is
 * the way in: it pushes colour, address, error and sync state into the heading, drops folders that
 * cannot be selected, orders the rest with folderTree() and brings the tiles up to date. Tiles are
 * rebuilt when the sequence of paths changes and otherwise updated in place, which relies on
 * tiles_ and tilePaths_ running parallel to the tree. A click on the heading shows or hides the
 * body; a click on a tile hands a ViewSpec to the goView_ callback.
 */
#include "ui/sidebar/account_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include "core/store/mail_store.h"
#include "ui/actions/choosers.h"
#include "ui/sidebar/nav_tile.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/sign_in_again.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

constexpr int kSide = 18;  // left and right padding
constexpr int kDot = 10;
constexpr int kGap = 12;
constexpr int kMark = 18;  // ring and error mark
// Space above the address line and below the last line. sizeHint() counts it twice, and the dot,
// ring and error mark are all placed from it.
constexpr int kVertical = 9;

QFont errorFont(const QFont& base) {
    return scaledFont(base, 0.85);
}

}  // namespace

// The fixed vertical policy makes sizeHint() decide the height, so whatever changes the number of
// error lines has to call updateGeometry(). WA_Hover is what makes Qt send the hover events that
// event() handles.
AccountHeading::AccountHeading(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ring_ = new ProgressRing(kMark, this);
    ring_->hide();
}

void AccountHeading::setState(const QColor& dot, const QString& email, const QString& error,
                              bool syncing) {
    // Compared before error_ is overwritten below. Of the four values only the error text can
    // change the number of lines, and so the height.
    const bool relayout = error != error_;
    dot_ = dot;
    email_ = email;
    error_ = error;
    syncing_ = syncing;
    ring_->setVisible(syncing);
    setAccessibleName(error.isEmpty() ? email : email + u": "_s + error);
    if (relayout) {
        updateGeometry();
    }
    update();
}

// What is left for text after the fixed parts, 18 + 10 + 12 + 12 + 18 + 18 = 88 pixels: a heading
// 260 wide leaves 172. The place of the ring is taken off even when nothing is drawn there, so the
// error does not wrap anew when a sync starts.
int AccountHeading::textWidth() const {
    return qMax(0, width() - kSide - kDot - kGap - kGap - kMark - kSide);
}

// Shared by sizeHint() and, through errorLines(), by painting, so the measured height and the
// drawn lines come from the same wrap. No error or no room gives an empty list.
QStringList AccountHeading::wrapError(int width) const {
    QStringList lines;
    if (error_.isEmpty() || width <= 0) {
        return lines;
    }
    const QFont font = errorFont(this->font());
    QTextLayout layout(error_, font);
    layout.beginLayout();
    while (lines.size() < 2) {
        // An invalid line means the text is used up, so a short error ends here with a single
        // line.
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // The width has to be set before textLength() is read, as it decides how much text the
        // line takes.
        line.setLineWidth(width);
        lines.append(error_.mid(line.textStart(), line.textLength()).trimmed());
        // True only for a second line that leaves text over. It is then replaced by everything
        // from its start, elided to the width, since the wrapped piece alone would fit and get no
        // ellipsis.
        if (lines.size() == 2 && line.textStart() + line.textLength() < error_.size()) {
            // The rest does not fit: the second line ends with an ellipsis.
            lines.last() = QFontMetrics(font).elidedText(error_.mid(line.textStart()).simplified(),
                                                         Qt::ElideRight, width);
        }
    }
    layout.endLayout();
    return lines;
}

QStringList AccountHeading::errorLines() const {
    return wrapError(textWidth());
}

QSize AccountHeading::sizeHint() const {
    const QFontMetrics fm(font());
    int h = kVertical * 2 + fm.height();
    // The width is not known before layout; a sidebar is at least this wide.
    const int width = this->width() > 100 ? textWidth() : 180;
    const QStringList lines = wrapError(width);
    if (!lines.isEmpty()) {
        // The gap of 2 and the small font's line height repeat what paintEvent() uses; if they
        // differ, the last line is cut or leaves a gap.
        h += 2 + int(lines.size()) * QFontMetrics(errorFont(font())).height();
    }
    return {kSide * 2 + kDot + kGap * 2 + kMark + fm.horizontalAdvance(email_), h};
}

// The address is left out, so the heading can shrink to 88 pixels, where textWidth() reaches 0 and
// the address is elided. The height still includes the error lines.
QSize AccountHeading::minimumSizeHint() const {
    return {kSide * 2 + kDot + kGap * 2 + kMark, sizeHint().height()};
}

void AccountHeading::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    const QFontMetrics fm(font());
    // The ring is in no layout, so it is moved by hand to the rectangle where paintEvent() draws
    // the error mark.
    ring_->move(width() - kSide - kMark, kVertical + (fm.height() - kMark) / 2);
    // The wrap of the error text depends on the width.
    if (!error_.isEmpty()) {
        updateGeometry();
    }
}

bool AccountHeading::event(QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        hovered_ = event->type() == QEvent::HoverEnter;
        update();
    }
    return QAbstractButton::event(event);
}

void AccountHeading::paintEvent(QPaintEvent*) {
    const ColorScheme& s = colorScheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown() || hovered_ || hasFocus()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(s.onSurface, isDown() ? 0.10 : 0.06));
        painter.drawRoundedRect(QRectF(rect()).adjusted(6, 1, -6, -1), 10, 10);
    }
    const QFontMetrics fm(font());
    const int lineTop = kVertical;
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot_);
    painter.drawEllipse(QRectF(kSide, lineTop + (fm.height() - kDot) / 2.0, kDot, kDot));

    const int x = kSide + kDot + kGap;
    const int w = textWidth();
    QFont emailFont = font();
    emailFont.setWeight(QFont::Medium);
    painter.setFont(emailFont);
    painter.setPen(s.onSurface);
    // Elided with the metrics of the medium weight that is drawn, not with fm, which measures the
    // normal font.
    painter.drawText(QRect(x, lineTop, w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(emailFont).elidedText(email_, Qt::ElideRight, w));

    const QStringList lines = errorLines();
    if (!lines.isEmpty()) {
        const QFont small = errorFont(font());
        const int lineHeight = QFontMetrics(small).height();
        painter.setFont(small);
        painter.setPen(s.error);
        int y = lineTop + fm.height() + 2;
        for (const QString& line : lines) {
            painter.drawText(QRect(x, y, w, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineHeight;
        }
    }
    // False while syncing, so the mark and the ring never share their place.
    if (showsErrorMark()) {
        glyphIcon(Glyph::error, s.error)
            .paint(&painter, QRect(width() - kSide - kMark, lineTop + (fm.height() - kMark) / 2,
                                   kMark, kMark));
    }
}

AccountSection::AccountSection(AccountPtr account, GoView goView, QWidget* parent)
    : QWidget(parent), account_(std::move(account)), goView_(std::move(goView)) {
    setObjectName(u"accountSection"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    heading_ = new AccountHeading(this);
    heading_->setObjectName(u"accountHeading"_s);
    layout->addWidget(heading_);
    signInAgain_ = new QPushButton(u"Войти снова"_s, this);
    signInAgain_->setObjectName(u"signInAgain"_s);
    signInAgain_->setCursor(Qt::PointingHandCursor);
    signInAgain_->hide();
    connect(signInAgain_, &QPushButton::clicked, this,
            [this] { SignInAgainDialog::start(storeRead(this), account_, this); });
    auto* again = new QHBoxLayout;
    again->setContentsMargins(30, 0, 18, 6);
    again->addWidget(signInAgain_, 0, Qt::AlignLeft);
    layout->addLayout(again);
    body_ = new QWidget(this);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(12, 0, 0, 4);
    bodyLayout_->setSpacing(0);
    loading_ = new QLabel(u"Папки загружаются…"_s, body_);
    loading_->setObjectName(u"foldersLoading"_s);
    loading_->setForegroundRole(QPalette::PlaceholderText);
    loading_->setContentsMargins(30, 8, 18, 8);
    bodyLayout_->addWidget(loading_);
    layout->addWidget(body_);
    // Matches the initial expanded_ = false; the two must agree or the first click would seem to
    // do nothing.
    body_->hide();
    connect(heading_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
}

// Only visibility changes here. refresh() updates the tiles of a collapsed section too, so opening
// it needs no rebuild.
void AccountSection::setExpanded(bool expanded) {
    expanded_ = expanded;
    body_->setVisible(expanded);
}

Glyph AccountSection::folderGlyph(FolderRole role) {
    switch (role) {
        case FolderRole::inbox:
            return Glyph::inbox;
        case FolderRole::sent:
            return Glyph::send;
        case FolderRole::drafts:
            return Glyph::draft;
        case FolderRole::trash:
            return Glyph::trash;
        case FolderRole::junk:
            return Glyph::warning;
        case FolderRole::archive:
            return Glyph::archive;
        case FolderRole::other:
            break;
    }
    return Glyph::folder;
}

QList<AccountSection::TreeEntry> AccountSection::folderTree(const QList<FolderInfo>& folders) {
    // The parent of each folder: its path without the last name and the separator before
    // it, when a folder of that path is in the list.
    QHash<QString, qsizetype> byPath;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        // If a path occurs twice the later folder replaces the earlier one here, and children are
        // placed under that one.
        byPath.insert(folders[i].path, i);
    }
    QList<qsizetype> parent(folders.size(), -1);
    QList<QList<qsizetype>> children(folders.size());
    QList<qsizetype> roots;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const FolderInfo& f = folders[i];
        // For path "Work/2024/May" and name "May" this is 13 - 3 - 1 = 9, and the first 9
        // characters are "Work/2024". For "INBOX" with the same name it is -1, so the folder stays
        // at the top level. The separator is skipped by length and may be any single character.
        const qsizetype cut = f.path.size() - f.name.size() - 1;
        if (!f.name.isEmpty() && cut > 0 && f.path.endsWith(f.name)) {
            const auto it = byPath.constFind(f.path.left(cut));
            if (it != byPath.constEnd() && *it != i) {
                parent[i] = *it;
            }
        }
        if (parent[i] < 0) {
            roots.append(i);
        } else {
            children[parent[i]].append(i);
        }
    }
    QList<TreeEntry> out;
    out.reserve(folders.size());
    QList<bool> placed(folders.size(), false);
    // Depth first with a stack of its own; a cycle of names cannot loop.
    QList<std::pair<qsizetype, int>> stack;
    // Pushed backwards because takeLast() takes from the end. With roots A and B, A comes out
    // first, and its children then lie above B, so they are listed before it.
    for (auto root = roots.crbegin(); root != roots.crend(); ++root) {
        stack.append({*root, 0});
    }
    while (!stack.isEmpty()) {
        const auto [index, depth] = stack.takeLast();
        if (placed[index]) {
            continue;
        }
        placed[index] = true;
        out.append({folders[index], depth});
        // The reference stays valid while the stack grows, as children is no longer changed.
        const QList<qsizetype>& inside = children[index];
        for (auto child = inside.crbegin(); child != inside.crend(); ++child) {
            stack.append({*child, depth + 1});
        }
    }
    return out;
}

void AccountSection::rebuildTiles(const QList<TreeEntry>& tree) {
    // Deleting a tile also takes it out of bodyLayout_. The list must be cleared next, since
    // qDeleteAll leaves the dead pointers in it.
    qDeleteAll(tiles_);
    tiles_.clear();
    tilePaths_.clear();
    for (const TreeEntry& entry : tree) {
        const FolderInfo& folder = entry.folder;
        auto* tile = new NavTile(folderGlyph(folder.role), folderLabel(folder), body_);
        tile->setObjectName(u"folderTile"_s);
        tile->setDepth(entry.depth);
        // The click handler captures this copy by value, because the tree belongs to the caller
        // and is gone by the time of a click.
        const QString path = folder.path;
        connect(tile, &QAbstractButton::clicked, this,
                [this, path] { goView_(ViewSpec::folder(account_->id, path)); });
        bodyLayout_->addWidget(tile);
        // A child created under a visible parent needs its own show(); under a collapsed body_ it
        // appears once the section expands.
        tile->show();
        tiles_.append(tile);
        tilePaths_.append(path);
    }
}

void AccountSection::refresh(const MailStore& store) {
    const QString& id = account_->id;
    heading_->setState(accountColor(account_->colorIndex), account_->email, store.errors.value(id),
                       store.isSyncingAccount(id));
    signInAgain_->setVisible(store.needsSignIn(id));

    const auto it = store.folders.constFind(id);
    const bool hasList = it != store.folders.constEnd() && !it->isEmpty();
    QList<FolderInfo> selectable;
    if (hasList) {
        for (const FolderInfo& f : *it) {
            // Filtered before the tree is built, so a child of an unselectable folder loses its
            // parent: with "Lists" dropped, "Lists/Dev" stands at depth 0.
            if (f.selectable) {
                selectable.append(f);
            }
        }
    }
    const QList<TreeEntry> tree = folderTree(selectable);
    QStringList paths;
    paths.reserve(tree.size());
    for (const TreeEntry& entry : tree) {
        paths.append(entry.folder.path);
    }
    // Changes of role, label or unseen count leave the paths equal and keep the existing tiles,
    // along with their hover and keyboard focus.
    if (paths != tilePaths_) {
        rebuildTiles(tree);
    }
    // From here tiles_[i] belongs to tree[i], whether the tiles were just rebuilt or the paths
    // already matched.
    for (qsizetype i = 0; i < tree.size(); ++i) {
        const FolderInfo& f = tree[i].folder;
        NavTile* tile = tiles_[i];
        tile->setGlyph(folderGlyph(f.role));
        tile->setLabel(folderLabel(f));
        // Other roles get 0, which hides the badge even when they hold unseen mail.
        const bool counted = f.role == FolderRole::inbox || f.role == FolderRole::other;
        tile->setCount(counted ? f.unseen : 0);
        tile->setSelected(store.view.kind == ViewKind::folder && store.view.accountId == id &&
                          store.view.folderPath == f.path);
    }
    // Depends on the store's list, not on the tiles: a list with only unselectable folders shows
    // neither tiles nor this label.
    loading_->setVisible(!hasList);
}

}  // namespace quorvel

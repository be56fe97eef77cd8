/*
 * Shows attached files as a single row of chips that scrolls sideways. setFiles rebuilds the whole
 * row from a list of paths, and each remove button emits removeRequested with its position in that
 * list. A click does not take the chip away: the receiver has to change its own list and call
 * setFiles again.
 */
#include "ui/compose/attachment_chips.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QToolButton>

#include "ui/widgets/icons.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

AttachmentChips::AttachmentChips(QWidget* parent) : QScrollArea(parent) {
    setObjectName(u"attachmentChips"_s);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The page's own background shows through; the chips line up with the fields.
    setAutoFillBackground(false);
    setStyleSheet(u"QScrollArea#attachmentChips { background: transparent; }"_s);
    viewport()->setAutoFillBackground(false);
    setViewportMargins(24, 0, 24, 0);
    strip_ = new QWidget(this);
    strip_->setObjectName(u"attachmentStrip"_s);
    strip_->setAutoFillBackground(false);
    layout_ = new QHBoxLayout(strip_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
    // This stretch stays behind the chips, which are inserted before it, and so packs them to the
    // left.
    layout_->addStretch(1);
    setWidget(strip_);
    // Room for a 32 pixel chip with 8 to spare, plus the scroll bar, so the chips are not squeezed
    // when the bar appears.
    setFixedHeight(40 + horizontalScrollBar()->sizeHint().height());
}

QString AttachmentChips::fileName(const QString& path) {
    // Accepts both separators. For "C:\docs\a.pdf" the cut is 7 and the name starts at 8; with no
    // separator the cut is -1 and the whole text is returned.
    const qsizetype cut = qMax(path.lastIndexOf(u'\\'), path.lastIndexOf(u'/'));
    return path.mid(cut + 1);
}

void AttachmentChips::setFiles(const QStringList& paths) {
    for (QWidget* chip : std::exchange(chips_, {})) {
        // The call may come from a chip's own remove button, and deleting that button inside its
        // clicked signal would be unsafe, so deletion waits for the event loop.
        chip->deleteLater();
    }
    for (qsizetype i = 0; i < paths.size(); ++i) {
        auto* chip = new QFrame(strip_);
        chip->setObjectName(u"attachmentChip"_s);
        chip->setFixedHeight(32);
        chip->setProperty("chip", true);
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(10, 4, 4, 4);
        row->setSpacing(6);
        auto* icon = new QLabel(chip);
        icon->setPixmap(glyphIcon(Glyph::attach, QPalette::PlaceholderText).pixmap(16, 16));
        row->addWidget(icon);
        auto* name = new QLabel(fileName(paths[i]), chip);
        name->setObjectName(u"attachmentName"_s);
        // Keeps a file name that looks like markup from being rendered as rich text.
        name->setTextFormat(Qt::PlainText);
        name->setToolTip(paths[i]);
        row->addWidget(name);
        auto* remove = new QToolButton(chip);
        remove->setObjectName(u"removeAttachment"_s);
        remove->setIcon(glyphIcon(Glyph::close, QPalette::PlaceholderText));
        remove->setIconSize(QSize(14, 14));
        remove->setAutoRaise(true);
        remove->setCursor(Qt::PointingHandCursor);
        const QString label = u"Убрать вложение "_s + fileName(paths[i]);
        remove->setToolTip(label);
        remove->setAccessibleName(label);
        // The captured position is right only for this list of paths, which is why setFiles
        // replaces all chips and does not patch the row.
        connect(remove, &QToolButton::clicked, this, [this, i] { Q_EMIT removeRequested(int(i)); });
        row->addWidget(remove);
        // Old chips awaiting deletion may still be in the layout; inserting at `i` puts the new
        // ones in order ahead of them.
        layout_->insertWidget(int(i), chip, 0, Qt::AlignVCenter);
        chips_.append(chip);
    }
}

QStringList AttachmentChips::names() const {
    QStringList out;
    for (QWidget* chip : chips_) {
        // Depends on the object name given to the label in setFiles; the two must change together.
        out.append(chip->findChild<QLabel*>(u"attachmentName"_s)->text());
    }
    return out;
}

QWidget* AttachmentChips::removeButton(int index) const {
    // value() yields null for an index out of range, so such an index returns null here.
    return chips_.value(index) ? chips_[index]->findChild<QToolButton*>() : nullptr;
}

}  // namespace quorvel

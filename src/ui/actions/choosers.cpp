/*
 * Lets the user pick one entry from a titled list, and supplies the texts and icons that such
 * lists show. A call to choose() creates a ChooserDialog, suspends until runDialog finishes, and
 * returns the index that the clicked row stored. That index is a position in the caller's own
 * list, so callers such as moveDialog keep their folders or boxes in the same order as the
 * entries. The label and glyph functions are stateless lookups by enum value.
 */
#include "ui/actions/choosers.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/widgets/ask_dialog.h"
#include "ui/widgets/list_tile.h"
#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// A chooser row that can carry a check mark at its end.
class ChooserRow : public ListTile {
public:
    ChooserRow(const ChooserEntry& entry, QWidget* parent)
        : ListTile(entry.icon, entry.label, {}, parent), checked_(entry.checked) {
        // The mark shows the entry's state from construction and is painted from checked_; a click
        // picks the row and does not toggle it.
        setCheckable(false);
        // The mark is only painted, so assistive tools learn of it through this description.
        setAccessibleDescription(entry.checked ? u"выбрано"_s : QString());
    }

protected:
    // Reserves room at the end for the mark: 20 + 8 = 28 pixels when checked, nothing otherwise.
    int trailingSpace() const override { return checked_ ? kMark + 8 : 0; }

    void paintEvent(QPaintEvent* event) override {
        // The base paints first, so the mark lands on top of its background.
        ListTile::paintEvent(event);
        if (checked_) {
            QPainter painter(this);
            // Centred vertically, 16 pixels from the right edge: in a row 324 wide and 56 high the
            // mark starts at x = 288, y = 18.
            const QRect mark(width() - 16 - kMark, (height() - kMark) / 2, kMark, kMark);
            glyphIcon(Glyph::check, QPalette::Highlight).paint(&painter, mark);
        }
    }

private:
    static constexpr int kMark = 20;
    bool checked_;
};

}  // namespace

ChooserDialog::ChooserDialog(const QString& title, const QList<ChooserEntry>& entries,
                             QWidget* parent)
    : QDialog(parent) {
    setObjectName(u"chooser"_s);
    setWindowTitle(title);
    setMinimumWidth(340);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 16, 8, 12);
    layout->setSpacing(0);
    heading_ = new QLabel(title, this);
    // Titles can contain a sender's display name, so any markup in them must appear literally.
    heading_->setTextFormat(Qt::PlainText);
    heading_->setFont(scaledFont(heading_->font(), 1.25, QFont::DemiBold));
    heading_->setContentsMargins(16, 0, 16, 8);
    layout->addWidget(heading_);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        auto* row = new ChooserRow(entries[i], this);
        // Captures i by value, as the loop variable is gone by the time of a click. The choice is
        // stored before accept(), so it is ready when the waiting coroutine resumes.
        connect(row, &ListTile::clicked, this, [this, i] {
            choice_ = int(i);
            accept();
        });
        rows_.append(row);
        layout->addWidget(row);
    }
}

QString ChooserDialog::heading() const {
    return heading_->text();
}

QCoro::Task<std::optional<int>> choose(QWidget* context, QString title,
                                       QList<ChooserEntry> entries) {
    // The dialog is a child of context and may be destroyed with it during the wait; the QPointer
    // then turns null and the result stays empty.
    QPointer<ChooserDialog> dialog = new ChooserDialog(title, entries, context);
    const int result = co_await runDialog(dialog);
    std::optional<int> choice;
    if (dialog != nullptr) {
        if (result == QDialog::Accepted) {
            choice = dialog->choice();
        }
        // Runs after the choice has been copied out, for accepted and dismissed dialogs alike.
        dialog->deleteLater();
    }
    co_return choice;
}

QString boxLabel(Box box) {
    switch (box) {
        case Box::imbox:
            return u"Важное"_s;
        case Box::feed:
            return u"Рассылки"_s;
        case Box::paper:
            return u"Чеки"_s;
        case Box::screener:
            return u"Отсеиватель"_s;
        case Box::blocked:
            return u"Заблокированные"_s;
    }
    return {};
}

Glyph boxGlyph(Box box) {
    switch (box) {
        case Box::imbox:
            return Glyph::star;
        case Box::feed:
            return Glyph::newspaper;
        case Box::paper:
            return Glyph::receipt;
        case Box::screener:
            return Glyph::personCheck;
        case Box::blocked:
            return Glyph::block;
    }
    return Glyph::star;
}

QString folderLabel(const FolderInfo& folder) {
    switch (folder.role) {
        case FolderRole::inbox:
            return u"Входящие"_s;
        case FolderRole::sent:
            return u"Отправленные"_s;
        case FolderRole::drafts:
            return u"Черновики"_s;
        case FolderRole::trash:
            return u"Корзина"_s;
        case FolderRole::junk:
            return u"Спам"_s;
        case FolderRole::archive:
            return u"Архив"_s;
        case FolderRole::other:
            break;
    }
    // Folders without a special role keep their own name, which is not translated.
    return folder.name;
}

// The first four names repeat those in boxLabel(), so a change to one belongs in both.
QString viewLabel(ViewKind kind) {
    switch (kind) {
        case ViewKind::imbox:
            return u"Важное"_s;
        case ViewKind::screener:
            return u"Отсеиватель"_s;
        case ViewKind::feed:
            return u"Рассылки"_s;
        case ViewKind::paper:
            return u"Чеки"_s;
        case ViewKind::replyLater:
            return u"Ответить позже"_s;
        case ViewKind::setAside:
            return u"Отложено"_s;
        case ViewKind::snoozed:
            return u"Напомнить"_s;
        case ViewKind::flagged:
            return u"Помеченные"_s;
        case ViewKind::allInbox:
            return u"Все входящие"_s;
        case ViewKind::folder:
        case ViewKind::search:
            break;
    }
    return {};
}

Glyph folderGlyph(FolderRole role) {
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
            return Glyph::report;
        case FolderRole::archive:
            return Glyph::archive;
        case FolderRole::other:
            break;
    }
    return Glyph::folder;
}

}  // namespace quorvel

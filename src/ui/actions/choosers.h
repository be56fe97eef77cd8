#pragma once

// The choosers of the message actions: a titled list of entries to pick one from, and
// the names and icons of sender boxes and folders they show.

#include <qcoro/qcorotask.h>
#include <QDialog>
#include <QIcon>
#include <QList>
#include <optional>

#include "core/models/models.h"
#include "ui/widgets/icons.h"

class QLabel;

namespace quorvel {

class ListTile;

struct ChooserEntry {
    QIcon icon;
    QString label;
    bool checked = false;  // shown with a check mark
};

// A dialog with a heading and one row per entry; choosing a row accepts it.
class ChooserDialog : public QDialog {
    Q_OBJECT

public:
    ChooserDialog(const QString& title, const QList<ChooserEntry>& entries,
                  QWidget* parent = nullptr);

    QString heading() const;
    QList<ListTile*> rows() const { return rows_; }
    // The chosen entry's index, once the dialog is accepted.
    std::optional<int> choice() const { return choice_; }

private:
    QLabel* heading_;
    QList<ListTile*> rows_;
    std::optional<int> choice_;
};

// Shows a ChooserDialog over `context`; the chosen index, or none when it is dismissed
// or goes away.
QCoro::Task<std::optional<int>> choose(QWidget* context, QString title,
                                       QList<ChooserEntry> entries);

// "Важное", "Рассылки", "Чеки", "Отсеиватель", "Заблокированные".
QString boxLabel(Box box);
Glyph boxGlyph(Box box);

// The name a folder is shown with: by its role ("Входящие", "Отправленные", …), its own
// name for other folders.
QString folderLabel(const FolderInfo& folder);
Glyph folderGlyph(FolderRole role);

// The name of a view: "Важное", "Отсеиватель", …; empty for a folder and the search, whose
// names depend on what they show.
QString viewLabel(ViewKind kind);

}  // namespace quorvel

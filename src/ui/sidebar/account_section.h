#pragma once

// One account in the sidebar: a heading with the account's colour, address, error text
// and state, which expands into the account's folders.

#include <QAbstractButton>
#include <QList>
#include <QWidget>
#include <functional>

#include "core/models/models.h"
#include "ui/widgets/icons.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quorvel {

class MailStore;
class NavTile;
class ProgressRing;

// The heading: a dot of the account's colour, its address, its error text (at most two
// lines) and, at the end, a ring while it syncs or else an error mark when it has an
// error. A click expands or collapses the section.
class AccountHeading : public QAbstractButton {
    Q_OBJECT

public:
    explicit AccountHeading(QWidget* parent = nullptr);

    void setState(const QColor& dot, const QString& email, const QString& error, bool syncing);
    const QString& email() const { return email_; }
    const QString& errorText() const { return error_; }
    // The error mark is drawn (an error and no sync running).
    bool showsErrorMark() const { return !error_.isEmpty() && !syncing_; }
    ProgressRing* ring() const { return ring_; }
    // The error text as drawn: wrapped to at most two lines, the second cut off.
    QStringList errorLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    int textWidth() const;
    QStringList wrapError(int width) const;

    QColor dot_;
    QString email_;
    QString error_;
    bool syncing_ = false;
    bool hovered_ = false;
    ProgressRing* ring_;
};

class AccountSection : public QWidget {
    Q_OBJECT

public:
    using GoView = std::function<void(const ViewSpec&)>;

    AccountSection(AccountPtr account, GoView goView, QWidget* parent = nullptr);

    const AccountPtr& account() const { return account_; }
    // Shows the store's state of the account.
    void refresh(const MailStore& store);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);

    AccountHeading* heading() const { return heading_; }
    // The folder entries shown when expanded, in the folder list's order.
    const QList<NavTile*>& folderTiles() const { return tiles_; }
    // «Войти снова», shown while the account's sign-in with its provider is refused.
    QPushButton* signInAgainButton() const { return signInAgain_; }
    // "Папки загружаются…", shown when expanded while there is no folder list.
    QLabel* loadingLabel() const { return loading_; }

    // The icon of a folder entry by role (its label is the shared folderLabel).
    static Glyph folderGlyph(FolderRole role);

    // One entry of the folder tree: a folder and how deep it sits under others.
    struct TreeEntry {
        FolderInfo folder;
        int depth = 0;
    };
    // The folders as a tree: each folder followed by the folders inside it (in the list's
    // order), a folder whose parent is not in the list at the top level. The parent is
    // the path without its last name and the separator before it.
    static QList<TreeEntry> folderTree(const QList<FolderInfo>& folders);

private:
    void rebuildTiles(const QList<TreeEntry>& tree);

    AccountPtr account_;
    GoView goView_;
    bool expanded_ = false;
    AccountHeading* heading_;
    QPushButton* signInAgain_;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
    QLabel* loading_;
    QList<NavTile*> tiles_;
    QStringList tilePaths_;
};

}  // namespace quorvel

#pragma once

// The page of the user's decisions about senders: one row per sender rule, sorted by
// address, with the box the sender always goes to, a drop-down to change it and a
// button that forgets the decision (the sender returns to the screener).

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include "core/models/models.h"

class QMenu;
class QStackedWidget;
class QToolButton;

namespace quorvel {

class EmptyState;
class MailStore;

struct SenderRuleRow {
    QString key;  // the rule key: a lower-cased address, or "@" and a domain
    Box box = Box::screener;
    QString name;  // the contact's display name, empty when none is known

    bool operator==(const SenderRuleRow&) const = default;
};

// The sender rules as rows, sorted by key. update() applies a new state of the store
// row by row, so that the current row, the selection and the scroll position stay.
class SenderRulesModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { KeyRole = Qt::UserRole + 1, BoxRole, NameRole, SubtitleRole };

    using QAbstractListModel::QAbstractListModel;

    // The store's rules with the contacts' names, sorted by key (plain string order).
    static QList<SenderRuleRow> rowsOf(const MailStore& store);
    void update(const QList<SenderRuleRow>& next);

    const SenderRuleRow& at(int row) const { return rows_[row]; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<SenderRuleRow> rows_;
};

// Paints a rule's row: the avatar, the address with the box below, the box drop-down
// and the forget button; clicks on those two are reported as signals.
class SenderRuleDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    struct Parts {
        QRect avatar, text, box, forget;
    };
    // Where the parts of a row lie within `rect`, for text in `font`.
    static Parts partsOf(const QRect& rect, const QFont& font);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    static constexpr int kRowHeight = 60;
    static constexpr int kAvatarSize = 34;

Q_SIGNALS:
    // `anchor`: the drop-down's rectangle in the view's viewport.
    void boxClicked(const QModelIndex& index, const QRect& anchor);
    void forgetClicked(const QModelIndex& index);
};

class SenderRulesPage : public QWidget {
    Q_OBJECT

public:
    // `parent` must lie below the root's StoreScope (usually the window's PageStack).
    explicit SenderRulesPage(QWidget* parent);

    // ---- behaviour ----
    // The drop-down of a row: the four boxes a sender can be put in; choosing one
    // decides the sender. Returns the menu, which deletes itself when it closes.
    QMenu* _openBoxMenu(const QModelIndex& index, const QPoint& globalPos);
    void _forget(const QModelIndex& index);

    // ---- parts, for tests ----
    QToolButton* backButton() const { return back_; }
    QListView* list() const { return list_; }
    SenderRulesModel* model() const { return model_; }
    EmptyState* emptyState() const { return empty_; }
    bool showsEmptyState() const;
    // The drop-down and the forget button of a row, in the list's viewport.
    QRect boxButtonRect(int row) const;
    QRect forgetButtonRect(int row) const;

    // The boxes of the drop-down, in order.
    static const QList<Box>& choices();
    // "Заблокирован", or "Всегда в «…»".
    static QString subtitleFor(Box box);

    static QString forgetLabel();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    QMenu* makeBoxMenu(const QModelIndex& index);
    void showContextMenu(const QModelIndex& index, const QPoint& globalPos);

    QToolButton* back_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QListView* list_ = nullptr;
    SenderRulesModel* model_ = nullptr;
    SenderRuleDelegate* delegate_ = nullptr;
    EmptyState* empty_ = nullptr;
    bool shown_ = false;
};

}  // namespace quorvel

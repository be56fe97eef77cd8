#pragma once

// The screener: one card per sender who writes for the first time, with the sender, the
// number and the newest of their messages, and four choices (the boxes "Важное",
// "Рассылки", "Чеки", or blocking). A decision becomes a sender rule; the snack that
// confirms it can take it back. The cards are painted by a delegate, so a first fill
// with thousands of new senders costs no widgets.

#include <QWidget>
#include <functional>

#include "core/models/models.h"
#include "core/store/mail_store.h"
#include "ui/widgets/keyed_list_model.h"
#include "ui/widgets/painted_list_view.h"

namespace quorvel {

enum class ScreenerItemKind { intro, card, empty };

struct ScreenerItem {
    const void* id = nullptr;  // the newest message for a card, a fixed tag otherwise
    ScreenerItemKind kind = ScreenerItemKind::card;
    ScreenerEntry entry;      // cards
    bool acceptAll = false;   // intro: "Принять все предложения" is offered
    bool hasEntries = false;  // intro
    bool screenerOn = true;   // empty state
};

class ScreenerModel : public KeyedListModel<ScreenerItem> {
    Q_OBJECT

public:
    using KeyedListModel::KeyedListModel;

    void refresh(const MailStore& store);
    // The row of the card of this sender (lower-cased address), or -1.
    int rowOf(const QString& email) const;

    QVariant data(const QModelIndex& index, int role) const override;

    static QString introText(bool hasEntries);
    static QString countText(int count);
    static QString emptySubtitle(bool screenerOn);
    // The snack after a decision.
    static QString decisionText(const ScreenerEntry& entry, Box box);

private:
    bool built_ = false;
};

// Paints the intro box, the cards and the empty state.
class ScreenerCard : public PaintedItemDelegate {
    Q_OBJECT

public:
    enum Part { acceptAllButton = 1, imboxButton = 1, feedButton, paperButton, blockButton };

    using PaintedItemDelegate::PaintedItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    int rowHeight(const QModelIndex& index, int width) const override;
    int estimatedHeight(const QModelIndex& index, int width) const override;
    quint64 sizeKey(const QModelIndex& index) const override;
    int partAt(const QModelIndex& index, const QRect& rect, const QPoint& pos) const override;
    bool isFocusable(const QModelIndex& index) const override;

    // The box a card's button decides, by part.
    static Box boxOf(int part);

private:
    struct Estimate {
        int width = -1;
        QFont font;
        int bare = 0;
        int withSnippet = 0;
    };
    mutable Estimate estimate_;
};

class ScreenerView : public QWidget {
    Q_OBJECT

public:
    // `onOpen` is called with a card's newest message when the card is clicked. With
    // `listen` the view follows the store by itself; the message list pane, which shows
    // it in the screener view, drives it instead.
    ScreenerView(std::function<void(const HeaderPtr&)> onOpen, QWidget* parent, bool listen = true);

    PaintedListView* listView() const { return list_; }
    ScreenerModel* model() const { return model_; }

    void refresh();
    // Decides the card's sender: the rule, the snack with "Отменить", the card leaves.
    void decide(const ScreenerEntry& entry, Box box);
    void acceptAll();

private:
    void onPart(const QModelIndex& index, int part);
    void onMenu(const QModelIndex& index, const QPoint& globalPos);

    std::function<void(const HeaderPtr&)> onOpen_;
    PaintedListView* list_;
    ScreenerModel* model_;
    ScreenerCard* cards_;
};

}  // namespace quorvel

#pragma once

// Paints the items of the message list: message rows (avatar, name line with marks or
// the three quick buttons on hover, subject line, snippet, snooze line), group labels,
// the reply-later/set-aside chips, the buttons at the end and the empty state. It also
// measures them and says which control lies under the pointer.

#include <QTimer>

#include "ui/message_list/message_list_model.h"
#include "ui/widgets/painted_list_view.h"

namespace quorvel {

class MessageTile : public PaintedItemDelegate {
    Q_OBJECT

public:
    // The controls painted on rows (the parts of PaintedItemDelegate).
    enum Part {
        archiveButton = 1,  // quick buttons of a hovered message row
        deleteButton = 2,
        seenButton = 3,
        replyLaterChip = 1,  // chips row
        setAsideChip = 2,
        button = 1,  // "Загрузить более старые", the server search button
    };

    explicit MessageTile(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    int rowHeight(const QModelIndex& index, int width) const override;
    int estimatedHeight(const QModelIndex& index, int width) const override;
    quint64 sizeKey(const QModelIndex& index) const override;
    int partAt(const QModelIndex& index, const QRect& rect, const QPoint& pos) const override;
    QString partToolTip(const QModelIndex& index, int part) const override;
    bool isFocusable(const QModelIndex& index) const override;
    bool canSwipe(const QModelIndex& index) const override;

    // The quick buttons of a row: tooltip (also the accessible name) by part.
    static QString quickButtonText(int part, bool unread);

    static constexpr int kAvatarSize = 40;
    static constexpr int kSnippetLines = 4;
    static constexpr int kPreviewLines = 6;

private:
    void paintMessage(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index,
                      const MessageRow& row) const;
    void paintLabel(QPainter& p, const QRect& rect, const QString& text) const;
    void paintChips(QPainter& p, const QStyleOptionViewItem& option,
                    const QModelIndex& index) const;
    void paintButton(QPainter& p, const QStyleOptionViewItem& option,
                     const QModelIndex& index) const;
    void paintSwipeBackground(QPainter& p, const QRect& rect, qreal offset) const;

    // What the estimate of a message row's height needs, per font.
    struct Estimate {
        QFont font;
        int charWidth = 0;
        int fixedHeight = 0;
        int snippetLine = 0;
    };
    mutable Estimate estimate_;
    QTimer* spin_;
    mutable bool spun_ = false;
    mutable QPointer<QWidget> spinView_;
};

}  // namespace quorvel

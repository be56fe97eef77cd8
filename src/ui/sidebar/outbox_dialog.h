#pragma once

// The queued outgoing mail: each message with its planned time or its error, "Повторить"
// and "Удалить" for a failed one and "Изменить" (unless it is being sent now), which
// takes it back into the editor.

#include <QDialog>
#include <QList>

#include "core/models/models.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quorvel {

class OutboxDialog : public QDialog {
    Q_OBJECT

public:
    // `parent` must lie below the root's StoreScope; the editor opens over its window.
    explicit OutboxDialog(QWidget* parent);

    // One row of the dialog, for tests.
    struct Row {
        QString id;
        QLabel* title = nullptr;
        QLabel* subtitle = nullptr;
        QPushButton* retry = nullptr;   // null unless the message failed
        QPushButton* remove = nullptr;  // null unless the message failed
        QPushButton* edit = nullptr;    // null while it is being sent
        bool failed = false;
    };
    const QList<Row>& rows() const { return rows_; }
    QLabel* emptyLabel() const { return empty_; }
    QPushButton* closeButton() const { return close_; }

    // The subtitle of a queued message that has not failed.
    static QString plannedText(const OutgoingMail& mail);
    // The subtitle of a failed one: its error, and when it is tried again by itself.
    static QString failedText(const OutgoingMail& mail);

    static constexpr int kWidth = 480;
    static constexpr int kMaxListHeight = 520;

private:
    void refresh();
    void edit(const QString& id);

    QWidget* context_;
    QScrollArea* scroll_;
    QVBoxLayout* list_;
    QLabel* empty_;
    QPushButton* close_;
    QList<Row> rows_;
};

}  // namespace quorvel

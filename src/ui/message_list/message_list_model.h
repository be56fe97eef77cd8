#pragma once

// The items of the message list: group labels, message rows, the reply-later/set-aside
// chips, the button that pages in older messages, the server search row and the empty
// state, built from the store's current view. A store change becomes rows inserted,
// removed and changed by message, so the list keeps its scroll position, hover and
// current row; only a different view replaces the rows as a whole.

#include <QColor>
#include <QPointer>
#include <optional>

#include "core/models/models.h"
#include "core/store/mail_store.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/keyed_list_model.h"

namespace quorvel {

enum class ListItemKind { groupLabel, message, chips, loadOlder, serverSearch, emptyState };

// One row. Message rows point at their header, which the model's current message list
// keeps alive; the other rows are described by the model (ListExtras).
struct MessageListItem {
    const void* id = nullptr;  // the header for a message row, a fixed tag otherwise
    ListItemKind kind = ListItemKind::message;
    const MailHeader* header = nullptr;  // message rows
    int source = -1;                     // message rows: position in the model's messages()
    int count = -1;                      // group labels: the count shown (-1: none)
    int match = -1;                      // rows of body matches: position in matches()
};

struct ListEmptyState {
    Glyph icon = Glyph::inboxes;
    QString title;
    QString subtitle;
};

// What the rows that are not messages show.
struct ListExtras {
    int replyLater = 0;  // chips
    int setAside = 0;
    bool searching = false;  // the server search row turns instead of offering its button
    QString searchText;      // the server search button
    ListEmptyState empty;
};

// A mark at the end of a row's name line, in the order they are shown.
enum class RowMark { attachment, flagged, replyLater, snoozed, note };

// What a message row shows, read from the header and the store when the row paints.
struct MessageRow {
    QString name;  // "Кому: …" for a message the user sent
    bool sent = false;
    QString avatarName;
    QString avatarEmail;
    bool unread = false;
    QList<RowMark> marks;
    QString date;
    std::optional<QColor> accountDot;  // with two or more accounts
    bool answered = false;
    QString subject;  // "(без темы)" when empty
    QString snippet;
    QList<std::pair<int, int>> snippetMarks;  // words a body search matched
    QString snoozeText;                       // "Вернётся …" while snoozed
    bool preview = false;
    bool selected = false;
};

class MessageListModel : public KeyedListModel<MessageListItem> {
    Q_OBJECT

public:
    enum Role {
        KindRole = Qt::UserRole + 1,  // ListItemKind as int
        HeaderRole,                   // HeaderPtr of a message row
        KeyRole,                      // message key of a message row
        CountRole,                    // group label count
    };

    explicit MessageListModel(QObject* parent = nullptr);

    // The rows follow the new store at the next refresh.
    void setStore(MailStore* store);
    MailStore* store() const { return store_; }
    // Reads the store again. Returns true when the rows were replaced as a whole (the view
    // changed).
    bool refresh();
    // The view the rows were built for.
    const ViewSpec& view() const { return view_; }

    // What a message row shows now (for painting: it formats dates and reads metadata).
    MessageRow row(int row) const;
    // The header of a message row (null for other rows).
    HeaderPtr headerAt(int row) const;
    // Whether the message of a row is snoozed now (its row has the snooze line).
    bool isSnoozed(int row) const;
    const QList<HeaderPtr>& messages() const { return messages_; }
    // The search view's messages whose text matched (after the header matches).
    const QList<BodyMatch>& matches() const { return matches_; }
    // The snippet a message row shows: the body match's, or the header's.
    const QString& snippetAt(int row) const;
    const ListExtras& extras() const { return extras_; }
    // The text of a row that is not a message ("Новое для вас · 3", the chips, a button,
    // the empty state's title).
    QString itemText(int row) const;
    // The row of the message with this key, or -1.
    int rowOfKey(const QString& key) const;
    // The row of the item of this kind (not a message), or -1.
    int rowOfKind(ListItemKind kind) const;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The pane's title for a view.
    static QString title(const MailStore& store, const ViewSpec& view);
    // The empty state of a view (none for the search and screener views).
    static ListEmptyState emptyState(const MailStore& store, const ViewSpec& view);
    // The label of a folder: its role's name, or its own name.
    static QString folderLabel(const MailStore& store, const QString& accountId,
                               const QString& path);

private:
    std::vector<MessageListItem> build(QList<HeaderPtr>& messages, QList<BodyMatch>& matches,
                                       ListExtras& extras) const;

    QPointer<MailStore> store_;
    QList<HeaderPtr> messages_;
    QList<BodyMatch> matches_;
    ListExtras extras_;
    ViewSpec view_;
    bool built_ = false;
};

}  // namespace quorvel

#pragma once

// An address line of the compose page: a label column and a one-line field for e-mail
// addresses, with completion from the known contacts in a list under the field.

#include <QAbstractListModel>
#include <QFrame>
#include <QPointer>
#include <functional>
#include <utility>

#include "core/models/models.h"

class QLabel;
class QLineEdit;
class QListView;
class QHBoxLayout;

namespace quorvel {

// Address and display name of one suggested contact.
using Contact = std::pair<QString, QString>;

// The suggestions as rows of a list: an avatar, the name (or the address) and, under a
// name, the address.
class ContactListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;
    enum Role { EmailRole = Qt::UserRole + 1, NameRole };

    void setContacts(QList<Contact> contacts);
    const QList<Contact>& contacts() const { return contacts_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QList<Contact> contacts_;
};

// The floating list under an address field. It never takes the keyboard focus: the
// field keeps it and steers the list with Up, Down, Enter and Escape.
class CompletionPopup : public QFrame {
    Q_OBJECT

public:
    explicit CompletionPopup(QWidget* parent);

    QListView* view() const { return view_; }
    ContactListModel* model() const { return model_; }
    int currentRow() const;
    void setCurrentRow(int row);

    static constexpr int kMaxWidth = 460;
    static constexpr int kMaxHeight = 260;
    static constexpr int kRowHeight = 48;
    static constexpr int kAvatarSize = 30;

Q_SIGNALS:
    void chosen(int row);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QListView* view_;
    ContactListModel* model_;
};

class AddressField : public QWidget {
    Q_OBJECT

public:
    using Suggest = std::function<QList<Contact>(const QString& piece)>;

    AddressField(const QString& label, const QString& name, QWidget* parent = nullptr);
    ~AddressField() override;

    QLabel* label() const { return label_; }
    QLineEdit* edit() const { return edit_; }
    QString text() const;
    void setText(const QString& text);
    // A control at the end of the line (the Cc toggle of the To line).
    void addTrailing(QWidget* widget);
    // Where suggestions come from; none turns completion off.
    void setSuggest(Suggest suggest) { suggest_ = std::move(suggest); }

    // The suggestion list, while it is open.
    CompletionPopup* popup() const;
    // Rewrites the field with suggestion `row` of the open list.
    void choose(int row);

    // The part being typed: the text after the last "," or ";", trimmed.
    static QString completionQuery(const QString& text);
    // The field's text once a suggestion is chosen: the finished addresses, the chosen
    // contact, and ", " to go on with.
    static QString completionRewrite(const QString& text, const QString& email,
                                     const QString& name);
    // An address as it is written into a field: the name quoted when it holds a
    // separator, so that the field reads back as the same address.
    static QString fieldForm(const Addr& address);
    static QString fieldForm(const QList<Addr>& addresses);

    static constexpr int kLabelWidth = 64;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateSuggestions();
    void placePopup();
    void hidePopup();

    QLabel* label_;
    QLineEdit* edit_;
    QHBoxLayout* row_;
    Suggest suggest_;
    QPointer<CompletionPopup> popup_;
    QPointer<QWidget> popupHost_;
};

}  // namespace quorvel

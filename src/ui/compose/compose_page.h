#pragma once

// The compose page: where a new message, a reply, a forward, a continued draft or a
// message taken back from the outbox is written. It checks the addresses, hands the
// message to the store's outbox, and on closing with changes offers to keep it as a
// draft on the server. Opened through openCompose (compose_args.h).

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/compose/compose_args.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quorvel {

class AddressField;
class AttachmentChips;
class ComposeBody;
class MailStore;

class ComposePage : public QWidget {
    Q_OBJECT

public:
    // `parent` must lie below the root's StoreScope (a page stack or a dialog over it).
    ComposePage(ComposeArgs args, QWidget* parent);
    ~ComposePage() override;

    // The opening steps: the account, the signature, the cursor and the focus.
    void start();
    // How the page's container removes it (set by openCompose).
    void setCloser(std::function<void()> closer) { closer_ = std::move(closer); }
    // The screen the page was opened from: the snack after sending shows there, and
    // "Отменить" opens the message again from it.
    void setOrigin(QWidget* origin);

    const ComposeArgs& args() const { return args_; }
    const std::optional<QString>& accountId() const { return _accountId; }
    const QStringList& files() const { return _files; }
    bool showCc() const { return _showCc; }
    bool aiBusy() const { return aiBusy_; }
    bool finished() const { return finished_; }
    // The time the message is planned for, kept from the outbox; none: it goes now.
    const std::optional<QDateTime>& plannedAt() const { return _plannedAt; }
    void setPlannedAt(std::optional<QDateTime> at);

    // The controls, for the tests and the screenshots.
    QLabel* title() const { return title_; }
    QToolButton* closeButton() const { return closeButton_; }
    QWidget* fromRow() const { return fromRow_; }
    QComboBox* fromPicker() const { return fromPicker_; }
    AddressField* toField() const { return to_; }
    AddressField* ccField() const { return cc_; }
    AddressField* bccField() const { return bcc_; }
    QPushButton* ccToggle() const { return ccToggle_; }
    QLineEdit* subjectField() const { return subject_; }
    ComposeBody* body() const { return body_; }
    AttachmentChips* chips() const { return chips_; }
    QProgressBar* aiProgress() const { return aiProgress_; }
    QPushButton* sendButton() const { return sendButton_; }
    QToolButton* sendLaterButton() const { return sendLaterButton_; }
    QLabel* plannedLabel() const { return plannedLabel_; }
    QToolButton* plannedClear() const { return plannedClear_; }
    QToolButton* attachButton() const { return attachButton_; }
    QToolButton* aiButton() const { return aiButton_; }
    QMenu* aiMenu() const { return aiMenu_; }

    // The message as typed, checked; null after a snack that says what is wrong.
    std::shared_ptr<OutgoingMail> _build();
    // Whether closing would lose something the user did.
    bool _dirty() const;
    // Where the quoted or forwarded part of a body starts; its length when there is none.
    static qsizetype _quoteStart(const QString& text);

    // Sends now (after the undo delay) or at `at`.
    QCoro::Task<> _send(std::optional<QDateTime> at = std::nullopt);
    QCoro::Task<> _sendLater();
    QCoro::Task<> _attach();
    // Attaches the files behind `urls`, in order; one snack names those that cannot be read.
    void addFiles(const QList<QUrl>& urls);
    void removeFile(int index);
    void setShowCc(bool show);
    // Runs the close check and closes the page when it allows.
    QCoro::Task<> _close();
    // Whether the page may close: yes when nothing would be lost, otherwise the user's
    // answer to "Закрыть письмо?" (saving a draft first when asked to).
    QCoro::Task<bool> _confirmClose();
    QCoro::Task<> _aiImprove(QString instruction);
    QCoro::Task<> _aiDraft();

    // The AI menu's items: label and value, in order.
    static QList<std::pair<QString, QString>> aiItems(bool withReply);

    // Closes the page without a question (after sending, saving or a permitted close).
    void closeNow();

Q_SIGNALS:
    void aiBusyChanged(bool busy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void build();
    void refreshAccounts();
    void setAiBusy(bool busy);
    // Ends an AI request: clears the busy state and shows a failure; whether there is an
    // answer to apply.
    bool _aiDone(const std::optional<QString>& answer, const QString& failure);
    // An AI answer for a body the user changed while it was asked: put below the user's
    // text (above a quote), selected, one step for Undo; the typing stays.
    void insertSuggestion(const QString& answer);
    QCoro::Task<std::optional<QString>> _askText();
    QCoro::Task<> windowCloseRequested();
    QCoro::Task<> loadSpelling();
    std::shared_ptr<OutgoingMail> draftMail() const;
    MailStore* store() const;

    ComposeArgs args_;
    std::optional<QString> _accountId;
    QStringList _files;
    std::optional<QDateTime> _plannedAt;
    bool _showCc = false;
    bool aiBusy_ = false;
    bool finished_ = false;
    bool busy_ = false;  // a send or a close check is under way
    std::function<void()> closer_;
    QPointer<QWidget> origin_;
    QPointer<QWidget> originWindow_;
    QPointer<QWidget> watchedWindow_;

    QLabel* title_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    QWidget* fromRow_ = nullptr;
    QComboBox* fromPicker_ = nullptr;
    AddressField* to_ = nullptr;
    AddressField* cc_ = nullptr;
    AddressField* bcc_ = nullptr;
    QPushButton* ccToggle_ = nullptr;
    QLineEdit* subject_ = nullptr;
    ComposeBody* body_ = nullptr;
    AttachmentChips* chips_ = nullptr;
    QProgressBar* aiProgress_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QToolButton* sendLaterButton_ = nullptr;
    QLabel* plannedLabel_ = nullptr;
    QToolButton* plannedClear_ = nullptr;
    QToolButton* attachButton_ = nullptr;
    QToolButton* aiButton_ = nullptr;
    QMenu* aiMenu_ = nullptr;
};

}  // namespace quorvel

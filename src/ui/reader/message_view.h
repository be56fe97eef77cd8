#pragma once

// MessageView: one message as the reader shows it. At the top the header block (subject,
// chips, sender, recipients) and the toolbar with the "Ещё" menu; below them one
// scrolling column with the note card, the thread card, and the body section (summary,
// attachments, image banner or tracker line, the message text).
//
// A view is kept and reused: setMessage() with another message starts afresh (body
// loading, image permission, summary, details and thread card closed), exactly as a new
// view would; with the same message it only refreshes what the store may have changed.
// The web view that renders bodies is made on first use and kept for every later message.

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/models/models.h"
#include "ui/reader/reader_logic.h"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace quorvel {

class AttachmentChip;
class Avatar;
class ClickableLabel;
class ImageBanner;
class MailStore;
class MailWebView;
class NoteCard;
class ProgressRing;
class SummaryCard;
class ThreadCard;
struct MailBody;

class MessageView : public QWidget {
    Q_OBJECT

public:
    // `narrow`: inside the narrow layout's ReaderPage (smaller side margins, no archive
    // and delete buttons: its top bar has them). The view must lie below the root's
    // StoreScope before a message is set.
    explicit MessageView(bool narrow, QWidget* parent = nullptr);
    ~MessageView() override;

    void setMessage(const HeaderPtr& message);
    // Shows nothing and forgets the message and its document.
    void clear();
    const HeaderPtr& message() const { return message_; }
    bool isNarrow() const { return narrow_; }

    enum class BodyState { none, loading, failed, rendering, shown };
    BodyState bodyState() const { return bodyState_; }
    const BodyContent& content() const { return content_; }
    bool imagesAllowed() const { return imagesAllowed_; }
    bool detailsOpen() const { return detailsOpen_; }
    const std::optional<QString>& summary() const { return summary_; }
    bool summarizing() const { return summarizing_; }
    // True when the body's plain text is shown because the HTML could not be rendered.
    bool showsFallback() const;
    // The web view, once one was needed.
    MailWebView* webView() const { return web_; }
    // The "Ещё" menu, filled for the message shown.
    QMenu* moreMenu() const { return moreMenu_; }

    // Commands of the view (the buttons and the link handler call these).
    void retry();
    void showImages();
    void alwaysShowImages();
    void setDetailsOpen(bool open);
    QCoro::Task<> _summarize();
    QCoro::Task<> showSource();
    QCoro::Task<> openAttachment(int index);
    QCoro::Task<> saveAttachment(int index);
    // A link tapped in the body: "mailto:" opens compose to that address, web links go to
    // the system's browser, anything else is refused with a message.
    void _openUrl(const QUrl& url);

Q_SIGNALS:
    // The body of the message shown has settled: rendered, shown as its plain text,
    // "(пустое письмо)", or its loading failed.
    void bodySettled();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildHeader(QVBoxLayout* layout);
    void buildToolbar(QVBoxLayout* layout);
    void buildColumn(QVBoxLayout* layout);
    MailStore* store();
    // Everything that follows the store: texts, chips, toolbar marks, note, thread.
    void refresh();
    void refreshChips();
    void refreshToolbar();
    void fillMenu();
    void startLoad();
    QCoro::Task<> _loadBody(quint64 session, HeaderPtr message);
    QCoro::Task<> _prepare(quint64 session);
    void render();
    void ensureWebView();
    void onDocumentLoaded(bool ok);
    void updateWebHeight();
    void showBodyState();
    void settle();
    void blockSender();
    void markUnread();
    QCoro::Task<> _attachment(int index, bool save);

    bool narrow_;
    HeaderPtr message_;
    quint64 session_ = 0;  // counts the messages shown; late results of older ones are dropped
    std::shared_ptr<MailBody> body_;
    BodyContent content_;
    BodyState bodyState_ = BodyState::none;
    QString failure_;
    bool imagesAllowed_ = false;
    std::optional<QString> summary_;
    bool summarizing_ = false;
    bool detailsOpen_ = false;
    bool threadExpanded_ = false;
    bool fallback_ = false;

    // Header block and toolbar.
    QWidget* header_ = nullptr;
    QLabel* subject_ = nullptr;
    QWidget* chips_ = nullptr;
    QHBoxLayout* chipsLayout_ = nullptr;
    QHBoxLayout* senderLayout_ = nullptr;
    Avatar* avatar_ = nullptr;
    QLabel* sender_ = nullptr;
    QLabel* date_ = nullptr;
    ClickableLabel* recipients_ = nullptr;
    QPushButton* replyButton_ = nullptr;
    QToolButton* replyAll_ = nullptr;
    QToolButton* forward_ = nullptr;
    QToolButton* archive_ = nullptr;
    QToolButton* delete_ = nullptr;
    QToolButton* replyLater_ = nullptr;
    QToolButton* setAside_ = nullptr;
    QToolButton* snooze_ = nullptr;
    QToolButton* flag_ = nullptr;
    QToolButton* more_ = nullptr;
    QMenu* moreMenu_ = nullptr;

    // The column.
    QScrollArea* scroll_ = nullptr;
    QWidget* column_ = nullptr;
    NoteCard* note_ = nullptr;
    ThreadCard* thread_ = nullptr;
    ProgressRing* loading_ = nullptr;
    QWidget* errorBox_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QWidget* bodySection_ = nullptr;
    QPushButton* summaryButton_ = nullptr;
    ProgressRing* summarySpinner_ = nullptr;
    QPushButton* unsubscribe_ = nullptr;
    SummaryCard* summaryCard_ = nullptr;
    QWidget* attachments_ = nullptr;
    QWidget* trackerRow_ = nullptr;
    QLabel* trackerIcon_ = nullptr;
    QLabel* trackerLine_ = nullptr;
    ImageBanner* banner_ = nullptr;
    QWidget* bodyFrame_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    MailWebView* web_ = nullptr;
    QLabel* fallbackText_ = nullptr;
    QLabel* emptyText_ = nullptr;
};

}  // namespace quorvel

/*
 * Shows one mail message: its header, toolbar, thread, attachments and body. setMessage resets
 * what belongs to the previous message and starts _loadBody, which goes on through _prepare
 * (sanitised content) to render; the web view then reports back to onDocumentLoaded. bodyState_
 * records the stage reached and showBodyState turns it into visible widgets, so a change of state
 * has to be followed by that call. session_ grows with each new message, and the load and the
 * summary compare it after waiting, to drop results for a message no longer shown. Asynchronous
 * commands run through launch, which shows their exceptions as a snack.
 */
#include "ui/reader/message_view.h"

#include <qcoro/qcorofuture.h>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "core/ai/ai_client.h"
#include "core/errors.h"
#include "core/html_tools/html_tools.h"
#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/mail_body.h"
#include "core/store/attachment_names.h"
#include "core/store/mail_store.h"
#include "ui/actions/mail_actions.h"
#include "ui/compose/compose_args.h"
#include "ui/reader/mail_web_view.h"
#include "ui/reader/reader_parts.h"
#include "ui/widgets/ask_dialog.h"
#include "ui/widgets/avatar.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// The star of a flagged message. It is a fixed colour, so unlike the other toolbar marks it
// doesn't follow the theme's primary colour.
constexpr QColor kAmber{0xF5, 0x9E, 0x0B};
// Text on the white card that carries HTML mail in the dark theme.
constexpr QColor kPaperText{0x1B, 0x1B, 0x1F};
constexpr QColor kPaperLink{0x3A, 0x3F, 0xC8};
// Space between the edge of the white card and the mail. It is larger than the card's 14 pixel
// corner radius, so the square corners of the web view stay inside the rounded ones.
constexpr int kPaperInset = 16;
constexpr int kSummarySnackSeconds = 6;

// Runs a command's coroutine to its end without anyone waiting; a failure becomes a
// snack message over `context` (when it is still there).
QCoro::Task<> guarded(QPointer<QWidget> context, QCoro::Task<> task) {
    // Both parameters are taken by value because they have to live in the coroutine's own frame:
    // launch returns while the task may still be waiting. The QPointer turns null if the widget is
    // destroyed in the meantime, and then the failure is dropped.
    QString failure;
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        failure = explainError(e);
    }
    // An empty explanation shows nothing.
    if (!failure.isEmpty() && context != nullptr) {
        showSnack(context, failure);
    }
}

// QCoro tasks start running at once and go on after their Task object is destroyed, so dropping
// the handle here doesn't cancel the command. The part before the first real wait runs inside this
// call, which is why callers set their state before launching.
void launch(QWidget* context, QCoro::Task<> task) {
    QCoro::Task<> running = guarded(context, std::move(task));
    Q_UNUSED(running);
}

// The box a message's header lives in, drawn white with rounded corners when it carries
// HTML mail in the dark theme (mail HTML is made for light backgrounds).
class BodyFrame : public QWidget {
public:
    explicit BodyFrame(QWidget* parent) : QWidget(parent) { setObjectName(u"bodyFrame"_s); }

    // Switches between the white card and a plain, unpainted box. The inset goes with the card: 16
    // pixels on each side when it is drawn, 0 otherwise, so mail without a card lines up with the
    // rest of the column.
    void setPaper(bool paper) {
        paper_ = paper;
        const int inset = paper ? kPaperInset : 0;
        if (layout() != nullptr) {
            layout()->setContentsMargins(inset, inset, inset, inset);
        }
        update();
    }
    bool isPaper() const { return paper_; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!paper_) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(rect()), 14, 14);
    }

private:
    bool paper_ = false;
};

QToolButton* toolButton(Glyph glyph, const QString& tip, const QString& name, QWidget* parent) {
    QToolButton* button = iconButton(glyph, tip, parent, 20);
    button->setObjectName(name);
    button->setFixedSize(36, 36);
    return button;
}

// The toolbar buttons made by toolButton show only an icon, so the accessible name is what a
// screen reader has to go by. Tooltip and name change together when a button's meaning flips.
void setTip(QToolButton* button, const QString& tip) {
    button->setToolTip(tip);
    button->setAccessibleName(tip);
}

// The icon of a toolbar control: the theme's primary colour when its mark is set.
void setMark(QToolButton* button, Glyph glyph, bool marked) {
    // The unmarked icon is made without an explicit colour. An icon made with the primary colour
    // keeps that colour, so the marks have to be set again after a theme switch; refresh does
    // that.
    button->setIcon(marked ? glyphIcon(glyph, colorScheme().primary) : glyphIcon(glyph));
    button->setProperty("marked", marked);
}

// The result is shown in a rich-text label, so name and address, which come from the mail, are
// escaped before they are put between tags. Without a name the address itself becomes the bold
// part. The grey of the address is written into the HTML, so the text must be rebuilt when the
// theme changes.
QString senderHtml(const MailHeader& h) {
    const QString address = h.from.email.toHtmlEscaped();
    if (h.from.name.isEmpty()) {
        return u"<b>"_s + address + u"</b>"_s;
    }
    return u"<b>"_s + h.from.name.toHtmlEscaped() + u"</b>&nbsp;&nbsp;<span style=\"color:"_s +
           colorScheme().onSurfaceVariant.name() + u"\">"_s + address + u"</span>"_s;
}

}  // namespace

MessageView::MessageView(bool narrow, QWidget* parent) : QWidget(parent), narrow_(narrow) {
    setObjectName(u"messageView"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader(layout);
    buildToolbar(layout);
    layout->addWidget(new Divider(Qt::Horizontal, this));
    buildColumn(layout);
    // Needs the widgets of both buildHeader and buildColumn, so it comes last. With no message set
    // it hides the header, the spinner, the error box and the body.
    showBodyState();
}

MessageView::~MessageView() = default;

// Looked up on each call and not kept. The result can be null, so entry points check it;
// refreshChips and refreshToolbar use it unchecked because refresh has checked both the store and
// message_ before it calls them.
MailStore* MessageView::store() {
    return storeRead(this);
}

// ---- building ----

void MessageView::buildHeader(QVBoxLayout* layout) {
    const int side = narrow_ ? 16 : 28;
    header_ = new QWidget(this);
    header_->setObjectName(u"readerHeader"_s);
    auto* box = new QVBoxLayout(header_);
    box->setContentsMargins(side, 18, side, 6);
    box->setSpacing(10);

    subject_ = new QLabel(header_);
    subject_->setObjectName(u"subject"_s);
    subject_->setWordWrap(true);
    // The subject comes from the mail. As plain text, any markup in it is shown literally instead
    // of being interpreted by the label.
    subject_->setTextFormat(Qt::PlainText);
    subject_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    subject_->setFont(scaledFont(subject_->font(), 1.45, QFont::Bold));
    box->addWidget(subject_);

    chips_ = new QWidget(header_);
    chips_->setObjectName(u"chips"_s);
    chipsLayout_ = new QHBoxLayout(chips_);
    chipsLayout_->setContentsMargins(0, 0, 0, 0);
    chipsLayout_->setSpacing(8);
    box->addWidget(chips_);

    // Kept as a member because setMessage swaps the avatar inside it for each new message.
    senderLayout_ = new QHBoxLayout;
    senderLayout_->setSpacing(12);
    avatar_ = new Avatar(QString(), QString(), 42, header_);
    senderLayout_->addWidget(avatar_, 0, Qt::AlignTop);
    auto* who = new QVBoxLayout;
    who->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    sender_ = new QLabel(header_);
    sender_->setObjectName(u"sender"_s);
    sender_->setTextFormat(Qt::RichText);
    sender_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Ignoring the label's own width hint lets a long name or address be cut off instead of
    // pushing the date out or widening the whole reader.
    sender_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    date_ = new QLabel(header_);
    date_->setObjectName(u"date"_s);
    date_->setForegroundRole(QPalette::PlaceholderText);
    nameRow->addWidget(sender_, 1);
    nameRow->addWidget(date_, 0, Qt::AlignTop);
    who->addLayout(nameRow);
    recipients_ = new ClickableLabel(header_);
    recipients_->setObjectName(u"recipients"_s);
    recipients_->setTextFormat(Qt::PlainText);
    recipients_->setWordWrap(true);
    recipients_->setForegroundRole(QPalette::PlaceholderText);
    recipients_->setToolTip(u"Получатели"_s);
    recipients_->setAccessibleName(u"Получатели"_s);
    connect(recipients_, &ClickableLabel::clicked, this, [this] { setDetailsOpen(!detailsOpen_); });
    who->addWidget(recipients_);
    senderLayout_->addLayout(who, 1);
    box->addLayout(senderLayout_);
    layout->addWidget(header_);
}

// The handlers read message_ at the moment of the click, so the buttons are connected once and
// work for whichever message is shown then. Labels and marks that depend on the message are left
// to refreshToolbar.
void MessageView::buildToolbar(QVBoxLayout* layout) {
    const int side = narrow_ ? 12 : 24;
    auto* bar = new QWidget(this);
    bar->setObjectName(u"readerToolbar"_s);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(side, 4, side, 8);
    row->setSpacing(2);

    replyButton_ =
        new QPushButton(glyphIcon(Glyph::reply, QPalette::HighlightedText), u"Ответить"_s, bar);
    replyButton_->setObjectName(u"reply"_s);
    replyButton_->setProperty("filled", true);
    replyButton_->setCursor(Qt::PointingHandCursor);
    replyButton_->setToolTip(u"Ответить (R)"_s);
    row->addWidget(replyButton_);
    row->addSpacing(8);
    connect(replyButton_, &QPushButton::clicked, this,
            [this] { launch(this, MailActions::reply(this, message_)); });

    replyAll_ = toolButton(Glyph::replyAll, u"Ответить всем (A)"_s, u"replyAll"_s, bar);
    connect(replyAll_, &QToolButton::clicked, this,
            [this] { launch(this, MailActions::reply(this, message_, true)); });
    forward_ = toolButton(Glyph::forward, u"Переслать (F)"_s, u"forward"_s, bar);
    connect(forward_, &QToolButton::clicked, this,
            [this] { launch(this, MailActions::forward(this, message_)); });
    row->addWidget(replyAll_);
    row->addWidget(forward_);
    // The narrow layout doesn't create these two buttons, so code that uses archive_ or delete_
    // elsewhere has to allow for their absence. Nothing else here touches them.
    if (!narrow_) {
        archive_ = toolButton(Glyph::archive, u"В архив (E)"_s, u"archive"_s, bar);
        connect(archive_, &QToolButton::clicked, this,
                [this] { MailActions::archive(this, {message_}); });
        delete_ = toolButton(Glyph::trash, u"Удалить (Del)"_s, u"delete"_s, bar);
        connect(delete_, &QToolButton::clicked, this,
                [this] { MailActions::deleteMessages(this, {message_}); });
        row->addWidget(archive_);
        row->addWidget(delete_);
    }
    replyLater_ = toolButton(Glyph::replyLater, u"Ответить позже (L)"_s, u"replyLater"_s, bar);
    connect(replyLater_, &QToolButton::clicked, this,
            [this] { MailActions::toggleReplyLater(this, message_); });
    setAside_ = toolButton(Glyph::pin, u"Отложить"_s, u"setAside"_s, bar);
    connect(setAside_, &QToolButton::clicked, this,
            [this] { MailActions::toggleSetAside(this, message_); });
    snooze_ = toolButton(Glyph::alarm, u"Напомнить (H)"_s, u"snooze"_s, bar);
    connect(snooze_, &QToolButton::clicked, this,
            [this] { launch(this, MailActions::snooze(this, message_)); });
    flag_ = toolButton(Glyph::star, u"Пометить (S)"_s, u"flag"_s, bar);
    connect(flag_, &QToolButton::clicked, this,
            [this] { MailActions::toggleFlag(this, message_); });
    for (QToolButton* b : {replyLater_, setAside_, snooze_, flag_}) {
        row->addWidget(b);
    }
    row->addStretch(1);

    more_ = toolButton(Glyph::moreVert, u"Ещё"_s, u"more"_s, bar);
    moreMenu_ = new QMenu(more_);
    moreMenu_->setObjectName(u"moreMenu"_s);
    more_->setMenu(moreMenu_);
    more_->setPopupMode(QToolButton::InstantPopup);
    more_->setStyleSheet(u"QToolButton::menu-indicator { image: none; width: 0px; }"_s);
    // The menu is filled just before it opens, so its entries fit the message and its note at that
    // moment and needn't be kept up to date in between.
    connect(moreMenu_, &QMenu::aboutToShow, this, &MessageView::fillMenu);
    row->addWidget(more_);
    layout->addWidget(bar);
}

void MessageView::buildColumn(QVBoxLayout* layout) {
    const int side = narrow_ ? 16 : 28;
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(u"readerScroll"_s);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The height limit of the web view depends on the height of this viewport, and a resize of the
    // viewport doesn't arrive as an event of this widget. eventFilter picks it up.
    scroll_->viewport()->installEventFilter(this);
    column_ = new QWidget(scroll_);
    column_->setObjectName(u"readerColumn"_s);
    auto* col = new QVBoxLayout(column_);
    col->setContentsMargins(side, 14, side, 24);
    col->setSpacing(12);

    note_ = new NoteCard(column_);
    connect(note_, &NoteCard::clicked, this,
            [this] { launch(this, MailActions::editNote(this, message_)); });
    col->addWidget(note_);

    thread_ = new ThreadCard(column_);
    connect(thread_, &ThreadCard::expandedChanged, this,
            [this](bool expanded) { threadExpanded_ = expanded; });
    // The choice goes to the store and nothing changes here directly; this view switches only when
    // setMessage is called.
    connect(thread_, &ThreadCard::messageChosen, this, [this](const HeaderPtr& chosen) {
        if (MailStore* s = store()) {
            s->select(chosen);
        }
    });
    col->addWidget(thread_);

    loading_ = new ProgressRing(28, column_);
    loading_->setObjectName(u"bodyLoading"_s);
    col->addWidget(loading_, 0, Qt::AlignHCenter);

    errorBox_ = new QWidget(column_);
    errorBox_->setObjectName(u"bodyError"_s);
    auto* errorLayout = new QVBoxLayout(errorBox_);
    errorLayout->setContentsMargins(0, 8, 0, 8);
    errorLayout->setSpacing(10);
    errorText_ = new QLabel(errorBox_);
    errorText_->setObjectName(u"bodyErrorText"_s);
    errorText_->setWordWrap(true);
    errorText_->setTextFormat(Qt::PlainText);
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(errorText_);
    retryButton_ = new QPushButton(u"Повторить"_s, errorBox_);
    retryButton_->setObjectName(u"retry"_s);
    retryButton_->setCursor(Qt::PointingHandCursor);
    connect(retryButton_, &QPushButton::clicked, this, &MessageView::retry);
    errorLayout->addWidget(retryButton_, 0, Qt::AlignLeft);
    col->addWidget(errorBox_);

    bodySection_ = new QWidget(column_);
    bodySection_->setObjectName(u"bodySection"_s);
    auto* body = new QVBoxLayout(bodySection_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    summaryButton_ =
        new QPushButton(glyphIcon(Glyph::sparkle, QPalette::Link), QString(), bodySection_);
    summaryButton_->setObjectName(u"summarize"_s);
    summaryButton_->setFlat(true);
    summaryButton_->setCursor(Qt::PointingHandCursor);
    connect(summaryButton_, &QPushButton::clicked, this, [this] { launch(this, _summarize()); });
    summarySpinner_ = new ProgressRing(16, bodySection_);
    summarySpinner_->setObjectName(u"summarizing"_s);
    unsubscribe_ = new QPushButton(u"Отписаться"_s, bodySection_);
    unsubscribe_->setObjectName(u"unsubscribe"_s);
    unsubscribe_->setFlat(true);
    unsubscribe_->setCursor(Qt::PointingHandCursor);
    connect(unsubscribe_, &QPushButton::clicked, this,
            [this] { launch(this, MailActions::unsubscribe(this, message_)); });
    actions->addWidget(summaryButton_);
    actions->addWidget(summarySpinner_);
    actions->addWidget(unsubscribe_);
    actions->addStretch(1);
    body->addLayout(actions);

    summaryCard_ = new SummaryCard(bodySection_);
    // Dropping summary_ is enough: refresh hides the card and gives the button its first label
    // back.
    connect(summaryCard_, &SummaryCard::closeRequested, this, [this] {
        summary_.reset();
        refresh();
    });
    body->addWidget(summaryCard_);

    attachments_ = new QWidget(bodySection_);
    attachments_->setObjectName(u"attachments"_s);
    // The layout installs itself on attachments_, which owns it. It is reached later through
    // attachments_->layout().
    new FlowLayout(attachments_, 8);
    body->addWidget(attachments_);

    trackerRow_ = new QWidget(bodySection_);
    trackerRow_->setObjectName(u"trackerRow"_s);
    auto* tracker = new QHBoxLayout(trackerRow_);
    tracker->setContentsMargins(0, 0, 0, 0);
    tracker->setSpacing(6);
    trackerIcon_ = new QLabel(trackerRow_);
    trackerIcon_->setFixedSize(16, 16);
    trackerLine_ = new QLabel(trackerRow_);
    trackerLine_->setObjectName(u"trackerLine"_s);
    trackerLine_->setForegroundRole(QPalette::PlaceholderText);
    tracker->addWidget(trackerIcon_);
    tracker->addWidget(trackerLine_, 1);
    body->addWidget(trackerRow_);

    banner_ = new ImageBanner(bodySection_);
    connect(banner_->showButton(), &QPushButton::clicked, this, &MessageView::showImages);
    connect(banner_->alwaysButton(), &QPushButton::clicked, this, &MessageView::alwaysShowImages);
    body->addWidget(banner_);

    // Holds the web view and, below it, the plain-text fallback, of which showBodyState shows one.
    // The web view isn't made here: ensureWebView adds it when the first body needs it.
    auto* frame = new BodyFrame(bodySection_);
    bodyFrame_ = frame;
    bodyLayout_ = new QVBoxLayout(frame);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(0);
    fallbackText_ = new QLabel(frame);
    fallbackText_->setObjectName(u"fallbackText"_s);
    fallbackText_->setWordWrap(true);
    fallbackText_->setTextFormat(Qt::PlainText);
    fallbackText_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                           Qt::TextSelectableByKeyboard);
    fallbackText_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    bodyLayout_->addWidget(fallbackText_);
    body->addWidget(frame);

    emptyText_ = new QLabel(u"(пустое письмо)"_s, bodySection_);
    emptyText_->setObjectName(u"emptyBody"_s);
    emptyText_->setForegroundRole(QPalette::PlaceholderText);
    body->addWidget(emptyText_);

    col->addWidget(bodySection_);
    col->addStretch(1);
    scroll_->setWidget(column_);
    layout->addWidget(scroll_, 1);
}

// ---- the message ----

void MessageView::setMessage(const HeaderPtr& message) {
    if (message == nullptr) {
        clear();
        return;
    }
    // The same message (its header may have been replaced by a newer copy): the view
    // and its state stay.
    if (message_ != nullptr && message_->key() == message->key()) {
        // The new header is taken over and the texts are redrawn, but session_ stays the same, so
        // a load or summary that is under way for this message still counts. The body, the scroll
        // position and an open summary are kept too.
        message_ = message;
        refresh();
        return;
    }
    // Makes the coroutines of the previous message stale. For example, a load started in session 5
    // that resumes when session_ is 6 sees the difference and returns without touching the new
    // message.
    ++session_;
    message_ = message;
    body_.reset();
    content_ = {};
    failure_.clear();
    summary_.reset();
    summarizing_ = false;
    detailsOpen_ = false;
    threadExpanded_ = false;
    fallback_ = false;
    imagesAllowed_ = false;
    // Decided once per message: images are allowed when blocking is off or when the sender is on
    // the list. The list is searched with the lower-case address, the same form that
    // alwaysShowImages adds. Without a store images stay blocked.
    if (MailStore* s = store()) {
        imagesAllowed_ = !s->settings.blockImages ||
                         s->settings.imagesFrom.contains(message->from.email.toLower());
    }
    thread_->setExpanded(false);
    scroll_->verticalScrollBar()->setValue(0);

    // The avatar shows one address for its whole life.
    auto* avatar = new Avatar(message->from.name, message->from.email, 42, header_);
    senderLayout_->replaceWidget(avatar_, avatar);
    avatar_->deleteLater();
    avatar_ = avatar;

    // The chips have to go before the next body arrives. showBodyState builds new ones only while
    // this layout is empty, and a chip knows its attachment just by index, so a leftover chip
    // would open a file of the new message.
    QLayout* flow = attachments_->layout();
    while (QLayoutItem* item = flow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The header data is already at hand, so it is shown at once while the body is still loading.
    refresh();
    startLoad();
}

// Leaves the reader empty. Raising session_ discards running work, and the summary, chips and
// other per-message state can wait: with message_ null, the next setMessage can't take its
// same-message branch and resets them.
void MessageView::clear() {
    ++session_;
    message_.reset();
    body_.reset();
    content_ = {};
    bodyState_ = BodyState::none;
    // Loading an empty document makes the page drop the old mail. The documentLoaded that follows
    // is ignored by onDocumentLoaded, because the state is none and not rendering.
    if (web_ != nullptr) {
        web_->mailPage()->showDocument(QByteArray(), false, palette().color(QPalette::Base));
    }
    showBodyState();
}

// Redraws what comes from the header, the store and the summary state, and leaves the body alone.
// It can be called at any time and does nothing without a message or a store. showBodyState
// handles the body's visibility separately.
void MessageView::refresh() {
    MailStore* s = store();
    if (message_ == nullptr || s == nullptr) {
        return;
    }
    const MailHeader& h = *message_;
    subject_->setText(h.subject.isEmpty() ? u"(без темы)"_s : h.subject);
    sender_->setText(senderHtml(h));
    date_->setText(formatFullDate(QDateTime::fromMSecsSinceEpoch(h.date)));
    recipients_->setText(recipientSummary(h, detailsOpen_));
    refreshChips();
    refreshToolbar();

    const LocalMeta meta = s->metaOf(h);
    note_->setNote(meta.note);
    note_->setVisible(!meta.note.isEmpty());
    const QList<HeaderPtr> others = s->threadOf(h);
    thread_->setMessages(others);
    thread_->setVisible(!others.isEmpty());

    summaryButton_->setText(summary_ ? u"Пересказать заново"_s : u"Кратко (ИИ)"_s);
    summaryButton_->setEnabled(!summarizing_);
    summarySpinner_->setVisible(summarizing_);
    unsubscribe_->setVisible(h.unsubscribe.has_value());
    summaryCard_->setVisible(summary_.has_value());
    if (summary_) {
        summaryCard_->setSummary(*summary_);
    }
}

// Builds the row anew on each refresh: the old chips and the stretch behind them are removed
// first. A message in the imbox gets no box chip; the other boxes get one that lets the user move
// the sender to another box.
void MessageView::refreshChips() {
    while (QLayoutItem* item = chipsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    MailStore* s = store();
    const MailHeader& h = *message_;
    const ColorScheme& scheme = colorScheme();
    const Box box = s->boxOf(h);
    Chip* boxChip = nullptr;
    if (box == Box::screener) {
        boxChip = new Chip(glyphIcon(Glyph::personAdd, scheme.primary), u"Новый отправитель"_s,
                           withOpacity(scheme.primary, 0.12), chips_);
        boxChip->setObjectName(u"newSenderChip"_s);
    } else if (box != Box::imbox) {
        const Glyph glyph = box == Box::feed    ? Glyph::newspaper
                            : box == Box::paper ? Glyph::receipt
                                                : Glyph::block;
        const QString name = box == Box::feed    ? u"Рассылки"_s
                             : box == Box::paper ? u"Чеки"_s
                                                 : u"Заблокированные"_s;
        boxChip = new Chip(glyphIcon(glyph), name, scheme.surfaceContainerHigh, chips_);
        boxChip->setObjectName(u"boxChip"_s);
    }
    if (boxChip != nullptr) {
        boxChip->setClickable(true);
        boxChip->setToolTip(u"Раздел для отправителя…"_s);
        connect(boxChip, &Chip::clicked, this,
                [this] { launch(this, MailActions::changeSenderBox(this, message_)); });
        chipsLayout_->addWidget(boxChip);
    }
    // The account is only worth naming when there is more than one to tell apart. An account the
    // store can't find gets no chip.
    if (s->accounts.size() > 1) {
        if (AccountPtr account = s->account(h.accountId)) {
            auto* chip = new Chip(QIcon(), account->email,
                                  withOpacity(accountColor(account->colorIndex), 0.15), chips_);
            chip->setObjectName(u"accountChip"_s);
            chipsLayout_->addWidget(chip);
        }
    }
    const LocalMeta meta = s->metaOf(h);
    // snoozeUntil is an optional and is read only after isSnoozed has said yes for the current
    // time.
    if (meta.isSnoozed(s->clock.now())) {
        auto* chip = new Chip(
            glyphIcon(Glyph::alarm),
            u"Вернётся "_s + formatFullDate(QDateTime::fromMSecsSinceEpoch(*meta.snoozeUntil)),
            scheme.surfaceContainerHigh, chips_);
        chip->setObjectName(u"snoozeChip"_s);
        chipsLayout_->addWidget(chip);
    }
    chipsLayout_->addStretch(1);
    // The stretch counts as an item, so a count of 1 means no chips and hides the row with its
    // spacing. One chip and the stretch make 2, and the row shows.
    chips_->setVisible(chipsLayout_->count() > 1);
}

void MessageView::refreshToolbar() {
    MailStore* s = store();
    const MailHeader& h = *message_;
    const LocalMeta meta = s->metaOf(h);
    const bool snoozed = meta.isSnoozed(s->clock.now());
    // Each of these buttons is a toggle, so both the mark and the tip follow the state: the tip
    // names what the next click will do. The snooze mark depends on the present time and is only
    // as fresh as the last refresh.
    setMark(replyLater_, Glyph::replyLater, meta.replyLater);
    setTip(replyLater_,
           meta.replyLater ? u"Убрать из «Ответить позже»"_s : u"Ответить позже (L)"_s);
    setMark(setAside_, Glyph::pin, meta.setAside);
    setTip(setAside_, meta.setAside ? u"Вернуть из «Отложено»"_s : u"Отложить"_s);
    setMark(snooze_, Glyph::alarm, snoozed);
    setTip(snooze_, snoozed ? u"Снять напоминание"_s : u"Напомнить (H)"_s);
    // Doesn't go through setMark because the flag changes its shape as well as its colour: an
    // outlined star becomes a filled one.
    flag_->setIcon(h.flagged ? glyphIcon(Glyph::starFilled, kAmber) : glyphIcon(Glyph::star));
    flag_->setProperty("marked", h.flagged);
}

void MessageView::fillMenu() {
    moreMenu_->clear();
    MailStore* s = store();
    if (message_ == nullptr || s == nullptr) {
        return;
    }
    // The value serves as the action's data and as its object name. The handler type is left open
    // because each lambda passed in has a type of its own; they read message_ when triggered and
    // not when the menu is built.
    auto add = [this](const QString& text, const QString& value, auto&& run) {
        QAction* action = moreMenu_->addAction(text);
        action->setData(value);
        action->setObjectName(value);
        connect(action, &QAction::triggered, this, std::forward<decltype(run)>(run));
    };
    add(u"Пометить непрочитанным"_s, u"unread"_s, [this] { markUnread(); });
    add(u"Переместить в папку…"_s, u"move"_s,
        [this] { launch(this, MailActions::moveDialog(this, message_)); });
    add(u"Раздел для отправителя…"_s, u"box"_s,
        [this] { launch(this, MailActions::changeSenderBox(this, message_)); });
    const bool hasNote = !s->metaOf(*message_).note.isEmpty();
    add(hasNote ? u"Изменить заметку"_s : u"Добавить заметку"_s, u"note"_s,
        [this] { launch(this, MailActions::editNote(this, message_)); });
    // Offered only when the header carries unsubscribe data, the same condition that shows the
    // button above the body.
    if (message_->unsubscribe) {
        add(u"Отписаться от рассылки"_s, u"unsub"_s,
            [this] { launch(this, MailActions::unsubscribe(this, message_)); });
    }
    add(u"В спам"_s, u"spam"_s, [this] { MailActions::spam(this, {message_}); });
    add(u"Заблокировать отправителя"_s, u"block"_s, [this] { blockSender(); });
    add(u"Исходный текст письма"_s, u"source"_s, [this] { launch(this, showSource()); });
}

void MessageView::markUnread() {
    if (MailStore* s = store()) {
        launch(this, s->setSeen(message_, false));
    }
}

void MessageView::blockSender() {
    MailStore* s = store();
    if (s == nullptr || message_ == nullptr) {
        return;
    }
    const QString address = message_->from.email.toLower();
    // "Отменить" puts back the rule the sender had, not merely none.
    QHash<QString, std::optional<Box>> before;
    // The old rule has to be read before decideSender replaces it. No value in the map means that
    // the sender had no rule, which is different from having any particular box.
    const auto rule = s->rules.constFind(address);
    before.insert(address, rule != s->rules.cend() ? std::optional<Box>(*rule) : std::nullopt);
    s->decideSender(address, Box::blocked);
    // The undo button can be pressed much later, when this view shows another message or is gone.
    // The handler therefore captures the address with its old rule by value and the store through
    // a QPointer, and doesn't use the view.
    const QPointer<MailStore> weak(s);
    showSnack(this, u"Отправитель заблокирован"_s, u"Отменить"_s, [weak, before] {
        if (weak != nullptr) {
            weak->restoreSenderRules(before);
        }
    });
}

// detailsOpen_ is kept so that refresh draws the recipients in the same form. It goes back to
// closed when another message is set.
void MessageView::setDetailsOpen(bool open) {
    detailsOpen_ = open;
    if (message_ != nullptr) {
        recipients_->setText(recipientSummary(*message_, open));
    }
}

// ---- the body ----

void MessageView::startLoad() {
    // The loading state must be in place before the launch: the coroutine starts inside that call,
    // and if the body is available without waiting it may already have moved the state on by the
    // time launch returns.
    bodyState_ = BodyState::loading;
    failure_.clear();
    showBodyState();
    launch(this, _loadBody(session_, message_));
}

// Accepted only after a failure, so two loads of the same message never run side by side through
// this button. That matters because a retry keeps the session number, which then couldn't tell the
// two apart.
void MessageView::retry() {
    if (message_ != nullptr && bodyState_ == BodyState::failed) {
        startLoad();
    }
}

// Fetches the body and either hands it to _prepare or shows the error box. The header is a
// parameter taken by value, so it stays alive in the coroutine even when message_ is replaced
// during the wait.
QCoro::Task<> MessageView::_loadBody(quint64 session, HeaderPtr message) {
    const QPointer<MessageView> self(this);
    MailStore* s = store();
    if (s == nullptr) {
        co_return;
    }
    std::shared_ptr<MailBody> body;
    QString failure;
    try {
        body = co_await s->loadBody(message);
    } catch (const std::exception& e) {
        failure = explainError(e);
    }
    // The pointer has to be tested first: after the wait the view may be destroyed, and reading
    // session_ would then touch freed memory.
    if (self == nullptr || session_ != session) {
        co_return;  // another message is shown by now
    }
    // Both an exception and an empty result end here; in the second case the error box appears
    // without a text. settle is called as well, so whoever waits for bodySettled isn't left
    // waiting by a failed load.
    if (body == nullptr) {
        failure_ = failure;
        bodyState_ = BodyState::failed;
        showBodyState();
        settle();
        co_return;
    }
    body_ = body;
    co_await _prepare(session);
}

// Turns body_ into content_ and renders it. It runs after a load and again from showImages, which
// needs no new download. Both callers make sure that body_ is set, and message_ is then set too,
// since clear and setMessage drop the old body along with the old message.
QCoro::Task<> MessageView::_prepare(quint64 session) {
    const QPointer<MessageView> self(this);
    MailStore* s = store();
    std::shared_ptr<MailBody> body = body_;
    // Everything the worker needs is gathered here into locals. The shared pointers keep the body
    // and its parsed source alive while the worker runs, even if another message replaces body_,
    // and the worker never reads members of this widget.
    std::shared_ptr<mime::Message> source = s != nullptr ? s->mimeOf(*message_) : nullptr;
    const bool allowed = imagesAllowed_;
    BodyContent content;
    if (body->html && body->html->size() >= kSanitizeOnWorkerFrom) {
        // A big newsletter is sanitised off the UI thread.
        std::function<BodyContent()> work = [body, source, allowed] {
            return bodyContent(*body, source.get(), allowed);
        };
        content = co_await QtConcurrent::run(std::move(work));
        // The same test as in _loadBody, needed again because this was another wait. The short
        // path below doesn't wait and so needs no test.
        if (self == nullptr || session_ != session) {
            co_return;
        }
    } else {
        content = bodyContent(*body, source.get(), allowed);
    }
    content_ = std::move(content);
    render();
}

// Shows content_ in the current theme. A theme switch calls it again with the content it already
// has, so it starts by undoing the results of an earlier run: the fallback, the tracker row and
// the image banner.
void MessageView::render() {
    fallback_ = false;
    const bool html = content_.kind == BodyContent::Kind::html;
    // A focused button hidden with the banner would hand the focus on along the chain, to
    // whatever comes next (the search field, where the next J is typed): the reader keeps it.
    if (banner_->isAncestorOf(QApplication::focusWidget())) {
        setFocus(Qt::OtherFocusReason);
    }
    trackerRow_->setVisible(false);
    banner_->setVisible(false);
    if (html) {
        // At most one of the two notices appears, and only for HTML. With 3 blocked images and 1
        // tracker while images aren't allowed, the banner shows both counts; with 0 blocked and 2
        // trackers, only the tracker line appears. Once images are allowed the blocked count no
        // longer matters.
        if (content_.blocked == 0 || imagesAllowed_) {
            if (content_.trackers > 0) {
                trackerLine_->setText(trackerLineText(content_.trackers));
                trackerIcon_->setPixmap(glyphIcon(Glyph::shield, colorScheme().onSurfaceVariant)
                                            .pixmap(QSize(16, 16), devicePixelRatioF()));
                trackerRow_->setVisible(true);
            }
        } else {
            banner_->setCounts(content_.blocked, content_.trackers);
            banner_->setVisible(true);
        }
    }
    // An empty mail needs no web view, and no documentLoaded will come for it, so the body is
    // declared shown and settled right here.
    if (content_.kind == BodyContent::Kind::empty) {
        bodyState_ = BodyState::shown;
        showBodyState();
        settle();
        return;
    }
    ensureWebView();
    const ColorScheme& scheme = colorScheme();
    // Only HTML mail gets the white card, and only in the dark theme. Plain text is laid out with
    // the theme's own colours and is readable on either background.
    const bool paper = html && scheme.dark;
    static_cast<BodyFrame*>(bodyFrame_)->setPaper(paper);
    DocumentStyle style;
    style.background = paper ? QColor(Qt::white) : palette().color(QPalette::Window);
    style.text = paper ? kPaperText : scheme.onSurface;
    style.link = paper ? kPaperLink : scheme.primary;
    // This one value goes both into the document's content policy and to the page that judges the
    // requests. Images load only if the two agree, so they must not be set separately.
    style.remoteImages = html && imagesAllowed_;
    if (!html) {
        style.lineHeight = 1.5;
        style.quoteText = scheme.onSurfaceVariant;
    }
    // Has to be set before the document is handed over, since onDocumentLoaded ignores a report
    // that arrives in any other state.
    bodyState_ = BodyState::rendering;
    showBodyState();
    web_->mailPage()->showDocument(mailDocument(content_.html, style), style.remoteImages,
                                   style.background);
}

void MessageView::ensureWebView() {
    if (web_ != nullptr) {
        return;
    }
    // The view the engine's warm-up prepared, when there is one: its processes run.
    web_ = WebEngineWarmUp::takeWarmWebView(bodyFrame_);
    if (web_ == nullptr) {
        web_ = new MailWebView(bodyFrame_);
    }
    web_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // One pixel until the content has been measured, so the body doesn't appear with an arbitrary
    // height first. updateWebHeight sets the real one.
    web_->setFixedHeight(1);
    // Goes above the fallback label that buildColumn put into the same layout. The view is made
    // once and reused for later messages, so the connections below are made once as well.
    bodyLayout_->insertWidget(0, web_);
    connect(web_->mailPage(), &MailPage::documentLoaded, this, &MessageView::onDocumentLoaded);
    connect(web_->mailPage(), &MailPage::renderFailed, this, [this] {
        // A renderer lost after the body was shown is treated like a failed load. The state goes
        // back to rendering first, because onDocumentLoaded would ignore the call while it is
        // shown. The result is the fallback text in place of a blank view.
        if (bodyState_ == BodyState::shown && !fallback_ &&
            content_.kind != BodyContent::Kind::empty) {
            bodyState_ = BodyState::rendering;
            onDocumentLoaded(false);
        }
    });
    connect(web_->mailPage(), &MailPage::linkActivated, this, &MessageView::_openUrl);
    connect(web_, &MailWebView::contentHeightChanged, this, &MessageView::updateWebHeight);
}

// The last step of a render. Reports outside the rendering state are dropped, such as the one for
// the empty document loaded by clear. If the height isn't known yet, updateWebHeight does nothing
// here and contentHeightChanged calls it later.
void MessageView::onDocumentLoaded(bool ok) {
    if (bodyState_ != BodyState::rendering) {
        return;
    }
    if (!ok) {
        // The HTML view could not show it: its text instead.
        fallback_ = true;
        fallbackText_->setText(content_.fallback);
    }
    bodyState_ = BodyState::shown;
    showBodyState();
    updateWebHeight();
    settle();
}

void MessageView::updateWebHeight() {
    if (web_ == nullptr || fallback_ || !web_->contentHeight()) {
        return;
    }
    // As tall as its content, at most as tall as the column's view: a longer body
    // scrolls inside.
    const int limit = qMax(200, scroll_->viewport()->height() - 24);
    // With a viewport of 700 the limit is 676: content of 300 gets 300, content of 1500 gets 676.
    // With a viewport of 150 the subtraction gives 126, so the limit is raised to 200. The lower
    // bound of 1 keeps the view from collapsing when the content measures 0.
    web_->setFixedHeight(qBound(1, *web_->contentHeight(), limit));
}

// Derives the visibility of the body's parts from message_, bodyState_, content_ and fallback_,
// and changes none of them. It can be called repeatedly. The section is visible already while
// rendering, so attachments and notices don't wait for the web engine.
void MessageView::showBodyState() {
    const bool hasMessage = message_ != nullptr;
    loading_->setVisible(hasMessage && bodyState_ == BodyState::loading);
    errorBox_->setVisible(hasMessage && bodyState_ == BodyState::failed);
    errorText_->setText(failure_);
    // The error colour is set explicitly and wouldn't follow a theme switch by itself; changeEvent
    // calls this method for that reason.
    QPalette errorPalette = errorText_->palette();
    errorPalette.setColor(QPalette::WindowText, colorScheme().error);
    errorText_->setPalette(errorPalette);
    const bool body =
        hasMessage && (bodyState_ == BodyState::rendering || bodyState_ == BodyState::shown);
    bodySection_->setVisible(body);
    const bool empty = content_.kind == BodyContent::Kind::empty;
    emptyText_->setVisible(body && empty);
    bodyFrame_->setVisible(body && !empty);
    // Both widgets are children of bodyFrame_, so they appear only when the frame does. These two
    // lines merely choose which of them fills it.
    fallbackText_->setVisible(fallback_);
    if (web_ != nullptr) {
        web_->setVisible(!fallback_);
    }
    header_->setVisible(hasMessage);
    if (hasMessage) {
        // Runs once per body, when the first call after loading finds the layout empty. The index
        // stored in each handler stays right because setMessage removes the chips together with
        // the body they belong to. Without attachments the loop adds nothing and the row stays
        // hidden.
        if (body_ != nullptr && attachments_->layout()->count() == 0) {
            for (int i = 0; i < body_->attachments.size(); ++i) {
                const MailAttachment& a = body_->attachments.at(i);
                auto* chip = new AttachmentChip(a.name, a.size, a.mimeType, attachments_);
                connect(chip, &AttachmentChip::clicked, this,
                        [this, i] { launch(this, openAttachment(i)); });
                connect(chip, &AttachmentChip::saveRequested, this,
                        [this, i] { launch(this, saveAttachment(i)); });
                attachments_->layout()->addWidget(chip);
            }
        }
        attachments_->setVisible(attachments_->layout()->count() > 0);
    }
}

// Called when the body has reached an end: shown, empty, replaced by its fallback or failed to
// load. A render repeated for a new theme or for allowed images announces it again.
void MessageView::settle() {
    Q_EMIT bodySettled();
}

bool MessageView::showsFallback() const {
    return fallback_;
}

// Allows images for the message on screen only; the next setMessage decides afresh. The body is
// sanitised again with images let through, since content_ was made without them. The session stays
// the same because the message does.
void MessageView::showImages() {
    if (imagesAllowed_ || body_ == nullptr) {
        return;
    }
    imagesAllowed_ = true;
    launch(this, _prepare(session_));
}

void MessageView::alwaysShowImages() {
    MailStore* s = store();
    if (s == nullptr || message_ == nullptr) {
        return;
    }
    // The lower-case form matches the lookup in setMessage, so later messages of this sender open
    // with their images. showImages then handles the current one, whose decision was already made.
    const QString address = message_->from.email.toLower();
    s->updateSettings([&address](AppSettings& settings) { settings.addImagesFrom(address); });
    showImages();
}

// ---- summary, source, attachments, links ----

QCoro::Task<> MessageView::_summarize() {
    // summarizing_ keeps a second request from starting while one is running. A failure leaves an
    // earlier summary in place, because summary_ is only overwritten by an answer.
    MailStore* s = store();
    if (s == nullptr || body_ == nullptr || summarizing_) {
        co_return;
    }
    const QPointer<MessageView> self(this);
    const quint64 session = session_;
    const HeaderPtr message = message_;
    // Text and header are taken before the first wait, so the request concerns the message that
    // was shown at the click, whatever is selected while it runs.
    const QString text = MailStore::plainTextOf(*body_);
    summarizing_ = true;
    refresh();
    std::optional<QString> answer;
    QString failure;
    try {
        std::unique_ptr<AiClient> client = co_await s->aiClient();
        answer = co_await client->summarize(text, message->from.full(), message->subject);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // Returns without clearing summarizing_ on purpose of the rule that the flag belongs to the
    // current session: setMessage has reset it already, and by now it may stand for a summary of
    // the new message.
    if (self == nullptr || session_ != session) {
        co_return;
    }
    if (answer) {
        summary_ = *answer;
    } else {
        showSnack(this, failure, {}, {}, kSummarySnackSeconds);
    }
    summarizing_ = false;
    refresh();
}

// Exceptions aren't caught here; launch shows them. After the wait only the life of the view is
// checked and not the session, so the source that was asked for still opens when another message
// has been selected meanwhile.
QCoro::Task<> MessageView::showSource() {
    MailStore* s = store();
    if (s == nullptr || message_ == nullptr) {
        co_return;
    }
    const QPointer<MessageView> self(this);
    std::shared_ptr<MailBody> body = co_await s->loadBody(message_);
    if (self == nullptr) {
        co_return;
    }
    auto* dialog = new SourceDialog(QString::fromUtf8(body->raw), window());
    // open returns at once, so the dialog has to delete itself when it is closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

QCoro::Task<> MessageView::openAttachment(int index) {
    return _attachment(index, false);
}

QCoro::Task<> MessageView::saveAttachment(int index) {
    return _attachment(index, true);
}

// Fetches the bytes, then either saves them where the user chooses or opens them from a temporary
// file. Failures to fetch or save are thrown and reach the user through launch; a cancelled dialog
// ends quietly.
QCoro::Task<> MessageView::_attachment(int index, bool save) {
    MailStore* s = store();
    if (s == nullptr || body_ == nullptr || index < 0 || index >= body_->attachments.size()) {
        co_return;
    }
    const QPointer<MessageView> self(this);
    // Copies, because body_ and message_ may be replaced during the waits below, and a reference
    // into the attachment list would then dangle.
    const HeaderPtr message = message_;
    const MailAttachment attachment = body_->attachments.at(index);
    std::optional<QByteArray> bytes = co_await s->attachmentBytes(message, attachment);
    // No value means that the bytes couldn't be had. An attachment of 0 bytes is a value and goes
    // on like any other.
    if (!bytes) {
        throw MailError(u"Не удалось получить вложение"_s);
    }
    const QString fileName = attachmentFileName(attachment.name);
    if (save) {
        if (self == nullptr) {
            co_return;
        }
        auto* dialog = new QFileDialog(window(), u"Сохранить вложение"_s);
        dialog->setObjectName(u"saveAttachmentDialog"_s);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        dialog->selectFile(fileName);
        // The dialog is a child of the window and can be destroyed with it while it is open, so it
        // is tested before its selection is read.
        const QPointer<QFileDialog> guard(dialog);
        const int result = co_await runDialog(dialog);
        if (guard == nullptr) {
            co_return;
        }
        const QStringList chosen = dialog->selectedFiles();
        dialog->deleteLater();
        if (result != QDialog::Accepted || chosen.isEmpty()) {
            co_return;
        }
        const QString path = chosen.constFirst();
        // QSaveFile writes to a temporary file and replaces the target only in commit. If opening,
        // writing all bytes or committing fails, a file already at that path keeps its old
        // content.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size() ||
            !file.commit()) {
            throw MailError(u"Не удалось сохранить файл: "_s + file.errorString());
        }
        // The file is saved even if the view has gone by now; only the message needs it.
        if (self != nullptr) {
            showSnack(self, u"Сохранено: "_s + attachment.name);
        }
        co_return;
    }
    // A fresh folder for each opening lets two attachments with the same name lie side by side,
    // and the file keeps a readable name for the program that opens it. The folder is requested
    // before the file is written into it.
    const QString dirName = u"open_"_s + newId();
    co_await s->storage.tempDir(dirName);
    const QString relative = u"tmp/"_s + dirName + u'/' + fileName;
    co_await s->storage.writeBytes(relative, *bytes);
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(s->storage.path(relative)))) {
        if (self != nullptr) {
            showSnack(self, u"Не удалось открыть: нет программы для файлов этого типа"_s);
        }
    }
}

// The page refuses to navigate, so what a clicked link does is settled here. A mailto link opens
// the composer with the account of the current message, without a recipient if the link names
// none. Addresses accepted by opensInBrowser go to the system, and the rest only get a notice.
void MessageView::_openUrl(const QUrl& url) {
    if (std::optional<QString> address = mailtoAddress(url)) {
        ComposeArgs args;
        if (message_ != nullptr) {
            args.accountId = message_->accountId;
        }
        if (!address->isEmpty()) {
            args.to = {Addr(QString(), *address)};
        }
        launch(this, openCompose(this, std::move(args)));
        return;
    }
    if (opensInBrowser(url)) {
        QDesktopServices::openUrl(url);
        return;
    }
    showSnack(this, u"Эта ссылка не открывается: из письма открываются только веб-адреса"_s);
}

// ---- events ----

void MessageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A theme switch: the texts' colours and the body's document follow it.
    if (event->type() == QEvent::PaletteChange && message_ != nullptr) {
        // Colours written into texts and icons don't follow the palette by themselves, so they are
        // made again: refresh does the header, the chips and the marks, showBodyState the error
        // text.
        refresh();
        showBodyState();
        if (bodyState_ == BodyState::shown || bodyState_ == BodyState::rendering) {
            // The body's colours are part of its document, so it has to be rendered again; the
            // content isn't sanitised anew. A body that fell back to text stays in its label, and
            // an empty one has no document.
            if (!fallback_ && content_.kind != BodyContent::Kind::empty) {
                render();
            }
        }
    }
}

// Only watches: the event is passed on to the base class, so the scroll area still handles its own
// resize.
bool MessageView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched == scroll_->viewport()) {
        updateWebHeight();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quorvel
